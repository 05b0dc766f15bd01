// Swivel branches of SRS arms: the closed-form solution curves parameterised
// by the swivel angle, their small geometric helpers, and the joint-limit
// searches along them.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/seven_r/srs_geometry.hpp"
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
  return detail::fast_atan2(k.dot(ap.cross(bp)), ap.dot(bp));
}

// signed_angle, with the angle's sine and cosine read off the same two
// projections (0 and 1 where they vanish, as atan2(0, 0) = 0 has them).
inline double signed_angle(const Vec3& k, const Vec3& a, const Vec3& b, double& s, double& c) {
  const Vec3 ap = a - k.dot(a) * k;
  const Vec3 bp = b - k.dot(b) * k;
  const double y = k.dot(ap.cross(bp));
  const double x = ap.dot(bp);
  const double h = std::sqrt(x * x + y * y);
  s = h > 0.0 ? y / h : 0.0;
  c = h > 0.0 ? x / h : 1.0;
  return detail::fast_atan2(y, x);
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
    return rotation_matrix(axis, detail::kPi);
  }
  return rotation_matrix(u.cross(v).normalized(), std::acos(c));
}

// The angle c with Rot(m0, a) Rot(m1, b) Rot(m2, c) = R, read off the
// remainder Rot(m1, -b) Rot(m0, -a) R on a vector normal to m2. Taken from
// the first two angles rather than from R alone, it keeps the three
// consistent where the outer axes line up (the first angle is then
// undetermined and the remainder still holds the sum).
//
// This form takes the sines and cosines of a and b, v = m2.unitOrthogonal()
// and R v.
inline double third_angle(const Vec3& m0, const Vec3& m1, const Vec3& m2, double sa, double ca,
                          double sb, double cb, const Vec3& v, const Vec3& r_v) {
  const Vec3 w = detail::rotate_sc(m1, -sb, cb, detail::rotate_sc(m0, -sa, ca, r_v));
  return signed_angle(m2, v, w);
}

inline double third_angle(const Vec3& m0, const Vec3& m1, const Vec3& m2, double a, double b,
                          const Mat3& R) {
  double sa = 0.0, ca = 1.0, sb = 0.0, cb = 1.0;
  detail::fast_sin_cos2(a, b, sa, ca, sb, cb);
  const Vec3 v = m2.unitOrthogonal();
  return third_angle(m0, m1, m2, sa, ca, sb, cb, v, R * v);
}

namespace swivel_detail {

// The first outer angle of a group (m0, m1, m2) whose middle joint turns m2
// to `ref` and whose rotation takes m2 to r_last, as the arguments (y, x) of
// its atan2: the turn about m0 of ref's projection onto r_last's. Near an alignment of
// the outer axes both projections are short and the plain angle is not
// continuous along a branch:
// - the middle angle comes from an acos, resolved to about 1.5e-8 rad next
//   to +-1, so ref's projection vanishes whenever the acos rounds onto the
//   alignment, and the angle then reads 0 between samples that give the
//   true one; in its place comes the projection's limit from the side the
//   middle angle lies on (`side`: the sign of its offset from the
//   alignment), eps (m1 x m0) for ref near eps m0;
// - r_last's projection, within 1e-9 of the alignment, is biased by 1e-12
//   along ref's, so that its rounding (about 1e-15) moves the angle by at
//   most about 1e-3 and a branch passing through the alignment turns the
//   angle continuously instead of flipping it from sample to sample. The
//   third angle is taken from this one, so the group's rotation stays
//   exact up to about the bias.
inline void first_angle_args(const Vec3& m0, const Vec3& m1, const Vec3& ref, const Vec3& r_last,
                             int side, double& y, double& x) {
  Vec3 ap = ref - m0.dot(ref) * m0;
  if (ap.squaredNorm() < 1e-18) {
    const Vec3 limit = ((m0.dot(ref) >= 0.0 ? side : -side) * m1).cross(m0);
    if (limit.squaredNorm() > 1e-12) ap = limit;
  }
  const Vec3 bp = r_last - m0.dot(r_last) * m0;
  y = m0.dot(ap.cross(bp));
  x = ap.dot(bp);
  if (bp.squaredNorm() < 1e-18) x += 1e-12 * ap.norm();
}

}  // namespace swivel_detail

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
  JointVec<7> q(double psi) const { return eval(psi, nullptr); }

  // How far inside its reach the branch is at psi: the smaller of
  // 1 - |c| over the shoulder and the wrist, c being the cosine their middle
  // angles are taken from. Negative where a group cannot make the rotation
  // asked of it: q(psi) is clamped there and misses the target. A cosine
  // beyond 1 by rounding (up to 1e-12) counts as reached, so that arms whose
  // axes line up stay reachable everywhere.
  double reach_margin(double psi) const {
    double m = 0.0;
    eval(psi, &m);
    return m;
  }

  // q(psi), with the reach margin written to `margin` when it is given
  // (BranchSweep's evaluation, for one angle).
  JointVec<7> eval(double psi, double* margin) const;
};

