// Winding enumeration: the representatives of a joint over limits spanning
// several turns, and every combination of them, optionally within a seed
// tolerance.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"
#include "vemo_cpp/pipeline/seed_order.hpp"
#include "vemo_cpp/pipeline/turns.hpp"

namespace vemo {

namespace finalize_detail {

// Largest number of solutions the winding stages build; beyond it they throw
// std::length_error instead of exhausting memory.
inline constexpr std::size_t kMaxWindingSolutions = std::size_t{1} << 22;

[[noreturn]] inline void throw_too_many_windings() {
  throw std::length_error("winding enumeration would exceed " +
                          std::to_string(kMaxWindingSolutions) +
                          " solutions; cap the solution count or narrow the joint limits");
}

// The same when a seed tolerance asks for every winding within it: capping the
// count does not shrink that set, so the message names what does.
[[noreturn]] inline void throw_too_many_windings_within_tolerance() {
  throw std::length_error("winding enumeration would exceed " +
                          std::to_string(kMaxWindingSolutions) +
                          " solutions within the seed tolerance; narrow the seed tolerance or "
                          "the joint limits");
}

// Listing windings from the smallest needs a lower end to start from.
[[noreturn]] inline void throw_unbounded_windings() {
  throw std::length_error(
      "winding enumeration has no smallest representative: a joint limit is infinite or too far "
      "away; give a seed and a solution cap, or narrow the joint limits");
}

}  // namespace finalize_detail

// The whole-turn shifts of q placed into [lo, hi], ascending; {q} itself when
// none fits. The turn counts run one beyond each end, so that a shift just
// outside a limit but within the band is kept. Throws std::length_error when
// there are more than kMaxWindingSolutions of them (or infinitely many), rather
// than return a part of them.
template <typename Band>
std::vector<double> winding_reps(double q, double lo, double hi, const Band& band) {
  const auto r = finalize_detail::turn_range(q, lo, hi, band);
  const double n = r.size();
  if (!(n <= static_cast<double>(finalize_detail::kMaxWindingSolutions))) {
    finalize_detail::throw_too_many_windings();
  }
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (double i = 0.0; i < n; i += 1.0) out.push_back(r.at(i));
  return out;
}

// The same with a band that never widens beyond kLimitBand.
inline std::vector<double> winding_reps(double q, double lo, double hi) {
  return winding_reps(q, lo, hi, FixedBand{});
}

// A revolute joint whose limit range exceeds one turn (plus 1e-9).
struct WindingJoint {
  int idx = 0;
  double lo = 0.0;
  double hi = 0.0;
};

template <int N>
std::vector<WindingJoint> winding_joints(const JointConsts<N>& consts, const JointLimits<N>& lim) {
  std::vector<WindingJoint> wind;
  for (int i = 0; i < N; ++i) {
    if (consts.type[i] == JointType::Revolute && lim.present[i] &&
        lim.hi[i] - lim.lo[i] > detail::kTwoPi + 1e-9) {
      wind.push_back({i, lim.lo[i], lim.hi[i]});
    }
  }
  return wind;
}

namespace finalize_detail {

// The seed and tolerance of a winding expansion that keeps only what the
// tolerance filter would keep.
template <int N>
struct SeedWindow {
  const JointConsts<N>& consts;
  const JointLimits<N>& lim;
  const JointVec<N>& seed;
  double tol = 0.0;
};

// First index i in [0, n) of a non-decreasing sequence with past(i), else n.
template <typename Past>
double first_past(double n, const Past& past) {
  double a = 0.0, b = n;
  while (a < b) {
    const double mid = a + std::floor((b - a) / 2.0);
    if (past(mid)) {
      b = mid;
    } else {
      a = mid + 1.0;
    }
  }
  return a;
}

// The run [first, first + count) of r's representatives (in ascending order)
// whose distance from seed is at most tol, by the tolerance filter's own test
// |v - seed| <= tol: values ascend, so the run is contiguous and two bisections
// find it. count is 0 when none passes and infinite when the run has no end.
template <typename Range>
std::pair<double, double> tolerance_run(const Range& r, double seed, double tol) {
  if (!(tol >= 0.0)) return {0.0, 0.0};  // a negative or NaN tolerance passes nothing
  double n = r.size();
  if (!std::isfinite(n)) {
    // Unbounded above: past the index where the values exceed seed + tol
    // nothing passes; an end beyond exact index arithmetic counts as none.
    const double end = std::ceil((seed + tol - r.at(0.0)) / detail::kTwoPi) + 2.0;
    if (!(end <= 0x1p52)) return {0.0, INFINITY};
    n = std::max(end, 1.0);
  }
  const double first = first_past(n, [&](double i) { return r.at(i) - seed >= -tol; });
  const double stop = first_past(n, [&](double i) { return r.at(i) - seed > tol; });
  return {first, std::max(stop - first, 0.0)};
}

// expand_windings, and with a seed window only the combinations the tolerance
// filter keeps (in the same order): a source whose other joints fail it yields
// none, and each winding joint runs over its representatives within the
// tolerance alone, so the count is that of the result.
template <int N>
std::vector<Solution<N>> expand_windings_in(const std::vector<Solution<N>>& sols,
                                            const std::vector<WindingJoint>& wind, int limit,
                                            const Remeasure<N>& remeasure,
                                            const SeedWindow<N>* window) {
  using Range = TurnRange<LazyBand<N>>;
  if (wind.empty()) return sols;
  const std::size_t m = wind.size();
  const double cap = limit >= 0 ? std::max(1.0, static_cast<double>(limit))
                                : std::numeric_limits<double>::infinity();

  // The representatives of every source that will be reached, and the size of
  // the result (as a double, which cannot overflow), before building anything.
  // At most one winding joint per joint (as winding_joints lists them): m
  // entries per kept source in one table, one allocation however many sources
  // there are, and none built for the joints that do not wind.
  if (m > static_cast<std::size_t>(N)) {
    throw std::invalid_argument("winding enumeration takes at most one entry per joint");
  }
  struct Entry {
    Range o;
    std::pair<double, double> run;  // (first, count) of the representatives taken
    std::size_t source;
  };
  std::vector<Entry> entries;
  entries.reserve(sols.size() * m);
  std::array<bool, N> winding{};
  for (const WindingJoint& w : wind) winding[static_cast<std::size_t>(w.idx)] = true;
  double total = 0.0;
  for (std::size_t s = 0; s < sols.size(); ++s) {
    if (total >= cap) break;
    const Solution<N>& sol = sols[s];
    const LazyBand<N> band(remeasure, sol.q);
    const std::size_t first = entries.size();
    for (std::size_t t = 0; t < m; ++t) {
      const Range o = turn_range(sol.q[wind[t].idx], wind[t].lo, wind[t].hi, band);
      if (!o.bounded_below()) throw_unbounded_windings();
      entries.push_back({o, {0.0, o.size()}, s});
    }
    Entry* row = entries.data() + first;
    if (window != nullptr) {
      const JointVec<N> d = seed_deltas<N>(sol.q, window->consts, window->lim, window->seed);
      bool keep = true;
      for (int i = 0; i < N; ++i) {
        if (!winding[static_cast<std::size_t>(i)] && !(std::abs(d[i]) <= window->tol)) {
          keep = false;
        }
      }
      for (std::size_t t = 0; t < m && keep; ++t) {
        row[t].run = tolerance_run(row[t].o, window->seed[wind[t].idx], window->tol);
        if (!(row[t].run.second > 0.0)) keep = false;
      }
      if (!keep) {
        entries.resize(first);
        continue;
      }
    }
    double count = 1.0;
    for (std::size_t t = 0; t < m; ++t) count *= row[t].run.second;
    total += count;
  }
  const double produced = std::min(total, cap);
  if (!(produced <= static_cast<double>(kMaxWindingSolutions))) {
    if (window != nullptr) throw_too_many_windings_within_tolerance();
    throw_too_many_windings();
  }

  std::vector<Solution<N>> out;
  out.reserve(static_cast<std::size_t>(produced));
  std::array<double, N> pos{};
  for (std::size_t first = 0; first < entries.size(); first += m) {
    const Entry* row = entries.data() + first;
    const Solution<N>& src = sols[row[0].source];
    pos.fill(0.0);
    while (true) {
      Solution<N> c = src;
      bool moved = false;
      for (std::size_t t = 0; t < m; ++t) {
        const int j = wind[t].idx;
        const double v = row[t].o.at(row[t].run.first + pos[t]);
        if (is_move(src.q[j], v)) moved = true;
        c.q[j] = v;
      }
      remeasure(c, moved);
      out.push_back(c);
      if (limit >= 0 && out.size() >= static_cast<std::size_t>(limit)) return out;
      // Advance the odometer, the last joint fastest; done once all wrapped.
      bool done = true;
      for (std::size_t t = m; t-- > 0;) {
        pos[t] += 1.0;
        if (pos[t] < row[t].run.second) {
          done = false;
          break;
        }
        pos[t] = 0.0;
      }
      if (done) break;
    }
  }
  return out;
}

}  // namespace finalize_detail

// Every combination of in-limit windings of every solution: sources in order,
// the last winding joint varying fastest, values ascending. A limit >= 0 stops
// after that many solutions (at least one). The size of the result is counted
// in closed form first: it throws std::length_error, before building anything,
// rather than build more than kMaxWindingSolutions (or start from a smallest
// representative that does not exist).
template <int N>
std::vector<Solution<N>> expand_windings(const std::vector<Solution<N>>& sols,
                                         const std::vector<WindingJoint>& wind, int limit,
                                         const Remeasure<N>& remeasure) {
  return finalize_detail::expand_windings_in<N>(sols, wind, limit, remeasure, nullptr);
}

// The combinations of expand_windings(sols, wind, -1, remeasure) that
// within_seed_tolerance(., consts, lim, seed, tol) keeps, in the same order,
// built without the others: the count that is checked against
// kMaxWindingSolutions is that of the result, so a tolerance a few turns wide
// stays cheap on limits spanning any number of turns.
template <int N>
std::vector<Solution<N>> expand_windings_within(const std::vector<Solution<N>>& sols,
                                                const std::vector<WindingJoint>& wind,
                                                const JointConsts<N>& consts,
                                                const JointLimits<N>& lim,
                                                const JointVec<N>& seed, double tol,
                                                const Remeasure<N>& remeasure) {
  const finalize_detail::SeedWindow<N> window{consts, lim, seed, tol};
  return finalize_detail::expand_windings_in<N>(sols, wind, -1, remeasure, &window);
}

}  // namespace vemo
