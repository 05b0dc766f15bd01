// Sliding of flagged roots along their self-motion: towards the seed or the
// member whose free joint is zero, then into the joint limits.
#pragma once

#include <Eigen/Core>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/continuum/free_flags.hpp"
#include "vemo_cpp/dedup.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"

namespace vemo {

namespace continuum_detail {

// Largest Euclidean step in joint space along a self-motion (radians).
inline constexpr double kStep = 0.25;

using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat6 = Eigen::Matrix<double, 6, 6>;
using Q6 = JointVec<6>;

inline Vec6 to_vec(const Q6& q) { return q; }
inline Q6 to_q(const Vec6& v) { return v; }

// Each entry wrapped into [-pi, pi).
inline Vec6 wrap_all(const Vec6& a) {
  Vec6 out;
  for (int i = 0; i < 6; ++i) out[i] = detail::wrap_angle(a[i]);
  return out;
}

// View of one solution set: the chain, its limits and the target.
struct Chain {
  const JointConsts<6>& c;
  const JointLimits<6>& lim;
  const Pose& t;
  double floor;

  Chain(const JointConsts<6>& c_, const JointLimits<6>& lim_, const Pose& t_)
      : c(c_), lim(lim_), t(t_), floor(same_root_floor(t_)) {}

  struct Tangent {
    Vec6 v = Vec6::Zero();                       // unit direction of the self-motion
    Eigen::Matrix<double, 6, Eigen::Dynamic> null;  // orthonormal kernel basis
    bool ok = false;                             // a kernel exists
  };

  double residual(const Vec6& x) const { return (fk<6>(c, to_q(x)) - t).norm(); }

  // Gauss-Newton with a truncated pseudo-inverse back onto the pose; keeps
  // the best point and stops at the first step that does not improve.
  std::pair<Vec6, double> correct(Vec6 x) const {
    Vec6 best_x = x;
    double best_r = residual(x);
    for (int it = 0; it < 8; ++it) {
      if (best_r <= floor) break;
      const Mat6 J = spatial_jacobian<6>(c, to_q(x));
      const Eigen::JacobiSVD<Mat6> svd(J, Eigen::ComputeFullU | Eigen::ComputeFullV);
      const Vec6 s = svd.singularValues();
      const Vec6 e = se3_log_residual(Pose(t * fk<6>(c, to_q(x)).inverse()));
      Vec6 dq = Vec6::Zero();
      for (int k = 0; k < 6; ++k) {
        if (s[k] > 1e-4 * s[0]) dq += (svd.matrixU().col(k).dot(e) / s[k]) * svd.matrixV().col(k);
      }
      x += dq;
      const double r = residual(x);
      if (!(r < best_r)) break;
      best_x = x;
      best_r = r;
    }
    return {best_x, best_r};
  }

  // Direction of the self-motion (sign fixed so that the last clearly
  // non-zero component is positive) and the numerical kernel of the Jacobian.
  Tangent tangent(const Vec6& x) const {
    const Mat6 J = spatial_jacobian<6>(c, to_q(x));
    const Eigen::JacobiSVD<Mat6> svd(J, Eigen::ComputeFullV);
    const Vec6 s = svd.singularValues();
    const Mat6& V = svd.matrixV();
    Tangent tg;
    tg.v = V.col(5);
    int big = -1;
    for (int i = 5; i >= 0; --i) {
      if (std::abs(tg.v[i]) >= 0.1) {
        big = i;
        break;
      }
    }
    if (big >= 0 && tg.v[big] < 0.0) tg.v = -tg.v;
    int k = 0;
    for (int i = 0; i < 6; ++i) {
      if (s[i] <= 1e-4 * s[0]) ++k;
    }
    tg.null = V.rightCols(k);
    tg.ok = k >= 1;
    return tg;
  }

  // Some whole-turn copy of every limited revolute joint lies within its
  // limits widened by 1e-9; prismatic and unlimited joints are not tested.
  bool in_limits(const Vec6& x) const {
    for (int i = 0; i < 6; ++i) {
      if (!lim.present[static_cast<std::size_t>(i)] ||
          c.type[static_cast<std::size_t>(i)] != JointType::Revolute) {
        continue;
      }
      if (!detail::some_turn_within(x[i], lim.lo[i] - 1e-9, lim.hi[i] + 1e-9)) return false;
    }
    return true;
  }

