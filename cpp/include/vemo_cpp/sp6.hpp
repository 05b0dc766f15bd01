// Subproblem 6: two angles satisfying two sums of subproblem-4 terms, by a
// linear system in (sin, cos) pairs, two unit circles and Newton polishing.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/subproblems.hpp"
#include "vemo_cpp/two_ellipse.hpp"

namespace vemo {

// Four 3-vectors; element i belongs to term i of the two equations.
using Vec3x4 = std::array<Vec3, 4>;

// Pairs (theta1, theta2), each angle in [-pi, pi]; is_ls when no pair meets
// the equations within Tolerances::numerical (then at most one best pair) or
// the input is degenerate (then no pair).
struct Sp6Result {
  std::vector<AnglePair> pairs;
  bool is_ls = false;
};

namespace detail {

// Every p[i] lies along its axis k[i] (squared normal part below deg_tol), so
// no term depends on its angle.
inline bool all_p_collinear_with_k(const Vec3x4& k, const Vec3x4& p, double deg_tol) {
  for (int i = 0; i < 4; ++i) {
    const double kp = k[i].dot(p[i]);
    if (!(p[i].squaredNorm() - kp * kp < deg_tol)) return false;
  }
  return true;
}

// The parts of the terms' rotations that do not depend on the angles,
// k x p and k . p, which every residual of one instance shares.
struct Sp6Terms {
  Vec3x4 kxp;
  std::array<double, 4> kp;
};

inline Sp6Terms sp6_terms(const Vec3x4& k, const Vec3x4& p) {
  Sp6Terms t;
  for (std::size_t i = 0; i < 4; ++i) {
    t.kxp[i] = k[i].cross(p[i]);
    t.kp[i] = k[i].dot(p[i]);
  }
  return t;
}

// Larger of the two equation misses at the angles with sines s1, s2 and
// cosines c1, c2. Each rotated vector is rotate_sc's, to the bit.
inline double sp6_residual_sc(double s1, double c1, double s2, double c2, const Vec3x4& h,
                              const Vec3x4& k, const Vec3x4& p, const Sp6Terms& t, double d1,
                              double d2) {
  const auto term = [&](std::size_t i, double s, double c) {
    return h[i].dot(p[i] * c + t.kxp[i] * s + k[i] * (t.kp[i] * (1.0 - c)));
  };
  const double lhs1 = term(0, s1, c1) + term(1, s2, c2);
  const double lhs2 = term(2, s1, c1) + term(3, s2, c2);
  return std::max(std::abs(lhs1 - d1), std::abs(lhs2 - d2));
}

// Larger of the two equation misses at (t1, t2). The candidates are ordered
// by these values before each is polished, so a reorder at rounding level
// only changes which of two equally good roots comes first.
inline double sp6_residual(double t1, double t2, const Vec3x4& h, const Vec3x4& k,
                           const Vec3x4& p, const Sp6Terms& t, double d1, double d2) {
  double s1, c1, s2, c2;
  fast_sin_cos2(t1, t2, s1, c1, s2, c2);
  return sp6_residual_sc(s1, c1, s2, c2, h, k, p, t, d1, d2);
}

inline double sp6_residual(double t1, double t2, const Vec3x4& h, const Vec3x4& k,
                           const Vec3x4& p, double d1, double d2) {
  return sp6_residual(t1, t2, h, k, p, sp6_terms(k, p), d1, d2);
}

// The two equations as one linear system in x = (sin t1, cos t1, sin t2,
// cos t2): a * x = b, each term h^T R(k, t) p being
// (h.(k x p)) sin t + (h.p_perp) cos t + (h.k)(k.p) for a unit k.
struct Sp6Linear {
  Eigen::Matrix<double, 2, 4> a;
  Eigen::Vector2d b;
};

inline Sp6Linear sp6_linear(const Vec3x4& h, const Vec3x4& k, const Vec3x4& p, double d1,
                            double d2) {
  Sp6Linear lin;
  double consts[4];
  for (int i = 0; i < 4; ++i) {
    const Vec3 kxp = k[i].cross(p[i]);
    const Vec3 col2 = -k[i].cross(kxp);
    const int row = i / 2;
    const int col = 2 * (i % 2);
    lin.a(row, col) = h[i].dot(kxp);
    lin.a(row, col + 1) = h[i].dot(col2);
    consts[i] = h[i].dot(k[i]) * k[i].dot(p[i]);
  }
  lin.b = Eigen::Vector2d(d1 - consts[0] - consts[1], d2 - consts[2] - consts[3]);
  return lin;
}

// The Householder QR factorisation of a 4x2 matrix a: R's three entries and
// the full orthogonal factor Q, a = Q [R; 0]. It makes the operations of
// Eigen's HouseholderQR and householderQ() in their order (the small
// products summing their two or three terms left to right, the reflector of
// a zero tail skipped), so every entry is the same to the bit without fused
// multiply-adds, at an eighth of the cost: the candidates of subproblem 6
// are ordered by residuals at rounding level, which a different
// factorisation would reorder.
struct Qr4x2 {
  Eigen::Matrix4d q;
  double r00, r01, r11;
};

// Column j of m, rows r to r + n, times the reflector I - tau [1; e] [1; e]^T
// of length n + 1, as Eigen applies it: the dot product with the tail summed
// left to right, then the head added.
inline void reflect_column(Eigen::Matrix4d& m, int r, int j, const double* e, int n,
                           double tau) {
  double w = e[0] * m(r + 1, j);
  for (int i = 1; i < n; ++i) w = w + e[i] * m(r + 1 + i, j);
  w = w + m(r, j);
  m(r, j) = m(r, j) - tau * w;
  for (int i = 0; i < n; ++i) m(r + 1 + i, j) = m(r + 1 + i, j) - w * (tau * e[i]);
}

inline Qr4x2 householder_qr_4x2(const Eigen::Matrix<double, 4, 2>& a) {
  constexpr double kTiny = std::numeric_limits<double>::min();
  // The reflector I - tau [1; e] [1; e]^T that maps (c0, tail) onto (beta, 0).
  const auto reflector = [](double c0, double tail_sq, const double* tail, int n, double* e,
                            double& tau, double& beta) {
    if (tail_sq <= kTiny) {
      tau = 0.0;
      beta = c0;
      for (int i = 0; i < n; ++i) e[i] = 0.0;
      return;
    }
    beta = std::sqrt(c0 * c0 + tail_sq);
    if (c0 >= 0.0) beta = -beta;
    const double d = c0 - beta;
    for (int i = 0; i < n; ++i) e[i] = tail[i] / d;
    tau = (beta - c0) / beta;
  };

  Qr4x2 out;
  Eigen::Matrix4d& q = out.q;
  // Column 0, then column 1 under it; q's first two columns serve as the
  // work space until Q is built.
  q.leftCols<2>() = a;
  const double t0[3] = {a(1, 0), a(2, 0), a(3, 0)};
  double e0[3], tau0, beta0;
  reflector(a(0, 0), (t0[0] * t0[0] + t0[1] * t0[1]) + t0[2] * t0[2], t0, 3, e0, tau0, beta0);
  if (tau0 != 0.0) reflect_column(q, 0, 1, e0, 3, tau0);
  const double t1[2] = {q(2, 1), q(3, 1)};
  double e1[2], tau1, beta1;
  reflector(q(1, 1), t1[0] * t1[0] + t1[1] * t1[1], t1, 2, e1, tau1, beta1);
  out.r00 = beta0;
  out.r01 = q(0, 1);
  out.r11 = beta1;

  // Q = H0 H1, applied to the identity from the last reflector on.
  q.setIdentity();
  for (int j = 1; tau1 != 0.0 && j < 4; ++j) reflect_column(q, 1, j, e1, 2, tau1);
  for (int j = 0; tau0 != 0.0 && j < 4; ++j) reflect_column(q, 0, j, e0, 3, tau0);
  return out;
}

// One Newton step on the two equations from (t1, t2), at most pi/4 long,
// the angles wrapped after it: false, the angles untouched, on a singular
// Jacobian; otherwise step_norm is the length of the full step. The _sc form
// is given the sines and cosines of t1 and t2 (fast_sin_cos2's, or values
// within a few ulps of them).
inline bool sp6_newton_step_sc(double& t1, double& t2, double s1, double c1, double s2,
                               double c2, const Sp6Linear& lin, double& step_norm) {
  constexpr double kMaxStep = 0.7853981633974483;  // pi / 4
  const auto& a = lin.a;
  const double f0 = a(0, 0) * s1 + a(0, 1) * c1 + a(0, 2) * s2 + a(0, 3) * c2 - lin.b[0];
  const double f1 = a(1, 0) * s1 + a(1, 1) * c1 + a(1, 2) * s2 + a(1, 3) * c2 - lin.b[1];
  const double j00 = a(0, 0) * c1 - a(0, 1) * s1;
  const double j01 = a(0, 2) * c2 - a(0, 3) * s2;
  const double j10 = a(1, 0) * c1 - a(1, 1) * s1;
  const double j11 = a(1, 2) * c2 - a(1, 3) * s2;
  const double det = j00 * j11 - j01 * j10;
  if (std::abs(det) < 1e-15) return false;
  const double inv_det = 1.0 / det;
  double delta0 = -(j11 * f0 - j01 * f1) * inv_det;
  double delta1 = -(j00 * f1 - j10 * f0) * inv_det;
  step_norm = std::sqrt(delta0 * delta0 + delta1 * delta1);
  if (step_norm > kMaxStep) {
    const double s = kMaxStep / step_norm;
    delta0 *= s;
    delta1 *= s;
  }
  t1 = wrap_angle_above_minus_5pi(t1 + delta0);
  t2 = wrap_angle_above_minus_5pi(t2 + delta1);
  return true;
}

inline bool sp6_newton_step(double& t1, double& t2, const Sp6Linear& lin, double& step_norm) {
  double s1, c1, s2, c2;
  fast_sin_cos2(t1, t2, s1, c1, s2, c2);
  return sp6_newton_step_sc(t1, t2, s1, c1, s2, c2, lin, step_norm);
}

// Newton's method on the two equations: at most 20 steps of
// sp6_newton_step; stops on a singular Jacobian or a step below 1e-15. Each
// step costs the two sines and cosines and a few products of the linear
// form.
//
// A step depends on the angles alone, and near a root a step of rounding
// size may not move the wrapped angles at all, or move them back and forth
// between two values: from the first repeat on the remaining steps only
// replay that cycle, so its member at the last step is returned at once.
// The _sc form is given the sines and cosines of the starting angles.
inline AnglePair refine_sp6_linear_sc(double t1, double t2, double s1, double c1, double s2,
                                      double c2, const Sp6Linear& lin) {
  constexpr int kMaxIter = 20;
  constexpr double kStepTol = 1e-15;
  // The angles before the current step and before the step ahead of it.
  AnglePair before1{t1, t2};
  AnglePair before2{std::numeric_limits<double>::quiet_NaN(), 0.0};
  const auto same = [](const AnglePair& x, double u1, double u2) {
    return x.first == u1 && x.second == u2;
  };
  for (int it = 1; it <= kMaxIter; ++it) {
    double step_norm = 0.0;
    if (it > 1) fast_sin_cos2(t1, t2, s1, c1, s2, c2);
    if (!sp6_newton_step_sc(t1, t2, s1, c1, s2, c2, lin, step_norm)) break;
    if (step_norm < kStepTol) break;
    // Fixed point: every later step stays here.
    if (same(before1, t1, t2)) break;
    // Two-cycle: the last step lands here when an even number remain.
    if (same(before2, t1, t2)) {
      if ((kMaxIter - it) % 2 == 1) return before1;
      break;
    }
    before2 = before1;
    before1 = {t1, t2};
  }
  return {t1, t2};
}

inline AnglePair refine_sp6_linear(double t1, double t2, const Sp6Linear& lin) {
  double s1, c1, s2, c2;
  fast_sin_cos2(t1, t2, s1, c1, s2, c2);
  return refine_sp6_linear_sc(t1, t2, s1, c1, s2, c2, lin);
}

// refine_sp6_linear on the equations given by their vectors.
inline AnglePair refine_sp6(double t1, double t2, const Vec3x4& h, const Vec3x4& k,
                            const Vec3x4& p, double d1, double d2) {
  return refine_sp6_linear(t1, t2, sp6_linear(h, k, p, d1, d2));
}

// Room for the pairs of subproblem 6 (at most four) and the two that the
// three-parallel closed form may add at a locked wrist.
using Sp6Pairs = FixedList<AnglePair, 6>;

// The sines and cosines of a pair's two angles; pair_sin_cos evaluates them.
struct PairSinCos {
  double s1 = 0.0, c1 = 1.0, s2 = 0.0, c2 = 1.0;
};
using Sp6PairSinCos = FixedList<PairSinCos, 6>;

inline PairSinCos pair_sin_cos(const AnglePair& t) {
  PairSinCos sc;
  fast_sin_cos2(t.first, t.second, sc.s1, sc.c1, sc.s2, sc.c2);
  return sc;
}

// The four starts of a triangular system, angles with their sines and
// cosines. In such a system one equation does not involve one of the angles
// (that angle's two coefficients in it vanish to rounding, as on arms where
// an offset lies along its joint's axis): that equation alone gives the
// other angle, and the second equation then gives this one, each time a
// sine and a cosine in closed form. Taken only where every step has two
// well separated roots, so that no tangency or miss is judged here;
// otherwise false, and the general solution runs.
struct Sp6Triangular {
  std::array<AnglePair, 4> t;
  std::array<PairSinCos, 4> sc;
};

// The two points (s, c) on the unit circle with alpha s + beta c = gamma,
// when they lie well apart: false otherwise (or on NaN).
inline bool two_separated_circle_points(double alpha, double beta, double gamma, double* s,
                                        double* c) {
  const double rho_sq = alpha * alpha + beta * beta;
  const double disc = rho_sq - gamma * gamma;
  // Roots at least 2e-4 rad apart, on an equation not degenerate.
  if (!(rho_sq > 1e-20 && disc > 1e-8 * rho_sq)) return false;
  const double w = std::sqrt(disc);
  const double inv = 1.0 / rho_sq;
  s[0] = (alpha * gamma + beta * w) * inv;
  c[0] = (beta * gamma - alpha * w) * inv;
  s[1] = (alpha * gamma - beta * w) * inv;
  c[1] = (beta * gamma + alpha * w) * inv;
  return true;
}

inline bool sp6_triangular_starts(const Sp6Linear& lin, Sp6Triangular& out) {
  const auto& a = lin.a;
  for (int row = 0; row < 2; ++row) {
    const double scale = (std::abs(a(row, 0)) + std::abs(a(row, 1))) +
                         (std::abs(a(row, 2)) + std::abs(a(row, 3)));
    for (int absent = 0; absent < 2; ++absent) {
      const int col_absent = 2 * absent;
      const int col_present = 2 - col_absent;
      if (!(std::abs(a(row, col_absent)) + std::abs(a(row, col_absent + 1)) <= 1e-14 * scale)) {
        continue;
      }
      // `row` fixes the present angle; the other row then the absent one.
      double s_first[2], c_first[2];
      if (!two_separated_circle_points(a(row, col_present), a(row, col_present + 1),
                                       lin.b[row], s_first, c_first)) {
        return false;
      }
      const int other = 1 - row;
      for (int i = 0; i < 2; ++i) {
        const double rest = lin.b[other] - (a(other, col_present) * s_first[i] +
                                            a(other, col_present + 1) * c_first[i]);
        double s_second[2], c_second[2];
        if (!two_separated_circle_points(a(other, col_absent), a(other, col_absent + 1), rest,
                                         s_second, c_second)) {
          return false;
        }
        const double t_first = fast_atan2(s_first[i], c_first[i]);
        for (int j = 0; j < 2; ++j) {
          const auto u = static_cast<std::size_t>(2 * i + j);
          const double t_second = fast_atan2(s_second[j], c_second[j]);
          // Angle 1 owns columns 0 and 1.
          if (absent == 1) {
            out.t[u] = {t_first, t_second};
            out.sc[u] = {s_first[i], c_first[i], s_second[j], c_second[j]};
          } else {
            out.t[u] = {t_second, t_first};
            out.sc[u] = {s_second[j], c_second[j], s_first[i], c_first[i]};
          }
        }
      }
      return true;
    }
  }
  return false;
}

// sp6 into an inline list, each pair's sines and cosines, within a few ulps
// of those of its angles, into `sc` (the residuals that order and judge the
// pairs need them anyway); returns is_ls.
inline bool sp6_into(const Vec3x4& h, const Vec3x4& k, const Vec3x4& p, double d1, double d2,
                     const Tolerances& tol, Sp6Pairs& pairs, Sp6PairSinCos& sc) {
  const double deg_tol = tol.degeneracy;
  const double num_tol = tol.numerical;
  if (all_p_collinear_with_k(k, p, deg_tol)) return true;

  const Sp6Linear lin = sp6_linear(h, k, p, d1, d2);
  const Eigen::Matrix<double, 2, 4>& a_mat = lin.a;

  // The starts, ordered by their residuals: a stable insertion, so that
  // equal residuals keep their order.
  const Sp6Terms terms = sp6_terms(k, p);
  std::array<AnglePair, 4> cand;
  std::array<PairSinCos, 4> cand_sc;
  std::array<double, 4> res;
  int n = 0;
  const auto add_start = [&](const AnglePair& c, const PairSinCos& csc) {
    const double r = sp6_residual_sc(csc.s1, csc.c1, csc.s2, csc.c2, h, k, p, terms, d1, d2);
    int j = n++;
    for (; j > 0 && r < res[static_cast<std::size_t>(j - 1)]; --j) {
      cand[static_cast<std::size_t>(j)] = cand[static_cast<std::size_t>(j - 1)];
      cand_sc[static_cast<std::size_t>(j)] = cand_sc[static_cast<std::size_t>(j - 1)];
      res[static_cast<std::size_t>(j)] = res[static_cast<std::size_t>(j - 1)];
    }
    cand[static_cast<std::size_t>(j)] = c;
    cand_sc[static_cast<std::size_t>(j)] = csc;
    res[static_cast<std::size_t>(j)] = r;
  };

  Sp6Triangular tri;
  if (sp6_triangular_starts(lin, tri)) {
    for (std::size_t i = 0; i < 4; ++i) add_start(tri.t[i], tri.sc[i]);
  } else {
    const Eigen::Vector2d& b = lin.b;
    const Qr4x2 qr = householder_qr_4x2(a_mat.transpose());
    const Eigen::Matrix4d& q_full = qr.q;
    const double r00 = qr.r00, r01 = qr.r01, r11 = qr.r11;
    if (std::abs(r00) < deg_tol || std::abs(r11) < deg_tol) return true;

    // Minimum-norm solution: R^T c = b by forward substitution, x = Q_range c.
    const double c0 = b[0] / r00;
    const double c1 = (b[1] - r01 * c0) / r11;
    const Eigen::Vector4d x_min = c0 * q_full.col(0) + c1 * q_full.col(1);
    const Eigen::Vector4d x_null_1 = q_full.col(2);
    const Eigen::Vector4d x_null_2 = q_full.col(3);

    // Both (sin, cos) pairs on the unit circle: two ellipses in the
    // null-space coordinates.
    Eigen::Matrix<double, 4, 2> null_basis;
    null_basis << x_null_1, x_null_2;
    const Eigen::Vector2d xm1 = x_min.head<2>();
    const Eigen::Vector2d xm2 = x_min.tail<2>();
    const Eigen::Matrix2d xn1 = null_basis.topRows<2>();
    const Eigen::Matrix2d xn2 = null_basis.bottomRows<2>();
    const XyList xi = two_ellipse_numeric_list(xm1, xn1, xm2, xn2, deg_tol);
    if (xi.count == 0) return true;

    for (int i = 0; i < xi.count; ++i) {
      const auto [xi0, xi1] = xi.items[static_cast<std::size_t>(i)];
      const Eigen::Vector4d x = x_min + xi0 * x_null_1 + xi1 * x_null_2;
      const double n1 = x.head<2>().norm();
      const double n2 = x.tail<2>().norm();
      if (std::abs(n1 - 1.0) > num_tol) continue;
      if (std::abs(n2 - 1.0) > num_tol) continue;
      // The angles' sines and cosines are the point's coordinates brought
      // onto the unit circle (to rounding); the first Newton step starts
      // from them.
      add_start({fast_atan2(x[0], x[1]), fast_atan2(x[2], x[3])},
                {x[0] / n1, x[1] / n1, x[2] / n2, x[3] / n2});
    }
  }
  if (n == 0) return true;

  // Each equation's slope in the angles is at most the sum of its
  // coefficients' magnitudes.
  double slope = 0.0;
  for (int r = 0; r < 2; ++r) {
    slope = std::max(slope, (std::abs(a_mat(r, 0)) + std::abs(a_mat(r, 1))) +
                                (std::abs(a_mat(r, 2)) + std::abs(a_mat(r, 3))));
  }
  std::array<AnglePair, 4> refined;
  std::array<PairSinCos, 4> refined_sc;
  std::array<double, 4> refined_res;
  int n_exact = 0;
  for (int i = 0; i < n; ++i) {
    const auto u = static_cast<std::size_t>(i);
    // The miss that decides exactness is measured on the equations' vectors,
    // whose rounding at the equations' scale the tolerance is set against.
    const PairSinCos& start = cand_sc[u];
    refined[u] = refine_sp6_linear_sc(cand[u].first, cand[u].second, start.s1, start.c1,
                                      start.s2, start.c2, lin);
    // Only compared with the tolerance and, without an exact pair, with each
    // other: the two-lane sine and cosine serve. Angles the polish left as
    // they were keep theirs.
    const bool moved = std::memcmp(&refined[u], &cand[u], sizeof(AnglePair)) != 0;
    const double move1 = refined[u].first - cand[u].first;
    const double move2 = refined[u].second - cand[u].second;
    refined_sc[u] = start;
    if (moved && std::abs(move1) <= 1e-6 && std::abs(move2) <= 1e-6) {
      // A polish by a small move turns the start's values on.
      turn_sin_cos_small(refined_sc[u].s1, refined_sc[u].c1, move1);
      turn_sin_cos_small(refined_sc[u].s2, refined_sc[u].c2, move2);
    } else if (moved) {
      refined_sc[u] = pair_sin_cos(refined[u]);
    }
    const PairSinCos& e = refined_sc[u];
    // A pair the polish moved by rounding only from a start well inside the
    // tolerance stays inside it: each miss changes by at most the slope
    // bound times the move, plus the evaluations' rounding.
    const double move = std::max(std::abs(move1), std::abs(move2));
    if (res[u] + slope * move + 1e-12 * (1.0 + slope) < 0.5 * num_tol) {
      refined_res[u] = 0.0;  // only compared with the tolerance
    } else {
      refined_res[u] = sp6_residual_sc(e.s1, e.c1, e.s2, e.c2, h, k, p, terms, d1, d2);
    }
    if (refined_res[u] < num_tol) ++n_exact;
  }
  if (n_exact > 0) {
    for (int i = 0; i < n; ++i) {
      const auto u = static_cast<std::size_t>(i);
      if (refined_res[u] < num_tol) {
        pairs.push_back(refined[u]);
        sc.push_back(refined_sc[u]);
      }
    }
    return false;
  }
  std::size_t best = 0;
  for (std::size_t u = 1; u < static_cast<std::size_t>(n); ++u) {
    if (refined_res[u] < refined_res[best]) best = u;
  }
  pairs.push_back(refined[best]);
  sc.push_back(refined_sc[best]);
  return true;
}

inline bool sp6_into(const Vec3x4& h, const Vec3x4& k, const Vec3x4& p, double d1, double d2,
                     const Tolerances& tol, Sp6Pairs& pairs) {
  Sp6PairSinCos sc;
  return sp6_into(h, k, p, d1, d2, tol, pairs, sc);
}

}  // namespace detail

// Solves
//   h[0]^T R(k[0], t1) p[0] + h[1]^T R(k[1], t2) p[1] = d1
//   h[2]^T R(k[2], t1) p[2] + h[3]^T R(k[3], t2) p[3] = d2
// for unit axes k[i]. Uses tol.degeneracy and tol.numerical. The exact pairs
// come back ordered by their residual before polishing and are not merged.
inline Sp6Result sp6(const Vec3x4& h, const Vec3x4& k, const Vec3x4& p, double d1, double d2,
                     const Tolerances& tol) {
  detail::Sp6Pairs pairs;
  Sp6Result out;
  out.is_ls = detail::sp6_into(h, k, p, d1, d2, tol, pairs);
  out.pairs.assign(pairs.begin(), pairs.end());
  return out;
}

}  // namespace vemo
