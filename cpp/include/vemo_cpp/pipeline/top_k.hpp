// The k winding combinations nearest a seed, by a best-first search over each
// solution's lattice of whole-turn representatives.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"
#include "vemo_cpp/pipeline/seed_order.hpp"
#include "vemo_cpp/pipeline/turns.hpp"
#include "vemo_cpp/pipeline/windings.hpp"

namespace vemo {

namespace finalize_detail {

// The first `len` rungs of a winding joint's ladder: its representatives by
// distance from the seed value, the smaller value first on a tie. They are
// taken outwards from the representative nearest the seed, so a range of any
// width costs only the rungs taken.
// They are appended to `ladder` (a buffer the caller reuses), which is
// sorted from `from` on.
template <typename Band>
void ladder_rungs(const TurnRange<Band>& r, double seed, double len,
                  std::vector<std::pair<double, double>>& ladder) {
  const std::size_t from = ladder.size();
  if (r.empty()) {
    ladder.emplace_back(std::abs(r.q - seed), r.q);
    return;
  }
  const double n = std::min(len, r.size());
  const double k0 = r.nearest_turn(seed);
  ladder.emplace_back(std::abs(r.value(k0) - seed), r.value(k0));
  double left = k0 - 1.0, right = k0 + 1.0;
  while (static_cast<double>(ladder.size() - from) < n) {
    const bool has_left = left >= r.k_first, has_right = right <= r.k_last;
    const double dl = has_left ? std::abs(r.value(left) - seed) : INFINITY;
    const double dr = has_right ? std::abs(r.value(right) - seed) : INFINITY;
    if (has_left && (!has_right || dl <= dr)) {
      ladder.emplace_back(dl, r.value(left));
      left -= 1.0;
    } else {
      ladder.emplace_back(dr, r.value(right));
      right += 1.0;
    }
  }
  std::sort(ladder.begin() + static_cast<std::ptrdiff_t>(from), ladder.end());
}

}  // namespace finalize_detail

// The k winding combinations nearest the seed (and every combination tied with
// the k-th on the leading key fields), found by a best-first search over each
// solution's lattice of ladder rungs, then ordered by rank key and cut to k.
// Every lattice is sized in closed form first: it throws std::length_error,
// before any search, rather than collect more than kMaxWindingSolutions.
template <int N>
std::vector<Solution<N>> windings_topk(const std::vector<Solution<N>>& sols,
                                       const JointConsts<N>& consts, const JointLimits<N>& lim,
                                       const JointVec<N>& seed, SeedMetric metric, int k,
                                       const Remeasure<N>& remeasure) {
  using finalize_detail::LatticeKey;
  using Range = finalize_detail::TurnRange<LazyBand<N>>;
  const std::size_t kk = static_cast<std::size_t>(std::max(k, 0));
  if (k <= 1) {
    auto r = nearest_to_seed<N>(rewrap_to_seed<N>(sols, consts, lim, seed, false, remeasure),
                                consts, lim, seed, metric);
    if (r.size() > kk) r.resize(kk);
    return r;
  }
  const std::vector<WindingJoint> wind = winding_joints<N>(consts, lim);
  const std::size_t m = wind.size();
  // At most one winding joint per joint, as winding_joints lists them.
  using Ranks = std::array<std::size_t, N>;
  using Entry = std::pair<LatticeKey<N>, Ranks>;
  struct Worse {
    bool operator()(const Entry& a, const Entry& b) const { return a.first > b.first; }
  };

  // Each source yields at least min(k, lattice size) solutions: refuse before
  // searching when that alone passes the budget. The ranges of source s are
  // m entries from s * m on.
  std::vector<Range> ranges;
  ranges.reserve(sols.size() * m);
  double at_least = 0.0;
  for (std::size_t s = 0; s < sols.size(); ++s) {
    const LazyBand<N> band(remeasure, sols[s].q);
    double lattice = 1.0;
    for (std::size_t t = 0; t < m; ++t) {
      ranges.push_back(
          finalize_detail::turn_range(sols[s].q[wind[t].idx], wind[t].lo, wind[t].hi, band));
      lattice *= ranges.back().size();
    }
    at_least += std::min(static_cast<double>(kk), lattice);
  }
  if (at_least > static_cast<double>(finalize_detail::kMaxWindingSolutions)) {
    finalize_detail::throw_too_many_windings();
  }

  // A rung at index r has at least r - 1 rungs strictly nearer the seed (at
  // most two share a distance), so a node that far up one ladder has k nodes
  // of smaller key below it and is never taken: k + 1 rungs suffice, k + 3
  // leave room.
  const double rungs = static_cast<double>(kk) + 3.0;
  std::vector<Solution<N>> picked;
  picked.reserve(static_cast<std::size_t>(at_least));
  // Buffers every source reuses: the ladders one after another (ladder t
  // from offset[t], len[t] rungs) and the search's heap, each made once at
  // the size a small k needs rather than grown step by step.
  const std::size_t small_k = std::min<std::size_t>(kk, 64);
  std::vector<std::pair<double, double>> rung_buf;
  rung_buf.reserve(m * (small_k + 3));
  std::vector<Entry> heap;
  heap.reserve(1 + m * (small_k + 1));
  std::array<std::size_t, N> offset{};
  std::array<std::size_t, N> len{};
  for (std::size_t s = 0; s < sols.size(); ++s) {
    const Solution<N>& sol = sols[s];
    const JointVec<N> base = finalize_detail::seed_deltas<N>(sol.q, consts, lim, seed);
    rung_buf.clear();
    for (std::size_t t = 0; t < m; ++t) {
      offset[t] = rung_buf.size();
      finalize_detail::ladder_rungs(ranges[s * m + t], seed[wind[t].idx], rungs, rung_buf);
      len[t] = rung_buf.size() - offset[t];
    }
    const auto rung = [&](std::size_t t, std::size_t r) { return rung_buf[offset[t] + r].second; };
    const auto key_of = [&](const Ranks& ranks) {
      JointVec<N> d = base;
      for (std::size_t t = 0; t < m; ++t) {
        const int j = wind[t].idx;
        d[j] = rung(t, ranks[t]) - seed[j];
      }
      LatticeKey<N> key;
      key.agg = finalize_detail::key_entry(finalize_detail::aggregate<N>(d, metric));
      key.desc = finalize_detail::sorted_abs_desc<N>(d);
      return key;
    };

    // Each node is reached from one parent only, the node with its last
    // raised rank lowered, so no node enters twice; keys never fall along a
    // ladder, so that parent is taken before the node is needed.
    heap.clear();
    const auto push = [&](const Ranks& ranks) {
      heap.emplace_back(key_of(ranks), ranks);
      std::push_heap(heap.begin(), heap.end(), Worse{});
    };
    push(Ranks{});
    std::size_t taken = 0;
    bool have_boundary = false;
    LatticeKey<N> boundary;
    while (!heap.empty()) {
      if (taken >= kk && have_boundary && heap.front().first > boundary) break;
      std::pop_heap(heap.begin(), heap.end(), Worse{});
      const Entry top = heap.back();
      heap.pop_back();
      ++taken;
      if (taken == kk) {
        boundary = top.first;
        have_boundary = true;
      }
      Solution<N> c = sol;
      bool moved = false;
      for (std::size_t t = 0; t < m; ++t) {
        const int j = wind[t].idx;
        const double v = rung(t, top.second[t]);
        if (is_move(sol.q[j], v)) moved = true;
        c.q[j] = v;
      }
      remeasure(c, moved);
      if (picked.size() >= finalize_detail::kMaxWindingSolutions) {
        finalize_detail::throw_too_many_windings();
      }
      picked.push_back(c);
      std::size_t last = 0;  // first ladder this node may still raise
      for (std::size_t t = 0; t < m; ++t) {
        if (top.second[t] > 0) last = t;
      }
      for (std::size_t t = last; t < m; ++t) {
        Ranks nxt = top.second;
        ++nxt[t];
        if (nxt[t] < len[t]) push(nxt);
      }
    }
  }
  auto ranked = nearest_to_seed<N>(std::move(picked), consts, lim, seed, metric);
  if (ranked.size() > kk) ranked.resize(kk);
  return ranked;
}

}  // namespace vemo
