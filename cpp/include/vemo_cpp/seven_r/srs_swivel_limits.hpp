// Swivel branches of SRS arms: the closed-form solution curves parameterised
// by the swivel angle, their small geometric helpers, and the joint-limit
// searches along them.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {
namespace srs_swivel {

// Phase form of m0^T Rot(m1, x) m2 = gamma + rho * cos(x - delta), m1 unit.
struct TriplePhase {
  double rho = 0.0;
  double delta = 0.0;
  double gamma = 0.0;
};

// Angle of the rotation about the unit k that turns the projection of a onto
// that of b, in [-pi, pi].
inline double signed_angle(const Vec3& k, const Vec3& a, const Vec3& b) {
  const Vec3 ap = a - k.dot(a) * k;
  const Vec3 bp = b - k.dot(b) * k;
  return std::atan2(k.dot(ap.cross(bp)), ap.dot(bp));
}

inline TriplePhase triple_phase(const Vec3& m0, const Vec3& m1, const Vec3& m2) {
  TriplePhase p;
  p.gamma = m1.dot(m2) * m1.dot(m0);
  const double a = m0.dot(m2) - p.gamma;
  const double b = m0.dot(m1.cross(m2));
  p.rho = std::hypot(a, b);
  p.delta = std::atan2(b, a);
  return p;
}

// The rotation of least angle taking the direction of u onto that of v; a
// half-turn about an axis normal to u for opposite directions.
inline Mat3 min_rotation(Vec3 u, Vec3 v) {
  if (u.squaredNorm() > 0.0) u.normalize();
  if (v.squaredNorm() > 0.0) v.normalize();
  const double c = u.dot(v);
  if (c > 0.999999999999) return Mat3::Identity();
  if (c < -0.999999999999) {
    Vec3 axis = u.cross(Vec3(1.0, 0.0, 0.0));
    if (axis.norm() < 1e-6) axis = u.cross(Vec3(0.0, 1.0, 0.0));
    if (axis.squaredNorm() > 0.0) axis.normalize();
    return rotation_matrix(axis, M_PI);
  }
  return rotation_matrix(u.cross(v).normalized(), std::acos(c));
}

// Subproblem 4 in phase form: for a unit k, h^T Rot(k, theta) p equals
// delta exactly where amp cos(theta - base) = cc.
struct Sp4Phase {
  double amp = 0.0;
  double base = 0.0;
  double cc = 0.0;
};

inline Sp4Phase sp4_phase(const Vec3& h, const Vec3& k, const Vec3& p, double delta) {
  const double hk = h.dot(k);
  const double kp = k.dot(p);
  const double a = h.dot(p) - hk * kp;
  const double b = h.dot(k.cross(p));
  return Sp4Phase{std::hypot(a, b), std::atan2(b, a), delta - hk * kp};
}

// Zero, one or two angles.
struct Roots {
  std::array<double, 2> theta{};
  int count = 0;

  const double* begin() const { return theta.data(); }
  const double* end() const { return theta.data() + count; }
  int size() const { return count; }
};

// Angles theta with h^T Rot(k, theta) p = delta (k unit), both roots kept; not
// wrapped, each in (-2 pi, 2 pi]. At ratio -1 the two roots lie one turn apart.
inline Roots sp4_branches(const Vec3& h, const Vec3& k, const Vec3& p, double delta) {
  const Sp4Phase ph = sp4_phase(h, k, p, delta);
  const double amp = ph.amp, cc = ph.cc, base = ph.base;
  Roots r;
  if (!(amp >= 1e-12) || !within_tangent_band(cc, amp, 0.0)) return r;
  const double ratio = cc / amp;
  if (ratio >= 1.0) {
    r.theta = {base, 0.0};
    r.count = 1;
  } else if (ratio <= -1.0) {
    r.theta = {base + M_PI, base - M_PI};
    r.count = 2;
  } else {
    const double off = std::acos(ratio);
    r.theta = {base + off, base - off};
    r.count = off < 1e-12 ? 1 : 2;
  }
  return r;
}

// One continuous solution curve of an SRS arm for a fixed target: the elbow
// angle is constant and the whole arm turns about the shoulder-wrist axis by
// the swivel angle. Refers to an axes array it does not own.
struct Branch {
  const std::array<Vec3, 7>* n = nullptr;  // unit joint axes at zero angles
  Vec3 u_sw = Vec3::Zero();                // unit shoulder -> target wrist centre
  Mat3 R_sh0 = Mat3::Identity();           // shoulder rotation at swivel 0
  double q3 = 0.0;                         // elbow angle (not wrapped)
  Mat3 R_t = Mat3::Identity();             // target rotation
  Mat3 R_post = Mat3::Identity();          // tool rotation after the last joint
  int s_sgn = 1;                           // sign of the shoulder middle angle's acos
  int w_sgn = 1;                           // sign of the wrist middle angle's acos
  TriplePhase ps;                          // phase form of (n0, n1, n2)
  TriplePhase pw;                          // phase form of (n4, n5, n6)

