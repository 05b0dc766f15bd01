// Tracking of the spherical-shoulder closed-form branches along a grid of the
// free joint: the valid slots per grid angle, their greedy chaining into
// curves, and the curves' piecewise-linear evaluation.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "vemo_cpp/solvers/spherical_shoulder/branches.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

namespace sh_detail {

// One continuous solution branch sampled on consecutive grid angles.
struct TrackedCurve {
  std::vector<double> g;
  std::vector<Q7> q;
};

// The valid slots at every grid angle, in slot order (fixed storage per
// angle: one allocation for the whole grid).
inline std::vector<Branches> branches_grid(const Coef& coef, const Pose& t_rev,
                                           const std::vector<double>& grid,
                                           const Tolerances& tol) {
  std::vector<Branches> per(grid.size());
  for (std::size_t k = 0; k < grid.size(); ++k) {
    const SlotEval ev = slot_eval(coef, t_rev, grid[k], tol, false);
    for (std::size_t s = 0; s < 8; ++s) {
      if (ev.valid[s]) per[k].q[per[k].n++] = ev.q[s];
    }
  }
  return per;
}

inline double q7_distance(const Q7& a, const Q7& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < 7; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

// Greedy nearest-neighbour chaining of grid points into curves. A curve ends
// at an empty grid angle, when its nearest continuation is already claimed or
// farther than 0.4 (plain distance over all seven entries, no wrapping);
// curves of fewer than four points are dropped, their points stay claimed.
// `per` holds the rows at each grid angle (Branches, or any table with
// size(), empty() and operator[]).
template <typename Rows>
std::vector<TrackedCurve> track_branches(const std::vector<Rows>& per,
                                         const std::vector<double>& grid) {
  const std::size_t n = grid.size();
  // The claimed flags of all rows in one array, row b of angle k at
  // first[k] + b.
  std::vector<std::size_t> first(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) first[k + 1] = first[k] + per[k].size();
  std::vector<char> claimed(first[n], 0);
  const auto used = [&](std::size_t k, std::size_t b) -> char& { return claimed[first[k] + b]; };
  std::vector<TrackedCurve> out;
  for (std::size_t k0 = 0; k0 < n; ++k0) {
    for (std::size_t b0 = 0; b0 < per[k0].size(); ++b0) {
      if (used(k0, b0)) continue;
      TrackedCurve cv;
      cv.g.reserve(n - k0);
      cv.q.reserve(n - k0);
      cv.g.push_back(grid[k0]);
      cv.q.push_back(per[k0][b0]);
      used(k0, b0) = 1;
      Q7 prev = per[k0][b0];
      for (std::size_t k = k0 + 1; k < n; ++k) {
        if (per[k].empty()) break;
        std::size_t j = 0;
        double dj = q7_distance(prev, per[k][0]);
        for (std::size_t b = 1; b < per[k].size(); ++b) {
          const double d = q7_distance(prev, per[k][b]);
          if (d < dj) {
            dj = d;
            j = b;
          }
        }
        if (used(k, j) || dj > 0.4) break;
        cv.g.push_back(grid[k]);
        cv.q.push_back(per[k][j]);
        used(k, j) = 1;
        prev = per[k][j];
      }
      if (cv.g.size() > 3) out.push_back(std::move(cv));
    }
  }
  return out;
}

// Piecewise-linear evaluation of a curve, clamped to its end points. Fixed
// storage: the in-limits search evaluates it at every sample it refines.
inline Q7 interp_curve(const TrackedCurve& cv, double t) {
  if (t < cv.g.front()) return cv.q.front();
  if (t >= cv.g.back()) return cv.q.back();
  const auto j = static_cast<std::size_t>(std::upper_bound(cv.g.begin(), cv.g.end(), t) - cv.g.begin());
  const std::size_t i = j - 1;
  Q7 out;
  for (std::size_t d = 0; d < 7; ++d) {
    out[d] = cv.q[i][d] + (cv.q[j][d] - cv.q[i][d]) / (cv.g[j] - cv.g[i]) * (t - cv.g[i]);
  }
  return out;
}

}  // namespace sh_detail

}  // namespace vemo
