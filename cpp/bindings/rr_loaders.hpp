// Loaders of the Raghavan-Roth arguments: arm constants and the sparse
// coefficient tensor, with the "RR geometry: " messages, and the coefficient
// callable that evaluates a loaded tensor for the general solver.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert.hpp"
#include "vemo_cpp/solvers/general_6r.hpp"

namespace vemo_py {

// Throws "RR geometry: bad shape for <name>" unless arr has the dimensions
// of shape (-1: any length): the converters' shape test with this
// argument group's message.
template <typename T, int Flags, std::size_t K>
void require_shape(const py::array_t<T, Flags>& arr, const py::ssize_t (&shape)[K],
                   const char* name) {
  if (!convert_detail::has_dims(arr, shape, static_cast<py::ssize_t>(K))) {
    throw std::invalid_argument(std::string("RR geometry: bad shape for ") + name);
  }
}

// Shape check, then a strided read-only accessor, as view() does.
template <int N, typename T, int Flags>
View<T, N> rr_view(const py::array_t<T, Flags>& arr, const py::ssize_t (&shape)[N],
                   const char* name) {
  require_shape(arr, shape, name);
  return arr.template unchecked<N>();
}

// Throws "RR geometry: <name> index out of range" unless lo <= v < hi.
inline void require_in_range(long long v, long long lo, long long hi, const char* name) {
  if (!convert_detail::in_range(v, lo, hi)) {
    throw std::invalid_argument(std::string("RR geometry: ") + name + " index out of range");
  }
}

// The six roles, in the order linearity, left pair, right pair, drop, must
// be a permutation of 0..5: each is range-checked before it is tested for a
// repeat, so the first offending role in that order decides the message.
inline void require_joint_roles(const vemo::RrConsts& rr) {
  const std::array<std::int32_t, 6> roles{rr.linearity_joint,  rr.left_bilinear[0],
                                          rr.left_bilinear[1], rr.right_bilinear[0],
                                          rr.right_bilinear[1], rr.drop_joint};
  std::array<bool, 6> seen{};
  for (const std::int32_t r : roles) {
    require_in_range(r, 0, 6, "joint role");
    if (seen[static_cast<std::size_t>(r)]) {
      throw std::invalid_argument("RR geometry: joint roles must be a permutation of 0..5");
    }
    seen[static_cast<std::size_t>(r)] = true;
  }
}

// RR constants from strided accessors, entry j at index (lead..., j, ...):
// no lead index for one arm, the slice index for a stack of arms. The roles
// are checked.
template <typename V6, typename M4, typename V2, typename... Lead>
vemo::RrConsts rr_consts_from_views(const V6& alpha, const V6& a, const V6& d,
                                    const V6& theta_offset, const M4& t_pre_inv,
                                    const M4& t_post_inv, int linearity_joint,
                                    const V2& left_bilinear, const V2& right_bilinear,
                                    int drop_joint, Lead... lead) {
  vemo::RrConsts rr;
  for (py::ssize_t i = 0; i < 6; ++i) {
    const auto k = static_cast<std::size_t>(i);
    rr.alpha[k] = alpha(lead..., i);
    rr.a[k] = a(lead..., i);
    rr.d[k] = d(lead..., i);
    rr.theta_offset[k] = theta_offset(lead..., i);
  }
  copy_matrix(rr.t_pre_inv, t_pre_inv, lead...);
  copy_matrix(rr.t_post_inv, t_post_inv, lead...);
  rr.linearity_joint = linearity_joint;
  rr.drop_joint = drop_joint;
  rr.left_bilinear = {left_bilinear(lead..., 0), left_bilinear(lead..., 1)};
  rr.right_bilinear = {right_bilinear(lead..., 0), right_bilinear(lead..., 1)};
  require_joint_roles(rr);
  return rr;
}

inline vemo::RrConsts make_rr_consts(const F64Array& alpha, const F64Array& a, const F64Array& d,
                                     const F64Array& theta_offset, const F64Array& t_pre_inv,
                                     const F64Array& t_post_inv, int linearity_joint,
                                     const I32Array& left_bilinear,
                                     const I32Array& right_bilinear, int drop_joint) {
  const auto al = rr_view<1>(alpha, {6}, "alpha");
  const auto av = rr_view<1>(a, {6}, "a");
  const auto dv = rr_view<1>(d, {6}, "d");
  const auto off = rr_view<1>(theta_offset, {6}, "theta_offset");
  const auto pre = rr_view<2>(t_pre_inv, {4, 4}, "t_pre_inv");
  const auto post = rr_view<2>(t_post_inv, {4, 4}, "t_post_inv");
  const auto lb = rr_view<1>(left_bilinear, {2}, "left_bilinear");
  const auto rb = rr_view<1>(right_bilinear, {2}, "right_bilinear");
  return rr_consts_from_views(al, av, dv, off, pre, post, linearity_joint, lb, rb, drop_joint);
}

inline vemo::rr_detail::RrCoeffTensor make_rr_tensor(
    const F64Array& p_sin, const F64Array& p_cos, const I32Array& mono_factors,
    const I32Array& po_rc, const I32Array& po_mono, const F64Array& po_coeff,
    const I32Array& q_rc, const I32Array& q_mono, const F64Array& q_coeff) {
  const auto ps = rr_view<2>(p_sin, {14, 9}, "p_sin");
  const auto pc = rr_view<2>(p_cos, {14, 9}, "p_cos");
  const auto mf = rr_view<2>(mono_factors, {-1, 3}, "mono_factors");

  vemo::rr_detail::RrCoeffTensor t;
  copy_matrix(t.p_sin, ps);
  copy_matrix(t.p_cos, pc);
  const py::ssize_t n_mono = mf.shape(0);
  t.mono_factors.reserve(static_cast<std::size_t>(n_mono));
  for (py::ssize_t m = 0; m < n_mono; ++m) {
    for (py::ssize_t k = 0; k < 3; ++k) require_in_range(mf(m, k), -1, 12, "mono_factors");
    t.mono_factors.push_back({mf(m, 0), mf(m, 1), mf(m, 2)});
  }

  // One sparse block: (row, column) pairs, monomial indices, coefficients.
  const auto load_block = [n_mono](const I32Array& rc, const I32Array& mono,
                                   const F64Array& coeff, long long n_cols,
                                   std::vector<std::int32_t>& rows,
                                   std::vector<std::int32_t>& cols, std::vector<std::int32_t>& mo,
                                   std::vector<double>& co) {
    const auto rcv = rr_view<2>(rc, {-1, 2}, "COO (row, col)");
    const py::ssize_t k_terms = rcv.shape(0);
    const auto mv = rr_view<1>(mono, {k_terms}, "COO monomial");
    const auto cv = rr_view<1>(coeff, {k_terms}, "COO coefficient");
    const auto n_terms = static_cast<std::size_t>(k_terms);
    rows.reserve(n_terms);
    cols.reserve(n_terms);
    mo.reserve(n_terms);
    co.reserve(n_terms);
    for (py::ssize_t k = 0; k < k_terms; ++k) {
      require_in_range(rcv(k, 0), 0, 14, "COO row");
      require_in_range(rcv(k, 1), 0, n_cols, "COO col");
      require_in_range(mv(k), 0, n_mono, "COO monomial");
      rows.push_back(rcv(k, 0));
      cols.push_back(rcv(k, 1));
      mo.push_back(mv(k));
      co.push_back(cv(k));
    }
  };
  load_block(po_rc, po_mono, po_coeff, 9, t.po_row, t.po_col, t.po_mono, t.po_coeff);
  load_block(q_rc, q_mono, q_coeff, 8, t.q_row, t.q_col, t.q_mono, t.q_coeff);
  return t;
}

// Largest coefficient magnitude a tensor may hold: beyond it squares overflow
// (sqrt of the largest double is about 1.3e154), so the elimination's products
// could not be formed. Real arms have coefficients of the size of their link
// lengths to the third power.
inline constexpr double kMaxRrCoefficient = 1e150;

// Value checks of loaded Raghavan-Roth constants and tensor, run by the solve
// entry points after every shape, range and target check. `where` is empty
// for one arm or " of lock <i>" for a joint-lock slice; the messages name the
// argument: non-finite constants or coefficients, coefficients beyond
// kMaxRrCoefficient, and tensors whose equations cannot describe an arm (no
// right-side term, or no dependence on the linearity joint).
inline void require_rr_values(const vemo::RrConsts& rr, const vemo::rr_detail::RrCoeffTensor& t,
                              const std::string& where = std::string()) {
  const auto fail = [&where](const char* name, const char* what) {
    throw std::invalid_argument(std::string("RR geometry: ") + name + where + " " + what);
  };
  const auto finite6 = [](const std::array<double, 6>& v) {
    for (const double x : v) {
      if (!std::isfinite(x)) return false;
    }
    return true;
  };
  if (!finite6(rr.alpha)) fail("alpha", "must be finite");
  if (!finite6(rr.a)) fail("a", "must be finite");
  if (!finite6(rr.d)) fail("d", "must be finite");
  if (!finite6(rr.theta_offset)) fail("theta_offset", "must be finite");
  if (!rr.t_pre_inv.allFinite()) fail("t_pre_inv", "must be finite");
  if (!rr.t_post_inv.allFinite()) fail("t_post_inv", "must be finite");
  // Largest magnitude, NaN propagated (a NaN fails the finite test first).
  const auto check = [&fail](const char* name, const double* v, std::size_t n) {
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(v[i])) fail(name, "must be finite");
      m = std::max(m, std::abs(v[i]));
    }
    if (m > kMaxRrCoefficient) fail(name, "has entries beyond 1e150, which overflow the elimination");
    return m;
  };
  const double m_sin = check("p_sin", t.p_sin.data(), static_cast<std::size_t>(t.p_sin.size()));
  const double m_cos = check("p_cos", t.p_cos.data(), static_cast<std::size_t>(t.p_cos.size()));
  check("po_coeff", t.po_coeff.data(), t.po_coeff.size());
  const double m_q = check("q_coeff", t.q_coeff.data(), t.q_coeff.size());
  if (m_sin == 0.0 && m_cos == 0.0) {
    fail("p_sin and p_cos", "are all zero: the equations do not involve the linearity joint");
  }
  if (m_q == 0.0) fail("q_coeff", "is all zero: the equations do not involve the right-bilinear joints");
}

