// The SphericalShoulderCharts class of the module: the charts of a
// spherical-shoulder arm's self-motion for one target, with their domains,
// configurations, tangents, in-limit intervals and the inverse map.
#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "chart_rows.hpp"
#include "convert.hpp"
#include "spherical_shoulder_consts.hpp"
#include "vemo_cpp/chart.hpp"

namespace vemo_py {

namespace {

using vemo::chart::SphericalShoulderCharts;
using Holder = std::unique_ptr<SphericalShoulderCharts>;

// One row of seven values per parameter of the 1-D array ts (the accessor
// refuses any other number of dimensions): row(t, out) fills a row or
// returns false, which leaves it NaN.
template <typename Row>
py::array_t<double> rows7(const F64Array& ts, const Row& row) {
  const auto t = ts.unchecked<1>();
  const py::ssize_t n = t.shape(0);
  // The row count follows ts, so an empty ts gives a (0, 7) array and row i belongs to ts[i] even
  // when some parameters fail.
  py::array_t<double> out(std::vector<py::ssize_t>{n, 7});
  auto o = out.mutable_unchecked<2>();
  for (py::ssize_t i = 0; i < n; ++i) {
    // r starts uninitialised, so a row callable that returns true must have written all seven
    // entries. When it returns false, the fill overwrites whatever it wrote before failing, and no
    // partial row reaches the caller.
    std::array<double, 7> r;
    if (!row(t(i), r)) r.fill(std::numeric_limits<double>::quiet_NaN());
    for (py::ssize_t j = 0; j < 7; ++j) o(i, j) = r[static_cast<std::size_t>(j)];
  }
  return out;
}

}  // namespace

void bind_spherical_shoulder_charts(py::module_& m) {
  py::class_<SphericalShoulderCharts, Holder>(m, "SphericalShoulderCharts")
      .def(py::init([](const F64Array& axes, const F64Array& t_left, const F64Array& t_right,
                       const I32Array& types, const F64Array& coef, const F64Array& target,
                       double feasibility, double degeneracy) {
             // Chain, coefficients, tolerances, target, then whether the
             // coefficients can describe an arm and describe this chain: the
             // first failing check decides the error.
             const vemo::JointConsts<7> c = make_consts_n<7>(axes, t_left, t_right, types);
             // Only the (3, 48) shape is tested here. The values wait for check_sh_coef below, so
             // a malformed target is reported before a non-finite or all-zero coef.
             const vemo::SphericalShoulderConsts sh = make_sh_consts(coef);
             vemo::Tolerances tol;
             // The caller sets feasibility and degeneracy; numerical and dedup are fixed here and
             // cannot be changed from Python. build receives this tol, and slot_eval below reads
             // the tolerances back from the object as ch.tol.
             tol.feasibility = feasibility;
             tol.degeneracy = degeneracy;
             tol.numerical = 1e-5;
             tol.dedup = 1e-3;
             const vemo::Pose T = make_pose(target);
             check_sh_coef(sh);
             // Runs after check_sh_coef, so the mismatch is computed only from finite coefficients
             // that are not all zero. A relative mismatch of 3e-9 passes and 2e-8 throws; a NaN
             // mismatch throws too, because the test is written as !(err <= 1e-8).
             check_sh_coef_matches_chain(c, sh);
             return std::make_unique<SphericalShoulderCharts>(
                 SphericalShoulderCharts::build(c, sh.coef, T, tol));
           }),
           py::arg("axes"), py::arg("t_left"), py::arg("t_right"), py::arg("types"),
           py::arg("coef"), py::arg("target"), py::arg("feasibility") = 1e-9,
           py::arg("degeneracy") = 1e-12)
      .def("__len__", [](const SphericalShoulderCharts& ch) { return ch.n_charts(); })
      .def_property_readonly("labels",
                             [](const SphericalShoulderCharts& ch) {
                               return label_rows<4>(ch.n_charts(), [](int i) {
                                 return SphericalShoulderCharts::label(i);
                               });
                             })
      .def_property_readonly(
          "arcs", [](const SphericalShoulderCharts& ch) { return interval_rows(ch.arcs); })
      .def("nonempty",
           [](const SphericalShoulderCharts& ch, long long chart) {
             return ch.nonempty(checked_chart(chart, ch.n_charts()));
           })
      .def("domain",
           [](const SphericalShoulderCharts& ch, long long chart) {
             return interval_rows(ch.domain(checked_chart(chart, ch.n_charts())));
           })
      .def("q",
           [](const SphericalShoulderCharts& ch, long long chart, const F64Array& ts) {
             const int k = checked_chart(chart, ch.n_charts());
             // The lambda may capture ch and k by reference because rows7 calls it only before
             // returning. A parameter for which ch.q returns false becomes a NaN row instead of an
             // exception.
             return rows7(ts, [&](double t, std::array<double, 7>& r) { return ch.q(k, t, r); });
           })
      .def("in_limits",
           [](const SphericalShoulderCharts& ch, long long chart, const F64Array& lo,
              const F64Array& hi) {
             const int k = checked_chart(chart, ch.n_charts());
             return interval_rows(ch.in_limits(k, make_limit_pairs(lo, hi)));
           })
      .def("tangent",
           [](const SphericalShoulderCharts& ch, long long chart, const F64Array& ts) {
             const int k = checked_chart(chart, ch.n_charts());
             // Same row layout as q: for the same ts, row i here is the tangent that goes with
             // configuration row i there.
             return rows7(ts,
                          [&](double t, std::array<double, 7>& r) { return ch.tangent(k, t, r); });
           })
      .def("slot_eval",
           [](const SphericalShoulderCharts& ch, const F64Array& ts) {
             const auto t = ts.unchecked<1>();
             const py::ssize_t n = t.shape(0);
             // The slot is the first axis and the parameter the second: five parameters give qs of
             // shape (8, 5, 7) and valid of shape (8, 5).
             py::array_t<double> qs(std::vector<py::ssize_t>{8, n, 7});
             py::array_t<bool> valid(std::vector<py::ssize_t>{8, n});
             auto q = qs.mutable_unchecked<3>();
             auto v = valid.mutable_unchecked<2>();
             for (py::ssize_t i = 0; i < n; ++i) {
               // One call yields all eight slots for a parameter, so the parameter loop is the
               // outer one although the slot comes first in the arrays.
               const vemo::sh_detail::SlotEval ev =
                   vemo::sh_detail::slot_eval(ch.coef, ch.t_rev, t(i), ch.tol, false);
               for (py::ssize_t s = 0; s < 8; ++s) {
                 const auto ss = static_cast<std::size_t>(s);
                 // Angles are copied whether or not the slot is valid, with no NaN fill as in
                 // rows7, so a caller has to consult valid before using a row.
                 for (py::ssize_t j = 0; j < 7; ++j) q(s, i, j) = ev.q[ss][static_cast<std::size_t>(j)];
                 v(s, i) = ev.valid[ss];
               }
             }
             return py::make_tuple(std::move(qs), std::move(valid));
           })
      .def("param_of",
           [](const SphericalShoulderCharts& /*ch*/, const F64Array& q) {
             // param_of is called on the class, so the result depends on q alone and not on the
             // target this object was built for.
             return SphericalShoulderCharts::param_of(make_q7(q));
           })
      .def("locate", [](const SphericalShoulderCharts& ch, const F64Array& q, double tol) {
        const vemo::JointVec<7> qv = make_q7(q);
        double t = 0.0;
        double dist = 0.0;
        // t and dist are output arguments, set to zero beforehand so that the tuple never holds
        // indeterminate values. The tol passed here is the caller's own argument, separate from
        // the ch.tol fixed at construction.
        const int k = ch.locate(qv, tol, t, dist);
        return py::make_tuple(k, t, dist);
      });
}

}  // namespace vemo_py
