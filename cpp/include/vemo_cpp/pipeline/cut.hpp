// One value for revolute joints on the +-pi cut: the canonicalisation stage.
#pragma once

#include <array>
#include <cmath>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"
#include "vemo_cpp/pipeline/turns.hpp"

namespace vemo {

namespace finalize_detail {

// Distance of q from the nearest point pi + 2*pi*k of the cut.
inline double pi_class_offset(double q) {
  return std::abs(std::abs(detail::wrap_angle(q)) - detail::kPi);
}

// A limited joint counts as on the cut when its offset is at most 1e-14, or at
// most the solution's raw error band (never beyond kBandCap).
template <typename Band>
bool at_cut(double offset, const Band& band) {
  if (offset <= 1e-14) return true;
  if (!(offset <= kBandCap)) return false;
  return offset <= band();
}

}  // namespace finalize_detail

// Gives revolute values on the +-pi cut one fixed value: continuous joints end
// in (-pi, pi] (exactly pi within 1e-9 of the cut); a limited joint whose range
// holds two or more cut points is moved onto the cut point nearest pi when it
// lies on the cut within its error band. Count and order are unchanged.
template <int N>
std::vector<Solution<N>> canonicalize_representatives(std::vector<Solution<N>> sols,
                                                      const JointConsts<N>& consts,
                                                      const JointLimits<N>& lim,
                                                      const Remeasure<N>& remeasure) {
  std::array<bool, N> active{};
  std::array<bool, N> continuous{};
  std::array<double, N> pi_rep{};
  // A row needs looking at only when an active joint's magnitude reaches
  // `below` or lies within `apart` of pi (see the pass below); the others
  // never do.
  std::array<double, N> below;
  std::array<double, N> apart;
  below.fill(INFINITY);
  apart.fill(-1.0);
  bool any = false;
  bool any_limited = false;
  for (int i = 0; i < N; ++i) {
    if (consts.type[i] != JointType::Revolute) continue;
    if (!lim.present[i]) {
      continuous[i] = active[i] = true;
      below[i] = detail::kPi - 1e-9;
      any = true;
      continue;
    }
    // Two cut points a turn apart need a range of about a turn: narrower
    // ranges (and NaN limits) hold at most one, which is already unique.
    if (!(lim.hi[i] - lim.lo[i] >= detail::kTwoPi - 1e-6)) continue;
    // The cut points inside the limits, counted in closed form.
    const FixedBand fixed;
    const auto reps = finalize_detail::turn_range(detail::kPi, lim.lo[i], lim.hi[i], fixed);
    if (reps.empty() || reps.size() < 2.0) continue;  // a single cut point is already unique
    pi_rep[i] = reps.value(reps.nearest_turn(detail::kPi));
    active[i] = true;
    below[i] = 3.0 * detail::kPi - 2.0 * kBandCap;
    apart[i] = 2.0 * kBandCap;
    any = true;
    any_limited = true;
  }
  if (!any) return sols;

  for (auto& sol : sols) {
    // Most solutions have every continuous joint well inside (-pi, pi) and
    // nothing else to look at: one branch-free pass tells.
    if (!any_limited) {
      int out = 0;
      for (int i = 0; i < N; ++i) {
        out |= static_cast<int>(continuous[i]) &
               static_cast<int>(!(std::abs(sol.q[i]) < detail::kPi - 1e-9));
      }
      if (out == 0) continue;
    } else {
      // With limited joints, every limited one below three half-turns and
      // more than 2 kBandCap from the cut points +-pi has nothing to look at
      // either: its offset from the cut exceeds kBandCap whatever the wrap's
      // rounding, which at_cut refuses. NaN is never quiet.
      int out = 0;
      for (int i = 0; i < N; ++i) {
        const double a = std::abs(sol.q[i]);
        const int quiet =
            static_cast<int>(a < below[i]) & static_cast<int>(std::abs(a - detail::kPi) > apart[i]);
        out |= static_cast<int>(active[i]) & (quiet ^ 1);
      }
      if (out == 0) continue;
    }
    bool moved = false;
    const LazyBand<N> band(remeasure, sol.q);
    for (int i = 0; i < N; ++i) {
      if (!active[i]) continue;
      const double qi = sol.q[i];
      if (continuous[i]) {
        if (qi > -detail::kPi + 1e-9 && qi < detail::kPi - 1e-9) continue;
        if (finalize_detail::pi_class_offset(qi) <= kLimitBand) {
          if (is_move(qi, detail::kPi)) moved = true;
          sol.q[i] = detail::kPi;
        } else {
          sol.q[i] = detail::wrap_angle(qi);
          // The wrap rounds apart from the exact shift by whole kTwoPi turns
          // by an ulp or so: the residual holds unless that error or the
          // shift's may exceed kExactShift (values far out).
          const double turns = detail::turns_towards(qi, sol.q[i]);
          const double err = std::abs(sol.q[i] - detail::shift_turns(qi, turns)) +
                             std::abs(turns) * detail::kTwoPiError +
                             (std::abs(qi) + std::abs(sol.q[i])) * 0x1p-52;
          if (!(err <= finalize_detail::kExactShift)) moved = true;
        }
      } else {
        if (!finalize_detail::at_cut(finalize_detail::pi_class_offset(qi), band)) continue;
        double w = detail::shift_turns(qi, detail::turns_towards(qi, pi_rep[i]));
        if (w > lim.hi[i]) {
          w = lim.hi[i];
          if (is_move(qi, w)) moved = true;
        } else if (w < lim.lo[i]) {
          w = lim.lo[i];
          if (is_move(qi, w)) moved = true;
        }
        sol.q[i] = w;
      }
    }
    if (moved) remeasure(sol, true);
  }
  return sols;
}

}  // namespace vemo
