// SRS entry points (not built yet).
#include "bindings.hpp"

namespace vemo_py {

void bind_srs_canonical_solve(py::module_& /*m*/) {}
void bind_srs_general_solve(py::module_& /*m*/) {}
void bind_srs_resolve_in_limits(py::module_& /*m*/) {}
void bind_srs_artifact_solve(py::module_& /*m*/) {}

}  // namespace vemo_py
