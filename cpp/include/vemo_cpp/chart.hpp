// What the self-motion charts share: parameter intervals and their order,
// angle and joint-space distances, unit tangents with the frame across them,
// and the contact points where a chart only touches the joint limits. Also
// the charts of SRS arms, one per swivel branch.
#pragma once

#include <Eigen/Core>
#include <Eigen/QR>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/seven_r/srs_swivel_limits.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"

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

// Angle wrap into [-pi, pi); odd multiples of pi map to -pi.
inline double wrap_pi(double a) { return feasible::wrap(a); }

// Largest wrapped joint difference of two seven-joint vectors, so that whole
// turns count as no difference; NaN differences are passed over.
template <typename A, typename B>
double wrap_dist(const A& a, const B& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < 7; ++i) {
    const double x = std::abs(wrap_pi(static_cast<double>(a[i]) - static_cast<double>(b[i])));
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

// The charts of an SRS arm for one target: chart k is swivel branch k,
// parameterised by the swivel angle psi. The branches point at this
// object's own axes, so it is neither copied nor moved: build it in place and
// fill it with init.
class SrsCharts {
 public:
  JointConsts<7> c;
  std::array<Vec3, 7> n;
  SrsConsts s{};
  Pose T = Pose::Zero();
  Vec3 u_p1 = Vec3::Zero();
  Vec3 u_p2 = Vec3::Zero();
  std::vector<srs_swivel::Branch> branches;

  // Zeros, the default arm constants and no charts.
  SrsCharts() {
    for (std::size_t i = 0; i < 7; ++i) {
      c.axis[i].setZero();
      c.t_left[i].setZero();
      c.t_right[i].setZero();
      c.type[i] = JointType::Revolute;
      n[i].setZero();
    }
  }
  SrsCharts(const SrsCharts&) = delete;
  SrsCharts& operator=(const SrsCharts&) = delete;

  void init(const JointConsts<7>& consts, const SrsConsts& srs, const Pose& pose) {
    c = consts;
    s = srs;
    T = pose;
    n = srs_detail::unit_axes(c);
    const Vec3 w_t = T.block<3, 1>(0, 3) - T.block<3, 3>(0, 0) * s.ee_offset_local;
    const Vec3 sw = w_t - s.shoulder_pivot;
    const double d_sw = sw.norm();
    const Vec3 u_sw = d_sw < 1e-12 ? Vec3(0.0, 0.0, 1.0) : Vec3(sw / d_sw);
    srs_detail::swivel_basis(u_sw, u_p1, u_p2);
    branches = srs_swivel::enumerate_branches(n, s, T);
  }

  int size() const { return static_cast<int>(branches.size()); }

  // {elbow root, shoulder sign, wrist sign} of the chart's branch.
  std::array<int, 3> label(int chart) const {
    const srs_swivel::Branch& br = branches[static_cast<std::size_t>(chart)];
    return {chart / 4, br.s_sgn, br.w_sgn};
  }

  JointVec<7> q(int chart, double psi) const {
    return branches[static_cast<std::size_t>(chart)].q(psi);
  }

  // Joint rates of Rot(n0, q0) Rot(n1, q1) Rot(n2, q2) that give the angular
  // velocity omega; a singular group gives the pivoting QR's basic solution.
  static Vec3 rates_3axis(const Vec3& n0, const Vec3& n1, const Vec3& n2, double q0, double q1,
                          const Vec3& omega) {
    const Mat3 r0 = rotation_matrix(n0, q0);
    Mat3 cols;
    cols.col(0) = n0;
    cols.col(1) = r0 * n1;
    cols.col(2) = r0 * rotation_matrix(n1, q1) * n2;
    return cols.colPivHouseholderQr().solve(omega);
  }

  // dq/dpsi: the shoulder turns with unit rate about the shoulder-wrist
  // axis, the wrist cancels that turn in the forearm's frame so that the tool
  // keeps its orientation, and the elbow stays still.
  JointVec<7> tangent(int chart, double psi) const {
    const srs_swivel::Branch& br = branches[static_cast<std::size_t>(chart)];
    const JointVec<7> qv = br.q(psi);
    const Vec3 sh = rates_3axis(n[0], n[1], n[2], qv[0], qv[1], br.u_sw);
    const Mat3 a = rotation_matrix(br.u_sw, psi) * br.R_sh0 * rotation_matrix(n[3], br.q3);
    const Vec3 wr = rates_3axis(n[4], n[5], n[6], qv[4], qv[5], -(a.transpose() * br.u_sw));
    JointVec<7> out;
    out << sh[0], sh[1], sh[2], 0.0, wr[0], wr[1], wr[2];
    return out;
  }

  // The psi arcs of the chart inside the limits (every joint moved by whole
  // turns); when there are none, the contact points {psi, psi} where the
  // chart only touches them, ascending.
  std::vector<Interval> in_limits(int chart, const minimax::Limits7& limits) const {
    const srs_swivel::Branch& br = branches[static_cast<std::size_t>(chart)];
    const auto q_scalar = [&br](double psi) { return br.q(psi); };
    std::vector<Interval> out;
    // branch_arcs tests the constant elbow angle once and sweeps the rest.
    for (const auto& a : srs_swivel::branch_arcs(br, limits)) out.push_back(Interval{a.first, a.second});
    if (!out.empty()) return out;
    contact_arcs(q_scalar, srs_swivel::swivel_grid(), limits, true, c, T, out);
    sort_intervals(out);
    return out;
  }

  // The swivel angle of qv, measured from its elbow point on the chain.
  double param_of(const JointVec<7>& qv) const {
    const Vec3 e = frame_at_joint<7>(c, qv, s.elbow_index).second - s.shoulder_pivot;
    return std::atan2(e.dot(u_p2), e.dot(u_p1));
  }

  // The first chart whose configuration at qv's swivel angle lies within
  // match_tol of qv (whole turns aside), or -1 with dist NaN.
  int locate(const JointVec<7>& qv, double match_tol, double& psi, double& dist) const {
    psi = param_of(qv);
    for (int k = 0; k < size(); ++k) {
      const double d = wrap_dist(q(k, psi), qv);
      if (d <= match_tol) {
        dist = d;
        return k;
      }
    }
    dist = std::numeric_limits<double>::quiet_NaN();
    return -1;
  }
};

}  // namespace chart
}  // namespace vemo
