// The validity intervals of the eight closed-form slots of the
// spherical-shoulder arm along the free joint, and one slot's row at an
// angle.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/branches.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

namespace sh_detail {

// The validity intervals of the eight slots over [a, b]: a 180-point scan of
// the flags, boundaries bisected to 1e-10 from the valid side, probes 1e-7 on
// either side of every boundary for islands narrower than a grid cell, then
// sorted and merged (intervals at least 2e-7 apart).
using SlotDomains = std::array<std::vector<std::array<double, 2>>, 8>;

inline SlotDomains slot_domains(const Coef& coef, const Pose& t_rev, const Tolerances& tol,
                                double a, double b) {
  constexpr int kN = 180;
  const auto flags = [&](double t) { return slot_eval(coef, t_rev, t, tol, true).valid; };
  std::array<double, kN> grid;
  std::array<std::array<bool, 8>, kN> valid;
  for (int i = 0; i < kN; ++i) {
    grid[static_cast<std::size_t>(i)] = i * (b - a) / (kN - 1) + a;
    valid[static_cast<std::size_t>(i)] = flags(grid[static_cast<std::size_t>(i)]);
  }
  const auto valid_at = [&](double t, int slot) {
    return slot_eval(coef, t_rev, t, tol, true, slot).valid[static_cast<std::size_t>(slot)];
  };
  const auto refine = [&valid_at](double t_in, double t_out, int slot) {
    while (std::abs(t_out - t_in) > 1e-10) {
      const double mid = (t_in + t_out) / 2.0;
      // Far from zero (a joint-7 range placed many turns out) neighbouring
      // doubles lie more than 1e-10 apart: stop once the midpoint is an end.
      if (mid == t_in || mid == t_out) break;
      if (valid_at(mid, slot)) {
        t_in = mid;
      } else {
        t_out = mid;
      }
    }
    return t_in;
  };
  const auto ok = [&valid](int i, int s) {
    return valid[static_cast<std::size_t>(i)][static_cast<std::size_t>(s)];
  };
  const auto at = [&grid](int i) { return grid[static_cast<std::size_t>(i)]; };

  SlotDomains dom;
  for (int s = 0; s < 8; ++s) {
    auto& d = dom[static_cast<std::size_t>(s)];
    int i = 0;
    while (i < kN) {
      if (!ok(i, s)) {
        ++i;
        continue;
      }
      int j = i;
      while (j + 1 < kN && ok(j + 1, s)) ++j;
      const double lo = i == 0 ? at(0) : refine(at(i), at(i - 1), s);
      const double hi = j == kN - 1 ? at(kN - 1) : refine(at(j), at(j + 1), s);
      d.push_back({lo, hi});
      i = j + 1;
    }
  }

  std::vector<double> bounds;
  for (const auto& d : dom) {
    for (const auto& iv : d) {
      bounds.push_back(iv[0]);
      bounds.push_back(iv[1]);
    }
  }
  const double cell_w = (b - a) / (kN - 1);
  for (int s = 0; s < 8; ++s) {
    auto& d = dom[static_cast<std::size_t>(s)];
    for (const double x : bounds) {
      for (const double t : {x - 1e-7, x + 1e-7}) {
        if (!(a < t && t < b)) continue;
        bool covered = false;
        for (const auto& iv : d) covered = covered || (iv[0] - 2e-7 <= t && t <= iv[1] + 2e-7);
        if (covered || !valid_at(t, s)) continue;
        const int cell = std::min(static_cast<int>((t - a) / cell_w), kN - 2);
        if (ok(cell, s) || ok(cell + 1, s)) continue;
        d.push_back({refine(t, at(cell), s), refine(t, at(cell + 1), s)});
      }
    }
  }

  for (auto& d : dom) {
    std::sort(d.begin(), d.end(),
              [](const std::array<double, 2>& x, const std::array<double, 2>& y) { return x[0] < y[0]; });
    std::vector<std::array<double, 2>> merged;
    for (const auto& iv : d) {
      if (!merged.empty() && iv[0] <= merged.back()[1] + 2e-7) {
        merged.back()[1] = std::max(merged.back()[1], iv[1]);
      } else {
        merged.push_back(iv);
      }
    }
    d = std::move(merged);
  }
  return dom;
}

// Row `slot` of the closed form at t; NaN where the slot has no solution or
// the shoulder is degenerate, so that searches along it see no curve there.
inline Q7 slot_row(const Coef& coef, const Pose& t_rev, int slot, double t, const Tolerances& tol) {
  Q7 q;
  q.fill(std::numeric_limits<double>::quiet_NaN());
  const SlotEval ev = slot_eval(coef, t_rev, t, tol, false, slot);
  const auto s = static_cast<std::size_t>(slot);
  if (ev.valid[s] && !ev.shoulder_free) q = ev.q[s];
  return q;
}

}  // namespace sh_detail

}  // namespace vemo
