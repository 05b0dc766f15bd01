// Converter of the SRS arm description shared by the SRS entry points and the
// SrsCharts constructor.
#pragma once

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "convert.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"

namespace vemo_py {

// SrsConsts from the Python arguments, checked in the order elbow_index,
// ee_offset (reported as ee_offset_local), shoulder_pivot, upper_home,
// forearm_home, r_post_wrist; general_path is left false for the caller.
// The lengths are taken as given and r_post_wrist is not orthonormalised.
inline vemo::SrsConsts make_srs_consts(double l_se, double l_ew, const F64Array& ee_offset,
                                       const F64Array& shoulder_pivot, const F64Array& r_post,
                                       int elbow_index, const F64Array& upper_home,
                                       const F64Array& forearm_home) {
  require_index(elbow_index, 0, 7, "elbow_index");
  vemo::SrsConsts s;
  s.l_se = l_se;
  s.l_ew = l_ew;
  s.elbow_index = elbow_index;
  s.ee_offset_local = make_vec3(ee_offset, "ee_offset_local");
  s.shoulder_pivot = make_vec3(shoulder_pivot, "shoulder_pivot");
  s.upper_home = make_vec3(upper_home, "upper_home");
  s.forearm_home = make_vec3(forearm_home, "forearm_home");
  s.r_post_wrist = make_matrix<3, 3>(r_post, "r_post_wrist");
  return s;
}

namespace srs_consts_detail {

// Distance of point x from the line through o along the unit direction a.
inline double line_distance(const vemo::Vec3& x, const vemo::Vec3& o, const vemo::Vec3& a) {
  const vemo::Vec3 d = x - o;
  return (d - d.dot(a) * a).norm();
}

}  // namespace srs_consts_detail

// The arm constants checked for non-finite values, after every other check of
// the call: a NaN or infinite length, offset or rotation would otherwise pass
// into the swivel branches and the closed forms. The home vectors are checked
// only where the call reads them.
inline void require_finite_srs(const vemo::SrsConsts& s, bool with_homes) {
  const auto need = [](bool ok, const char* name) {
    if (!ok) throw std::invalid_argument(std::string(name) + " must be finite");
  };
  need(std::isfinite(s.l_se), "l_se");
  need(std::isfinite(s.l_ew), "l_ew");
  need(s.ee_offset_local.allFinite(), "ee_offset_local");
  need(s.shoulder_pivot.allFinite(), "shoulder_pivot");
  need(s.r_post_wrist.allFinite(), "r_post_wrist");
  if (with_homes) {
    need(s.upper_home.allFinite(), "upper_home");
    need(s.forearm_home.allFinite(), "forearm_home");
  }
}

// The home vectors checked against the chain at zero joint angles, for the
// calls that build the swivel branches or the general closed form from
// them: upper_home must have the length l_se and end on the elbow axis
// (joint 3), forearm_home the length l_ew and end on every wrist axis. The tolerance
// is 1e-6 of the arm's size; zero or mismatched vectors would otherwise make
// those searches find nothing, without a word.
inline void check_srs_homes(const vemo::JointConsts<7>& c, const vemo::SrsConsts& s) {
  using srs_consts_detail::line_distance;
  const double tol = 1e-6 * std::max(1.0, std::abs(s.l_se) + std::abs(s.l_ew));
  const vemo::JointVec<7> zero = vemo::JointVec<7>::Zero();
  const auto axis_line = [&](int k) {
    const auto f = vemo::frame_at_joint<7>(c, zero, k);
    return std::make_pair(f.second, vemo::Vec3(f.first * vemo::detail::unit_axis(c.axis[k])));
  };
  if (!(std::abs(s.upper_home.norm() - s.l_se) <= tol)) {
    throw std::invalid_argument("upper_home must have the length l_se");
  }
  const vemo::Vec3 elbow = s.shoulder_pivot + s.upper_home;
  // The elbow joint is joint 3 on every SRS arm: the solvers store its angle
  // there and the swivel branches turn the forearm about its axis.
  const auto e = axis_line(3);
  if (!(line_distance(elbow, e.first, e.second) <= tol)) {
    throw std::invalid_argument(
        "upper_home must point from the shoulder pivot to the elbow axis at zero joint angles");
  }
  if (!(std::abs(s.forearm_home.norm() - s.l_ew) <= tol)) {
    throw std::invalid_argument("forearm_home must have the length l_ew");
  }
  const vemo::Vec3 wrist = elbow + s.forearm_home;
  for (const int k : {4, 5, 6}) {
    const auto w = axis_line(k);
    if (!(line_distance(wrist, w.first, w.second) <= tol)) {
      throw std::invalid_argument(
          "forearm_home must point from the elbow to the wrist centre at zero joint angles");
    }
  }
}

}  // namespace vemo_py
