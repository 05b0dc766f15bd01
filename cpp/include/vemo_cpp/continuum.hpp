// Wrist locks of the closed forms (lock tests and the searches that replace a
// locked wrist by representatives of its continuum) and the sliding of roots
// that lie on a continuum of solutions along their self-motion.
#pragma once

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "vemo_cpp/dedup.hpp"
#include "vemo_cpp/finalize.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

// ---------------------------------------------------------------------------
// Wrist locks
// ---------------------------------------------------------------------------

// Result of a lock search. For the three-parallel lock each pair is
// (theta14, q6), the rotation of the parallel trio about h2 and joint 6; for
// the spherical lock each pair is (q4, q6). q1, q5 and reached are set by the
// three-parallel lock only.
struct WristSplit {
  std::array<std::pair<double, double>, 2> pairs{};
  int count = 0;       // valid entries of pairs (1 or 2)
  double q1 = 0.0;     // joint 1 to use with the pairs
  double q5 = 0.0;     // joint 5 to use with the pairs (snapped onto the lock)
  bool reached = false;  // the elbow closes at a pair found (strictly at a probe)
};

// Sine of the angle between two vectors; not-a-number for a zero vector,
// which every caller's comparison treats as an unlocked wrist.
inline double lock_sine(const Vec3& k, const Vec3& p) {
  return std::sqrt(k.cross(p).squaredNorm() / (k.squaredNorm() * p.squaredNorm()));
}

// Subproblem-1 angle taken on one side of a lock: near the lock the
// perpendicular part of p is tiny and its direction unreliable, while
// a4 x p0 is well conditioned; sign (+1 or -1) picks the side.
inline double one_sided(const Vec3& k, const Vec3& a4, const Vec3& p0, const Vec3& q,
                        double sign) {
  return detail::sp1_angle_fast(k, Vec3(sign * a4.cross(p0)), q);
}

// Whether ||q - R(k, theta) p|| = d has two distinct solutions, with a
// relative margin of 1e-9 below tangency.
inline bool sp3_feasible(const Vec3& k, const Vec3& p, const Vec3& q, double d) {
  const double target = 0.5 * (p.dot(p) + q.dot(q) - d * d);
  const double axial = k.dot(p) * k.dot(q);
  const double amp = k.cross(p).norm() * k.cross(q).norm();
  return std::abs(target - axial) <= 0.999999999 * amp;
}

// How far d lies outside [lo, hi], the range of ||q - R(k, theta) p|| over
// theta for a unit k; 0 inside.
inline double sp3_miss(const Vec3& k, const Vec3& p, const Vec3& q, double d) {
  const double s = q.squaredNorm() + p.squaredNorm() - 2.0 * k.dot(q) * k.dot(p);
  const double amp = 2.0 * k.cross(q).norm() * k.cross(p).norm();
  const double lo = std::sqrt(std::max(s - amp, 0.0));
  const double hi = std::sqrt(std::max(s + amp, 0.0));
  return std::max(0.0, std::max(lo - d, d - hi));
}

// Orientation error of a three-parallel wrist: R(h1, q1)^T r_06 against
// R(h2, theta14) R(h5, q5) R(h6, q6), Frobenius norm.
inline double three_parallel_wrist_error(const std::array<Vec3, 6>& axes, const Mat3& r_06,
                                         double q1, double q5, double theta14, double q6) {
  const Mat3 want = rotation_matrix(axes[0], q1).transpose() * r_06;
  const Mat3 got = rotation_matrix(axes[1], theta14) * rotation_matrix(axes[4], q5) *
                   rotation_matrix(axes[5], q6);
  return (want - got).norm();
}

