// Wrist lock of the spherical wrist (joints 4 to 6 meeting in a point): its
// orientation error and the lock search with its one-sided subproblem-1
// answers.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/solvers/wrist_lock.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo {

// Subproblem-1 angle taken on one side of a lock: near the lock the
// perpendicular part of p is tiny and its direction unreliable, while
// a4 x p0 is well conditioned; sign (+1 or -1) picks the side.
inline double one_sided(const Vec3& k, const Vec3& a4, const Vec3& p0, const Vec3& q,
                        double sign) {
  return detail::sp1_angle_fast(k, Vec3(sign * a4.cross(p0)), q);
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

}  // namespace vemo
