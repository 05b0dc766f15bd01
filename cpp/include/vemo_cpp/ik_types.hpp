// The library's vocabulary, shared by every solver: poses, joint vectors,
// solutions, chains, joint limits, the options of a full solve and the
// tolerances of the closed forms.
#pragma once

#include <Eigen/Core>
#include <array>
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

enum class JointType : std::uint8_t {
  Revolute = 0,   // rotation about the axis by q radians
  Prismatic = 1,  // translation along the axis by q length units
};

// A chain of N joints. The tool pose is the ordered product over i of
// t_left[i] * motion_i(q[i]) * t_right[i]. Axes are expressed in the frame
// reached after t_left[i] and may have any non-zero length.
template <int N>
struct JointConsts {
  std::array<Vec3, N> axis;
  std::array<Pose, N> t_left;
  std::array<Pose, N> t_right;
  std::array<JointType, N> type;
};

// Joint limits; a limit applies only where `present` is set. Value
// initialisation gives zeros and no limit at all.
template <int N>
struct JointLimits {
  JointVec<N> lo = JointVec<N>::Zero();
  JointVec<N> hi = JointVec<N>::Zero();
  std::array<bool, N> present{};
};

// Distance from a seed: largest absolute joint difference, or their
// Euclidean norm.
enum class SeedMetric : std::int32_t {
  WrapLinf = 0,
  WrapL2 = 1,
};

// Options of a full solve, in the order the module fills them.
template <int N>
struct ArtifactParams {
  bool respect_limits = false;
  bool wrap_only = false;  // with respect_limits: wrap by whole turns, never drop
  bool has_seed = false;
  JointVec<N> q_seed = JointVec<N>::Zero();
  SeedMetric seed_metric = SeedMetric::WrapLinf;
  bool has_seed_tolerance = false;
  double seed_tolerance = 0.0;
  int max_solutions = -1;  // negative: no cap
  bool allow_rescue = false;
  int refinement_max_iters = 0;
  bool enumerate_windings = false;
};

// Tolerances of the closed forms and their subproblems.
struct Tolerances {
  double feasibility = 1e-9;  // miss above which an answer is least-squares
  double degeneracy = 1e-12;  // below this a configuration is degenerate
  double numerical = 1e-5;    // acceptance of numerically found roots
  double dedup = 1e-3;        // joint distance under which roots merge
};

}  // namespace vemo