namespace three_parallel_detail {

// How far the elbow distance may miss its reachable range at a point of the
// lock search that no probe found, as at the forward-kinematics gate.
inline constexpr double kElbowGate = 1e-7;

// Up to two trio angles.
struct TrioAngles {
  std::array<double, 2> angles{};
  int count = 0;
};

// Trio angles theta about the unit axis k at which the chord
// ||a - R(k, theta) b|| comes closest to the range of ||q - R(k, t) p|| over
// t: the middle of each arc where it lies inside, otherwise the point of
// nearest approach. The squared chord is the sinusoid c0 - rho cos(theta -
// phi); none for a chord that does not change with theta.
inline TrioAngles closest_elbow_trio_angles(const Vec3& k, const Vec3& a, const Vec3& b,
                                            const Vec3& p, const Vec3& q) {
  TrioAngles out;
  const double ak = a.dot(k);
  const double bk = b.dot(k);
  const double alpha = 2.0 * (a.dot(b) - ak * bk);
  const double beta = 2.0 * a.dot(k.cross(b));
  const double rho = std::hypot(alpha, beta);
  if (!(rho > 0.0)) return out;
  const double c0 = a.squaredNorm() + b.squaredNorm() - 2.0 * ak * bk;
  const double phi = std::atan2(beta, alpha);
  // The reachable range of the squared elbow distance, as in sp3_miss.
  const double s = q.squaredNorm() + p.squaredNorm() - 2.0 * k.dot(q) * k.dot(p);
  const double amp = 2.0 * k.cross(q).norm() * k.cross(p).norm();
  const double lo_sq = std::max(s - amp, 0.0);
  const double hi_sq = s + amp;
  // lo_sq <= c0 - rho cos <= hi_sq, as a range of the cosine.
  const double u_lo = (c0 - hi_sq) / rho;
  const double u_hi = (c0 - lo_sq) / rho;
  if (u_lo > 1.0) {  // too long everywhere: shortest at phi
    out.angles[0] = phi;
    out.count = 1;
  } else if (u_hi < -1.0) {  // too short everywhere: longest at phi + pi
    out.angles[0] = phi + M_PI;
    out.count = 1;
  } else if (u_lo <= u_hi) {
    const double delta = std::acos(0.5 * (std::max(u_lo, -1.0) + std::min(u_hi, 1.0)));
    out.angles[0] = phi + delta;
    out.angles[1] = phi - delta;
    out.count = 2;
  }
  return out;
}

}  // namespace three_parallel_detail

