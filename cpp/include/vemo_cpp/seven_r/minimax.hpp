// Worst joint-limit violation of seven-joint configurations and the searches
// that lower it: minima along a chart parameter, a walk along the self-motion
// that stays on the target, and the placement of a touching configuration
// exactly onto its limits.
#pragma once

#include <Eigen/LU>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/dedup.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"
#include "vemo_cpp/pipeline/turns.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"

namespace vemo {
namespace minimax {

// (lo, hi) of each joint; (-pi, pi) for a joint without limits. A joint with
// hi - lo < 2pi is bounded and the only kind the searches look at.
using Limits7 = std::array<std::array<double, 2>, 7>;

// The limit pairs of a chain's limits: (lo, hi) where a limit is present,
// (-pi, pi) where none is.
inline Limits7 limit_pairs(const JointLimits<7>& lim) {
  Limits7 out;
  for (std::size_t i = 0; i < 7; ++i) {
    out[i] = lim.present[i] ? std::array<double, 2>{lim.lo[i], lim.hi[i]}
                            : std::array<double, 2>{-detail::kPi, detail::kPi};
  }
  return out;
}

// Which joints the violation measure may count.
using Joints7 = std::array<bool, 7>;

inline constexpr Joints7 kAllJoints = {true, true, true, true, true, true, true};
// Every joint but the elbow (index 3), whose value is fixed along an SRS
// self-motion.
inline constexpr Joints7 kSrsSwept = {true, true, true, false, true, true, true};
// Largest change of one joint in one step of project.
inline constexpr double kProjectClip = 0.5;

namespace minimax_detail {

inline bool bounded(const std::array<double, 2>& l) { return l[1] - l[0] < detail::kTwoPi; }

template <typename Q>
JointVec<7> to_vec(const Q& q) {
  JointVec<7> v;
  for (int i = 0; i < 7; ++i) v[i] = q[static_cast<std::size_t>(i)];
  return v;
}

}  // namespace minimax_detail

// Worst signed distance outside the limits over the counted bounded joints,
// modulo whole turns: negative inside (minus the smallest clearance), 0 on a
// limit, the excess outside. +inf for a non-finite entry among q[0..6], -inf
// when no joint is counted. q: anything indexable with at least 7 entries.
template <typename Q>
double limit_violation(const Q& q, const Limits7& lim, const Joints7& use) {
  for (std::size_t i = 0; i < 7; ++i) {
    if (!std::isfinite(static_cast<double>(q[i]))) return std::numeric_limits<double>::infinity();
  }
  double worst = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < 7; ++i) {
    if (!use[i] || !minimax_detail::bounded(lim[i])) continue;
    const double mid = 0.5 * (lim[i][0] + lim[i][1]);
    const double half = 0.5 * (lim[i][1] - lim[i][0]);
    const double d = detail::wrap_angle(static_cast<double>(q[i]) - mid);
    worst = std::max(worst, std::abs(d) - half);
  }
  return worst;
}

// Golden-section search for a minimum of f on [a, b]: (t, f(t)). The ends are
// never evaluated; at most 102 evaluations.
template <typename F>
std::pair<double, double> golden(F&& f, double a, double b) {
  constexpr double phi = 0.6180339887498949;
  double x1 = b - phi * (b - a);
  double x2 = a + phi * (b - a);
  double f1 = f(x1);
  double f2 = f(x2);
  for (int it = 0; it < 100; ++it) {
    if (b - a <= 8.881784197001252e-16 * std::max({1.0, std::abs(a), std::abs(b)})) break;
    if (f2 >= f1) {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = b - phi * (b - a);
      f1 = f(x1);
    } else {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = a + phi * (b - a);
      f2 = f(x2);
    }
  }
  if (f2 < f1) return {x2, f2};
  return {x1, f1};
}

// Minima (t, v) of the violation along a chart, ordered by v then t: the
// global minimum of the refined grid and every local minimum with v <= 0.05,
// each polished by a golden-section search between its grid neighbours.
// Periodic charts live on [-pi, pi) and close around the circle.
template <typename F>
std::vector<std::pair<double, double>> chart_minima(F&& q_scalar,
                                                    const std::vector<double>& base_grid,
                                                    const Limits7& lim, bool periodic,
                                                    const Joints7& use) {
  using Q = std::decay_t<decltype(q_scalar(0.0))>;
  std::vector<double> ts = base_grid;
  std::vector<Q> qs;
  qs.reserve(ts.size());
  for (const double t : ts) qs.push_back(q_scalar(t));
  feasible::refine_grid(q_scalar, ts, qs, {0, 1, 2, 3, 4, 5, 6}, periodic);

  std::vector<std::pair<double, double>> out;
  const std::size_t n = ts.size();
  if (n == 0) return out;
  std::vector<double> v(n);
  bool any_finite = false;
  std::size_t best = 0;
  for (std::size_t k = 0; k < n; ++k) {
    v[k] = limit_violation(qs[k], lim, use);
    any_finite = any_finite || std::isfinite(v[k]);
    if (v[k] < v[best]) best = k;
  }
  if (!any_finite) return out;

  const auto f = [&](double t) {
    return limit_violation(q_scalar(periodic ? detail::wrap_angle(t) : t), lim, use);
  };
  // (v, t) pairs, so that one sort gives the order by violation, then t.
  std::vector<std::pair<double, double>> found;
  for (std::size_t k = 0; k < n; ++k) {
    if (!(v[k] <= 0.05)) continue;
    const std::size_t left = periodic ? (k + n - 1) % n : (k == 0 ? 0 : k - 1);
    const std::size_t right = periodic ? (k + 1) % n : std::min(k + 1, n - 1);
    if (k != best) {
      // Strict to the left only: of a run of equal values its first point.
      const bool local = (left == k || v[k] < v[left]) && (right == k || v[k] <= v[right]);
      if (!local) continue;
    }
    double a = ts[left];
    double b = ts[right];
    if (periodic && left > k) a -= detail::kTwoPi;
    if (periodic && right < k) b += detail::kTwoPi;
    const auto g = golden(f, a, b);
    double t = ts[k];
    double val = v[k];
    if (g.second < v[k]) {
      t = g.first;
      val = g.second;
    }
    if (periodic) t = detail::wrap_angle(t);
    found.emplace_back(val, t);
  }
  std::sort(found.begin(), found.end());
  out.reserve(found.size());
  for (const auto& p : found) out.emplace_back(p.second, p.first);
  return out;
}

// Unit direction of the kernel of a 6x7 Jacobian from its signed 6x6 minors;
// nothing when all minors vanish (rank below 6) or the norm is not a number.
inline std::optional<JointVec<7>> null_direction(const Eigen::Matrix<double, 6, 7>& j) {
  JointVec<7> n;
  for (int i = 0; i < 7; ++i) {
    Eigen::Matrix<double, 6, 6> minor;
    for (int col = 0, dst = 0; col < 7; ++col) {
      if (col != i) minor.col(dst++) = j.col(col);
    }
    const double det = Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6>>(minor).determinant();
    n[i] = (i % 2 == 0 ? 1.0 : -1.0) * det;
  }
  const double norm = n.norm();
  if (!(norm > 0.0)) return std::nullopt;
  return JointVec<7>(n / norm);
}

namespace minimax_detail {

// project with the number of Newton iterations it ran reported in `iters`.
inline std::optional<JointVec<7>> project_counted(const JointConsts<7>& c, JointVec<7> q,
                                                  const Pose& T, int& iters) {
  iters = 0;
  for (int it = 0; it < 30; ++it) {
    const Eigen::Matrix<double, 6, 1> r = se3_log_residual(Pose(T * fk<7>(c, q).inverse()));
    if (r.cwiseAbs().maxCoeff() <= 1e-15) return q;
    iters = it + 1;
    const Eigen::Matrix<double, 6, 7> J = spatial_jacobian<7>(c, q);
    const Eigen::Matrix<double, 6, 6> A = J * J.transpose();
    const Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6>> lu(A);
    if (lu.determinant() == 0.0) return std::nullopt;
    const JointVec<7> dq = J.transpose() * lu.solve(r);
    for (int i = 0; i < 7; ++i) q[i] += std::clamp(dq[i], -kProjectClip, kProjectClip);
    if (dq.cwiseAbs().maxCoeff() <= 1e-15) return q;
  }
  return q;
}

}  // namespace minimax_detail

// Minimum-norm Newton steps (each joint change clipped to kProjectClip) that
// pull q back onto the target pose T, at most 30 of them; nothing only when
// J J^T is exactly singular. The result need not have converged: callers
// judge it by its violation or residual.
inline std::optional<JointVec<7>> project(const JointConsts<7>& c, JointVec<7> q, const Pose& T) {
  int iters = 0;
  return minimax_detail::project_counted(c, q, T, iters);
}

// The s in [-rho, rho] that minimises max_k (v[k] + g[k] s): the ends and
// every crossing of two rows strictly inside are tried in order; ties go to
// the smaller |s|, then to the earlier candidate.
template <typename V, typename G>
double lp_step(const V& v, const G& g, double rho) {
  const auto rows = static_cast<std::size_t>(v.size());
  double best_v = std::numeric_limits<double>::infinity();
  double best_s = 0.0;
  const auto consider = [&](double s) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < rows; ++k) m = std::max(m, v[k] + g[k] * s);
    if (m < best_v || (m == best_v && std::abs(s) < std::abs(best_s))) {
      best_v = m;
      best_s = s;
    }
  };
  consider(-rho);
  consider(rho);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = i + 1; j < rows; ++j) {
      if (g[i] == g[j]) continue;
      const double s = (v[j] - v[i]) / (g[i] - g[j]);
      if (-rho < s && s < rho) consider(s);
    }
  }
  return best_s;
}