// A branch prepared for evaluation at many swivel angles: what does not
// depend on the angle is worked out once. Every rotation is applied to the
// few vectors read off it: the shoulder R_sh = Rot(u_sw, psi) R_sh0, and the
// wrist's remainder R_res = (R_sh Rot(n3, q3))^T R_t R_post^T, so that per
// angle each such vector is Rodrigues' formula in psi on three precomputed
// vectors. Refers to the branch's axes array, which must outlive it.
struct BranchSweep {
  // A vector turned with the swivel angle: c a + s b + (1 - c) d.
  struct Turned {
    Vec3 a, b, d;
    Vec3 at(double s, double c) const { return c * a + s * b + (1.0 - c) * d; }
  };

  // One group of joints j, j + 1, j + 2 (the shoulder from 0, the wrist from
  // 4) with axes m0, m1, m2: its rotation applied to m2 (last) and to v, a
  // normal of m2 (v_turned); the sign of its middle angle's acos and the
  // phase form of its axes; and the parts of the products below that do not
  // depend on the swivel angle: m1 x m2 and m1 . m2 for Rot(m1, x) m2, and
  // v's projection normal to m2 for the third angle.
  struct Group {
    int j = 0;
    int sgn = 1;
    TriplePhase ph;
    Turned last, v_turned;
    Vec3 v, v_proj, m12_cross;
    double m12_dot = 0.0;
  };

  const std::array<Vec3, 7>* n = nullptr;
  double q3 = 0.0;
  std::array<Group, 2> groups;  // shoulder, wrist

  explicit BranchSweep(const Branch& br) : n(br.n), q3(br.q3) {
    const std::array<Vec3, 7>& ax = *n;
    const Vec3& u = br.u_sw;
    // Rot(u, psi) p = c p + s (u x p) + (1 - c) (u . p) u.
    const auto shoulder = [&](const Vec3& x) {
      const Vec3 p = br.R_sh0 * x;
      return Turned{p, u.cross(p), u.dot(p) * u};
    };
    // B Rot(u, -psi) y with B = Rot(n3, -q3) R_sh0^T and y = R_t R_post^T x.
    double s3 = 0.0, c3 = 1.0;
    detail::fast_sin_cos(q3, s3, c3);
    const Mat3 B = detail::rotation_matrix_sc(ax[3], -s3, c3) * br.R_sh0.transpose();
    const Vec3 Bu = B * u;
    const auto remainder = [&](const Vec3& x) {
      const Vec3 y = br.R_t * (br.R_post.transpose() * x);
      return Turned{B * y, -(B * u.cross(y)), u.dot(y) * Bu};
    };
    for (int g = 0; g < 2; ++g) {
      Group& gr = groups[static_cast<std::size_t>(g)];
      gr.j = 4 * g;
      const auto k = static_cast<std::size_t>(gr.j);
      gr.sgn = g == 0 ? br.s_sgn : br.w_sgn;
      gr.ph = g == 0 ? br.ps : br.pw;
      gr.v = ax[k + 2].unitOrthogonal();
      gr.v_proj = gr.v - ax[k + 2].dot(gr.v) * ax[k + 2];
      gr.m12_cross = ax[k + 1].cross(ax[k + 2]);
      gr.m12_dot = ax[k + 1].dot(ax[k + 2]);
      gr.last = g == 0 ? shoulder(ax[k + 2]) : remainder(ax[k + 2]);
      gr.v_turned = g == 0 ? shoulder(gr.v) : remainder(gr.v);
    }
  }

