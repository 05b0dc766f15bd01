// The chart functions chart_tangent and chart_frame (not built yet).
#include "bindings.hpp"

namespace vemo_py {

void bind_chart_functions(py::module_& /*m*/) {}

}  // namespace vemo_py
