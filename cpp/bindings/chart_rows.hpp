// Pieces shared by the bindings of the two chart classes: the chart-index
// check, the label rows and the (n, 2) rows of a list of parameter intervals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "convert.hpp"
#include "vemo_cpp/chart.hpp"

namespace vemo_py {

// The chart index as Python gives it, range-checked against the number of
// charts before it is narrowed, so that any out-of-range integer the module
// can convert is a ValueError.
inline int checked_chart(long long chart, int n_charts) {
  require_index(chart, 0, n_charts, "chart");
  return static_cast<int>(chart);
}

// One row of K label entries per chart, label(i) giving chart i's.
template <int K, typename Label>
py::array_t<std::int32_t> label_rows(py::ssize_t n_charts, const Label& label) {
  py::array_t<std::int32_t> out(std::vector<py::ssize_t>{n_charts, K});
  auto o = out.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n_charts; ++i) {
    const auto l = label(static_cast<int>(i));
    for (py::ssize_t j = 0; j < K; ++j) o(i, j) = l[static_cast<std::size_t>(j)];
  }
  return out;
}

// One (lo, hi) row per interval.
inline py::array_t<double> interval_rows(const std::vector<vemo::chart::Interval>& ivs) {
  const auto n = static_cast<py::ssize_t>(ivs.size());
  py::array_t<double> out(std::vector<py::ssize_t>{n, 2});
  auto o = out.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i) {
    o(i, 0) = ivs[static_cast<std::size_t>(i)].lo;
    o(i, 1) = ivs[static_cast<std::size_t>(i)].hi;
  }
  return out;
}

}  // namespace vemo_py
