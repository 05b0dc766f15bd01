// Spatial Jacobian of a chain (the linear part first), the pose-error vector
// and the damped Newton refinement of a configuration onto a target pose.
#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "vemo_cpp/fk.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vemo {

namespace detail {

// spatial_jacobian() on a chain read once by fk_plan, with the sines and
// cosines of q. Its products reach the pose at q on the way, the value that
// fk_planned gives, which goes to pose_out when given.
template <int N>
Eigen::Matrix<double, 6, N> spatial_jacobian_planned(const FkPlan<N>& plan, const JointVec<N>& q,
                                                     const JointSinCos<N>& sc,
                                                     Pose* pose_out = nullptr) {
  const JointConsts<N>& c = *plan.chain;
  Eigen::Matrix<double, 6, N> J;
  // Chains of rigid fixed transforms take the cheaper products of fk, from
  // the same start: the first fixed transform itself.
  Pose P = plan.rigid && plan.left[0] != FixedKind::Identity ? c.t_left[0] : Pose::Identity();
  for (int i = 0; i < N; ++i) {
    const Vec3& u = plan.unit[i];
    if (plan.rigid) {
      if (i > 0) then_fixed(P, plan.left[i], c.t_left[i]);
    } else {
      P = (P * c.t_left[i]).eval();
    }
    // The axis in the base frame: for a coordinate axis of a rigid chain the
    // rotation block's column itself or its opposite (the product with a unit
    // vector, exactly).
    const int k = plan.rigid ? plan.coordinate[i] : -1;
    const Vec3 z = k < 0    ? Vec3(P.template block<3, 3>(0, 0) * u)
                   : k < 3  ? Vec3(P.template block<3, 1>(0, k))
                            : Vec3(-P.template block<3, 1>(0, k - 3));
    const Vec3 origin = P.template block<3, 1>(0, 3);
    if (c.type[i] == JointType::Revolute) {
      J.template block<3, 1>(0, i) = origin.cross(z);
      J.template block<3, 1>(3, i) = z;
    } else {
      J.template block<3, 1>(0, i) = z;
      J.template block<3, 1>(3, i).setZero();
    }
    if (plan.rigid) {
      then_joint_sc(P, c.type[i], u, plan.coordinate[i], q[i], sc.s[i], sc.c[i]);
      then_fixed(P, plan.right[i], c.t_right[i]);
    } else {
      apply_joint_motion(P, c.type[i], u, q[i]);
      P = (P * c.t_right[i]).eval();
    }
  }
  if (pose_out != nullptr) *pose_out = P;
  return J;
}

}  // namespace detail

// Column i is the base-frame twist [v; w] that a unit rate of joint i gives
// the tool, v being the velocity of the body point at the base origin, so
// that J*dq describes dT*T^-1.
template <int N>
Eigen::Matrix<double, 6, N> spatial_jacobian(const JointConsts<N>& c, const JointVec<N>& q) {
  const detail::FkPlan<N> plan = detail::fk_plan<N>(c);
  detail::JointSinCos<N> sc;
  if (plan.rigid) sc.update(c.type, q);
  return detail::spatial_jacobian_planned<N>(plan, q, sc);
}

namespace detail {

// Difference of two values of a joint as a comparison of solutions sees it:
// wrapped into [-pi, pi) for a revolute joint (whole turns are the same
// configuration), the plain difference for a prismatic joint (a length, for
// which a shift by 2*pi units is a different configuration).
inline double joint_gap(JointType type, double d) {
  if (type == JointType::Prismatic) return d;
  return wrap_angle(d);
}

}  // namespace detail