  // Branch::eval at psi. Each group's middle angle comes from the invariant
  // m0^T R m2, then its outer two angles; the sines and cosines of both
  // middle angles come from one paired call.
  JointVec<7> eval(double psi, double* margin) const {
    double s_psi = 0.0, c_psi = 1.0;
    detail::fast_sin_cos(psi, s_psi, c_psi);
    JointVec<7> out;
    std::array<Vec3, 2> r_last;
    std::array<double, 2> cm, s_mid, c_mid;
    for (std::size_t g = 0; g < 2; ++g) {
      r_last[g] = groups[g].last.at(s_psi, c_psi);
      cm[g] = mid_cosine(groups[g], r_last[g]);
      out[groups[g].j + 1] = mid_angle(groups[g], cm[g]);
    }
    detail::fast_sin_cos2(out[1], out[5], s_mid[0], c_mid[0], s_mid[1], c_mid[1]);
    // atan2 arguments: the first angles of both groups, then their third.
    std::array<double, 4> y, x;
    for (std::size_t g = 0; g < 2; ++g) {
      const Group& gr = groups[g];
      first_args(gr, cm[g], r_last[g], s_mid[g], c_mid[g], y[g], x[g]);
      double s_first = 0.0, c_first = 1.0;
      detail::sin_cos_of_atan2(y[g], x[g], s_first, c_first);
      third_args(gr, gr.v_turned.at(s_psi, c_psi), s_first, c_first, s_mid[g], c_mid[g], y[g + 2],
                 x[g + 2]);
    }
    out[0] = detail::fast_atan2(y[0], x[0]);
    out[4] = detail::fast_atan2(y[1], x[1]);
    out[2] = detail::fast_atan2(y[2], x[2]);
    out[6] = detail::fast_atan2(y[3], x[3]);
    out[3] = q3;
    if (margin != nullptr) {
      *margin = std::min(1.0 + 1e-12 - std::abs(cm[0]), 1.0 + 1e-12 - std::abs(cm[1]));
    }
    return out;
  }

  // eval(psi, nullptr)[i] alone, to the bit: only joint i's group, and of it
  // only what joint i is taken from.
  double joint(double psi, int i) const {
    if (i == 3) return q3;
    const Group& gr = groups[i < 3 ? 0 : 1];
    double s_psi = 0.0, c_psi = 1.0;
    detail::fast_sin_cos(psi, s_psi, c_psi);
    const Vec3 r_last = gr.last.at(s_psi, c_psi);
    const double cm = mid_cosine(gr, r_last);
    const double mid = mid_angle(gr, cm);
    if (i == gr.j + 1) return mid;
    double s_mid = 0.0, c_mid = 1.0;
    detail::fast_sin_cos(mid, s_mid, c_mid);
    double y = 0.0, x = 0.0;
    first_args(gr, cm, r_last, s_mid, c_mid, y, x);
    if (i == gr.j) return detail::fast_atan2(y, x);
    double s_first = 0.0, c_first = 1.0;
    detail::sin_cos_of_atan2(y, x, s_first, c_first);
    third_args(gr, gr.v_turned.at(s_psi, c_psi), s_first, c_first, s_mid, c_mid, y, x);
    return detail::fast_atan2(y, x);
  }

  // The reach margin that eval(psi, &margin) writes, alone.
  double reach_margin(double psi) const {
    double s_psi = 0.0, c_psi = 1.0;
    detail::fast_sin_cos(psi, s_psi, c_psi);
    const double cs = mid_cosine(groups[0], groups[0].last.at(s_psi, c_psi));
    const double cw = mid_cosine(groups[1], groups[1].last.at(s_psi, c_psi));
    return std::min(1.0 + 1e-12 - std::abs(cs), 1.0 + 1e-12 - std::abs(cw));
  }

 private:
  // The cosine that the group's middle angle is taken from, at its rotation
  // applied to its last axis.
  double mid_cosine(const Group& gr, const Vec3& r_last) const {
    return ((*n)[static_cast<std::size_t>(gr.j)].dot(r_last) - gr.ph.gamma) / gr.ph.rho;
  }

  static double mid_angle(const Group& gr, double cm) {
    return gr.sgn * std::acos(detail::clamp_unit(cm)) + gr.ph.delta;
  }

  // The first angle's atan2 arguments for the group (first_angle_args),
  // with the middle joint turning m2 to Rot(m1, mid) m2.
  void first_args(const Group& gr, double cm, const Vec3& r_last, double s_mid, double c_mid,
                  double& y, double& x) const {
    const std::array<Vec3, 7>& ax = *n;
    const auto k = static_cast<std::size_t>(gr.j);
    const Vec3 ref =
        ax[k + 2] * c_mid + gr.m12_cross * s_mid + ax[k + 1] * (gr.m12_dot * (1.0 - c_mid));
    swivel_detail::first_angle_args(ax[k], ax[k + 1], ref, r_last, cm >= 0.0 ? gr.sgn : -gr.sgn, y,
                                    x);
  }

