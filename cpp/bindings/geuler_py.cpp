// The generalised Euler probe decompose_3axis_test (not built yet).
#include "bindings.hpp"

namespace vemo_py {

void bind_decompose_3axis_test(py::module_& /*m*/) {}

}  // namespace vemo_py
