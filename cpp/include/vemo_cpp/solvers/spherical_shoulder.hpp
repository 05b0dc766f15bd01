// Seven-joint arms whose first three axes meet (a spherical shoulder): the
// reversed six-joint geometry as a function of the last joint's angle, its
// closed-form branches in fixed slots, branch tracking, the core solve, the
// searches inside the joint limits and the full solve.
#pragma once

#include <Eigen/Core>
#include <Eigen/LU>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "vemo_cpp/finalize.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/solvers/full_solve_stages.hpp"
#include "vemo_cpp/sp6.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

// Column j of `coef` holds coef(0, j) cos q + coef(1, j) sin q + coef(2, j)
// of the last joint's angle q: reversed axes in 0..17, reversed offsets in
// 18..35, the reversed tool offset in 36..38 and the reversed home rotation,
// row-major, in 39..47. Supplied by the caller.
struct SphericalShoulderConsts {
  Eigen::Matrix<double, 3, 48> coef = Eigen::Matrix<double, 3, 48>::Zero();
};

namespace sh_detail {

using Coef = Eigen::Matrix<double, 3, 48>;
// A seven-joint vector: indices 0..5 the closed-form joints, 6 the free one.
using Q7 = std::array<double, 7>;

// The six-joint chain read from the tool towards the base at one free-joint
// angle, in product-of-exponentials form.
struct Geom {
  std::array<Vec3, 6> axes;   // unit when non-zero
  std::array<Vec3, 6> our_p;  // offset into each reversed joint
  Vec3 tool;                  // reversed joint 6 to the reversed tool point
  Mat3 r_home;                // reversed tool rotation at zero angles
};

// Closed-form solutions in the eight slots elbow*4 + shoulder*2 + wrist.
struct SlotEval {
  std::array<Q7, 8> q{};
  std::array<bool, 8> valid{};
  bool shoulder_free = false;  // shoulder_degenerate at this angle
};

inline Geom eval_geom(const Coef& coef, double q6) {
  double s = 0.0;
  double c = 0.0;
  detail::fast_sin_cos(q6, s, c);
  // Column-major: column j is coef(0..2, j), contiguous. All 48 values in
  // one pass (the searches evaluate the geometry at every sample).
  std::array<double, 48> v;
  const double* d = coef.data();
  for (std::size_t j = 0; j < 48; ++j) v[j] = c * d[3 * j] + s * d[3 * j + 1] + d[3 * j + 2];
  const auto col = [&v](int j) { return v[static_cast<std::size_t>(j)]; };
  const auto vec3 = [&col](int j) { return Vec3(col(j), col(j + 1), col(j + 2)); };
  Geom g;
  for (int j = 0; j < 6; ++j) {
    Vec3 a = vec3(3 * j);
    const double n2 = a.squaredNorm();
    if (n2 > 0.0) a /= std::sqrt(n2);
    g.axes[static_cast<std::size_t>(j)] = a;
    g.our_p[static_cast<std::size_t>(j)] = vec3(18 + 3 * j);
  }
  g.tool = vec3(36);
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) g.r_home(r, k) = col(39 + 3 * r + k);
  }
  return g;
}

inline Mat3 rot(const Vec3& k, double th) {
  double s = 0.0;
  double c = 0.0;
  detail::fast_sin_cos(th, s, c);
  return detail::rotation_matrix_sc(k, s, c);
}

// Subproblem 1 without a flag; 0 when p lies (nearly) along the axis. The
// slot searches take several per evaluation, hence fast_atan2.
inline double sp1_both(const Vec3& k, const Vec3& p, const Vec3& q) {
  const Vec3 kxp = k.cross(p);
  if (kxp.norm() <= 1e-9 * p.norm()) return 0.0;
  const auto [y, x] = detail::sp1_atan2_args(k, kxp, q);
  return detail::fast_atan2(y, x);
}

// Subproblem 4 with always two roots phi + delta, phi - delta (equal at
// tangency); the ratio is clamped, so an infeasible equation still yields
// the nearest angles.
inline bool sp4_both(const Vec3& h, const Vec3& k, const Vec3& p, double d, const Tolerances& tol,
                     std::array<double, 2>& out) {
  const double cc = k.dot(h) * k.dot(p);
  const double a = h.dot(p) - cc;
  const double b = h.dot(k.cross(p));
  const double r = std::hypot(a, b);
  const double rhs = d - cc;
  double ratio = 0.0;
  if (r > 1e-12) {
    ratio = std::clamp(rhs / r, -1.0, 1.0);
    if (ratio >= 0.999999999999999) ratio = 1.0;
    if (ratio <= -0.999999999999999) ratio = -1.0;
  }
  const double delta = std::acos(ratio);
  const double phi = detail::fast_atan2(b, a);
  out = {phi + delta, phi - delta};
  return std::abs(rhs) - r <= tol.feasibility && r * r >= tol.degeneracy * tol.degeneracy;
}

