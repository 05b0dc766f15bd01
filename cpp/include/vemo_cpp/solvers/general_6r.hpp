// General six-joint solver by Raghavan-Roth elimination: the arm constants,
// the caller's coefficient tensor of the fourteen loop equations, the DH
// kinematics, the elimination and eigenproblem and the back-substitution.
#pragma once

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/continuum/free_flags.hpp"
#include "vemo_cpp/continuum/slide.hpp"
#include "vemo_cpp/dedup.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/polish.hpp"
#include "vemo_cpp/solvers/six_joint_full_solve.hpp"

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

// What a Raghavan-Roth solve could do with its input, for the caller to read:
// `SingularElimination` when the eliminated system is singular for every value
// of the linearity joint (with joints 0 and 1 as the right pair, first two axes
// that meet or are parallel) or the right pair's monomials are dependent, so
// that the roots cannot be found with these joint roles; `NonFiniteCoefficients` when the coefficients of the target, or
// the matrices eliminated from them, are not all finite. Either way the core
// returns no solution, and nothing non-finite reaches a decomposition.
enum class RrStatus : std::uint8_t {
  Ok = 0,
  SingularElimination = 1,
  NonFiniteCoefficients = 2,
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
  // Monomial values on the stack unless the tensor has unusually many.
  constexpr std::size_t kStackMonomials = 512;
  std::array<double, kStackMonomials> mv_stack;
  std::vector<double> mv_heap;
  const std::size_t n_mono = t.mono_factors.size();
  if (n_mono > kStackMonomials) mv_heap.resize(n_mono);
  double* const mv = n_mono > kStackMonomials ? mv_heap.data() : mv_stack.data();
  for (std::size_t m = 0; m < n_mono; ++m) {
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
using QSvd = Eigen::JacobiSVD<Mat14x8>;

// The decomposition of q every candidate of one target shares: its singular
// values decide whether the right pair is determined, its left singular
// vectors give the elimination and its pseudo-inverse the right pair's
// monomials.
inline QSvd q_svd_of(const Mat14x8& q) { return QSvd(q, Eigen::ComputeFullU | Eigen::ComputeFullV); }

inline bool back_substitute(double x_lin, const Vec12& v12, const PqCoeffs& pq, const QSvd& q_svd,
                            const RrConsts& rr, const Pose& t_dh, JointVec<6>& q_out,
                            double& fk_err) {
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
  const Eigen::Matrix<double, 8, 1> m8 = q_svd.solve(rhs);

  JointVec<6> q = JointVec<6>::Zero();
  q[rr.linearity_joint] = q_lin;
  q[rr.left_bilinear[0]] = q_l0;
  q[rr.left_bilinear[1]] = q_l1;
  q[rr.right_bilinear[0]] = std::atan2(m8[4], m8[5]);
  q[rr.right_bilinear[1]] = std::atan2(m8[6], m8[7]);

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
  // Both chains are rigid motions, so their inverses are well conditioned.
  const Pose a_drop_res = chain_before.inverse() * t_dh * chain_after.inverse();
  const double q_drop = std::atan2(a_drop_res(1, 0), a_drop_res(0, 0));
  q[drop] = q_drop;

  const auto k = static_cast<std::size_t>(drop);
  const Pose fk_dh = chain_before * dh_matrix(q_drop, rr.alpha[k], rr.a[k], rr.d[k]) * chain_after;
  fk_err = (fk_dh - t_dh).norm();
  q_out = q;
  return true;
}

// The same with its own decomposition of q, for a single candidate.
inline bool back_substitute(double x_lin, const Vec12& v12, const PqCoeffs& pq, const RrConsts& rr,
                            const Pose& t_dh, JointVec<6>& q_out, double& fk_err) {
  return back_substitute(x_lin, v12, pq, q_svd_of(pq.q), rr, t_dh, q_out, fk_err);
}


// ---------------------------------------------------------------------------
// Elimination and eigenproblem
// ---------------------------------------------------------------------------

using Mat6x9 = Eigen::Matrix<double, 6, 9>;
using Mat12 = Eigen::Matrix<double, 12, 12>;
using NullBasis = Eigen::Matrix<double, 12, Eigen::Dynamic>;

// One accepted root before splitting: x (+inf for a root at infinity), the
// singular values of the polynomial matrix at x (largest first) and its right
// singular vectors as columns.
struct RootSvd {
  double x;
  Vec12 sv;
  Mat12 v;
};

// For a true monomial vector z: z[hi[r]] = x_a z[lo[r]] (Lb0) and
// z[hi[r]] = x_b z[lo[r]] (Lb1).
inline constexpr std::array<int, 9> kShiftLb0Lo{8, 7, 6, 5, 4, 3, 2, 1, 0};
inline constexpr std::array<int, 9> kShiftLb0Hi{5, 4, 3, 2, 1, 0, 11, 10, 9};
inline constexpr std::array<int, 8> kShiftLb1Lo{8, 7, 5, 4, 2, 1, 11, 10};
inline constexpr std::array<int, 8> kShiftLb1Hi{7, 6, 4, 3, 1, 0, 10, 9};

// Removes the eight right-side monomials: N spans the left null space of a
// full-rank q (columns 8..13 of its left singular vectors), leaving six
// equations (e_sin sin + e_cos cos + e_one) m9 = 0. The rank is not tested.
inline void eliminate_q0_q1(const PqCoeffs& pq, const QSvd& q_svd, Mat6x9& e_sin, Mat6x9& e_cos,
                            Mat6x9& e_one) {
  const Eigen::Matrix<double, 6, 14> n = q_svd.matrixU().template rightCols<6>().transpose();
  e_sin = n * pq.p_sin;
  e_cos = n * pq.p_cos;
  e_one = n * pq.p_one;
}

inline void eliminate_q0_q1(const PqCoeffs& pq, Mat6x9& e_sin, Mat6x9& e_cos, Mat6x9& e_one) {
  eliminate_q0_q1(pq, q_svd_of(pq.q), e_sin, e_cos, e_one);
}

// Half-angle substitution of the left pair: row r holds the polynomial of
// trigonometric monomial r of m9 times (1 + x_a^2)(1 + x_b^2), over the nine
// polynomial monomials x_a^i x_b^j at 3 (2 - i) + (2 - j).
inline const Eigen::Matrix<double, 9, 9>& weierstrass_w() {
  static const Eigen::Matrix<double, 9, 9> w = [] {
    Eigen::Matrix<double, 9, 9> m;
    m << 0, 0, 0, 0, 4, 0, 0, 0, 0,   // s0 s1
        0, 0, 0, -2, 0, 2, 0, 0, 0,   // s0 c1
        0, -2, 0, 0, 0, 0, 0, 2, 0,   // c0 s1
        1, 0, -1, 0, 0, 0, -1, 0, 1,  // c0 c1
        0, 0, 0, 2, 0, 2, 0, 0, 0,    // s0
        -1, 0, -1, 0, 0, 0, 1, 0, 1,  // c0
        0, 2, 0, 0, 0, 0, 0, 2, 0,    // s1
        -1, 0, 1, 0, 0, 0, -1, 0, 1,  // c1
        1, 0, 1, 0, 0, 0, 1, 0, 1;    // 1
    return m;
  }();
  return w;
}

// The six equations as (x^2 e_quad + x e_lin + e_const) (monomials 0..8) = 0
// with x the half-angle tangent of the linearity joint.
inline void weierstrass(const Mat6x9& e_sin, const Mat6x9& e_cos, const Mat6x9& e_one,
                        Mat6x9& e_quad, Mat6x9& e_lin, Mat6x9& e_const) {
  const Eigen::Matrix<double, 9, 9>& w = weierstrass_w();
  e_quad = (e_one - e_cos) * w;
  e_lin = 2.0 * e_sin * w;
  e_const = (e_one + e_cos) * w;
}

// Twelve equations on twelve monomials: the six themselves and the six
// multiplied by x_a (each monomial moved to the index of its product).
inline Mat12 embed_e(const Mat6x9& e) {
  Mat12 m = Mat12::Zero();
  m.template block<6, 9>(0, 0) = e;
  m.template block<6, 6>(6, 0) = e.template block<6, 6>(0, 3);
  m.template block<6, 3>(6, 9) = e.template block<6, 3>(0, 0);
  return m;
}

// Splits a null space of dimension k by one shift family: in the subspace
// spanned by the shifted rows, the true vectors are the eigenvectors of the
// pencil (high, low), the eigenvalue being the shift variable.
template <std::size_t R>
void shift_split_one(const NullBasis& n_basis, const std::array<int, R>& lo,
                     const std::array<int, R>& hi, double imag_tol, std::vector<Vec12>& out) {
  constexpr auto kRows = static_cast<Eigen::Index>(R);
  const Eigen::Index k = n_basis.cols();
  if (k > kRows) return;
  Eigen::MatrixXd low(kRows, k);
  Eigen::MatrixXd high(kRows, k);
  for (std::size_t r = 0; r < R; ++r) {
    low.row(static_cast<Eigen::Index>(r)) = n_basis.row(lo[r]);
    high.row(static_cast<Eigen::Index>(r)) = n_basis.row(hi[r]);
  }
  Eigen::MatrixXd both(kRows, 2 * k);
  both << low, high;
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd_both(both, Eigen::ComputeThinU);
  const Eigen::MatrixXd u = svd_both.matrixU().leftCols(k);
  const Eigen::MatrixXd low_k = u.transpose() * low;
  const Eigen::MatrixXd high_k = u.transpose() * high;
  Eigen::GeneralizedEigenSolver<Eigen::MatrixXd> ges(high_k, low_k, false);
  if (ges.info() != Eigen::Success) return;
  constexpr double kSqrtEps = 1.4901161193847656e-08;  // 2^-26
  for (Eigen::Index j = 0; j < k; ++j) {
    const std::complex<double> alpha = ges.alphas()[j];
    const double beta = ges.betas()[j];
    const double s = std::hypot(std::abs(alpha), beta);
    if (!(s > 0.0 && s <= std::numeric_limits<double>::max())) continue;
    if (std::abs(alpha.imag()) / s > imag_tol) continue;
    const Eigen::MatrixXd mat = (beta / s) * high_k - (alpha.real() / s) * low_k;
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(mat, Eigen::ComputeFullV);
    const auto& sigma = svd.singularValues();
    // The null space of mat must be one-dimensional.
    if (k != 1 && kSqrtEps * sigma[0] >= sigma[k - 2]) continue;
    Vec12 z = n_basis * svd.matrixV().col(k - 1);
    const double n2 = z.squaredNorm();
    if (n2 > 0.0) z /= std::sqrt(n2);
    out.push_back(z);
  }
}

inline void shift_split(const NullBasis& n_basis, double imag_tol, std::vector<Vec12>& out) {
  shift_split_one<9>(n_basis, kShiftLb0Lo, kShiftLb0Hi, imag_tol, out);
  shift_split_one<8>(n_basis, kShiftLb1Lo, kShiftLb1Hi, imag_tol, out);
}

// Emits one accepted root with the null vector of its smallest singular
// value and, where the null space has more than one dimension (several
// solutions share the root), the split vectors as well. With split_only the
// root is emitted only when its null space splits.
inline void emit_split_root(const RootSvd& r, double imag_tol, std::vector<double>& roots,
                            std::vector<Vec12>& vecs, bool split_only = false) {
  constexpr double kSqrtEps = 1.4901161193847656e-08;  // 2^-26
  int nd = 0;
  for (int k = 0; k < 12; ++k) {
    if (r.sv[k] <= kSqrtEps * r.sv[0]) ++nd;
  }
  if (split_only && nd < 2) return;
  roots.push_back(r.x);
  vecs.push_back(r.v.col(11));
  if (nd > 1) {
    const NullBasis n_basis = r.v.rightCols(nd);
    std::vector<Vec12> out;
    shift_split(n_basis, imag_tol, out);
    for (const Vec12& w : out) {
      roots.push_back(r.x);
      vecs.push_back(w);
    }
  }
}

inline RootSvd root_svd(double x, const Mat12& m) {
  const Eigen::JacobiSVD<Mat12> svd(m, Eigen::ComputeFullV);
  return RootSvd{x, svd.singularValues(), svd.matrixV()};
}

// Relative size of the smallest singular value of x^2 A + x B + C below
// which the matrix counts as singular. Measured on the builder's arms: exactly
// meeting or parallel right-pair axes give at most 2e-15 at every x, general
// arms at least 4e-4 at one of the sample values, and the ratio shrinks in
// proportion to the distance or angle between nearly meeting or parallel axes
// (about 4e-10 at 1e-8 m and 1e-9 at 1e-7 rad), so 1e-12 flags only what is
// singular to rounding.
inline constexpr double kSingularEliminationRatio = 1e-12;

// Values of x at which the polynomial matrix is tested and, when it is well
// conditioned there, one of which shifts the eigenproblem.
inline constexpr std::array<double, 3> kEliminationSamples{0.3183098861837907, -0.7071067811865476,
                                                           1.6180339887498949};

// Column-pivoted QR of the polynomial matrix at a sample. Its diagonal
// brackets the singular values: sigma_min / sigma_max is at most
// |r_11| / |r_00| (the last and first diagonal entries) and, by the pivoting
// bound ||R^-1|| <= sqrt(4^n + 6n - 1) / (3 |r_nn|) with ||M|| <= sqrt(n) |r_00|,
// at least that ratio over kQrRatioSlack (n = 12). So the ratio decides
// against 1e-12 on its own unless it falls between the two bounds, where the
// singular values are computed.
using Qr12 = Eigen::ColPivHouseholderQR<Mat12>;
inline constexpr double kQrRatioSlack = 4730.0;

// Relative last diagonal entry of the QR from which a sample serves as the
// shift of the standard eigenproblem (the matrix's inverse then amplifies
// rounding by at most about 5e7, in practice 1e4 to 1e5). Below it at every
// sample the generalised eigenproblem runs instead.
inline constexpr double kShiftQrRatio = 1e-4;

// What the samples show: whether the polynomial matrix is singular to
// rounding at all three, and the first sample (in order) well enough
// conditioned to be the shift, -1 when there is none; `qr` then holds the
// factorisation at that sample.
struct EliminationProbe {
  bool singular = true;
  int shift = -1;
  Qr12 qr{12, 12};
};

// A polynomial determinant of an arm with finitely many solutions vanishes
// at none of the samples unless a root falls on one, so singular at all three
// means singular for every x. The samples are fixed, so the answer is a
// function of the matrices alone; the probe stops at the first sample that
// can be the shift.
inline void probe_elimination(const Mat12& a_mat, const Mat12& b_mat, const Mat12& c_mat,
                              EliminationProbe& p) {
  p.singular = true;
  p.shift = -1;
  for (std::size_t i = 0; i < kEliminationSamples.size(); ++i) {
    const double x = kEliminationSamples[i];
    const Mat12 m = x * x * a_mat + x * b_mat + c_mat;
    p.qr.compute(m);
    const double r_first = std::abs(p.qr.matrixQR()(0, 0));
    const double r_last = std::abs(p.qr.matrixQR()(11, 11));
    if (r_first > 0.0 && r_last >= kShiftQrRatio * r_first) {
      p.singular = false;
      p.shift = static_cast<int>(i);
      return;
    }
    if (r_last > kQrRatioSlack * kSingularEliminationRatio * r_first) {
      p.singular = false;
    } else if (r_last > kSingularEliminationRatio * r_first) {
      const Vec12 sv = Eigen::JacobiSVD<Mat12>(m).singularValues();
      if (!(sv[11] <= kSingularEliminationRatio * sv[0])) p.singular = false;
    }
  }
}

inline EliminationProbe probe_elimination(const Mat12& a_mat, const Mat12& b_mat,
                                          const Mat12& c_mat) {
  EliminationProbe p;
  probe_elimination(a_mat, b_mat, c_mat, p);
  return p;
}

// Whether det(x^2 A + x B + C) vanishes for every x (see probe_elimination).
inline bool elimination_singular(const Mat12& a_mat, const Mat12& b_mat, const Mat12& c_mat) {
  return probe_elimination(a_mat, b_mat, c_mat).singular;
}

// Whether q is rank-deficient to rounding (the same relative threshold):
// general arms measured at least 3e-4 for its smallest singular value over
// its largest, dependent right-pair monomials give 0.
inline bool right_pair_undetermined(const Eigen::Matrix<double, 8, 1>& q_sv) {
  return !(q_sv[7] > kSingularEliminationRatio * q_sv[0]);
}

inline bool right_pair_undetermined(const Mat14x8& q) {
  return right_pair_undetermined(Eigen::JacobiSVD<Mat14x8>(q).singularValues());
}

// One eigenvalue of the quadratic: x, or a root at infinity.
struct PencilRoot {
  std::complex<double> x;
  bool infinite;
};
using PencilRoots = std::array<PencilRoot, 24>;

// Eigenvalues by the generalised 24x24 pencil, for any A, B and C.
inline bool pencil_roots_generalised(const Mat12& a_mat, const Mat12& b_mat, const Mat12& c_mat,
                                     PencilRoots& out) {
  // Run-time sized: the generalised solver of any size, which the degenerate
  // cases use as well, gives the same eigenvalues as a fixed 24x24 one and
  // adds nothing to compile; this fallback runs only where no sample shifts
  // the standard eigenproblem below, which stays fixed-size for its speed.
  Eigen::MatrixXd m1 = Eigen::MatrixXd::Zero(24, 24);
  Eigen::MatrixXd m2 = Eigen::MatrixXd::Zero(24, 24);
  m1.topLeftCorner<12, 12>().setIdentity();
  m1.bottomRightCorner<12, 12>() = c_mat;
  m2.topRightCorner<12, 12>().setIdentity();
  m2.bottomLeftCorner<12, 12>() = -a_mat;
  m2.bottomRightCorner<12, 12>() = -b_mat;
  // m1 w = lambda m2 w with w = (lambda w2, w2): (lambda^2 A + lambda B + C) w2 = 0.
  const Eigen::GeneralizedEigenSolver<Eigen::MatrixXd> ges(m1, m2, false);
  if (ges.info() != Eigen::Success) return false;
  for (Eigen::Index i = 0; i < 24; ++i) {
    std::complex<double> alpha = ges.alphas()[i];
    double beta = ges.betas()[i];
    const double s = std::hypot(std::abs(alpha), beta);
    PencilRoot& r = out[static_cast<std::size_t>(i)];
    if (!(s > 0.0 && s <= std::numeric_limits<double>::max())) {
      r = PencilRoot{std::complex<double>(std::numeric_limits<double>::quiet_NaN(), 0.0), false};
      continue;
    }
    alpha /= s;
    beta /= s;
    r = std::abs(beta) < 1e-12 ? PencilRoot{{}, true} : PencilRoot{alpha / beta, false};
  }
  return true;
}

// Eigenvalues through x = s + 1/y at a sample s where M = s^2 A + s B + C is
// well conditioned (m_qr its factorisation): y^2 M + y (2 s A + B) + A = 0 is the standard
// eigenproblem of a 24x24 companion matrix, several times cheaper than the
// generalised pencil. Roots at infinity are y = 0.
inline bool pencil_roots_shifted(const Mat12& a_mat, const Mat12& b_mat, double s,
                                 const Qr12& m_qr, PencilRoots& out) {
  using Mat24 = Eigen::Matrix<double, 24, 24>;
  Mat24 k = Mat24::Zero();
  k.topRightCorner<12, 12>().setIdentity();
  k.bottomLeftCorner<12, 12>() = -m_qr.solve(a_mat);
  k.bottomRightCorner<12, 12>() = -m_qr.solve(Mat12(2.0 * s * a_mat + b_mat));
  if (!k.allFinite()) return false;
  const Eigen::EigenSolver<Mat24> es(k, false);
  if (es.info() != Eigen::Success) return false;
  for (Eigen::Index i = 0; i < 24; ++i) {
    const std::complex<double> y = es.eigenvalues()[i];
    const std::complex<double> x = s + 1.0 / y;
    // |x| above 1e12 is what the generalised pencil calls infinite.
    out[static_cast<std::size_t>(i)] =
        std::abs(x) < 1e12 ? PencilRoot{x, false} : PencilRoot{{}, true};
  }
  return true;
}

// Null vector of a matrix that is singular to rounding, by inverse iteration
// from a fixed start; false when the factorisation breaks down (an exactly
// singular pivot).
inline bool null_vector_lu(const Mat12& m, Vec12& v) {
  const Eigen::PartialPivLU<Mat12> lu(m);
  v = Vec12::LinSpaced(1.0, 2.0);
  for (int it = 0; it < 3; ++it) {
    v = lu.solve(v).eval();
    const double n = v.norm();
    if (!(n > 0.0 && n <= std::numeric_limits<double>::max())) return false;
    v /= n;
  }
  return true;
}

// Accepted roots closer than this in the linearity angle are one cluster: a
// double root (two solutions sharing the angle, such as a wrist-flip pair)
// comes out of the eigensolver as two roots up to about sqrt(eps cond) apart,
// and the null space at either of them is then too far from two-dimensional
// to be split.
inline constexpr double kClusterGap = 1e-4;

// Real roots x of det(x^2 A + x B + C) with the null vectors of the
// polynomial matrix at x, from the eigenvalues of a 24x24 problem: the
// shifted standard one at the probe's shift sample, or the generalised pencil
// when there is none or the standard one fails. Roots at infinity come back as +inf
// with the null vector of A; the spurious roots +-i of the substitution and
// complex roots are dropped. An isolated root takes the null vector of
// inverse iteration; in a cluster every root keeps the null space of its own
// singular value decomposition, and the cluster's mean angle adds the split
// of its null space where that is at least two-dimensional: a double root
// that rounding split into two real roots x* +- delta has its
// two-dimensional null space at the mean (to O(delta^2)), not at either root
// (a fold, where one solution is a double root, adds nothing).
inline void solve_x2_roots(const Mat12& a_mat, const Mat12& b_mat, const Mat12& c_mat,
                           const EliminationProbe& probe, std::vector<double>& roots,
                           std::vector<Vec12>& vecs, double spurious_tol, double imag_rel_tol) {
  PencilRoots pr;
  const bool ok =
      (probe.shift >= 0 &&
       pencil_roots_shifted(a_mat, b_mat,
                            kEliminationSamples[static_cast<std::size_t>(probe.shift)], probe.qr,
                            pr)) ||
      pencil_roots_generalised(a_mat, b_mat, c_mat, pr);
  if (!ok) return;

  // Accepted roots as (linearity angle, x), x = +inf at angle pi.
  std::array<std::pair<double, double>, 24> acc{};
  std::size_t n = 0;
  for (const PencilRoot& r : pr) {
    if (r.infinite) {
      acc[n++] = {detail::kPi, std::numeric_limits<double>::infinity()};
      continue;
    }
    const double re = r.x.real();
    const double im = r.x.imag();
    if (!(std::abs(re) <= std::numeric_limits<double>::max())) continue;  // NaN
    if (std::abs(re) < spurious_tol && std::abs(std::abs(im) - 1.0) < spurious_tol) continue;
    if (std::abs(im) > imag_rel_tol * std::max(1.0, re * re + im * im)) continue;
    acc[n++] = {2.0 * std::atan(re), re};
  }
  std::sort(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(n));

  const auto matrix_at = [&](double x) {
    return std::isinf(x) ? a_mat : Mat12(x * x * a_mat + x * b_mat + c_mat);
  };
  // Clusters are runs of neighbours in angle; the last run joins the first
  // across the angle pi (x = +-inf).
  std::array<std::size_t, 25> start{};
  std::size_t n_cl = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || acc[i].first - acc[i - 1].first >= kClusterGap) start[n_cl++] = i;
  }
  start[n_cl] = n;
  const bool wraps =
      n_cl > 1 && acc[0].first + 2.0 * detail::kPi - acc[n - 1].first < kClusterGap;
  for (std::size_t c = wraps ? 1 : 0; c < n_cl; ++c) {
    // Members of cluster c, the wrapped one taking the first run as well.
    std::array<std::size_t, 24> mem{};
    std::size_t k = 0;
    for (std::size_t i = start[c]; i < start[c + 1]; ++i) mem[k++] = i;
    if (wraps && c + 1 == n_cl) {
      for (std::size_t i = start[0]; i < start[1]; ++i) mem[k++] = i;
    }
    if (k == 1) {
      const double x = acc[mem[0]].second;
      Vec12 v;
      if (!std::isinf(x) && null_vector_lu(matrix_at(x), v)) {
        roots.push_back(x);
        vecs.push_back(v);
      } else {
        emit_split_root(root_svd(x, matrix_at(x)), imag_rel_tol, roots, vecs);
      }
      continue;
    }
    double sum_sin = 0.0;
    double sum_cos = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double x = acc[mem[j]].second;
      emit_split_root(root_svd(x, matrix_at(x)), imag_rel_tol, roots, vecs);
      sum_sin += std::sin(acc[mem[j]].first);
      sum_cos += std::cos(acc[mem[j]].first);
    }
    // The mean angle of the cluster as x = tan(angle / 2) = sin / (1 + cos).
    const double norm = std::hypot(sum_sin, sum_cos);
    const double c_mean = sum_cos / norm;
    const double x_mean = 1.0 + c_mean > 1e-24 ? (sum_sin / norm) / (1.0 + c_mean)
                                               : std::numeric_limits<double>::infinity();
    const double x_use = std::abs(x_mean) < 1e12 ? x_mean : std::numeric_limits<double>::infinity();
    emit_split_root(root_svd(x_use, matrix_at(x_use)), imag_rel_tol, roots, vecs, true);
  }
}

