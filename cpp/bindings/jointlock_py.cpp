// Joint-lock seven-joint full solves (not built yet).
#include "bindings.hpp"

namespace vemo_py {

void bind_jointlock_hp_artifact_solve(py::module_& /*m*/) {}
void bind_jointlock_rr_artifact_solve(py::module_& /*m*/) {}

}  // namespace vemo_py
