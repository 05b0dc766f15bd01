// Husty-Pfurner solver of general six-joint arms in Study parameters: the
// arm constants, the Cramer coefficients of the Study vector after joint 3,
// the two polynomials f and g, the pencil that eliminates w from them, the
// (u, w) pairs, back-substitution, and the core and full solves.
#pragma once

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "vemo_cpp/dedup.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/quartic.hpp"
#include "vemo_cpp/rescue.hpp"
#include "vemo_cpp/solvers/six_joint_full_solve.hpp"
#include "vemo_cpp/study_dq.hpp"

namespace vemo {

// Constants of one arm. Joints are numbered 1 to 6; the DH arrays are indexed
// by joint number (entry 0 unused). u is the tangent half-angle of joint 1,
// w that of joint 4 (right_parametric_var 1) or joint 6 (any other value).
struct HpConsts {
  // Row r of t_u[0] + u t_u[1] vanishes on the Study vector of the frame
  // after joint 3.
  std::array<Eigen::Matrix<double, 4, 8>, 2> t_u;
  // Right-half equations before the target is applied (see apply_sigma_e).
  std::array<Eigen::Matrix<double, 4, 8>, 2> t_w_pre;
  int drop_idx = 7;
  std::array<double, 6> a{};  // DH link lengths
  std::array<double, 6> l{};  // DH twists as tan(alpha / 2)
  std::array<double, 6> d{};  // DH offsets
  int parametric_var = 0;     // always joint 1; not read
  int right_parametric_var = 0;
  Pose t_pre_inv = Pose::Identity();
  Pose t_post_inv = Pose::Identity();
  Pose t_z_neg_d1 = Pose::Identity();
  Pose t_joint6_offset_inv = Pose::Identity();
  std::array<double, 6> theta_offset{};  // entry i belongs to joint i + 1
};

// Whether the method can solve an arm at all. The four linear equations of a
// two-joint sub-chain span the Study vectors of its motions; when the two
// axes are parallel (twist 0 or pi) or meet, that span lies wholly on the
// Study quadric, so f vanishes identically (or the constraint matrix keeps a
// two-dimensional kernel at every solution) and the elimination cannot
// single out the solutions.
enum class HpStatus {
  Ok = 0,
  LeftParallel,   // joints 2 and 3 have parallel axes
  LeftMeeting,    // the axes of joints 2 and 3 meet
  RightParallel,  // the right two-joint sub-chain has parallel axes
  RightMeeting,   // the axes of the right two-joint sub-chain meet
};

namespace hp_detail {

using Mat4x8 = Eigen::Matrix<double, 4, 8>;
using TPair = std::array<Mat4x8, 2>;
using Mat5x4 = Eigen::Matrix<double, 5, 4>;
// Entry (a, b) of each is the coefficient of u^a w^b.
using PCoef = std::array<Mat5x4, 8>;
using Mat9x7 = Eigen::Matrix<double, 9, 7>;
using Mat6x5 = Eigen::Matrix<double, 6, 5>;

// Inverse Vandermonde matrices of the interpolation grids, built once.
inline constexpr std::array<double, 5> cramer_u_grid{{-2.0, -1.0, 0.0, 1.0, 2.0}};
inline constexpr std::array<double, 4> cramer_w_grid{{-1.5, -0.5, 0.5, 1.5}};

// Inverse of V(i, k) = grid[i]^k.
template <std::size_t N>
Eigen::Matrix<double, int(N), int(N)> vandermonde_inverse(const std::array<double, N>& grid) {
  Eigen::Matrix<double, int(N), int(N)> v;
  for (std::size_t i = 0; i < N; ++i) {
    double p = 1.0;
    for (std::size_t k = 0; k < N; ++k, p *= grid[i]) v(int(i), int(k)) = p;
  }
  return v.inverse();
}

inline const Eigen::Matrix<double, 5, 5>& cramer_vu_inv() {
  static const Eigen::Matrix<double, 5, 5> inv = vandermonde_inverse(cramer_u_grid);
  return inv;
}

inline const Eigen::Matrix<double, 4, 4>& cramer_vw_inv() {
  static const Eigen::Matrix<double, 4, 4> inv = vandermonde_inverse(cramer_w_grid);
  return inv;
}

// Right-half equations for a target with Study vector sigma_E: row r applied
// to x equals row r of t_w_pre applied to dq_conj(sigma_E) * x.
inline TPair apply_sigma_e(const TPair& t_w_pre, const Vec8& sigma_E) {
  const Mat8 m_e = study::dq_left_mult_matrix(study::dq_conj(sigma_E));
  return {{t_w_pre[0] * m_e, t_w_pre[1] * m_e}};
}

// P at one (u, w): the kernel vector of the seven kept rows, scaled so that
// its first entry is the determinant of the 7x7 block of the other columns.
inline Vec8 cramer_P_at(const TPair& t_u, const TPair& t_w, double u, double w, int drop_idx) {
  Eigen::Matrix<double, 7, 8> m7;
  int r = 0;
  for (int i = 0; i < 8; ++i) {
    if (i == drop_idx) continue;
    m7.row(r++) = i < 4 ? (t_u[0].row(i) + u * t_u[1].row(i)).eval()
                        : (t_w[0].row(i - 4) + w * t_w[1].row(i - 4)).eval();
  }
  const Eigen::Matrix<double, 7, 7> A = m7.rightCols<7>();
  const Eigen::PartialPivLU<Eigen::Matrix<double, 7, 7>> lu(A);
  const Eigen::Matrix<double, 7, 1> x = lu.solve(Eigen::Matrix<double, 7, 1>(-m7.col(0)));
  const double det = lu.determinant();
  Vec8 p;
  p[0] = det;
  p.tail<7>() = det * x;
  return p;
}

// P as polynomial coefficients, interpolated from the 5x4 grid.
inline PCoef cramer_8vec_via_interp(const TPair& t_u, const TPair& t_w, int drop_idx) {
  std::array<Mat5x4, 8> p_grid;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) {
      const Vec8 p = cramer_P_at(t_u, t_w, cramer_u_grid[i], cramer_w_grid[j], drop_idx);
      for (int m = 0; m < 8; ++m) p_grid[m](i, j) = p[m];
    }
  }
  const auto& vu = cramer_vu_inv();
  const auto& vw = cramer_vw_inv();
  PCoef out;
  for (int m = 0; m < 8; ++m) out[m] = vu * p_grid[m] * vw.transpose();
  return out;
}

