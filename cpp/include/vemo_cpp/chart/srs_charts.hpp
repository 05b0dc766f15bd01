// The charts of an SRS arm for one target, one per swivel branch,
// parameterised by the swivel angle.
#pragma once

#include <Eigen/Core>
#include <Eigen/QR>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/chart/chart_common.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/seven_r/srs_swivel_limits.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"

namespace vemo {
namespace chart {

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

  // The chart's configuration at psi; all NaN where the branch is out of
  // reach (its closed form would be clamped there and miss the target).
  JointVec<7> q(int chart, double psi) const {
    double margin = 0.0;
    JointVec<7> v = branches[static_cast<std::size_t>(chart)].eval(psi, &margin);
    if (!(margin >= 0.0)) v.setConstant(std::numeric_limits<double>::quiet_NaN());
    return v;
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
    const JointVec<7> qv = q(chart, psi);
    if (!qv.allFinite()) return qv;  // out of reach: NaN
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
    // Out of reach the chart has no configuration: NaN, never a contact.
    const auto q_scalar = [this, chart](double psi) { return q(chart, psi); };
    std::vector<Interval> out;
    // branch_arcs tests the constant elbow angle once and sweeps the rest.
    // Within a few 1e-9 of a singular swivel angle the outer joints of the
    // group swing through a turn, and the arcs there break into slivers that
    // the search cannot resolve; one whose own configuration misses the
    // limits at its middle is not an arc of this chart.
    for (const auto& a : srs_swivel::branch_arcs(br, limits)) {
      const JointVec<7> mid = q(chart, 0.5 * (a.first + a.second));
      if (!(minimax::limit_violation(mid, limits, minimax::kAllJoints) <= 1e-9)) continue;
      out.push_back(Interval{a.first, a.second});
    }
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
      JointVec<7> qk = q(k, psi);
      if (!qk.allFinite()) continue;  // out of reach there
      // On a singular shoulder or wrist the chart's split is one of a
      // continuum: compared with the split nearest qv.
      srs_swivel::slide_fibres(n, qk, nullptr, &qv);
      const double d = wrap_dist(qk, qv);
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
