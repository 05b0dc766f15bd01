// Where the spherical-shoulder arm's elbow can close along the free joint:
// the reach margin, its sampled grid, the reachable intervals and the narrow
// windows of reach between samples.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"

namespace vemo {

namespace sh_detail {

// Non-negative exactly where the elbow equation has a real root at q6. Reads
// only the columns the elbow needs (its axis, the offsets, the tool offset
// and the home rotation), as prologue() would build them.
inline double reach_margin(const Coef& coef, const Pose& t_rev, double q6) {
  double s = 0.0;
  double c = 0.0;
  detail::fast_sin_cos(q6, s, c);
  const auto vec3 = [&coef, s, c](int j) {
    return Vec3(c * coef(0, j) + s * coef(1, j) + coef(2, j),
                c * coef(0, j + 1) + s * coef(1, j + 1) + coef(2, j + 1),
                c * coef(0, j + 2) + s * coef(1, j + 2) + coef(2, j + 2));
  };
  Vec3 k = vec3(6);
  const double n2 = k.squaredNorm();
  if (n2 > 0.0) k /= std::sqrt(n2);
  const Vec3 pp = -vec3(24);
  const Vec3 qq = vec3(27) + vec3(30) + vec3(33);
  // r_06 * tool with r_06 = R(t_rev) * r_home^T: r_home^T * tool first.
  const Vec3 tool = vec3(36);
  const Vec3 h0 = vec3(39);
  const Vec3 h1 = vec3(42);
  const Vec3 h2 = vec3(45);
  const Vec3 ht = h0 * tool[0] + h1 * tool[1] + h2 * tool[2];
  const Vec3 p_16 = t_rev.block<3, 1>(0, 3) - vec3(18) - t_rev.block<3, 3>(0, 0) * ht;
  const double target = (pp.squaredNorm() + qq.squaredNorm() - p_16.squaredNorm()) / 2.0;
  const double center = k.dot(pp) * k.dot(qq);
  const Vec3 pperp = pp - k.dot(pp) * k;
  const Vec3 qperp = qq - k.dot(qq) * k;
  return pperp.norm() * qperp.norm() - std::abs(target - center);
}

// The reach margin at the 90 samples lo + i (hi - lo) / 89 of joint 7 that
// the interval searches share.
struct MarginGrid {
  static constexpr int kN = 90;
  std::array<double, kN> t;
  std::array<double, kN> m;
};

inline MarginGrid margin_grid(const Coef& coef, const Pose& t_rev, double lo, double hi) {
  MarginGrid g;
  for (int i = 0; i < MarginGrid::kN; ++i) {
    const auto k = static_cast<std::size_t>(i);
    g.t[k] = lo + (i * (hi - lo)) / (MarginGrid::kN - 1);
    g.m[k] = reach_margin(coef, t_rev, g.t[k]);
  }
  return g;
}

// Intervals of [lo, hi] where the elbow is reachable, from the 90 samples,
// each run padded by one grid step where the grid allows; runs one false
// sample apart merge.
inline std::vector<std::array<double, 2>> reachable_intervals(const MarginGrid& mg) {
  constexpr int kN = MarginGrid::kN;
  const auto& grid = mg.t;
  const auto m = [&mg](int i) { return mg.m[static_cast<std::size_t>(i)] >= 0.0; };
  std::vector<std::array<double, 2>> out;
  int i = 0;
  while (i < kN) {
    if (!m(i)) {
      ++i;
      continue;
    }
    int j = i + 1;
    while (j < kN && m(j)) ++j;
    if (j >= kN) j = kN - 1;
    const std::array<double, 2> raw{grid[static_cast<std::size_t>(std::max(i - 1, 0))],
                                    grid[static_cast<std::size_t>(j)]};
    if (out.empty() || out.back()[1] < raw[0]) {
      out.push_back(raw);
    } else {
      out.back()[1] = std::max(out.back()[1], raw[1]);
    }
    i = j + 1;
  }
  return out;
}

inline std::vector<std::array<double, 2>> reachable_intervals(const Coef& coef, const Pose& t_rev,
                                                              double lo, double hi) {
  return reachable_intervals(margin_grid(coef, t_rev, lo, hi));
}

// The narrow windows of reach inside the range of `mg` that its 90 samples
// resolve badly: windows narrower than four of its steps,
// with edges bisected to where the margin changes sign (to 1e-13), and
// windows that lie wholly between two samples, found from the margin's local
// maxima below zero by a golden-section search. Ascending by lo.
inline std::vector<std::array<double, 2>> narrow_reach_windows(const Coef& coef, const Pose& t_rev,
                                                               const MarginGrid& mg) {
  constexpr int kN = MarginGrid::kN;
  std::vector<std::array<double, 2>> out;
  const double lo = mg.t[0];
  const double hi = mg.t[kN - 1];
  if (!(lo < hi) || !std::isfinite(lo) || !std::isfinite(hi)) return out;
  const auto margin = [&](double t) { return reach_margin(coef, t_rev, t); };
  const auto& grid = mg.t;
  const auto& m = mg.m;
  const auto at = [&grid](int i) { return grid[static_cast<std::size_t>(i)]; };
  const auto mv = [&m](int i) { return m[static_cast<std::size_t>(i)]; };
  const auto ok = [&](int i) { return mv(i) >= 0.0; };
  // The sign change between t_in (reachable) and t_out, from the inside.
  const auto edge = [&](double t_in, double t_out) {
    for (int it = 0; it < 80 && std::abs(t_out - t_in) > 1e-13; ++it) {
      const double mid = 0.5 * (t_in + t_out);
      if (margin(mid) >= 0.0) {
        t_in = mid;
      } else {
        t_out = mid;
      }
    }
    return t_in;
  };
  const double step = (hi - lo) / (kN - 1);
  // Runs of reachable samples narrower than four steps. The edges only move
  // outwards from the run's end samples, so a run whose samples already span
  // four steps is never kept and its edges are not bisected.
  int i = 0;
  while (i < kN) {
    if (!ok(i)) {
      ++i;
      continue;
    }
    int j = i;
    while (j + 1 < kN && ok(j + 1)) ++j;
    if (at(j) - at(i) >= 4.0 * step) {
      i = j + 1;
      continue;
    }
    const double a = i == 0 ? at(0) : edge(at(i), at(i - 1));
    const double b = j == kN - 1 ? at(kN - 1) : edge(at(j), at(j + 1));
    if (b - a < 4.0 * step) out.push_back({a, b});
    i = j + 1;
  }
  // Windows between samples: a local maximum of the sampled margin below zero
  // whose peak, searched between its neighbours, reaches zero. The margin
  // rises by at most slope * (b - a) from any point of a bracket [a, b] to
  // the peak inside it, with slope four times the steepest difference
  // quotient of the samples (the margin varies on the scale of a fraction of
  // a turn, far above the step): a bracket whose best point stays below zero
  // by more than that holds no window, and the search stops there.
  double slope = 0.0;
  for (int k = 0; k + 1 < kN; ++k) {
    const double d = std::abs(mv(k + 1) - mv(k));
    if (std::isfinite(d)) slope = std::max(slope, d);
  }
  slope = 4.0 * slope / step;
  const auto hopeless = [slope](double best, double width) { return best + slope * width < 0.0; };
  for (int k = 0; k < kN; ++k) {
    if (ok(k)) continue;
    if (k > 0 && mv(k - 1) > mv(k)) continue;
    if (k + 1 < kN && mv(k + 1) > mv(k)) continue;
    if (!std::isfinite(mv(k))) continue;
    double a = at(std::max(k - 1, 0));
    double b = at(std::min(k + 1, kN - 1));
    if (hopeless(mv(k), b - a)) continue;
    constexpr double kPhi = 0.6180339887498949;
    double x1 = b - kPhi * (b - a);
    double x2 = a + kPhi * (b - a);
    double f1 = margin(x1);
    double f2 = margin(x2);
    for (int it = 0; it < 100 && b - a > 1e-14 && f1 < 0.0 && f2 < 0.0; ++it) {
      if (hopeless(std::max(f1, f2), b - a)) break;
      if (f1 >= f2) {
        b = x2;
        x2 = x1;
        f2 = f1;
        x1 = b - kPhi * (b - a);
        f1 = margin(x1);
      } else {
        a = x1;
        x1 = x2;
        f1 = f2;
        x2 = a + kPhi * (b - a);
        f2 = margin(x2);
      }
    }
    const double peak = f1 >= 0.0 ? x1 : (f2 >= 0.0 ? x2 : std::numeric_limits<double>::quiet_NaN());
    if (std::isnan(peak)) continue;
    out.push_back({edge(peak, at(std::max(k - 1, 0))), edge(peak, at(std::min(k + 1, kN - 1)))});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The intervals of joint 7 that the searches sample: those of
// reachable_intervals, then the narrow windows on their own so that each gets
// a full set of samples inside it. Both read one grid of margins.
inline std::vector<std::array<double, 2>> sample_intervals(const Coef& coef, const Pose& t_rev,
                                                           double lo, double hi) {
  const MarginGrid mg = margin_grid(coef, t_rev, lo, hi);
  std::vector<std::array<double, 2>> out = reachable_intervals(mg);
  for (const auto& w : narrow_reach_windows(coef, t_rev, mg)) out.push_back(w);
  return out;
}

}  // namespace sh_detail

}  // namespace vemo