// The same, choosing the shift from the samples.
inline void solve_x2_roots(const Mat12& a_mat, const Mat12& b_mat, const Mat12& c_mat,
                           std::vector<double>& roots, std::vector<Vec12>& vecs,
                           double spurious_tol, double imag_rel_tol) {
  solve_x2_roots(a_mat, b_mat, c_mat, probe_elimination(a_mat, b_mat, c_mat), roots, vecs,
                 spurious_tol, imag_rel_tol);
}
}  // namespace rr_detail

// ---------------------------------------------------------------------------
// Core and full solve
// ---------------------------------------------------------------------------

// Polish of accepted roots: none, in the chain model against the chain
// target and limits, or in the DH model against t_dh and the limits in DH
// angles.
enum class RrPolish : std::uint8_t {
  Off = 0,
  Poe = 1,
  Dh = 2,
};

// Type-erased coefficient callable: fills p_sin, p_cos, p_one and q for the
// twelve DH target entries (rows 0..2 of t_dh, row by row).
using RrCoeffFn = std::function<void(const double*, rr_detail::Mat14x9&, rr_detail::Mat14x9&,
                                     rr_detail::Mat14x9&, rr_detail::Mat14x8&)>;

// Every configuration of the arm for t_poe: candidates of the elimination,
// back-substituted, accepted at fk_atol (optionally polished), otherwise
// refined in the chain model when allowed and close (below 0.1), then merged
// as the same root within dedup_atol. With free_out, roots whose chain
// Jacobian is rank-deficient are flagged kFreeFromKernel; *free_out stays
// empty when none is. With status_out, *status_out tells whether the
// elimination could run (RrStatus); when it could not, the result is empty.
template <typename Coeffs>
std::vector<Solution<6>> general_6r_core(const JointConsts<6>& c, const RrConsts& rr,
                                         const Coeffs& coeffs, const Pose& t_poe, double fk_atol,
                                         double dedup_atol, bool allow_refinement,
                                         int refinement_max_iters, RrPolish polish,
                                         const JointLimits<6>& lim, std::vector<int>* free_out,
                                         RrStatus* status_out = nullptr) {
  using namespace rr_detail;
  const auto fail = [free_out, status_out](RrStatus st) {
    if (status_out != nullptr) *status_out = st;
    if (free_out != nullptr) free_out->clear();
    return std::vector<Solution<6>>{};
  };
  if (status_out != nullptr) *status_out = RrStatus::Ok;
  const Pose t_dh = rr.t_pre_inv * t_poe * rr.t_post_inv;
  JointLimits<6> lim_dh = lim;
  for (int i = 0; i < 6; ++i) {
    lim_dh.lo[i] += rr.theta_offset[static_cast<std::size_t>(i)];
    lim_dh.hi[i] += rr.theta_offset[static_cast<std::size_t>(i)];
  }
  std::array<double, 12> t12{};
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 4; ++col) t12[static_cast<std::size_t>(4 * r + col)] = t_dh(r, col);
  }
  PqCoeffs pq;
  coeffs(t12.data(), pq.p_sin, pq.p_cos, pq.p_one, pq.q);
  // A non-finite matrix would send the decompositions below into unbounded
  // iterations or out-of-range blocks; a target with non-finite entries
  // (t12) ends here as well.
  if (!(pq.p_sin.allFinite() && pq.p_cos.allFinite() && pq.p_one.allFinite() &&
        pq.q.allFinite())) {
    return fail(RrStatus::NonFiniteCoefficients);
  }

  const QSvd q_svd = q_svd_of(pq.q);
  Mat6x9 e_sin, e_cos, e_one, e_quad, e_lin, e_const;
  eliminate_q0_q1(pq, q_svd, e_sin, e_cos, e_one);
  weierstrass(e_sin, e_cos, e_one, e_quad, e_lin, e_const);
  const Mat12 a_mat = embed_e(e_quad);
  const Mat12 b_mat = embed_e(e_lin);
  const Mat12 c_mat = embed_e(e_const);
  // Finite coefficients can still overflow in the products above.
  if (!(a_mat.allFinite() && b_mat.allFinite() && c_mat.allFinite())) {
    return fail(RrStatus::NonFiniteCoefficients);
  }
  // A pencil singular for every x has arbitrary eigenvalues: its roots would
  // be noise, and what refinement and rescue made of them a random subset.
  // A rank-deficient q (right-pair monomials that are dependent, as when the
  // right pair's axes meet with the drop joint between them and the left
  // trio) leaves the right pair's angles undetermined in the
  // back-substitution, so no candidate would close the chain.
  if (right_pair_undetermined(Eigen::Matrix<double, 8, 1>(q_svd.singularValues()))) {
    return fail(RrStatus::SingularElimination);
  }
  EliminationProbe probe;
  probe_elimination(a_mat, b_mat, c_mat, probe);
  if (probe.singular) return fail(RrStatus::SingularElimination);
  std::vector<double> roots;
  std::vector<Vec12> vecs;
  roots.reserve(24);
  vecs.reserve(24);
  solve_x2_roots(a_mat, b_mat, c_mat, probe, roots, vecs, 0.1, 1e-3);

  const auto fk_poe = [&c](const JointVec<6>& q) { return fk<6>(c, q); };
  const auto jac_poe = [&c](const JointVec<6>& q) { return spatial_jacobian<6>(c, q); };
  const auto fk_dh = [&rr](const JointVec<6>& q) { return dh_fk(rr, q); };
  const auto jac_dh = [&rr](const JointVec<6>& q) { return dh_spatial_jacobian(rr, q); };

  std::vector<Solution<6>> cands;
  cands.reserve(roots.size());
  std::vector<int> cand_free;  // filled only once a root is flagged
  for (std::size_t k = 0; k < roots.size(); ++k) {
    JointVec<6> q_dh = JointVec<6>::Zero();
    double fk_err = 0.0;
    if (!back_substitute(roots[k], vecs[k], pq, q_svd, rr, t_dh, q_dh, fk_err)) continue;
    if (polish == RrPolish::Dh && fk_err <= fk_atol) {
      polish_accepted<6>(fk_dh, jac_dh, t_dh, lim_dh, q_dh, fk_err, nullptr);
    }
    JointVec<6> q_poe = q_dh;
    for (int i = 0; i < 6; ++i) q_poe[i] -= rr.theta_offset[static_cast<std::size_t>(i)];

    if (fk_err <= fk_atol) {
      if (free_out != nullptr) {
        const Eigen::Matrix<double, 6, 6> J = spatial_jacobian<6>(c, q_poe);
        if (rank_deficient(J)) {
          cand_free.resize(cands.size(), kNotFlagged);
          cand_free.push_back(kFreeFromKernel);
        }
        if (polish == RrPolish::Poe) {
          polish_accepted<6>(fk_poe, jac_poe, t_poe, lim, q_poe, fk_err, &J);
        }
      } else if (polish == RrPolish::Poe) {
        polish_accepted<6>(fk_poe, jac_poe, t_poe, lim, q_poe, fk_err, nullptr);
      }
      cands.push_back(Solution<6>{q_poe, fk_err, Refinement::None});
    } else if (allow_refinement && fk_err < 0.1) {
      // Near-misses are refined in the chain model. The refinement stops at
      // fk_atol, which can leave a root about 1e-3 from the solution it
      // converges to (a second row the same-root merge cannot recognise), so
      // in the chain-model polish mode it is polished on to rounding as well.
      const auto refined =
          lm_refine<6>(c, q_poe, t_poe, fk_atol, refinement_max_iters, 5.0, 4, -1.0);
      if (!refined) continue;
      Solution<6> s{refined->first, refined->second, Refinement::Lm};
      if (polish == RrPolish::Poe) {
        polish_accepted<6>(fk_poe, jac_poe, t_poe, lim, s.q, s.fk_residual, nullptr);
      }
      cands.push_back(s);
      if (free_out != nullptr && rank_deficient(spatial_jacobian<6>(c, s.q))) {
        cand_free.resize(cands.size() - 1, kNotFlagged);
        cand_free.push_back(kFreeFromKernel);
      }
    }
  }

  if (free_out == nullptr) return dedup_same_root<6>(cands, c, t_poe, dedup_atol);
  if (cand_free.empty()) {
    free_out->clear();
    return dedup_same_root<6>(cands, c, t_poe, dedup_atol);
  }
  cand_free.resize(cands.size(), kNotFlagged);
  dedup_same_root_flagged<6>(cands, cand_free, c, t_poe, dedup_atol);
  *free_out = std::move(cand_free);
  return cands;
}

