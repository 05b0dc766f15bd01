// Husty-Pfurner stage probes and full solve (not built yet).
#include "bindings.hpp"

namespace vemo_py {

void bind_hp_compute_fg_test(py::module_& /*m*/) {}
void bind_hp_pencil_roots_test(py::module_& /*m*/) {}
void bind_hp_eliminate_uw_pairs_test(py::module_& /*m*/) {}
void bind_hp_back_substitute_test(py::module_& /*m*/) {}
void bind_hp_solve_ik_test(py::module_& /*m*/) {}
void bind_hp_artifact_solve_test(py::module_& /*m*/) {}

}  // namespace vemo_py
