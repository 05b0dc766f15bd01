// Constants of shoulder-elbow-wrist (SRS) arms, their unit joint axes and the
// basis in which their swivel angle is measured: the geometry that the swivel
// limits and the SRS solvers share.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <cstddef>

#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"

namespace vemo {

// Description of an SRS arm: shoulder pivot S, elbow point E, wrist centre W.
// Joint vectors always hold the elbow angle at index 3.
struct SrsConsts {
  double l_se = 0.0;                      // |E - S|
  double l_ew = 0.0;                      // |W - E|
  Vec3 ee_offset_local = Vec3::Zero();    // tool point minus W, in the tool frame
  Vec3 shoulder_pivot = Vec3::Zero();     // S in base coordinates
  Mat3 r_post_wrist = Mat3::Identity();   // target rotation = R(after joint 7) * r_post_wrist
  int elbow_index = 3;                    // chain axis used as the elbow by the general path
  Vec3 upper_home = Vec3::Zero();         // E - S at zero angles (general path)
  Vec3 forearm_home = Vec3::Zero();       // W - E at zero angles (general path)
  bool general_path = false;              // full solves: general instead of canonical core
};

namespace srs_detail {

// Orthonormal pair spanning the plane normal to the unit vector u_sw, built
// from the base z axis, or from x when u_sw is close to z (or NaN). The
// swivel angle psi is measured from u_perp1 towards u_perp2.
inline void swivel_basis(const Vec3& u_sw, Vec3& u_perp1, Vec3& u_perp2) {
  const Vec3 r = std::abs(u_sw.z()) < 0.99 ? Vec3(0.0, 0.0, 1.0) : Vec3(1.0, 0.0, 0.0);
  Vec3 p = r - r.dot(u_sw) * u_sw;
  const double n2 = p.squaredNorm();
  if (n2 > 0.0) p /= std::sqrt(n2);
  u_perp1 = p;
  u_perp2 = u_sw.cross(p);
}

// The chain's joint axes as unit vectors (zero axes kept as they are): the
// joint axes in base coordinates at zero angles under the SRS convention.
inline std::array<Vec3, 7> unit_axes(const JointConsts<7>& c) {
  std::array<Vec3, 7> n;
  for (std::size_t i = 0; i < 7; ++i) n[i] = detail::unit_axis(c.axis[i]);
  return n;
}

}  // namespace srs_detail

}  // namespace vemo
