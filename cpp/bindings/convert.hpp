// Argument checks of the extension module and the converters from NumPy
// arrays into the core's value types; every entry point goes through them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vemo_cpp/finalize.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"

namespace vemo_py {

namespace py = pybind11;

// Argument types of the entry points. Any array-like is cast to the dtype
// (copied when needed); misaligned buffers are copied as well so that every
// element read below is an aligned load. Arrays may be strided or
// transposed: the converters read them through their strides.
inline constexpr int kArrayFlags =
    static_cast<int>(py::array::forcecast) |
    static_cast<int>(py::detail::npy_api::NPY_ARRAY_ALIGNED_);
template <typename T>
using ArrayT = py::array_t<T, kArrayFlags>;
using F64Array = ArrayT<double>;
using I32Array = ArrayT<std::int32_t>;

// Read-only strided accessor of an N-dimensional array.
template <typename T, int N>
using View = py::detail::unchecked_reference<T, N>;

// "(4, 4)", "(7,)", "(any, 5)", "()": a shape written as a Python tuple,
// negative lengths written as "any".
inline std::string shape_str(const py::ssize_t* dims, py::ssize_t n) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < n; ++i) {
    if (i > 0) s += ", ";
    s += dims[i] < 0 ? std::string("any") : std::to_string(dims[i]);
  }
  s += n == 1 ? ",)" : ")";
  return s;
}

namespace convert_detail {

// True when `arr` has exactly the n dimensions of `shape` (-1: any length).
inline bool has_dims(const py::array& arr, const py::ssize_t* shape, py::ssize_t n) {
  bool ok = arr.ndim() == n;
  for (py::ssize_t i = 0; ok && i < n; ++i) {
    ok = shape[i] < 0 || arr.shape(i) == shape[i];
  }
  return ok;
}

inline bool in_range(long long v, long long lo, long long hi) { return lo <= v && v < hi; }

inline void require_dims(const py::array& arr, const py::ssize_t* shape, py::ssize_t n,
                         const char* name) {
  if (!has_dims(arr, shape, n)) {
    throw std::invalid_argument(std::string(name) + " must have shape " + shape_str(shape, n) +
                                ", got " + shape_str(arr.shape(), arr.ndim()));
  }
}

// NaN fails the comparison, so it counts as non-finite with the infinities.
inline bool finite(double x) { return std::abs(x) <= std::numeric_limits<double>::max(); }

}  // namespace convert_detail

// Throws unless `arr` has exactly the dimensions of `shape` (-1: any length).
template <typename T, int Flags, std::size_t K>
void require_dims(const py::array_t<T, Flags>& arr, const py::ssize_t (&shape)[K],
                  const char* name) {
  convert_detail::require_dims(arr, shape, static_cast<py::ssize_t>(K), name);
}

// Shape check, then a strided read-only accessor. The accessor points into
// `arr`, which must outlive it.
template <int N, typename T, int Flags>
View<T, N> view(const py::array_t<T, Flags>& arr, const py::ssize_t (&shape)[N],
                const char* name) {
  convert_detail::require_dims(arr, shape, N, name);
  return arr.template unchecked<N>();
}

// Throws unless lo <= v < hi.
inline void require_index(long long v, long long lo, long long hi, const char* name) {
  if (!convert_detail::in_range(v, lo, hi)) {
    throw std::invalid_argument(std::string(name) + " must be in [" + std::to_string(lo) + ", " +
                                std::to_string(hi) + "), got " + std::to_string(v));
  }
}

[[noreturn]] inline void throw_nonfinite(const char* name) {
  throw std::invalid_argument(std::string(name) + " must be finite (no NaN or inf)");
}

// dst(r, c) = a(lead..., r, c) for every entry of the fixed-size matrix
// dst: no lead index for one matrix, the slice index for a stack of them.
template <typename M, typename V, typename... Lead>
void copy_matrix(M& dst, const V& a, Lead... lead) {
  for (py::ssize_t r = 0; r < dst.rows(); ++r) {
    for (py::ssize_t c = 0; c < dst.cols(); ++c) dst(r, c) = a(lead..., r, c);
  }
}

// R x C matrix with result(r, c) = arr[r, c]; values are not checked.
template <int R, int C>
Eigen::Matrix<double, R, C> make_matrix(const F64Array& arr, const char* name) {
  Eigen::Matrix<double, R, C> m;
  copy_matrix(m, view<2>(arr, {R, C}, name));
  return m;
}

