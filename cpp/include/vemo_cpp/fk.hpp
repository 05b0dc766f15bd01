// Serial-chain model and its forward kinematics.
#pragma once

#include <array>
#include <utility>

#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"

namespace vemo {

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

namespace detail {

// Axis normalised when its squared norm is positive; zero or NaN axes stay as
// they are, so a zero revolute axis yields cos(q)*I and a zero prismatic axis
// no motion.
inline Vec3 unit_axis(const Vec3& a) {
  const double n2 = a.squaredNorm();
  return n2 > 0.0 ? Vec3(a / std::sqrt(n2)) : a;
}

// T * motion(u, x) for a joint of the given type. All four rows take part, so
// the result is the full 4x4 product even when T's bottom row is not
// (0, 0, 0, 1) (chain transforms are not checked for that form).
inline void apply_joint_motion(Pose& T, JointType type, const Vec3& u, double x) {
  if (type == JointType::Prismatic) {
    T.col(3) += T.template leftCols<3>() * (u * x);
  } else {
    const Mat3 r = rotation_matrix(u, x);
    T.template leftCols<3>() = (T.template leftCols<3>() * r).eval();
  }
}

}  // namespace detail

template <int N>
Pose fk(const JointConsts<N>& c, const JointVec<N>& q) {
  Pose T = Pose::Identity();
  for (int i = 0; i < N; ++i) {
    T = (T * c.t_left[i]).eval();
    detail::apply_joint_motion(T, c.type[i], detail::unit_axis(c.axis[i]), q[i]);
    T = (T * c.t_right[i]).eval();
  }
  return T;
}

// Rotation and origin of the frame in which joint k's axis is expressed,
// built from the joint rotations, the t_left translations and the full
// t_right transforms (t_left rotations are never applied; every joint is
// rotated whatever its type). k outside 0..6 gives the frame after joint 6.
template <int N>
std::pair<Mat3, Vec3> frame_at_joint(const JointConsts<N>& c, const JointVec<N>& q, int k) {
  static_assert(N == 7, "frame_at_joint exists for seven-joint chains only");
  Mat3 R = Mat3::Identity();
  Vec3 p = Vec3::Zero();
  for (int i = 0; i < N; ++i) {
    p += R * c.t_left[i].template block<3, 1>(0, 3);
    if (i == k) return {R, p};
    R = (R * rotation_matrix(detail::unit_axis(c.axis[i]), q[i])).eval();
    R = (R * c.t_right[i].template block<3, 3>(0, 0)).eval();
    p += R * c.t_right[i].template block<3, 1>(0, 3);
  }
  return {R, p};
}

}  // namespace vemo
