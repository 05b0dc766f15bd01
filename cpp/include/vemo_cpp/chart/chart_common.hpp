// What the self-motion charts share: parameter intervals and their order,
// angle and joint-space distances, unit tangents with the frame across them,
// and the contact points where a chart only touches the joint limits.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"

namespace vemo {
namespace chart {

// A closed interval of a chart parameter (radians), lo <= hi. {t, t} marks a
// contact point: one configuration that lies on the limits, not inside them.
struct Interval {
  double lo = 0.0;
  double hi = 0.0;
};

// The one order of interval lists: ascending lo alone; equal lo values keep
// no particular order.
inline void sort_intervals(std::vector<Interval>& v) {
  std::sort(v.begin(), v.end(), [](const Interval& a, const Interval& b) { return a.lo < b.lo; });
}

// Largest wrapped joint difference of two seven-joint vectors, so that whole
// turns count as no difference; NaN differences are passed over.
template <typename A, typename B>
double wrap_dist(const A& a, const B& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < 7; ++i) {
    const double x = std::abs(detail::wrap_angle(static_cast<double>(a[i]) - static_cast<double>(b[i])));
    if (x > d) d = x;
  }
  return d;
}

// d_out = dq / |dq|; returns |dq|. No guard: a zero tangent gives NaN
// entries and 0.
template <typename DQ, typename D>
double unit_tangent(const DQ& dq, D& d_out) {
  double s = 0.0;
  for (std::size_t i = 0; i < 7; ++i) s += static_cast<double>(dq[i]) * static_cast<double>(dq[i]);
  const double n = std::sqrt(s);
  for (std::size_t i = 0; i < 7; ++i) d_out[i] = static_cast<double>(dq[i]) / n;
  return n;
}

namespace chart_detail {

inline bool finite_positive(double x) {
  return x != 0.0 && std::abs(x) <= std::numeric_limits<double>::max();
}

}  // namespace chart_detail

// The unit tangent d_out and six orthonormal columns v_out orthogonal to w,
// w being d_out or, with a metric M (49 doubles, row-major), M d_out
// normalised: for a symmetric M the columns span the M-orthogonal complement
// of d. False, with v_out untouched, for a tangent of zero or non-finite
// length or a metric that maps d to zero or to a non-finite vector.
template <typename DQ, typename D>
bool frame_from_tangent(const DQ& dq, const double* metric, D& d_out,
                        Eigen::Matrix<double, 7, 6>& v_out) {
  using Vec7 = Eigen::Matrix<double, 7, 1>;
  using Mat7 = Eigen::Matrix<double, 7, 7>;
  const double rate = unit_tangent(dq, d_out);
  if (!chart_detail::finite_positive(rate)) return false;
  Vec7 d;
  for (int i = 0; i < 7; ++i) d[i] = d_out[static_cast<std::size_t>(i)];
  Vec7 w = d;
  if (metric != nullptr) {
    for (int i = 0; i < 7; ++i) {
      double s = 0.0;
      for (int j = 0; j < 7; ++j) s += metric[7 * i + j] * d[j];
      w[i] = s;
    }
  }
  const double nw = w.norm();
  if (!chart_detail::finite_positive(nw)) return false;
  w /= nw;
  // A Householder reflection H with H e0 = w: its columns 1 to 6 are
  // orthonormal and orthogonal to w.
  Vec7 u = Vec7::Unit(0) - w;
  const double nu = u.norm();
  if (nu < 1e-12) {
    v_out = Mat7::Identity().rightCols<6>();
    return true;
  }
  u /= nu;
  const Mat7 H = Mat7::Identity() - 2.0 * u * u.transpose();
  v_out = H.rightCols<6>();
  return true;
}

// Appends {t, t} for every minimum of the limit violation along the chart
// with v <= 1e-6 (taken in the order of the minima, by v, stopping at the
// first above) whose configuration passes within_band against T. Neither
// deduplicates nor sorts.
template <typename F>
void contact_arcs(F&& q_scalar, const std::vector<double>& grid, const minimax::Limits7& limits,
                  bool periodic, const JointConsts<7>& c, const Pose& T,
                  std::vector<Interval>& out) {
  const auto minima = minimax::chart_minima(q_scalar, grid, limits, periodic, minimax::kAllJoints);
  for (const auto& m : minima) {
    if (m.second > 1e-6) break;
    const auto qv = q_scalar(m.first);
    if (minimax::within_band(c, qv, T, limits)) out.push_back(Interval{m.first, m.first});
  }
}

}  // namespace chart
}  // namespace vemo
