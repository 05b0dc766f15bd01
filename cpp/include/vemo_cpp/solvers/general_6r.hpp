// General six-joint solver by Raghavan-Roth elimination: the arm constants,
// the caller's coefficient tensor of the fourteen loop equations, the DH
// kinematics, the elimination and eigenproblem and the back-substitution.
#pragma once

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"

namespace vemo {

// Arm constants of the general solver: the DH model (DH angle theta_i =
// chain value q_i + theta_offset[i]), the frame changes that take a chain
// target T to the DH target t_pre_inv * T * t_post_inv, and the roles of the
// joints in the elimination (a permutation of 0..5, checked by the loader).
struct RrConsts {
  std::array<double, 6> alpha{};
  std::array<double, 6> a{};
  std::array<double, 6> d{};
  std::array<double, 6> theta_offset{};
  Pose t_pre_inv = Pose::Identity();
  Pose t_post_inv = Pose::Identity();
  std::int32_t linearity_joint = 2;                // angle found as an eigenvalue
  std::array<std::int32_t, 2> left_bilinear{3, 4};   // the nine left monomials
  std::array<std::int32_t, 2> right_bilinear{0, 1};  // entries 4..7 of the right monomials
  std::int32_t drop_joint = 5;                     // solved last, from the closed chain
};

namespace rr_detail {

using Mat14x9 = Eigen::Matrix<double, 14, 9>;
using Mat14x8 = Eigen::Matrix<double, 14, 8>;

// The fourteen equations of one target:
// (p_sin sin(theta_L) + p_cos cos(theta_L) + p_one) m9 = q m8.
// Not initialised by default; whoever fills one writes every entry.
struct PqCoeffs {
  Mat14x9 p_sin;
  Mat14x9 p_cos;
  Mat14x9 p_one;
  Mat14x8 q;
};

// The caller's description of the equations: p_sin and p_cos are constant,
// p_one and q are sparse polynomials in the twelve entries t12 of the DH
// target (rows 0..2, row by row). Monomial m is the product of t12[f] over
// the entries f >= 0 of mono_factors[m]; terms with the same (row, column)
// add up.
struct RrCoeffTensor {
  Mat14x9 p_sin = Mat14x9::Zero();
  Mat14x9 p_cos = Mat14x9::Zero();
  std::vector<std::array<std::int32_t, 3>> mono_factors;
  std::vector<std::int32_t> po_row, po_col, po_mono;
  std::vector<double> po_coeff;
  std::vector<std::int32_t> q_row, q_col, q_mono;
  std::vector<double> q_coeff;
};

// Evaluates the tensor at t12 into pq (every entry written). Indices are
// trusted: the loader checked them.
inline void rr_eval_coeffs(const RrCoeffTensor& t, const double* t12, PqCoeffs& pq) {
  pq.p_sin = t.p_sin;
  pq.p_cos = t.p_cos;
  pq.p_one.setZero();
  pq.q.setZero();
  std::vector<double> mv(t.mono_factors.size());
  for (std::size_t m = 0; m < mv.size(); ++m) {
    double v = 1.0;
    for (int k = 0; k < 3; ++k) {
      const std::int32_t f = t.mono_factors[m][static_cast<std::size_t>(k)];
      if (f >= 0) v *= t12[f];
    }
    mv[m] = v;
  }
  for (std::size_t i = 0; i < t.po_coeff.size(); ++i) {
    pq.p_one(t.po_row[i], t.po_col[i]) += mv[static_cast<std::size_t>(t.po_mono[i])] * t.po_coeff[i];
  }
  for (std::size_t i = 0; i < t.q_coeff.size(); ++i) {
    pq.q(t.q_row[i], t.q_col[i]) += mv[static_cast<std::size_t>(t.q_mono[i])] * t.q_coeff[i];
  }
}

// Rot_z(theta) Trans_z(d) Trans_x(a) Rot_x(alpha).
inline Pose dh_matrix(double theta, double alpha, double a, double d) {
  const double ct = std::cos(theta);
  const double st = std::sin(theta);
  const double ca = std::cos(alpha);
  const double sa = std::sin(alpha);
  Pose m;
  m << ct, -st * ca, st * sa, a * ct,  //
      st, ct * ca, -ct * sa, a * st,   //
      0.0, sa, ca, d,                  //
      0.0, 0.0, 0.0, 1.0;
  return m;
}

// DH forward kinematics at DH angles q (theta_offset is not applied).
inline Pose dh_fk(const RrConsts& rr, const JointVec<6>& q) {
  Pose T = Pose::Identity();
  for (std::size_t i = 0; i < 6; ++i) {
    T = (T * dh_matrix(q[static_cast<Eigen::Index>(i)], rr.alpha[i], rr.a[i], rr.d[i])).eval();
  }
  return T;
}

// Spatial Jacobian of the DH model (linear part first): joint i turns about
// the z axis of the frame before it.
inline Eigen::Matrix<double, 6, 6> dh_spatial_jacobian(const RrConsts& rr, const JointVec<6>& q) {
  Eigen::Matrix<double, 6, 6> J;
  Pose M = Pose::Identity();
  for (std::size_t i = 0; i < 6; ++i) {
    const Vec3 z = M.block<3, 1>(0, 2);
    const Vec3 p = M.block<3, 1>(0, 3);
    const auto col = static_cast<Eigen::Index>(i);
    J.block<3, 1>(0, col) = p.cross(z);
    J.block<3, 1>(3, col) = z;
    M = (M * dh_matrix(q[col], rr.alpha[i], rr.a[i], rr.d[i])).eval();
  }
  return J;
}

using Vec12 = Eigen::Matrix<double, 12, 1>;

// Half-angle tangent of one joint from the monomial vector: the ratio of the
// pair with the strongest signal (ties keep the earlier pair), or false when
// even that pair is below floor.
template <std::size_t K>
bool pick_half_angle(const Vec12& v12, const std::array<std::pair<int, int>, K>& pairs,
                     double floor, double& angle) {
  const auto signal = [&v12](const std::pair<int, int>& p) {
    return std::max(std::abs(v12[p.first]), std::abs(v12[p.second]));
  };
  std::size_t best = 0;
  double best_signal = signal(pairs[0]);
  for (std::size_t k = 1; k < K; ++k) {
    const double s = signal(pairs[k]);
    if (s > best_signal) {
      best = k;
      best_signal = s;
    }
  }
  if (floor > best_signal) return false;
  double num = v12[pairs[best].first];
  double den = v12[pairs[best].second];
  if (den < 0.0 || (den == 0.0 && num < 0.0)) {
    num = -num;
    den = -den;
  }
  angle = 2.0 * std::atan2(num, den);
  return true;
}

// Turns one candidate (root x of the linearity joint's half-angle tangent,
// +inf allowed, and its monomial vector) into six DH angles and their
// residual against t_dh. False, outputs untouched, when v12 is zero or not
// finite or carries no usable ratio for a left joint.
inline bool back_substitute(double x_lin, const Vec12& v12, const PqCoeffs& pq, const RrConsts& rr,
                            const Pose& t_dh, JointVec<6>& q_out, double& fk_err) {
  // Ratios v12[num] / v12[den] that equal the half-angle tangent of the two
  // left joints for a true monomial vector.
  static constexpr std::array<std::pair<int, int>, 7> x0c{
      {{5, 8}, {2, 5}, {11, 2}, {4, 7}, {10, 1}, {3, 6}, {9, 0}}};
  static constexpr std::array<std::pair<int, int>, 8> x1c{
      {{7, 8}, {6, 7}, {1, 2}, {4, 5}, {10, 11}, {0, 1}, {3, 4}, {9, 10}}};

  // A NaN entry makes the scale NaN, which fails like an infinite one.
  const double v_scale = v12.cwiseAbs().maxCoeff<Eigen::PropagateNaN>();
  if (!(v_scale > 0.0 && v_scale <= std::numeric_limits<double>::max())) return false;
  const double floor = 1e-12 * v_scale;
  double q_l0 = 0.0;
  double q_l1 = 0.0;
  if (!pick_half_angle(v12, x0c, floor, q_l0)) return false;
  if (!pick_half_angle(v12, x1c, floor, q_l1)) return false;
  const double q_lin = 2.0 * std::atan(x_lin);  // +inf gives pi

  const double s0 = std::sin(q_l0);
  const double c0 = std::cos(q_l0);
  const double s1 = std::sin(q_l1);
  const double c1 = std::cos(q_l1);
  Eigen::Matrix<double, 9, 1> v_left;
  v_left << s0 * s1, s0 * c1, c0 * s1, c0 * c1, s0, c0, s1, c1, 1.0;
  const Eigen::Matrix<double, 14, 1> rhs =
      (pq.p_sin * std::sin(q_lin) + pq.p_cos * std::cos(q_lin) + pq.p_one) * v_left;
  // Minimum-norm least squares (the library's default rank threshold).
  const Eigen::JacobiSVD<Mat14x8> svd(pq.q, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix<double, 8, 1> q_svd = svd.solve(rhs);

  JointVec<6> q = JointVec<6>::Zero();
  q[rr.linearity_joint] = q_lin;
  q[rr.left_bilinear[0]] = q_l0;
  q[rr.left_bilinear[1]] = q_l1;
  q[rr.right_bilinear[0]] = std::atan2(q_svd[4], q_svd[5]);
  q[rr.right_bilinear[1]] = std::atan2(q_svd[6], q_svd[7]);

  // The dropped joint closes the chain: chain_before * A_drop * chain_after = t_dh.
  const int drop = rr.drop_joint;
  const auto link = [&rr, &q](int i) {
    const auto k = static_cast<std::size_t>(i);
    return dh_matrix(q[i], rr.alpha[k], rr.a[k], rr.d[k]);
  };
  Pose chain_before = Pose::Identity();
  for (int i = 0; i < drop; ++i) chain_before = (chain_before * link(i)).eval();
  Pose chain_after = Pose::Identity();
  for (int i = drop + 1; i < 6; ++i) chain_after = (chain_after * link(i)).eval();
  const Pose x = chain_before.colPivHouseholderQr().solve(t_dh);
  const Pose a_drop_res = x * chain_after.inverse();
  const double q_drop = std::atan2(a_drop_res(1, 0), a_drop_res(0, 0));
  q[drop] = q_drop;

  const auto k = static_cast<std::size_t>(drop);
  const Pose fk_dh = chain_before * dh_matrix(q_drop, rr.alpha[k], rr.a[k], rr.d[k]) * chain_after;
  fk_err = (fk_dh - t_dh).norm();
  q_out = q;
  return true;
}

}  // namespace rr_detail
}  // namespace vemo
