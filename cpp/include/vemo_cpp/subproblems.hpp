// Geometric subproblems 1 to 4 (rotations about known axes), the tangent-band
// test, and the variants that the sampled closed forms and the wrist locks
// take.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"

namespace vemo {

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

// detail::sp1_angle_fast, the same value, with its sine and cosine from the atan2
// arguments (detail::sin_cos_of_atan2_checked), which a closed form hands to its
// candidates' verification; `known` is false where they could not be formed.
inline double sp1_angle_sc(const Vec3& k, const Vec3& p, const Vec3& q, double& s, double& c,
                           bool& known) {
  const auto [y, x] = detail::sp1_atan2_args(k, k.cross(p), q);
  known = detail::sin_cos_of_atan2_checked(y, x, s, c);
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

namespace detail {

// The sines and cosines of the angles of a subproblem-4 result, in their
// order, formed from the sinusoid's phase and the arccosine's argument: within
// a few ulps of those of the angles themselves, without evaluating them.
struct Sp4SinCos {
  std::array<double, 2> s{};
  std::array<double, 2> c{};
};

// The terms of h^T R(k, theta) p = d that d does not change: the sinusoid
// coef_a cos + coef_b sin + coef_c in theta, its squared amplitude, its
// amplitude and its phase. A closed form that solves one such equation for
// many right-hand sides forms them once.
struct Sp4Sinusoid {
  double coef_a, coef_b, coef_c, r_sq, r, phi;
};

template <typename Atan2 = LibraryAtan2>
Sp4Sinusoid sp4_sinusoid(const Vec3& h, const Vec3& k, const Vec3& p) {
  const double hp = h.dot(p);
  const double kp = k.dot(p);
  const double hk = h.dot(k);
  Sp4Sinusoid s;
  s.coef_a = hp - hk * kp;
  s.coef_b = h.dot(k.cross(p));
  s.coef_c = hk * kp;
  s.r_sq = s.coef_a * s.coef_a + s.coef_b * s.coef_b;
  s.r = std::sqrt(s.r_sq);
  s.phi = Atan2{}(s.coef_b, s.coef_a);
  return s;
}

// sp4 on the equation's sinusoid, with the angles' sines and cosines into
// `sc` when it is given.
inline Sp4Result sp4_sc(const Sp4Sinusoid& sinusoid, double d, const Tolerances& tol,
                        Sp4SinCos* sc) {
  Sp4Result out;
  const double coef_a = sinusoid.coef_a;
  const double coef_b = sinusoid.coef_b;
  const double coef_c = sinusoid.coef_c;
  const double deg_sq = tol.degeneracy * tol.degeneracy;
  if (sinusoid.r_sq < deg_sq) {
    out.angles.push_back(0.0);
    out.is_ls = std::abs(coef_c - d) > tol.feasibility;
    if (sc != nullptr) *sc = Sp4SinCos{{0.0, 0.0}, {1.0, 1.0}};
    return out;
  }
  const double r = sinusoid.r;
  const double rhs = d - coef_c;
  const double phi = sinusoid.phi;
  // The phase's sine and cosine, formed only for a caller that asks.
  const double s_phi = sc != nullptr ? coef_b / r : 0.0;
  const double c_phi = sc != nullptr ? coef_a / r : 1.0;
  if (std::abs(rhs) - r > tol.feasibility) {
    const double sign = rhs > 0.0 ? 1.0 : -1.0;
    out.angles.push_back(rhs > 0.0 ? phi : phi + kPi);
    out.is_ls = true;
    if (sc != nullptr) *sc = Sp4SinCos{{sign * s_phi, 0.0}, {sign * c_phi, 1.0}};
    return out;
  }
  double rhs_clipped = rhs / r;
  rhs_clipped = rhs_clipped < -1.0 ? -1.0 : rhs_clipped;
  rhs_clipped = rhs_clipped > 1.0 ? 1.0 : rhs_clipped;
  const double delta = std::acos(rhs_clipped);
  if (delta < tol.feasibility) {
    out.angles.push_back(phi);
    if (sc != nullptr) *sc = Sp4SinCos{{s_phi, 0.0}, {c_phi, 1.0}};
    return out;
  }
  out.angles.push_back(phi + delta);
  out.angles.push_back(phi - delta);
  if (sc != nullptr) {
    // sin(delta) from its cosine, the factored form keeping its precision
    // near +-1.
    const double c_d = rhs_clipped;
    const double s_d = std::sqrt((1.0 - c_d) * (1.0 + c_d));
    *sc = Sp4SinCos{{s_phi * c_d + c_phi * s_d, s_phi * c_d - c_phi * s_d},
                    {c_phi * c_d - s_phi * s_d, c_phi * c_d + s_phi * s_d}};
  }
  return out;
}

// sp4, with the angles' sines and cosines into `sc` when it is given.
template <typename Atan2 = LibraryAtan2>
Sp4Result sp4_sc(const Vec3& h, const Vec3& k, const Vec3& p, double d, const Tolerances& tol,
                 Sp4SinCos* sc) {
  return sp4_sc(sp4_sinusoid<Atan2>(h, k, p), d, tol, sc);
}

// Subproblem 3's equation ||q - R(k, theta) p|| = d with the terms d does
// not change: the sinusoid of its subproblem 4, q^T R(k, theta) p = (|p|^2 +
// |q|^2 - d^2) / 2, and |p|^2 + |q|^2.
struct Sp3Sinusoid {
  Sp4Sinusoid sinusoid;
  double lengths_sq;
};

template <typename Atan2 = LibraryAtan2>
Sp3Sinusoid sp3_sinusoid(const Vec3& k, const Vec3& p, const Vec3& q) {
  return {sp4_sinusoid<Atan2>(q, k, p), p.dot(p) + q.dot(q)};
}

// sp3 on the equation's sinusoid, through sp4_sc.
inline Sp3Result sp3_sc(const Sp3Sinusoid& s, double d, const Tolerances& tol, Sp4SinCos* sc) {
  return sp4_sc(s.sinusoid, (s.lengths_sq - d * d) / 2.0, tol, sc);
}

// sp3 through sp4_sc.
template <typename Atan2 = LibraryAtan2>
Sp3Result sp3_sc(const Vec3& k, const Vec3& p, const Vec3& q, double d, const Tolerances& tol,
                 Sp4SinCos* sc) {
  return sp3_sc(sp3_sinusoid<Atan2>(k, p, q), d, tol, sc);
}

}  // namespace detail

// h^T R(k, theta) p = d, a sinusoid a cos + b sin + c in theta. Returns
// phi + delta then phi - delta (not wrapped), a single phi at tangency, the
// closest angle with is_ls beyond the amplitude, {0} for zero amplitude.
template <typename Atan2 = detail::LibraryAtan2>
Sp4Result sp4(const Vec3& h, const Vec3& k, const Vec3& p, double d,
                     const Tolerances& tol) {
  return detail::sp4_sc<Atan2>(h, k, p, d, tol, nullptr);
}

// ||q - R(k, theta) p|| = d, reduced to subproblem 4 through
// ||q - R p||^2 = |q|^2 + |p|^2 - 2 q^T R p.
template <typename Atan2 = detail::LibraryAtan2>
Sp3Result sp3(const Vec3& k, const Vec3& p, const Vec3& q, double d, const Tolerances& tol) {
  return detail::sp3_sc<Atan2>(k, p, q, d, tol, nullptr);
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

// ---------------------------------------------------------------------------
// Variants for the sampled closed forms, which solve several subproblems per
// sample: answers of fixed count, in phase form, or with a widened band.
// ---------------------------------------------------------------------------

namespace detail {

// Clamped into [-1, 1] for acos; NaN counts as 1.
inline double clamp_unit(double x) { return std::isnan(x) ? 1.0 : std::clamp(x, -1.0, 1.0); }

// Subproblem 1 without a flag; 0 when p lies (nearly) along the axis. The
// slot searches take several per evaluation, hence fast_atan2.
inline double sp1_angle_or_zero(const Vec3& k, const Vec3& p, const Vec3& q) {
  const Vec3 kxp = k.cross(p);
  if (kxp.norm() <= 1e-9 * p.norm()) return 0.0;
  const auto [y, x] = detail::sp1_atan2_args(k, kxp, q);
  return detail::fast_atan2(y, x);
}

// Subproblem 4 with always two roots phi + delta, phi - delta (equal at
// tangency); the ratio is clamped, so an infeasible equation still yields
// the nearest angles.
inline bool sp4_angle_pair_clamped(const Vec3& h, const Vec3& k, const Vec3& p, double d,
                                   const Tolerances& tol, std::array<double, 2>& out) {
  const double cc = k.dot(h) * k.dot(p);
  const double a = h.dot(p) - cc;
  const double b = h.dot(k.cross(p));
  const double r = std::hypot(a, b);
  const double rhs = d - cc;
  double ratio = 0.0;
  if (r > 1e-12) {
    ratio = std::clamp(rhs / r, -1.0, 1.0);
    if (ratio >= 0.999999999999999) ratio = 1.0;
    if (ratio <= -0.999999999999999) ratio = -1.0;
  }
  const double delta = std::acos(ratio);
  const double phi = detail::fast_atan2(b, a);
  out = {phi + delta, phi - delta};
  return std::abs(rhs) - r <= tol.feasibility && r * r >= tol.degeneracy * tol.degeneracy;
}

// Subproblem 2 with always two pairs, through za (+gamma) then zb (-gamma);
// with `which` 0 or 1 only that pair (the other stays 0), for the searches
// along one slot.
inline bool sp2_two_pairs(const Vec3& k1, const Vec3& k2, const Vec3& p, const Vec3& q,
                          const Tolerances& tol, std::array<double, 2>& t1, std::array<double, 2>& t2,
                          int which = -1) {
  const double c = k1.dot(k2);
  const double s_sq = 1.0 - c * c;
  const double safe = s_sq > tol.degeneracy ? s_sq : 1.0;
  const double d1 = k1.dot(p);
  const double d2 = k2.dot(q);
  const double alpha = (d1 - c * d2) / safe;
  const double beta = (d2 - c * d1) / safe;
  const Vec3 kxk = k1.cross(k2);
  const double pp = p.squaredNorm();
  const double qq = q.squaredNorm();
  double gss = (pp + qq) / 2.0 - alpha * alpha - beta * beta - 2.0 * alpha * beta * c;
  if (std::abs(gss) <= 1e-15 * std::max(pp, qq)) gss = 0.0;
  const bool feasible = std::abs(pp - qq) <= tol.feasibility && gss >= -tol.feasibility &&
                        s_sq >= tol.degeneracy;
  const double gamma = std::sqrt(std::max(gss, 0.0) / safe);
  const Vec3 base = alpha * k1 + beta * k2;
  t1 = {0.0, 0.0};
  t2 = {0.0, 0.0};
  for (std::size_t w = 0; w < 2; ++w) {
    if (which >= 0 && static_cast<std::size_t>(which) != w) continue;
    const Vec3 z = w == 0 ? Vec3(base + gamma * kxk) : Vec3(base - gamma * kxk);
    t1[w] = sp1_angle_or_zero(k1, p, z);
    t2[w] = sp1_angle_or_zero(k2, q, z);
  }
  return feasible;
}

// Subproblem 4 in phase form: for a unit k, h^T Rot(k, theta) p equals
// delta exactly where amp cos(theta - base) = cc.
struct Sp4Phase {
  double amp = 0.0;
  double base = 0.0;
  double cc = 0.0;
};

inline Sp4Phase sp4_phase(const Vec3& h, const Vec3& k, const Vec3& p, double delta) {
  const double hk = h.dot(k);
  const double kp = k.dot(p);
  const double a = h.dot(p) - hk * kp;
  const double b = h.dot(k.cross(p));
  return Sp4Phase{std::hypot(a, b), std::atan2(b, a), delta - hk * kp};
}

// Zero, one or two angles.
struct Sp4Roots {
  std::array<double, 2> theta{};
  int count = 0;

  const double* begin() const { return theta.data(); }
  const double* end() const { return theta.data() + count; }
  int size() const { return count; }
};

// Angles theta with h^T Rot(k, theta) p = delta (k unit), both roots kept; not
// wrapped, each in (-2 pi, 2 pi]. At ratio -1 the two roots lie one turn apart.
inline Sp4Roots sp4_distinct_roots(const Vec3& h, const Vec3& k, const Vec3& p, double delta) {
  const Sp4Phase ph = sp4_phase(h, k, p, delta);
  const double amp = ph.amp, cc = ph.cc, base = ph.base;
  Sp4Roots r;
  if (!(amp >= 1e-12) || !within_tangent_band(cc, amp, 0.0)) return r;
  const double ratio = cc / amp;
  if (ratio >= 1.0) {
    r.theta = {base, 0.0};
    r.count = 1;
  } else if (ratio <= -1.0) {
    r.theta = {base + detail::kPi, base - detail::kPi};
    r.count = 2;
  } else {
    const double off = std::acos(ratio);
    r.theta = {base + off, base - off};
    r.count = off < 1e-12 ? 1 : 2;
  }
  return r;
}

struct Sp4RootPair {
  double qa = 0.0;
  double qb = 0.0;
  bool valid = false;
};

// h^T Rot(k, theta) p = delta for a unit k, both roots kept even when they
// coincide (not wrapped); the tangent band is widened by drift, and a right
// side just outside the band's amplitude is clamped onto it.
inline Sp4RootPair sp4_root_pair(const Vec3& h, const Vec3& k, const Vec3& p, double delta, double drift) {
  const Sp4Phase ph = sp4_phase(h, k, p, delta);
  Sp4RootPair r;
  if (!(ph.amp >= 1e-12)) return r;
  r.valid = within_tangent_band(ph.cc, ph.amp, drift);
  const double off = std::acos(clamp_unit(ph.cc / ph.amp));
  r.qa = ph.base + off;
  r.qb = ph.base - off;
  return r;
}

}  // namespace detail

}  // namespace vemo
