// Raghavan-Roth probe and the general six-joint solves of the module.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "full_solve.hpp"
#include "rr_loaders.hpp"
#include "vemo_cpp/solvers/general_6r.hpp"

namespace vemo_py {

namespace {

// The arm of a general six-joint solve.
struct GeneralArm {
  // Filled by position in load_general_arm's braced list, so the order of these three members is
  // also the order in which their inputs are converted and checked.
  vemo::JointConsts<6> c;
  vemo::RrConsts rr;
  vemo::rr_detail::RrCoeffTensor tensor;
};

// Chain, Raghavan-Roth constants and tensor, checked in that order.
GeneralArm load_general_arm(
    const F64Array& axes, const F64Array& t_left, const F64Array& t_right, const I32Array& types,
    const F64Array& alpha, const F64Array& a, const F64Array& d, const F64Array& theta_offset,
    const F64Array& t_pre_inv, const F64Array& t_post_inv, int linearity_joint,
    const I32Array& left_bilinear, const I32Array& right_bilinear, int drop_joint,
    const F64Array& p_sin, const F64Array& p_cos, const I32Array& mono_factors,
    const I32Array& po_rc, const I32Array& po_mono, const F64Array& po_coeff,
    const I32Array& q_rc, const I32Array& q_mono, const F64Array& q_coeff) {
  // The braces matter: a braced list is evaluated left to right, while function arguments have no
  // fixed order. A call with several bad arguments therefore reports the chain's error first, then
  // the constants', then the tensor's.
  return GeneralArm{make_consts_n<6>(axes, t_left, t_right, types),
                    make_rr_consts(alpha, a, d, theta_offset, t_pre_inv, t_post_inv,
                                   linearity_joint, left_bilinear, right_bilinear, drop_joint),
                    make_rr_tensor(p_sin, p_cos, mono_factors, po_rc, po_mono, po_coeff, q_rc,
                                   q_mono, q_coeff)};
}

// The constants' values, checked after every other argument, then the solve;
// an elimination singular for every angle of the linearity joint is an error.
std::vector<vemo::Solution<6>> solve_general_arm(const GeneralArm& arm,
                                                 const FullSolveInputs<6>& in) {
  // This runs here and not in load_general_arm because both callers have converted their target,
  // and any limits and options, by now. An error in one of those is thus reported before an error
  // in the constants' values.
  require_rr_values(arm.rr, arm.tensor);
  // Starts as Ok, so the test below fires only if the solver itself reports the singular case.
  vemo::RrStatus status = vemo::RrStatus::Ok;
  // The solver takes the coefficients through the callable that coeff_fn makes from the tensor,
  // not as the tensor itself, and reports its outcome through the last argument.
  std::vector<vemo::Solution<6>> sols = vemo::general_6r_artifact_solve(
      arm.c, arm.rr, coeff_fn(arm.tensor), in.lim, in.T, in.p, &status);
  // Only this status becomes an exception, which pybind11 raises as ValueError. With any other
  // status the solutions go back as they are, so an empty vector is an ordinary result.
  if (status == vemo::RrStatus::SingularElimination) {
    throw std::invalid_argument(rr_singular_message());
  }
  return sols;
}

// The options come first because SolveFn matches that signature. Registrar deduces the remaining
// parameter types from this function, and the Python call takes those arguments first and the
// options after them.
std::vector<vemo::Solution<6>> solve_general_6r_artifact(
    const FullSolveOptions& o, const F64Array& axes, const F64Array& t_left,
    const F64Array& t_right, const I32Array& types, const F64Array& lo, const F64Array& hi,
    const I32Array& has_limits, const F64Array& alpha, const F64Array& a, const F64Array& d,
    const F64Array& theta_offset, const F64Array& t_pre_inv, const F64Array& t_post_inv,
    int linearity_joint, const I32Array& left_bilinear, const I32Array& right_bilinear,
    int drop_joint, const F64Array& p_sin, const F64Array& p_cos, const I32Array& mono_factors,
    const I32Array& po_rc, const I32Array& po_mono, const F64Array& po_coeff,
    const I32Array& q_rc, const I32Array& q_mono, const F64Array& q_coeff,
    const F64Array& target) {
  // Loaded in a statement of its own, so that errors in the chain, constants or tensor come before
  // those in limits, options and target.
  const GeneralArm arm = load_general_arm(
      axes, t_left, t_right, types, alpha, a, d, theta_offset, t_pre_inv, t_post_inv,
      linearity_joint, left_bilinear, right_bilinear, drop_joint, p_sin, p_cos, mono_factors,
      po_rc, po_mono, po_coeff, q_rc, q_mono, q_coeff);
  return solve_general_arm(arm, full_solve_inputs<6>(o, lo, hi, has_limits, target));
}

}  // namespace

// Evaluates the tensor alone at one given t12, without a solve. It loads the tensor through
// make_rr_tensor, as the solves do, so both work from the same conversion.
void bind_rr_eval_coeffs_test(py::module_& m) {
  m.def(
      "rr_eval_coeffs_test",
      [](const F64Array& p_sin, const F64Array& p_cos, const I32Array& mono_factors,
         const I32Array& po_rc, const I32Array& po_mono, const F64Array& po_coeff,
         const I32Array& q_rc, const I32Array& q_mono, const F64Array& q_coeff,
         const F64Array& t12) {
        const vemo::rr_detail::RrCoeffTensor t = make_rr_tensor(
            p_sin, p_cos, mono_factors, po_rc, po_mono, po_coeff, q_rc, q_mono, q_coeff);
        const auto tv = view<1>(t12, {12}, "t12");
        // rr_eval_coeffs receives a bare pointer without a length, so the values are first
        // gathered in a contiguous array of exactly 12.
        std::array<double, 12> x{};
        for (py::ssize_t i = 0; i < 12; ++i) x[static_cast<std::size_t>(i)] = tv(i);
        vemo::rr_detail::PqCoeffs pq;
        vemo::rr_detail::rr_eval_coeffs(t, x.data(), pq);
        // The results are unpacked by position: sine part, cosine part, constant part, then q.
        return py::make_tuple(matrix_array(pq.p_sin), matrix_array(pq.p_cos),
                              matrix_array(pq.p_one), matrix_array(pq.q));
      },
      py::arg("p_sin"), py::arg("p_cos"), py::arg("mono_factors"), py::arg("po_rc"),
      py::arg("po_mono"), py::arg("po_coeff"), py::arg("q_rc"), py::arg("q_mono"),
      py::arg("q_coeff"), py::arg("t12"));
}

// The same solve as the artifact entry point, but without limits or option arguments: both load
// the arm with load_general_arm and finish in solve_general_arm.
void bind_general_6r_tensor_solve(py::module_& m) {
  m.def(
      "general_6r_tensor_solve",
      [](const F64Array& axes, const F64Array& t_left, const F64Array& t_right,
         const I32Array& types, const F64Array& alpha, const F64Array& a, const F64Array& d,
         const F64Array& theta_offset, const F64Array& t_pre_inv, const F64Array& t_post_inv,
         int linearity_joint, const I32Array& left_bilinear, const I32Array& right_bilinear,
         int drop_joint, const F64Array& p_sin, const F64Array& p_cos,
         const I32Array& mono_factors, const I32Array& po_rc, const I32Array& po_mono,
         const F64Array& po_coeff, const I32Array& q_rc, const I32Array& q_mono,
         const F64Array& q_coeff, const F64Array& target) {
        const GeneralArm arm = load_general_arm(
            axes, t_left, t_right, types, alpha, a, d, theta_offset, t_pre_inv, t_post_inv,
            linearity_joint, left_bilinear, right_bilinear, drop_joint, p_sin, p_cos,
            mono_factors, po_rc, po_mono, po_coeff, q_rc, q_mono, q_coeff);
        // No limits, no seed, rescue allowed, 15 refinement iterations, no cap.
        FullSolveInputs<6> in{vemo::JointLimits<6>{}, vemo::ArtifactParams<6>{},
                              make_pose(target)};
        // These five values equal the defaults that option_args gives in full_solve.hpp, so a
        // change there needs one here to keep them alike. Fields not assigned here keep their
        // value-initialised state.
        in.p.seed_metric = vemo::SeedMetric::WrapLinf;
        in.p.max_solutions = -1;
        in.p.allow_rescue = true;
        in.p.refinement_max_iters = 15;
        in.p.enumerate_windings = true;
        // The full result tuple is built and only its first element kept. It is returned inside a
        // one-element tuple, so callers still unpack or index it.
        const py::tuple full = make_result_tuple<6>(solve_general_arm(arm, in));
        return py::make_tuple(full[0]);
      },
      py::arg("axes"), py::arg("t_left"), py::arg("t_right"), py::arg("types"), py::arg("alpha"),
      py::arg("a"), py::arg("d"), py::arg("theta_offset"), py::arg("t_pre_inv"),
      py::arg("t_post_inv"), py::arg("linearity_joint"), py::arg("left_bilinear"),
      py::arg("right_bilinear"), py::arg("drop_joint"), py::arg("p_sin"), py::arg("p_cos"),
      py::arg("mono_factors"), py::arg("po_rc"), py::arg("po_mono"), py::arg("po_coeff"),
      py::arg("q_rc"), py::arg("q_mono"), py::arg("q_coeff"), py::arg("target"));
}

void bind_general_6r_tensor_artifact_solve(py::module_& m) {
  // The names bind to solve_general_6r_artifact's parameters after the options purely by position.
  // Many neighbours share a type, so two swapped names would still compile and quietly exchange
  // their arrays. With Options::Required, nine mandatory options follow target and only
  // enumerate_windings has a default: 27 + 10 = 37 arguments in all.
  def_full_solve<&solve_general_6r_artifact, Options::Required>(
      m, "general_6r_tensor_artifact_solve", py::arg("axes"), py::arg("t_left"),
      py::arg("t_right"), py::arg("types"), py::arg("lo"), py::arg("hi"), py::arg("has_limits"),
      py::arg("alpha"), py::arg("a"), py::arg("d"), py::arg("theta_offset"),
      py::arg("t_pre_inv"), py::arg("t_post_inv"), py::arg("linearity_joint"),
      py::arg("left_bilinear"), py::arg("right_bilinear"), py::arg("drop_joint"),
      py::arg("p_sin"), py::arg("p_cos"), py::arg("mono_factors"), py::arg("po_rc"),
      py::arg("po_mono"), py::arg("po_coeff"), py::arg("q_rc"), py::arg("q_mono"),
      py::arg("q_coeff"), py::arg("target"));
}

}  // namespace vemo_py
