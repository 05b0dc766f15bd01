// The chart functions chart_tangent and chart_frame: unit directions of raw
// self-motion tangents, their rates and the frames across them.
#include <array>
#include <limits>

#include "bindings.hpp"
#include "convert.hpp"
#include "vemo_cpp/chart.hpp"

namespace vemo_py {

namespace {

// Gathers row i through the view's strides into the contiguous array the chart core takes. The
// accessor does no bounds check, so i must lie below t.shape(0).
std::array<double, 7> row7(const View<double, 2>& t, py::ssize_t i) {
  std::array<double, 7> r;
  for (py::ssize_t j = 0; j < 7; ++j) r[static_cast<std::size_t>(j)] = t(i, j);
  return r;
}

}  // namespace

void bind_chart_functions(py::module_& m) {
  m.def(
      "chart_tangent",
      [](const F64Array& tangent) {
        // The -1 accepts any number of rows; zero rows skip the loop and return arrays of shape
        // (0, 7) and (0,). The view points into tangent, which the call keeps alive.
        const auto t = view<2>(tangent, {-1, 7}, "tangent");
        const py::ssize_t n = t.shape(0);
        py::array_t<double> dirs(std::vector<py::ssize_t>{n, 7});
        py::array_t<double> rates(std::vector<py::ssize_t>{n});
        auto d = dirs.mutable_unchecked<2>();
        auto r = rates.mutable_unchecked<1>();
        for (py::ssize_t i = 0; i < n; ++i) {
          std::array<double, 7> unit;
          // One call yields both outputs: the rate is returned and the direction is written into
          // unit.
          r(i) = vemo::chart::unit_tangent(row7(t, i), unit);
          for (py::ssize_t j = 0; j < 7; ++j) d(i, j) = unit[static_cast<std::size_t>(j)];
        }
        return py::make_tuple(std::move(dirs), std::move(rates));
      },
      "Unit directions and rates from raw tangents (N, 7).", py::arg("tangent"));

  m.def(
      "chart_frame",
      [](const F64Array& tangent, const py::object& metric) {
        const auto t = view<2>(tangent, {-1, 7}, "tangent");
        // The metric is read row-major from a C-contiguous copy; a value
        // NumPy cannot convert raises NumPy's own error.
        using CArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
        // Declared outside the branch because mp points into it during the loop, after the
        // converted array a is gone.
        std::array<double, 49> mat{};
        // Stays null when metric is None, which is how the core learns that no metric was given.
        const double* mp = nullptr;
        if (!metric.is_none()) {
          const CArray a(metric);
          // Must precede the copy, which reads exactly 49 values whatever the shape.
          if (a.ndim() != 2 || a.shape(0) != 7 || a.shape(1) != 7) {
            throw std::invalid_argument("metric must be (7, 7)");
          }
          // Entry (r, c) lands at mat[7 * r + c]; for example (1, 2) is at index 9.
          std::copy(a.data(), a.data() + 49, mat.begin());
          mp = mat.data();
        }
        const py::ssize_t n = t.shape(0);
        py::array_t<double> dirs(std::vector<py::ssize_t>{n, 7});
        // Column k of row i's complement is comps[i, :, k].
        py::array_t<double> comps(std::vector<py::ssize_t>{n, 7, 6});
        auto d = dirs.mutable_unchecked<2>();
        auto v = comps.mutable_unchecked<3>();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (py::ssize_t i = 0; i < n; ++i) {
          std::array<double, 7> unit;
          Eigen::Matrix<double, 7, 6> V;
          // A tangent without a frame does not raise: its direction and all 42 complement entries
          // become NaN, so the other rows keep their results and their positions. unit and V are
          // read only when ok is true.
          const bool ok = vemo::chart::frame_from_tangent(row7(t, i), mp, unit, V);
          for (py::ssize_t j = 0; j < 7; ++j) {
            d(i, j) = ok ? unit[static_cast<std::size_t>(j)] : nan;
            for (py::ssize_t k = 0; k < 6; ++k) v(i, j, k) = ok ? V(j, k) : nan;
          }
        }
        return py::make_tuple(std::move(dirs), std::move(comps));
      },
      "Unit tangents and metric-orthogonal complements from raw tangents (N, 7).",
      py::arg("tangent"), py::arg("metric") = py::none());
}

}  // namespace vemo_py
