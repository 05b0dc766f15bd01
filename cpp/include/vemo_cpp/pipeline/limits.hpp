// The limit stages: whole-turn wrapping into the limits, and dropping what
// lies outside them.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"
#include "vemo_cpp/pipeline/turns.hpp"

namespace vemo {

// Moves each limited revolute joint into its limits by the first whole turn of
// 0, +1, -1, +2, -2 that fits; a joint no such turn fits keeps its value. Never
// drops a solution.
template <int N>
std::vector<Solution<N>> wrap_to_limits(std::vector<Solution<N>> sols,
                                        const JointConsts<N>& consts, const JointLimits<N>& lim,
                                        const Remeasure<N>& remeasure) {
  static constexpr std::array<int, 5> kWrapOrder{0, +1, -1, +2, -2};
  for (Solution<N>& s : sols) {
    bool moved = false;
    const LazyBand<N> band(remeasure, s.q);
    for (int i = 0; i < N; ++i) {
      if (!lim.present[i] || consts.type[i] != JointType::Revolute) continue;
      const double qi = s.q[i];
      // More than the band inside: the turn 0 fits and places it unchanged.
      if (qi - lim.lo[i] > kLimitBand && lim.hi[i] - qi > kLimitBand) continue;
      for (const int k : kWrapOrder) {
        const double cand = detail::shift_turns(qi, k);
        if (const auto v = onto_limits(cand, lim.lo[i], lim.hi[i], band)) {
          if (is_move(qi, *v)) moved = true;  // snapped onto a limit, or a far shift
          s.q[i] = *v;
          break;
        }
      }
    }
    if (moved) remeasure(s, true);
  }
  return sols;
}

// Drops every solution with a limited joint (of any type) outside its limits
// and snaps values within the band onto the limit.
template <int N>
std::vector<Solution<N>> apply_respect_limits(std::vector<Solution<N>> sols,
                                              const JointLimits<N>& lim,
                                              const Remeasure<N>& remeasure) {
  // Kept solutions move up in place, in order.
  std::size_t kept = 0;
  for (std::size_t n = 0; n < sols.size(); ++n) {
    Solution<N>& s = sols[n];
    bool moved = false;
    bool inside = true;
    const LazyBand<N> band(remeasure, s.q);
    for (int i = 0; i < N && inside; ++i) {
      if (!lim.present[i]) continue;
      // More than the band inside: placed unchanged.
      if (s.q[i] - lim.lo[i] > kLimitBand && lim.hi[i] - s.q[i] > kLimitBand) continue;
      const auto v = onto_limits(s.q[i], lim.lo[i], lim.hi[i], band);
      if (!v) {
        inside = false;
        break;
      }
      if (*v != s.q[i]) moved = true;
      s.q[i] = *v;
    }
    if (!inside) continue;
    if (moved) remeasure(s, true);
    if (kept != n) sols[kept] = s;
    ++kept;
  }
  sols.resize(kept);
  return sols;
}

}  // namespace vemo