// Descends the worst violation of the bounded joints along the self-motion
// through q0, projecting every step back onto T; nothing only when the first
// projection fails. The result may still violate the limits.
inline std::optional<JointVec<7>> walk(const JointConsts<7>& c, const JointVec<7>& q0,
                                       const Pose& T, const Limits7& lim) {
  std::optional<JointVec<7>> start = project(c, q0, T);
  if (!start) return std::nullopt;
  JointVec<7> cur = *start;
  double v_cur = limit_violation(cur, lim, kAllJoints);
  double rho = 0.05;
  // Row values and slopes of the bounded joints, at most seven, on the stack.
  using Rows = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 7, 1>;
  for (int it = 0; it < 100; ++it) {
    const std::optional<JointVec<7>> n = null_direction(spatial_jacobian<7>(c, cur));
    if (!n) break;
    Rows vals(7), slopes(7);
    Eigen::Index rows = 0;
    for (int i = 0; i < 7; ++i) {
      const auto& l = lim[static_cast<std::size_t>(i)];
      if (!minimax_detail::bounded(l)) continue;
      const double d = detail::wrap_angle(cur[i] - 0.5 * (l[0] + l[1]));
      const double sign = d > 0.0 ? 1.0 : (d < 0.0 ? -1.0 : 0.0);
      vals[rows] = std::abs(d) - 0.5 * (l[1] - l[0]);
      slopes[rows] = sign * (*n)[i];
      ++rows;
    }
    vals.conservativeResize(rows);
    slopes.conservativeResize(rows);
    const double s = lp_step(vals, slopes, rho);
    if (std::abs(s) <= 1e-15) break;
    const std::optional<JointVec<7>> p = project(c, JointVec<7>(cur + s * *n), T);
    const double v_p = p ? limit_violation(*p, lim, kAllJoints) : 0.0;
    if (p && v_p < v_cur) {
      cur = *p;
      v_cur = v_p;
    } else {
      rho = std::abs(s) / 2.0;
      if (rho <= 1e-15) break;
    }
  }
  return cur;
}

