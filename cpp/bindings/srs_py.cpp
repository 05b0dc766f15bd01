// SRS entry points: the closed-form solves of shoulder-elbow-wrist arms.
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "srs_consts.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"

namespace vemo_py {

namespace {

// (qs (n, 7), resids (n,)) of a closed-form solve.
py::tuple qs_resids(const std::vector<vemo::Solution<7>>& sols) {
  const py::tuple full = make_result_tuple<7>(sols);
  return py::make_tuple(full[0], full[1]);
}

}  // namespace

void bind_srs_canonical_solve(py::module_& m) {
  m.def(
      "srs_canonical_solve",
      [](const F64Array& axes, const F64Array& t_left, const F64Array& t_right,
         const I32Array& types, double l_se, double l_ew, const F64Array& ee_offset,
         const F64Array& shoulder_pivot, const F64Array& r_post_wrist, const F64Array& target) {
        const vemo::JointConsts<7> c = make_consts_n<7>(axes, t_left, t_right, types);
        // The canonical solver reads neither the elbow index nor the home
        // vectors, so the Python function takes none of them.
        vemo::SrsConsts s;
        s.l_se = l_se;
        s.l_ew = l_ew;
        s.elbow_index = 3;
        s.ee_offset_local = make_vec3(ee_offset, "ee_offset_local");
        s.shoulder_pivot = make_vec3(shoulder_pivot, "shoulder_pivot");
        s.r_post_wrist = make_mat3(r_post_wrist, "r_post_wrist");
        const vemo::Pose T = make_pose(target);
        return qs_resids(vemo::srs_canonical_solve(c, s, T, 0.0, 1e-5));
      },
      py::arg("axes"), py::arg("t_left"), py::arg("t_right"), py::arg("types"), py::arg("l_se"),
      py::arg("l_ew"), py::arg("ee_offset"), py::arg("shoulder_pivot"), py::arg("r_post_wrist"),
      py::arg("target"));
}

void bind_srs_general_solve(py::module_& /*m*/) {}
void bind_srs_resolve_in_limits(py::module_& /*m*/) {}
void bind_srs_artifact_solve(py::module_& /*m*/) {}

}  // namespace vemo_py