// Message of a Raghavan-Roth solve whose elimination is singular for every
// angle of the linearity joint; `where` as for require_rr_values.
inline std::string rr_singular_message(const std::string& where = std::string()) {
  return "RR geometry: the elimination" + where +
         " is singular for every angle of the linearity joint (the axes of the right-bilinear "
         "joints meet or are parallel); choose other joint roles";
}

// Coefficient callable of the general solver over a loaded tensor. Holds
// only a reference to the native tensor, never a Python object, so worker
// threads may call it concurrently.
struct TensorCoeffFn {
  const vemo::rr_detail::RrCoeffTensor& tensor;

  void operator()(const double* t12, vemo::rr_detail::Mat14x9& p_sin,
                  vemo::rr_detail::Mat14x9& p_cos, vemo::rr_detail::Mat14x9& p_one,
                  vemo::rr_detail::Mat14x8& q) const {
    vemo::rr_detail::PqCoeffs pq;
    vemo::rr_detail::rr_eval_coeffs(tensor, t12, pq);
    p_sin = pq.p_sin;
    p_cos = pq.p_cos;
    p_one = pq.p_one;
    q = pq.q;
  }
};

// As the solver's std::function, the type the joint-lock solves hold one per
// lock: every entry point then shares one instance of the general core (one
// indirect call per solve, against a solve's eigenproblems).
inline vemo::RrCoeffFn coeff_fn(const vemo::rr_detail::RrCoeffTensor& tensor) {
  return TensorCoeffFn{tensor};
}

}  // namespace vemo_py
