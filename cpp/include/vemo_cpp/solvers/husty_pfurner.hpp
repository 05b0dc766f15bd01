// Husty-Pfurner solver of general six-joint arms in Study parameters: the
// arm constants, the Cramer coefficients of the Study vector after joint 3,
// the two polynomials f and g, and the pencil that eliminates w from them.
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
#include <vector>

#include "vemo_cpp/ik_types.hpp"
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

// ---- Pencil: the 10x10 Sylvester matrix of f and g in w, degree 8 in u ----

using Mat10 = Eigen::Matrix<double, 10, 10>;
// Pencil[k] is the coefficient of u^k.
using Pencil = std::array<Mat10, 9>;

inline Pencil build_pencil_tensor(const Mat9x7& f, const Mat6x5& g) {
  Pencil s;
  for (auto& m : s) m.setZero();
  // Highest power of w in the leftmost column of each row.
  for (int sh = 0; sh < 4; ++sh) {
    for (int k = 0; k < 9; ++k) {
      for (int j = 0; j < 7; ++j) s[k](sh, sh + 6 - j) += f(k, j);
    }
  }
  for (int sh = 0; sh < 6; ++sh) {
    for (int k = 0; k < 6; ++k) {
      for (int j = 0; j < 5; ++j) s[k](4 + sh, sh + 4 - j) += g(k, j);
    }
  }
  return s;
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
  const Eigen::JacobiSVD<Mat10> svd(m);
  const auto& sv = svd.singularValues();
  return sv[0] > 0.0 ? sv[9] / sv[0] : 0.0;
}

// Real u where the Sylvester matrix of f and g in w is singular, ascending.
inline std::vector<double> solve_pencil_eigenvalues(const Mat9x7& f, const Mat6x5& g,
                                                    double real_tol, double max_magnitude) {
  double scale_c = 1.0;
  const Pencil s_eq = equilibrate(build_pencil_tensor(f, g), scale_c);
  std::vector<double> out;
  const auto keep = [&](std::complex<double> e) {
    const double re = e.real() * scale_c;
    const double im = e.imag() * scale_c;
    if (!std::isfinite(re) || !std::isfinite(im)) return;
    if (std::abs(re) > max_magnitude) return;
    if (std::abs(im) / (std::abs(re) + 1.0) > real_tol) return;
    out.push_back(re);
  };

  // The better conditioned end coefficient leads; reversing gives 1/mu.
  const bool reversed = pencil_rcond(s_eq[0]) > pencil_rcond(s_eq[8]);
  Pencil coeff;
  for (int k = 0; k < 9; ++k) coeff[k] = reversed ? s_eq[8 - k] : s_eq[k];

  bool solved = false;
  const Eigen::FullPivLU<Mat10> lu(coeff[8]);
  if (lu.rank() == 10) {
    const Mat10 lead_inv = lu.inverse();
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(80, 80);
    for (int k = 0; k < 7; ++k) C.block<10, 10>(10 * k, 10 * (k + 1)).setIdentity();
    for (int k = 0; k < 8; ++k) C.block<10, 10>(70, 10 * k) = -lead_inv * coeff[k];
    const Eigen::EigenSolver<Eigen::MatrixXd> es(C, /*computeEigenvectors=*/false);
    if (es.info() == Eigen::Success) {
      const auto& ev = es.eigenvalues();
      for (Eigen::Index i = 0; i < ev.size(); ++i) {
        const std::complex<double> e = ev[i];
        if (reversed) {
          if (std::abs(e) > 1e-300) keep(1.0 / e);
        } else {
          keep(e);
        }
      }
      solved = true;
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

}  // namespace hp_detail
}  // namespace vemo
