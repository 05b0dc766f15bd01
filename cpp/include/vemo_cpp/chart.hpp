// What the self-motion charts share: parameter intervals and their order,
// angle and joint-space distances, unit tangents with the frame across them,
// and the contact points where a chart only touches the joint limits. Also
// the charts of SRS arms, one per swivel branch, and those of
// spherical-shoulder arms, eight slots per elbow arc of the seventh joint.
#pragma once

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/QR>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/seven_r/srs_swivel_limits.hpp"
#include "vemo_cpp/solvers/spherical_shoulder.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"
#include "vemo_cpp/subproblems.hpp"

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


// The ranges of the seventh joint's angle on which the elbow triangle can
// close for the target whose inverse is t_rev: disjoint pieces of [-pi, pi]
// sorted by lo. The squared distance the triangle must span is fitted as
// A + rho cos(t - phi) through three samples; the range the two links can
// span is taken at t = 0.
inline std::vector<Interval> elbow_arcs(const sh_detail::Coef& coef, const Pose& t_rev) {
  const double pi = feasible::kPi;
  const std::array<double, 3> ts{0.0, 2.0 * pi / 3.0, 4.0 * pi / 3.0};
  const Mat3 r_rev = t_rev.topLeftCorner<3, 3>();
  const Vec3 p_rev = t_rev.topRightCorner<3, 1>();
  Eigen::Matrix3d m;
  Vec3 d2;
  const sh_detail::Geom g0 = sh_detail::eval_geom(coef, ts[0]);
  for (int i = 0; i < 3; ++i) {
    const double t = ts[static_cast<std::size_t>(i)];
    const sh_detail::Geom g = i == 0 ? g0 : sh_detail::eval_geom(coef, t);
    const Mat3 r_06 = r_rev * g.r_home.transpose();
    const Vec3 p_16 = p_rev - r_06 * g.tool - g.our_p[0];
    d2[i] = p_16.squaredNorm();
    m.row(i) << 1.0, std::cos(t), std::sin(t);
  }
  const Vec3& k = g0.axes[2];
  const Vec3 h = g0.our_p[3] + g0.our_p[4] + g0.our_p[5];
  const Vec3 pp = -g0.our_p[2];
  const double a = pp.dot(h) - k.dot(h) * k.dot(pp);
  const double b = pp.dot(k.cross(h));
  const double r = std::hypot(a, b);
  const double center = k.dot(h) * k.dot(pp);
  const double s_const = h.dot(h) + pp.dot(pp);
  const Vec3 abc = m.colPivHouseholderQr().solve(d2);
  const double rho = std::hypot(abc[1], abc[2]);
  const double phi = std::atan2(abc[2], abc[1]);
  const double lo = s_const - 2.0 * (center + r) - abc[0];
  const double hi = s_const - 2.0 * (center - r) - abc[0];
  std::vector<Interval> out;
  if (rho < 1e-15) {
    if (lo <= 0.0 && 0.0 <= hi) out.push_back({-pi, pi});
    return out;
  }
  const double c_lo = std::max(-1.0, lo / rho);
  const double c_hi = std::min(1.0, hi / rho);
  if (c_lo > c_hi) return out;
  if (c_lo <= -1.0 && c_hi >= 1.0) {
    out.push_back({-pi, pi});
    return out;
  }
  // The elbow closes where alpha_in <= |t - phi| <= alpha_out (mod 2 pi).
  const double alpha_out = std::acos(c_lo);
  const double alpha_in = std::acos(c_hi);
  std::array<Interval, 2> raw;
  int n_raw = 1;
  if (alpha_in <= 0.0) {
    raw[0] = {phi - alpha_out, phi + alpha_out};
  } else if (alpha_out >= 3.1415926535897922) {  // pi less two units in the last place
    raw[0] = {phi + alpha_in, phi + 2.0 * pi - alpha_in};
  } else {
    raw[0] = {phi + alpha_in, phi + alpha_out};
    raw[1] = {phi - alpha_out, phi - alpha_in};
    n_raw = 2;
  }
  for (int i = 0; i < n_raw; ++i) {
    const double wa = wrap_pi(raw[static_cast<std::size_t>(i)].lo);
    const double wb = wrap_pi(raw[static_cast<std::size_t>(i)].hi);
    if (wa <= wb) {
      out.push_back({wa, wb});
    } else {
      // Across +-pi: two arcs, which stay separate.
      out.push_back({wa, pi});
      out.push_back({-pi, wb});
    }
  }
  sort_intervals(out);
  return out;
}

