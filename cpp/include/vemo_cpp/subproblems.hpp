// Geometric subproblems 1 to 4 (rotations about known axes), the tolerances
// they share with the closed forms, and the tangent-band test.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"

namespace vemo {

struct Tolerances {
  double feasibility = 1e-9;  // miss above which an answer is least-squares
  double degeneracy = 1e-12;  // below this a configuration is degenerate
  double numerical = 1e-5;    // acceptance of numerically found roots
  double dedup = 1e-3;        // joint distance under which roots merge
};

// A list of at most Cap values stored inline, so that a subproblem answer
// never touches the heap. Iterates like a std::vector (begin/end, size,
// operator[]); push_back beyond Cap is a precondition violation.
template <typename T, int Cap>
struct FixedList {
  std::array<T, Cap> items{};
  int count = 0;

  void push_back(const T& v) { items[static_cast<std::size_t>(count++)] = v; }
  std::size_t size() const { return static_cast<std::size_t>(count); }
  bool empty() const { return count == 0; }
  static constexpr std::size_t capacity() { return static_cast<std::size_t>(Cap); }
  const T& operator[](std::size_t i) const { return items[i]; }
  T& operator[](std::size_t i) { return items[i]; }
  const T* begin() const { return items.data(); }
  const T* end() const { return items.data() + count; }
  T* begin() { return items.data(); }
  T* end() { return items.data() + count; }
};

// Angle pair (theta1, theta2) of subproblem 2.
using AnglePair = std::pair<double, double>;

// Subproblem 1: one angle; is_ls when p and q cannot be brought together.
struct Sp1Result {
  double theta = 0.0;
  bool is_ls = false;
};

// Subproblem 2: one or two (theta1, theta2) pairs; is_ls when least-squares
// or when the axes are parallel.
struct Sp2Result {
  FixedList<AnglePair, 2> pairs;
  bool is_ls = false;
};

// Subproblems 3 and 4: one or two angles, not wrapped; is_ls when
// least-squares.
struct Sp4Result {
  FixedList<double, 2> angles;
  bool is_ls = false;
};
using Sp3Result = Sp4Result;

namespace detail {

// The arctangent the subproblems take, a template argument of sp1_angle,
// sp2, sp3 and sp4: the library's (the default) or fast_atan2 (within two
// ulps of it), for closed forms that solve several subproblems per sample.
struct LibraryAtan2 {
  double operator()(double y, double x) const { return std::atan2(y, x); }
};
struct FastAtan2 {
  double operator()(double y, double x) const { return fast_atan2(y, x); }
};

// The atan2 arguments (y, x) of sp1_angle_kxp: the sine and cosine of the
// angle scaled by the product of the projections' lengths.
inline std::pair<double, double> sp1_atan2_args(const Vec3& k, const Vec3& kxp, const Vec3& q) {
  const Vec3 kxq = k.cross(q);
  return {k.dot(kxp.cross(kxq)), kxp.dot(kxq)};
}

}  // namespace detail

// Angle about unit k that turns the projection of p (given as k x p) onto
// that of q; a zero projection gives 0.
template <typename Atan2 = detail::LibraryAtan2>
double sp1_angle_kxp(const Vec3& k, const Vec3& kxp, const Vec3& q) {
  const auto [y, x] = detail::sp1_atan2_args(k, kxp, q);
  return Atan2{}(y, x);
}

template <typename Atan2 = detail::LibraryAtan2>
double sp1_angle(const Vec3& k, const Vec3& p, const Vec3& q) {
  return sp1_angle_kxp<Atan2>(k, k.cross(p), q);
}

namespace detail {

// sp1_angle through fast_atan2 (within two ulps of the library's), for the
// six-joint closed forms and their wrist locks, which take several per
// candidate.
inline double sp1_angle_fast(const Vec3& k, const Vec3& p, const Vec3& q) {
  const auto [y, x] = sp1_atan2_args(k, k.cross(p), q);
  return fast_atan2(y, x);
}

}  // namespace detail

namespace detail {

// The sine and cosine of atan2(y, x) from its arguments, y and x over their
// hypotenuse: within a few ulps of the values at the rounded angle. False
// where the hypotenuse is zero or not finite, or where the squares could
// overflow or lose precision.
inline bool sin_cos_of_atan2(double y, double x, double& s, double& c) {
  const double r2 = x * x + y * y;
  if (!(r2 >= 1e-280 && r2 <= 1e280)) return false;
  const double inv = 1.0 / std::sqrt(r2);
  s = y * inv;
  c = x * inv;
  return true;
}

}  // namespace detail

// detail::sp1_angle_fast, the same value, with its sine and cosine from the atan2
// arguments (detail::sin_cos_of_atan2), which a closed form hands to its
// candidates' verification; `known` is false where they could not be formed.
inline double sp1_angle_sc(const Vec3& k, const Vec3& p, const Vec3& q, double& s, double& c,
                           bool& known) {
  const auto [y, x] = detail::sp1_atan2_args(k, k.cross(p), q);
  known = detail::sin_cos_of_atan2(y, x, s, c);
  return detail::fast_atan2(y, x);
}

// R(k, theta) p = q. The angle is the least-squares one whether or not an
// exact solution exists.
inline Sp1Result sp1(const Vec3& k, const Vec3& p, const Vec3& q, const Tolerances& tol) {
  const double kp = k.dot(p);
  const double kq = k.dot(q);
  Sp1Result r;
  r.theta = sp1_angle(k, p, q);
  const double p_perp_sq = p.dot(p) - kp * kp;
  const double q_perp_sq = q.dot(q) - kq * kq;
  r.is_ls = std::abs(p_perp_sq - q_perp_sq) > tol.feasibility ||
            std::abs(kp - kq) > tol.feasibility;
  return r;
}

// R(k1, theta1) p = R(k2, theta2) q: both sides meet at a point z with
// z.k1 = k1.p and z.k2 = k2.q on the sphere of the mean squared length.
template <typename Atan2 = detail::LibraryAtan2>
Sp2Result sp2(const Vec3& k1, const Vec3& k2, const Vec3& p, const Vec3& q,
                     const Tolerances& tol) {
  Sp2Result out;
  const double c = k1.dot(k2);
  const double s_sq = 1.0 - c * c;
  if (s_sq < tol.degeneracy) {
    // Parallel axes: only the difference of the angles matters.
    out.pairs.push_back({sp1_angle<Atan2>(k1, p, q), 0.0});
    out.is_ls = true;
    return out;
  }
  const double d1 = k1.dot(p);
  const double d2 = k2.dot(q);
  const double alpha = (d1 - c * d2) / s_sq;
  const double beta = (d2 - c * d1) / s_sq;
  const Vec3 kxk = k1.cross(k2);
  const double pp = p.dot(p);
  const double qq = q.dot(q);
  const double gamma_sq_scaled =
      (pp + qq) / 2.0 - alpha * alpha - beta * beta - 2.0 * alpha * beta * c;
  out.is_ls = std::abs(pp - qq) > tol.feasibility || gamma_sq_scaled < -tol.feasibility;
  const Vec3 z0 = alpha * k1 + beta * k2;
  if (gamma_sq_scaled <= 0.0) {
    // Tangent circles, or the least-squares meeting point when they miss.
    out.pairs.push_back({sp1_angle<Atan2>(k1, p, z0), sp1_angle<Atan2>(k2, q, z0)});
    return out;
  }
  const double gamma = std::sqrt(gamma_sq_scaled / s_sq);
  const Vec3 z_a = z0 + gamma * kxk;
  const Vec3 z_b = z0 - gamma * kxk;
  out.pairs.push_back({sp1_angle<Atan2>(k1, p, z_a), sp1_angle<Atan2>(k2, q, z_a)});
  out.pairs.push_back({sp1_angle<Atan2>(k1, p, z_b), sp1_angle<Atan2>(k2, q, z_b)});
  return out;
}

// h^T R(k, theta) p = d, a sinusoid a cos + b sin + c in theta. Returns
// phi + delta then phi - delta (not wrapped), a single phi at tangency, the
// closest angle with is_ls beyond the amplitude, {0} for zero amplitude.
template <typename Atan2 = detail::LibraryAtan2>
Sp4Result sp4(const Vec3& h, const Vec3& k, const Vec3& p, double d,
                     const Tolerances& tol) {
  Sp4Result out;
  const double hp = h.dot(p);
  const double kp = k.dot(p);
  const double hk = h.dot(k);
  const double coef_a = hp - hk * kp;
  const double coef_b = h.dot(k.cross(p));
  const double coef_c = hk * kp;
  const double r_sq = coef_a * coef_a + coef_b * coef_b;
  const double deg_sq = tol.degeneracy * tol.degeneracy;
  if (r_sq < deg_sq) {
    out.angles.push_back(0.0);
    out.is_ls = std::abs(coef_c - d) > tol.feasibility;
    return out;
  }
  const double r = std::sqrt(r_sq);
  const double rhs = d - coef_c;
  const double phi = Atan2{}(coef_b, coef_a);
  if (std::abs(rhs) - r > tol.feasibility) {
    out.angles.push_back(rhs > 0.0 ? phi : phi + M_PI);
    out.is_ls = true;
    return out;
  }
  double rhs_clipped = rhs / r;
  rhs_clipped = rhs_clipped < -1.0 ? -1.0 : rhs_clipped;
  rhs_clipped = rhs_clipped > 1.0 ? 1.0 : rhs_clipped;
  const double delta = std::acos(rhs_clipped);
  if (delta < tol.feasibility) {
    out.angles.push_back(phi);
    return out;
  }
  out.angles.push_back(phi + delta);
  out.angles.push_back(phi - delta);
  return out;
}

// ||q - R(k, theta) p|| = d, reduced to subproblem 4 through
// ||q - R p||^2 = |q|^2 + |p|^2 - 2 q^T R p.
template <typename Atan2 = detail::LibraryAtan2>
Sp3Result sp3(const Vec3& k, const Vec3& p, const Vec3& q, double d, const Tolerances& tol) {
  const double target = (p.dot(p) + q.dot(q) - d * d) / 2.0;
  return sp4<Atan2>(q, k, p, target, tol);
}

// Near-tangent acceptance of a subproblem-4 equation: |rhs| within the
// amplitude (relative slack 1e-9) plus an absolute drift.
inline bool within_tangent_band(double rhs, double amplitude, double drift) {
  return std::abs(rhs) <= amplitude * 1.000000001 + drift;
}

// Whether ||q - R(k, theta) p|| = d has two distinct solutions, with a
// relative margin of 1e-9 below tangency.
inline bool sp3_feasible(const Vec3& k, const Vec3& p, const Vec3& q, double d) {
  const double target = 0.5 * (p.dot(p) + q.dot(q) - d * d);
  const double axial = k.dot(p) * k.dot(q);
  const double amp = k.cross(p).norm() * k.cross(q).norm();
  return std::abs(target - axial) <= 0.999999999 * amp;
}

// How far d lies outside [lo, hi], the range of ||q - R(k, theta) p|| over
// theta for a unit k; 0 inside.
inline double sp3_miss(const Vec3& k, const Vec3& p, const Vec3& q, double d) {
  const double s = q.squaredNorm() + p.squaredNorm() - 2.0 * k.dot(q) * k.dot(p);
  const double amp = 2.0 * k.cross(q).norm() * k.cross(p).norm();
  const double lo = std::sqrt(std::max(s - amp, 0.0));
  const double hi = std::sqrt(std::max(s + amp, 0.0));
  return std::max(0.0, std::max(lo - d, d - hi));
}

}  // namespace vemo
