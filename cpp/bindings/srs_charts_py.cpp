// The SrsCharts class of the module: the swivel-branch charts of an SRS arm
// for one target.
#include <array>
#include <limits>
#include <memory>
#include <vector>

#include "bindings.hpp"
#include "chart_rows.hpp"
#include "convert.hpp"
#include "srs_consts.hpp"
#include "vemo_cpp/chart.hpp"

namespace vemo_py {

namespace {

using vemo::chart::SrsCharts;

// Rows f(chart, psi[i]) for a 1-D array of swivel angles.
template <typename F>
py::array_t<double> rows_at(const F64Array& psi, F&& f) {
  // The -1 leaves the length open, so psi may hold any number of angles but must be
  // one-dimensional. An empty psi skips the loop below and gives an array of shape (0, 7).
  const auto t = view<1>(psi, {-1}, "psi");
  const py::ssize_t n = t.shape(0);
  py::array_t<double> out(std::vector<py::ssize_t>{n, 7});
  auto o = out.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i) {
    const vemo::JointVec<7> row = f(t(i));
    for (py::ssize_t j = 0; j < 7; ++j) o(i, j) = row[j];
  }
  return out;
}

}  // namespace

void bind_srs_charts(py::module_& m) {
  // The unique_ptr holder takes over the very object the factory made, so its address stays the
  // same for the life of the Python object.
  py::class_<SrsCharts, std::unique_ptr<SrsCharts>>(m, "SrsCharts")
      .def(py::init([](const F64Array& axes, const F64Array& t_left, const F64Array& t_right,
                       const I32Array& types, double l_se, double l_ew,
                       const F64Array& ee_offset_local, const F64Array& shoulder_pivot,
                       const F64Array& r_post_wrist, int elbow_index, const F64Array& upper_home,
                       const F64Array& forearm_home, bool general_path, const F64Array& target) {
             const vemo::JointConsts<7> c = make_consts_n<7>(axes, t_left, t_right, types);
             vemo::SrsConsts s = make_srs_consts(l_se, l_ew, ee_offset_local, shoulder_pivot,
                                                 r_post_wrist, elbow_index, upper_home,
                                                 forearm_home);
             // make_srs_consts leaves the flag false, so it has to be set before init is given the
             // constants.
             s.general_path = general_path;
             // Built in place: the charts point at their own axes.
             auto charts = std::make_unique<SrsCharts>();
             const vemo::Pose T = make_pose(target);
             // The finite check comes before the check of the homes: a NaN in upper_home also
             // fails the length comparison there and would be reported as a wrong length. The
             // homes are included whatever general_path says.
             require_finite_srs(s, true);
             check_srs_homes(c, s);
             charts->init(c, s, T);
             return charts;
           }),
           py::arg("axes"), py::arg("t_left"), py::arg("t_right"), py::arg("types"),
           py::arg("l_se"), py::arg("l_ew"), py::arg("ee_offset_local"), py::arg("shoulder_pivot"),
           py::arg("r_post_wrist"), py::arg("elbow_index"), py::arg("upper_home"),
           py::arg("forearm_home"), py::arg("general_path"), py::arg("target"))
      .def("__len__", &SrsCharts::size)
      .def_property_readonly("labels",
                             [](const SrsCharts& ch) {
                               return label_rows<3>(ch.size(),
                                                    [&ch](int i) { return ch.label(i); });
                             })
      .def("q",
           [](const SrsCharts& ch, long long chart, const F64Array& psi) {
             // The index arrives as a long long and becomes an int only through checked_chart,
             // which is given the chart count, before ch is asked for anything.
             const int k = checked_chart(chart, ch.size());
             return rows_at(psi, [&](double t) { return ch.q(k, t); });
           })
      .def("in_limits",
           [](const SrsCharts& ch, long long chart, const F64Array& lo, const F64Array& hi) {
             const int k = checked_chart(chart, ch.size());
             // lo and hi are converted after the chart index is checked, so a bad index is
             // reported first.
             return interval_rows(ch.in_limits(k, make_limit_pairs(lo, hi)));
           })
      .def("tangent",
           [](const SrsCharts& ch, long long chart, const F64Array& psi) {
             const int k = checked_chart(chart, ch.size());
             // Row i belongs to psi[i], as in q, so the two results for the same chart and psi can
             // be compared row by row.
             return rows_at(psi, [&](double t) { return ch.tangent(k, t); });
           })
      .def("param_of", [](const SrsCharts& ch, const F64Array& q) { return ch.param_of(make_q7(q)); })
      .def("locate", [](const SrsCharts& ch, const F64Array& q, double tol) {
        const vemo::JointVec<7> qv = make_q7(q);
        double psi = 0.0;
        // psi and dist are filled in by locate. What it leaves unwritten reaches Python as 0.0 and
        // NaN, so a distance that was not computed cannot be mistaken for a real one.
        double dist = std::numeric_limits<double>::quiet_NaN();
        const int k = ch.locate(qv, tol, psi, dist);
        return py::make_tuple(k, psi, dist);
      });
}

}  // namespace vemo_py