// Pose error of an error transform: its translation column (uncorrected by
// the rotation) followed by the rotation vector, angle in [0, pi].
inline Eigen::Matrix<double, 6, 1> se3_log_residual(const Pose& t_err) {
  const auto R = t_err.template block<3, 3>(0, 0);
  const Vec3 trans = t_err.template block<3, 1>(0, 3);
  const Vec3 skew(0.5 * (R(2, 1) - R(1, 2)), 0.5 * (R(0, 2) - R(2, 0)), 0.5 * (R(1, 0) - R(0, 1)));
  const double sin_angle = skew.norm();
  const double cos_angle = 0.5 * (R(0, 0) + R(1, 1) + R(2, 2) - 1.0);
  double cc = cos_angle;
  if (!(cos_angle < 1.0)) {
    cc = 1.0;  // also NaN
  } else if (cos_angle <= -1.0) {
    cc = -1.0;
  }
  const double angle = std::atan2(sin_angle, cc);

  Vec3 rotvec;
  if (sin_angle > 1e-9) {
    rotvec = skew * (angle / sin_angle);
  } else if (!(cos_angle <= 0.0)) {
    rotvec = skew;  // small angle: the skew part is the rotation vector to first order
  } else {
    // Near pi the skew part vanishes; the axis is the dominant column of R + I.
    const Mat3 rpi = Mat3(R) + Mat3::Identity();
    int best = 0;
    double best_norm = rpi.col(0).norm();
    for (int k = 1; k < 3; ++k) {
      const double n = rpi.col(k).norm();
      if (n > best_norm) {
        best = k;
        best_norm = n;
      }
    }
    rotvec = rpi.col(best) * (angle / best_norm);
  }
  Eigen::Matrix<double, 6, 1> out;
  out << trans, rotvec;
  return out;
}

