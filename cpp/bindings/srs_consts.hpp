// Converter of the SRS arm description shared by the SRS entry points and the
// SrsCharts constructor.
#pragma once

#include "convert.hpp"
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
  s.r_post_wrist = make_mat3(r_post, "r_post_wrist");
  return s;
}

}  // namespace vemo_py
