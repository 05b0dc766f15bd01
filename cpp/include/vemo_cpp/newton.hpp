// Spatial Jacobian of a chain (the linear part first).
#pragma once

#include "vemo_cpp/fk.hpp"

namespace vemo {

// Column i is the base-frame twist [v; w] that a unit rate of joint i gives
// the tool, v being the velocity of the body point at the base origin, so
// that J*dq describes dT*T^-1.
template <int N>
Eigen::Matrix<double, 6, N> spatial_jacobian(const JointConsts<N>& c, const JointVec<N>& q) {
  Eigen::Matrix<double, 6, N> J;
  Pose t_acc = Pose::Identity();
  for (int i = 0; i < N; ++i) {
    const Vec3 u = detail::unit_axis(c.axis[i]);
    Pose P = t_acc * c.t_left[i];
    const Vec3 z = P.template block<3, 3>(0, 0) * u;
    const Vec3 origin = P.template block<3, 1>(0, 3);
    if (c.type[i] == JointType::Revolute) {
      J.template block<3, 1>(0, i) = origin.cross(z);
      J.template block<3, 1>(3, i) = z;
    } else {
      J.template block<3, 1>(0, i) = z;
      J.template block<3, 1>(3, i).setZero();
    }
    detail::apply_joint_motion(P, c.type[i], u, q[i]);
    t_acc = P * c.t_right[i];
  }
  return J;
}

}  // namespace vemo