// Full solve of a general arm: the six-joint stage sequence around a core
// stage that runs general_6r_core, re-checks every root in the chain model
// (1e-5) and slides flagged roots along their continua. With status_out,
// *status_out is the status of the core on the caller's target; when that is
// not Ok the result is empty and no stage runs (the rescue's perturbed
// targets would meet the same elimination).
template <typename Coeffs>
std::vector<Solution<6>> general_6r_artifact_solve(const JointConsts<6>& c, const RrConsts& rr,
                                                   const Coeffs& coeffs,
                                                   const JointLimits<6>& lim, const Pose& T,
                                                   const ArtifactParams<6>& p,
                                                   RrStatus* status_out = nullptr) {
  // The core runs on the caller's target first: an elimination it cannot
  // solve is refused here, before the stages (whose rescue would otherwise
  // search perturbed targets for nothing, 14 times the core's time); its
  // roots serve the stages' first core call, which is on the caller's target
  // and thread, before any rescue worker starts.
  std::vector<int> first_free;
  RrStatus first_status = RrStatus::Ok;
  std::vector<Solution<6>> first_sols =
      general_6r_core(c, rr, coeffs, T, 1e-5, 1e-3, true, p.refinement_max_iters, RrPolish::Poe,
                      lim, &first_free, &first_status);
  if (status_out != nullptr) *status_out = first_status;
  if (first_status != RrStatus::Ok) return {};
  bool first_call = true;
  const auto core = [&](const Pose& tp, const JointVec<6>* seed, bool respect) {
    std::vector<int> free;
    std::vector<Solution<6>> sols;
    // Only the first call writes the flag; the rescue workers only read it.
    const bool reuse = first_call && tp == T;
    if (first_call) first_call = false;
    if (reuse) {
      sols = std::move(first_sols);
      free = std::move(first_free);
    } else {
      sols = general_6r_core(c, rr, coeffs, tp, 1e-5, 1e-3, true, p.refinement_max_iters,
                             RrPolish::Poe, lim, &free);
    }
    std::vector<Solution<6>> kept;
    std::vector<int> kept_free;
    for (std::size_t i = 0; i < sols.size(); ++i) {
      const double r = (fk<6>(c, sols[i].q) - tp).norm();
      if (!(r <= 1e-5)) continue;
      Solution<6> s = sols[i];
      s.fk_residual = r;
      kept.push_back(s);
      if (!free.empty()) kept_free.push_back(free[i]);
    }
    return slide_continua(std::move(kept), kept_free, c, lim, tp, seed, respect, 1e-3);
  };
  return detail::six_joint_full_solve(core, c, lim, T, p);
}

}  // namespace vemo
