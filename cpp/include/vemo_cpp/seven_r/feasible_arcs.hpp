// Feasible arcs of a one-parameter self-motion: the parameter intervals on
// which chosen joints lie inside their limits modulo whole turns, found on an
// adaptively refined sample grid. Also the small angle helpers that the whole
// seven-joint limit machinery shares.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vemo_cpp/angles.hpp"

namespace vemo {
namespace feasible {

// Sorted closed parameter intervals (lo, hi); neighbours are more than 1e-9
// apart. Periodic arcs lie in [-pi, pi] and one through the seam is stored as
// two pieces ending at pi and starting at -pi.
using Arcs = std::vector<std::pair<double, double>>;

// The refinement adds at most this many samples; past it it throws
// std::length_error instead of exhausting memory on a motion that turns many
// times over the parameter range (q = A cos t adds about 300 A samples).
inline constexpr std::size_t kMaxRefineSamples = std::size_t{1} << 18;

// A motion whose sampled change alone needs this many times kMaxRefineSamples
// steps of 0.02 rad is refused before the refinement starts.
inline constexpr double kRefineBoundFactor = 8.0;

namespace feasible_detail {

[[noreturn]] inline void throw_refinement_cap() {
  throw std::length_error("grid refinement would exceed " + std::to_string(kMaxRefineSamples) +
                          " added samples; the motion turns too fast over its parameter");
}

}  // namespace feasible_detail

// |wrap(x)| <= tol for a small tol (below pi/4), with the wrap only near a
// whole turn: far from it the answer is plain, and the joint values compared
// by the merges mostly differ by a clear angle.
inline bool within_wrapped(double x, double tol) {
  const double a = std::abs(x);
  if (a <= 0.5 * tol) return true;
  if (a >= 2.0 * tol && a <= 2.0 * detail::kPi - 2.0 * tol) return false;
  return std::abs(detail::wrap_angle(x)) <= tol;
}

// 180 samples -pi + k 2pi/180 of the circle; pi itself is not one.
inline std::vector<double> param_grid() {
  std::vector<double> g(180);
  for (int k = 0; k < 180; ++k) g[static_cast<std::size_t>(k)] = (k * detail::kTwoPi) / 180.0 - detail::kPi;
  return g;
}

// Sorts the arcs and joins those that overlap or come within 1e-9. No
// wrap-around: arcs at pi and at -pi stay apart.
inline Arcs merge(Arcs arcs) {
  Arcs out;
  if (arcs.empty()) return out;
  std::sort(arcs.begin(), arcs.end());
  out.push_back(arcs.front());
  for (std::size_t i = 1; i < arcs.size(); ++i) {
    if (arcs[i].first <= out.back().second + 1e-9) {
      out.back().second = std::max(out.back().second, arcs[i].second);
    } else {
      out.push_back(arcs[i]);
    }
  }
  return out;
}

// Pairwise overlaps wider than 1e-9, merged.
inline Arcs intersect(const Arcs& a_arcs, const Arcs& b_arcs) {
  Arcs pieces;
  for (const auto& a : a_arcs) {
    for (const auto& b : b_arcs) {
      const double lo = std::max(a.first, b.first);
      const double hi = std::min(a.second, b.second);
      if (hi - lo > 1e-9) pieces.emplace_back(lo, hi);
    }
  }
  return merge(std::move(pieces));
}

// A root of f in [a, b] by halving until the bracket is at most tol wide;
// f(b) is never evaluated. Also stops once the midpoint no longer falls
// strictly inside the bracket, which happens for parameters so large that
// neighbouring doubles lie more than tol apart.
template <typename F>
double bisect(F&& f, double a, double b, double tol) {
  double fa = f(a);
  while (b - a > tol) {
    const double m = 0.5 * (a + b);
    if (!(a < m && m < b)) break;
    const double fm = f(m);
    if (fm == 0.0) return m;
    if (fa * fm < 0.0) {
      b = m;
    } else {
      a = m;
      fa = fm;
    }
  }
  return 0.5 * (a + b);
}

namespace feasible_detail {

// Majority vote: strictly more non-negative values than others among the
// counted ones (NaN counts, but not as non-negative); a tie is infeasible.
struct Vote {
  std::size_t inside = 0;
  std::size_t ok = 0;
  void add(double v) {
    ++inside;
    if (v >= 0.0) ++ok;
  }
  bool passes() const { return 2 * ok > inside; }
};

// The searches need a non-empty ascending grid of finite parameters; any
// other grid gives no arcs rather than reads past its ends.
inline bool usable_grid(const std::vector<double>& grid) {
  if (grid.empty()) return false;
  for (std::size_t k = 0; k < grid.size(); ++k) {
    if (!std::isfinite(grid[k])) return false;
    if (k > 0 && grid[k] < grid[k - 1]) return false;
  }
  return true;
}

// Middle, half-width and cos(half-width) of one joint's limits.
struct LimitFn {
  double c;
  double half;
  double thr;
  LimitFn(double lo, double hi)
      : c(0.5 * (lo + hi)), half(0.5 * (hi - lo)), thr(std::cos(0.5 * (hi - lo))) {}
  // >= 0 exactly when q lies within half of c modulo whole turns.
  double operator()(double q) const { return std::cos(q - c) - thr; }
};

// Whether the limit function changes sides between two samples. A value of
// exactly 0 lies on the limit and counts as inside, as it does in the vote,
// so that a crossing exactly on a sample is seen on one side of it; NaN takes
// part in no change.
inline bool crosses(double va, double vb) {
  if (std::isnan(va) || std::isnan(vb)) return false;
  return (va >= 0.0) != (vb >= 0.0);
}

// The crossing between the samples (a, va) and (b, vb): a sample exactly on
// the limit is the crossing itself, otherwise it is bisected.
template <typename Phi>
double crossing(Phi&& phi, double a, double va, double b, double vb, double b_root) {
  if (va == 0.0) return a;
  if (vb == 0.0) return b_root;
  return bisect(phi, a, b, 1e-8);
}

inline std::vector<double> limit_values(const LimitFn& lf, const std::vector<double>& q_col) {
  std::vector<double> val(q_col.size());
  for (std::size_t k = 0; k < q_col.size(); ++k) val[k] = lf(q_col[k]);
  return val;
}

inline double lim_lo(const std::pair<double, double>& p) { return p.first; }
inline double lim_hi(const std::pair<double, double>& p) { return p.second; }
template <typename P>
double lim_lo(const P& p) {
  return p[0];
}
template <typename P>
double lim_hi(const P& p) {
  return p[1];
}

}  // namespace feasible_detail

// Whether the stretch (u, w) between two consecutive sign changes lies inside
// the limits: a strict majority of the samples strictly inside it (shifted by
// a turn when periodic and below u) have val >= 0; with no sample inside,
// phi at the stretch's middle decides.
template <typename Phi>
bool arc_feasible(double u, double w, const std::vector<double>& grid,
                  const std::vector<double>& val, Phi&& phi, bool periodic) {
  feasible_detail::Vote vote;
  for (std::size_t k = 0; k < grid.size(); ++k) {
    double t = grid[k];
    if (periodic && t < u) t += detail::kTwoPi;
    if (u < t && t < w) vote.add(val[k]);
  }
  if (vote.inside > 0) return vote.passes();
  const double mid = 0.5 * (u + w);
  return phi(periodic ? detail::wrap_angle(mid) : mid) >= 0.0;
}

namespace feasible_detail {

// arc_feasible's vote by binary search instead of a walk over the grid: the
// grid is ascending, so the samples strictly inside a stretch form at most
// two runs (one shifted by a turn when periodic), counted from prefix sums.
// Keeps the cost of a joint's classification at O(roots log n), where a
// fast-turning motion can have as many roots as samples.
class VoteIndex {
 public:
  VoteIndex(const std::vector<double>& grid, const std::vector<double>& val) : grid_(grid) {
    ok_.resize(val.size() + 1, 0);
    for (std::size_t k = 0; k < val.size(); ++k) ok_[k + 1] = ok_[k] + (val[k] >= 0.0 ? 1 : 0);
  }