// The target pose: shape (4, 4) and every entry finite.
inline vemo::Pose make_pose(const F64Array& target) {
  const vemo::Pose T = make_matrix<4, 4>(target, "target");
  for (int i = 0; i < 16; ++i) {
    if (!convert_detail::finite(T.data()[i])) throw_nonfinite("target");
  }
  return T;
}

inline vemo::Vec3 make_vec3(const F64Array& arr, const char* name) {
  const auto a = view<1>(arr, {3}, name);
  return vemo::Vec3(a(0), a(1), a(2));
}

inline vemo::JointVec<7> make_q7(const F64Array& q) {
  const auto a = view<1>(q, {7}, "q");
  vemo::JointVec<7> v;
  for (py::ssize_t i = 0; i < 7; ++i) v[i] = a(i);
  return v;
}

// Chain constants from strided accessors, joint i at index (lead..., i, ...):
// no lead index for one chain, the slice index for a stack of chains. Axes
// are kept as given (fk normalises them); any non-zero type code makes the
// joint prismatic.
template <int N, typename Ax, typename Tl, typename Tr, typename Ty, typename... Lead>
vemo::JointConsts<N> consts_from_views(const Ax& ax, const Tl& tl, const Tr& tr, const Ty& ty,
                                       Lead... lead) {
  vemo::JointConsts<N> c;
  for (py::ssize_t i = 0; i < N; ++i) {
    c.axis[i] = vemo::Vec3(ax(lead..., i, 0), ax(lead..., i, 1), ax(lead..., i, 2));
    copy_matrix(c.t_left[i], tl, lead..., i);
    copy_matrix(c.t_right[i], tr, lead..., i);
    c.type[i] = ty(lead..., i) != 0 ? vemo::JointType::Prismatic : vemo::JointType::Revolute;
  }
  return c;
}

// Chain constants: axes (N, 3), t_left and t_right (N, 4, 4), types (N,),
// checked in that order.
template <int N>
vemo::JointConsts<N> make_consts_n(const F64Array& axes, const F64Array& t_left,
                                   const F64Array& t_right, const I32Array& types) {
  const auto ax = view<2>(axes, {N, 3}, "axes");
  const auto tl = view<3>(t_left, {N, 4, 4}, "t_left");
  const auto tr = view<3>(t_right, {N, 4, 4}, "t_right");
  const auto ty = view<1>(types, {N}, "types");
  return consts_from_views<N>(ax, tl, tr, ty);
}

inline vemo::JointConsts<6> make_consts(const F64Array& axes, const F64Array& t_left,
                                        const F64Array& t_right, const I32Array& types) {
  return make_consts_n<6>(axes, t_left, t_right, types);
}

// Joint limits: lo, hi, has_limits of shape (N,); a limit applies where
// has_limits is non-zero. Neither ordering nor finiteness is checked.
template <int N>
vemo::JointLimits<N> make_limits(const F64Array& lo, const F64Array& hi,
                                 const I32Array& has_limits) {
  const auto l = view<1>(lo, {N}, "lo");
  const auto h = view<1>(hi, {N}, "hi");
  const auto p = view<1>(has_limits, {N}, "has_limits");
  vemo::JointLimits<N> lim;
  for (py::ssize_t i = 0; i < N; ++i) {
    lim.lo[i] = l(i);
    lim.hi[i] = h(i);
    lim.present[i] = p(i) != 0;
  }
  return lim;
}

// Seven (lo, hi) pairs of shape (7,) each, every joint limited by its pair:
// (-pi, pi) leaves a joint free. Neither ordering nor finiteness is checked.
inline std::array<std::array<double, 2>, 7> make_limit_pairs(const F64Array& lo,
                                                             const F64Array& hi) {
  const auto l = view<1>(lo, {7}, "lo");
  const auto h = view<1>(hi, {7}, "hi");
  std::array<std::array<double, 2>, 7> pairs;
  for (py::ssize_t i = 0; i < 7; ++i) pairs[static_cast<std::size_t>(i)] = {l(i), h(i)};
  return pairs;
}

