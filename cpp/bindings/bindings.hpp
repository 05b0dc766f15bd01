// Registration functions of the module's areas; three_parallel_py.cpp calls
// them in the module's registration order. Each area file defines its own.
#pragma once

#include <pybind11/pybind11.h>

namespace vemo_py {

namespace py = pybind11;

// Chart classes (spherical_shoulder_charts_py.cpp, srs_charts_py.cpp) and the
// chart functions chart_tangent and chart_frame (chart_functions_py.cpp).
void bind_spherical_shoulder_charts(py::module_& m);
void bind_srs_charts(py::module_& m);
void bind_chart_functions(py::module_& m);

// Adds the raw fast-call built-in `input_defect` (input_defect_py.cpp).
void add_input_defect(py::module_& m);

// Generalised Euler probe (geuler_py.cpp).
void bind_decompose_3axis_test(py::module_& m);

// Husty-Pfurner probes and full solve (husty_pfurner_py.cpp).
void bind_hp_compute_fg_test(py::module_& m);
void bind_hp_pencil_roots_test(py::module_& m);
void bind_hp_eliminate_uw_pairs_test(py::module_& m);
void bind_hp_back_substitute_test(py::module_& m);
void bind_hp_solve_ik_test(py::module_& m);
void bind_hp_artifact_solve_test(py::module_& m);

// Raghavan-Roth probe and the general six-joint solves (general_6r_py.cpp).
void bind_rr_eval_coeffs_test(py::module_& m);
void bind_general_6r_tensor_solve(py::module_& m);
void bind_general_6r_tensor_artifact_solve(py::module_& m);

// Closed-form six-joint entry points (six_joint_py.cpp).
void bind_three_parallel_solve(py::module_& m);
void bind_spherical_two_parallel_solve(py::module_& m);

// SRS entry points (srs_py.cpp).
void bind_srs_canonical_solve(py::module_& m);
void bind_srs_general_solve(py::module_& m);
void bind_srs_resolve_in_limits(py::module_& m);
void bind_srs_artifact_solve(py::module_& m);

// Feasible-arc probe (feasible_arcs_py.cpp).
void bind_feasible_arcs_test(py::module_& m);

// Spherical-shoulder full solve (spherical_shoulder_py.cpp).
void bind_spherical_shoulder_artifact_solve(py::module_& m);

// Joint-lock seven-joint solves (jointlock_py.cpp).
void bind_jointlock_hp_artifact_solve(py::module_& m);
void bind_jointlock_rr_artifact_solve(py::module_& m);

// Full six-joint solve of the closed-form families (artifact_py.cpp).
void bind_native_artifact_solve(py::module_& m);

}  // namespace vemo_py
