// Seed stages: distances from a seed, rank keys, whole-turn moves towards the
// seed, the tolerance filter and the nearest-to-seed order.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"
#include "vemo_cpp/pipeline/turns.hpp"

namespace vemo {

namespace finalize_detail {

// Signed per-joint distances from the seed; only a revolute joint without a
// limit is compared modulo whole turns (a prismatic difference is a length).
template <int N>
JointVec<N> seed_deltas(const JointVec<N>& q, const JointConsts<N>& consts,
                        const JointLimits<N>& lim, const JointVec<N>& seed) {
  JointVec<N> d;
  for (int i = 0; i < N; ++i) {
    d[i] = q[i] - seed[i];
    if (consts.type[i] == JointType::Revolute && !lim.present[i]) d[i] = detail::wrap_angle(d[i]);
  }
  return d;
}

template <int N>
double aggregate(const JointVec<N>& deltas, SeedMetric metric) {
  if (metric == SeedMetric::WrapL2) {
    double s = 0.0;
    for (int i = 0; i < N; ++i) s += deltas[i] * deltas[i];
    return std::sqrt(s);
  }
  double m = 0.0;
  for (int i = 0; i < N; ++i) {
    const double a = std::abs(deltas[i]);
    if (a > m) m = a;
  }
  return m;
}

// Whole number of 1e-9 units, so that keys closer than about 0.5e-9 compare equal.
inline double snap(double x) { return detail::round_nearest(x / 1e-9); }

// A snapped key entry; a NaN ranks as infinitely far, which keeps the key
// order a strict weak order (sorts on NaN-carrying keys are otherwise undefined).
inline double key_entry(double x) {
  const double s = snap(x);
  return std::isnan(s) ? std::numeric_limits<double>::infinity() : s;
}

// The absolute deltas, non-increasing (a NaN first), each made a key entry.
// Snapping never reorders two values and makes a NaN infinite, so the
// entries are sorted after it, by insertion: a handful of plain comparisons
// in place of a general sort with a NaN-aware order.
template <int N>
JointVec<N> sorted_abs_desc(const JointVec<N>& deltas) {
  // Every entry first: the divisions of the snaps then overlap, and the
  // sort's branches do not wait on them.
  JointVec<N> key;
  for (int i = 0; i < N; ++i) key[i] = key_entry(std::abs(deltas[i]));
  JointVec<N> desc;
  for (int i = 0; i < N; ++i) {
    const double v = key[i];
    int j = i;
    for (; j > 0 && desc[j - 1] < v; --j) desc[j] = desc[j - 1];
    desc[j] = v;
  }
  return desc;
}

// Ranking of one solution against the seed: snapped aggregate, snapped absolute
// deltas in non-increasing order, snapped joint values.
template <int N>
struct RankKey {
  double agg = 0.0;
  JointVec<N> desc = JointVec<N>::Zero();
  JointVec<N> q = JointVec<N>::Zero();

  bool operator<(const RankKey& o) const {
    if (agg != o.agg) return agg < o.agg;
    for (int i = 0; i < N; ++i) {
      if (desc[i] != o.desc[i]) return desc[i] < o.desc[i];
    }
    for (int i = 0; i < N; ++i) {
      if (q[i] != o.q[i]) return q[i] < o.q[i];
    }
    return false;
  }
};

template <int N>
RankKey<N> rank_key(const JointVec<N>& q, const JointVec<N>& deltas, SeedMetric metric) {
  RankKey<N> k;
  k.agg = key_entry(aggregate<N>(deltas, metric));
  k.desc = sorted_abs_desc<N>(deltas);
  for (int i = 0; i < N; ++i) k.q[i] = key_entry(q[i]);
  return k;
}

// Key of a node of the winding lattice: the leading fields of RankKey.
template <int N>
struct LatticeKey {
  double agg = 0.0;
  JointVec<N> desc = JointVec<N>::Zero();