  // third_angle's atan2 arguments for the group: the turn about m2 from v to
  // Rot(m1, -mid) Rot(m0, -first) R v.
  void third_args(const Group& gr, const Vec3& r_v, double s_first, double c_first, double s_mid,
                  double c_mid, double& y, double& x) const {
    const std::array<Vec3, 7>& ax = *n;
    const auto k = static_cast<std::size_t>(gr.j);
    const Vec3 w = detail::rotate_sc(ax[k + 1], -s_mid, c_mid,
                                     detail::rotate_sc(ax[k], -s_first, c_first, r_v));
    const Vec3& m2 = ax[k + 2];
    const Vec3 bp = w - m2.dot(w) * m2;
    y = m2.dot(gr.v_proj.cross(bp));
    x = gr.v_proj.dot(bp);
  }
};

inline JointVec<7> Branch::eval(double psi, double* margin) const {
  return BranchSweep(*this).eval(psi, margin);
}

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

  const detail::Sp4Roots roots =
      detail::sp4_distinct_roots(d0, r0 * n3, r0 * s.forearm_home, d0.dot(wrist_vec0));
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

// Where the outer axes of a three-axis group line up (the middle joint turns
// the last axis onto plus or minus the first), the group's rotation fixes
// only the sum of its outer angles: the configurations form a continuum.
// Within this distance of such an alignment a group is treated as singular.
inline constexpr double kFibreTol = 1e-7;

namespace swivel_detail {

// The outer angle a in [la] (modulo whole turns) with b = eps (sigma - a) in
// [lb]: nearest the split that is closest to the seed's pair when there is a
// seed, otherwise the middle of the widest feasible stretch; `current` when
// neither joint is limited and there is no seed. Empty when no split fits.
inline std::optional<double> split_in_limits(double sigma, int eps,
                                             const std::array<double, 2>& la,
                                             const std::array<double, 2>& lb, double current,
                                             const double* seed_a, const double* seed_b) {
  constexpr double two_pi = detail::kTwoPi;
  const bool free_a = !(la[1] - la[0] < two_pi);
  const bool free_b = !(lb[1] - lb[0] < two_pi);
  // The values of a allowed by b's limits.
  const std::array<double, 2> from_b =
      eps > 0 ? std::array<double, 2>{sigma - lb[1], sigma - lb[0]}
              : std::array<double, 2>{sigma + lb[0], sigma + lb[1]};
  std::array<std::array<double, 2>, 4> pieces;
  int n_pieces = 0;
  if (free_a && free_b) {
    pieces[n_pieces++] = {current - detail::kPi, current + detail::kPi};
  } else if (free_a || free_b) {
    pieces[n_pieces++] = free_a ? from_b : la;
  } else {
    if (!(la[0] <= la[1]) || !(from_b[0] <= from_b[1])) return std::nullopt;
    // Every turn of b's range that overlaps a's; both are narrower than a turn.
    const double k_lo = std::ceil((la[0] - from_b[1]) / two_pi);
    const double k_hi = std::floor((la[1] - from_b[0]) / two_pi);
    if (!(k_hi - k_lo <= 2.0)) return std::nullopt;  // NaN or absurd limits
    for (double k = k_lo; k <= k_hi; k += 1.0) {
      const double lo = std::max(la[0], from_b[0] + two_pi * k);
      const double hi = std::min(la[1], from_b[1] + two_pi * k);
      if (lo <= hi) pieces[n_pieces++] = {lo, hi};
    }
  }
  if (n_pieces == 0) return std::nullopt;
  if (seed_a == nullptr) {
    if (free_a && free_b) return current;
    int best = 0;
    for (int i = 1; i < n_pieces; ++i) {
      if (pieces[i][1] - pieces[i][0] > pieces[best][1] - pieces[best][0]) best = i;
    }
    return 0.5 * (pieces[best][0] + pieces[best][1]);
  }
  // Along the fibre both seed distances change at unit rate; their larger
  // one is smallest where they are equal, and grows with the distance from
  // there.
  const double target =
      eps > 0 ? *seed_a + 0.5 * detail::wrap_angle(sigma - *seed_a - *seed_b)
              : *seed_a - 0.5 * detail::wrap_angle(*seed_a - sigma - *seed_b);
  double best_x = 0.0;
  double best_d = std::numeric_limits<double>::infinity();
  for (int i = 0; i < n_pieces; ++i) {
    const double t = detail::turns_to_middle(target, pieces[i][0], pieces[i][1]);
    const double x = std::clamp(t, pieces[i][0], pieces[i][1]);
    const double d = std::abs(x - t);
    if (d < best_d) {
      best_d = d;
      best_x = x;
    }
  }
  return best_x;
}

// Where the middle angle x of a group (m0, m1, m2) can put its outer axes
// in line within kFibreTol, as slide_group tests it: with m0^T Rot(m1, x) m2
// = gamma + rho cos(x - delta), the distance of Rot(m1, x) m2 from +-m0 is at
// least 2 sqrt(rho) |sin(t / 2)|, t being x's offset from delta or
// delta + pi, so beyond |t| = 4 kFibreTol / sqrt(rho) it exceeds kFibreTol.
// A cheap test that lets the many regular candidates pass unexamined.
struct AlignmentWindow {
  double delta = 0.0;
  double half_width = 0.0;
  bool bounded = false;  // false: no cheap bound, every x is examined