// Subproblem 2 with always two pairs, through za (+gamma) then zb (-gamma);
// with `which` 0 or 1 only that pair (the other stays 0), for the searches
// along one slot.
inline bool sp2_both(const Vec3& k1, const Vec3& k2, const Vec3& p, const Vec3& q,
                     const Tolerances& tol, std::array<double, 2>& t1, std::array<double, 2>& t2,
                     int which = -1) {
  const double c = k1.dot(k2);
  const double s_sq = 1.0 - c * c;
  const double safe = s_sq > tol.degeneracy ? s_sq : 1.0;
  const double d1 = k1.dot(p);
  const double d2 = k2.dot(q);
  const double alpha = (d1 - c * d2) / safe;
  const double beta = (d2 - c * d1) / safe;
  const Vec3 kxk = k1.cross(k2);
  const double pp = p.squaredNorm();
  const double qq = q.squaredNorm();
  double gss = (pp + qq) / 2.0 - alpha * alpha - beta * beta - 2.0 * alpha * beta * c;
  if (std::abs(gss) <= 1e-15 * std::max(pp, qq)) gss = 0.0;
  const bool feasible = std::abs(pp - qq) <= tol.feasibility && gss >= -tol.feasibility &&
                        s_sq >= tol.degeneracy;
  const double gamma = std::sqrt(std::max(gss, 0.0) / safe);
  const Vec3 base = alpha * k1 + beta * k2;
  t1 = {0.0, 0.0};
  t2 = {0.0, 0.0};
  for (std::size_t w = 0; w < 2; ++w) {
    if (which >= 0 && static_cast<std::size_t>(which) != w) continue;
    const Vec3 z = w == 0 ? Vec3(base + gamma * kxk) : Vec3(base - gamma * kxk);
    t1[w] = sp1_both(k1, p, z);
    t2[w] = sp1_both(k2, q, z);
  }
  return feasible;
}

// Equal after rounding each entry times 1e6 to the nearest integer (halves
// away from zero, as std::round). The rounded values are compared as doubles: converting
// NaN or huge values to an integer is unspecified, while NaN simply never
// compares equal.
inline bool round6_equal(const Q7& a, const Q7& b) {
  for (std::size_t i = 0; i < 7; ++i) {
    if (!(detail::round_nearest(a[i] * 1e6) == detail::round_nearest(b[i] * 1e6))) return false;
  }
  return true;
}

// Equal modulo whole turns: every wrapped difference within tol. The samples
// at -pi and pi of joint 7 give the same configurations this way.
inline bool same_mod_turns(const Q7& a, const Q7& b, double tol) {
  // Joint 7 first, without a full wrap: rows of different samples differ
  // there, so the duplicate scans usually stop at this test.
  const double d6 = a[6] - b[6];
  if (!(std::abs(d6 - feasible::kTwoPi * std::nearbyint(d6 / feasible::kTwoPi)) <= tol)) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (!(std::abs(feasible::wrap(a[i] - b[i])) <= tol)) return false;
  }
  return true;
}

// The duplicate test of the unrefined searches: equal after rounding to
// 1e-6, or within 1e-6 modulo whole turns. Either needs every entry equal or
// within 2e-6 of the other's modulo whole turns, which most pairs fail on
// their first entry, before any rounding.
inline bool plain_duplicate(const Q7& a, const Q7& b) {
  for (std::size_t i = 0; i < 7; ++i) {
    if (a[i] == b[i]) continue;
    if (!(std::abs(feasible::wrap(a[i] - b[i])) <= 2e-6)) return false;
  }
  return round6_equal(a, b) || same_mod_turns(a, b, 1e-6);
}

// Every wrapped joint difference within 1e-3: the duplicate test of the
// refined searches.
inline bool within_1e3_wrapped(const Q7& a, const Q7& b) {
  for (std::size_t i = 0; i < 7; ++i) {
    if (!(std::abs(feasible::wrap(a[i] - b[i])) <= 1e-3)) return false;
  }
  return true;
}

// The rows kept so far by a duplicate scan, indexed by joint 7 wrapped into
// [-pi, pi). Rows whose joint 7 differ by more than `gate` modulo whole turns
// are never duplicates under the tests of this file (each needs joint 7
// within 1e-6 or 1e-3, plainly, modulo turns or after rounding to 1e-6), so
// any() runs the full test only on the rows whose key lies within the gate:
// those of one joint-7 sample, and of the samples at -pi and pi. Rows with a
// NaN joint 7 are kept but never match.
class RowIndex {
 public:
  // Room for the rows of a typical solve (16 samples of up to eight slots)
  // from the start.
  explicit RowIndex(double tol) : gate_(2.0 * tol + 1e-9) {
    rows_.reserve(128);
    keys_.reserve(128);
  }

  template <typename Same>
  bool any(const Q7& q, const Same& same) const {
    const double w = feasible::wrap(q[6]);
    if (std::isnan(w)) return false;
    const auto in = [&](double lo, double hi) {
      auto it = std::lower_bound(keys_.begin(), keys_.end(), Key{lo, 0});
      for (; it != keys_.end() && it->w <= hi; ++it) {
        if (same(q, rows_[it->row])) return true;
      }
      return false;
    };
    const double pi = feasible::kPi;
    const double two_pi = feasible::kTwoPi;
    if (in(w - gate_, w + gate_)) return true;
    if (w - gate_ < -pi && in(w + two_pi - gate_, pi)) return true;
    return w + gate_ >= pi && in(-pi, w - two_pi + gate_);
  }

  void push(const Q7& q) {
    rows_.push_back(q);
    const Key k{feasible::wrap(q[6]), rows_.size() - 1};
    if (std::isnan(k.w)) return;
    keys_.insert(std::upper_bound(keys_.begin(), keys_.end(), k), k);
  }

 private:
  struct Key {
    double w;
    std::size_t row;
    bool operator<(const Key& o) const { return w < o.w; }
  };
  double gate_;
  std::vector<Q7> rows_;
  std::vector<Key> keys_;  // ascending by w
};