// Lock search of the three-parallel wrist: snaps joint 5 onto the exact lock,
// re-solves joint 1 for it, then on each of the two sides q_free and
// q_free + pi probes joint 6 outwards (65 probes at 2*pi/64 spacing) for the
// first value at which the elbow subproblem is strictly feasible. A side that
// no probe closes takes the closed-form point where the elbow closes, or
// comes within kElbowGate of closing, nearest its start.
inline WristSplit three_parallel_lock(const std::array<Vec3, 6>& axes, const Mat3& r_06,
                                      const Vec3& p_0t, const std::array<Vec3, 7>& p, double q1,
                                      double q5, double q_free) {
  constexpr double kPi = finalize_detail::kPi;
  constexpr double kTwoPi = finalize_detail::kTwoPi;
  const Vec3& h1 = axes[0];
  const Vec3& h2 = axes[1];
  const Vec3& h5 = axes[4];
  const Vec3& h6 = axes[5];

  const Vec3 p_16 = p_0t - p[0] - r_06 * p[6];
  const Vec3 a5_mid = rotation_matrix(h5, q5) * h6;

  // Rotated sixth axis exactly parallel (or anti-parallel) to h2; the sign
  // bit is copied so that -0 picks the anti-parallel lock.
  const double s = std::copysign(1.0, a5_mid.dot(h2));
  q5 += detail::sp1_angle_fast(h5, a5_mid, Vec3(s * h2));
  const Mat3 r_45 = rotation_matrix(h5, q5);

  // Joint 1 from the position chain along h2 for the snapped joint 5, with
  // the default tolerances.
  const double d1 = h2.dot(p[1] + p[2] + p[3] + p[4]) + h2.dot(r_45 * p[5]);
  const Sp4Result roots = sp4(h2, Vec3(-h1), p_16, d1, Tolerances{});
  double best = q1;
  if (!roots.angles.empty()) {
    best = roots.angles[0];
    for (std::size_t i = 1; i < roots.angles.size(); ++i) {
      const double t = roots.angles[i];
      if (std::abs(finalize_detail::wrap_to_pi(t - q1)) <
          std::abs(finalize_detail::wrap_to_pi(best - q1))) {
        best = t;
      }
    }
  }

  const Mat3 r_01 = rotation_matrix(h1, best);
  WristSplit out;
  out.q1 = best;
  out.q5 = q5;
  out.count = 2;
  const Mat3 r_10_06 = r_01.transpose() * r_06;
  const Vec3 p_inner = r_01.transpose() * p_16 - p[1];
  const Vec3 p5_rot = r_45 * p[5];
  const Vec3 elbow_p = -p[3];

  // The trio angle for joint 6 at v, and the elbow chord it leaves.
  auto trio_angle = [&](double v) {
    const Mat3 m = r_10_06 * rotation_matrix(h6, v).transpose() * r_45.transpose();
    return detail::sp1_angle_fast(h2, h5, m * h5);
  };
  auto chord = [&](double th) {
    const Mat3 r_14 = rotation_matrix(h2, th);
    return (p_inner - r_14 * p5_rot - r_14 * p[4]).norm();
  };

  for (int side = 0; side < 2; ++side) {
    const double start = q_free + side * kPi;
    bool found = false;
    for (int n = 0; n <= 64; ++n) {
      // k = 0, +1, -1, +2, -2, ..., +32, -32
      const int k = n == 0 ? 0 : ((n % 2 == 1) ? (n + 1) / 2 : -(n / 2));
      const double v = start + k * kTwoPi / 64.0;
      const double th = trio_angle(v);
      if (k == 0) out.pairs[static_cast<std::size_t>(side)] = {th, v};
      if (sp3_feasible(h2, elbow_p, p[2], chord(th))) {
        out.pairs[static_cast<std::size_t>(side)] = {th, v};
        out.reached = true;
        found = true;
        break;
      }
    }
    if (found) continue;
    // No probe closes the elbow: the arc on which it closes may be narrower
    // than the probe spacing, or a single point where the elbow is straight
    // or folded as well (two singularities at once). Take the point of the
    // arc, or of the nearest approach, that lies closest to the start.
    const auto closest = three_parallel_detail::closest_elbow_trio_angles(
        h2, p_inner, Vec3(p5_rot + p[4]), elbow_p, p[2]);
    if (closest.count == 0) continue;
    const double th_start = trio_angle(start);
    double best_gap = kTwoPi;
    for (int i = 0; i < closest.count; ++i) {
      // Along the lock the trio angle falls by s for each unit of joint 6.
      const double th_i = closest.angles[static_cast<std::size_t>(i)];
      const double gap = finalize_detail::wrap_to_pi(s * (th_start - th_i));
      if (std::abs(gap) < std::abs(best_gap)) best_gap = gap;
    }
    const double best_v = start + best_gap;
    const double th = trio_angle(best_v);
    if (sp3_miss(h2, elbow_p, p[2], chord(th)) <= three_parallel_detail::kElbowGate) {
      out.pairs[static_cast<std::size_t>(side)] = {th, best_v};
      out.reached = true;
    }
  }
  return out;
}

// Whether the regular wrist solution of a near-locked three-parallel wrist
// misses: its orientation error exceeds gate, or its elbow cannot be closed
// while the lock search can reach a feasible elbow.
inline bool three_parallel_wrist_misses(const std::array<Vec3, 6>& axes, const Mat3& r_06,
                                        const Vec3& p_0t, const std::array<Vec3, 7>& p,
                                        double q1, double q5, double theta14, double q6,
                                        double q_free, double gate) {
  // A not-a-number error is not a miss here.
  if (three_parallel_wrist_error(axes, r_06, q1, q5, theta14, q6) > gate) return true;
  const Vec3 p_16 = p_0t - p[0] - r_06 * p[6];
  const Mat3 r_14 = rotation_matrix(axes[1], theta14);
  const Vec3 d_inner = rotation_matrix(axes[0], q1).transpose() * p_16 - p[1] -
                       r_14 * rotation_matrix(axes[4], q5) * p[5] - r_14 * p[4];
  if (sp3_miss(axes[1], Vec3(-p[3]), p[2], d_inner.norm()) <= gate) return false;
  return three_parallel_lock(axes, r_06, p_0t, p, q1, q5, q_free).reached;
}