  bool far(double x) const {
    if (!bounded || !std::isfinite(x)) return false;
    // Offsets from delta + pi are those from delta less than pi in size.
    const double t = std::abs(detail::wrap_angle(x - delta));
    return t > half_width && t < detail::kPi - half_width;
  }
};

inline AlignmentWindow alignment_window(const Vec3& m0, const Vec3& m1, const Vec3& m2) {
  const TriplePhase ph = triple_phase(m0, m1, m2);
  AlignmentWindow w;
  if (!(ph.rho >= 1e-6) || !std::isfinite(ph.delta)) return w;
  w.delta = ph.delta;
  w.half_width = 4.0 * kFibreTol / std::sqrt(ph.rho);
  w.bounded = true;
  return w;
}

}  // namespace swivel_detail

// Moves the group of joints j, j + 1, j + 2 of q (j = 0: shoulder, 4: wrist)
// along its singular continuum when its outer axes line up within
// kFibreTol: the middle angle is set onto the alignment and the outer split
// chosen inside `limits` (when given) and nearest to `seed` (when given); the
// group's rotation is kept. Without either q is left as it is. False only
// when the group is singular and no split fits the limits.
inline bool slide_group(const std::array<Vec3, 7>& n, int j, JointVec<7>& q,
                        const minimax::Limits7* limits, const JointVec<7>* seed) {
  if (limits == nullptr && seed == nullptr) return true;
  const auto u = static_cast<std::size_t>(j);
  const Vec3& m0 = n[u];
  const Vec3& m1 = n[u + 1];
  const Vec3& m2 = n[u + 2];
  // The last axis turned by the middle joint, by Rodrigues' formula on the
  // vector: most calls end here, on a group far from alignment.
  double sn = 0.0, cs = 1.0;
  detail::fast_sin_cos(q[j + 1], sn, cs);
  const Vec3 m = cs * m2 + sn * m1.cross(m2) + ((1.0 - cs) * m1.dot(m2)) * m1;
  const int eps = m0.dot(m) >= 0.0 ? 1 : -1;
  if (!((m - eps * m0).norm() <= kFibreTol)) return true;
  const Mat3 R = rotation_matrix(m0, q[j]) * rotation_matrix(m1, q[j + 1]) *
                 rotation_matrix(m2, q[j + 2]);
  // The middle angle of exact alignment nearest the current one.
  const TriplePhase ph = triple_phase(m0, m1, m2);
  const double aligned = eps > 0 ? ph.delta : ph.delta + detail::kPi;
  const double mid = q[j + 1] - detail::wrap_angle(q[j + 1] - aligned);
  // R = Rot(m0, a + eps c) Rot(m1, mid): the sum from R without the middle turn.
  const Vec3 v = m0.unitOrthogonal();
  const double sigma = signed_angle(m0, v, R * (rotation_matrix(m1, -mid) * v));
  static const std::array<double, 2> kFree{-detail::kPi, detail::kPi};
  const std::array<double, 2>& la = limits != nullptr ? (*limits)[u] : kFree;
  const std::array<double, 2>& lb = limits != nullptr ? (*limits)[u + 2] : kFree;
  const double* sa = seed != nullptr ? &(*seed)[j] : nullptr;
  const double* sb = seed != nullptr ? &(*seed)[j + 2] : nullptr;
  const std::optional<double> a = swivel_detail::split_in_limits(sigma, eps, la, lb, q[j], sa, sb);
  if (!a) return false;
  q[j] = *a;
  q[j + 1] = mid;
  q[j + 2] = eps * (sigma - *a);
  return true;
}

