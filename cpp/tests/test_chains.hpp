// Seeded random data and small test-side chain builders, shared by the tests
// and the benchmarks.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <random>

#include "vemo_cpp/fk.hpp"

namespace vemo_test {

using Rng = std::mt19937_64;

inline double Uniform(Rng& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

inline vemo::Vec3 RandomUnit(Rng& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  vemo::Vec3 v(n(rng), n(rng), n(rng));
  return v.normalized();
}

inline vemo::Mat3 RandomRotation(Rng& rng) {
  return Eigen::AngleAxisd(Uniform(rng, -M_PI, M_PI), RandomUnit(rng)).toRotationMatrix();
}

inline vemo::Pose RandomPose(Rng& rng, double reach = 1.0) {
  vemo::Pose T = vemo::Pose::Identity();
  T.block<3, 3>(0, 0) = RandomRotation(rng);
  for (int i = 0; i < 3; ++i) T(i, 3) = Uniform(rng, -reach, reach);
  return T;
}

inline vemo::Pose Translation(double x, double y, double z) {
  vemo::Pose T = vemo::Pose::Identity();
  T(0, 3) = x;
  T(1, 3) = y;
  T(2, 3) = z;
  return T;
}

template <int N>
vemo::JointVec<N> RandomQ(Rng& rng, double span = M_PI) {
  vemo::JointVec<N> q;
  for (int i = 0; i < N; ++i) q[i] = Uniform(rng, -span, span);
  return q;
}

// A random chain of revolute joints with rotated fixed transforms.
template <int N>
vemo::JointConsts<N> RandomChain(Rng& rng) {
  vemo::JointConsts<N> c;
  for (int i = 0; i < N; ++i) {
    c.axis[i] = RandomUnit(rng);
    c.t_left[i] = RandomPose(rng, 0.3);
    c.t_right[i] = RandomPose(rng, 0.3);
    c.type[i] = vemo::JointType::Revolute;
  }
  return c;
}

// A chain in product-of-exponentials form: identity rotations in every
// t_left and t_right, link offsets in the t_left translations.
template <int N>
vemo::JointConsts<N> PoeChain(const std::array<vemo::Vec3, N>& axes,
                              const std::array<vemo::Vec3, N>& offsets,
                              const vemo::Pose& tool = vemo::Pose::Identity()) {
  vemo::JointConsts<N> c;
  for (int i = 0; i < N; ++i) {
    c.axis[i] = axes[i];
    c.t_left[i] = Translation(offsets[i].x(), offsets[i].y(), offsets[i].z());
    c.t_right[i] = vemo::Pose::Identity();
    c.type[i] = vemo::JointType::Revolute;
  }
  c.t_right[N - 1] = tool;
  return c;
}

}  // namespace vemo_test
