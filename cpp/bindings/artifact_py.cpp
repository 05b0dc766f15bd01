// The full six-joint solve of the module, native_artifact_solve, with a
// fast-call front for the common call shape.
#include <Python.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "full_solve.hpp"
#include "vemo_cpp/solvers/spherical_two_parallel.hpp"
#include "vemo_cpp/solvers/three_parallel.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo_py {

namespace {

// Selects the spherical-wrist family; every other text, the empty one
// included, selects the three-parallel family.
constexpr const char* kSphericalTwoParallelFamily = "vemo.spherical_two_parallel";

// Every argument is checked before anything is solved.
std::vector<vemo::Solution<6>> solve_native(const FullSolveOptions& o, std::string_view family,
                                            const F64Array& axes, const F64Array& t_left,
                                            const F64Array& t_right, const I32Array& types,
                                            const F64Array& lo, const F64Array& hi,
                                            const I32Array& has_limits, const F64Array& target) {
  const vemo::JointConsts<6> c = make_consts_n<6>(axes, t_left, t_right, types);
  const FullSolveInputs<6> in = full_solve_inputs<6>(o, lo, hi, has_limits, target);
  const vemo::Tolerances tol;
  if (family == kSphericalTwoParallelFamily) {
    return vemo::spherical_two_parallel_artifact_solve(c, in.lim, in.T, in.p, tol);
  }
  return vemo::three_parallel_artifact_solve(c, in.lim, in.T, in.p, tol);
}

// The fast-call front. The binding layer's own dispatch spends a few
// microseconds per call on keyword lookup and array conversion; this front
// binds the arguments itself when every one of them already has its final
// form (exact str, ndarrays of the right dtype and alignment, Python bool,
// int and float scalars) and hands any other call, unchanged, to the
// registered function, which converts it or raises its own TypeError. Both
// run the same checks and the same solve.
constexpr int kLead = 9;    // family ... target, no defaults
constexpr int kArgs = 19;   // with the ten options
constexpr int kQSeed = 11;  // the option without a default

// The names of the arguments before the options, in order; the options and
// their defaults are those of def_full_solve.
constexpr std::array<const char*, kLead> kLeadNames = {
    "family", "axes", "t_left", "t_right", "types", "lo", "hi", "has_limits", "target"};
static_assert(static_cast<std::size_t>(kArgs) == kLeadNames.size() + kOptionNames.size());

// Interned argument names, made once and kept for the process: keyword names
// at a call site are interned too, so most lookups are pointer compares.
const std::array<PyObject*, kArgs>& interned_names() {
  static const std::array<PyObject*, kArgs> names = [] {
    std::array<PyObject*, kArgs> n{};
    for (std::size_t i = 0; i < n.size(); ++i) {
      n[i] = PyUnicode_InternFromString(i < kLeadNames.size() ? kLeadNames[i]
                                                              : kOptionNames[i - kLead]);
    }
    return n;
  }();
  return names;
}

int name_index(PyObject* name) {
  const auto& names = interned_names();
  for (int i = 0; i < kArgs; ++i) {
    if (names[static_cast<std::size_t>(i)] == name) return i;
  }
  for (int i = 0; i < kArgs; ++i) {
    PyObject* n = names[static_cast<std::size_t>(i)];
    if (n != nullptr && PyUnicode_Check(name) && PyUnicode_Compare(n, name) == 0) return i;
  }
  if (PyErr_Occurred()) PyErr_Clear();
  return -1;
}

// Places positional and keyword arguments by name; false when the call is
// anything but a complete, unambiguous one.
bool place_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::array<PyObject*, kArgs>& out) {
  if (nargs > kArgs) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    const int k = name_index(PyTuple_GET_ITEM(kwnames, j));
    if (k < 0 || out[static_cast<std::size_t>(k)] != nullptr) return false;
    out[static_cast<std::size_t>(k)] = args[nargs + j];
  }
  for (int i = 0; i < kLead; ++i) {
    if (out[static_cast<std::size_t>(i)] == nullptr) return false;
  }
  return out[kQSeed] != nullptr;
}

// An exact ndarray whose dtype is T's in native byte order and whose data
// are aligned: what the array conversion would hand on without a copy, so it
// is borrowed as it is. The dtype is told by its type number, without
// making T's dtype object on every test; an equivalent dtype written some
// other way takes the registered function's conversion. `api` is NumPy's
// table, looked up once per call (each lookup checks its storage first).
template <typename T>
bool is_final_array(PyObject* obj, const py::detail::npy_api& api) {
  if (Py_TYPE(obj) != api.PyArray_Type_) return false;
  const auto* proxy = py::detail::array_proxy(obj);
  if ((proxy->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0) return false;
  const auto* descr = py::detail::array_descriptor_proxy(proxy->descr);
  return descr->type_num == py::detail::npy_format_descriptor<T>::value &&
         (descr->byteorder == '=' || descr->byteorder == '|');
}

// The text of an exact str, viewed in the str's own UTF-8 copy, which lives
// as long as the str: the arguments outlive the call.
bool take_str(PyObject* obj, const char* fallback, std::string_view& out) {
  if (obj == nullptr) {
    out = fallback;
    return true;
  }
  if (!PyUnicode_CheckExact(obj)) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (s == nullptr) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(s, static_cast<std::size_t>(n));
  return true;
}

bool take_bool(PyObject* obj, bool fallback, bool& out) {
  if (obj == nullptr) {
    out = fallback;
  } else if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
  } else {
    return false;
  }
  return true;
}

