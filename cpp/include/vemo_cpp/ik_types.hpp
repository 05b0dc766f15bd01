// Value types shared by every solver: poses, joint vectors and solutions.
#pragma once

#include <Eigen/Core>
#include <cstdint>

namespace vemo {

// Homogeneous rigid transform: rotation block top left, translation in column 3.
using Pose = Eigen::Matrix4d;
using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;

// Joint values of an N-joint chain (radians or chain length units).
template <int N>
using JointVec = Eigen::Matrix<double, N, 1>;

// How a solution was obtained.
enum class Refinement : std::uint8_t {
  None = 0,    // straight from a closed form or elimination
  Lm = 1,      // moved by damped Newton refinement
  Rescue = 2,  // found by the rescue by target perturbation
};

// One joint-space solution together with its forward-kinematics residual
// (Frobenius norm of fk(q) - target over all 16 entries).
template <int N>
struct Solution {
  JointVec<N> q = JointVec<N>::Zero();
  double fk_residual = 0.0;
  Refinement refinement = Refinement::None;
};

}  // namespace vemo