// Both groups of q slid as slide_group does; false when either is singular
// and fits no split.
inline bool slide_fibres(const std::array<Vec3, 7>& n, JointVec<7>& q,
                         const minimax::Limits7* limits, const JointVec<7>* seed) {
  return slide_group(n, 0, q, limits, seed) && slide_group(n, 4, q, limits, seed);
}

// Solutions of a closed-form core slid along the continua of their singular
// shoulder or wrist groups (slide_fibres with `limits` and `seed`, either
// may be null); a moved solution is measured again and keeps its new split
// only while it still reaches T within `keep`.
inline void slide_solutions(const JointConsts<7>& c, const std::array<Vec3, 7>& n, const Pose& T,
                            double keep, const minimax::Limits7* limits, const JointVec<7>* seed,
                            std::vector<Solution<7>>& sols) {
  if (limits == nullptr && seed == nullptr) return;
  const std::array<swivel_detail::AlignmentWindow, 2> windows{
      swivel_detail::alignment_window(n[0], n[1], n[2]),
      swivel_detail::alignment_window(n[4], n[5], n[6])};
  for (Solution<7>& sol : sols) {
    if (windows[0].far(sol.q[1]) && windows[1].far(sol.q[5])) continue;
    JointVec<7> q = sol.q;
    if (!slide_fibres(n, q, limits, seed) || q == sol.q) continue;
    const double resid = (fk<7>(c, q) - T).norm();
    if (!(resid <= keep)) continue;
    sol.q = q;
    sol.fk_residual = resid;
  }
}