// Orientation error of a spherical wrist: r_36 against
// R(h4, q4) R(h5, q5) R(h6, q6), Frobenius norm.
inline double spherical_wrist_error(const std::array<Vec3, 6>& axes, const Mat3& r_36, double q4,
                                    double q5, double q6) {
  const Mat3 got = rotation_matrix(axes[3], q4) * rotation_matrix(axes[4], q5) *
                   rotation_matrix(axes[5], q6);
  return (r_36 - got).norm();
}

// Lock search of the spherical wrist: at an exact lock one pair with joint 6
// at q_free; otherwise the one-sided answers of both sides (+1 first).
inline WristSplit spherical_wrist_lock(const std::array<Vec3, 6>& axes, const Mat3& r_36,
                                       double q5, double q_free) {
  const Vec3& h4 = axes[3];
  const Vec3& h5 = axes[4];
  const Vec3& h6 = axes[5];
  WristSplit out;
  const Vec3 q_q4 = r_36 * h6;
  if (lock_sine(h4, q_q4) <= 1e-12) {
    const Mat3 m = r_36 * rotation_matrix(h6, q_free).transpose() *
                   rotation_matrix(h5, q5).transpose();
    out.pairs[0] = {detail::sp1_angle_fast(h4, h5, m * h5), q_free};
    out.count = 1;
    return out;
  }
  const Vec3 p_q4 = rotation_matrix(h5, q5) * h6;
  const Vec3 p_q6 = rotation_matrix(h5, -q5) * h4;
  const Vec3 q_q6 = r_36.transpose() * h4;
  const double signs[2] = {1.0, -1.0};
  for (std::size_t n = 0; n < 2; ++n) {
    const double q4 = one_sided(h4, h5, p_q4, q_q4, signs[n]);
    const double q6 = one_sided(Vec3(-h6), Vec3(-h5), p_q6, q_q6, signs[n]);
    out.pairs[n] = {q4, q6};
  }
  out.count = 2;
  return out;
}

// ---------------------------------------------------------------------------
// Continua of solutions
// ---------------------------------------------------------------------------

// Free-joint flags, one per six-joint solution: an isolated root, a joint
// index 0..5 (that joint is free along the continuum), or a continuum whose
// free direction comes from the Jacobian's kernel. An empty flag vector means
// that no root is flagged.
inline constexpr int kNotFlagged = -1;
inline constexpr int kFreeFromKernel = -2;

namespace continuum_detail {

// Largest Euclidean step in joint space along a self-motion (radians).
inline constexpr double kStep = 0.25;

using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat6 = Eigen::Matrix<double, 6, 6>;
using Q6 = JointVec<6>;

inline Vec6 to_vec(const Q6& q) { return q; }
inline Q6 to_q(const Vec6& v) { return v; }

// Each entry wrapped into [-pi, pi).
inline Vec6 wrap_all(const Vec6& a) {
  Vec6 out;
  for (int i = 0; i < 6; ++i) out[i] = finalize_detail::wrap_to_pi(a[i]);
  return out;
}

// View of one solution set: the chain, its limits and the target.
struct Chain {
  const JointConsts<6>& c;
  const JointLimits<6>& lim;
  const Pose& t;
  double floor;

  Chain(const JointConsts<6>& c_, const JointLimits<6>& lim_, const Pose& t_)
      : c(c_), lim(lim_), t(t_), floor(same_root_floor(t_)) {}

  struct Tangent {
    Vec6 v = Vec6::Zero();                       // unit direction of the self-motion
    Eigen::Matrix<double, 6, Eigen::Dynamic> null;  // orthonormal kernel basis
    bool ok = false;                             // a kernel exists
  };

  double residual(const Vec6& x) const { return (fk<6>(c, to_q(x)) - t).norm(); }