inline std::vector<double> linspace(double a, double b, int n) {
  std::vector<double> out(static_cast<std::size_t>(n));
  const double step = (b - a) / (n - 1);
  for (int k = 0; k + 1 < n; ++k) out[static_cast<std::size_t>(k)] = a + k * step;
  out[static_cast<std::size_t>(n - 1)] = b;
  return out;
}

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
  for (const double th3 : t3.angles) {
    double s3 = 0.0;
    double c3 = 0.0;
    detail::fast_sin_cos(th3, s3, c3);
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
      detail::fast_sin_cos(th1, s1, c1);
      detail::fast_sin_cos(th2, s2, c2);
      const Vec3 r36_a5 = r36_times(a, r06_a5, s3, c3, s2, c2, s1, c1);
      const Vec3 r36t_a3 = r36t_times(a, pr.r_06, r3_a3, s2, c2, s1, c1);
      const Sp4Result t5 = sp4<detail::FastAtan2>(a[3], a[4], a[5], a[3].dot(r36_a5), tol);
      for (const double th5 : t5.angles) {
        if (out.n == out.q.size()) break;
        double s5 = 0.0;
        double c5 = 0.0;
        detail::fast_sin_cos(th5, s5, c5);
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
  const bool feas3 = sp4_both(-pr.p2, a[2], pr.p3, d3, tol, q3_both);
  const Vec3 r06_a5 = pr.r_06 * a[5];
  for (int e = 0; e < 2; ++e) {
    if (only >= 0 && e != only / 4) continue;
    const double th3 = q3_both[static_cast<std::size_t>(e)];
    double s3 = 0.0;
    double c3 = 0.0;
    detail::fast_sin_cos(th3, s3, c3);
    const Vec3 sp2_arg = pr.p2 + rotate_sc(a[2], s3, c3, pr.p3);
    std::array<double, 2> t1, t2;
    const bool feas2 =
        sp2_both(-a[0], a[1], pr.p_16, sp2_arg, tol, t1, t2, only >= 0 ? (only / 2) % 2 : -1);
    for (int s = 0; s < 2; ++s) {
      if (only >= 0 && s != (only / 2) % 2) continue;
      const double th1 = t1[static_cast<std::size_t>(s)];
      const double th2 = t2[static_cast<std::size_t>(s)];
      double s1 = 0.0;
      double c1 = 0.0;
      double s2 = 0.0;
      double c2 = 0.0;
      detail::fast_sin_cos(th1, s1, c1);
      detail::fast_sin_cos(th2, s2, c2);
      const Vec3 r36_a5 = r36_times(a, r06_a5, s3, c3, s2, c2, s1, c1);
      std::array<double, 2> q5_both;
      const bool feas4 = sp4_both(a[3], a[4], a[5], a[3].dot(r36_a5), tol, q5_both);
      const bool ok = feas3 && feas2 && feas4;
      Vec3 r36t_a3 = Vec3::Zero();
      if (!valid_only) {
        r36t_a3 = r36t_times(a, pr.r_06, rotate_sc(a[2], s3, c3, a[3]), s2, c2, s1, c1);
      }
      for (int w = 0; w < 2; ++w) {
        if (only >= 0 && w != only % 2) continue;
        const auto slot = static_cast<std::size_t>(4 * e + 2 * s + w);
        ev.valid[slot] = ok;
        if (valid_only) continue;
        const double th5 = q5_both[static_cast<std::size_t>(w)];
        double s5 = 0.0;
        double c5 = 0.0;
        detail::fast_sin_cos(th5, s5, c5);
        const Vec3 a5_mid = rotate_sc(a[4], s5, c5, a[5]);
        double th4 = sp1_both(a[3], a5_mid, r36_a5);
        double th6 = sp1_both(-a[5], rotate_sc(a[4], -s5, c5, a[3]), r36t_a3);
        if (a[3].cross(a5_mid).norm() <= 1e-9) {
          // Wrist lock: joints 4 and 6 turn about one axis; put all on 4.
          // r36 r45^T a[4] is r36 a[4], as r45 turns about a[4].
          th4 = sp1_both(a[3], a[4], r36_times(a, pr.r_06 * a[4], s3, c3, s2, c2, s1, c1));
          th6 = 0.0;
        }
        ev.q[slot] = {th6, th5, th4, th3, th2, th1, q6};
      }
    }
  }
  return ev;
}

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

// The range of joint 7 that the in-limits searches sweep: its own pair when
// that is narrower than a turn, otherwise one turn (results are placed into
// the pair by whole turns).
inline std::array<double, 2> sweep_range(double lo, double hi) {
  if (hi - lo < feasible::kTwoPi) return {lo, hi};
  return {-feasible::kPi, feasible::kPi};
}

// How far the reversed chain that `coef` describes misses the inverse of the
// chain's forward kinematics, relative to the pose's size, at two generic
// configurations (largest Frobenius error): near rounding for coefficients
// built from this chain, of the order of the link lengths for another arm's.
inline double coef_chain_mismatch(const JointConsts<7>& c, const Coef& coef) {
  static constexpr std::array<Q7, 2> kProbe{{{0.3, -0.6, 0.9, 1.2, -0.5, 0.7, 0.8},
                                             {-1.1, 0.4, -2.3, -0.7, 1.9, -1.4, -2.6}}};
  double worst = 0.0;
  for (const Q7& q : kProbe) {
    const Geom g = eval_geom(coef, q[6]);
    Mat3 r = Mat3::Identity();
    Vec3 t = Vec3::Zero();
    for (std::size_t j = 0; j < 6; ++j) {
      t += r * g.our_p[j];
      r = r * rot(g.axes[j], q[5 - j]);
    }
    t += r * g.tool;
    Pose rev = Pose::Identity();
    rev.block<3, 3>(0, 0) = r * g.r_home;
    rev.block<3, 1>(0, 3) = t;
    const JointVec<7> qv = Eigen::Map<const JointVec<7>>(q.data());
    const Pose inv = fk<7>(c, qv).inverse();
    const double err = (rev - inv).norm() / (1.0 + inv.norm());
    worst = std::isnan(err) ? err : std::max(worst, err);
    if (std::isnan(worst)) return worst;
  }
  return worst;
}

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

inline JointVec<7> to_vec(const Q7& q) { return Eigen::Map<const JointVec<7>>(q.data()); }

inline Q7 to_q7(const JointVec<7>& v) {
  Q7 q;
  for (std::size_t i = 0; i < 7; ++i) q[i] = v[static_cast<Eigen::Index>(i)];
  return q;
}

}  // namespace sh_detail

