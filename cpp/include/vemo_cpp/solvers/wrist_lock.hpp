// What the wrist-lock searches of the six-joint closed forms return, and the
// lock test they share.
#pragma once

#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <utility>

#include "vemo_cpp/ik_types.hpp"

namespace vemo {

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

}  // namespace vemo
