// Raghavan-Roth probe and general six-joint solves (not built yet).
#include "bindings.hpp"

namespace vemo_py {

void bind_rr_eval_coeffs_test(py::module_& /*m*/) {}
void bind_general_6r_tensor_solve(py::module_& /*m*/) {}
void bind_general_6r_tensor_artifact_solve(py::module_& /*m*/) {}

}  // namespace vemo_py
