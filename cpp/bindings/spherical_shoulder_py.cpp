// The spherical-shoulder full solve, spherical_shoulder_artifact_solve.
#include <string>

#include "bindings.hpp"
#include "convert.hpp"
#include "spherical_shoulder_consts.hpp"
#include "vemo_cpp/solvers/spherical_shoulder.hpp"

namespace vemo_py {

void bind_spherical_shoulder_artifact_solve(py::module_& m) {
  m.def(
      "spherical_shoulder_artifact_solve",
      [](const F64Array& axes, const F64Array& t_left, const F64Array& t_right,
         const I32Array& types, const F64Array& coef, const F64Array& lo, const F64Array& hi,
         const I32Array& has_limits, const F64Array& target, int respect_limits, bool has_seed,
         const F64Array& q_seed, const std::string& seed_metric, bool has_seed_tolerance,
         double seed_tolerance, int max_solutions, bool allow_rescue, int refinement_max_iters,
         bool polished, bool enumerate_windings) {
        // Every argument is checked, in this order, before anything is solved.
        const vemo::JointConsts<7> c = make_consts_n<7>(axes, t_left, t_right, types);
        const vemo::SphericalShoulderConsts sh = make_sh_consts(coef);
        const vemo::JointLimits<7> lim = make_limits<7>(lo, hi, has_limits);
        const vemo::ArtifactParams<7> p = make_params<7>(
            respect_limits, has_seed, q_seed, seed_metric, has_seed_tolerance, seed_tolerance,
            max_solutions, allow_rescue, refinement_max_iters, enumerate_windings);
        const vemo::Pose T = make_pose(target);
        check_sh_coef(sh);
        return make_result_tuple<7>(vemo::spherical_shoulder_artifact_solve(c, sh, lim, T, p, polished));
      },
      py::arg("axes"), py::arg("t_left"), py::arg("t_right"), py::arg("types"), py::arg("coef"),
      py::arg("lo"), py::arg("hi"), py::arg("has_limits"), py::arg("target"),
      py::arg("respect_limits") = true, py::arg("has_seed") = false, py::arg("q_seed"),
      py::arg("seed_metric") = "wrap_linf", py::arg("has_seed_tolerance") = false,
      py::arg("seed_tolerance") = 0.0, py::arg("max_solutions") = -1,
      py::arg("allow_rescue") = true, py::arg("refinement_max_iters") = 15,
      py::arg("polished") = false, py::arg("enumerate_windings") = true);
}

}  // namespace vemo_py
