// The closed-form branches of the spherical-shoulder arm at one angle of the
// free joint: every candidate in nested elbow, shoulder, wrist order, and
// the same decomposition in eight fixed slots.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cmath>
#include <cstddef>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

namespace sh_detail {

// Closed-form solutions in the eight slots elbow*4 + shoulder*2 + wrist.
struct SlotEval {
  std::array<Q7, 8> q{};
  std::array<bool, 8> valid{};
  bool shoulder_free = false;  // shoulder_degenerate at this angle
};

// What every branch evaluation starts from: the geometry and the wrist
// centre seen from reversed joint 1.
struct Prologue {
  Geom g;
  Vec3 p2;    // offset from reversed joint 2 to reversed joint 3
  Vec3 p3;    // offset from reversed joint 3 to the wrist centre
  Mat3 r_06;  // product of the six reversed joint rotations
  Vec3 p_16;  // wrist centre seen from reversed joint 1
};

inline Prologue prologue(const Coef& coef, const Pose& t_rev, double q6) {
  Prologue p;
  p.g = eval_geom(coef, q6);
  const Vec3 p0 = p.g.our_p[0];
  p.p2 = p.g.our_p[2];
  p.p3 = p.g.our_p[3] + p.g.our_p[4] + p.g.our_p[5];
  p.r_06 = t_rev.block<3, 3>(0, 0) * p.g.r_home.transpose();
  p.p_16 = t_rev.block<3, 1>(0, 3) - p0 - p.r_06 * p.g.tool;
  return p;
}

// The wrist centre lies on the shoulder (an equal-link arm with its elbow
// folded back): the shoulder subproblem holds for every shoulder angle and the
// slot rows follow the rounding noise of the target, not a curve of t.
inline bool shoulder_degenerate(const Prologue& pr) {
  const double scale = pr.p2.norm() + pr.p3.norm();
  return !(pr.p_16.norm() > 1e-9 * scale);
}

// At most eight closed-form candidates, in fixed storage.
struct Branches {
  std::array<Q7, 8> q{};
  std::size_t n = 0;
  const Q7* begin() const { return q.data(); }
  const Q7* end() const { return q.data() + n; }
  const Q7& operator[](std::size_t i) const { return q[i]; }
  bool empty() const { return n == 0; }
  std::size_t size() const { return n; }
};

// The sines and cosines of the joint values of each closed-form candidate,
// as the decomposition found them, for the candidates' forward kinematics.
struct BranchTrig {
  std::array<std::array<double, 7>, 8> s;
  std::array<std::array<double, 7>, 8> c;
};

// The entries of a row (bit i for entry i) whose BranchTrig values are
// fast_sin_cos of the entry itself: the angles the decomposition turns by.
// Entries 0 and 2 take the values of their subproblem-1 arguments instead.
constexpr unsigned kFastTrigEntries = 0x7au;

// r_36 = r3^T R(-a1, th2) R(-a0, th1) r_06 is only ever applied to a few
// vectors, so it is turned on them one rotation at a time instead of being
// formed (R(-k, th) is R(k, -th)): r_36 v from r06_v = r_06 v, and
// r_36^T v from r3_v = r3 v.
inline Vec3 r36_times(const std::array<Vec3, 6>& a, const Vec3& r06_v, double s3, double c3,
                      double s2, double c2, double s1, double c1) {
  using detail::rotate_sc;
  return rotate_sc(a[2], -s3, c3, rotate_sc(a[1], -s2, c2, rotate_sc(a[0], -s1, c1, r06_v)));
}
inline Vec3 r36t_times(const std::array<Vec3, 6>& a, const Mat3& r_06, const Vec3& r3_v,
                       double s2, double c2, double s1, double c1) {
  using detail::rotate_sc;
  return r_06.transpose() * rotate_sc(a[0], s1, c1, rotate_sc(a[1], s2, c2, r3_v));
}

// Sines and cosines of the one or two angles of a subproblem's list, by
// fast_sin_cos (two at once where there are two: the same values).
inline void list_sin_cos(const FixedList<double, 2>& angles, std::array<double, 2>& s,
                         std::array<double, 2>& c) {
  if (angles.size() == 2) {
    detail::fast_sin_cos2(angles[0], angles[1], s[0], c[0], s[1], c[1]);
  } else if (angles.size() == 1) {
    detail::fast_sin_cos(angles[0], s[0], c[0]);
  }
}

// Sines and cosines of both angles of a pair (two at once), or of entry
// `one` alone when one >= 0: the same values either way.
inline void pair_sin_cos(const std::array<double, 2>& angles, int one, std::array<double, 2>& s,
                         std::array<double, 2>& c) {
  if (one < 0) {
    detail::fast_sin_cos2(angles[0], angles[1], s[0], c[0], s[1], c[1]);
  } else {
    const auto k = static_cast<std::size_t>(one);
    detail::fast_sin_cos(angles[k], s[k], c[k]);
  }
}

// Every closed-form candidate at q6, exact or least-squares, in nested
// elbow, shoulder, wrist order (at most eight). With `trig`, also each
// candidate's sines and cosines: those of fast_sin_cos for the angles the
// decomposition turns by, and those of the subproblem-1 arguments (within a
// few ulps of the values at the rounded angle) for joints 4 and 6. With
// `reaching_only`, candidates whose elbow distance or wrist equation misses
// by more than kCertainMiss are left out: they cannot reproduce T (their
// pose error is at least that miss, far above any acceptance), so a search
// that does not refine them need not build or check them.
constexpr double kCertainMiss = 1e-6;

inline Branches closed_branches(const Coef& coef, const Pose& t_rev, double q6,
                                const Tolerances& tol, BranchTrig* trig = nullptr,
                                bool reaching_only = false) {
  using detail::rotate_sc;
  const Prologue pr = prologue(coef, t_rev, q6);
  const auto& a = pr.g.axes;
  Branches out;
  double s6 = 0.0;
  double c6 = 0.0;
  if (trig != nullptr) detail::fast_sin_cos(q6, s6, c6);
  // The wrist needs r_36 only applied to a[5] and, transposed, to a[3].
  const Vec3 r06_a5 = pr.r_06 * a[5];
  const Sp3Result t3 = sp3<detail::FastAtan2>(a[2], pr.p3, -pr.p2, pr.p_16.norm(), tol);
  std::array<double, 2> s3s{}, c3s{};
  list_sin_cos(t3.angles, s3s, c3s);
  for (std::size_t e = 0; e < t3.angles.size(); ++e) {
    const double th3 = t3.angles[e];
    const double s3 = s3s[e];
    const double c3 = c3s[e];
    const Vec3 rhs = pr.p2 + rotate_sc(a[2], s3, c3, pr.p3);
    // The shoulder keeps lengths: the wrist centre is reached only at the
    // distance |p_16| from it.
    const double reach = pr.p_16.norm();
    if (reaching_only && std::abs(rhs.norm() - reach) > kCertainMiss * (1.0 + reach)) continue;
    const Vec3 r3_a3 = rotate_sc(a[2], s3, c3, a[3]);
    const Sp2Result t12 = sp2<detail::FastAtan2>(-a[0], a[1], pr.p_16, rhs, tol);
    for (const auto& pair : t12.pairs) {
      const double th1 = pair.first;
      const double th2 = pair.second;
      double s1 = 0.0;
      double c1 = 0.0;
      double s2 = 0.0;
      double c2 = 0.0;
      detail::fast_sin_cos2(th1, th2, s1, c1, s2, c2);
      const Vec3 r36_a5 = r36_times(a, r06_a5, s3, c3, s2, c2, s1, c1);
      const Vec3 r36t_a3 = r36t_times(a, pr.r_06, r3_a3, s2, c2, s1, c1);
      const Sp4Result t5 = sp4<detail::FastAtan2>(a[3], a[4], a[5], a[3].dot(r36_a5), tol);
      std::array<double, 2> s5s{}, c5s{};
      list_sin_cos(t5.angles, s5s, c5s);
      for (std::size_t w = 0; w < t5.angles.size(); ++w) {
        if (out.n == out.q.size()) break;
        const double th5 = t5.angles[w];
        const double s5 = s5s[w];
        const double c5 = c5s[w];
        // Only the angles of subproblem 1 are needed, through fast_atan2.
        double s4 = 0.0;
        double c4 = 0.0;
        double s0 = 0.0;
        double c0 = 0.0;
        bool known4 = false;
        bool known0 = false;
        const Vec3 a5_mid = rotate_sc(a[4], s5, c5, a[5]);
        // Joints 4 and 6 turn about a[3] and a[5]: a[3] . (r45 a[5]) must
        // equal a[3] . (r36 a[5]) for the wrist to reach the orientation.
        if (reaching_only && std::abs(a[3].dot(a5_mid) - a[3].dot(r36_a5)) > kCertainMiss) continue;
        const double th4 = sp1_angle_sc(a[3], a5_mid, r36_a5, s4, c4, known4);
        const double th6 =
            sp1_angle_sc(-a[5], rotate_sc(a[4], -s5, c5, a[3]), r36t_a3, s0, c0, known0);
        if (trig != nullptr) {
          if (!known4) detail::fast_sin_cos(th4, s4, c4);
          if (!known0) detail::fast_sin_cos(th6, s0, c0);
          trig->s[out.n] = {s0, s5, s4, s3, s2, s1, s6};
          trig->c[out.n] = {c0, c5, c4, c3, c2, c1, c6};
        }
        out.q[out.n++] = {th6, th5, th4, th3, th2, th1, q6};
      }
    }
  }
  return out;
}

// The same decomposition with fixed counts: every slot keeps its meaning
// along q6. With valid_only only the flags are computed; with `only` in
// 0..7 only that slot (the others stay invalid), for the searches along one
// slot, at a quarter of the work.
inline SlotEval slot_eval(const Coef& coef, const Pose& t_rev, double q6, const Tolerances& tol,
                          bool valid_only, int only = -1) {
  using detail::rotate_sc;
  SlotEval ev;
  const Prologue pr = prologue(coef, t_rev, q6);
  ev.shoulder_free = shoulder_degenerate(pr);
  const auto& a = pr.g.axes;
  const double d3 = (pr.p3.squaredNorm() + pr.p2.squaredNorm() - pr.p_16.squaredNorm()) / 2.0;
  std::array<double, 2> q3_both;
  const bool feas3 = detail::sp4_angle_pair_clamped(-pr.p2, a[2], pr.p3, d3, tol, q3_both);
  const Vec3 r06_a5 = pr.r_06 * a[5];
  std::array<double, 2> s3s{}, c3s{};
  pair_sin_cos(q3_both, only < 0 ? -1 : only / 4, s3s, c3s);
  for (int e = 0; e < 2; ++e) {
    if (only >= 0 && e != only / 4) continue;
    const double th3 = q3_both[static_cast<std::size_t>(e)];
    const double s3 = s3s[static_cast<std::size_t>(e)];
    const double c3 = c3s[static_cast<std::size_t>(e)];
    const Vec3 sp2_arg = pr.p2 + rotate_sc(a[2], s3, c3, pr.p3);
    std::array<double, 2> t1, t2;
    const bool feas2 =
        detail::sp2_two_pairs(-a[0], a[1], pr.p_16, sp2_arg, tol, t1, t2, only >= 0 ? (only / 2) % 2 : -1);
    for (int s = 0; s < 2; ++s) {
      if (only >= 0 && s != (only / 2) % 2) continue;
      const double th1 = t1[static_cast<std::size_t>(s)];
      const double th2 = t2[static_cast<std::size_t>(s)];
      double s1 = 0.0;
      double c1 = 0.0;
      double s2 = 0.0;
      double c2 = 0.0;
      detail::fast_sin_cos2(th1, th2, s1, c1, s2, c2);
      const Vec3 r36_a5 = r36_times(a, r06_a5, s3, c3, s2, c2, s1, c1);
      std::array<double, 2> q5_both;
      const bool feas4 = detail::sp4_angle_pair_clamped(a[3], a[4], a[5], a[3].dot(r36_a5), tol, q5_both);
      const bool ok = feas3 && feas2 && feas4;
      Vec3 r36t_a3 = Vec3::Zero();
      if (!valid_only) {
        r36t_a3 = r36t_times(a, pr.r_06, rotate_sc(a[2], s3, c3, a[3]), s2, c2, s1, c1);
      }
      std::array<double, 2> s5s{}, c5s{};
      if (!valid_only) pair_sin_cos(q5_both, only < 0 ? -1 : only % 2, s5s, c5s);
      for (int w = 0; w < 2; ++w) {
        if (only >= 0 && w != only % 2) continue;
        const auto slot = static_cast<std::size_t>(4 * e + 2 * s + w);
        ev.valid[slot] = ok;
        if (valid_only) continue;
        const double th5 = q5_both[static_cast<std::size_t>(w)];
        const double s5 = s5s[static_cast<std::size_t>(w)];
        const double c5 = c5s[static_cast<std::size_t>(w)];
        const Vec3 a5_mid = rotate_sc(a[4], s5, c5, a[5]);
        double th4 = detail::sp1_angle_or_zero(a[3], a5_mid, r36_a5);
        double th6 = detail::sp1_angle_or_zero(-a[5], rotate_sc(a[4], -s5, c5, a[3]), r36t_a3);
        if (a[3].cross(a5_mid).norm() <= 1e-9) {
          // Wrist lock: joints 4 and 6 turn about one axis; put all on 4.
          // r36 r45^T a[4] is r36 a[4], as r45 turns about a[4].
          th4 = detail::sp1_angle_or_zero(a[3], a[4], r36_times(a, pr.r_06 * a[4], s3, c3, s2, c2, s1, c1));
          th6 = 0.0;
        }
        ev.q[slot] = {th6, th5, th4, th3, th2, th1, q6};
      }
    }
  }
  return ev;
}

}  // namespace sh_detail

}  // namespace vemo
