// The spherical-shoulder full solve, spherical_shoulder_artifact_solve.
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "full_solve.hpp"
#include "spherical_shoulder_consts.hpp"
#include "vemo_cpp/solvers/spherical_shoulder.hpp"

namespace vemo_py {

namespace {

// Every argument is checked, in this order, before anything is solved.
std::vector<vemo::Solution<7>> solve_spherical_shoulder(
    const FullSolveOptions& o, const F64Array& axes, const F64Array& t_left,
    const F64Array& t_right, const I32Array& types, const F64Array& coef, const F64Array& lo,
    const F64Array& hi, const I32Array& has_limits, const F64Array& target) {
  const vemo::JointConsts<7> c = make_consts_n<7>(axes, t_left, t_right, types);
  const vemo::SphericalShoulderConsts sh = make_sh_consts(coef);
  const FullSolveInputs<7> in = full_solve_inputs<7>(o, lo, hi, has_limits, target);
  // make_sh_consts tested only the shape of coef. Its values are tested here, after the options,
  // limits and target have been converted, so an all-zero coef is reported only once those have
  // passed.
  check_sh_coef(sh);
  return vemo::spherical_shoulder_artifact_solve(c, sh, in.lim, in.T, in.p, o.polished);
}

}  // namespace

void bind_spherical_shoulder_artifact_solve(py::module_& m) {
  // pybind11 pairs argument names with parameters by position, so these names must keep the order
  // of solve_spherical_shoulder's parameters after o. Swapping lo and hi in one place only would
  // silently exchange the limits for keyword callers.
  def_full_solve<&solve_spherical_shoulder, Options::DefaultsPolished>(
      m, "spherical_shoulder_artifact_solve", py::arg("axes"), py::arg("t_left"),
      py::arg("t_right"), py::arg("types"), py::arg("coef"), py::arg("lo"), py::arg("hi"),
      py::arg("has_limits"), py::arg("target"));
}

}  // namespace vemo_py
