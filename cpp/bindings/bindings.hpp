// Registration functions of the module's areas; three_parallel_py.cpp calls
// them in the module's registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace vemo_py {

namespace py = pybind11;

// Adds the raw fast-call built-in `input_defect` (input_defect_py.cpp).
void add_input_defect(py::module_& m);
// Closed-form six-joint entry points.
void bind_three_parallel_solve(py::module_& m);
void bind_spherical_two_parallel_solve(py::module_& m);
// Full six-joint solve.
void bind_native_artifact_solve(py::module_& m);

}  // namespace vemo_py
