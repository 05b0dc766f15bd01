// Limit contacts of the spherical-shoulder arm: configurations along the
// slots that touch the joint limits, for when nothing lies strictly inside.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/in_limits.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/reach.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/slot_domains.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

namespace sh_detail {

// Configurations along the slots that touch the limits, for when nothing lies
// strictly inside them: the minima of the worst violation along each slot of
// each reachable interval of [lo, hi] (the whole range when none is), placed
// onto the limits directly (exact_chart) or after the minimax walk.
inline std::vector<Solution<7>> contacts(const JointConsts<7>& c, const JointLimits<7>& lim,
                                         const Coef& coef, const Pose& T, double lo, double hi,
                                         const ShLimits& limits, double fk_atol,
                                         bool exact_chart) {
  struct Minimum {
    double v;
    int slot;
    double t;
  };
  const Tolerances tol;
  const Pose t_rev = T.inverse();
  const auto slot_q = [&](int slot, double t) { return slot_row(coef, t_rev, slot, t, tol); };
  auto ivs = sample_intervals(coef, t_rev, lo, hi);
  if (ivs.empty()) ivs.push_back({lo, hi});
  std::vector<Minimum> minima;
  for (const auto& iv : ivs) {
    const std::vector<double> grid = linspace(iv[0], iv[1], 180);
    for (int slot = 0; slot < 8; ++slot) {
      const auto chart = [&](double t) { return slot_q(slot, t); };
      for (const auto& tv : minimax::chart_minima(chart, grid, limits, false, minimax::kAllJoints)) {
        minima.push_back({tv.second, slot, tv.first});
      }
    }
  }
  std::sort(minima.begin(), minima.end(), [](const Minimum& a, const Minimum& b) {
    if (a.v != b.v) return a.v < b.v;
    if (a.slot != b.slot) return a.slot < b.slot;
    return a.t < b.t;
  });
  std::vector<Solution<7>> kept;
  for (const Minimum& m : minima) {
    if (exact_chart && !(m.v <= 1e-6)) break;
    const Q7 q = slot_q(m.slot, m.t);
    std::optional<Solution<7>> r;
    if (exact_chart) {
      r = minimax::place(c, lim, q, T, limits, fk_atol, Refinement::None);
    } else if (const auto w = minimax::walk(c, to_vec(q), T, limits)) {
      r = minimax::place(c, lim, *w, T, limits, fk_atol, Refinement::Lm);
    }
    if (r) kept.push_back(*r);
  }
  return minimax::dedup(kept, tol.dedup, c.type);
}

}  // namespace sh_detail

}  // namespace vemo
