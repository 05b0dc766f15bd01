// The feasible-arc probe feasible_arcs_test: the arc search on a synthetic
// motion whose joint k is c0 + c1 cos t + c2 sin t + c3 cos 2t + c4 sin 2t.
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"

namespace vemo_py {

void bind_feasible_arcs_test(py::module_& m) {
  m.def(
      "feasible_arcs_test",
      [](const F64Array& coeffs, const I32Array& swept, const F64Array& lo, const F64Array& hi,
         const F64Array& grid, bool bounded) {
        const auto cf = view<2>(coeffs, {-1, 5}, "coeffs");
        const py::ssize_t k_rows = cf.shape(0);
        const auto l = view<1>(lo, {k_rows}, "lo");
        const auto h = view<1>(hi, {k_rows}, "hi");
        std::vector<std::pair<double, double>> limits(static_cast<std::size_t>(k_rows));
        for (py::ssize_t k = 0; k < k_rows; ++k) {
          limits[static_cast<std::size_t>(k)] = {l(k), h(k)};
        }
        const auto sw = view<1>(swept, {-1}, "swept");
        std::vector<int> joints;
        joints.reserve(static_cast<std::size_t>(sw.shape(0)));
        for (py::ssize_t i = 0; i < sw.shape(0); ++i) {
          require_index(sw(i), 0, k_rows, "swept");
          joints.push_back(sw(i));
        }
        const auto g = view<1>(grid, {-1}, "grid");
        // Bounded before anything is copied or evaluated: the search costs a
        // few evaluations per sample, and its refinement adds at most as
        // many samples again.
        if (g.shape(0) > static_cast<py::ssize_t>(vemo::feasible::kMaxRefineSamples)) {
          throw std::invalid_argument("grid must have at most " +
                                      std::to_string(vemo::feasible::kMaxRefineSamples) +
                                      " samples, got " + std::to_string(g.shape(0)));
        }
        std::vector<double> base(static_cast<std::size_t>(g.shape(0)));
        for (py::ssize_t i = 0; i < g.shape(0); ++i) base[static_cast<std::size_t>(i)] = g(i);
        // The search needs samples to work on, in ascending order, at
        // finite parameters.
        bool usable = !base.empty();
        for (std::size_t i = 0; usable && i < base.size(); ++i) {
          usable = std::isfinite(base[i]) && (i == 0 || base[i - 1] <= base[i]);
        }
        if (!usable) {
          throw std::invalid_argument("grid must be non-empty, ascending and finite");
        }

        const auto q_scalar = [&cf, k_rows](double t) {
          const double ct = std::cos(t), st = std::sin(t);
          const double c2t = std::cos(2.0 * t), s2t = std::sin(2.0 * t);
          std::vector<double> q(static_cast<std::size_t>(k_rows));
          for (py::ssize_t k = 0; k < k_rows; ++k) {
            q[static_cast<std::size_t>(k)] =
                cf(k, 1) * ct + cf(k, 0) + cf(k, 2) * st + cf(k, 3) * c2t + cf(k, 4) * s2t;
          }
          return q;
        };
        const vemo::feasible::Arcs arcs =
            bounded ? vemo::feasible::feasible_arcs_bounded(q_scalar, joints, limits, base)
                    : vemo::feasible::feasible_arcs(q_scalar, joints, limits, base);
        py::list out;
        for (const auto& a : arcs) out.append(py::make_tuple(a.first, a.second));
        return out;
      },
      py::arg("coeffs"), py::arg("swept"), py::arg("lo"), py::arg("hi"), py::arg("grid"),
      py::arg("bounded") = false);
}

}  // namespace vemo_py
