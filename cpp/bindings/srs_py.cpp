// SRS entry points: the closed-form solves of shoulder-elbow-wrist arms and
// the in-limits configurations of their swivel self-motion, and the full
// solve.
#include <string>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "full_solve.hpp"
#include "srs_consts.hpp"
#include "vemo_cpp/seven_r/srs_swivel_limits.hpp"
#include "vemo_cpp/solvers/srs.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"
#include "vemo_cpp/solvers/srs_general.hpp"
#include "vemo_cpp/solvers/srs_polished.hpp"

namespace vemo_py {

namespace {

// (qs (n, 7), resids (n,)) of a closed-form solve.
py::tuple qs_resids(const std::vector<vemo::Solution<7>>& sols) {
  // The full tuple has a third entry, the refinement markers, which these closed-form calls drop.
  // With no solutions the two arrays keep the shapes (0, 7) and (0,).
  const py::tuple full = make_result_tuple<7>(sols);
  return py::make_tuple(full[0], full[1]);
}

// Every argument is checked before anything is solved.
std::vector<vemo::Solution<7>> solve_srs_artifact(
    const FullSolveOptions& o, const F64Array& axes, const F64Array& t_left,
    const F64Array& t_right, const I32Array& types, double l_se, double l_ew,
    const F64Array& ee_offset, const F64Array& shoulder_pivot, const F64Array& r_post_wrist,
    int elbow_index, const F64Array& upper_home, const F64Array& forearm_home, const F64Array& lo,
    const F64Array& hi, const I32Array& has_limits, const F64Array& target, bool general_path) {
  // The conversions run in the order of the Python arguments: joint arrays, arm description, then
  // options, limits and target. The first bad argument decides the error.
  const vemo::JointConsts<7> c = make_consts_n<7>(axes, t_left, t_right, types);
  vemo::SrsConsts s = make_srs_consts(l_se, l_ew, ee_offset, shoulder_pivot, r_post_wrist,
                                      elbow_index, upper_home, forearm_home);
  s.general_path = general_path;
  // The result carries the limits, the pose and the solver parameters. The parameters are needed
  // at once, because they decide whether the home vectors must be checked.
  const FullSolveInputs<7> in = full_solve_inputs<7>(o, lo, hi, has_limits, target);
  // The general closed form and the search along the swivel (run when
  // limits are respected and not only wrapped) build on the home vectors.
  const bool reads_homes = general_path || (in.p.respect_limits && !in.p.wrap_only);
  // With general_path false, limit mode 1 (respected, not only wrapped) makes reads_homes true,
  // while mode 0 (ignored) and mode 2 (wrapped only) make it false. In the last two cases the home
  // vectors have only their shapes checked.
  require_finite_srs(s, reads_homes);
  // This needs finite values to give a useful message, so it follows the finite check. It also
  // reads the joint constants, since it compares the homes with the chain at zero angles.
  if (reads_homes) check_srs_homes(c, s);
  // Both solvers take the same constants, limits, pose and parameters, so the checks above hold
  // for either choice.
  return o.polished ? vemo::srs_polished_artifact_solve(c, s, in.lim, in.T, in.p)
                    : vemo::srs_artifact_solve(c, s, in.lim, in.T, in.p);
}

}  // namespace

void bind_srs_canonical_solve(py::module_& m) {
  m.def(
      "srs_canonical_solve",
      [](const F64Array& axes, const F64Array& t_left, const F64Array& t_right,
         const I32Array& types, double l_se, double l_ew, const F64Array& ee_offset,
         const F64Array& shoulder_pivot, const F64Array& r_post_wrist, const F64Array& target) {
        const vemo::JointConsts<7> c = make_consts_n<7>(axes, t_left, t_right, types);
        // The canonical solver reads neither the elbow index nor the home
        // vectors, so the Python function takes none of them.
        vemo::SrsConsts s;
        s.l_se = l_se;
        s.l_ew = l_ew;
        // Joint 3 is also the elbow joint that check_srs_homes assumes. The home vectors are not
        // assigned here, so nothing below may read them.
        s.elbow_index = 3;
        // Errors name this argument ee_offset_local, as make_srs_consts does, although the Python
        // keyword is ee_offset.
        s.ee_offset_local = make_vec3(ee_offset, "ee_offset_local");
        s.shoulder_pivot = make_vec3(shoulder_pivot, "shoulder_pivot");
        s.r_post_wrist = make_matrix<3, 3>(r_post_wrist, "r_post_wrist");
        const vemo::Pose T = make_pose(target);
        // The false keeps the unassigned home vectors out of the check.
        require_finite_srs(s, false);
        // The last two values are fixed here and not offered to Python. srs_general_solve passes
        // the same pair, so change both together if the two calls are to stay comparable.
        return qs_resids(vemo::srs_canonical_solve(c, s, T, 0.0, 1e-5));
      },
      py::arg("axes"), py::arg("t_left"), py::arg("t_right"), py::arg("types"), py::arg("l_se"),
      py::arg("l_ew"), py::arg("ee_offset"), py::arg("shoulder_pivot"), py::arg("r_post_wrist"),
      py::arg("target"));
}

void bind_srs_general_solve(py::module_& m) {
  m.def(
      "srs_general_solve",
      [](const F64Array& axes, const F64Array& t_left, const F64Array& t_right,
         const I32Array& types, double l_se, double l_ew, const F64Array& ee_offset,
         const F64Array& shoulder_pivot, const F64Array& r_post_wrist, int elbow_index,
         const F64Array& upper_home, const F64Array& forearm_home, const F64Array& target) {
        const vemo::JointConsts<7> c = make_consts_n<7>(axes, t_left, t_right, types);
        // general_path stays false in these constants, because this binding calls the general
        // solver directly instead of choosing it through the flag.
        const vemo::SrsConsts s = make_srs_consts(l_se, l_ew, ee_offset, shoulder_pivot,
                                                  r_post_wrist, elbow_index, upper_home,
                                                  forearm_home);
        const vemo::Pose T = make_pose(target);
        require_finite_srs(s, true);
        // The general closed form is built on the home vectors, so they are checked on every call
        // and not by condition as in solve_srs_artifact.
        check_srs_homes(c, s);
        return qs_resids(vemo::srs_general_solve(c, s, T, 0.0, 1e-5));
      },
      py::arg("axes"), py::arg("t_left"), py::arg("t_right"), py::arg("types"), py::arg("l_se"),
      py::arg("l_ew"), py::arg("ee_offset"), py::arg("shoulder_pivot"), py::arg("r_post_wrist"),
      py::arg("elbow_index"), py::arg("upper_home"), py::arg("forearm_home"), py::arg("target"));
}

void bind_srs_resolve_in_limits(py::module_& m) {
  m.def(
      "srs_resolve_in_limits",
      [](const F64Array& axes, const F64Array& t_left, const F64Array& t_right,
         const I32Array& types, double l_se, double l_ew, const F64Array& ee_offset,
         const F64Array& shoulder_pivot, const F64Array& r_post_wrist, int elbow_index,
         const F64Array& upper_home, const F64Array& forearm_home, const F64Array& lo,
         const F64Array& hi, const F64Array& target, double fk_atol) {
        const vemo::JointConsts<7> c = make_consts_n<7>(axes, t_left, t_right, types);
        const vemo::SrsConsts s = make_srs_consts(l_se, l_ew, ee_offset, shoulder_pivot,
                                                  r_post_wrist, elbow_index, upper_home,
                                                  forearm_home);
        // Every joint is limited by its pair; (-pi, pi) leaves it free.
        const vemo::minimax::Limits7 limits = make_limit_pairs(lo, hi);
        // The target is converted after the limits, so a call with both a bad lo and a bad target
        // reports lo.
        const vemo::Pose T = make_pose(target);
        require_finite_srs(s, true);
        check_srs_homes(c, s);
        // Solutions are returned as a plain list of vectors, in the order the solver gives them.
        // Their residuals and refinement markers are dropped, and no solution gives an empty list.
        py::list out;
        for (const vemo::Solution<7>& sol :
             vemo::srs_swivel::resolve_in_limits(c, s, T, limits, fk_atol)) {
          // Each solution gets an array of its own, so Python code can keep or change one without
          // touching the others.
          py::array_t<double> q(std::vector<py::ssize_t>{7});
          auto v = q.mutable_unchecked<1>();
          for (py::ssize_t j = 0; j < 7; ++j) v(j) = sol.q[j];
          // q is handed to the list only after v has filled it, since v writes into the buffer of
          // q.
          out.append(std::move(q));
        }
        return out;
      },
      py::arg("axes"), py::arg("t_left"), py::arg("t_right"), py::arg("types"), py::arg("l_se"),
      py::arg("l_ew"), py::arg("ee_offset"), py::arg("shoulder_pivot"), py::arg("r_post_wrist"),
      py::arg("elbow_index"), py::arg("upper_home"), py::arg("forearm_home"), py::arg("lo"),
      py::arg("hi"), py::arg("target"), py::arg("fk_atol"));
}

void bind_srs_artifact_solve(py::module_& m) {
  // The names must follow the order of the parameters of solve_srs_artifact after its options. lo
  // and hi have the same type, as do upper_home and forearm_home, so swapping two of those names
  // would compile and silently exchange the values. general_path alone has a default here and may
  // be left out.
  def_full_solve<&solve_srs_artifact, Options::DefaultsPolished>(
      m, "srs_artifact_solve", py::arg("axes"), py::arg("t_left"), py::arg("t_right"),
      py::arg("types"), py::arg("l_se"), py::arg("l_ew"), py::arg("ee_offset"),
      py::arg("shoulder_pivot"), py::arg("r_post_wrist"), py::arg("elbow_index"),
      py::arg("upper_home"), py::arg("forearm_home"), py::arg("lo"), py::arg("hi"),
      py::arg("has_limits"), py::arg("target"), py::arg("general_path") = false);
}

}  // namespace vemo_py