// Samples the free joint 16 times over each reachable interval (and over
// each narrow window of reach on its own) and keeps every closed-form
// solution that reproduces T (residual at most 1e-10; polished: refined when
// it does not), without duplicates modulo whole turns, in discovery order. A
// residual that is not a number never passes.
inline std::vector<Solution<7>> spherical_shoulder_core(const JointConsts<7>& c,
                                                        const SphericalShoulderConsts& sh,
                                                        const Pose& T, bool polished,
                                                        int refinement_max_iters) {
  using sh_detail::Q7;
  constexpr double kAccept = 1e-10;
  const Tolerances tol;
  const Pose t_rev = T.inverse();
  // One reading of the chain for every candidate's forward kinematics; the
  // candidates of one sample share joint 7 and often joints 5 and 4.
  const detail::FkPlan<7> plan = detail::fk_plan<7>(c);
  detail::JointSinCos<7> sc;
  std::vector<Solution<7>> out;
  out.reserve(128);
  sh_detail::RowIndex seen(polished ? 1e-3 : 1e-6);
  for (const auto& iv : sh_detail::sample_intervals(sh.coef, t_rev, -M_PI, M_PI)) {
    for (int k = 0; k < 16; ++k) {
      const double q6 = iv[0] + (k * (iv[1] - iv[0])) / 15;
      sh_detail::BranchTrig trig;
      // Unrefined, a candidate that certainly misses T is never kept.
      const sh_detail::Branches cands =
          sh_detail::closed_branches(sh.coef, t_rev, q6, tol, &trig, !polished);
      for (std::size_t b = 0; b < cands.size(); ++b) {
        JointVec<7> qc = sh_detail::to_vec(cands[b]);
        // Every joint's sine and cosine from the decomposition.
        sc.update(c.type, qc, 0x7fu, trig.s[b].data(), trig.c[b].data());
        double resid = (detail::fk_planned<7>(plan, qc, sc) - T).norm();
        if (polished && !(resid <= kAccept)) {
          const auto r = detail::lm_refine_planned<7>(plan, qc, T, kAccept, refinement_max_iters,
                                                      2.0, 2, 1e-9);
          if (!r) continue;
          qc = r->first;
          resid = r->second;
        }
        if (!(resid <= kAccept)) continue;
        const Q7 qa = sh_detail::to_q7(qc);
        const bool dup = polished ? seen.any(qa, sh_detail::within_1e3_wrapped)
                                  : seen.any(qa, sh_detail::plain_duplicate);
        if (dup) continue;
        seen.push(qa);
        Solution<7> sol;
        sol.q = qc;
        sol.fk_residual = resid;
        sol.refinement = polished ? Refinement::Lm : Refinement::None;
        out.push_back(sol);
      }
    }
  }
  return out;
}

// The limit pairs of the seven joints, (-pi, pi) where a joint has none;
// entry 6 is the range of the free joint.
using ShLimits = std::array<std::array<double, 2>, 7>;

inline ShLimits sh_limits(const JointLimits<7>& lim) { return minimax::limit_pairs(lim); }

