// Short polish of an accepted root: a few damped Newton steps whose result is
// used only when it clearly improved the root without moving it far or taking
// a within-limits whole-turn copy of a joint out of its limits.
#pragma once

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <limits>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/dedup.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"

namespace vemo {

// Whether every whole-turn copy x0 + 2 pi k that lies within the limits
// (widened by 1e-9) still does so for x1 + 2 pi k. Joints without limits or
// with an infinite limit are not tested. The copies within the limits form a
// range of k, so the test compares two ranges and takes constant time however
// many turns the limits span.
template <int N>
bool keeps_limit_windings(const JointVec<N>& x0, const JointVec<N>& x1,
                          const JointLimits<N>& lim) {
  constexpr double kMax = std::numeric_limits<double>::max();
  for (int i = 0; i < N; ++i) {
    if (!lim.present[static_cast<std::size_t>(i)]) continue;
    if (!(std::abs(lim.lo[i]) <= kMax && std::abs(lim.hi[i]) <= kMax)) continue;
    const double lo = lim.lo[i] - 1e-9;
    const double hi = lim.hi[i] + 1e-9;
    const double k0_lo = detail::first_turn_at_or_above(x0[i], lo);
    const double k0_hi = detail::last_turn_at_or_below(x0[i], hi);
    if (!(k0_lo <= k0_hi)) continue;  // no copy of x0 within the limits (or NaN)
    const double k1_lo = detail::first_turn_at_or_above(x1[i], lo);
    const double k1_hi = detail::last_turn_at_or_below(x1[i], hi);
    if (!(k1_lo <= k0_lo && k0_hi <= k1_hi)) return false;
  }
  return true;
}

// At most four damped Newton steps of q towards t_target in the model given
// by fk and jac (j0: the Jacobian at the incoming q, or null). On success q
// and r take the polished values; otherwise both stay unchanged.
template <int N, typename Fk, typename Jac>
bool polish_accepted(const Fk& fk, const Jac& jac, const Pose& t_target,
                     const JointLimits<N>& lim, JointVec<N>& q, double& r,
                     const Eigen::Matrix<double, 6, N>* j0) {
  static_assert(N == 6, "the polish exists for six-joint chains only");
  using MatNN = Eigen::Matrix<double, N, N>;
  constexpr double kStepClip = 0.5;
  constexpr double kDamping = 1e-9;
  const double floor = same_root_floor(t_target);
  Pose t_cur = fk(q);
  const double r0 = (t_cur - t_target).norm();
  if (r0 <= floor) return false;  // nothing to polish

  JointVec<N> cur = q;
  JointVec<N> best_q = q;
  double best_r = r0;
  double eta = 0.0;
  for (int it = 0; it < 4; ++it) {
    const Eigen::Matrix<double, 6, N> J = (it == 0 && j0 != nullptr) ? *j0 : jac(cur);
    const Eigen::Matrix<double, 6, 1> e = se3_log_residual(Pose(t_target * t_cur.inverse()));
    const MatNN normal = J.transpose() * J + kDamping * MatNN::Identity();
    const JointVec<N> delta = normal.partialPivLu().solve(J.transpose() * e);
    double moved2 = 0.0;
    for (int i = 0; i < N; ++i) {
      const double step = std::clamp(delta[i], -kStepClip, kStepClip);
      cur[i] += step;
      moved2 += step * step;
    }
    if (it == 0) eta = std::sqrt(moved2);
    t_cur = fk(cur);
    const double rho = (t_cur - t_target).norm();
    if (!(rho < best_r)) break;  // the step that did not help is not kept
    best_q = cur;
    best_r = rho;
    if (rho <= floor) break;
  }
  if (!(best_r <= 1e-12)) return false;
  if (!(best_r < r0)) return false;
  if (!((best_q - q).norm() <= 2.0 * eta)) return false;
  if (!keeps_limit_windings<N>(q, best_q, lim)) return false;
  q = best_q;
  r = best_r;
  return true;
}

}  // namespace vemo
