// Wrist lock of the three-parallel closed form: the orientation error of its
// wrist, the lock search that replaces a locked wrist by representatives of
// its continuum, and the test of whether the regular wrist solution misses.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/solvers/wrist_lock.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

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
    out.angles[0] = phi + detail::kPi;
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
      if (std::abs(detail::wrap_angle(t - q1)) <
          std::abs(detail::wrap_angle(best - q1))) {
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
    const double start = q_free + side * detail::kPi;
    bool found = false;
    for (int n = 0; n <= 64; ++n) {
      // k = 0, +1, -1, +2, -2, ..., +32, -32
      const int k = n == 0 ? 0 : ((n % 2 == 1) ? (n + 1) / 2 : -(n / 2));
      const double v = start + k * detail::kTwoPi / 64.0;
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
    double best_gap = detail::kTwoPi;
    for (int i = 0; i < closest.count; ++i) {
      // Along the lock the trio angle falls by s for each unit of joint 6.
      const double th_i = closest.angles[static_cast<std::size_t>(i)];
      const double gap = detail::wrap_angle(s * (th_start - th_i));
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

}  // namespace vemo