namespace sh_detail {

// v moved by whole turns next to the middle of [lo, hi]; with an infinite
// end (no middle) it is kept when inside and otherwise moved by the fewest
// turns that bring it in.
inline double place_by_turns(double v, double lo, double hi) {
  const double mid = 0.5 * (lo + hi);
  if (std::isfinite(mid)) return feasible::to_limits(v, lo, hi);
  const double two_pi = feasible::kTwoPi;
  if (v < lo) return v + two_pi * std::ceil((lo - v) / two_pi);
  if (v > hi) return v - two_pi * std::ceil((v - hi) / two_pi);
  return v;
}

// Each joint (each revolute one when the chain is given) moved by whole turns
// next to the middle of its pair; true when every joint then lies within its
// pair (1e-9 slack). NaN never does.
inline bool shift_into(Q7& q, const ShLimits& limits, const JointConsts<7>* c = nullptr) {
  bool in_lim = true;
  for (std::size_t i = 0; i < 7; ++i) {
    if (c == nullptr || c->type[i] == JointType::Revolute) {
      q[i] = place_by_turns(q[i], limits[i][0], limits[i][1]);
    }
    in_lim = in_lim && limits[i][0] - 1e-9 <= q[i] && q[i] <= limits[i][1] + 1e-9;
  }
  return in_lim;
}

// Along [a, b]: tracks the solution curves, finds where joints 0..5 stay in
// their limits on each, and solves in closed form at the middle of every such
// arc (all branches there, not only the curve's own). Results are shifted
// onto the limits by whole turns; duplicates are left to the callers.
inline std::vector<Q7> solutions_in_interval(const JointConsts<7>& c, const Coef& coef,
                                             const Pose& t_rev, const Pose& T, double a, double b,
                                             const ShLimits& limits, const Tolerances& tol) {
  static const std::vector<int> kSwept{0, 1, 2, 3, 4, 5};
  const std::vector<double> grid = linspace(a, b, 180);
  const auto curves = track_branches(branches_grid(coef, t_rev, grid, tol), grid);
  std::vector<Q7> out;
  for (const TrackedCurve& cv : curves) {
    const auto q_scalar = [&cv](double t) { return interp_curve(cv, t); };
    for (const auto& arc : feasible::feasible_arcs_bounded(q_scalar, kSwept, limits, cv.g)) {
      const double q6c = (arc.first + arc.second) / 2.0;
      for (Q7 q : closed_branches(coef, t_rev, q6c, tol)) {
        if (shift_into(q, limits) && (fk<7>(c, to_vec(q)) - T).norm() <= 1e-10) out.push_back(q);
      }
    }
  }
  return out;
}

// The validity intervals of the eight slots over [a, b]: a 180-point scan of
// the flags, boundaries bisected to 1e-10 from the valid side, probes 1e-7 on
// either side of every boundary for islands narrower than a grid cell, then
// sorted and merged (intervals at least 2e-7 apart).
using SlotDomains = std::array<std::vector<std::array<double, 2>>, 8>;

inline SlotDomains slot_domains(const Coef& coef, const Pose& t_rev, const Tolerances& tol,
                                double a, double b) {
  constexpr int kN = 180;
  const auto flags = [&](double t) { return slot_eval(coef, t_rev, t, tol, true).valid; };
  std::array<double, kN> grid;
  std::array<std::array<bool, 8>, kN> valid;
  for (int i = 0; i < kN; ++i) {
    grid[static_cast<std::size_t>(i)] = i * (b - a) / (kN - 1) + a;
    valid[static_cast<std::size_t>(i)] = flags(grid[static_cast<std::size_t>(i)]);
  }
  const auto valid_at = [&](double t, int slot) {
    return slot_eval(coef, t_rev, t, tol, true, slot).valid[static_cast<std::size_t>(slot)];
  };
  const auto refine = [&valid_at](double t_in, double t_out, int slot) {
    while (std::abs(t_out - t_in) > 1e-10) {
      const double mid = (t_in + t_out) / 2.0;
      // Far from zero (a joint-7 range placed many turns out) neighbouring
      // doubles lie more than 1e-10 apart: stop once the midpoint is an end.
      if (mid == t_in || mid == t_out) break;
      if (valid_at(mid, slot)) {
        t_in = mid;
      } else {
        t_out = mid;
      }
    }
    return t_in;
  };
  const auto ok = [&valid](int i, int s) {
    return valid[static_cast<std::size_t>(i)][static_cast<std::size_t>(s)];
  };
  const auto at = [&grid](int i) { return grid[static_cast<std::size_t>(i)]; };

  SlotDomains dom;
  for (int s = 0; s < 8; ++s) {
    auto& d = dom[static_cast<std::size_t>(s)];
    int i = 0;
    while (i < kN) {
      if (!ok(i, s)) {
        ++i;
        continue;
      }
      int j = i;
      while (j + 1 < kN && ok(j + 1, s)) ++j;
      const double lo = i == 0 ? at(0) : refine(at(i), at(i - 1), s);
      const double hi = j == kN - 1 ? at(kN - 1) : refine(at(j), at(j + 1), s);
      d.push_back({lo, hi});
      i = j + 1;
    }
  }

  std::vector<double> bounds;
  for (const auto& d : dom) {
    for (const auto& iv : d) {
      bounds.push_back(iv[0]);
      bounds.push_back(iv[1]);
    }
  }
  const double cell_w = (b - a) / (kN - 1);
  for (int s = 0; s < 8; ++s) {
    auto& d = dom[static_cast<std::size_t>(s)];
    for (const double x : bounds) {
      for (const double t : {x - 1e-7, x + 1e-7}) {
        if (!(a < t && t < b)) continue;
        bool covered = false;
        for (const auto& iv : d) covered = covered || (iv[0] - 2e-7 <= t && t <= iv[1] + 2e-7);
        if (covered || !valid_at(t, s)) continue;
        const int cell = std::min(static_cast<int>((t - a) / cell_w), kN - 2);
        if (ok(cell, s) || ok(cell + 1, s)) continue;
        d.push_back({refine(t, at(cell), s), refine(t, at(cell + 1), s)});
      }
    }
  }

  for (auto& d : dom) {
    std::sort(d.begin(), d.end(),
              [](const std::array<double, 2>& x, const std::array<double, 2>& y) { return x[0] < y[0]; });
    std::vector<std::array<double, 2>> merged;
    for (const auto& iv : d) {
      if (!merged.empty() && iv[0] <= merged.back()[1] + 2e-7) {
        merged.back()[1] = std::max(merged.back()[1], iv[1]);
      } else {
        merged.push_back(iv);
      }
    }
    d = std::move(merged);
  }
  return dom;
}

// Row `slot` of the closed form at t; NaN where the slot has no solution or
// the shoulder is degenerate, so that searches along it see no curve there.
inline Q7 slot_row(const Coef& coef, const Pose& t_rev, int slot, double t, const Tolerances& tol) {
  Q7 q;
  q.fill(std::numeric_limits<double>::quiet_NaN());
  const SlotEval ev = slot_eval(coef, t_rev, t, tol, false, slot);
  const auto s = static_cast<std::size_t>(slot);
  if (ev.valid[s] && !ev.shoulder_free) q = ev.q[s];
  return q;
}

// Along [a, b], slot by slot over each slot's validity intervals: where joints
// 0..5 stay in their limits, the slot's own row at the middle of every such
// arc, shifted onto the limits by whole turns and checked by forward
// kinematics. Finds the stretches near the end of a branch that tracking on
// a fixed grid cuts short; duplicates are left to the callers.
inline std::vector<Q7> slot_solutions(const JointConsts<7>& c, const Coef& coef, const Pose& t_rev,
                                      const Pose& T, double a, double b, const ShLimits& limits,
                                      const Tolerances& tol) {
  static const std::vector<int> kSwept{0, 1, 2, 3, 4, 5};
  std::vector<Q7> out;
  const SlotDomains dom = slot_domains(coef, t_rev, tol, a, b);
  for (int s = 0; s < 8; ++s) {
    const auto row = [&](double t) { return slot_row(coef, t_rev, s, t, tol); };
    for (const auto& iv : dom[static_cast<std::size_t>(s)]) {
      const std::vector<double> grid = linspace(iv[0], iv[1], 180);
      for (const auto& arc : feasible::feasible_arcs_bounded(row, kSwept, limits, grid)) {
        Q7 q = row(0.5 * (arc.first + arc.second));
        if (shift_into(q, limits) && (fk<7>(c, to_vec(q)) - T).norm() <= 1e-10) out.push_back(q);
      }
    }
  }
  return out;
}

// Index of the first solution within 1e-3 of q in every wrapped joint, or -1.
inline int first_close(const std::vector<Solution<7>>& sols, const JointVec<7>& q) {
  for (std::size_t j = 0; j < sols.size(); ++j) {
    bool close = true;
    for (int i = 0; i < 7 && close; ++i) {
      close = std::abs(detail::wrap_pi(q[i] - sols[j].q[i])) <= 1e-3;
    }
    if (close) return static_cast<int>(j);
  }
  return -1;
}

}  // namespace sh_detail