// Python ints (bool included, as True counts as 1) within the range of int.
bool take_int(PyObject* obj, int fallback, int& out) {
  if (obj == nullptr) {
    out = fallback;
    return true;
  }
  if (!PyLong_Check(obj)) return false;
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(obj, &overflow);
  if (overflow != 0 || v < INT_MIN || v > INT_MAX) return false;
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool take_float(PyObject* obj, double fallback, double& out) {
  if (obj == nullptr) {
    out = fallback;
  } else if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
  } else {
    return false;
  }
  return true;
}

// `self` is the registered function, which takes every call the front does
// not.
PyObject* native_artifact_solve_fastcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                         PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  std::array<PyObject*, kArgs> a{};
  std::string_view family, seed_metric_text;
  int respect_limits = 1, max_solutions = -1, refinement_max_iters = 15;
  bool has_seed = false, has_seed_tolerance = false, allow_rescue = true;
  bool enumerate_windings = true;
  double seed_tolerance = 0.0;
  const auto& api = py::detail::npy_api::get();
  const auto f64_final = [&api](PyObject* obj) { return is_final_array<double>(obj, api); };
  const auto i32_final = [&api](PyObject* obj) { return is_final_array<std::int32_t>(obj, api); };
  const bool fast =
      place_arguments(args, nargs, kwnames, a) && take_str(a[0], "", family) &&
      f64_final(a[1]) && f64_final(a[2]) && f64_final(a[3]) && i32_final(a[4]) &&
      f64_final(a[5]) && f64_final(a[6]) && i32_final(a[7]) && f64_final(a[8]) &&
      take_int(a[9], 1, respect_limits) && take_bool(a[10], false, has_seed) &&
      f64_final(a[11]) && take_str(a[12], "wrap_linf", seed_metric_text) &&
      take_bool(a[13], false, has_seed_tolerance) && take_float(a[14], 0.0, seed_tolerance) &&
      take_int(a[15], -1, max_solutions) && take_bool(a[16], true, allow_rescue) &&
      take_int(a[17], 15, refinement_max_iters) && take_bool(a[18], true, enumerate_windings);
  if (!fast) return PyObject_Vectorcall(self, args, nargsf, kwnames);
  // The arrays are borrowed only now: a default-constructed array_t makes an
  // empty NumPy array, nine of which cost about a microsecond per call.
  const auto f64 = [&a](std::size_t i) { return py::reinterpret_borrow<F64Array>(a[i]); };
  const auto i32 = [&a](std::size_t i) { return py::reinterpret_borrow<I32Array>(a[i]); };
  try {
    const F64Array q_seed = f64(11);
    const std::string seed_metric(seed_metric_text);
    const FullSolveOptions o{respect_limits, has_seed,       q_seed,        seed_metric,
                             has_seed_tolerance, seed_tolerance, max_solutions, allow_rescue,
                             refinement_max_iters, false,        enumerate_windings};
    return make_result_tuple<6>(solve_native(o, family, f64(1), f64(2), f64(3), i32(4), f64(5),
                                             f64(6), i32(7), f64(8)))
        .release()
        .ptr();
  } catch (...) {
    // The same translation as the registered function's (ValueError for
    // the converters' checks).
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

}  // namespace

void bind_native_artifact_solve(py::module_& m) {
  def_full_solve<&solve_native>(m, "native_artifact_solve", py::arg("family"), py::arg("axes"),
                                py::arg("t_left"), py::arg("t_right"), py::arg("types"),
                                py::arg("lo"), py::arg("hi"), py::arg("has_limits"),
                                py::arg("target"));
  // The front keeps the registered function's signature line as its
  // docstring and the function itself as `self`. The record and the text
  // must outlive every function made from them, so they are made once.
  py::object registered = m.attr("native_artifact_solve");
  static const std::string doc = py::str(registered.attr("__doc__"));
  static PyMethodDef def = {
      "native_artifact_solve",
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&native_artifact_solve_fastcall)),
      METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  auto front = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(&def, registered.ptr(), m.attr("__name__").ptr()));
  if (!front) throw py::error_already_set();
  m.attr("native_artifact_solve") = front;
}

}  // namespace vemo_py
