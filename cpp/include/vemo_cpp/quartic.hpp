// Roots of a real polynomial as the eigenvalues of its companion matrix, with
// numpy.roots conventions (leading zeros dropped, trailing zeros as roots),
// and the roots of a well-conditioned quartic by factorisation.
#pragma once

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <type_traits>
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

// Every companion of degree at most six shares one stack-bound matrix type,
// and so one instance of the eigenvalue solver: each instance is among the
// heaviest code a file that solves polynomials compiles, and the solver takes
// the same steps whatever the bound. Larger degrees take dynamic storage.
using CompanionUpTo6 = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 6, 6>;
template <int MaxDeg>
using CompanionMatrix = std::conditional_t<(MaxDeg != Eigen::Dynamic && MaxDeg <= 6),
                                           CompanionUpTo6, Eigen::MatrixXd>;

template <int MaxDeg, typename Emit>
bool companion_eigenvalues(const double* coeffs, int lo, int deg, Emit&& emit) {
  return companion_eigenvalues_as<CompanionMatrix<MaxDeg>>(coeffs, lo, deg, emit);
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

// The largest real root of y^3 + p2 y^2 + p1 y + p0, polished by Newton
// steps; NaN when the closed form does not give a finite one.
inline double largest_cubic_root(double p2, double p1, double p0) {
  // Depressed: y = t - p2 / 3, t^3 + p t + q = 0.
  const double shift = p2 / 3.0;
  const double p = p1 - p2 * shift;
  const double q = (2.0 * shift * shift - p1) * shift + p0;
  double t;
  const double h = q * q / 4.0 + p * p * p / 27.0;
  if (h > 0.0) {
    // One real root (Cardano), the larger cube root computed first.
    const double sq = std::sqrt(h);
    const double u = std::cbrt(-q / 2.0 + (q <= 0.0 ? sq : -sq));
    t = u == 0.0 ? 0.0 : u - p / (3.0 * u);
  } else {
    // Three real roots: the largest of the trigonometric form.
    const double m = std::sqrt(std::max(-p / 3.0, 0.0));
    const double arg = m > 0.0 ? std::clamp(-q / (2.0 * m * m * m), -1.0, 1.0) : 0.0;
    t = 2.0 * m * std::cos(std::acos(arg) / 3.0);
  }
  double y = t - shift;
  for (int it = 0; it < 2; ++it) {
    const double f = ((y + p2) * y + p1) * y + p0;
    const double df = (3.0 * y + 2.0 * p2) * y + p1;
    if (!(df != 0.0)) break;
    const double step = f / df;
    if (!std::isfinite(step)) break;
    y -= step;
  }
  return std::isfinite(y) ? y : std::numeric_limits<double>::quiet_NaN();
}

// Roots closer than this (relative) are left to the eigenvalue solver: a
// pair that close, and more so three, is conditioned so poorly that the two
// methods' roots would differ by more than rounding, and so may whether a
// close pair comes out real or complex.
inline constexpr double kQuarticRootGap = 1e-2;

// Roots of the quartic z[0] x^4 + ... + z[4] with z[0] and z[4] non-zero
// and every coefficient finite, by a factorisation into two real quadratics
// (Ferrari's resolvent, then Newton steps on the factors' four coefficients)
// instead of the eigenvalues of the companion matrix. Returns false, writing
// nothing, where the factorisation does not reproduce the coefficients to
// rounding or two roots lie within kQuarticRootGap of each other.
inline bool factored_quartic_roots(const double* z, std::complex<double>* out) {
  const double a = z[1] / z[0], b = z[2] / z[0], c = z[3] / z[0], d = z[4] / z[0];
  if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d))) {
    return false;
  }
  // x^4 + a x^3 + b x^2 + c x + d = (x^2 + a/2 x + y/2)^2 - (A x^2 + C x + B)
  // with the resolvent's root y making A x^2 + C x + B a square.
  const double y = largest_cubic_root(-b, a * c - 4.0 * d, -(a * a * d - 4.0 * b * d + c * c));
  if (!std::isfinite(y)) return false;
  const double big_a = a * a / 4.0 - b + y;
  const double big_b = y * y / 4.0 - d;
  const double big_c = a * y / 2.0 - c;  // 2 sqrt(A B) up to sign
  const double ra = std::sqrt(std::max(big_a, 0.0));
  const double rb_abs = std::sqrt(std::max(big_b, 0.0));
  // The larger of the two square roots is the accurate one; the other
  // follows from their product.
  double rb;
  if (big_a >= big_b && ra > 0.0) {
    rb = big_c / (2.0 * ra);
  } else {
    rb = std::copysign(rb_abs, big_c);
  }
  double f[4] = {a / 2.0 + ra, y / 2.0 + rb, a / 2.0 - ra, y / 2.0 - rb};  // a1, b1, a2, b2
  const auto miss = [&](const double* g, double* r) {
    r[0] = g[0] + g[2] - a;
    r[1] = g[1] + g[3] + g[0] * g[2] - b;
    r[2] = g[0] * g[3] + g[2] * g[1] - c;
    r[3] = g[1] * g[3] - d;
  };
  const double scale = 1.0 + std::abs(a) + std::abs(b) + std::abs(c) + std::abs(d);
  double r[4];
  miss(f, r);
  double err = std::abs(r[0]) + std::abs(r[1]) + std::abs(r[2]) + std::abs(r[3]);
  for (int it = 0; it < 4 && err > 1e-16 * scale; ++it) {
    Eigen::Matrix4d jac;
    jac << 1.0, 0.0, 1.0, 0.0,   //
        f[2], 1.0, f[0], 1.0,    //
        f[3], f[2], f[1], f[0],  //
        0.0, f[3], 0.0, f[1];
    const Eigen::Vector4d step = jac.partialPivLu().solve(Eigen::Vector4d(r[0], r[1], r[2], r[3]));
    if (!step.allFinite()) break;
    double g[4] = {f[0] - step[0], f[1] - step[1], f[2] - step[2], f[3] - step[3]};
    double rg[4];
    miss(g, rg);
    const double err_g = std::abs(rg[0]) + std::abs(rg[1]) + std::abs(rg[2]) + std::abs(rg[3]);
    if (!(err_g < err)) break;
    for (int i = 0; i < 4; ++i) {
      f[i] = g[i];
      r[i] = rg[i];
    }
    err = err_g;
  }
  if (!(err <= 1e-13 * scale)) return false;

  std::complex<double> roots[4];
  for (int k = 0; k < 2; ++k) {
    const double al = f[2 * k], be = f[2 * k + 1];
    const double disc = al * al - 4.0 * be;
    if (disc >= 0.0) {
      const double qq = -(al + std::copysign(std::sqrt(disc), al)) / 2.0;
      roots[2 * k] = qq;
      roots[2 * k + 1] = qq != 0.0 ? be / qq : 0.0;
    } else {
      const double im = std::sqrt(-disc) / 2.0;
      roots[2 * k] = std::complex<double>(-al / 2.0, im);
      roots[2 * k + 1] = std::complex<double>(-al / 2.0, -im);
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(roots[i].real()) || !std::isfinite(roots[i].imag())) return false;
    for (int j = 0; j < i; ++j) {
      if (std::abs(roots[i] - roots[j]) <= kQuarticRootGap * (1.0 + std::abs(roots[i]))) return false;
    }
  }
  for (int i = 0; i < 4; ++i) out[i] = roots[i];
  return true;
}

// np_roots_quartic's roots as a set, in no promised order: a true quartic
// (non-zero leading and trailing coefficients) whose roots are well apart
// through its factorisation into quadratics, every other case through
// np_roots_quartic.
inline int quartic_roots(const double* coeffs, int n, std::complex<double>* out) {
  if (n == 5 && coeffs[0] != 0.0 && coeffs[4] != 0.0 && all_finite(coeffs, n) &&
      factored_quartic_roots(coeffs, out)) {
    return 4;
  }
  return np_roots_quartic(coeffs, n, out);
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
                         : deg <= 6 ? detail::companion_eigenvalues<6>(coeffs, lo, deg, emit)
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
