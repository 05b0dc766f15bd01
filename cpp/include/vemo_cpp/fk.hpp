// Serial-chain model and its forward kinematics.
#pragma once

#include <array>
#include <cmath>
#include <limits>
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

// Axis normalised when its norm is positive; zero or NaN axes stay as they
// are, so a zero revolute axis yields cos(q)*I and a zero prismatic axis no
// motion. A unit axis (squared norm exactly 1) is returned as it is, which is
// what the division would give, without the square root. Every finite
// non-zero axis gives its unit form: where the squared norm would overflow
// (components above about 1e154) or lose precision to underflow (below about
// 1e-146), the axis is first divided by its largest component.
inline Vec3 unit_axis(const Vec3& a) {
  const double n2 = a.squaredNorm();
  if (n2 == 1.0) return a;
  if (n2 >= 1e-290 && n2 <= std::numeric_limits<double>::max()) return a / std::sqrt(n2);
  if (!a.allFinite()) return n2 > 0.0 ? Vec3(a / std::sqrt(n2)) : a;
  const double m = a.cwiseAbs().maxCoeff();
  if (m == 0.0) return a;
  const Vec3 b = a / m;
  return b / b.norm();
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

// True when the chain is in product-of-exponentials form: every t_left a pure
// translation (identity rotation block, bottom row 0 0 0 1) and every t_right
// but the last, the tool transform, the identity; compared exactly.
template <int N>
bool in_product_of_exponentials_form(const JointConsts<N>& c) {
  for (int i = 0; i < N; ++i) {
    const Pose& l = c.t_left[i];
    if (!(l.template topLeftCorner<3, 3>() == Mat3::Identity()) || l(3, 0) != 0.0 ||
        l(3, 1) != 0.0 || l(3, 2) != 0.0 || l(3, 3) != 1.0) {
      return false;
    }
    if (i + 1 < N && !(c.t_right[i] == Pose::Identity())) return false;
  }
  return true;
}

namespace detail {

// The conversion behind product_of_exponentials_form, for any chain.
template <int N>
JointConsts<N> to_product_of_exponentials_form(const JointConsts<N>& c) {
  JointConsts<N> out;
  Pose F = Pose::Identity();  // the frame of joint i at zero, after t_left[i]
  Vec3 previous = Vec3::Zero();
  for (int i = 0; i < N; ++i) {
    F = (F * c.t_left[i]).eval();
    const Vec3 origin = F.template block<3, 1>(0, 3);
    out.axis[i] = F.template topLeftCorner<3, 3>() * unit_axis(c.axis[i]);
    out.t_left[i] = Pose::Identity();
    out.t_left[i].template block<3, 1>(0, 3) = origin - previous;
    out.t_right[i] = Pose::Identity();
    out.type[i] = c.type[i];
    previous = origin;
    F = (F * c.t_right[i]).eval();
  }
  // F is the tool pose at zero; the last t_right holds it as seen from the
  // last joint's origin.
  Pose shift = Pose::Identity();
  shift.template block<3, 1>(0, 3) = -previous;
  out.t_right[N - 1] = shift * F;
  return out;
}

}  // namespace detail

// The same arm in product-of-exponentials form: the axis of each joint in the
// base frame at all-zero joint values, its origin there as the offset from
// the previous joint's origin (the first from the base) in t_left, identity
// t_right for every joint but the last, whose t_right is the tool pose at zero
// seen from the last joint's origin. For rigid fixed transforms (rotation
// blocks orthonormal, bottom rows 0 0 0 1) both chains have the same forward
// kinematics for every joint vector, up to rounding. A chain already in that
// form comes back unchanged.
template <int N>
JointConsts<N> product_of_exponentials_form(const JointConsts<N>& c) {
  if (in_product_of_exponentials_form<N>(c)) return c;
  return detail::to_product_of_exponentials_form<N>(c);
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
