// Husty-Pfurner stage probes and full solve of the module.
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "hp_loaders.hpp"
#include "vemo_cpp/solvers/husty_pfurner.hpp"

namespace vemo_py {

// Exposes the stages of the Husty-Pfurner solve as separate Python functions, along with the
// complete solve. Each lambda copies its NumPy arguments into fixed-size matrices or a fresh
// vemo::HpConsts, calls one core routine and copies the result into a new array. The stages chain:
// the f and g of the first probe fit the pencil probe, and a pair from the elimination probe
// supplies u and w for back-substitution. HpConsts fields that a probe does not load keep their
// defaults. The require_hp_ value checks run only in the probes that go through the whole
// elimination, after everything has been loaded.
void bind_hp_compute_fg_test(py::module_& m) {
  m.def(
      "hp_compute_fg_test",
      [](const F64Array& t_u, const F64Array& t_w_pre, const F64Array& sigma_e, int drop_idx) {
        vemo::HpConsts hp;
        load_hp_tensor(t_u, hp.t_u, "t_u");
        load_hp_tensor(t_w_pre, hp.t_w_pre, "t_w_pre");
        const vemo::Vec8 se = make_sigma_e(sigma_e);
        // kHpRows is exclusive, so 0 to 7 pass and 8 is refused; the default of 7 names the last
        // of the eight rows.
        require_index(drop_idx, 0, kHpRows, "drop_idx");
        vemo::hp_detail::Mat9x7 f;
        vemo::hp_detail::Mat6x5 g;
        // The dropped row goes in as an argument of its own; hp.drop_idx keeps its default here. f
        // and g are outputs filled by the call.
        vemo::hp_detail::compute_fg(hp, se, drop_idx, f, g);
        return py::make_tuple(matrix_array(f), matrix_array(g));
      },
      py::arg("t_u"), py::arg("t_w_pre"), py::arg("sigma_e"), py::arg("drop_idx") = 7);
}

// Runs the root stage alone on a 9x7 f and a 6x5 g, the shapes hp_compute_fg_test returns, so its
// output can be passed on unchanged. Both tolerances reach the solver as given.
void bind_hp_pencil_roots_test(py::module_& m) {
  m.def(
      "hp_pencil_roots_test",
      [](const F64Array& f, const F64Array& g, double real_tol, double max_magnitude) {
        const vemo::hp_detail::Mat9x7 fm = make_matrix<9, 7>(f, "f");
        const vemo::hp_detail::Mat6x5 gm = make_matrix<6, 5>(g, "g");
        const std::vector<double> roots =
            vemo::hp_detail::solve_pencil_eigenvalues(fm, gm, real_tol, max_magnitude);
        // The braces build a one-element shape holding the root count, so three roots give shape
        // (3,) and no roots an array of length 0. Parentheses would instead make a vector of that
        // many zeros.
        py::array_t<double> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(roots.size())});
        auto o = out.mutable_unchecked<1>();
        for (py::ssize_t i = 0; i < o.shape(0); ++i) o(i) = roots[static_cast<std::size_t>(i)];
        return out;
      },
      py::arg("f"), py::arg("g"), py::arg("real_tol") = 0.001, py::arg("max_magnitude") = 1e10);
}

// Runs the elimination without back-substitution and returns one row per accepted pair. It takes
// no drop_idx, unlike the f and g probe.
void bind_hp_eliminate_uw_pairs_test(py::module_& m) {
  m.def(
      "hp_eliminate_uw_pairs_test",
      [](const F64Array& t_u, const F64Array& t_w_pre, const F64Array& sigma_e,
         double accept_residue_tol) {
        vemo::HpConsts hp;
        load_hp_tensor(t_u, hp.t_u, "t_u");
        load_hp_tensor(t_w_pre, hp.t_w_pre, "t_w_pre");
        const vemo::Vec8 se = make_sigma_e(sigma_e);
        // Both tensors and sigma_e are loaded by now, so a wrong shape is reported before a bad
        // value, and an all-zero t_u under its own name before the geometry test.
        require_hp_matrices(hp.t_u, "t_u");
        require_hp_matrices(hp.t_w_pre, "t_w_pre");
        // With no right_parametric_var argument, the error text names the right-hand joints by the
        // default in HpConsts.
        require_hp_geometry(hp);
        // The same eliminations as the solve runs, so that each pair has its tuple.
        const auto pairs = vemo::hp_detail::eliminate_uw_pairs_staged(hp, se, accept_residue_tol);
        const auto n = static_cast<py::ssize_t>(pairs.size());
        // Without pairs the shape is (0, 2), so callers can still index the columns.
        py::array_t<double> out(std::vector<py::ssize_t>{n, 2});
        auto o = out.mutable_unchecked<2>();
        for (py::ssize_t k = 0; k < n; ++k) {
          o(k, 0) = pairs[static_cast<std::size_t>(k)][0];
          o(k, 1) = pairs[static_cast<std::size_t>(k)][1];
        }
        return out;
      },
      py::arg("t_u"), py::arg("t_w_pre"), py::arg("sigma_e"), py::arg("accept_residue_tol") = 0.001);
}

