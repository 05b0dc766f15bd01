// The SphericalShoulderCharts class of the module (not built yet).
#include "bindings.hpp"

namespace vemo_py {

void bind_spherical_shoulder_charts(py::module_& /*m*/) {}

}  // namespace vemo_py
