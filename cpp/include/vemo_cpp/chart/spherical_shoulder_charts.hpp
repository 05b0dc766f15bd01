// The charts of a spherical-shoulder arm for one target: the elbow arcs of
// the seventh joint's angle and eight closed-form slots on each of them.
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

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/chart/chart_common.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/branches.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/slot_domains.hpp"

namespace vemo {
namespace chart {

// The ranges of the seventh joint's angle on which the elbow triangle can
// close for the target whose inverse is t_rev: disjoint pieces of [-pi, pi]
// sorted by lo. The squared distance the triangle must span is fitted as
// A + rho cos(t - phi) through three samples; the range the two links can
// span is taken at t = 0.
inline std::vector<Interval> elbow_arcs(const sh_detail::Coef& coef, const Pose& t_rev) {
  const double pi = detail::kPi;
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
    const double wa = detail::wrap_angle(raw[static_cast<std::size_t>(i)].lo);
    const double wb = detail::wrap_angle(raw[static_cast<std::size_t>(i)].hi);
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
    return detail::wrap_angle(static_cast<double>(q[6]));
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
    const double k = std::round(-mid / detail::kTwoPi);
    return {lo + k * detail::kTwoPi, hi + k * detail::kTwoPi};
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
    const double two_pi = detail::kTwoPi;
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