  // Gauss-Newton with a truncated pseudo-inverse back onto the pose; keeps
  // the best point and stops at the first step that does not improve.
  std::pair<Vec6, double> correct(Vec6 x) const {
    Vec6 best_x = x;
    double best_r = residual(x);
    for (int it = 0; it < 8; ++it) {
      if (best_r <= floor) break;
      const Mat6 J = spatial_jacobian<6>(c, to_q(x));
      const Eigen::JacobiSVD<Mat6> svd(J, Eigen::ComputeFullU | Eigen::ComputeFullV);
      const Vec6 s = svd.singularValues();
      const Vec6 e = se3_log_residual(Pose(t * fk<6>(c, to_q(x)).inverse()));
      Vec6 dq = Vec6::Zero();
      for (int k = 0; k < 6; ++k) {
        if (s[k] > 1e-4 * s[0]) dq += (svd.matrixU().col(k).dot(e) / s[k]) * svd.matrixV().col(k);
      }
      x += dq;
      const double r = residual(x);
      if (!(r < best_r)) break;
      best_x = x;
      best_r = r;
    }
    return {best_x, best_r};
  }

  // Direction of the self-motion (sign fixed so that the last clearly
  // non-zero component is positive) and the numerical kernel of the Jacobian.
  Tangent tangent(const Vec6& x) const {
    const Mat6 J = spatial_jacobian<6>(c, to_q(x));
    const Eigen::JacobiSVD<Mat6> svd(J, Eigen::ComputeFullV);
    const Vec6 s = svd.singularValues();
    const Mat6& V = svd.matrixV();
    Tangent tg;
    tg.v = V.col(5);
    int big = -1;
    for (int i = 5; i >= 0; --i) {
      if (std::abs(tg.v[i]) >= 0.1) {
        big = i;
        break;
      }
    }
    if (big >= 0 && tg.v[big] < 0.0) tg.v = -tg.v;
    int k = 0;
    for (int i = 0; i < 6; ++i) {
      if (s[i] <= 1e-4 * s[0]) ++k;
    }
    tg.null = V.rightCols(k);
    tg.ok = k >= 1;
    return tg;
  }

  // Some whole-turn copy of every limited revolute joint lies within its
  // limits widened by 1e-9; prismatic and unlimited joints are not tested.
  bool in_limits(const Vec6& x) const {
    constexpr double kTwoPi = finalize_detail::kTwoPi;
    for (int i = 0; i < 6; ++i) {
      if (!lim.present[static_cast<std::size_t>(i)] ||
          c.type[static_cast<std::size_t>(i)] != JointType::Revolute) {
        continue;
      }
      const double lo = lim.lo[i] - 1e-9;
      const double hi = lim.hi[i] + 1e-9;
      const double xi = x[i];
      const double k = std::ceil((lo - xi) / kTwoPi);
      bool pass = false;
      // Integer offsets, so that a huge or infinite k (where k + 1 == k)
      // still ends after three tries.
      for (int dj = -1; dj <= 1; ++dj) {
        const double y = xi + (k + dj) * kTwoPi;
        if (lo <= y && y <= hi) {
          pass = true;
          break;
        }
      }
      if (!pass) return false;
    }
    return true;
  }