// Accepts a configuration whose worst joint touches a limit (at most 1e-4
// inside, 1e-6 outside after whole-turn moves) and reaches T within fk_atol,
// and returns it with every limited joint placed exactly onto its range.
template <typename Q>
std::optional<Solution<7>> place(const JointConsts<7>& c, const JointLimits<7>& present,
                                 const Q& q, const Pose& T, const Limits7& lim, double fk_atol,
                                 Refinement ref) {
  JointVec<7> qw;
  for (std::size_t i = 0; i < 7; ++i) {
    qw[static_cast<Eigen::Index>(i)] =
        detail::turns_to_middle(static_cast<double>(q[i]), lim[i][0], lim[i][1]);
  }
  const double v = limit_violation(qw, lim, kAllJoints);
  if (!(-1e-4 <= v && v <= 1e-6)) return std::nullopt;
  double resid = (fk<7>(c, qw) - T).norm();
  if (!(resid <= fk_atol)) return std::nullopt;
  const Remeasure<7> rm{&c, &T};
  const LazyBand<7> band(rm, qw);
  JointVec<7> out = qw;
  for (std::size_t i = 0; i < 7; ++i) {
    if (!present.present[i]) continue;
    const std::optional<double> r =
        onto_limits(qw[static_cast<Eigen::Index>(i)], lim[i][0], lim[i][1], band);
    if (!r) return std::nullopt;
    out[static_cast<Eigen::Index>(i)] = *r;
  }
  if (out != qw) resid = (fk<7>(c, out) - T).norm();
  Solution<7> s;
  s.q = out;
  s.fk_residual = resid;
  s.refinement = ref;
  return s;
}