// The charts of one target: chart = 8 arc + slot, slot = 4 elbow + 2
// shoulder + wrist choice of the closed form. Everything is fixed by build
// except the slot-domain cache, which const operations fill on first use
// (not thread-safe: one object is used from one thread at a time).
struct SphericalShoulderCharts {
  // The domains of the eight slots of one arc, each sorted by lo with its
  // intervals at least 2e-7 apart.
  using SlotDomains = std::array<std::vector<Interval>, 8>;
  using Q7 = std::array<double, 7>;

  JointConsts<7> c;
  sh_detail::Coef coef = sh_detail::Coef::Zero();
  Pose T = Pose::Identity();
  Pose t_rev = Pose::Identity();
  Tolerances tol;
  std::vector<Interval> arcs;
  // One entry per arc; never resized after build, so references into it stay
  // valid for the object's lifetime.
  mutable std::vector<std::optional<SlotDomains>> cache;

  static SphericalShoulderCharts build(const JointConsts<7>& c, const sh_detail::Coef& coef,
                                       const Pose& T, const Tolerances& tol) {
    SphericalShoulderCharts s;
    s.c = c;
    s.coef = coef;
    s.T = T;
    s.tol = tol;
    s.t_rev = T.inverse();
    s.arcs = elbow_arcs(coef, s.t_rev);
    s.cache.assign(s.arcs.size(), std::nullopt);
    return s;
  }

  int n_charts() const { return 8 * static_cast<int>(arcs.size()); }
  static int slot_of(int chart) { return chart % 8; }
  static int arc_of(int chart) { return chart / 8; }

  // {elbow, shoulder, wrist choice, arc}.
  static std::array<int, 4> label(int chart) {
    const int s = slot_of(chart);
    return {(s >> 2) & 1, (s >> 1) & 1, s & 1, arc_of(chart)};
  }

  // The chart parameter of a configuration: its seventh joint, wrapped.
  template <typename Q>
  static double param_of(const Q& q) {
    return wrap_pi(static_cast<double>(q[6]));
  }

  // The first arc containing t (1e-9 slack), or -1.
  int arc_containing(double t) const {
    for (std::size_t k = 0; k < arcs.size(); ++k) {
      if (arcs[k].lo - 1e-9 <= t && t <= arcs[k].hi + 1e-9) return static_cast<int>(k);
    }
    return -1;
  }

  // The validity intervals of the eight slots on arc k: a 180-point scan,
  // boundaries bisected to 1e-10 from the valid side, probes next to every
  // boundary for islands narrower than a grid cell, then sorted and merged
  // (sh_detail::slot_domains, which the solver's in-limits search shares).
  const SlotDomains& arc_domains(int k) const {
    std::optional<SlotDomains>& entry = cache[static_cast<std::size_t>(k)];
    if (entry) return *entry;
    const Interval& arc = arcs[static_cast<std::size_t>(k)];
    const sh_detail::SlotDomains raw = sh_detail::slot_domains(coef, t_rev, tol, arc.lo, arc.hi);
    SlotDomains dom;
    for (std::size_t s = 0; s < 8; ++s) {
      for (const auto& iv : raw[s]) dom[s].push_back({iv[0], iv[1]});
    }
    entry = std::move(dom);
    return *entry;
  }

  const std::vector<Interval>& domain(int chart) const {
    return arc_domains(arc_of(chart))[static_cast<std::size_t>(slot_of(chart))];
  }

  bool nonempty(int chart) const { return !domain(chart).empty(); }

  // The chart's configuration at t: false (out untouched) more than 1e-9
  // outside the chart's arc or where its slot has no solution.
  template <typename Out>
  bool q(int chart, double t, Out& out) const {
    bool shoulder_free = false;
    return q_on_slot(chart, t, out, shoulder_free);
  }

  // dq/dt with the seventh joint's rate fixed to 1: the rates of joints 0..5
  // that keep the pose, from the first six Jacobian columns (false when they
  // have rank below 6).
  template <typename Out>
  bool tangent(int chart, double t, Out& out) const {
    JointVec<7> q0;
    if (!q(chart, t, q0)) return false;
    const Eigen::Matrix<double, 6, 7> jac = spatial_jacobian<7>(c, q0);
    const Eigen::FullPivLU<Eigen::Matrix<double, 6, 6>> lu(jac.leftCols<6>());
    if (lu.rank() != 6) return false;
    const Eigen::Matrix<double, 6, 1> dq = lu.solve(Eigen::Matrix<double, 6, 1>(-jac.col(6)));
    for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = dq[i];
    out[6] = 1.0;
    return true;
  }

