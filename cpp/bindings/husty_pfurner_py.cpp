// Husty-Pfurner stage probes and full solve of the module.
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "hp_loaders.hpp"
#include "vemo_cpp/solvers/husty_pfurner.hpp"

namespace vemo_py {

void bind_hp_compute_fg_test(py::module_& m) {
  m.def(
      "hp_compute_fg_test",
      [](const F64Array& t_u, const F64Array& t_w_pre, const F64Array& sigma_e, int drop_idx) {
        vemo::HpConsts hp;
        load_hp_tensor(t_u, hp.t_u, "t_u");
        load_hp_tensor(t_w_pre, hp.t_w_pre, "t_w_pre");
        const vemo::Vec8 se = make_sigma_e(sigma_e);
        require_index(drop_idx, 0, kHpRows, "drop_idx");
        vemo::hp_detail::Mat9x7 f;
        vemo::hp_detail::Mat6x5 g;
        vemo::hp_detail::compute_fg(hp, se, drop_idx, f, g);
        py::array_t<double> fa(std::vector<py::ssize_t>{9, 7});
        py::array_t<double> ga(std::vector<py::ssize_t>{6, 5});
        auto fv = fa.mutable_unchecked<2>();
        auto gv = ga.mutable_unchecked<2>();
        for (py::ssize_t i = 0; i < 9; ++i) {
          for (py::ssize_t j = 0; j < 7; ++j) fv(i, j) = f(i, j);
        }
        for (py::ssize_t i = 0; i < 6; ++i) {
          for (py::ssize_t j = 0; j < 5; ++j) gv(i, j) = g(i, j);
        }
        return py::make_tuple(std::move(fa), std::move(ga));
      },
      py::arg("t_u"), py::arg("t_w_pre"), py::arg("sigma_e"), py::arg("drop_idx") = 7);
}

void bind_hp_pencil_roots_test(py::module_& m) {
  m.def(
      "hp_pencil_roots_test",
      [](const F64Array& f, const F64Array& g, double real_tol, double max_magnitude) {
        const auto fv = view<2>(f, {9, 7}, "f");
        const auto gv = view<2>(g, {6, 5}, "g");
        vemo::hp_detail::Mat9x7 fm;
        vemo::hp_detail::Mat6x5 gm;
        for (py::ssize_t i = 0; i < 9; ++i) {
          for (py::ssize_t j = 0; j < 7; ++j) fm(i, j) = fv(i, j);
        }
        for (py::ssize_t i = 0; i < 6; ++i) {
          for (py::ssize_t j = 0; j < 5; ++j) gm(i, j) = gv(i, j);
        }
        const std::vector<double> roots =
            vemo::hp_detail::solve_pencil_eigenvalues(fm, gm, real_tol, max_magnitude);
        py::array_t<double> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(roots.size())});
        auto o = out.mutable_unchecked<1>();
        for (py::ssize_t i = 0; i < o.shape(0); ++i) o(i) = roots[static_cast<std::size_t>(i)];
        return out;
      },
      py::arg("f"), py::arg("g"), py::arg("real_tol") = 0.001, py::arg("max_magnitude") = 1e10);
}

void bind_hp_eliminate_uw_pairs_test(py::module_& /*m*/) {}
void bind_hp_back_substitute_test(py::module_& /*m*/) {}
void bind_hp_solve_ik_test(py::module_& /*m*/) {}
void bind_hp_artifact_solve_test(py::module_& /*m*/) {}

}  // namespace vemo_py
