// input_defect: the cheap numeric check of a target pose and an optional
// seed, registered as a raw fast-call built-in that reads the caller's
// float64 buffers in place.
#include <Python.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "bindings.hpp"

namespace {

// Buffers are only required to be C-contiguous, not aligned (np.frombuffer
// with an offset exports a misaligned one), so elements are read bytewise.
inline double load(const double* p, Py_ssize_t i) {
  double v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(p) + i * Py_ssize_t(sizeof(double)),
              sizeof v);
  return v;
}

inline bool finite(double x) { return std::abs(x) <= std::numeric_limits<double>::max(); }

// First defect of a row-major 4x4 target `t` and a seed of n_seed values:
// 1 non-finite target entry, 2 rotation block not orthonormal within
// ortho_tol (Frobenius norm of R^T R - I), 3 det R <= 0, 4 bottom row off
// (0, 0, 0, 1) by more than row_tol, 5 non-finite seed entry, 0 none.
// Tolerance tests are strict, so a NaN tolerance never fires.
int input_defect(const double* t, double ortho_tol, double row_tol, const double* seed,
                 Py_ssize_t n_seed) {
  double T[16];
  for (int i = 0; i < 16; ++i) {
    T[i] = load(t, i);
    if (!finite(T[i])) return 1;
  }
  double R[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R[r][c] = T[4 * r + c];
  }
  // E = R^T R - I: entry (i, j) is the dot product of columns i and j.
  double e2 = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double d = R[0][i] * R[0][j] + R[1][i] * R[1][j] + R[2][i] * R[2][j];
      if (i == j) d -= 1.0;
      e2 += d * d;
    }
  }
  // The entries are finite, but products of huge ones overflow and inf - inf
  // leaves NaN: such a block is as far from orthonormal as it gets, so its
  // norm counts as infinite (a NaN tolerance still never fires).
  const double e_norm = std::sqrt(e2);
  if ((std::isnan(e_norm) ? std::numeric_limits<double>::infinity() : e_norm) > ortho_tol) {
    return 2;
  }
  const double det = R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1]) -
                     R[0][1] * (R[1][0] * R[2][2] - R[1][2] * R[2][0]) +
                     R[0][2] * (R[1][0] * R[2][1] - R[1][1] * R[2][0]);
  if (det <= 0.0) return 3;
  const double b0 = T[12], b1 = T[13], b2 = T[14], b3 = T[15] - 1.0;
  if (std::sqrt(b0 * b0 + b1 * b1 + b2 * b2 + b3 * b3) > row_tol) return 4;
  for (Py_ssize_t i = 0; i < n_seed; ++i) {
    if (!finite(load(seed, i))) return 5;
  }
  return 0;
}

// A borrowed read-only view of a C-contiguous float64 buffer with `ndim`
// dimensions. On failure a ValueError is set and `ok` stays false; the view
// is released exactly when it is held.
class F64Buffer {
 public:
  F64Buffer(PyObject* obj, int ndim, const char* name) {
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous float64 array", name);
      return;
    }
    if (view.format == nullptr || std::strcmp(view.format, "d") != 0 || view.ndim != ndim) {
      PyBuffer_Release(&view);
      PyErr_Format(PyExc_ValueError, "%s must be a %d-D float64 array", name, ndim);
      return;
    }
    ok = true;
  }
  ~F64Buffer() {
    if (ok) PyBuffer_Release(&view);
  }
  F64Buffer(const F64Buffer&) = delete;
  F64Buffer& operator=(const F64Buffer&) = delete;

  const double* data() const { return static_cast<const double*>(view.buf); }

  Py_buffer view{};
  bool ok = false;
};

PyObject* input_defect_fastcall(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 3 || nargs > 4) {
    PyErr_SetString(PyExc_TypeError,
                    "input_defect(target, ortho_tol, row_tol, q_seed=None) takes 3 or 4 arguments");
    return nullptr;
  }
  const double ortho_tol = PyFloat_AsDouble(args[1]);
  if (ortho_tol == -1.0 && PyErr_Occurred()) return nullptr;
  const double row_tol = PyFloat_AsDouble(args[2]);
  if (row_tol == -1.0 && PyErr_Occurred()) return nullptr;

  const F64Buffer target(args[0], 2, "target");
  if (!target.ok) return nullptr;
  if (target.view.shape[0] != 4 || target.view.shape[1] != 4) {
    PyErr_Format(PyExc_ValueError, "target must have shape (4, 4), got (%zd, %zd)",
                 target.view.shape[0], target.view.shape[1]);
    return nullptr;
  }
  std::optional<F64Buffer> seed;
  const double* seed_data = nullptr;
  Py_ssize_t n_seed = 0;
  if (nargs == 4 && args[3] != Py_None) {
    seed.emplace(args[3], 1, "q_seed");
    if (!seed->ok) return nullptr;
    seed_data = seed->data();
    n_seed = seed->view.shape[0];
  }
  return PyLong_FromLong(
      input_defect(target.data(), ortho_tol, row_tol, seed_data, n_seed));
}

// The interpreter keeps a pointer to the record for the function's lifetime.
PyMethodDef input_defect_def = {
    "input_defect",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&input_defect_fastcall)),
    METH_FASTCALL,
    "input_defect(target, ortho_tol, row_tol, q_seed=None) -> int\n\n"
    "The solve boundary's numeric input check (vemo._solve_inputs): 0 if valid, else a defect "
    "code.",
};

}  // namespace

namespace vemo_py {

void add_input_defect(py::module_& m) {
  auto fn = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(&input_defect_def, nullptr, m.attr("__name__").ptr()));
  if (!fn) throw py::error_already_set();
  // Refuses to replace an attribute of the same name.
  m.add_object("input_defect", fn, /*overwrite=*/false);
}

}  // namespace vemo_py
