// Quaternion and dual-quaternion algebra in Study parameters: products,
// conjugates, conversions to and from transforms, left-multiplication matrices.
#pragma once

#include <Eigen/Core>
#include <cmath>

#include "vemo_cpp/ik_types.hpp"

namespace vemo {

// Quaternion (w, x, y, z), scalar first.
using Vec4 = Eigen::Matrix<double, 4, 1>;
// Dual quaternion: real quaternion (entries 0..3), then dual quaternion (4..7).
using Vec8 = Eigen::Matrix<double, 8, 1>;
using Mat4 = Eigen::Matrix<double, 4, 4>;
using Mat8 = Eigen::Matrix<double, 8, 8>;

namespace study {

// Hamilton product p * q.
inline Vec4 quat_mul(const Vec4& p, const Vec4& q) {
  return Vec4(p[0] * q[0] - p[1] * q[1] - p[2] * q[2] - p[3] * q[3],
              p[0] * q[1] + p[1] * q[0] + p[2] * q[3] - p[3] * q[2],
              p[0] * q[2] - p[1] * q[3] + p[2] * q[0] + p[3] * q[1],
              p[0] * q[3] + p[1] * q[2] - p[2] * q[1] + p[3] * q[0]);
}

inline Vec4 quat_conj(const Vec4& p) { return Vec4(p[0], -p[1], -p[2], -p[3]); }

// [pa; qa] * [pb; qb] = [pa pb; pa qb + qa pb].
inline Vec8 dq_mul(const Vec8& a, const Vec8& b) {
  const Vec4 pa = a.head<4>(), qa = a.tail<4>(), pb = b.head<4>(), qb = b.tail<4>();
  Vec8 out;
  out.head<4>() = quat_mul(pa, pb);
  out.tail<4>() = quat_mul(pa, qb) + quat_mul(qa, pb);
  return out;
}

// Quaternion conjugate of both halves; the dual half keeps its sign, so for
// a Study vector s, s * dq_conj(s) is a multiple of the identity.
inline Vec8 dq_conj(const Vec8& s) {
  Vec8 out;
  out << s[0], -s[1], -s[2], -s[3], s[4], -s[5], -s[6], -s[7];
  return out;
}

// Quaternion of a rotation matrix; neither normalised nor sign-canonicalised.
inline Vec4 quat_from_rot(const Mat3& m) {
  const double tr = m(0, 0) + m(1, 1) + m(2, 2);
  if (tr > 0.0) {
    const double s = 2.0 * std::sqrt(tr + 1.0);
    return Vec4(s / 4.0, (m(2, 1) - m(1, 2)) / s, (m(0, 2) - m(2, 0)) / s, (m(1, 0) - m(0, 1)) / s);
  }
  if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(0, 0) - m(1, 1) - m(2, 2));
    return Vec4((m(2, 1) - m(1, 2)) / s, s / 4.0, (m(0, 1) + m(1, 0)) / s, (m(0, 2) + m(2, 0)) / s);
  }
  if (m(1, 1) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(1, 1) - m(0, 0) - m(2, 2));
    return Vec4((m(0, 2) - m(2, 0)) / s, (m(0, 1) + m(1, 0)) / s, s / 4.0, (m(1, 2) + m(2, 1)) / s);
  }
  const double s = 2.0 * std::sqrt(1.0 + m(2, 2) - m(0, 0) - m(1, 1));
  return Vec4((m(1, 0) - m(0, 1)) / s, (m(0, 2) + m(2, 0)) / s, (m(1, 2) + m(2, 1)) / s, s / 4.0);
}

// Rotation of a quaternion of any nonzero length; the zero quaternion gives
// the identity.
inline Mat3 rot_from_quat(const Vec4& p) {
  const double n = p.squaredNorm();
  if (n == 0.0) return Mat3::Identity();
  const double s = 2.0 / n;
  const double w = p[0], x = p[1], y = p[2], z = p[3];
  Mat3 r;
  r << 1.0 - s * (y * y + z * z), s * (x * y - w * z), s * (x * z + w * y),  //
      s * (x * y + w * z), 1.0 - s * (x * x + z * z), s * (y * z - w * x),   //
      s * (x * z - w * y), s * (y * z + w * x), 1.0 - s * (x * x + y * y);
  return r;
}

inline Mat3 rot_from_dq(const Vec8& sigma) { return rot_from_quat(sigma.head<4>()); }

// Study vector [q; (1/2) (0, t) * q] of a transform.
inline Vec8 dq_from_se3(const Pose& T) {
  const Vec4 q = quat_from_rot(T.block<3, 3>(0, 0));
  const Vec4 t(0.0, T(0, 3), T(1, 3), T(2, 3));
  Vec8 out;
  out.head<4>() = q;
  out.tail<4>() = 0.5 * quat_mul(t, q);
  return out;
}

// L(p) with L(p) q = p * q.
inline Mat4 quat_left_mult_matrix(const Vec4& p) {
  Mat4 l;
  l << p[0], -p[1], -p[2], -p[3],  //
      p[1], p[0], -p[3], p[2],     //
      p[2], p[3], p[0], -p[1],     //
      p[3], -p[2], p[1], p[0];
  return l;
}

// M with M s = dq_mul(eta, s): [[L(p), 0], [L(q), L(p)]].
inline Mat8 dq_left_mult_matrix(const Vec8& eta) {
  const Mat4 lp = quat_left_mult_matrix(eta.head<4>());
  Mat8 m = Mat8::Zero();
  m.topLeftCorner<4, 4>() = lp;
  m.bottomLeftCorner<4, 4>() = quat_left_mult_matrix(eta.tail<4>());
  m.bottomRightCorner<4, 4>() = lp;
  return m;
}

}  // namespace study
}  // namespace vemo