  // Joint differences as a comparison of configurations sees them: revolute
  // ones wrapped into [-pi, pi), prismatic ones (lengths) left as they are.
  Vec6 wrap_gaps(const Vec6& a) const {
    Vec6 out;
    for (int i = 0; i < 6; ++i) {
      out[i] = detail::joint_gap(c.type[static_cast<std::size_t>(i)], a[i]);
    }
    return out;
  }
};

// The designated free joint, or else the last joint that moves clearly
// (kernel row norm at least 0.1) along the continuum; -1 when none does.
inline int free_joint(int free, const Eigen::Matrix<double, 6, Eigen::Dynamic>& null) {
  if (free >= 0) return free;
  for (int i = 5; i >= 0; --i) {
    if (null.row(i).norm() >= 0.1) return i;
  }
  return -1;
}

// Moves x along the self-motion towards the seed (projected onto the kernel)
// or, without one, towards the member whose free joint is zero modulo whole
// turns. Every step is capped at kStep and corrected back onto the pose;
// returns the last accepted point.
inline Vec6 walk_to_rule(const Chain& ch, Vec6 x, int free, const Vec6* seed) {
  bool jumped = false;
  for (int it = 0; it < 64; ++it) {
    const Chain::Tangent tg = ch.tangent(x);
    if (!tg.ok) break;
    const auto& N = tg.null;
    Vec6 d;
    if (seed != nullptr) {
      d = N * (N.transpose() * ch.wrap_gaps(*seed - x));
    } else {
      const int f = free_joint(free, N);
      if (f < 0 || f > 5) break;
      const Eigen::VectorXd pf = N.row(f).transpose();
      const double g = pf.dot(pf);
      if (g < 0.1 * 0.1) break;
      const double xf = detail::joint_gap(ch.c.type[static_cast<std::size_t>(f)], x[f]);
      d = -(xf / g) * (N * pf);
    }
    const double n = d.norm();
    if (!(n > 1e-12)) break;
    const Vec6 step = n > kStep ? Vec6(d * (kStep / n)) : d;
    auto [y, r] = ch.correct(x + step);
    if (!(r <= 1e-10)) {
      if (seed == nullptr || jumped || !(n > kStep)) break;
      // One uncapped step per walk, accepted at a looser residual, lets a
      // seed across a region where the capped steps cannot be corrected.
      const auto [z, r_z] = ch.correct(x + d);
      if (!(r_z <= 1e-6)) break;
      jumped = true;
      y = z;
    }
    x = y;
  }
  return x;
}

// Walks from x along the self-motion in direction sign until the joint
// limits hold, then bisects onto the entry point; returns it with the arc
// length travelled, or none when the walk fails or never enters the limits.
inline std::optional<std::pair<Vec6, double>> walk_into_limits(const Chain& ch, const Vec6& x,
                                                               int sign) {
  const Chain::Tangent t0 = ch.tangent(x);
  if (!t0.ok) return std::nullopt;
  Vec6 v_prev = static_cast<double>(sign) * t0.v;
  Vec6 y = x;
  double arc = 0.0;
  for (int step = 0; step < 36; ++step) {
    const Chain::Tangent tg = ch.tangent(y);
    if (!tg.ok) return std::nullopt;
    Vec6 v = tg.v;
    if (v.dot(v_prev) < 0.0) v = -v;  // keep the direction of travel
    v_prev = v;
    const auto [z, r_z] = ch.correct(Vec6(y + kStep * v));
    if (!(r_z <= 1e-10)) return std::nullopt;
    if (ch.in_limits(z)) {
      Vec6 out = y;
      Vec6 inside = z;
      for (int b = 0; b < 40; ++b) {
        const auto [m, r_m] = ch.correct(Vec6(out + 0.5 * (inside - out)));
        if (!(r_m <= 1e-10)) break;
        if (ch.in_limits(m)) {
          inside = m;
        } else {
          out = m;
        }
      }
      return std::make_pair(inside, arc + (inside - y).norm());
    }
    arc += (z - y).norm();
    y = z;
  }
  return std::nullopt;
}

// Slides one flagged root to its preferred member and, when asked, on into
// the limits along the shorter way; the root is returned unchanged unless
// the result reaches the pose within 1e-10.
inline Solution<6> slide_one(const Chain& ch, const Solution<6>& sol, int free, const Vec6* seed,
                             bool respect_limits) {
  const Vec6 x0 = to_vec(sol.q);
  if (!ch.tangent(x0).ok) return sol;
  Vec6 x = ch.correct(x0).first;
  if (!ch.tangent(x).ok) return sol;
  x = walk_to_rule(ch, x, free, seed);
  if (respect_limits && !ch.in_limits(x)) {
    std::optional<std::pair<Vec6, double>> best;
    for (const int sign : {1, -1}) {
      auto hit = walk_into_limits(ch, x, sign);
      if (hit && (!best || hit->second < best->second)) best = hit;
    }
    if (best) x = best->first;
  }
  const double r = ch.residual(x);
  if (r <= 1e-10) {
    Solution<6> out;
    out.q = to_q(x);
    out.fk_residual = r;
    out.refinement = sol.refinement;
    return out;
  }
  return sol;
}

}  // namespace continuum_detail