  // Joint values at swivel angle psi, not wrapped. They reach the target only
  // where the branch exists; callers check residuals or limits.
  JointVec<7> q(double psi) const {
    const std::array<Vec3, 7>& ax = *n;
    const Mat3 R_sh = rotation_matrix(u_sw, psi) * R_sh0;
    JointVec<7> out;
    // Middle angle from the invariant n0^T R n2, then the outer two.
    const double q1 =
        s_sgn * std::acos(srs_detail::clamp_unit((ax[0].dot(R_sh * ax[2]) - ps.gamma) / ps.rho)) +
        ps.delta;
    out[1] = q1;
    out[0] = signed_angle(ax[0], rotation_matrix(ax[1], q1) * ax[2], R_sh * ax[2]);
    out[2] = -signed_angle(ax[2], rotation_matrix(ax[1], -q1) * ax[0], R_sh.transpose() * ax[0]);
    out[3] = q3;
    const Mat3 R_res = (R_sh * rotation_matrix(ax[3], q3)).transpose() * R_t * R_post.transpose();
    const double q5 =
        w_sgn * std::acos(srs_detail::clamp_unit((ax[4].dot(R_res * ax[6]) - pw.gamma) / pw.rho)) +
        pw.delta;
    out[5] = q5;
    out[4] = signed_angle(ax[4], rotation_matrix(ax[5], q5) * ax[6], R_res * ax[6]);
    out[6] = -signed_angle(ax[6], rotation_matrix(ax[5], -q5) * ax[4], R_res.transpose() * ax[4]);
    return out;
  }
};

// The swivel branches of target T: for each elbow root, the four sign
// combinations (s, w) = (+, +), (+, -), (-, +), (-, -), so branch i has elbow
// root i / 4. None unless the wrist centre lies strictly inside the reach
// annulus. The branches point at `n`, which must outlive them.
inline std::vector<Branch> enumerate_branches(const std::array<Vec3, 7>& n, const SrsConsts& s,
                                              const Pose& T) {
  std::vector<Branch> out;
  const Mat3 R_t = T.block<3, 3>(0, 0);
  const Vec3 W_t = T.block<3, 1>(0, 3) - R_t * s.ee_offset_local;
  const Vec3& S = s.shoulder_pivot;
  const Vec3& n3 = n[static_cast<std::size_t>(s.elbow_index)];
  const double d_sw = (W_t - S).norm();
  // Written so that a NaN distance gives no branches either.
  if (!(d_sw >= 1e-9) || !(d_sw > std::abs(s.l_se - s.l_ew)) || !(d_sw < s.l_se + s.l_ew)) {
    return out;
  }
  const Vec3 u_sw = (W_t - S) / d_sw;
  const double x_c = (s.l_se * s.l_se - s.l_ew * s.l_ew + d_sw * d_sw) / (2.0 * d_sw);
  const double r_circle = std::sqrt(std::max(0.0, s.l_se * s.l_se - x_c * x_c));
  Vec3 u_p1, u_p2;
  srs_detail::swivel_basis(u_sw, u_p1, u_p2);

  const Vec3 elbow0 = S + x_c * u_sw + r_circle * u_p1;
  const Vec3 upper0 = elbow0 - S;
  const Vec3 d0 = upper0 / s.l_se;
  const Mat3 r0 = min_rotation(s.upper_home, upper0);
  const Vec3 wrist_vec0 = W_t - elbow0;
  const TriplePhase ps = triple_phase(n[0], n[1], n[2]);
  const TriplePhase pw = triple_phase(n[4], n[5], n[6]);

  const Roots roots = sp4_branches(d0, r0 * n3, r0 * s.forearm_home, d0.dot(wrist_vec0));
  out.reserve(static_cast<std::size_t>(4 * roots.size()));
  for (const double q3 : roots) {
    // Turn the arm about the upper arm until the forearm points at the wrist.
    const Vec3 g = r0 * rotation_matrix(n3, q3) * s.forearm_home;
    const Vec3 g_perp = g - g.dot(d0) * d0;
    const Vec3 w_perp = wrist_vec0 - wrist_vec0.dot(d0) * d0;
    const double phi =
        g_perp.norm() < 1e-9 ? 0.0 : std::atan2(d0.dot(g_perp.cross(w_perp)), g_perp.dot(w_perp));
    const Mat3 R_sh0 = rotation_matrix(d0, phi) * r0;
    for (const int s_sgn : {1, -1}) {
      for (const int w_sgn : {1, -1}) {
        out.push_back(Branch{&n, u_sw, R_sh0, q3, R_t, s.r_post_wrist, s_sgn, w_sgn, ps, pw});
      }
    }
  }
  return out;
}

// The 180-point swivel grid of the arc and minimum searches, built once.
inline const std::vector<double>& swivel_grid() {
  static const std::vector<double> grid = feasible::param_grid();
  return grid;
}

// Swivel arcs of one branch on which every joint can be brought into its
// limits by whole turns. The elbow angle is constant along the branch, so it
// is tested once, not swept.
inline feasible::Arcs branch_arcs(const Branch& br, const minimax::Limits7& limits) {
  const double q3 = feasible::to_limits(br.q3, limits[3][0], limits[3][1]);
  if (q3 < limits[3][0] || q3 > limits[3][1]) return {};
  static const std::vector<int> swept = {0, 1, 2, 4, 5, 6};
  return feasible::feasible_arcs([&br](double psi) { return br.q(psi); }, swept, limits,
                                 swivel_grid());
}

// One configuration per feasible swivel arc of every branch, taken at the
// arc's midpoint and moved by whole turns towards the middle of each joint's
// limits; kept when it reaches T within fk_atol. Grouped by branch, then in
// arc order; neither merged nor refined.
inline std::vector<Solution<7>> resolve_in_limits(const JointConsts<7>& c, const SrsConsts& s,
                                                  const Pose& T, const minimax::Limits7& limits,
                                                  double fk_atol) {
  const std::array<Vec3, 7> n = srs_detail::unit_axes(c);
  std::vector<Solution<7>> out;
  for (const Branch& br : enumerate_branches(n, s, T)) {
    for (const auto& arc : branch_arcs(br, limits)) {
      JointVec<7> q = br.q(0.5 * (arc.first + arc.second));
      for (int i = 0; i < 7; ++i) q[i] = feasible::to_limits(q[i], limits[i][0], limits[i][1]);
      const double resid = (fk<7>(c, q) - T).norm();
      if (resid <= fk_atol) out.push_back(Solution<7>{q, resid, Refinement::None});
    }
  }
  return out;
}

// Configurations that touch the joint limits, for when no swivel arc lies
// inside them: the minima of the worst violation along every branch, best
// first, placed exactly onto the limits (exact_chart: at the scanned swivel
// angle; otherwise after the minimax walk along the self-motion, marked
// refined). Duplicates within dedup_tol keep the smaller residual.
inline std::vector<Solution<7>> contacts(const JointConsts<7>& c, const JointLimits<7>& lim,
                                         const SrsConsts& s, const Pose& T,
                                         const minimax::Limits7& limits, double fk_atol,
                                         bool exact_chart, double dedup_tol) {
  struct Minimum {
    double v;
    int b;
    double t;
  };
  const std::array<Vec3, 7> n = srs_detail::unit_axes(c);
  const std::vector<Branch> branches = enumerate_branches(n, s, T);
  if (branches.empty()) return {};
  const minimax::Joints7& use = exact_chart ? minimax::kAllJoints : minimax::kSrsSwept;

  std::vector<Minimum> minima;
  for (std::size_t b = 0; b < branches.size(); ++b) {
    const Branch& br = branches[b];
    const auto chart = [&br](double t) { return br.q(t); };
    for (const auto& tv : minimax::chart_minima(chart, swivel_grid(), limits, true, use)) {
      minima.push_back(Minimum{tv.second, static_cast<int>(b), tv.first});
    }
  }
  std::sort(minima.begin(), minima.end(), [](const Minimum& x, const Minimum& y) {
    if (x.v != y.v) return x.v < y.v;
    if (x.b != y.b) return x.b < y.b;
    return x.t < y.t;
  });

  std::vector<Solution<7>> kept;
  for (const Minimum& m : minima) {
    if (exact_chart && !(m.v <= 1e-6)) break;
    const JointVec<7> q = branches[static_cast<std::size_t>(m.b)].q(m.t);
    std::optional<Solution<7>> r;
    if (exact_chart) {
      r = minimax::place(c, lim, q, T, limits, fk_atol, Refinement::None);
    } else if (const std::optional<JointVec<7>> w = minimax::walk(c, q, T, limits)) {
      r = minimax::place(c, lim, *w, T, limits, fk_atol, Refinement::Lm);
    }
    if (r) kept.push_back(*r);
  }
  return minimax::dedup(kept, dedup_tol);
}

}  // namespace srs_swivel
}  // namespace vemo
