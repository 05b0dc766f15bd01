// Roots of a real polynomial as the eigenvalues of its companion matrix, with
// numpy.roots conventions (leading zeros dropped, trailing zeros as roots).
#pragma once

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace vemo {

namespace detail {

// Index range [lo, hi] of the coefficients that are not exactly 0.0 (a NaN
// counts as non-zero). lo > hi when every coefficient is zero.
inline void np_roots_span(const double* coeffs, int n, int& lo, int& hi) {
  lo = 0;
  while (lo < n && coeffs[lo] == 0.0) ++lo;
  hi = n - 1;
  while (hi >= lo && coeffs[hi] == 0.0) --hi;
}

// True when every coefficient is finite: a NaN or infinite coefficient has no
// meaningful roots (the companion matrix would carry NaN or lose the term).
inline bool all_finite(const double* coeffs, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(coeffs[i])) return false;
  }
  return true;
}

// Eigenvalues of the deg x deg companion matrix of coeffs[lo..lo+deg], passed
// one by one to emit in the solver's order. MaxDeg bounds the degree so that
// small polynomials stay on the stack (Eigen::Dynamic: no bound). Returns
// false, emitting nothing, when the eigenvalue iteration does not converge
// (its unset entries would otherwise read as roots at zero) or the companion
// matrix or its eigenvalues are not finite.
template <typename Mat, typename Emit>
bool companion_eigenvalues_as(const double* coeffs, int lo, int deg, Emit&& emit) {
  Mat m = Mat::Zero(deg, deg);
  const double lead = coeffs[lo];
  for (int j = 0; j < deg; ++j) m(0, j) = -coeffs[lo + 1 + j] / lead;
  for (int i = 1; i < deg; ++i) m(i, i - 1) = 1.0;
  // Finite coefficients can still overflow the first row (a tiny leading one).
  if (!m.allFinite()) return false;
  Eigen::EigenSolver<Mat> es(m, /*computeEigenvectors=*/false);
  if (es.info() != Eigen::Success) return false;
  const auto& ev = es.eigenvalues();
  if (!ev.allFinite()) return false;
  for (Eigen::Index i = 0; i < ev.size(); ++i) emit(std::complex<double>(ev[i]));
  return true;
}

template <int MaxDeg, typename Emit>
bool companion_eigenvalues(const double* coeffs, int lo, int deg, Emit&& emit) {
  // The quartic of subproblem 6 takes the fixed 4x4 solver: the same steps
  // and eigenvalues, without the run-time sizes.
  if (MaxDeg == 4 && deg == 4) {
    return companion_eigenvalues_as<Eigen::Matrix4d>(coeffs, lo, deg, emit);
  }
  return companion_eigenvalues_as<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, MaxDeg, MaxDeg>>(
      coeffs, lo, deg, emit);
}

// np_roots for at most five coefficients (degree 4) into a caller-provided
// buffer; returns the number of roots written. Never allocates.
inline int np_roots_quartic(const double* coeffs, int n, std::complex<double>* out) {
  if (!all_finite(coeffs, n)) return 0;
  int lo = 0, hi = 0;
  np_roots_span(coeffs, n, lo, hi);
  if (lo > hi) return 0;
  int count = 0;
  const int deg = hi - lo;
  if (deg >= 1 &&
      !companion_eigenvalues<4>(coeffs, lo, deg, [&](std::complex<double> z) { out[count++] = z; })) {
    return 0;
  }
  for (int t = 0; t < n - 1 - hi; ++t) out[count++] = std::complex<double>(0.0, 0.0);
  return count;
}

}  // namespace detail

// Roots of coeffs[0] x^(n-1) + ... + coeffs[n-1]: leading exact zeros are
// removed, the companion matrix's eigenvalues come first (in the eigenvalue
// solver's order), then one zero root per trailing exact zero. All zeros or
// a constant give no roots, and so do a non-finite coefficient and an
// eigenvalue iteration that fails to converge.
inline std::vector<std::complex<double>> np_roots(const double* coeffs, std::size_t n_coeffs) {
  std::vector<std::complex<double>> roots;
  const int n = static_cast<int>(n_coeffs);
  if (!detail::all_finite(coeffs, n)) return roots;
  int lo = 0, hi = 0;
  detail::np_roots_span(coeffs, n, lo, hi);
  if (lo > hi) return roots;
  const int deg = hi - lo;
  roots.reserve(static_cast<std::size_t>(n - 1 - lo));
  auto emit = [&](std::complex<double> z) { roots.push_back(z); };
  const bool converged = deg <= 0 ? true
                         : deg <= 4 ? detail::companion_eigenvalues<4>(coeffs, lo, deg, emit)
                                    : detail::companion_eigenvalues<Eigen::Dynamic>(coeffs, lo, deg, emit);
  if (!converged) {
    roots.clear();
    return roots;
  }
  for (int t = 0; t < n - 1 - hi; ++t) roots.emplace_back(0.0, 0.0);
  return roots;
}

inline std::vector<std::complex<double>> np_roots(const std::vector<double>& coeffs) {
  return np_roots(coeffs.data(), coeffs.size());
}

}  // namespace vemo