// Whether a 6x6 Jacobian is numerically rank-deficient: the condition
// estimate ||N||_F ||N^-1||_F of the damped normal matrix N = J^T J + 1e-9 I
// is at least 5e7.
inline bool rank_deficient(const Eigen::Matrix<double, 6, 6>& jac) {
  constexpr double kRankDamping = 1e-9;
  using Mat6 = Eigen::Matrix<double, 6, 6>;
  const Mat6 normal = jac.transpose() * jac + kRankDamping * Mat6::Identity();
  const Mat6 inv = normal.partialPivLu().inverse();
  const double kappa = std::sqrt(normal.squaredNorm() * inv.squaredNorm());
  return kappa * 1e-4 * 1e-4 >= 0.5;
}

// Merges candidates that are the same root (the rule of dedup_same_root) and
// carries their free-joint flags along: a kept flag survives a merge, and an
// unflagged kept root takes the flag of a flagged duplicate. A flag vector
// shorter than sols is read as kNotFlagged for the missing entries; on return
// free has exactly one entry per solution.
template <int N>
void dedup_same_root_flagged(std::vector<Solution<N>>& sols, std::vector<int>& free,
                             const JointConsts<N>& c, const Pose& T, double gate) {
  static_assert(N == 6, "same-root merging exists for six-joint chains only");
  const double floor = same_root_floor(T);
  std::vector<Solution<N>> out;
  std::vector<int> out_free;
  out.reserve(sols.size());
  out_free.reserve(sols.size());
  for (std::size_t n = 0; n < sols.size(); ++n) {
    const Solution<N>& cand = sols[n];
    const int cand_free = n < free.size() ? free[n] : kNotFlagged;
    const std::size_t match = detail::find_same_root<N>(out, cand, c, T, gate, floor);
    if (match == out.size()) {
      out.push_back(cand);
      out_free.push_back(cand_free);
      continue;
    }
    int f = out_free[match];
    if (f == kNotFlagged) f = cand_free;
    if (cand.fk_residual < out[match].fk_residual - floor) out[match] = cand;
    out_free[match] = f;
  }
  sols = std::move(out);
  free = std::move(out_free);
}

// Slides every flagged root along its continuum (towards the seed when given,
// else to the member whose free joint is zero, then into the limits when
// respect_limits is set) and merges roots that slid to the same member.
// Without any flagged root the solutions come back untouched and unmerged.
// Flags beyond the end of a short flag vector count as kNotFlagged.
inline std::vector<Solution<6>> slide_continua(std::vector<Solution<6>> sols,
                                               const std::vector<int>& free,
                                               const JointConsts<6>& c, const JointLimits<6>& lim,
                                               const Pose& T, const JointVec<6>* seed,
                                               bool respect_limits, double dedup_atol) {
  const std::size_t n_flags = std::min(free.size(), sols.size());
  bool any = false;
  for (std::size_t i = 0; i < n_flags; ++i) {
    if (free[i] != kNotFlagged) {
      any = true;
      break;
    }
  }
  if (!any) return sols;
  const continuum_detail::Chain ch(c, lim, T);
  continuum_detail::Vec6 seed_v = continuum_detail::Vec6::Zero();
  if (seed != nullptr) seed_v = continuum_detail::to_vec(*seed);
  for (std::size_t i = 0; i < n_flags; ++i) {
    if (free[i] == kNotFlagged) continue;
    sols[i] = continuum_detail::slide_one(ch, sols[i], free[i], seed != nullptr ? &seed_v : nullptr,
                                          respect_limits);
  }
  return dedup_same_root<6>(sols, c, T, dedup_atol);
}

}  // namespace vemo