// Closed-form solutions inside the limits, found along the tracked branches
// and along each slot's validity intervals, over joint 7's own range (one
// turn when its pair is a turn or wider); unrefined, placed by whole turns,
// without duplicates (1e-6 rounding, or modulo whole turns).
inline std::vector<Solution<7>> spherical_shoulder_resolve_in_limits(
    const JointConsts<7>& c, const SphericalShoulderConsts& sh, const Pose& T,
    const ShLimits& limits) {
  using sh_detail::Q7;
  const Tolerances tol;
  const Pose t_rev = T.inverse();
  std::vector<Solution<7>> out;
  sh_detail::RowIndex seen(1e-6);
  const detail::FkPlan<7> plan = detail::fk_plan<7>(c);
  const auto keep = [&](const Q7& q) {
    if (seen.any(q, sh_detail::plain_duplicate)) return;
    seen.push(q);
    Solution<7> sol;
    sol.q = sh_detail::to_vec(q);
    sol.fk_residual = (detail::fk_planned<7>(plan, sol.q) - T).norm();
    out.push_back(sol);
  };
  const auto range = sh_detail::sweep_range(limits[6][0], limits[6][1]);
  for (const auto& iv : sh_detail::sample_intervals(sh.coef, t_rev, range[0], range[1])) {
    for (const Q7& q :
         sh_detail::solutions_in_interval(c, sh.coef, t_rev, T, iv[0], iv[1], limits, tol)) {
      keep(q);
    }
    for (const Q7& q : sh_detail::slot_solutions(c, sh.coef, t_rev, T, iv[0], iv[1], limits, tol)) {
      keep(q);
    }
  }
  return out;
}

// The polished search: every slot at 16 samples per reachable interval of the
// whole circle, refined when needed and kept when inside the limits after a
// whole-turn shift of each joint (as the finalisation would place it), then
// what the plain search finds along the arcs between the samples, refined
// where needed; duplicates within 1e-3 keep the smaller residual. Every row
// is marked as refined.
inline std::vector<Solution<7>> spherical_shoulder_polished_resolve_in_limits(
    const JointConsts<7>& c, const SphericalShoulderConsts& sh, const Pose& T,
    const ShLimits& limits) {
  using sh_detail::Q7;
  constexpr double kAccept = 1e-10;
  const Tolerances tol;
  const Pose t_rev = T.inverse();
  std::vector<Solution<7>> kept;
  const detail::FkPlan<7> plan = detail::fk_plan<7>(c);
  const auto refine_keep = [&](const JointVec<7>& q0) {
    JointVec<7> qc = q0;
    double resid = (detail::fk_planned<7>(plan, qc) - T).norm();
    if (!(resid <= kAccept)) {
      const auto r = detail::lm_refine_planned<7>(plan, qc, T, kAccept, 30, 2.0, 2, 1e-9);
      if (!r || !(r->second <= kAccept)) return;
      qc = r->first;
      resid = r->second;
    }
    Q7 qw = sh_detail::to_q7(qc);
    if (!sh_detail::shift_into(qw, limits, &c)) return;
    Solution<7> sol;
    sol.q = sh_detail::to_vec(qw);
    sol.fk_residual = resid;
    sol.refinement = Refinement::Lm;
    kept.push_back(sol);
  };
  for (const auto& iv : sh_detail::sample_intervals(sh.coef, t_rev, -M_PI, M_PI)) {
    const std::vector<double> grid = sh_detail::linspace(iv[0], iv[1], 16);
    for (const auto& rows : sh_detail::branches_grid(sh.coef, t_rev, grid, tol)) {
      for (const Q7& row : rows) refine_keep(sh_detail::to_vec(row));
    }
  }
  for (const Solution<7>& s : spherical_shoulder_resolve_in_limits(c, sh, T, limits)) {
    refine_keep(s.q);
  }
  std::vector<Solution<7>> out;
  for (const Solution<7>& cand : kept) {
    const int dup = sh_detail::first_close(out, cand.q);
    if (dup < 0) {
      out.push_back(cand);
    } else if (cand.fk_residual < out[static_cast<std::size_t>(dup)].fk_residual) {
      out[static_cast<std::size_t>(dup)] = cand;
    }
  }
  return out;
}

