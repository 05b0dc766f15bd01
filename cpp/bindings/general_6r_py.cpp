// Raghavan-Roth probe and the general six-joint solves of the module.
#include <cstdint>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "rr_loaders.hpp"
#include "vemo_cpp/solvers/general_6r.hpp"

namespace vemo_py {

namespace {

// Copies a fixed-size matrix into a new row-major float64 array.
template <typename M>
py::array_t<double> to_array(const M& m) {
  py::array_t<double> out(std::vector<py::ssize_t>{m.rows(), m.cols()});
  auto o = out.template mutable_unchecked<2>();
  for (py::ssize_t r = 0; r < m.rows(); ++r) {
    for (py::ssize_t c = 0; c < m.cols(); ++c) o(r, c) = m(r, c);
  }
  return out;
}

}  // namespace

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
        std::array<double, 12> x{};
        for (py::ssize_t i = 0; i < 12; ++i) x[static_cast<std::size_t>(i)] = tv(i);
        vemo::rr_detail::PqCoeffs pq;
        vemo::rr_detail::rr_eval_coeffs(t, x.data(), pq);
        return py::make_tuple(to_array(pq.p_sin), to_array(pq.p_cos), to_array(pq.p_one),
                              to_array(pq.q));
      },
      py::arg("p_sin"), py::arg("p_cos"), py::arg("mono_factors"), py::arg("po_rc"),
      py::arg("po_mono"), py::arg("po_coeff"), py::arg("q_rc"), py::arg("q_mono"),
      py::arg("q_coeff"), py::arg("t12"));
}

void bind_general_6r_tensor_solve(py::module_& /*m*/) {}
void bind_general_6r_tensor_artifact_solve(py::module_& /*m*/) {}

}  // namespace vemo_py
