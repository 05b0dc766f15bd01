// The extension module _vemo_native: start-up and registration order.
#include <Eigen/Core>
#include <cstdint>
#include <string>

#include "bindings.hpp"
#include "vemo_cpp/parallel.hpp"

namespace py = pybind11;

// pybind11's module macro provides the multi-phase start-up: the interpreter
// version check with its ImportError, the cached create slot, and the exec
// slot that registers the module body once per interpreter.
PYBIND11_MODULE(_vemo_native, m) {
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
