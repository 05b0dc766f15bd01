// Six-joint closed-form entry points of the module: the closed form alone,
// without continuum sliding, limits or finalisation.
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "vemo_cpp/solvers/spherical_two_parallel.hpp"
#include "vemo_cpp/solvers/three_parallel.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo_py {

namespace {

// (qs (n, 6), resids (n,), is_ls): is_ls is True exactly when nothing was
// found.
// Only the two arrays it returns are made: a third NumPy array, built and
// dropped, cost a good part of the call.
py::tuple closed_form_result(const std::vector<vemo::Solution<6>>& sols) {
  const auto n = static_cast<py::ssize_t>(sols.size());
  py::array_t<double> qs({n, py::ssize_t{6}});
  py::array_t<double> resids(n);
  double* q = qs.mutable_data();
  double* r = resids.mutable_data();
  for (const vemo::Solution<6>& s : sols) {
    for (int j = 0; j < 6; ++j) *q++ = s.q[j];
    *r++ = s.fk_residual;
  }
  return py::make_tuple(std::move(qs), std::move(resids), py::bool_(sols.empty()));
}

// Registers a closed-form solve under `name`: (axes, t_left, t_right, types,
// target, allow_refinement=False, refinement_max_iters=15) -> (qs, resids,
// is_ls), with default tolerances.
template <typename Solve>
void bind_closed_form(py::module_& m, const char* name, Solve solve) {
  m.def(
      name,
      [solve](const F64Array& axes, const F64Array& t_left, const F64Array& t_right,
              const I32Array& types, const F64Array& target, bool allow_refinement,
              int refinement_max_iters) {
        const vemo::JointConsts<6> c = make_consts_n<6>(axes, t_left, t_right, types);
        const vemo::Pose T = make_pose(target);
        const vemo::Tolerances tol;
        return closed_form_result(solve(c, T, tol, allow_refinement, refinement_max_iters));
      },
      py::arg("axes"), py::arg("t_left"), py::arg("t_right"), py::arg("types"), py::arg("target"),
      py::arg("allow_refinement") = false, py::arg("refinement_max_iters") = 15);
}

}  // namespace

void bind_three_parallel_solve(py::module_& m) {
  bind_closed_form(m, "three_parallel_solve", &vemo::three_parallel_solve);
}

void bind_spherical_two_parallel_solve(py::module_& m) {
  bind_closed_form(m, "spherical_two_parallel_solve", &vemo::spherical_two_parallel_solve);
}

}  // namespace vemo_py
