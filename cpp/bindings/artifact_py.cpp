// The full six-joint solve of the module, native_artifact_solve.
#include <string>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "vemo_cpp/solvers/spherical_two_parallel.hpp"
#include "vemo_cpp/solvers/three_parallel.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo_py {

namespace {

// Selects the spherical-wrist family; every other text, the empty one
// included, selects the three-parallel family.
constexpr const char* kSphericalTwoParallelFamily = "vemo.spherical_two_parallel";

}  // namespace

void bind_native_artifact_solve(py::module_& m) {
  def_full_solve(
      m, "native_artifact_solve",
      [](const std::string& family, const F64Array& axes, const F64Array& t_left,
         const F64Array& t_right, const I32Array& types, const F64Array& lo, const F64Array& hi,
         const I32Array& has_limits, const F64Array& target, int respect_limits, bool has_seed,
         const F64Array& q_seed, const std::string& seed_metric, bool has_seed_tolerance,
         double seed_tolerance, int max_solutions, bool allow_rescue, int refinement_max_iters,
         bool enumerate_windings) {
        // Every argument is checked before anything is solved.
        const vemo::JointConsts<6> c = make_consts_n<6>(axes, t_left, t_right, types);
        const vemo::JointLimits<6> lim = make_limits<6>(lo, hi, has_limits);
        const vemo::ArtifactParams<6> p = make_params<6>(
            respect_limits, has_seed, q_seed, seed_metric, has_seed_tolerance, seed_tolerance,
            max_solutions, allow_rescue, refinement_max_iters, enumerate_windings);
        const vemo::Pose T = make_pose(target);
        const vemo::Tolerances tol;
        if (family == kSphericalTwoParallelFamily) {
          return make_result_tuple<6>(vemo::spherical_two_parallel_artifact_solve(c, lim, T, p, tol));
        }
        return make_result_tuple<6>(vemo::three_parallel_artifact_solve(c, lim, T, p, tol));
      },
      py::arg("family"), py::arg("axes"), py::arg("t_left"), py::arg("t_right"), py::arg("types"),
      py::arg("lo"), py::arg("hi"), py::arg("has_limits"), py::arg("target"));
}

}  // namespace vemo_py