namespace sh_detail {

// Configurations along the slots that touch the limits, for when nothing lies
// strictly inside them: the minima of the worst violation along each slot of
// each reachable interval of [lo, hi] (the whole range when none is), placed
// onto the limits directly (exact_chart) or after the minimax walk.
inline std::vector<Solution<7>> contacts(const JointConsts<7>& c, const JointLimits<7>& lim,
                                         const Coef& coef, const Pose& T, double lo, double hi,
                                         const ShLimits& limits, double fk_atol,
                                         bool exact_chart) {
  struct Minimum {
    double v;
    int slot;
    double t;
  };
  const Tolerances tol;
  const Pose t_rev = T.inverse();
  const auto slot_q = [&](int slot, double t) { return slot_row(coef, t_rev, slot, t, tol); };
  auto ivs = sample_intervals(coef, t_rev, lo, hi);
  if (ivs.empty()) ivs.push_back({lo, hi});
  std::vector<Minimum> minima;
  for (const auto& iv : ivs) {
    const std::vector<double> grid = linspace(iv[0], iv[1], 180);
    for (int slot = 0; slot < 8; ++slot) {
      const auto chart = [&](double t) { return slot_q(slot, t); };
      for (const auto& tv : minimax::chart_minima(chart, grid, limits, false, minimax::kAllJoints)) {
        minima.push_back({tv.second, slot, tv.first});
      }
    }
  }
  std::sort(minima.begin(), minima.end(), [](const Minimum& a, const Minimum& b) {
    if (a.v != b.v) return a.v < b.v;
    if (a.slot != b.slot) return a.slot < b.slot;
    return a.t < b.t;
  });
  std::vector<Solution<7>> kept;
  for (const Minimum& m : minima) {
    if (exact_chart && !(m.v <= 1e-6)) break;
    const Q7 q = slot_q(m.slot, m.t);
    std::optional<Solution<7>> r;
    if (exact_chart) {
      r = minimax::place(c, lim, q, T, limits, fk_atol, Refinement::None);
    } else if (const auto w = minimax::walk(c, to_vec(q), T, limits)) {
      r = minimax::place(c, lim, *w, T, limits, fk_atol, Refinement::Lm);
    }
    if (r) kept.push_back(*r);
  }
  return minimax::dedup(kept, tol.dedup);
}

// The closed-form configuration nearest the seed (largest wrapped joint
// difference) with joint 7 within 0.1 of the seed's own: 21 samples of joint
// 7 over each stretch of reach there (narrow windows on their own) and over
// the 0.01 next to the seed's joint 7, then for
// every slot a golden-section search between the neighbours of its nearest
// sample (next to a straight elbow the two elbow slots meet and the rows
// change fastest, so the slot nearest at the samples need not be nearest
// between them); each joint is moved by whole turns next to the seed. Marked as
// refined, like the seeded track it competes with; nothing when no slot
// there reaches T.
inline std::optional<Solution<7>> nearest_on_slots(const JointConsts<7>& c, const Coef& coef,
                                                   const Pose& T, const JointVec<7>& seed) {
  const Tolerances tol;
  const Pose t_rev = T.inverse();
  const double inf = std::numeric_limits<double>::infinity();
  // A row with a NaN entry (no solution there) is infinitely far.
  const auto gap = [&seed, inf](const Q7& q) {
    double d = 0.0;
    for (std::size_t i = 0; i < 7; ++i) {
      const double x = std::abs(feasible::wrap(q[i] - seed[static_cast<Eigen::Index>(i)]));
      if (std::isnan(x)) return inf;
      d = std::max(d, x);
    }
    return d;
  };
  constexpr int kSamples = 21;
  constexpr double kHalfRange = 0.1;
  struct Best {
    double gap;
    double t;
    double step;
  };
  std::array<Best, 8> per_slot;
  per_slot.fill({inf, 0.0, 0.0});
  // Each stretch of reach, then a finer grid within 0.01 of the seed's own
  // joint 7, where the slots may hold solutions on a stretch narrower than
  // the coarse step (their own subproblems close there, not only the elbow).
  std::vector<std::array<double, 2>> ivs =
      sample_intervals(coef, t_rev, seed[6] - kHalfRange, seed[6] + kHalfRange);
  ivs.push_back({seed[6] - 0.01, seed[6] + 0.01});
  for (const auto& iv : ivs) {
    const double step = (iv[1] - iv[0]) / (kSamples - 1);
    for (int k = 0; k < kSamples; ++k) {
      const double t = iv[0] + k * step;
      const SlotEval ev = slot_eval(coef, t_rev, t, tol, false);
      for (std::size_t sl = 0; sl < 8; ++sl) {
        if (!ev.valid[sl]) continue;
        const double d = gap(ev.q[sl]);
        if (d < per_slot[sl].gap) per_slot[sl] = {d, t, step};
      }
    }
  }
  int best_slot = -1;
  double best = inf;
  double best_t = 0.0;
  for (int sl = 0; sl < 8; ++sl) {
    const Best& b = per_slot[static_cast<std::size_t>(sl)];
    if (!(b.gap < inf)) continue;
    const auto along = [&](double t) { return gap(slot_row(coef, t_rev, sl, t, tol)); };
    const auto g = minimax::golden(along, b.t - b.step, b.t + b.step);
    const double d = std::min(g.second, b.gap);
    if (d < best) {
      best = d;
      best_slot = sl;
      best_t = g.second < b.gap ? g.first : b.t;
    }
  }
  if (best_slot < 0) return std::nullopt;
  const SlotEval ev = slot_eval(coef, t_rev, best_t, tol, false);
  if (!ev.valid[static_cast<std::size_t>(best_slot)]) return std::nullopt;
  Solution<7> sol;
  sol.q = to_vec(ev.q[static_cast<std::size_t>(best_slot)]);
  // Each revolute joint on the seed's own turn, as the seeded track returns it.
  for (int i = 0; i < 7; ++i) {
    if (c.type[static_cast<std::size_t>(i)] == JointType::Revolute) {
      sol.q[i] += feasible::kTwoPi * std::round((seed[i] - sol.q[i]) / feasible::kTwoPi);
    }
  }
  sol.fk_residual = (fk<7>(c, sol.q) - T).norm();
  if (!(sol.fk_residual <= 1e-10)) {
    // Next to a straight elbow the closed form loses digits: polish it.
    const auto r = lm_refine<7>(c, sol.q, T, 1e-10, 20, 2.0, 2, 1e-9);
    if (!r || !(r->second <= 1e-10)) return std::nullopt;
    sol.q = r->first;
    sol.fk_residual = r->second;
  }
  // Like the seeded track, nothing farther than 0.5 from the seed.
  if (!(gap(to_q7(sol.q)) <= 0.5)) return std::nullopt;
  sol.refinement = Refinement::Lm;
  return sol;
}

}  // namespace sh_detail

