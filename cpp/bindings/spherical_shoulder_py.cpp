// The spherical-shoulder full solve (not built yet).
#include "bindings.hpp"

namespace vemo_py {

void bind_spherical_shoulder_artifact_solve(py::module_& /*m*/) {}

}  // namespace vemo_py
