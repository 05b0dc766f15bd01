// Registration functions of the module's areas; three_parallel_py.cpp calls
// them in the module's registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace vemo_py {

namespace py = pybind11;

}  // namespace vemo_py