// Turns one (u, w) pair into one six-value joint tuple. The pair need not come from the
// elimination: u and w are passed on as given.
void bind_hp_back_substitute_test(py::module_& m) {
  m.def(
      "hp_back_substitute_test",
      [](const F64Array& t_u, const F64Array& t_w_pre, const F64Array& sigma_e, double u, double w,
         const F64Array& dh_a, const F64Array& dh_l, const F64Array& dh_d,
         int right_parametric_var, int drop_idx) {
        vemo::HpConsts hp;
        load_hp_tensor(t_u, hp.t_u, "t_u");
        load_hp_tensor(t_w_pre, hp.t_w_pre, "t_w_pre");
        require_index(drop_idx, 0, kHpRows, "drop_idx");
        // back_substitute_one has no parameter for the dropped row, so the row must be stored in
        // hp before the call.
        hp.drop_idx = drop_idx;
        hp.right_parametric_var = right_parametric_var;
        load_hp_dh(hp, dh_a, dh_l, dh_d);
        const vemo::Vec8 se = make_sigma_e(sigma_e);
        const vemo::hp_detail::JointTuple v = vemo::hp_detail::back_substitute_one(hp, se, u, w);
        py::array_t<double> out(std::vector<py::ssize_t>{6});
        auto o = out.mutable_unchecked<1>();
        for (py::ssize_t i = 0; i < 6; ++i) o(i) = v[static_cast<std::size_t>(i)];
        return out;
      },
      py::arg("t_u"), py::arg("t_w_pre"), py::arg("sigma_e"), py::arg("u"), py::arg("w"),
      py::arg("dh_a"), py::arg("dh_l"), py::arg("dh_d"), py::arg("right_parametric_var"),
      py::arg("drop_idx") = 7);
}