  // The same answer as arc_feasible(u, w, grid, val, phi, periodic) for
  // w - u <= 2pi.
  template <typename Phi>
  bool feasible(double u, double w, Phi&& phi, bool periodic) const {
    Vote vote;
    add_open(u, w, vote);
    if (periodic) add_open(u - detail::kTwoPi, std::min(w - detail::kTwoPi, u), vote);
    if (vote.inside > 0) return vote.passes();
    const double mid = 0.5 * (u + w);
    return phi(periodic ? detail::wrap_angle(mid) : mid) >= 0.0;
  }

 private:
  // Samples with a < t < b.
  void add_open(double a, double b, Vote& vote) const {
    if (!(a < b)) return;
    const auto first = std::upper_bound(grid_.begin(), grid_.end(), a);
    const auto last = std::lower_bound(first, grid_.end(), b);
    const auto i = static_cast<std::size_t>(first - grid_.begin());
    const auto j = static_cast<std::size_t>(last - grid_.begin());
    if (j <= i) return;
    vote.inside += j - i;
    vote.ok += ok_[j] - ok_[i];
  }

  const std::vector<double>& grid_;
  std::vector<std::size_t> ok_;
};

}  // namespace feasible_detail

// Arcs of the circle [-pi, pi] on which q_of lies in [lo, hi] modulo whole
// turns; q_col holds q_of at the grid samples.
template <typename QOf>
Arcs arcs_for_joint(QOf&& q_of, double lo, double hi, const std::vector<double>& grid,
                    const std::vector<double>& q_col) {
  const feasible_detail::LimitFn lf(lo, hi);
  if (lf.half >= detail::kPi) return {{-detail::kPi, detail::kPi}};
  const std::size_t n = grid.size();
  if (n == 0) return {};
  const auto phi = [&](double t) { return lf(q_of(t)); };
  const std::vector<double> val = feasible_detail::limit_values(lf, q_col);

  std::vector<double> roots;
  for (std::size_t i = 0; i < n; ++i) {
    // The last step closes the circle at pi against the first sample; a
    // crossing exactly on that sample is kept at its own parameter.
    const double a = grid[i];
    const double b = i + 1 < n ? grid[i + 1] : detail::kPi;
    const double va = val[i];
    const double vb = val[(i + 1) % n];
    if (feasible_detail::crosses(va, vb)) {
      roots.push_back(feasible_detail::crossing(phi, a, va, b, vb, grid[(i + 1) % n]));
    }
  }
  if (roots.empty()) {
    // No sign change: the samples as a whole decide, so that a single sample
    // exactly on a limit (or NaN) cannot outvote all the others.
    feasible_detail::Vote vote;
    for (const double v : val) vote.add(v);
    if (vote.passes()) return {{-detail::kPi, detail::kPi}};
    return {};
  }
  std::sort(roots.begin(), roots.end());
  roots.push_back(roots.front() + detail::kTwoPi);

  const feasible_detail::VoteIndex votes(grid, val);
  Arcs arcs;
  for (std::size_t i = 0; i + 1 < roots.size(); ++i) {
    const double u = roots[i];
    const double w = roots[i + 1];
    if (!votes.feasible(u, w, phi, true)) continue;
    if (w <= detail::kPi) {
      arcs.emplace_back(u, w);
    } else {
      arcs.emplace_back(u, detail::kPi);
      arcs.emplace_back(-detail::kPi, detail::wrap_angle(w));
    }
  }
  return merge(std::move(arcs));
}

// Arcs of [grid.front(), grid.back()] on which q_of lies in [lo, hi] modulo
// whole turns; no wrap-around.
template <typename QOf>
Arcs arcs_for_joint_bounded(QOf&& q_of, double lo, double hi, const std::vector<double>& grid,
                            const std::vector<double>& q_col) {
  if (grid.empty()) return {};
  const double a0 = grid.front();
  const double b0 = grid.back();
  const feasible_detail::LimitFn lf(lo, hi);
  if (lf.half >= detail::kPi) return {{a0, b0}};
  const auto phi = [&](double t) { return lf(q_of(t)); };
  const std::vector<double> val = feasible_detail::limit_values(lf, q_col);

  std::vector<double> pts;
  pts.push_back(a0);
  for (std::size_t i = 0; i + 1 < grid.size(); ++i) {
    if (feasible_detail::crosses(val[i], val[i + 1])) {
      pts.push_back(
          feasible_detail::crossing(phi, grid[i], val[i], grid[i + 1], val[i + 1], grid[i + 1]));
    }
  }
  std::sort(pts.begin() + 1, pts.end());
  pts.push_back(b0);

  const feasible_detail::VoteIndex votes(grid, val);
  Arcs arcs;
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    if (votes.feasible(pts[i], pts[i + 1], phi, false)) {
      arcs.emplace_back(pts[i], pts[i + 1]);
    }
  }
  return merge(std::move(arcs));
}

// Adds midpoint samples wherever a swept joint changes by more than 0.02 rad
// across a step or its midpoint strays more than 0.02 rad from the chord, in
// at most 64 halving passes; steps of width 1e-12 or less are never split.
// grid stays ascending and q_grid aligned; both are untouched when nothing is
// added. In the periodic form the circle closes from the last sample to the
// first plus 2pi. Throws std::length_error past kMaxRefineSamples samples, and
// before any evaluation when the samples' change shows it would need far more.
template <typename F, typename Q>
void refine_grid(F&& q_scalar, std::vector<double>& grid, std::vector<Q>& q_grid,
                 const std::vector<int>& swept, bool periodic) {
  const std::size_t n = grid.size();
  std::vector<double> add_t;
  std::vector<Q> add_q;
  // Sample i < n is q_grid[i], sample n + j is add_q[j]; steps refer to their
  // end samples by index, so that no joint vector is copied per step.
  const auto sample = [&](std::size_t i) -> const Q& {
    return i < n ? q_grid[i] : add_q[i - n];
  };
  struct Step {
    double a;
    std::size_t qa;
    double b;  // not wrapped on the periodic closing step and its pieces
    std::size_t qb;
  };
  // Whether the shorter-way-round difference of a swept joint exceeds 0.02
  // (non-finite differences are skipped); the first such joint decides. The
  // wrap of a finite difference is finite, and within_wrapped takes it only
  // near a whole turn.
  const auto apart = [&](const Q& x, const Q& y) {
    for (const int j : swept) {
      const auto i = static_cast<std::size_t>(j);
      const double d = x[i] - y[i];
      if (std::isfinite(d) && !within_wrapped(d, 0.02)) return true;
    }
    return false;
  };

  const std::size_t n_steps = periodic ? n : (n == 0 ? 0 : n - 1);
  // Decided before any work: the samples' total change of a swept joint,
  // taken without wrapping, is a lower bound of the joint's variation, and
  // the refinement ends only where each step changes it by at most 0.02 rad
  // (modulo whole turns). A variation that needs kRefineBoundFactor times
  // more steps than the cap allows cannot be refined within it; such a
  // motion (amplitudes of 1e4 rad and more) is refused at once instead of
  // after the cap's worth of evaluations of huge angles.
  for (const int j : swept) {
    const auto i = static_cast<std::size_t>(j);
    double variation = 0.0;
    for (std::size_t k = 0; k < n_steps; ++k) {
      const double d = std::abs(static_cast<double>(q_grid[(k + 1) % n][i]) -
                                static_cast<double>(q_grid[k][i]));
      if (std::isfinite(d)) variation += d;
    }
    if (variation > 0.02 * kRefineBoundFactor * static_cast<double>(kMaxRefineSamples)) {
      feasible_detail::throw_refinement_cap();
    }
  }

  std::vector<Step> work;
  std::vector<Step> next;
  work.reserve(n_steps);
  for (std::size_t k = 0; k < n_steps; ++k) {
    const double b = k + 1 < n ? grid[k + 1] : grid[0] + detail::kTwoPi;
    work.push_back(Step{grid[k], k, b, (k + 1) % n});
  }

  for (int pass = 0; pass < 64 && !work.empty(); ++pass) {
    next.clear();
    for (const Step& st : work) {
      if (st.b - st.a <= 1e-12) continue;
      const double m = 0.5 * (st.a + st.b);
      // Far from zero neighbouring doubles lie more than 1e-12 apart: a step
      // with no parameter strictly inside cannot be refined further.
      if (!(st.a < m && m < st.b)) continue;
      const double m_eval = periodic ? detail::wrap_angle(m) : m;
      Q qm = q_scalar(m_eval);
      const Q& qa = sample(st.qa);
      const Q& qb = sample(st.qb);
      // A step whose ends differ by more than 0.02 splits whatever the
      // midpoint's distance from the chord.
      if (!apart(qa, qb)) {
        Q chord = qa;
        for (std::size_t i = 0; i < static_cast<std::size_t>(qa.size()); ++i) {
          chord[i] = qa[i] + 0.5 * detail::wrap_angle(qb[i] - qa[i]);
        }
        if (!apart(qm, chord)) continue;
      }
      if (add_t.size() >= kMaxRefineSamples) feasible_detail::throw_refinement_cap();
      const std::size_t im = n + add_q.size();
      add_t.push_back(m_eval);
      add_q.push_back(std::move(qm));
      next.push_back(Step{st.a, st.qa, m, im});
      next.push_back(Step{m, im, st.b, st.qb});
    }
    std::swap(work, next);
  }
  if (add_t.empty()) return;

  // One stable index sort; equal parameters keep the given samples first.
  const std::size_t total = n + add_t.size();
  std::vector<double> ts(total);
  std::copy(grid.begin(), grid.end(), ts.begin());
  std::copy(add_t.begin(), add_t.end(), ts.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::size_t> idx(total);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(),
                   [&](std::size_t x, std::size_t y) { return ts[x] < ts[y]; });
  std::vector<double> new_t(total);
  std::vector<Q> new_q;
  new_q.reserve(total);
  for (std::size_t k = 0; k < total; ++k) {
    new_t[k] = ts[idx[k]];
    new_q.push_back(sample(idx[k]));
  }
  grid = std::move(new_t);
  q_grid = std::move(new_q);
}

namespace feasible_detail {

// Joint i of q_scalar(t), read off the whole vector.
template <typename F>
struct JointOf {
  const std::remove_reference_t<F>& q_scalar;
  double operator()(double t, int i) const {
    return static_cast<double>(q_scalar(t)[static_cast<std::size_t>(i)]);
  }
};

// The common body of both searches: sample, refine, then intersect the
// per-joint arcs, stopping as soon as nothing is left. q_joint(t, i) gives
// q_scalar(t)[i] for the crossings' bisections.
template <bool Periodic, typename F, typename J, typename Lim>
Arcs search(F&& q_scalar, J&& q_joint, const std::vector<int>& swept_joints, const Lim& limits,
            const std::vector<double>& base_grid) {
  if (!usable_grid(base_grid)) return {};
  using Q = std::decay_t<decltype(q_scalar(0.0))>;
  std::vector<double> grid = base_grid;
  std::vector<Q> q_grid;
  q_grid.reserve(grid.size());
  for (const double t : grid) q_grid.push_back(q_scalar(t));
  refine_grid(q_scalar, grid, q_grid, swept_joints, Periodic);

  Arcs arcs = Periodic ? Arcs{{-detail::kPi, detail::kPi}} : Arcs{{grid.front(), grid.back()}};
  std::vector<double> q_col(grid.size());
  for (const int j : swept_joints) {
    const auto i = static_cast<std::size_t>(j);
    for (std::size_t k = 0; k < grid.size(); ++k) q_col[k] = q_grid[k][i];
    const auto q_of = [&](double t) { return static_cast<double>(q_joint(t, j)); };
    const double lo = lim_lo(limits[i]);
    const double hi = lim_hi(limits[i]);
    arcs = intersect(arcs, Periodic ? arcs_for_joint(q_of, lo, hi, grid, q_col)
                                    : arcs_for_joint_bounded(q_of, lo, hi, grid, q_col));
    if (arcs.empty()) return arcs;
  }
  return arcs;
}

}  // namespace feasible_detail

// Arcs of the circle [-pi, pi] on which every swept joint of q_scalar(t) lies
// inside its limits modulo whole turns. q_scalar maps a parameter to a joint
// vector (operator[] by joint index); limits[j] holds (lo, hi) of joint j as
// a pair or a two-element array. base_grid: ascending, starting at -pi, below
// pi. A grid that is empty, not ascending or not finite gives no arcs.
template <typename F, typename Lim>
Arcs feasible_arcs(F&& q_scalar, const std::vector<int>& swept_joints, const Lim& limits,
                   const std::vector<double>& base_grid) {
  return feasible_detail::search<true>(q_scalar, feasible_detail::JointOf<F>{q_scalar},
                                       swept_joints, limits, base_grid);
}

// feasible_arcs with q_joint(t, i) returning q_scalar(t)[i] alone, bit for
// bit: a motion whose joints cost less one by one than together makes the
// crossings' bisections, which read one joint at many parameters, cheaper.
template <typename F, typename J, typename Lim>
Arcs feasible_arcs(F&& q_scalar, J&& q_joint, const std::vector<int>& swept_joints,
                   const Lim& limits, const std::vector<double>& base_grid) {
  return feasible_detail::search<true>(q_scalar, q_joint, swept_joints, limits, base_grid);
}

// The same over the range [base_grid.front(), base_grid.back()] without
// wrap-around.
template <typename F, typename Lim>
Arcs feasible_arcs_bounded(F&& q_scalar, const std::vector<int>& swept_joints, const Lim& limits,
                           const std::vector<double>& base_grid) {
  return feasible_detail::search<false>(q_scalar, feasible_detail::JointOf<F>{q_scalar},
                                        swept_joints, limits, base_grid);
}

}  // namespace feasible
}  // namespace vemo
