// Rodrigues rotations about an axis that is used as given (not normalised),
// from an angle or from its sine and cosine.
#pragma once

#include <Eigen/Geometry>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/ik_types.hpp"

namespace vemo {
namespace detail {

// rotation_matrix() for an angle whose sine s and cosine c are known.
inline Mat3 rotation_matrix_sc(const Vec3& axis, double s, double c) {
  const double t = 1.0 - c;
  const double x = axis.x(), y = axis.y(), z = axis.z();
  Mat3 r;
  r << c + x * x * t, x * y * t - z * s, x * z * t + y * s,  //
      x * y * t + z * s, c + y * y * t, y * z * t - x * s,   //
      x * z * t - y * s, y * z * t + x * s, c + z * z * t;
  return r;
}

}  // namespace detail

// c*I + s*[axis]x + (1 - c)*axis*axis^T; a rotation only for a unit axis.
inline Mat3 rotation_matrix(const Vec3& axis, double angle) {
  double s, c;
  detail::sin_cos(angle, s, c);
  return detail::rotation_matrix_sc(axis, s, c);
}

namespace detail {

// rotate() for an angle whose sine s and cosine c are known, so that several
// vectors turned by one angle share one sine-and-cosine evaluation.
inline Vec3 rotate_sc(const Vec3& k, double s, double c, const Vec3& v) {
  return v * c + k.cross(v) * s + k * (k.dot(v) * (1.0 - c));
}

}  // namespace detail

// v rotated by theta about k without forming the matrix; k is not normalised.
inline Vec3 rotate(const Vec3& k, double theta, const Vec3& v) {
  double s, c;
  detail::sin_cos(theta, s, c);
  return detail::rotate_sc(k, s, c, v);
}

}  // namespace vemo