// Runs elimination and back-substitution together on a given Study vector, without the chain
// constants or the frame transforms.
void bind_hp_solve_ik_test(py::module_& m) {
  m.def(
      "hp_solve_ik_test",
      [](const F64Array& t_u, const F64Array& t_w_pre, const F64Array& sigma_e,
         const F64Array& dh_a, const F64Array& dh_l, const F64Array& dh_d,
         int right_parametric_var) {
        vemo::HpConsts hp;
        load_hp_tensor(t_u, hp.t_u, "t_u");
        load_hp_tensor(t_w_pre, hp.t_w_pre, "t_w_pre");
        // In the geometry error text, 1 stands for joints 5 and 6 as the right-hand pair and other
        // values for joints 4 and 5.
        hp.right_parametric_var = right_parametric_var;
        load_hp_dh(hp, dh_a, dh_l, dh_d);
        const vemo::Vec8 se = make_sigma_e(sigma_e);
        require_hp_matrices(hp.t_u, "t_u");
        require_hp_matrices(hp.t_w_pre, "t_w_pre");
        // The offsets and frame transforms are not loaded in this probe, so only the DH data needs
        // the finiteness test.
        require_hp_dh_finite(hp);
        require_hp_geometry(hp);
        const auto tuples = vemo::hp_detail::solve_ik(hp, se);
        const auto n = static_cast<py::ssize_t>(tuples.size());
        // One row per joint tuple; no solution gives shape (0, 6).
        py::array_t<double> out(std::vector<py::ssize_t>{n, 6});
        auto o = out.mutable_unchecked<2>();
        for (py::ssize_t k = 0; k < n; ++k) {
          for (py::ssize_t i = 0; i < 6; ++i) {
            o(k, i) = tuples[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
          }
        }
        return out;
      },
      py::arg("t_u"), py::arg("t_w_pre"), py::arg("sigma_e"), py::arg("dh_a"), py::arg("dh_l"),
      py::arg("dh_d"), py::arg("right_parametric_var"));
}

// Runs the complete six-joint solve from a target pose instead of a Study vector, so it needs the
// chain constants, offsets and frame transforms as well.
void bind_hp_artifact_solve_test(py::module_& m) {
  m.def(
      "hp_artifact_solve_test",
      [](const F64Array& axes, const F64Array& t_left, const F64Array& t_right,
         const I32Array& types, const F64Array& t_u, const F64Array& t_w_pre,
         const F64Array& dh_a, const F64Array& dh_l, const F64Array& dh_d,
         const F64Array& theta_offset, const F64Array& t_pre_inv, const F64Array& t_post_inv,
         const F64Array& t_z_neg_d1, const F64Array& t_joint6_offset_inv,
         int right_parametric_var, int drop_idx, const F64Array& target,
         bool /*allow_refinement: the core has no refinement switch*/) {
        const vemo::JointConsts<6> c = make_consts_n<6>(axes, t_left, t_right, types);
        vemo::HpConsts hp;
        load_hp_tensor(t_u, hp.t_u, "t_u");
        load_hp_tensor(t_w_pre, hp.t_w_pre, "t_w_pre");
        hp.t_pre_inv = make_matrix<4, 4>(t_pre_inv, "t_pre_inv");
        hp.t_post_inv = make_matrix<4, 4>(t_post_inv, "t_post_inv");
        hp.t_z_neg_d1 = make_matrix<4, 4>(t_z_neg_d1, "t_z_neg_d1");
        hp.t_joint6_offset_inv = make_matrix<4, 4>(t_joint6_offset_inv, "t_joint6_offset_inv");
        hp.right_parametric_var = right_parametric_var;
        require_index(drop_idx, 0, kHpRows, "drop_idx");
        hp.drop_idx = drop_idx;
        load_hp_dh(hp, dh_a, dh_l, dh_d);
        const auto off = view<1>(theta_offset, {6}, "theta_offset");
        for (py::ssize_t i = 0; i < 6; ++i) hp.theta_offset[static_cast<std::size_t>(i)] = off(i);
        // The pose is built before the value checks, so a target that make_pose refuses is
        // reported ahead of a non-finite constant.
        const vemo::Pose T = make_pose(target);
        require_hp_matrices(hp.t_u, "t_u");
        require_hp_matrices(hp.t_w_pre, "t_w_pre");
        require_hp_dh_finite(hp);
        // Needed here because this probe, unlike hp_solve_ik_test, fills the offsets and the four
        // transforms from its arguments.
        require_hp_frames_finite(hp);
        require_hp_geometry(hp);
        // No limits, no seed, no cap and no rescue.
        const vemo::JointLimits<6> lim{};
        vemo::ArtifactParams<6> p{};
        p.respect_limits = false;
        p.wrap_only = false;
        p.has_seed = false;
        p.seed_metric = vemo::SeedMetric::WrapLinf;
        p.max_solutions = -1;
        p.allow_rescue = false;
        p.refinement_max_iters = 15;
        p.enumerate_windings = true;
        // Only the first two elements of the result tuple are handed to Python; the rest are
        // dropped.
        const py::tuple full = make_result_tuple<6>(vemo::hp_artifact_solve(c, hp, lim, T, p));
        return py::make_tuple(full[0], full[1]);
      },
      py::arg("axes"), py::arg("t_left"), py::arg("t_right"), py::arg("types"), py::arg("t_u"),
      py::arg("t_w_pre"), py::arg("dh_a"), py::arg("dh_l"), py::arg("dh_d"),
      py::arg("theta_offset"), py::arg("t_pre_inv"), py::arg("t_post_inv"),
      py::arg("t_z_neg_d1"), py::arg("t_joint6_offset_inv"), py::arg("right_parametric_var"),
      py::arg("drop_idx"), py::arg("target"), py::arg("allow_refinement") = true);
}

}  // namespace vemo_py