  // Joint differences as a comparison of configurations sees them: revolute
  // ones wrapped into [-pi, pi), prismatic ones (lengths) left as they are.
  Vec6 wrap_gaps(const Vec6& a) const {
    Vec6 out;
    for (int i = 0; i < 6; ++i) {
      out[i] = detail::joint_gap(c.type[static_cast<std::size_t>(i)], a[i]);
    }
    return out;
  }
};

// The designated free joint, or else the last joint that moves clearly
// (kernel row norm at least 0.1) along the continuum; -1 when none does.
inline int free_joint(int free, const Eigen::Matrix<double, 6, Eigen::Dynamic>& null) {
  if (free >= 0) return free;
  for (int i = 5; i >= 0; --i) {
    if (null.row(i).norm() >= 0.1) return i;
  }
  return -1;
}

// Moves x along the self-motion towards the seed (projected onto the kernel)
// or, without one, towards the member whose free joint is zero modulo whole
// turns. Every step is capped at kStep and corrected back onto the pose;
// returns the last accepted point.
inline Vec6 walk_to_rule(const Chain& ch, Vec6 x, int free, const Vec6* seed) {
  bool jumped = false;
  for (int it = 0; it < 64; ++it) {
    const Chain::Tangent tg = ch.tangent(x);
    if (!tg.ok) break;
    const auto& N = tg.null;
    Vec6 d;
    if (seed != nullptr) {
      d = N * (N.transpose() * ch.wrap_gaps(*seed - x));
    } else {
      const int f = free_joint(free, N);
      if (f < 0 || f > 5) break;
      const Eigen::VectorXd pf = N.row(f).transpose();
      const double g = pf.dot(pf);
      if (g < 0.1 * 0.1) break;
      const double xf = detail::joint_gap(ch.c.type[static_cast<std::size_t>(f)], x[f]);
      d = -(xf / g) * (N * pf);
    }
    const double n = d.norm();
    if (!(n > 1e-12)) break;
    const Vec6 step = n > kStep ? Vec6(d * (kStep / n)) : d;
    auto [y, r] = ch.correct(x + step);
    if (!(r <= 1e-10)) {
      if (seed == nullptr || jumped || !(n > kStep)) break;
      // One uncapped step per walk, accepted at a looser residual, lets a
      // seed across a region where the capped steps cannot be corrected.
      const auto [z, r_z] = ch.correct(x + d);
      if (!(r_z <= 1e-6)) break;
      jumped = true;
      y = z;
    }
    x = y;
  }
  return x;
}

// Walks from x along the self-motion in direction sign until the joint
// limits hold, then bisects onto the entry point; returns it with the arc
// length travelled, or none when the walk fails or never enters the limits.
inline std::optional<std::pair<Vec6, double>> walk_into_limits(const Chain& ch, const Vec6& x,
                                                               int sign) {
  const Chain::Tangent t0 = ch.tangent(x);
  if (!t0.ok) return std::nullopt;
  Vec6 v_prev = static_cast<double>(sign) * t0.v;
  Vec6 y = x;
  double arc = 0.0;
  for (int step = 0; step < 36; ++step) {
    const Chain::Tangent tg = ch.tangent(y);
    if (!tg.ok) return std::nullopt;
    Vec6 v = tg.v;
    if (v.dot(v_prev) < 0.0) v = -v;  // keep the direction of travel
    v_prev = v;
    const auto [z, r_z] = ch.correct(Vec6(y + kStep * v));
    if (!(r_z <= 1e-10)) return std::nullopt;
    if (ch.in_limits(z)) {
      Vec6 out = y;
      Vec6 inside = z;
      for (int b = 0; b < 40; ++b) {
        const auto [m, r_m] = ch.correct(Vec6(out + 0.5 * (inside - out)));
        if (!(r_m <= 1e-10)) break;
        if (ch.in_limits(m)) {
          inside = m;
        } else {
          out = m;
        }
      }
      return std::make_pair(inside, arc + (inside - y).norm());
    }
    arc += (z - y).norm();
    y = z;
  }
  return std::nullopt;
}

// Slides one flagged root to its preferred member and, when asked, on into
// the limits along the shorter way; the root is returned unchanged unless
// the result reaches the pose within 1e-10.
inline Solution<6> slide_one(const Chain& ch, const Solution<6>& sol, int free, const Vec6* seed,
                             bool respect_limits) {
  const Vec6 x0 = to_vec(sol.q);
  if (!ch.tangent(x0).ok) return sol;
  Vec6 x = ch.correct(x0).first;
  if (!ch.tangent(x).ok) return sol;
  x = walk_to_rule(ch, x, free, seed);
  if (respect_limits && !ch.in_limits(x)) {
    std::optional<std::pair<Vec6, double>> best;
    for (const int sign : {1, -1}) {
      auto hit = walk_into_limits(ch, x, sign);
      if (hit && (!best || hit->second < best->second)) best = hit;
    }
    if (best) x = best->first;
  }
  const double r = ch.residual(x);
  if (r <= 1e-10) {
    Solution<6> out;
    out.q = to_q(x);
    out.fk_residual = r;
    out.refinement = sol.refinement;
    return out;
  }
  return sol;
}

}  // namespace continuum_detail

// Slides every flagged root along its continuum (towards the seed when given,
// else to the member whose free joint is zero, then into the limits when
// respect_limits is set) and merges roots that slid to the same member.
// Without any flagged root the solutions come back untouched and unmerged.
// Flags beyond the end of a short flag vector count as kNotFlagged.
inline std::vector<Solution<6>> slide_continua(std::vector<Solution<6>> sols,
                                               const std::vector<int>& free,
                                               const JointConsts<6>& c, const JointLimits<6>& lim,
                                               const Pose& T, const JointVec<6>* seed,
                                               bool respect_limits, double dedup_atol) {
  const std::size_t n_flags = std::min(free.size(), sols.size());
  bool any = false;
  for (std::size_t i = 0; i < n_flags; ++i) {
    if (free[i] != kNotFlagged) {
      any = true;
      break;
    }
  }
  if (!any) return sols;
  const continuum_detail::Chain ch(c, lim, T);
  continuum_detail::Vec6 seed_v = continuum_detail::Vec6::Zero();
  if (seed != nullptr) seed_v = continuum_detail::to_vec(*seed);
  for (std::size_t i = 0; i < n_flags; ++i) {
    if (free[i] == kNotFlagged) continue;
    sols[i] = continuum_detail::slide_one(ch, sols[i], free[i], seed != nullptr ? &seed_v : nullptr,
                                          respect_limits);
  }
  return dedup_same_root<6>(sols, c, T, dedup_atol);
}

}  // namespace vemo
