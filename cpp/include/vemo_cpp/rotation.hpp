// Rodrigues rotations about an axis that is used as given (not normalised).
#pragma once

#include <cmath>

#include "vemo_cpp/ik_types.hpp"

namespace vemo {

// c*I + s*[axis]x + (1 - c)*axis*axis^T; a rotation only for a unit axis.
inline Mat3 rotation_matrix(const Vec3& axis, double angle) {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  const double t = 1.0 - c;
  const double x = axis.x(), y = axis.y(), z = axis.z();
  Mat3 r;
  r << c + x * x * t, x * y * t - z * s, x * z * t + y * s,  //
      x * y * t + z * s, c + y * y * t, y * z * t - x * s,   //
      x * z * t - y * s, y * z * t + x * s, c + z * z * t;
  return r;
}

// v rotated by theta about k without forming the matrix; k is not normalised.
inline Vec3 rotate(const Vec3& k, double theta, const Vec3& v) {
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  return v * c + k.cross(v) * s + k * (k.dot(v) * (1.0 - c));
}

}  // namespace vemo
