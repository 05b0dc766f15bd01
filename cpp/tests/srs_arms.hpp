// The test-side SRS arms (tests/builders/srs.py, fixture srs_arms.txt) as the
// chain and SrsConsts the library takes, plus the swivel angle and the elbow
// point of a configuration measured independently of the solvers.
#pragma once

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <cmath>
#include <string>

#include "fixture.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"

namespace vemo_test {

struct SrsArm {
  vemo::JointConsts<7> c;
  vemo::SrsConsts s;
};

// Arms: "iiwa" (canonical, 0.34/0.40/0.40/0.126), "tooled" (canonical,
// unequal links, rotated and offset tool), "general" (general axes).
inline SrsArm LoadSrsArm(const std::string& name) {
  const Fixture f("srs_arms.txt");
  auto vec3 = [&](const std::string& field) {
    const FixtureArray& a = f[name + "." + field];
    return vemo::Vec3(a[0], a[1], a[2]);
  };
  SrsArm arm;
  const FixtureArray& axes = f[name + ".axes"];
  const FixtureArray& tl = f[name + ".t_left"];
  const FixtureArray& tr = f[name + ".t_right"];
  for (int i = 0; i < 7; ++i) {
    arm.c.axis[i] = vemo::Vec3(axes[3 * i], axes[3 * i + 1], axes[3 * i + 2]);
    for (int r = 0; r < 4; ++r) {
      for (int k = 0; k < 4; ++k) {
        arm.c.t_left[i](r, k) = tl[16 * i + 4 * r + k];
        arm.c.t_right[i](r, k) = tr[16 * i + 4 * r + k];
      }
    }
    arm.c.type[i] = vemo::JointType::Revolute;
  }
  arm.s.l_se = f[name + ".l_se"][0];
  arm.s.l_ew = f[name + ".l_ew"][0];
  arm.s.ee_offset_local = vec3("ee_offset");
  arm.s.shoulder_pivot = vec3("shoulder_pivot");
  arm.s.r_post_wrist = f[name + ".r_post_wrist"].matrix();
  arm.s.elbow_index = static_cast<int>(f[name + ".elbow_index"][0]);
  arm.s.upper_home = vec3("upper_home");
  arm.s.forearm_home = vec3("forearm_home");
  return arm;
}

// Elbow point of configuration q: origin of the elbow joint's frame.
inline vemo::Vec3 ElbowPoint(const SrsArm& arm, const vemo::JointVec<7>& q) {
  vemo::Pose T = vemo::Pose::Identity();
  for (int i = 0; i < arm.s.elbow_index; ++i) {
    T = T * arm.c.t_left[i];
    const Eigen::AngleAxisd turn(q[i], arm.c.axis[i].normalized());
    T.block<3, 3>(0, 0) = T.block<3, 3>(0, 0) * turn.toRotationMatrix();
    T = T * arm.c.t_right[i];
  }
  return (T * arm.c.t_left[arm.s.elbow_index]).block<3, 1>(0, 3);
}

inline vemo::Vec3 WristCentre(const SrsArm& arm, const vemo::Pose& T) {
  return T.block<3, 1>(0, 3) - T.block<3, 3>(0, 0) * arm.s.ee_offset_local;
}

// Swivel angle of q: the angle of its elbow point about the shoulder-wrist
// axis in the basis of the swivel circle (first vector from base z, or x
// when the axis is within acos(0.99) of z).
inline double SwivelAngle(const SrsArm& arm, const vemo::JointVec<7>& q) {
  const vemo::Vec3 S = arm.s.shoulder_pivot;
  const vemo::Vec3 u = (WristCentre(arm, vemo::fk<7>(arm.c, q)) - S).normalized();
  const vemo::Vec3 r = std::abs(u.z()) >= 0.99 ? vemo::Vec3(1, 0, 0) : vemo::Vec3(0, 0, 1);
  const vemo::Vec3 p1 = (r - r.dot(u) * u).normalized();
  const vemo::Vec3 p2 = u.cross(p1);
  const vemo::Vec3 e = ElbowPoint(arm, q) - S;
  return std::atan2(e.dot(p2), e.dot(p1));
}

}  // namespace vemo_test

namespace vemo_test {

// Moves q along the self-motion of its own target until its elbow point lies
// at swivel angle psi (Gauss-Newton on the pose and the rotated elbow point,
// numerical Jacobian). Returns false when that does not converge.
inline bool MoveToSwivel(const SrsArm& arm, vemo::JointVec<7>& q, double psi) {
  using Vec15 = Eigen::Matrix<double, 15, 1>;
  const vemo::Pose T = vemo::fk<7>(arm.c, q);
  const vemo::Vec3 S = arm.s.shoulder_pivot;
  const vemo::Vec3 u = (WristCentre(arm, T) - S).normalized();
  const vemo::Vec3 E_goal =
      S + Eigen::AngleAxisd(psi - SwivelAngle(arm, q), u) * (ElbowPoint(arm, q) - S);
  auto residual = [&](const vemo::JointVec<7>& x) {
    const vemo::Pose F = vemo::fk<7>(arm.c, x);
    Vec15 r;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 4; ++j) r[4 * i + j] = F(i, j) - T(i, j);
    }
    r.tail<3>() = ElbowPoint(arm, x) - E_goal;
    return r;
  };
  for (int it = 0; it < 60; ++it) {
    const Vec15 r = residual(q);
    if (r.norm() < 1e-14) break;
    Eigen::Matrix<double, 15, 7> J;
    for (int k = 0; k < 7; ++k) {
      vemo::JointVec<7> a = q, b = q;
      a[k] += 1e-7;
      b[k] -= 1e-7;
      J.col(k) = (residual(a) - residual(b)) / 2e-7;
    }
    vemo::JointVec<7> dq = J.colPivHouseholderQr().solve(-r);
    if (dq.norm() > 0.3) dq *= 0.3 / dq.norm();
    q += dq;
  }
  return residual(q).norm() < 1e-12;
}

}  // namespace vemo_test
