// The extension module _vemo_native: start-up and registration order.
#include <Eigen/Core>
#include <cstdint>
#include <string>

#include "bindings.hpp"
#include "vemo_cpp/parallel.hpp"

namespace py = pybind11;

// Multi-phase start-up on pybind11's own pieces: the interpreter version
// check with its ImportError, the binding layer's internals, the cached
// create slot, and the exec slot that registers the module body once per
// interpreter. Python 3.11 has no module slot that declares sub-interpreter
// support, and pybind11 there waits for the main interpreter's lock, which
// the importing thread holds, when its internals are first reached from a
// sub-interpreter: the import is refused before that point instead.
static int pybind11_exec__vemo_native(PyObject*);
PYBIND11_PLUGIN_IMPL(_vemo_native) {
  PYBIND11_CHECK_PYTHON_VERSION
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "_vemo_native cannot be imported in a sub-interpreter; import it in the "
                    "main interpreter");
    return nullptr;
  }
  try {
    pybind11::detail::ensure_internals();
    static pybind11::detail::slots_array slots =
        pybind11::detail::init_slots(&pybind11_exec__vemo_native);
    static PyModuleDef def{PyModuleDef_HEAD_INIT,
                           "_vemo_native",
                           nullptr,
                           0,
                           nullptr,
                           slots.data(),
                           nullptr,
                           nullptr,
                           nullptr};
    return PyModuleDef_Init(&def);
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}

PYBIND11_MODULE_EXEC(_vemo_native, m) {
  // Chart classes and chart functions come first.
  vemo_py::bind_spherical_shoulder_charts(m);
  vemo_py::bind_srs_charts(m);
  vemo_py::bind_chart_functions(m);

  m.doc() = "Native three_parallel solver binding (test conformance + shipped native backend)";
  m.attr("eigen_version") = std::to_string(EIGEN_WORLD_VERSION) + "." +
                            std::to_string(EIGEN_MAJOR_VERSION) + "." +
                            std::to_string(EIGEN_MINOR_VERSION);
  vemo_py::add_input_defect(m);

  vemo_py::bind_decompose_3axis_test(m);
  vemo_py::bind_hp_compute_fg_test(m);
  vemo_py::bind_rr_eval_coeffs_test(m);
  vemo_py::bind_general_6r_tensor_solve(m);
  vemo_py::bind_general_6r_tensor_artifact_solve(m);

  m.def("set_max_threads", &vemo::set_max_threads, py::arg("n"),
        "Cap native worker threads process-wide. 0 = auto, 1 = serial.");
  m.def(
      "get_max_threads",
      []() -> std::uint32_t { return vemo::parallel_thread_cap().load(std::memory_order_seq_cst); },
      "Current worker-thread cap (0 = auto).");

  vemo_py::bind_hp_pencil_roots_test(m);
  vemo_py::bind_hp_eliminate_uw_pairs_test(m);
  vemo_py::bind_hp_back_substitute_test(m);
  vemo_py::bind_hp_solve_ik_test(m);
  vemo_py::bind_hp_artifact_solve_test(m);
  vemo_py::bind_three_parallel_solve(m);
  vemo_py::bind_spherical_two_parallel_solve(m);
  vemo_py::bind_srs_canonical_solve(m);
  vemo_py::bind_srs_general_solve(m);
  vemo_py::bind_feasible_arcs_test(m);
  vemo_py::bind_srs_resolve_in_limits(m);
  vemo_py::bind_srs_artifact_solve(m);
  vemo_py::bind_spherical_shoulder_artifact_solve(m);
  vemo_py::bind_jointlock_hp_artifact_solve(m);
  vemo_py::bind_jointlock_rr_artifact_solve(m);
  vemo_py::bind_native_artifact_solve(m);
}