// out += a * b as bivariate polynomials.
template <typename A, typename B, typename Out>
void convolve2d_add(const A& a, const B& b, Out& out) {
  for (int i1 = 0; i1 < a.rows(); ++i1) {
    for (int j1 = 0; j1 < a.cols(); ++j1) {
      const double c = a(i1, j1);
      if (c == 0.0) continue;
      for (int i2 = 0; i2 < b.rows(); ++i2) {
        for (int j2 = 0; j2 < b.cols(); ++j2) out(i1 + i2, j1 + j2) += c * b(i2, j2);
      }
    }
  }
}

// The Study quadric P0 P4 + P1 P5 + P2 P6 + P3 P7 (zero on rigid motions).
inline Mat9x7 study_quadric_f(const PCoef& p) {
  Mat9x7 f = Mat9x7::Zero();
  for (int i = 0; i < 4; ++i) convolve2d_add(p[i], p[i + 4], f);
  return f;
}

// The dropped equation applied to P.
inline Mat6x5 dropped_row_g(const TPair& t_u, const TPair& t_w, const PCoef& p, int drop_idx) {
  Mat6x5 g = Mat6x5::Zero();
  const bool u_row = drop_idx < 4;
  const TPair& t = u_row ? t_u : t_w;
  const int r = u_row ? drop_idx : drop_idx - 4;
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 2; ++k) {
      const double c = t[k](r, i);
      if (c == 0.0) continue;
      // The row's factor u (or w) raises that degree by one.
      if (u_row) {
        g.block<5, 4>(k, 0) += c * p[i];
      } else {
        g.block<5, 4>(0, k) += c * p[i];
      }
    }
  }
  return g;
}

inline void compute_fg_with_tw(const TPair& t_u, const TPair& t_w, int drop_idx, Mat9x7& f,
                               Mat6x5& g) {
  const PCoef p = cramer_8vec_via_interp(t_u, t_w, drop_idx);
  f = study_quadric_f(p);
  g = dropped_row_g(t_u, t_w, p, drop_idx);
}

inline void compute_fg(const HpConsts& hp, const Vec8& sigma_E, int drop_idx, Mat9x7& f,
                       Mat6x5& g) {
  compute_fg_with_tw(hp.t_u, apply_sigma_e(hp.t_w_pre, sigma_E), drop_idx, f, g);
}

// Largest |entry| at or below which the span of a two-joint sub-chain counts
// as lying on the Study quadric. The measure is the largest entry of the
// quadric's form on an orthonormal basis of the span: about 1e-16 for
// parallel or meeting axes, 1.7 times the twist (in rad) or 0.45 times the
// common normal's length (in the chain's unit) for nearly parallel or nearly
// meeting ones, and 0.01 to 0.4 for general arms. Measured on the industrial
// layout tilted and pushed apart by eps: eps 1e-4 (measures 1.7e-4 and
// 4.5e-5) lost 14 of 24 solutions, eps 0.03 and 0.1 none; the bound sits
// between.
inline constexpr double kIsotropicTol = 1e-3;

enum class SpanKind { General, Parallel, Meeting, Undecided };

// Kind of the four-dimensional space on which the four rows of
// t[0] + x t[1] vanish, read at x = 0 and x = 1 (the parameter moves the
// space by a rigid motion, which keeps the quadric). Undecided when the rows
// have rank below 4 at both values.
inline SpanKind two_joint_span(const TPair& t) {
  bool decided = false;
  Eigen::Matrix4d rot_part = Eigen::Matrix4d::Zero();
  for (const double x : {0.0, 1.0}) {
    const Mat4x8 m = t[0] + x * t[1];
    if (!m.allFinite()) return SpanKind::Undecided;
    // Run-time sized, as every decomposition of these checks: they run once
    // per solve, and share the instances of any size.
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(Eigen::MatrixXd(m), Eigen::ComputeFullV);
    const auto& sv = svd.singularValues();
    if (!(sv[0] > 0.0) || !(sv[3] > 1e-9 * sv[0])) continue;
    const Eigen::Matrix<double, 8, 4> n = svd.matrixV().rightCols<4>();
    // The quadric P0 P4 + P1 P5 + P2 P6 + P3 P7 on the basis.
    const Eigen::Matrix4d top = n.topRows<4>(), bot = n.bottomRows<4>();
    const Eigen::Matrix4d form = 0.5 * (top.transpose() * bot + bot.transpose() * top);
    if (form.cwiseAbs().maxCoeff() > kIsotropicTol) return SpanKind::General;
    decided = true;
    rot_part = top;
  }
  if (!decided) return SpanKind::Undecided;
  // Parallel axes: every motion turns about one direction, so the rotation
  // parts of the span have rank 2 (their third singular value is about the
  // tilt between the axes); meeting axes: rank 4, well conditioned.
  const Eigen::JacobiSVD<Eigen::MatrixXd> rs{Eigen::MatrixXd(rot_part)};
  return rs.singularValues()[2] < 0.1 * rs.singularValues()[0] ? SpanKind::Parallel
                                                                : SpanKind::Meeting;
}

}  // namespace hp_detail

// The geometry verdict of an arm's constants; target-independent (the
// target moves the right span by a rigid motion too).
inline HpStatus hp_geometry(const HpConsts& hp) {
  using hp_detail::SpanKind;
  switch (hp_detail::two_joint_span(hp.t_u)) {
    case SpanKind::Parallel: return HpStatus::LeftParallel;
    case SpanKind::Meeting: return HpStatus::LeftMeeting;
    default: break;
  }
  switch (hp_detail::two_joint_span(hp.t_w_pre)) {
    case SpanKind::Parallel: return HpStatus::RightParallel;
    case SpanKind::Meeting: return HpStatus::RightMeeting;
    default: break;
  }
  return HpStatus::Ok;
}

