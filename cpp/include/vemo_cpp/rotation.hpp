// Rodrigues rotations about an axis that is used as given (not normalised),
// and the sine, cosine and whole-turn remainder the angle code shares.
#pragma once

#include <cmath>

#include "vemo_cpp/ik_types.hpp"

namespace vemo {
namespace detail {

// Sine and cosine of x from one evaluation. glibc's sincos gives the same
// values as sin and cos; g++ makes that call on its own, clang only without
// errno semantics, so it is spelt out.
inline void sin_cos(double x, double& s, double& c) {
#if defined(__GLIBC__)
  ::sincos(x, &s, &c);
#else
  s = std::sin(x);
  c = std::cos(x);
#endif
}

// std::fmod(x, 2 pi), 2 pi being the double 6.283185307179586, to the bit,
// without the library call for the arguments the angle wraps mostly see:
// below one turn in magnitude the remainder is x itself, and from one to
// three turns x - turns is exact (Sterbenz), as the remainder is.
inline double fmod_two_pi(double x) {
  constexpr double kTurn = 6.283185307179586;
  if (std::abs(x) < kTurn) return x;
  if (x >= kTurn && x <= 4.0 * kTurn) {
    if (x < 2.0 * kTurn) return x - kTurn;
    const double r = x - 2.0 * kTurn;
    if (r < kTurn) return r;
  }
  return std::fmod(x, kTurn);
}

// x wrapped into [-pi, pi) by whole turns; pi and -pi both map to -pi.
inline double wrap_angle(double x) {
  constexpr double kPi = 3.141592653589793;
  double m = fmod_two_pi(x + kPi);
  if (m < 0.0) m += 2.0 * kPi;
  return m - kPi;
}

}  // namespace detail

// c*I + s*[axis]x + (1 - c)*axis*axis^T; a rotation only for a unit axis.
inline Mat3 rotation_matrix(const Vec3& axis, double angle) {
  double s, c;
  detail::sin_cos(angle, s, c);
  const double t = 1.0 - c;
  const double x = axis.x(), y = axis.y(), z = axis.z();
  Mat3 r;
  r << c + x * x * t, x * y * t - z * s, x * z * t + y * s,  //
      x * y * t + z * s, c + y * y * t, y * z * t - x * s,   //
      x * z * t - y * s, y * z * t + x * s, c + z * z * t;
  return r;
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