  bool operator<(const LatticeKey& o) const {
    if (agg != o.agg) return agg < o.agg;
    for (int i = 0; i < N; ++i) {
      if (desc[i] != o.desc[i]) return desc[i] < o.desc[i];
    }
    return false;
  }
  bool operator>(const LatticeKey& o) const { return o < *this; }
};

}  // namespace finalize_detail

// Moves every revolute joint by whole turns towards the seed: continuous joints
// and values outside their limits by the nearest turn; limited joints within
// their limits (unless continuous_only) to the in-limit representative nearest
// the seed. Residuals are refreshed only where a value was snapped.
template <int N>
std::vector<Solution<N>> rewrap_to_seed(std::vector<Solution<N>> sols, const JointConsts<N>& consts,
                                        const JointLimits<N>& lim, const JointVec<N>& seed,
                                        bool continuous_only, const Remeasure<N>& remeasure) {
  for (auto& sol : sols) {
    bool moved = false;
    const LazyBand<N> band(remeasure, sol.q);
    for (int i = 0; i < N; ++i) {
      if (consts.type[i] == JointType::Prismatic) continue;
      const double qi = sol.q[i];
      const double si = seed[i];
      if (!lim.present[i] || qi < lim.lo[i] || qi > lim.hi[i]) {
        // Within 3 of the seed the nearest turn is none, and a nonzero value
        // stays what it is (a zero may change its sign below).
        if (std::abs(si - qi) < 3.0 && qi != 0.0) continue;
        const double turns = detail::turns_towards(qi, si);
        sol.q[i] = detail::shift_turns(qi, turns);
        // A seed far away shifts by turns that are no longer exact.
        if (turns != 0.0 && is_move(qi, sol.q[i])) moved = true;
        continue;
      }
      if (continuous_only) continue;
      // More than the band inside a range too narrow for a second
      // representative (even one the error band reaches): qi is the only one.
      if (lim.hi[i] - lim.lo[i] < detail::kTwoPi - 4.0 * kBandCap &&
          qi - lim.lo[i] > kLimitBand && lim.hi[i] - qi > kLimitBand) {
        continue;
      }
      // The in-limit representative nearest the seed (the smaller on a tie),
      // placed in closed form however many turns the limits span.
      const auto reps = finalize_detail::turn_range(qi, lim.lo[i], lim.hi[i], band);
      const double best = reps.empty() ? qi : reps.value(reps.nearest_turn(si));
      if (is_move(qi, best)) moved = true;
      sol.q[i] = best;
    }
    remeasure(sol, moved);
  }
  return sols;
}

// The solutions whose every seed delta is within tol (a NaN delta is not).
template <int N>
std::vector<Solution<N>> within_seed_tolerance(const std::vector<Solution<N>>& sols,
                                               const JointConsts<N>& consts,
                                               const JointLimits<N>& lim, const JointVec<N>& seed,
                                               double tol) {
  std::vector<Solution<N>> out;
  for (const auto& sol : sols) {
    const JointVec<N> d = finalize_detail::seed_deltas<N>(sol.q, consts, lim, seed);
    bool keep = true;
    for (int i = 0; i < N; ++i) {
      if (!(std::abs(d[i]) <= tol)) keep = false;
    }
    if (keep) out.push_back(sol);
  }
  return out;
}

// The solutions, unchanged, stably sorted by their rank key against the seed.
// The key is built field by field as comparisons need it: solutions mostly
// differ in their aggregate distance, and those that tie on it (a joint
// shared by several solutions holding the largest delta) mostly in their
// sorted deltas.
template <int N>
std::vector<Solution<N>> nearest_to_seed(std::vector<Solution<N>> sols, const JointConsts<N>& consts,
                                         const JointLimits<N>& lim, const JointVec<N>& seed,
                                         SeedMetric metric) {
  struct Entry {
    JointVec<N> d;     // seed deltas
    double agg;        // the key's fields, as rank_key builds them
    JointVec<N> desc;  // set once has_desc
    JointVec<N> q;     // set once has_q
    bool has_desc;
    bool has_q;
  };
  const std::size_t n = sols.size();
  if (n < 2) return sols;
  // A full solve's handful lives on the stack.
  constexpr std::size_t kSmall = 32;
  constexpr std::uint32_t kPlaced = std::numeric_limits<std::uint32_t>::max();
  std::array<std::uint32_t, kSmall> small_order;
  std::array<Entry, kSmall> small_entries;
  std::vector<std::uint32_t> large_order;
  std::vector<Entry> large_entries;
  std::uint32_t* order = small_order.data();
  Entry* e = small_entries.data();
  if (n > kSmall) {
    large_order.resize(n);
    large_entries.resize(n);
    order = large_order.data();
    e = large_entries.data();
  }
  for (std::size_t i = 0; i < n; ++i) {
    e[i].d = finalize_detail::seed_deltas<N>(sols[i].q, consts, lim, seed);
    e[i].agg = finalize_detail::key_entry(finalize_detail::aggregate<N>(e[i].d, metric));
    e[i].has_desc = e[i].has_q = false;
    order[i] = static_cast<std::uint32_t>(i);
  }
  const auto desc = [&](std::uint32_t i) -> const JointVec<N>& {
    if (!e[i].has_desc) {
      e[i].desc = finalize_detail::sorted_abs_desc<N>(e[i].d);
      e[i].has_desc = true;
    }
    return e[i].desc;
  };
  const auto q_key = [&](std::uint32_t i) -> const JointVec<N>& {
    if (!e[i].has_q) {
      for (int j = 0; j < N; ++j) e[i].q[j] = finalize_detail::key_entry(sols[i].q[j]);
      e[i].has_q = true;
    }
    return e[i].q;
  };
  // RankKey's order.
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    if (e[a].agg != e[b].agg) return e[a].agg < e[b].agg;
    const JointVec<N>& da = desc(a);
    const JointVec<N>& db = desc(b);
    for (int j = 0; j < N; ++j) {
      if (da[j] != db[j]) return da[j] < db[j];
    }
    const JointVec<N>& qa = q_key(a);
    const JointVec<N>& qb = q_key(b);
    for (int j = 0; j < N; ++j) {
      if (qa[j] != qb[j]) return qa[j] < qb[j];
    }
    return false;
  };
  if (n <= kSmall) {
    // Insertion keeps equal keys in order, as the stable sort does, without
    // the sort's buffer.
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t v = order[i];
      std::size_t j = i;
      for (; j > 0 && before(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
  } else {
    std::stable_sort(order, order + n, before);
  }
  // Position i takes solution order[i], cycle by cycle in place.
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] == i || order[i] == kPlaced) continue;
    Solution<N> held = std::move(sols[i]);
    std::size_t j = i;
    while (true) {
      const std::size_t from = order[j];
      order[j] = kPlaced;
      if (from == i) {
        sols[j] = std::move(held);
        break;
      }
      sols[j] = std::move(sols[from]);
      j = from;
    }
  }
  return sols;
}

}  // namespace vemo