// The acceptance test of place without the residual test or a result; the
// bounded joints are those with hi - lo < 2pi.
template <typename Q>
bool within_band(const JointConsts<7>& c, const Q& q, const Pose& T, const Limits7& lim) {
  const double v = limit_violation(q, lim, kAllJoints);
  if (!(-1e-4 <= v && v <= 1e-6)) return false;
  const JointVec<7> qv = minimax_detail::to_vec(q);
  const Remeasure<7> rm{&c, &T};
  const LazyBand<7> band(rm, qv);
  for (std::size_t i = 0; i < 7; ++i) {
    if (!minimax_detail::bounded(lim[i])) continue;
    const double x = detail::turns_to_middle(qv[static_cast<Eigen::Index>(i)], lim[i][0], lim[i][1]);
    if (!onto_limits(x, lim[i][0], lim[i][1], band)) return false;
  }
  return true;
}

// Whether two of sols agree within tol (below pi/4) in every wrapped joint
// difference. Such a pair has wrapped first joints within tol, so each
// solution is compared only with its neighbours in the circular order of
// that joint (up to 2 tol away, a margin for the rounding of the wrap):
// O(n log n) instead of all pairs. A non-finite first joint counts as a
// possible pair.
inline bool any_close_pair(const std::vector<Solution<7>>& sols, double tol) {
  const std::size_t n = sols.size();
  if (n < 2) return false;
  std::vector<std::pair<double, std::size_t>> key(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double q0 = sols[i].q[0];
    if (!std::isfinite(q0)) return true;
    key[i] = {std::abs(q0) <= detail::kPi ? q0 : detail::wrap_angle(q0), i};
  }
  std::sort(key.begin(), key.end());
  const auto close = [&](std::size_t a, std::size_t b) {
    for (int j = 0; j < 7; ++j) {
      if (!feasible::within_wrapped(sols[a].q[j] - sols[b].q[j], tol)) return false;
    }
    return true;
  };
  for (std::size_t r = 0; r < n; ++r) {
    // Forward only, around the circle: each pair is met from its first.
    for (std::size_t m = 1; m < n; ++m) {
      const std::size_t k = (r + m) % n;
      const double gap = std::abs(key[k].first - key[r].first);  // keys lie in [-pi, pi]
      if (!(gap <= 2.0 * tol || gap >= detail::kTwoPi - 2.0 * tol)) break;
      if (close(key[r].second, key[k].second)) return true;
    }
  }
  return false;
}

// Solutions closer than tol in every joint difference are one: the first
// keeps its place and the smallest residual (earliest on ties) stays.
// Revolute differences are wrapped into [-pi, pi); a prismatic difference is
// a length and is compared as it is, so slides 2 pi units apart stay two
// solutions. A tol of pi/4 or more is compared by the wrap alone. Most sets
// have no such pair (a closed form's merged candidates): they are returned
// as they are after an O(n log n) test, which compares every joint wrapped
// and so finds every pair that is close here.
inline std::vector<Solution<7>> dedup(const std::vector<Solution<7>>& sols, double tol,
                                      const std::array<JointType, 7>& type) {
  const bool small = tol < 0.25 * detail::kPi;
  if (small && !any_close_pair(sols, tol)) return sols;
  std::vector<Solution<7>> out = sols;
  merge_solutions<7>(
      out,
      [&](const Solution<7>& s, const Solution<7>& o) {
        // within_wrapped tells most pairs apart at the first joint without a wrap.
        for (int j = 0; j < 7; ++j) {
          const double d = s.q[j] - o.q[j];
          const bool close = type[static_cast<std::size_t>(j)] == JointType::Prismatic
                                 ? std::abs(d) <= tol
                             : small ? feasible::within_wrapped(d, tol)
                                     : std::abs(detail::wrap_angle(d)) <= tol;
          if (!close) return false;
        }
        return true;
      },
      MergeKeep::LowerResidual);
  return out;
}

}  // namespace minimax
}  // namespace vemo