namespace sh_detail {

// The full solve with the core supplied by the caller: core_of(Tp) returns
// the raw solutions for the target Tp (the first stage and the rescue call
// it, which is what tests count).
template <typename CoreOf>
std::vector<Solution<7>> artifact_solve_with(const CoreOf& core_of, const JointConsts<7>& c,
                                             const SphericalShoulderConsts& sh,
                                             const JointLimits<7>& lim, const Pose& T,
                                             const ArtifactParams<7>& p, bool polished) {
  if (p.has_seed && p.max_solutions == 1) {
    // The seeded track may settle far along the self-motion (near a straight
    // elbow its first steps are long); the closed form next to the seed's own
    // joint 7 competes with it, and the finalisation orders by the seed.
    std::vector<Solution<7>> cands;
    if (auto tracked = seeded_track<7>(c, p.q_seed, T, 1e-10, 20, 0.5)) cands.push_back(*tracked);
    if (auto near = nearest_on_slots(c, sh.coef, T, p.q_seed)) cands.push_back(*near);
    if (!cands.empty()) {
      std::vector<Solution<7>> fast = finalize_solutions<7>(std::move(cands), c, lim, T, p, {});
      if (!fast.empty()) return fast;
    }
  }
  const ShLimits limits = sh_limits(lim);
  const auto core = [&](const Pose& Tp, const JointVec<7>* /*seed*/, bool /*slide*/) {
    return core_of(Tp);
  };
  const std::function<std::vector<Solution<7>>()> in_limits = [&]() {
    // An inverted pair leaves no value inside, even within the limit band:
    // nothing to search for (sampling such a pair can lie many turns out).
    for (int i = 0; i < 7; ++i) {
      if (lim.present[i] && lim.lo[i] - kLimitBand > lim.hi[i] + kLimitBand) {
        return std::vector<Solution<7>>{};
      }
    }
    std::vector<Solution<7>> sols =
        polished ? spherical_shoulder_polished_resolve_in_limits(c, sh, T, limits)
                 : spherical_shoulder_resolve_in_limits(c, sh, T, limits);
    if (!sols.empty()) return sols;
    const auto range = polished ? std::array<double, 2>{-M_PI, M_PI}
                                : sweep_range(limits[6][0], limits[6][1]);
    return contacts(c, lim, sh.coef, T, range[0], range[1], limits, 1e-10, !polished);
  };
  return detail::full_solve_stages<7>(core, c, lim, T, p, detail::KeepRescued{}, in_limits);
}

}  // namespace sh_detail

// The full solve: seeded shortcut (the seeded track against the closed form
// next to the seed), core, the limits with the in-limits search (resolution
// along the branches and slots, then limit contacts), rescue, and the seed,
// winding and count stage. `polished` refines throughout.
inline std::vector<Solution<7>> spherical_shoulder_artifact_solve(const JointConsts<7>& c,
                                                                  const SphericalShoulderConsts& sh,
                                                                  const JointLimits<7>& lim,
                                                                  const Pose& T,
                                                                  const ArtifactParams<7>& p,
                                                                  bool polished) {
  const auto core_of = [&](const Pose& Tp) {
    return spherical_shoulder_core(c, sh, Tp, polished, p.refinement_max_iters);
  };
  return sh_detail::artifact_solve_with(core_of, c, sh, lim, T, p, polished);
}

}  // namespace vemo