// Options of a full solve. limit_mode: 0 limits off, 1 respected, 2 wrap
// into the limits without dropping (Python True/False arrive as 1/0). The
// seed and its metric are only looked at when has_seed is set.
template <int N>
vemo::ArtifactParams<N> make_params(int limit_mode, bool has_seed, const F64Array& q_seed,
                                    const std::string& seed_metric, bool has_seed_tolerance,
                                    double seed_tolerance, int max_solutions, bool allow_rescue,
                                    int refinement_max_iters, bool enumerate_windings) {
  require_index(limit_mode, 0, 3, "respect_limits");
  if (has_seed && seed_metric != "wrap_l2" && seed_metric != "wrap_linf") {
    throw std::invalid_argument("seed_metric must be 'wrap_l2' or 'wrap_linf', got '" +
                                seed_metric + "'");
  }
  if (max_solutions < -1) {
    throw std::invalid_argument("max_solutions must be -1 (no cap) or >= 0, got " +
                                std::to_string(max_solutions));
  }
  vemo::ArtifactParams<N> p{};
  p.respect_limits = limit_mode != 0;
  p.wrap_only = limit_mode == 2;
  if (has_seed) {
    p.has_seed = true;
    const auto s = view<1>(q_seed, {N}, "q_seed");
    for (py::ssize_t i = 0; i < N; ++i) {
      const double v = s(i);
      if (!convert_detail::finite(v)) throw_nonfinite("q_seed");
      p.q_seed[i] = v;
    }
  }
  p.seed_metric =
      seed_metric == "wrap_l2" ? vemo::SeedMetric::WrapL2 : vemo::SeedMetric::WrapLinf;
  p.has_seed_tolerance = has_seed_tolerance;
  p.seed_tolerance = seed_tolerance;
  p.max_solutions = max_solutions;
  p.allow_rescue = allow_rescue;
  p.refinement_max_iters = refinement_max_iters;
  // Windings are only meaningful relative to limits.
  p.enumerate_windings = enumerate_windings && limit_mode != 0;
  return p;
}

// A new C-ordered NumPy array of T with the given shape, made by NumPy's own
// constructor: array_t's shape constructor builds its shape and strides in
// heap vectors and looks the dtype up by name on every call. `api` is
// NumPy's table, which a caller making several arrays looks up once.
template <typename T, std::size_t Nd>
py::array_t<T> new_c_array(const std::array<Py_intptr_t, Nd>& dims,
                           const py::detail::npy_api& api = py::detail::npy_api::get()) {
  PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_format_descriptor<T>::value);
  if (descr == nullptr) throw py::error_already_set();
  // Takes the reference to descr, also on failure.
  PyObject* arr = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, static_cast<int>(Nd),
                                            dims.data(), nullptr, nullptr, 0, nullptr);
  if (arr == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array_t<T>>(arr);
}

// A new row-major float64 array holding the fixed-size matrix m.
template <typename M>
py::array_t<double> matrix_array(const M& m) {
  py::array_t<double> out(std::vector<py::ssize_t>{m.rows(), m.cols()});
  auto o = out.template mutable_unchecked<2>();
  for (py::ssize_t r = 0; r < m.rows(); ++r) {
    for (py::ssize_t c = 0; c < m.cols(); ++c) o(r, c) = m(r, c);
  }
  return out;
}

// The full-solve result (qs (n, N) float64, resids (n,) float64,
// refine (n,) int32: 1 where the solution was refined or rescued), in the
// solver's order; shapes (0, N), (0,), (0,) when nothing was found.
template <int N>
py::tuple make_result_tuple(const std::vector<vemo::Solution<N>>& sols) {
  const auto n = static_cast<Py_intptr_t>(sols.size());
  const auto& api = py::detail::npy_api::get();
  py::array_t<double> qs = new_c_array<double, 2>({n, N}, api);
  py::array_t<double> resids = new_c_array<double, 1>({n}, api);
  py::array_t<std::int32_t> refine = new_c_array<std::int32_t, 1>({n}, api);
  // Fresh C-ordered arrays: rows of N values, written in order.
  double* q = qs.mutable_data();
  double* r = resids.mutable_data();
  std::int32_t* f = refine.mutable_data();
  for (std::size_t k = 0; k < sols.size(); ++k) {
    const vemo::Solution<N>& s = sols[k];
    for (int j = 0; j < N; ++j) q[k * N + static_cast<std::size_t>(j)] = s.q[j];
    r[k] = s.fk_residual;
    f[k] = s.refinement != vemo::Refinement::None ? 1 : 0;
  }
  PyObject* out = PyTuple_New(3);
  if (out == nullptr) throw py::error_already_set();
  PyTuple_SET_ITEM(out, 0, qs.release().ptr());
  PyTuple_SET_ITEM(out, 1, resids.release().ptr());
  PyTuple_SET_ITEM(out, 2, refine.release().ptr());
  return py::reinterpret_steal<py::tuple>(out);
}

}  // namespace vemo_py