  // The seventh joint's pair moved by whole turns so that its middle lies in
  // [-pi, pi), next to the chart parameter; a pair with an infinite end
  // covers every parameter.
  static std::array<double, 2> seventh_pair(double lo, double hi) {
    const double mid = 0.5 * (lo + hi);
    if (!std::isfinite(mid)) {
      if (lo <= hi) return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
      return {lo, hi};
    }
    const double k = std::round(-mid / feasible::kTwoPi);
    return {lo + k * feasible::kTwoPi, hi + k * feasible::kTwoPi};
  }

  // The intervals of the chart on which every joint lies inside its limits
  // (joints 0..5 modulo whole turns, the seventh joint, the parameter itself,
  // against its pair brought next to [-pi, pi] by whole turns and shifted by
  // -2pi, 0, 2pi); when there are none, the contact points {t, t} where the
  // chart only touches the limits. Sorted by lo.
  std::vector<Interval> in_limits(int chart, const minimax::Limits7& limits) const {
    feasible::Arcs lim;
    for (const auto& l : limits) lim.emplace_back(l[0], l[1]);
    // NaN where the shoulder is degenerate: there the rows follow rounding
    // noise, and the searches would refine that noise without end.
    const auto q_scalar = [this, chart](double t) {
      Q7 out;
      out.fill(std::numeric_limits<double>::quiet_NaN());
      Q7 v;
      bool shoulder_free = false;
      if (q_on_slot(chart, t, v, shoulder_free) && !shoulder_free) out = v;
      return out;
    };
    static const std::vector<int> kSwept{0, 1, 2, 3, 4, 5};
    const double two_pi = feasible::kTwoPi;
    const auto own7 = seventh_pair(limits[6][0], limits[6][1]);
    const double lo7 = own7[0];
    const double hi7 = own7[1];
    const feasible::Arcs own{{lo7 - two_pi, hi7 - two_pi}, {lo7, hi7}, {lo7 + two_pi, hi7 + two_pi}};
    const auto grid_of = [](const Interval& iv) {
      std::vector<double> g(180);
      for (int i = 0; i < 180; ++i) g[static_cast<std::size_t>(i)] = i * (iv.hi - iv.lo) / 179 + iv.lo;
      return g;
    };
    std::vector<Interval> out;
    const std::vector<Interval>& dom = domain(chart);
    for (const Interval& iv : dom) {
      const auto arcs_in = feasible::feasible_arcs_bounded(q_scalar, kSwept, lim, grid_of(iv));
      for (const auto& piece : feasible::intersect(arcs_in, own)) {
        out.push_back({piece.first, piece.second});
      }
    }
    if (!out.empty()) return out;
    minimax::Limits7 near = limits;
    if (std::isfinite(lo7) && std::isfinite(hi7)) near[6] = {lo7, hi7};
    for (const Interval& iv : dom) contact_arcs(q_scalar, grid_of(iv), near, false, c, T, out);
    sort_intervals(out);
    return out;
  }

  // The chart through qv: the first slot, on the first arc containing qv's
  // wrapped seventh joint t, within match_tol of qv (wrapped joint distance,
  // returned in dist); -1 with dist NaN when there is none.
  template <typename Q>
  int locate(const Q& qv, double match_tol, double& t, double& dist) const {
    t = param_of(qv);
    dist = std::numeric_limits<double>::quiet_NaN();
    const int k = arc_containing(t);
    if (k < 0) return -1;
    const sh_detail::SlotEval ev = sh_detail::slot_eval(coef, t_rev, t, tol, false);
    for (int s = 0; s < 8; ++s) {
      if (!ev.valid[static_cast<std::size_t>(s)]) continue;
      const double d = wrap_dist(ev.q[static_cast<std::size_t>(s)], qv);
      if (d <= match_tol) {
        dist = d;
        return 8 * k + s;
      }
    }
    return -1;
  }

 private:
  // q() from the chart's own slot alone, with whether the shoulder is
  // degenerate at t.
  template <typename Out>
  bool q_on_slot(int chart, double t, Out& out, bool& shoulder_free) const {
    const Interval& arc = arcs[static_cast<std::size_t>(arc_of(chart))];
    if (t < arc.lo - 1e-9 || t > arc.hi + 1e-9) return false;
    const int slot = slot_of(chart);
    const sh_detail::SlotEval ev = sh_detail::slot_eval(coef, t_rev, t, tol, false, slot);
    const auto s = static_cast<std::size_t>(slot);
    if (!ev.valid[s]) return false;
    for (std::size_t i = 0; i < 7; ++i) out[i] = ev.q[s][i];
    shoulder_free = ev.shoulder_free;
    return true;
  }

  std::array<bool, 8> flags(double t) const {
    return sh_detail::slot_eval(coef, t_rev, t, tol, true).valid;
  }
};

}  // namespace chart
}  // namespace vemo