// The swivel angles of a branch at which its shoulder (when `shoulder`) or
// its wrist (when `wrist`) is singular within kFibreTol, at most four: n0^T R_sh n2 and n4^T R_res n6
// follow phase forms in the swivel angle, and the outer axes can line up
// only where those reach an extreme.
inline std::vector<double> fibre_swivels(const Branch& br, bool shoulder = true,
                                         bool wrist = true) {
  const std::array<Vec3, 7>& ax = *br.n;
  std::vector<double> out;
  const Vec3 sh2 = br.R_sh0 * ax[2];
  const TriplePhase fs = triple_phase(ax[0], br.u_sw, sh2);
  const Mat3 M = br.R_t * br.R_post.transpose();
  const Vec3 a4 = br.R_sh0 * (rotation_matrix(ax[3], br.q3) * ax[4]);
  const TriplePhase fw = triple_phase(a4, br.u_sw, M * ax[6]);
  const auto add = [&out](double psi) {
    psi = detail::wrap_angle(psi);
    for (const double x : out) {
      if (std::abs(detail::wrap_angle(x - psi)) <= 1e-12) return;
    }
    out.push_back(psi);
  };
  for (const int eps : {1, -1}) {
    if (shoulder && fs.rho > 1e-12) {
      const double psi = eps > 0 ? fs.delta : fs.delta + detail::kPi;
      const Vec3 w = rotation_matrix(br.u_sw, psi) * sh2;
      if ((w - eps * ax[0]).norm() <= kFibreTol) add(psi);
    }
    if (wrist && fw.rho > 1e-12) {
      // n4^T R_res n6 = a4^T Rot(u_sw, -psi) M n6.
      const double psi = eps > 0 ? -fw.delta : -fw.delta + detail::kPi;
      const Vec3 w = rotation_matrix(br.u_sw, -psi) * (M * ax[6]);
      if ((w - eps * a4).norm() <= kFibreTol) add(psi);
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
//
// Stretches where the branch is out of reach (a shoulder or wrist whose axes
// are not perpendicular cannot make every rotation) are left out: the reach
// margin, scaled down so that it never adds samples, takes part as an eighth
// value limited to (0, pi), inside exactly where it is non-negative, so that
// the ends of the reach are bisected like any limit crossing.
inline feasible::Arcs branch_arcs(const Branch& br, const minimax::Limits7& limits) {
  const double q3 = detail::turns_to_middle(br.q3, limits[3][0], limits[3][1]);
  if (q3 < limits[3][0] || q3 > limits[3][1]) return {};
  static const std::vector<int> swept = {0, 1, 2, 4, 5, 6, 7};
  std::array<std::array<double, 2>, 8> lim;
  for (std::size_t i = 0; i < 7; ++i) lim[i] = limits[i];
  lim[7] = {0.0, detail::kPi};
  const BranchSweep sweep(br);
  const auto q_scalar = [&sweep](double psi) {
    Eigen::Matrix<double, 8, 1> v;
    double margin = 0.0;
    v.head<7>() = sweep.eval(psi, &margin);
    v[7] = 1e-2 * std::clamp(margin, -1.0, 1.0);
    return v;
  };
  const auto q_joint = [&sweep](double psi, int i) {
    return i == 7 ? 1e-2 * std::clamp(sweep.reach_margin(psi), -1.0, 1.0) : sweep.joint(psi, i);
  };
  return feasible::feasible_arcs(q_scalar, q_joint, swept, lim, swivel_grid());
}

// One configuration per feasible swivel arc of every branch, taken at the
// arc's midpoint and moved by whole turns towards the middle of each joint's
// limits; kept when it lies inside the limits and reaches T within fk_atol.
// Grouped by branch, then in arc order; neither merged nor refined.
inline std::vector<Solution<7>> resolve_in_limits(const JointConsts<7>& c, const SrsConsts& s,
                                                  const Pose& T, const minimax::Limits7& limits,
                                                  double fk_atol,
                                                  const JointVec<7>* seed = nullptr) {
  const std::array<Vec3, 7> n = srs_detail::unit_axes(c);
  std::vector<Solution<7>> out;
  const auto to_limits = [&limits](JointVec<7>& q) {
    for (int i = 0; i < 7; ++i) {
      const auto& l = limits[static_cast<std::size_t>(i)];
      q[i] = detail::turns_to_middle(q[i], l[0], l[1]);
    }
  };
  const auto seen = [&out](const JointVec<7>& q) {
    for (const Solution<7>& o : out) {
      bool same = true;
      for (int j = 0; j < 7 && same; ++j) same = std::abs(detail::wrap_angle(q[j] - o.q[j])) <= 1e-9;
      if (same) return true;
    }
    return false;
  };
  for (const Branch& br : enumerate_branches(n, s, T)) {
    for (const auto& arc : branch_arcs(br, limits)) {
      // Within a few 1e-9 of a singular swivel angle the group's outer
      // joints swing through a whole turn, which cuts the arcs there into
      // slivers whose midpoints may lie on the swing, outside the limits.
      // Such a midpoint stands for the continuum of splits: it is slid into
      // the limits, and one that still misses them (by more than rounding)
      // is left to the singular splits below.
      JointVec<7> q = br.q(0.5 * (arc.first + arc.second));
      if (!slide_fibres(n, q, &limits, seed)) continue;
      to_limits(q);
      if (!(minimax::limit_violation(q, limits, minimax::kAllJoints) <= 1e-9)) continue;
      const double resid = (fk<7>(c, q) - T).norm();
      if (resid <= fk_atol) out.push_back(Solution<7>{q, resid, Refinement::None});
    }
    // A singular swivel angle is a single point of the branch, where the arcs
    // cannot see it, but its continuum of splits may meet limits that no
    // other configuration meets: one split inside them (nearest the seed),
    // once, since the two shoulder (or wrist) signs share the point.
    // Only where an outer joint of the group is limited can its splits meet
    // limits that the branch's own configurations miss.
    const auto limited = [&limits](std::size_t j) {
      return limits[j][1] - limits[j][0] < detail::kTwoPi ||
             limits[j + 2][1] - limits[j + 2][0] < detail::kTwoPi;
    };
    for (const double psi : fibre_swivels(br, limited(0), limited(4))) {
      JointVec<7> q = br.q(psi);
      if (!slide_fibres(n, q, &limits, seed)) continue;
      to_limits(q);
      if (!(minimax::limit_violation(q, limits, minimax::kAllJoints) <= 0.0) || seen(q)) continue;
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
    const BranchSweep sweep(branches[b]);
    const auto chart = [&sweep](double t) { return sweep.eval(t, nullptr); };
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
  return minimax::dedup(kept, dedup_tol, c.type);
}

}  // namespace srs_swivel
}  // namespace vemo