namespace hp_detail {

// ---- Pencil: the 10x10 Sylvester matrix of f and g in w, degree 8 in u ----

using Mat10 = Eigen::Matrix<double, 10, 10>;
// Pencil[k] is the coefficient of u^k.
using Pencil = std::array<Mat10, 9>;

// The Sylvester matrix in w of f (degree Cf - 1) and g (degree Cg - 1), one
// matrix per power of u: Cg - 1 shifted rows of f above Cf - 1 of g, the
// highest power of w in the leftmost column of each row. A matrix smaller
// than the pencil's ten rows is padded by an identity block, which is never
// singular, so the same linearisation serves it.
template <int Cf, int Cg>
Pencil build_pencil_tensor(const Eigen::Matrix<double, 9, Cf>& f,
                           const Eigen::Matrix<double, 6, Cg>& g) {
  constexpr int df = Cf - 1;
  constexpr int dg = Cg - 1;
  static_assert(df + dg <= 10, "the pencil holds at most ten rows");
  Pencil s;
  for (auto& m : s) m.setZero();
  for (int sh = 0; sh < dg; ++sh) {
    for (int k = 0; k < 9; ++k) {
      for (int j = 0; j < Cf; ++j) s[std::size_t(k)](sh, sh + df - j) += f(k, j);
    }
  }
  for (int sh = 0; sh < df; ++sh) {
    for (int k = 0; k < 6; ++k) {
      for (int j = 0; j < Cg; ++j) s[std::size_t(k)](dg + sh, sh + dg - j) += g(k, j);
    }
  }
  if constexpr (df + dg < 10) s[0].bottomRightCorner<10 - df - dg, 10 - df - dg>().setIdentity();
  return s;
}

// f and g of some arms share the factor 1 + w^2 for every u (on the arm with
// elbow and wrist offsets locked at its first or second joint, w on the
// sub-chain's joint 4, with a right-half row dropped): both vanish at the
// isotropic w = +-i, the Sylvester matrix is singular for every u and its
// eigenvalues say nothing. Dividing the factor out of both leaves the same
// real solutions. Measured as the larger remainder of the division relative
// to the largest coefficient: at most 7e-15 where the factor is there, at
// least 1.2e-2 on 40 random arms (both right parametric joints, drops 7, 4,
// 0) and on the other locks of that arm; the bound sits between.
inline constexpr double kIsotropicFactorTol = 1e-9;

// Quotient of p by 1 + w^2 (powers of w along the columns); the relative
// size of the remainder is written to `rem`.
template <int R, int C>
Eigen::Matrix<double, R, C - 2> divide_by_one_plus_w2(const Eigen::Matrix<double, R, C>& p,
                                                     double& rem) {
  Eigen::Matrix<double, R, C> r = p;
  Eigen::Matrix<double, R, C - 2> q;
  for (int j = C - 1; j >= 2; --j) {
    q.col(j - 2) = r.col(j);
    r.col(j - 2) -= r.col(j);
    r.col(j).setZero();
  }
  const double scale = p.cwiseAbs().maxCoeff();
  rem = scale > 0.0 ? r.cwiseAbs().maxCoeff() / scale : 0.0;
  return q;
}

// The pencil of f and g, without their common factor 1 + w^2 when they have
// one.
inline Pencil build_pencil(const Mat9x7& f, const Mat6x5& g) {
  double rem_f = 1.0, rem_g = 1.0;
  const Eigen::Matrix<double, 9, 5> fq = divide_by_one_plus_w2(f, rem_f);
  const Eigen::Matrix<double, 6, 3> gq = divide_by_one_plus_w2(g, rem_g);
  if (rem_f <= kIsotropicFactorTol && rem_g <= kIsotropicFactorTol)
    return build_pencil_tensor(fq, gq);  // degrees 4 and 2
  return build_pencil_tensor(f, g);
}

// Balances the first and last coefficient by u = scale_c mu, then scales the
// rows and columns of all coefficients alike (eigenvalues in mu unchanged).
inline Pencil equilibrate(const Pencil& S, double& scale_c) {
  Pencil s = S;
  const double norm_0 = S[0].cwiseAbs().maxCoeff();
  const double norm_d = S[8].cwiseAbs().maxCoeff();
  scale_c = 1.0;
  if (norm_0 > 0.0 && norm_d > 0.0) {
    const double ss = std::pow(norm_0 / norm_d, 1.0 / 8.0);
    scale_c = ss;
    if (ss != 1.0) {
      double f = 1.0;
      for (int k = 0; k < 9; ++k) {
        s[k] *= f;
        f *= ss;
      }
    }
  }
  Eigen::Matrix<double, 10, 1> row_max = Eigen::Matrix<double, 10, 1>::Zero();
  for (const auto& m : s) row_max = row_max.cwiseMax(m.cwiseAbs().rowwise().maxCoeff());
  for (int i = 0; i < 10; ++i) {
    if (!(row_max[i] > 0.0)) row_max[i] = 1.0;
  }
  for (auto& m : s) m = row_max.cwiseInverse().asDiagonal() * m;
  Eigen::Matrix<double, 1, 10> col_max = Eigen::Matrix<double, 1, 10>::Zero();
  for (const auto& m : s) col_max = col_max.cwiseMax(m.cwiseAbs().colwise().maxCoeff());
  for (int j = 0; j < 10; ++j) {
    if (!(col_max[j] > 0.0)) col_max[j] = 1.0;
  }
  for (auto& m : s) m = m * col_max.cwiseInverse().asDiagonal();
  return s;
}

// Linearisation A - lambda B of the matrix polynomial, singular where S is.
inline void build_frobenius(const Pencil& s, Eigen::MatrixXd& A, Eigen::MatrixXd& B) {
  A.setZero(80, 80);
  B.setIdentity(80, 80);
  for (int k = 0; k < 7; ++k) A.block<10, 10>(10 * k, 10 * (k + 1)).setIdentity();
  for (int k = 0; k < 8; ++k) A.block<10, 10>(70, 10 * k) = -s[k];
  B.block<10, 10>(70, 70) = s[8];
}

// Ratio of smallest to largest singular value; 0 for a zero matrix.
inline double pencil_rcond(const Mat10& m) {
  // Once or twice per solve: the decomposition of any size, which the solve
  // instantiates for its span checks anyway.
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd{Eigen::MatrixXd(m)};
  const auto& sv = svd.singularValues();
  return sv[0] > 0.0 ? sv[9] / sv[0] : 0.0;
}

// The rows of the Sylvester matrix have their own degrees in u: at most 8
// for the four rows of f, 5 for the six rows of g.
using RowDegrees = std::array<int, 10>;
inline constexpr int kRowCompanionMax = 4 * 8 + 6 * 5;
using RowCompanion = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kRowCompanionMax,
                                  kRowCompanionMax>;

// Degree of each row: its highest power of u with a nonzero coefficient, -1
// for a row that is zero.
inline RowDegrees row_degrees(const Pencil& s) {
  RowDegrees d;
  for (int i = 0; i < 10; ++i) {
    d[std::size_t(i)] = -1;
    for (int k = 8; k >= 0; --k) {
      if (!(s[std::size_t(k)].row(i).array() == 0.0).all()) {
        d[std::size_t(i)] = k;
        break;
      }
    }
  }
  return d;
}

// Coefficient of t^m in row i, with t = u, or t = 1 / u after each row is
// reversed by its own degree.
inline auto row_coeff(const Pencil& s, const RowDegrees& d, bool reversed, int i, int m) {
  return s[std::size_t(reversed ? d[std::size_t(i)] - m : m)].row(i);
}

// Leading coefficient of each row in t.
inline Mat10 row_leading(const Pencil& s, const RowDegrees& d, bool reversed) {
  Mat10 lead = Mat10::Zero();
  for (int i = 0; i < 10; ++i) {
    if (d[std::size_t(i)] >= 0) lead.row(i) = row_coeff(s, d, reversed, i, d[std::size_t(i)]);
  }
  return lead;
}

// Companion matrix of y^T S(t) = 0 by row degrees: the state holds t^k y_i
// for k below the degree of row i, and t^(degree) y_i is solved from the
// equation through the inverse of the leading matrix. Its size is the sum
// of the degrees, so the u = infinity roots that the degree-8 companion
// matrix would carry for the lower rows are gone. False when the leading
// matrix is singular.
inline bool build_row_companion(const Pencil& s, const RowDegrees& d, bool reversed,
                                RowCompanion& C) {
  const Eigen::FullPivLU<Mat10> lu(row_leading(s, d, reversed).transpose());
  if (lu.rank() < 10) return false;
  std::array<int, 10> off{};
  int n = 0;
  for (int i = 0; i < 10; ++i) {
    off[std::size_t(i)] = n;
    n += d[std::size_t(i)];
  }
  Eigen::Matrix<double, 10, Eigen::Dynamic, 0, 10, kRowCompanionMax> lower(10, n);
  for (int i = 0; i < 10; ++i) {
    for (int m = 0; m < d[std::size_t(i)]; ++m)
      lower.col(off[std::size_t(i)] + m) = row_coeff(s, d, reversed, i, m).transpose();
  }
  const Eigen::Matrix<double, 10, Eigen::Dynamic, 0, 10, kRowCompanionMax> g = lu.solve(lower);
  C.setZero(n, n);
  for (int i = 0; i < 10; ++i) {
    const int o = off[std::size_t(i)], di = d[std::size_t(i)];
    if (di == 0) continue;
    for (int m = 0; m + 1 < di; ++m) C(o + m, o + m + 1) = 1.0;
    C.row(o + di - 1) = -g.row(i);
  }
  return true;
}

// |u| above which a pencil eigenvalue counts as far out: joint 1 within
// about 2e-3 of a half turn.
inline constexpr double kFarU = 1e3;

// Whether the scaled pencil is singular for every u, read at three fixed
// values of mu: smallest to largest singular value at most 1e-10 at all of
// them. Measured: below 4e-15 where it is (the arm with elbow and wrist
// offsets locked at its first joint, right-half rows dropped), at least
// 1.7e-4 on general arms.
inline bool pencil_singular_everywhere(const Pencil& s) {
  for (const double mu : {0.3183, -0.7071, 1.618}) {
    Mat10 m = s[8];
    for (int k = 7; k >= 0; --k) m = (m * mu + s[std::size_t(k)]).eval();
    if (pencil_rcond(m) > 1e-10) return false;
  }
  return true;
}

// Real u where the Sylvester matrix of f and g in w is singular, ascending.
// With `n_far`, the number of eigenvalues (real or not) with |u| above
// kFarU is written there, or -1 when the companion path did not run or the
// pencil is singular for every u (its eigenvalues are then arbitrary).
inline std::vector<double> solve_pencil_eigenvalues(const Mat9x7& f, const Mat6x5& g,
                                                    double real_tol, double max_magnitude,
                                                    int* n_far = nullptr) {
  if (n_far != nullptr) *n_far = -1;
  std::vector<double> out;
  // Non-finite coefficients have no meaningful roots and would send the
  // decompositions below into undefined territory.
  if (!f.allFinite() || !g.allFinite()) return out;
  double scale_c = 1.0;
  const Pencil s_eq = equilibrate(build_pencil(f, g), scale_c);
  for (const Mat10& m : s_eq) {
    if (!m.allFinite()) return out;
  }
  const auto keep = [&](std::complex<double> e) {
    const double re = e.real() * scale_c;
    const double im = e.imag() * scale_c;
    if (!std::isfinite(re) || !std::isfinite(im)) return;
    if (std::abs(re) > max_magnitude) return;
    if (std::abs(im) / (std::abs(re) + 1.0) > real_tol) return;
    out.push_back(re);
  };

  // The four rows of f have degree 8 in u, the six rows of g at most 5 (4
  // when a right-half row is dropped), so a linearisation by row degrees has
  // 56 to 62 eigenvalues where the companion matrix of the degree-8
  // polynomial has 80, the others all at u = infinity, and takes a third to
  // a half of the operations. Its leading matrix takes the highest
  // coefficient of each row (or the constant one, for 1 / mu); the better
  // conditioned of the two leads.
  const RowDegrees deg = row_degrees(s_eq);
  const double rc_hi = pencil_rcond(row_leading(s_eq, deg, false));
  const double rc_lo = pencil_rcond(row_leading(s_eq, deg, true));
  const bool reversed = rc_lo > rc_hi;
  bool solved = false;
  RowCompanion C;
  if (build_row_companion(s_eq, deg, reversed, C) && C.rows() > 0) {
    // The eigenproblem of any size (one per solve, of up to 62 rows): the
    // same steps as on the bounded matrix, and no instance of its own.
    const Eigen::EigenSolver<Eigen::MatrixXd> es(Eigen::MatrixXd(C), /*computeEigenvectors=*/false);
    if (es.info() == Eigen::Success) {
      const auto& ev = es.eigenvalues();
      int far = 0;
      for (Eigen::Index i = 0; i < ev.size(); ++i) {
        const std::complex<double> e = ev[i];
        far += reversed ? std::abs(e) * kFarU < scale_c : std::abs(e) * scale_c > kFarU;
        if (reversed) {
          if (std::abs(e) > 1e-300) keep(1.0 / e);
        } else {
          keep(e);
        }
      }
      solved = true;
      if (n_far != nullptr) *n_far = pencil_singular_everywhere(s_eq) ? -1 : far;
    }
  }
  if (!solved) {
    // Singular leading coefficient or no convergence: QZ on the unreversed
    // linearisation, which tolerates infinite eigenvalues.
    Eigen::MatrixXd A, B;
    build_frobenius(s_eq, A, B);
    Eigen::RealQZ<Eigen::MatrixXd> qz(80);
    qz.setMaxIterations(400 * 80);
    qz.compute(A, B, /*computeQZ=*/false);
    const Eigen::MatrixXd& S = qz.matrixS();
    const Eigen::MatrixXd& T = qz.matrixT();
    int i = 0;
    while (i < 80) {
      if (i < 79 && S(i + 1, i) != 0.0) {
        const double s00 = S(i, i), s01 = S(i, i + 1), s10 = S(i + 1, i), s11 = S(i + 1, i + 1);
        const double t00 = T(i, i), t01 = T(i, i + 1), t11 = T(i + 1, i + 1);
        const double qa = t00 * t11;
        const double qb = s00 * t11 + s11 * t00 - s10 * t01;
        const double qc = s00 * s11 - s01 * s10;
        if (qa == 0.0) {
          if (qb != 0.0) keep(qc / qb);
        } else {
          const double disc = qb * qb - 4.0 * qa * qc;
          if (disc >= 0.0) {
            keep((qb + std::sqrt(disc)) / (2.0 * qa));
            keep((qb - std::sqrt(disc)) / (2.0 * qa));
          } else {
            const double re = qb / (2.0 * qa), im = std::sqrt(-disc) / (2.0 * qa);
            keep({re, im});
            keep({re, -im});
          }
        }
        i += 2;
      } else {
        if (T(i, i) != 0.0) keep(S(i, i) / T(i, i));
        i += 1;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Parameter pairs: the (u, w) where f and g both vanish ----

using UwPair = std::array<double, 2>;
using RefinedPair = std::array<double, 3>;  // u, w, residual

// Value, partial derivatives and scale max(largest |coefficient|,
// sum |p(i, j)| |u|^i |w|^j) of a bivariate polynomial.
template <int R, int C>
void eval_poly2d(const Eigen::Matrix<double, R, C>& p, double u, double w, double& val,
                 double& du, double& dw, double& scale) {
  double up[R], wp[C], aup[R], awp[C];
  up[0] = wp[0] = aup[0] = awp[0] = 1.0;
  for (int i = 1; i < R; ++i) {
    up[i] = up[i - 1] * u;
    aup[i] = aup[i - 1] * std::abs(u);
  }
  for (int j = 1; j < C; ++j) {
    wp[j] = wp[j - 1] * w;
    awp[j] = awp[j - 1] * std::abs(w);
  }
  val = du = dw = 0.0;
  double maxc = 0.0, sc = 0.0;
  for (int i = 0; i < R; ++i) {
    for (int j = 0; j < C; ++j) {
      const double c = p(i, j);
      val += c * up[i] * wp[j];
      if (i >= 1) du += i * c * up[i - 1] * wp[j];
      if (j >= 1) dw += j * c * up[i] * wp[j - 1];
      maxc = std::max(maxc, std::abs(c));
      sc += std::abs(c) * aup[i] * awp[j];
    }
  }
  scale = std::max(maxc, sc);
}

inline double relative_residual(double val, double scale) {
  return std::abs(val) / std::max(1e-300, scale);
}

// Real roots of a polynomial in w given lowest power first, with the
// conventions of np_roots (leading exact zeros removed, a zero root per
// trailing exact zero, nothing when a coefficient is not finite or the
// eigenvalue iteration fails), on the stack.
template <int N>
struct WRoots {
  std::array<double, N - 1> w{};
  int n = 0;
};

template <int N>
WRoots<N> real_roots_in_w(const Eigen::Matrix<double, N, 1>& c) {
  double hi_first[N];
  for (int j = 0; j < N; ++j) hi_first[j] = c[N - 1 - j];
  WRoots<N> out;
  if (!detail::all_finite(hi_first, N)) return out;
  int lo = 0, hi = 0;
  detail::np_roots_span(hi_first, N, lo, hi);
  if (lo > hi) return out;
  const auto emit = [&](std::complex<double> r) {
    if (std::abs(r.imag()) <= 1e-6 * (1.0 + std::abs(r.real()))) out.w[std::size_t(out.n++)] = r.real();
  };
  const int deg = hi - lo;
  if (deg >= 1 && !detail::companion_eigenvalues<N - 1>(hi_first, lo, deg, emit)) {
    out.n = 0;
    return out;
  }
  for (int t = 0; t < N - 1 - hi; ++t) out.w[std::size_t(out.n++)] = 0.0;
  return out;
}

// Starting w for u0: the midpoint of the closest pair of real roots of
// f(u0, .) and g(u0, .).
inline std::optional<double> initial_w_for(const Mat9x7& f, const Mat6x5& g, double u0) {
  Eigen::Matrix<double, 7, 1> fu = Eigen::Matrix<double, 7, 1>::Zero();
  Eigen::Matrix<double, 5, 1> gu = Eigen::Matrix<double, 5, 1>::Zero();
  double p = 1.0;
  for (int i = 0; i < 9; ++i, p *= u0) {
    fu += p * f.row(i).transpose();
    if (i < 6) gu += p * g.row(i).transpose();
  }
  if ((fu.array() == 0.0).all() || (gu.array() == 0.0).all()) return std::nullopt;
  const WRoots<7> rf = real_roots_in_w(fu);
  const WRoots<5> rg = real_roots_in_w(gu);
  if (rf.n == 0 || rg.n == 0) return std::nullopt;
  double best = std::numeric_limits<double>::infinity();
  double mid = 0.0;
  bool found = false;
  for (int i = 0; i < rf.n; ++i) {
    for (int j = 0; j < rg.n; ++j) {
      const double wf = rf.w[std::size_t(i)], wg = rg.w[std::size_t(j)];
      const double dist = std::abs(wf - wg);
      if (!found || dist < best) {
        best = dist;
        mid = 0.5 * (wf + wg);
        found = true;
      }
    }
  }
  return mid;
}

// Most Newton steps of one polish. A pencil root far out (|u| above about
// 10) can miss the true u by tens of per cent; from there Newton on the
// degree-8 polynomials closes the gap at a linear rate first, which takes
// up to about 30 steps.
inline constexpr int kPolishMaxSteps = 60;

// Beyond this |u| the polish runs in t = 1 / u on the reversed polynomials
// t^8 f(1 / t, w) and t^5 g(1 / t, w): there f and g are nearly linear in t,
// where in u their top powers dominate and Newton closes the gap slowly and
// loses the root to rounding for |u| in the tens of thousands (joint 1
// near a half turn).
inline constexpr double kReciprocalPolishFrom = 10.0;

// Newton polish of (u, w) on f = g = 0 until the residual drops below 1e-12
// or the steps stop moving the point; returns the best point seen. With
// `reciprocal` the steps move t = 1 / u on f_rev(t, w) = t^8 f(1 / t, w) and
// g_rev = t^5 g(1 / t, w) from t = 1 / u0, while the residual is still that
// of f and g at (1 / t, w); the pair returned is (t, w, residual).
inline RefinedPair newton_polish(const Mat9x7& f, const Mat6x5& g, double x0, double w0,
                                 bool reciprocal) {
  Mat9x7 f_rev;
  Mat6x5 g_rev;
  if (reciprocal) {
    f_rev = f.colwise().reverse();
    g_rev = g.colwise().reverse();
  }
  const Mat9x7& fs_step = reciprocal ? f_rev : f;
  const Mat6x5& gs_step = reciprocal ? g_rev : g;
  double fv, fu, fw, fs, gv, gu, gw, gs;
  const auto residual = [&](double x, double w) {
    eval_poly2d(f, reciprocal ? 1.0 / x : x, w, fv, fu, fw, fs);
    eval_poly2d(g, reciprocal ? 1.0 / x : x, w, gv, gu, gw, gs);
    return std::max(relative_residual(fv, fs), relative_residual(gv, gs));
  };
  double best_x = x0, best_w = w0;
  double best_res = residual(x0, w0);
  double x = x0, w = w0;
  for (int step = 0; step < kPolishMaxSteps && !(best_res < 1e-12); ++step) {
    eval_poly2d(fs_step, x, w, fv, fu, fw, fs);
    eval_poly2d(gs_step, x, w, gv, gu, gw, gs);
    const double det = fu * gw - fw * gu;
    if (det == 0.0 || !std::isfinite(det)) break;
    const double dx = -(gw * fv - fw * gv) / det;
    const double dw = -(fu * gv - gu * fv) / det;
    if (!std::isfinite(dx) || !std::isfinite(dw)) break;
    x += dx;
    w += dw;
    const double res = residual(x, w);
    if (res < best_res) {
      best_res = res;
      best_x = x;
      best_w = w;
    }
    // Converged to rounding: further steps only jitter.
    constexpr double kStill = 4.0 * std::numeric_limits<double>::epsilon();
    if (std::abs(dx) <= kStill * (1.0 + std::abs(x)) && std::abs(dw) <= kStill * (1.0 + std::abs(w)))
      break;
  }
  return {{best_x, best_w, best_res}};
}

// Newton polish of a pencil root (u0, w0), in t = 1 / u when |u0| is large.
// A polish that ends at t = 0 (u at infinity) reports an infinite residual.
inline RefinedPair refine_uw_inline(const Mat9x7& f, const Mat6x5& g, double u0, double w0) {
  if (!(std::abs(u0) > kReciprocalPolishFrom)) return newton_polish(f, g, u0, w0, false);
  const RefinedPair r = newton_polish(f, g, 1.0 / u0, w0, true);
  if (r[0] == 0.0 || !std::isfinite(1.0 / r[0]))
    return {{u0, w0, std::numeric_limits<double>::infinity()}};
  return {{1.0 / r[0], r[1], r[2]}};
}

// Sorts the pairs and merges those within 1e-7 relative distance, each into
// the running midpoint of the first match.
inline std::vector<UwPair> merge_uw_pairs(std::vector<UwPair> refined) {
  std::sort(refined.begin(), refined.end());
  std::vector<UwPair> out;
  for (const UwPair& p : refined) {
    bool merged = false;
    for (UwPair& ref : out) {
      const double scale = std::max({1.0, std::abs(ref[0]), std::abs(ref[1])});
      const double du = ref[0] - p[0], dw = ref[1] - p[1];
      if (du * du + dw * dw <= (1e-7 * scale) * (1e-7 * scale)) {
        ref = {{0.5 * (ref[0] + p[0]), 0.5 * (ref[1] + p[1])}};
        merged = true;
        break;
      }
    }
    if (!merged) out.push_back(p);
  }
  return out;
}

// Relative move of u in the polish beyond which the pair counts as another
// root than the pencil's (pencil roots off by more are far out, |u| > 10).
inline constexpr double kStrayU = 1e-3;

// Appends the accepted pairs of the elimination with dropped row di. With
// `n_far`, the pencil's count of far eigenvalues is written there (-1 when
// the elimination or its companion path did not run).
inline void add_drop_pairs(const TPair& t_u, const TPair& t_w, int di, double accept_residue_tol,
                           std::vector<UwPair>& refined, int* n_far = nullptr,
                           bool* strayed = nullptr) {
  if (n_far != nullptr) *n_far = -1;
  if (strayed != nullptr) *strayed = false;
  Mat9x7 f;
  Mat6x5 g;
  compute_fg_with_tw(t_u, t_w, di, f, g);
  // A singular Cramer block at a grid point leaves f or g not finite, and a
  // zero f has every u as a root: neither has a pencil worth solving.
  if (!f.allFinite() || !g.allFinite() || (f.array() == 0.0).all()) return;
  for (double u0 : solve_pencil_eigenvalues(f, g, 1e-3, 1e10, n_far)) {
    const std::optional<double> w0 = initial_w_for(f, g, u0);
    if (!w0) continue;
    const RefinedPair r = refine_uw_inline(f, g, u0, *w0);
    if (r[2] < accept_residue_tol) {
      refined.push_back({{r[0], r[1]}});
      // The polish left the pencil's root for another one: the start w
      // belonged to a different solution.
      if (strayed != nullptr && std::abs(r[0] - u0) > kStrayU * (1.0 + std::abs(u0)))
        *strayed = true;
    }
  }
}

// The (u, w) pairs of a target, from the eliminations with each dropped row.
inline std::vector<UwPair> eliminate_uw_pairs(const HpConsts& hp, const Vec8& sigma_E,
                                              const std::vector<int>& drop_indices,
                                              double accept_residue_tol) {
  const TPair t_w = apply_sigma_e(hp.t_w_pre, sigma_E);
  std::vector<UwPair> refined;
  for (int di : drop_indices) add_drop_pairs(hp.t_u, t_w, di, accept_residue_tol, refined);
  return merge_uw_pairs(std::move(refined));
}

// The pairs of eliminate_uw_pairs with drop indices {7, 4, 0}, skipping the
// last two where they cannot add a pair. With row 7 dropped, g has degree 4
// in u and the row-degree pencil no root at u = infinity; the other two
// eliminations recover what this one misses only where its pencil is in
// trouble: an eigenvalue beyond kFarU (joint 1 near a half turn, where the
// roots are least accurate), a polish that strayed to another root (its
// start w belonged to another solution), a pencil singular for every u, or
// one that did not solve on the companion path. Measured on 1728 poses of
// 48 random arms (joint 1 and joint 3 within 1e-2 to 1e-9 of a half turn
// included): the same solutions as with all three on every pose.
inline std::vector<UwPair> eliminate_uw_pairs_staged(const HpConsts& hp, const Vec8& sigma_E,
                                                     double accept_residue_tol) {
  const TPair t_w = apply_sigma_e(hp.t_w_pre, sigma_E);
  std::vector<UwPair> refined;
  refined.reserve(32);
  int n_far = -1;
  bool strayed = false;
  add_drop_pairs(hp.t_u, t_w, 7, accept_residue_tol, refined, &n_far, &strayed);
  if (n_far != 0 || strayed) {
    for (int di : {4, 0}) add_drop_pairs(hp.t_u, t_w, di, accept_residue_tol, refined);
  }
  return merge_uw_pairs(std::move(refined));
}

// ---- Back-substitution ----

// Tangent half-angles v1..v6 of the DH joint angles.
using JointTuple = std::array<double, 6>;

inline Vec8 sigma_z(double v) { return (Vec8() << 1, 0, 0, v, 0, 0, 0, 0).finished(); }
inline Vec8 sigma_tz(double d) { return (Vec8() << 1, 0, 0, 0, 0, 0, 0, d / 2).finished(); }
inline Vec8 sigma_tx(double a) { return (Vec8() << 1, 0, 0, 0, 0, a / 2, 0, 0).finished(); }
inline Vec8 sigma_rx(double ls) { return (Vec8() << 1, ls, 0, 0, 0, 0, 0, 0).finished(); }

// Rz(theta) Tz(d) Tx(a) Rx(alpha) with v = tan(theta / 2), ls = tan(alpha / 2).
inline Vec8 sigma_joint_full(double v, double a, double ls, double d) {
  using study::dq_mul;
  return dq_mul(sigma_z(v), dq_mul(sigma_tz(d), dq_mul(sigma_tx(a), sigma_rx(ls))));
}

// Tangent half-angles (v_a, v_b) with Rz(theta_a) Rx(alpha_a) Rz(theta_b)
// Rx(alpha_b) equal to the rotation of sigma_target. The link lengths are
// not needed for the rotation.
inline std::pair<double, double> solve_2r_chain(const Vec8& sigma_target, double /*a_a*/,
                                                double ls_a, double /*a_b*/, double ls_b) {
  const Mat3 R = study::rot_from_dq(sigma_target);
  const auto sin_cos = [](double ls, double& s, double& c) {
    s = 2.0 * ls / (1.0 + ls * ls);
    c = (1.0 - ls * ls) / (1.0 + ls * ls);
  };
  double sa_a, ca_a, sa_b, ca_b;
  sin_cos(ls_a, sa_a, ca_a);
  sin_cos(ls_b, sa_b, ca_b);
  const auto rx_neg = [](double s, double c) {
    Mat3 m;
    m << 1, 0, 0, 0, c, s, 0, -s, c;
    return m;
  };
  const Mat3 rp = R * rx_neg(sa_b, ca_b);  // Rz(theta_a) Rx(alpha_a) Rz(theta_b)
  double v_a = 0.0;
  Mat3 r_double;
  if (std::abs(sa_a) < 1e-12) {
    // Twist a multiple of pi: the first angle is not observable and is set
    // to 0. The twist's rotation (the identity or a half turn about x) must
    // still come off before the second angle is read, or a half turn flips
    // its sign.
    r_double = rx_neg(sa_a, ca_a) * rp;
  } else {
    const double rxz = rp(0, 2), ryz = rp(1, 2);
    const double th_a = sa_a > 0 ? std::atan2(rxz, -ryz) : std::atan2(-rxz, ryz);
    v_a = std::tan(th_a / 2);
    Mat3 rz_neg;
    rz_neg << std::cos(th_a), std::sin(th_a), 0, -std::sin(th_a), std::cos(th_a), 0, 0, 0, 1;
    r_double = rx_neg(sa_a, ca_a) * rz_neg * rp;  // Rz(theta_b)
  }
  const double th_b = std::atan2(r_double(1, 0), r_double(0, 0));
  return {v_a, std::tan(th_b / 2)};
}

// The joint tuple of one pair (u, w), peeling the known joints off Study
// vectors; P is evaluated directly with the record's own dropped row.
inline JointTuple back_substitute_one(const HpConsts& hp, const Vec8& sigma_E, double u,
                                      double w) {
  using study::dq_conj;
  using study::dq_mul;
  const TPair t_w = apply_sigma_e(hp.t_w_pre, sigma_E);
  const Vec8 P = cramer_P_at(hp.t_u, t_w, u, w, hp.drop_idx);
  JointTuple v{};
  if (hp.right_parametric_var == 1) {
    v[3] = w;
    const Vec8 s4 = sigma_joint_full(w, hp.a[4], hp.l[4], hp.d[4]);
    const Vec8 rhs = dq_mul(dq_conj(s4), dq_mul(dq_conj(P), sigma_E));
    std::tie(v[4], v[5]) = solve_2r_chain(rhs, hp.a[5], hp.l[5], 0.0, 0.0);
  } else {
    v[5] = w;
    const Vec8 rhs = dq_mul(dq_conj(P), dq_mul(sigma_E, dq_conj(sigma_z(w))));
    std::tie(v[3], v[4]) = solve_2r_chain(rhs, hp.a[4], hp.l[4], hp.a[5], hp.l[5]);
  }
  v[0] = u;
  // Joint 1 has no offset along its axis in the solver's frame.
  const Vec8 s1 = sigma_joint_full(u, hp.a[1], hp.l[1], 0.0);
  const Vec8 left = dq_mul(dq_conj(s1), P);
  std::tie(v[1], v[2]) = solve_2r_chain(left, hp.a[2], hp.l[2], hp.a[3], hp.l[3]);
  return v;
}

// Every back-substituted tuple of a target, unfiltered.
inline std::vector<JointTuple> solve_ik(const HpConsts& hp, const Vec8& sigma_E) {
  const std::vector<UwPair> pairs = eliminate_uw_pairs_staged(hp, sigma_E, 1e-3);
  std::vector<JointTuple> out;
  out.reserve(pairs.size());
  for (const UwPair& p : pairs) out.push_back(back_substitute_one(hp, sigma_E, p[0], p[1]));
  return out;
}

// True when no configuration of the revolute chain c can come within the
// refinement gate (0.1) of tp: every joint frame keeps the norm of the
// translations it carries, so the position of fk never exceeds their sum. A
// position that is not a number counts as beyond reach.
inline bool beyond_reach(const JointConsts<6>& c, const Pose& tp) {
  for (const JointType t : c.type) {
    if (t != JointType::Revolute) return false;
  }
  const double r = reach_radius<6>(c);
  return !(tp.block<3, 1>(0, 3).norm() <= r + 0.2);
}

}  // namespace hp_detail

// Core solve: every verified root for the target tp, refined where close.
// With `status`, a geometry the method cannot solve is reported there (and
// nothing is returned); Ok otherwise. A target farther from the base than
// the chain reaches (plus the refinement gate of 0.1) has no root and
// returns at once.
inline std::vector<Solution<6>> hp_core(const JointConsts<6>& c, const HpConsts& hp,
                                        const Pose& tp, int refinement_max_iters,
                                        HpStatus* status = nullptr) {
  const HpStatus geo = hp_geometry(hp);
  if (status != nullptr) *status = geo;
  if (geo != HpStatus::Ok) return {};
  if (hp_detail::beyond_reach(c, tp)) return {};
  const Pose t_dh = hp.t_pre_inv * tp * hp.t_post_inv;
  const Pose t_hp = hp.t_z_neg_d1 * t_dh * hp.t_joint6_offset_inv;
  const Vec8 sigma_E = study::dq_from_se3(t_hp);
  std::vector<Solution<6>> kept;
  for (const hp_detail::JointTuple& v : hp_detail::solve_ik(hp, sigma_E)) {
    JointVec<6> q;
    for (int i = 0; i < 6; ++i) q[i] = 2.0 * std::atan(v[i]) - hp.theta_offset[i];
    const double fk_err = (fk<6>(c, q) - tp).norm();
    if (fk_err <= 1e-7) {
      kept.push_back({q, fk_err, Refinement::None});
    } else if (fk_err < 0.1) {
      const auto r = lm_refine<6>(c, q, tp, 1e-7, refinement_max_iters, 5.0, 4, -1.0);
      if (r && r->second <= 1e-7) kept.push_back({r->first, r->second, Refinement::Lm});
    }
  }
  return dedup_same_root<6>(kept, c, tp, 1e-3);
}

// Full solve: the six-joint stage sequence around hp_core, which takes no
// seed and never slides along continua; no in-limits search.
// With `status`, a geometry the method cannot solve is reported there before
// any work, and the result is empty.
inline std::vector<Solution<6>> hp_artifact_solve(const JointConsts<6>& c, const HpConsts& hp,
                                                  const JointLimits<6>& lim, const Pose& T,
                                                  const ArtifactParams<6>& p,
                                                  HpStatus* status = nullptr) {
  const HpStatus geo = hp_geometry(hp);
  if (status != nullptr) *status = geo;
  if (geo != HpStatus::Ok) return {};
  const auto core = [&](const Pose& Tp, const JointVec<6>* /*seed*/, bool /*limits*/) {
    return hp_core(c, hp, Tp, p.refinement_max_iters);
  };
  return detail::six_joint_full_solve(core, c, lim, T, p);
}

}  // namespace vemo