namespace detail {

// Sum of v[0..Len) added as halves, each half the same way, which is the
// order Eigen sums a short fixed-size expression in.
template <int Len>
double halving_sum(const double* v) {
  if constexpr (Len == 1) {
    return v[0];
  } else {
    return halving_sum<Len / 2>(v) + halving_sum<Len - Len / 2>(v + Len / 2);
  }
}

inline double halving_sum_upto5(const double* v, int len) {
  switch (len) {
    case 1:
      return halving_sum<1>(v);
    case 2:
      return halving_sum<2>(v);
    case 3:
      return halving_sum<3>(v);
    case 4:
      return halving_sum<4>(v);
    default:
      return halving_sum<5>(v);
  }
}

// x solving a x = b for a 6x6 a by LU with partial pivoting, false when
// the determinant of a is zero (or underflows). The factorisation, the
// determinant and both triangular solves make the operations of Eigen's
// PartialPivLU in its order, so that x is the same to the bit (without fused
// multiply-adds), at half its cost: Newton refinement solves one such system
// per step.
inline bool lu6_solve(Eigen::Matrix<double, 6, 6> a, const Eigen::Matrix<double, 6, 1>& b,
                      Eigen::Matrix<double, 6, 1>& x) {
  constexpr int n = 6;
  std::array<int, n> pivot{};
  for (int k = 0; k < n - 1; ++k) {
    // The first of the largest magnitudes; a NaN on the diagonal stays.
    int p = k;
    double best = std::abs(a(k, k));
    for (int i = k + 1; i < n; ++i) {
      const double v = std::abs(a(i, k));
      if (v > best) {
        best = v;
        p = i;
      }
    }
    pivot[static_cast<std::size_t>(k)] = p;
    if (best != 0.0) {
      if (p != k) a.row(k).swap(a.row(p));
      const double d = a(k, k);
      for (int i = k + 1; i < n; ++i) a(i, k) /= d;
    }
    for (int j = k + 1; j < n; ++j) {
      const double u = a(k, j);
      for (int i = k + 1; i < n; ++i) a(i, j) -= u * a(i, k);
    }
  }
  pivot[n - 1] = n - 1;
  const double det = (a(0, 0) * (a(1, 1) * a(2, 2))) * (a(3, 3) * (a(4, 4) * a(5, 5)));
  if (det == 0.0) return false;  // a NaN counts as nonzero

  x = b;
  for (int k = 0; k < n; ++k) std::swap(x[k], x[pivot[static_cast<std::size_t>(k)]]);
  std::array<double, n> terms{};
  for (int i = 1; i < n; ++i) {  // unit lower triangle, forwards
    for (int j = 0; j < i; ++j) terms[static_cast<std::size_t>(j)] = a(i, j) * x[j];
    x[i] -= halving_sum_upto5(terms.data(), i);
  }
  for (int m = 0; m < n; ++m) {  // upper triangle, backwards
    const int d = n - 1 - m;
    if (m > 0) {
      for (int j = 0; j < m; ++j) terms[static_cast<std::size_t>(j)] = a(d, d + 1 + j) * x[d + 1 + j];
      x[d] -= halving_sum_upto5(terms.data(), m);
    }
    x[d] /= a(d, d);
  }
  return true;
}

// The lower triangle of J J^T for a 6xN J (l[i][m] for m <= i), each entry
// summed over J's columns in ascending order from zero. Where the target has
// SSE2 the entries go in pairs (m, m + 1), the same products and sums in each
// lane, which fills l[i][i + 1] for even i as well.
template <int N>
void gram6_lower(const Eigen::Matrix<double, 6, N>& j, std::array<std::array<double, 6>, 6>& l) {
  const double* jd = j.data();
#if defined(__SSE2__)
  // Row i needs the pairs 0 .. i / 2.
  // (The loops run over constant bounds with the triangle as a test, so
  // that they unroll and the twelve sums stay in registers.)
  __m128d acc[6][3];
  for (int i = 0; i < 6; ++i) {
    for (int p = 0; p < 3; ++p) acc[i][p] = _mm_setzero_pd();
  }
  for (int k = 0; k < N; ++k) {
    const double* col = jd + 6 * k;
    const __m128d pair[3] = {_mm_loadu_pd(col), _mm_loadu_pd(col + 2), _mm_loadu_pd(col + 4)};
    for (int i = 0; i < 6; ++i) {
      const __m128d ci = _mm_set1_pd(col[i]);
      for (int p = 0; p < 3; ++p) {
        if (p <= i / 2) acc[i][p] = _mm_add_pd(acc[i][p], _mm_mul_pd(ci, pair[p]));
      }
    }
  }
  for (int i = 0; i < 6; ++i) {
    auto& row = l[static_cast<std::size_t>(i)];
    for (int p = 0; p < 3; ++p) {
      if (p <= i / 2) _mm_storeu_pd(row.data() + 2 * p, acc[i][p]);
    }
  }
#else
  for (auto& row : l) row.fill(0.0);
  for (int k = 0; k < N; ++k) {
    const double* col = jd + 6 * k;
    for (int i = 0; i < 6; ++i) {
      const double ci = col[i];
      auto& row = l[static_cast<std::size_t>(i)];
      for (int m = 0; m <= i; ++m) row[static_cast<std::size_t>(m)] += ci * col[m];
    }
  }
#endif
}

// y solving (J J^T + d I) y = r for a 6xN J by Cholesky of the lower
// triangle; false when a pivot is not positive (rounding on a nearly singular
// J, or NaN), so that the caller falls back to a pivoting solve. The
// factorisation keeps reciprocal pivots, so that the triangular solves only
// multiply. Its inner loops run over all six indices with the triangle's
// bound as a test, which lets the compiler unroll them completely; each sum
// still runs in ascending order.
template <int N>
bool damped_gram6_solve(const Eigen::Matrix<double, 6, N>& j, double d,
                        const Eigen::Matrix<double, 6, 1>& r, Eigen::Matrix<double, 6, 1>& y) {
  constexpr std::size_t n = 6;
  std::array<std::array<double, n>, n> l;
  gram6_lower<N>(j, l);
  std::array<double, n> inv{};
  bool positive = true;
  for (std::size_t c = 0; c < n; ++c) {
    double diag = l[c][c] + d;
    for (std::size_t k = 0; k < n; ++k) {
      if (k < c) diag -= l[c][k] * l[c][k];
    }
    // A pivot that is not positive ends the solve below; what the rest of
    // the factorisation computes from it is not used.
    positive = positive && diag > 0.0;
    const double ic = 1.0 / std::sqrt(diag);
    inv[c] = ic;
    for (std::size_t i = 0; i < n; ++i) {
      if (i <= c) continue;
      double v = l[i][c];
      for (std::size_t k = 0; k < n; ++k) {
        if (k < c) v -= l[i][k] * l[c][k];
      }
      l[i][c] = v * ic;
    }
  }
  if (!positive) return false;
  std::array<double, n> z{};
  for (std::size_t i = 0; i < n; ++i) {  // L z = r
    double v = r[static_cast<Eigen::Index>(i)];
    for (std::size_t k = 0; k < n; ++k) {
      if (k < i) v -= l[i][k] * z[k];
    }
    z[i] = v * inv[i];
  }
  for (std::size_t m = 0; m < n; ++m) {  // L^T y = z, backwards
    const std::size_t i = n - 1 - m;
    double v = z[i];
    for (std::size_t k = 0; k < n; ++k) {
      if (k > i) v -= l[k][i] * z[k];
    }
    z[i] = v * inv[i];
  }
  for (std::size_t i = 0; i < n; ++i) y[static_cast<Eigen::Index>(i)] = z[i];
  return true;
}

// lm_refine on a chain read once by fk_plan, for solvers that refine many
// candidates on one chain. seed_sc, when given, holds the sines and cosines
// of q_seed as JointSinCos::set computes them (a solver that has them from
// its decomposition passes them on), for the first iterate. fail_margin, when
// given, receives on failure how far the run's decisions were from going the
// other way: the smallest relative distance of a residual from fk_atol, of
// the deciding residual from its divergence bound and (adaptive damping) of a
// residual from the best one; 0 for a stall, NaN for a residual that is not a
// number. A run that starts from a point equivalent to this one's up to
// rounding fails too when that margin is well above rounding.
template <int N>
std::optional<std::pair<JointVec<N>, double>> lm_refine_planned(
    const FkPlan<N>& plan, const JointVec<N>& q_seed, const Pose& t_target, double fk_atol,
    int max_iters, double divergence_factor, int divergence_min_iters, double fixed_damping,
    const JointSinCos<N>* seed_sc = nullptr, double* fail_margin = nullptr) {
  using MatNN = Eigen::Matrix<double, N, N>;
  const JointConsts<N>& c = *plan.chain;
  constexpr double kStepClip = 0.5;
  const bool adaptive = !(fixed_damping >= 0.0);
  // Stalling ends a run only under adaptive damping.
  const int stall_patience = adaptive ? 5 : std::numeric_limits<int>::max();

  JointVec<N> q = q_seed;
  double r_best = std::numeric_limits<double>::infinity();
  int stalled = 0;
  // The pose and the Jacobian share the sines and cosines of each iterate.
  JointSinCos<N> sc;
  // The smallest distance of a decision from flipping so far (NaN sticks).
  double margin = std::numeric_limits<double>::infinity();
  const auto note = [&margin](double d) {
    if (!(d >= margin)) margin = d;
  };

  for (int it = 0; it < max_iters; ++it) {
    if (it == 0 && seed_sc != nullptr) {
      sc = *seed_sc;
    } else {
      sc.set(c.type, q);
    }
    // The Jacobian's products give the pose too; an iterate that ends the
    // run wastes its Jacobian, which costs less than a second product would.
    Pose t_q;
    const Eigen::Matrix<double, 6, N> js = detail::spatial_jacobian_planned<N>(plan, q, sc, &t_q);
    const double fro = (t_q - t_target).norm();
    if (fro < fk_atol) return std::make_pair(q, fro);
    if (fail_margin != nullptr) {
      note(fro / fk_atol - 1.0);
      if (adaptive && it > 0) note(std::abs(fro / r_best - 1.0));
    }

    if (fro < r_best) {
      r_best = fro;
      stalled = 0;
    } else {
      ++stalled;
      if (it >= divergence_min_iters && fro > divergence_factor * r_best) {
        if (fail_margin != nullptr) {
          note(fro / (divergence_factor * r_best) - 1.0);
          *fail_margin = margin;
        }
        return std::nullopt;
      }
      if (stalled >= stall_patience) {
        if (fail_margin != nullptr) *fail_margin = 0.0;
        return std::nullopt;
      }
    }

    // Error in the base frame, matching the spatial Jacobian. On a chain of
    // fixed transforms with the bottom row (0, 0, 0, 1) the pose has it too:
    // t_target * t_q^-1 is [Rt A^-1, pt - Rt A^-1 p] for t_q = [A, p], a 3x3
    // inverse instead of a 4x4 one.
    Pose t_err;
    if (plan.rigid) {
      const Eigen::Matrix3d m = t_target.block<3, 3>(0, 0) * t_q.block<3, 3>(0, 0).inverse();
      t_err.setIdentity();
      t_err.block<3, 3>(0, 0) = m;
      t_err.block<3, 1>(0, 3) = t_target.block<3, 1>(0, 3) - m * t_q.block<3, 1>(0, 3);
    } else {
      t_err = t_target * t_q.inverse();
    }
    const Eigen::Matrix<double, 6, 1> res = se3_log_residual(t_err);

    JointVec<N> dq;
    bool use_tikhonov = true;
    if constexpr (N == 6) {
      if (fixed_damping < 0.0) use_tikhonov = !detail::lu6_solve(js, res, dq);
    }
    if (use_tikhonov) {
      const double damping = adaptive ? std::max(1e-6 * fro, 1e-9) : fixed_damping;
      bool solved = false;
      if constexpr (N > 6) {
        // More joints than pose coordinates: (J^T J + d I) dq = J^T r has the
        // solution dq = J^T y with (J J^T + d I) y = r, a 6x6 system.
        Eigen::Matrix<double, 6, 1> y;
        if (detail::damped_gram6_solve(js, damping, res, y)) {
          dq = js.transpose() * y;
          solved = true;
        }
      }
      if (!solved) {
        const MatNN jtj = js.transpose() * js + damping * MatNN::Identity();
        dq = Eigen::LDLT<MatNN>(jtj).solve(js.transpose() * res);
      }
    }
    // Joint values are left unwrapped.
    for (int i = 0; i < N; ++i) q[i] += std::clamp(dq[i], -kStepClip, kStepClip);
  }

  sc.set(c.type, q);
  const double final_fro = (fk_planned<N>(plan, q, sc) - t_target).norm();
  if (final_fro <= fk_atol) return std::make_pair(q, final_fro);
  if (fail_margin != nullptr) {
    note(final_fro / fk_atol - 1.0);
    *fail_margin = margin;
  }
  return std::nullopt;
}

}  // namespace detail

