// The feasible-arc probe feasible_arcs_test (not built yet).
#include "bindings.hpp"

namespace vemo_py {

void bind_feasible_arcs_test(py::module_& /*m*/) {}

}  // namespace vemo_py
