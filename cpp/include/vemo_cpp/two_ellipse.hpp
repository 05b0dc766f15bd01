// Real roots of a quadratic and the intersection of two plane conics, the
// general pair through a quartic resultant.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cmath>
#include <complex>
#include <utility>
#include <vector>

#include "vemo_cpp/quartic.hpp"

namespace vemo {

// Coefficients [A, B, C, D, E, F] of A x^2 + B x y + C y^2 + D x + E y + F = 0.
using Conic = std::array<double, 6>;

// One intersection point (x, y).
using XyPoint = std::pair<double, double>;

namespace detail {

// At most four points, stored inline: two roots of the first variable, two of
// the second for each, or four roots of the quartic.
struct XyList {
  std::array<XyPoint, 4> items{};
  int count = 0;
  void push_back(const XyPoint& v) { items[static_cast<std::size_t>(count++)] = v; }
  std::vector<XyPoint> to_vector() const { return {items.begin(), items.begin() + count}; }
};

// quadratic_real_roots into a fixed buffer; returns the root count (0 to 2).
inline int quadratic_real_roots_into(double a, double b, double c, double tol, double out[2]) {
  if (std::abs(a) < tol) {
    if (std::abs(b) < tol) return 0;
    out[0] = -c / b;
    return 1;
  }
  double disc = b * b - c * (4.0 * a);
  if (disc < -tol) return 0;
  disc = disc > 0.0 ? disc : 0.0;  // NaN becomes 0 as well
  const double rd = std::sqrt(disc);
  out[0] = (rd - b) / (2.0 * a);
  out[1] = (-b - rd) / (2.0 * a);
  return 2;
}

inline XyList two_ellipse_degenerate_list(const Conic& coef1, const Conic& coef2, double tol,
                                          bool primary_y) {
  XyList out;
  const auto [A2, B2, C2, D2, E2, F2] = coef2;
  double first[2];
  double second[2];
  if (primary_y) {
    const int ny = quadratic_real_roots_into(coef1[2], coef1[4], coef1[5], tol, first);
    for (int i = 0; i < ny; ++i) {
      const double y = first[i];
      const int nx = quadratic_real_roots_into(A2, B2 * y + D2, C2 * y * y + E2 * y + F2, tol, second);
      for (int j = 0; j < nx; ++j) out.push_back({second[j], y});
    }
  } else {
    const int nx = quadratic_real_roots_into(coef1[0], coef1[3], coef1[5], tol, first);
    for (int i = 0; i < nx; ++i) {
      const double x = first[i];
      const int ny = quadratic_real_roots_into(C2, B2 * x + E2, A2 * x * x + D2 * x + F2, tol, second);
      for (int j = 0; j < ny; ++j) out.push_back({x, second[j]});
    }
  }
  return out;
}

// Conic of the ellipse ||xm + xn * xi|| = 1.
inline Conic ellipse_conic(const Eigen::Vector2d& xm, const Eigen::Matrix2d& xn) {
  const Eigen::Vector2d de = 2.0 * (xn.transpose() * xm);
  return {xn.col(0).squaredNorm(), 2.0 * xn.col(0).dot(xn.col(1)), xn.col(1).squaredNorm(),
          de[0], de[1], xm.squaredNorm() - 1.0};
}

// A point counts as on a conic of an ellipse (whose equation is
// ||xm + xn xi||^2 - 1) when the equation's value is within these bounds.
inline constexpr double kOnConics = 1e-9;
inline constexpr double kRoughlyOnConics = 1e-6;
// Quartic roots this close to real, and this close to a y where the x terms
// of both conics are proportional, may stand for two points sharing that y.
inline constexpr double kNearSharedY = 1e-6;

inline double conic_at(const Conic& c, double x, double y) {
  return c[0] * x * x + c[1] * x * y + c[2] * y * y + c[3] * x + c[4] * y + c[5];
}

inline bool on_both(const Conic& c1, const Conic& c2, const XyPoint& pt, double tol) {
  return std::abs(conic_at(c1, pt.first, pt.second)) <= tol &&
         std::abs(conic_at(c2, pt.first, pt.second)) <= tol;
}

// Newton's method on both conic equations in (x, y), a few steps.
inline XyPoint polish_on_conics(const Conic& c1, const Conic& c2, XyPoint pt) {
  auto [x, y] = pt;
  for (int it = 0; it < 8; ++it) {
    const double f1 = conic_at(c1, x, y), f2 = conic_at(c2, x, y);
    const double j00 = 2.0 * c1[0] * x + c1[1] * y + c1[3];
    const double j01 = c1[1] * x + 2.0 * c1[2] * y + c1[4];
    const double j10 = 2.0 * c2[0] * x + c2[1] * y + c2[3];
    const double j11 = c2[1] * x + 2.0 * c2[2] * y + c2[4];
    const double det = j00 * j11 - j01 * j10;
    if (!(std::abs(det) > 0.0)) break;
    const double dx = -(j11 * f1 - j01 * f2) / det;
    const double dy = -(j00 * f2 - j10 * f1) / det;
    if (!std::isfinite(dx) || !std::isfinite(dy)) break;
    x += dx;
    y += dy;
    if (std::abs(dx) + std::abs(dy) <= 1e-15 * (1.0 + std::abs(x) + std::abs(y))) break;
  }
  return {x, y};
}

// The point of a quartic root y found from the conics themselves, for a y at
// which the eliminated x term is too small to divide by: there the two conics
// restricted to y are (nearly) proportional and share both their x-roots. Each
// x-root of the conic with the larger x^2 coefficient is polished onto both
// conics; of those that stay at this y, lie on both conics and are not yet in
// `out`, the one that fitted the other conic best before polishing is
// appended. The pair of roots of such a y thus gives the two points. Returns
// whether a point was appended.
inline bool push_shared_y_point(const Conic& coef1, const Conic& coef2, double y, double tol,
                                XyList& out) {
  const bool first = std::abs(coef1[0]) >= std::abs(coef2[0]);
  const Conic& base = first ? coef1 : coef2;
  const Conic& other = first ? coef2 : coef1;
  double xs[2];
  const int nx = quadratic_real_roots_into(base[0], base[1] * y + base[3],
                                           base[2] * y * y + base[4] * y + base[5], tol, xs);
  XyPoint best{};
  double best_fit = INFINITY;
  for (int j = 0; j < nx; ++j) {
    const XyPoint pt = polish_on_conics(coef1, coef2, {xs[j], y});
    if (!on_both(coef1, coef2, pt, kOnConics)) continue;
    if (!(std::abs(pt.second - y) <= kNearSharedY * (1.0 + std::abs(y)))) continue;
    bool taken = false;
    for (int i = 0; i < out.count; ++i) {
      const XyPoint& q = out.items[static_cast<std::size_t>(i)];
      if (std::abs(q.first - pt.first) + std::abs(q.second - pt.second) <=
          1e-12 * (1.0 + std::abs(pt.first) + std::abs(pt.second))) {
        taken = true;
      }
    }
    if (taken) continue;
    const double fit = std::abs(conic_at(other, xs[j], y));
    if (fit < best_fit) {
      best_fit = fit;
      best = pt;
    }
  }
  if (!(best_fit < INFINITY)) return false;
  out.push_back(best);
  return true;
}

inline XyList two_ellipse_numeric_list(const Eigen::Vector2d& xm1, const Eigen::Matrix2d& xn1,
                                       const Eigen::Vector2d& xm2, const Eigen::Matrix2d& xn2,
                                       double epsilon) {
  const Conic coef1 = ellipse_conic(xm1, xn1);
  const Conic coef2 = ellipse_conic(xm2, xn2);
  const auto small = [epsilon](double v) { return std::abs(v) < epsilon; };
  const auto [a, b, c, d, e, f] = coef1;
  const auto [a1, b1, c1, d1, e1, fq] = coef2;
  // A conic in one variable is solved directly; the first ellipse is tested
  // before the second.
  if (small(a) && small(b) && small(d)) return two_ellipse_degenerate_list(coef1, coef2, epsilon, true);
  if (small(b) && small(c) && small(e)) return two_ellipse_degenerate_list(coef1, coef2, epsilon, false);
  if (small(a1) && small(b1) && small(d1)) return two_ellipse_degenerate_list(coef2, coef1, epsilon, true);
  if (small(b1) && small(c1) && small(e1)) return two_ellipse_degenerate_list(coef2, coef1, epsilon, false);

  // Resultant in x of P1 = a x^2 + L(y) x + Q(y) and P2 = a1 x^2 + L1(y) x + Q1(y):
  // R = u^2 - v w with u = a Q1 - a1 Q, v = a L1 - a1 L, w = L Q1 - L1 Q.
  const double u2 = a * c1 - a1 * c;
  const double u1 = a * e1 - a1 * e;
  const double u0 = a * fq - a1 * f;
  const double v1 = a * b1 - a1 * b;
  const double v0 = a * d1 - a1 * d;
  // With v identically zero, a1 P1 - a P2 = -u(y) has no x term at any y, so
  // x could not be recovered below, and R = u^2 has only double roots; yet
  // the conics meet in pairs of points that share a y. That combination is a
  // conic in y only: its roots are those y, and the conic with the larger x^2
  // coefficient gives x.
  if (small(v1) && small(v0)) {
    const Conic in_y{0.0, -v1, -u2, -v0, -u1, -u0};
    return two_ellipse_degenerate_list(in_y, std::abs(a) >= std::abs(a1) ? coef1 : coef2, epsilon,
                                       true);
  }

  const double w3 = b * c1 - b1 * c;
  const double w2 = b * e1 + d * c1 - b1 * e - d1 * c;
  const double w1 = b * fq + d * e1 - b1 * f - d1 * e;
  const double w0 = d * fq - d1 * f;
  const double z[5] = {
      u2 * u2 - v1 * w3,
      2.0 * u2 * u1 - (v1 * w2 + v0 * w3),
      u1 * u1 + 2.0 * u2 * u0 - (v1 * w1 + v0 * w2),
      2.0 * u1 * u0 - (v1 * w0 + v0 * w1),
      u0 * u0 - v0 * w0,
  };
  std::complex<double> roots[4];
  const int n_roots = detail::quartic_roots(z, 5, roots);

  XyList out;
  for (int i = 0; i < n_roots; ++i) {
    const double y = roots[i].real();
    const double den = a * (b1 * y + d1) - a1 * (b * y + d);
    if (!(std::abs(roots[i].imag()) < epsilon)) {
      // A pair of points that (nearly) share a y is a double root of the
      // quartic, which may come back as a complex pair; the vanishing x
      // coefficient tells it from a tangency.
      const double den_scale = std::abs(a) * (std::abs(b1 * y) + std::abs(d1)) +
                               std::abs(a1) * (std::abs(b * y) + std::abs(d));
      if (std::abs(roots[i].imag()) <= kNearSharedY * (1.0 + std::abs(y)) &&
          std::abs(den) <= kNearSharedY * den_scale) {
        push_shared_y_point(coef1, coef2, y, epsilon, out);
      }
      continue;
    }
    if (!(std::abs(den) < epsilon)) {
      // a1 P1 - a P2 = 0 is linear in x.
      const double num = a * (c1 * y * y + e1 * y + fq) - a1 * (c * y * y + e * y + f);
      const XyPoint pt{-num / den, y};
      if (on_both(coef1, coef2, pt, kOnConics)) {
        out.push_back(pt);
        continue;
      }
      // Off the conics: den was too small to trust. Find x from the conics;
      // a point that is only roughly on them (a near tangency) is kept as
      // computed when that finds nothing.
      if (push_shared_y_point(coef1, coef2, y, epsilon, out)) continue;
      if (on_both(coef1, coef2, pt, kRoughlyOnConics)) out.push_back(pt);
      continue;
    }
    push_shared_y_point(coef1, coef2, y, epsilon, out);
  }
  return out;
}

}  // namespace detail

// Real roots of a t^2 + b t + c: linear when |a| < tol (none when |b| < tol
// too); none when the discriminant is below -tol; otherwise both roots,
// (sqrt(disc) - b) / 2a first, a double root twice.
inline std::vector<double> quadratic_real_roots(double a, double b, double c, double tol) {
  double r[2];
  const int n = detail::quadratic_real_roots_into(a, b, c, tol, r);
  return std::vector<double>(r, r + n);
}

// Intersection of coef1, which depends on y only (primary_y) or on x only,
// with the general conic coef2. The roots of coef1 come first, and for each
// of them the roots of coef2 in the other variable; points are (x, y).
inline std::vector<XyPoint> solve_two_ellipse_degenerate(const Conic& coef1, const Conic& coef2,
                                                         double tol, bool primary_y) {
  return detail::two_ellipse_degenerate_list(coef1, coef2, tol, primary_y).to_vector();
}

// Intersection of the ellipses ||xm1 + xn1 xi|| = 1 and ||xm2 + xn2 xi|| = 1
// in xi = (x, y), through the quartic resultant in y. Roots whose imaginary
// part is not below epsilon are skipped, unless they stand for two points that
// share a y; x follows from the y linearly, or, where that division cannot be
// trusted (the point it gives is off the conics), from the conics themselves.
// Every point lies on both conics; repeated roots of a tangency repeat. When
// a1 P1 - a P2 has no x term at all, its y-roots and one conic give the points.
inline std::vector<XyPoint> solve_two_ellipse_numeric(const Eigen::Vector2d& xm1,
                                                      const Eigen::Matrix2d& xn1,
                                                      const Eigen::Vector2d& xm2,
                                                      const Eigen::Matrix2d& xn2, double epsilon) {
  return detail::two_ellipse_numeric_list(xm1, xn1, xm2, xn2, epsilon).to_vector();
}

}  // namespace vemo