// Damped Gauss-Newton refinement of q_seed onto t_target. Succeeds when the
// forward-kinematics Frobenius residual drops strictly below fk_atol inside
// the loop, or is at most fk_atol after the last iteration; returns the
// joint vector with its residual, or empty on failure (divergence, stalling
// under adaptive damping, or the budget used up). fixed_damping >= 0 is a
// constant damping; a negative (or NaN) value selects adaptive damping, and
// for six joints the undamped step whenever the Jacobian is invertible.
template <int N>
std::optional<std::pair<JointVec<N>, double>> lm_refine(const JointConsts<N>& c,
                                                        const JointVec<N>& q_seed,
                                                        const Pose& t_target, double fk_atol,
                                                        int max_iters, double divergence_factor,
                                                        int divergence_min_iters,
                                                        double fixed_damping) {
  return detail::lm_refine_planned<N>(detail::fk_plan<N>(c), q_seed, t_target, fk_atol, max_iters,
                                      divergence_factor, divergence_min_iters, fixed_damping);
}

// Refines a seed onto the target with adaptive damping and accepts the result
// only when it reaches fk_atol and no joint moved more than max_dist from the
// seed (revolute joints compared modulo whole turns). The joint vector is
// returned as refined, not wrapped.
template <int N>
std::optional<Solution<N>> seeded_track(const JointConsts<N>& c, const JointVec<N>& q_seed,
                                        const Pose& t_target, double fk_atol, int max_iters,
                                        double max_dist) {
  const auto r = lm_refine<N>(c, q_seed, t_target, fk_atol, max_iters, 5.0, 4, -1.0);
  if (!r || r->second > fk_atol) return std::nullopt;
  double dist = 0.0;
  for (int i = 0; i < N; ++i) {
    dist = std::max(dist, std::abs(detail::joint_gap(c.type[i], r->first[i] - q_seed[i])));
  }
  if (dist > max_dist) return std::nullopt;
  Solution<N> s;
  s.q = r->first;
  s.fk_residual = r->second;
  s.refinement = Refinement::Lm;
  return s;
}

}  // namespace vemo
