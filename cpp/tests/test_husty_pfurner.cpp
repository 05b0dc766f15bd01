// Husty-Pfurner solver on arms whose constants come from the test-side
// builder (tests/builders/hp.py): coefficients of P, f and g, the pencil.
#include <gtest/gtest.h>

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <vector>

#include "hp_fixture.hpp"
#include "test_util.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/husty_pfurner.hpp"

namespace {

using vemo::JointVec;
using vemo::Pose;
using vemo::Vec8;
using vemo_test::HpArm;
using vemo_test::Near;
using vemo_test::Str;
namespace hpd = vemo::hp_detail;

const std::vector<HpArm>& Arms() {
  static const std::vector<HpArm> arms = vemo_test::LoadHpArms();
  return arms;
}

// Value and absolute-value scale of a bivariate polynomial at (u, w).
template <typename M>
std::pair<double, double> Eval(const M& p, double u, double w) {
  double val = 0.0, scale = 0.0;
  for (int i = 0; i < p.rows(); ++i) {
    for (int j = 0; j < p.cols(); ++j) {
      const double t = p(i, j) * std::pow(u, i) * std::pow(w, j);
      val += t;
      scale += std::abs(t);
    }
  }
  return {val, scale};
}

Vec8 EvalP(const hpd::PCoef& p, double u, double w) {
  Vec8 v;
  for (int m = 0; m < 8; ++m) v[m] = Eval(p[m], u, w).first;
  return v;
}

// Study vector of the frame after joint 3 in the solver frame, from the
// chain's own first three joints.
Vec8 FrameAfterJoint3(const HpArm& arm, const JointVec<6>& q) {
  vemo::JointConsts<3> c3;
  for (int i = 0; i < 3; ++i) {
    c3.axis[i] = arm.c.axis[i];
    c3.t_left[i] = arm.c.t_left[i];
    c3.t_right[i] = arm.c.t_right[i];
    c3.type[i] = arm.c.type[i];
  }
  const Pose T3 = arm.hp.t_z_neg_d1 * arm.hp.t_pre_inv * vemo::fk<3>(c3, q.head<3>());
  return vemo::study::dq_from_se3(T3);
}

::testing::AssertionResult Parallel(const Vec8& a, const Vec8& b, double tol) {
  const Vec8 an = a.normalized(), bn = b.normalized();
  if ((an - bn).cwiseAbs().maxCoeff() <= tol) return ::testing::AssertionSuccess();
  return Near(an, Vec8(-bn), tol);
}

TEST(HpConsts, Defaults) {
  const vemo::HpConsts hp;
  EXPECT_EQ(hp.drop_idx, 7);
  EXPECT_EQ(hp.right_parametric_var, 0);
  EXPECT_EQ(hp.parametric_var, 0);
  for (const Pose& T : {hp.t_pre_inv, hp.t_post_inv, hp.t_z_neg_d1, hp.t_joint6_offset_inv}) {
    EXPECT_TRUE(Near(T, Pose::Identity(), 0.0));
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(hp.a[i], 0.0);
    EXPECT_EQ(hp.l[i], 0.0);
    EXPECT_EQ(hp.d[i], 0.0);
    EXPECT_EQ(hp.theta_offset[i], 0.0);
  }
}

TEST(HpCoefficients, IdentityTargetKeepsRightEquations) {
  const HpArm& arm = Arms()[0];
  Vec8 id = Vec8::Zero();
  id[0] = 1.0;
  const hpd::TPair t_w = hpd::apply_sigma_e(arm.hp.t_w_pre, id);
  EXPECT_TRUE(Near(t_w[0], arm.hp.t_w_pre[0], 0.0));
  EXPECT_TRUE(Near(t_w[1], arm.hp.t_w_pre[1], 0.0));
}

// At a true configuration P is the Study vector of the frame after joint 3
// whichever row is dropped, and f and g vanish at its (u, w) when a w row is
// dropped. (With a u row dropped, the four w rows leave a term in w^4 that
// the 5x4 grid does not represent; the solver's other drops cover it.)
TEST(HpCoefficients, VanishAtTrueConfiguration) {
  vemo_test::Rng rng(11);
  for (int k = 0; k < vemo_test::kGeneralHpArms; ++k) {
    const HpArm& arm = Arms()[k];
    for (int trial = 0; trial < 6; ++trial) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng, 2.8);
      const Pose T = vemo::fk<6>(arm.c, q);
      const double u = arm.u_of(q), w = arm.w_of(q);
      const hpd::TPair t_w = hpd::apply_sigma_e(arm.hp.t_w_pre, arm.sigma_e(T));
      for (int drop = 0; drop < 8; ++drop) {
        SCOPED_TRACE("arm " + std::to_string(k) + " drop " + std::to_string(drop) + " q " + Str(q));
        const Vec8 p = hpd::cramer_P_at(arm.hp.t_u, t_w, u, w, drop);
        EXPECT_TRUE(Parallel(p, FrameAfterJoint3(arm, q), 1e-9));
        if (drop < 4) continue;
        hpd::Mat9x7 f;
        hpd::Mat6x5 g;
        hpd::compute_fg(arm.hp, arm.sigma_e(T), drop, f, g);
        const auto fv = Eval(f, u, w);
        const auto gv = Eval(g, u, w);
        EXPECT_LE(std::abs(fv.first), 1e-9 * fv.second);
        EXPECT_LE(std::abs(gv.first), 1e-9 * gv.second);
        // A w row raises the w degree only.
        EXPECT_TRUE(g.row(5).isZero(0.0));
        // Away from the solution, f or g does not vanish.
        const auto fo = Eval(f, u + 0.3, w - 0.2);
        const auto go = Eval(g, u + 0.3, w - 0.2);
        EXPECT_GT(std::max(std::abs(fo.first) / fo.second, std::abs(go.first) / go.second), 1e-6);
      }
    }
  }
}

// With a w row dropped, P has degree 4 in u and 3 in w, so the interpolant
// equals the direct evaluation everywhere, not only on the grid.
TEST(HpCoefficients, InterpolationMatchesDirectOffGrid) {
  vemo_test::Rng rng(12);
  for (int k = 0; k < vemo_test::kGeneralHpArms; ++k) {
    const HpArm& arm = Arms()[k];
    const Pose T = vemo::fk<6>(arm.c, vemo_test::RandomQ<6>(rng));
    const hpd::TPair t_w = hpd::apply_sigma_e(arm.hp.t_w_pre, arm.sigma_e(T));
    for (int drop = 4; drop < 8; ++drop) {
      const hpd::PCoef p = hpd::cramer_8vec_via_interp(arm.hp.t_u, t_w, drop);
      for (int trial = 0; trial < 5; ++trial) {
        const double u = vemo_test::Uniform(rng, -4, 4), w = vemo_test::Uniform(rng, -4, 4);
        const Vec8 direct = hpd::cramer_P_at(arm.hp.t_u, t_w, u, w, drop);
        SCOPED_TRACE("arm " + std::to_string(k) + " drop " + std::to_string(drop) +
                     " u " + std::to_string(u) + " w " + std::to_string(w));
        EXPECT_TRUE(Near(EvalP(p, u, w), direct, 1e-9 * (1.0 + direct.cwiseAbs().maxCoeff())));
      }
    }
  }
}

TEST(HpCoefficients, ConvolutionIsPolynomialProduct) {
  Eigen::Matrix<double, 2, 2> a;
  a << 1, 2, 0, 3;  // 1 + 2w + 3uw
  Eigen::Matrix<double, 2, 1> b;
  b << -1, 4;  // -1 + 4u
  Eigen::Matrix<double, 3, 2> out = Eigen::Matrix<double, 3, 2>::Zero();
  hpd::convolve2d_add(a, b, out);
  Eigen::Matrix<double, 3, 2> expected;
  expected << -1, -2, 4, 5, 0, 12;
  EXPECT_TRUE(Near(out, expected, 0.0));
}

// ---- Pencil ----

bool HasRoot(const std::vector<double>& roots, double u, double tol) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](double r) { return std::abs(r - u) <= tol * (1.0 + std::abs(u)); });
}

TEST(HpPencil, KnownUAmongRealRoots) {
  vemo_test::Rng rng(13);
  for (int k = 0; k < vemo_test::kGeneralHpArms; ++k) {
    const HpArm& arm = Arms()[k];
    for (int trial = 0; trial < 5; ++trial) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng, 2.8);
      const double u = arm.u_of(q);
      const Vec8 se = arm.sigma_e(vemo::fk<6>(arm.c, q));
      for (int drop : {7, 4}) {
        hpd::Mat9x7 f;
        hpd::Mat6x5 g;
        hpd::compute_fg(arm.hp, se, drop, f, g);
        const auto roots = hpd::solve_pencil_eigenvalues(f, g, 1e-3, 1e10);
        SCOPED_TRACE("arm " + std::to_string(k) + " drop " + std::to_string(drop) + " q " + Str(q));
        EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
        // Two solutions with nearly equal u make a near-double eigenvalue,
        // found to about the square root of the working precision.
        EXPECT_TRUE(HasRoot(roots, u, 1e-3))
            << "u = " << u << ", roots "
            << Str(Eigen::Map<const Eigen::VectorXd>(roots.data(), roots.size()));
        // A looser realness tolerance never loses roots.
        EXPECT_GE(hpd::solve_pencil_eigenvalues(f, g, 1e-1, 1e10).size(), roots.size());
      }
    }
  }
}

// f = (w - u) a(w) with a(w) = (w^2 + 1)(w^2 + 4)(w + 3) and
// g = (w + 1 - 2u) c(w) with c(w) = (w + 0.5)(w^2 + 2): the real common roots
// are u = 1 (w = u = 2u - 1), u = -0.5 (w = u = -0.5) and u = -1
// (w = -3 = 2u - 1). The Sylvester matrix has degree 1 in u, so its leading
// coefficient vanishes and the reversed companion matrix runs (its zero
// eigenvalues, u at infinity, are skipped).
void ThreeRootPolynomials(hpd::Mat9x7& f, hpd::Mat6x5& g) {
  const double a[6] = {12, 4, 15, 5, 3, 1};  // w^0..w^5
  const double c[4] = {1, 2, 0.5, 1};        // w^0..w^3
  f.setZero();
  g.setZero();
  for (int j = 0; j < 6; ++j) {
    f(0, j + 1) += a[j];
    f(1, j) -= a[j];
  }
  for (int j = 0; j < 4; ++j) {
    g(0, j + 1) += c[j];
    g(0, j) += c[j];
    g(1, j) -= 2.0 * c[j];
  }
}

TEST(HpPencil, ReversedCompanionPath) {
  hpd::Mat9x7 f;
  hpd::Mat6x5 g;
  ThreeRootPolynomials(f, g);
  double scale_c = 0.0;
  const hpd::Pencil s = hpd::equilibrate(hpd::build_pencil_tensor(f, g), scale_c);
  EXPECT_EQ(scale_c, 1.0);  // last coefficient zero: no u-scaling
  EXPECT_TRUE(s[8].isZero(0.0));
  EXPECT_EQ(Eigen::FullPivLU<hpd::Mat10>(s[0]).rank(), 10);
  const auto roots = hpd::solve_pencil_eigenvalues(f, g, 1e-6, 1e10);
  // Common roots: w = u = 2u - 1 (u = 1); w = u = -0.5; w = -3 = 2u - 1 (u = -1).
  ASSERT_EQ(roots.size(), 3u) << Str(Eigen::Map<const Eigen::VectorXd>(roots.data(), roots.size()));
  EXPECT_TRUE(Near(roots[0], -1.0, 1e-10));
  EXPECT_TRUE(Near(roots[1], -0.5, 1e-10));
  EXPECT_TRUE(Near(roots[2], 1.0, 1e-10));
}

// Both end coefficients singular (a common root at u = 0 and none of
// degree 8): neither companion matrix exists and QZ runs.
TEST(HpPencil, QzPath) {
  hpd::Mat9x7 f = hpd::Mat9x7::Zero();
  hpd::Mat6x5 g = hpd::Mat6x5::Zero();
  // f = (w - u) w (w^2 + 1)(w^2 + 4).
  const double a[6] = {0, 4, 0, 5, 0, 1};  // w (w^2 + 1)(w^2 + 4), w^0..w^5
  for (int j = 0; j < 6; ++j) {
    f(0, j + 1) += a[j];
    f(1, j) -= a[j];
  }
  // g = (w - 2u + 1)(w - 3u)(w^2 + 1): at u = 0 both share w = 0.
  // (w - 2u + 1)(w - 3u) = w^2 + w (1 - 5u) + (6u^2 - 3u)
  Eigen::Matrix<double, 3, 3> quad = Eigen::Matrix<double, 3, 3>::Zero();  // (u power, w power)
  quad(0, 2) = 1;
  quad(0, 1) = 1;
  quad(1, 1) = -5;
  quad(1, 0) = -3;
  quad(2, 0) = 6;
  Eigen::Matrix<double, 1, 3> w2p1;
  w2p1 << 1, 0, 1;
  hpd::convolve2d_add(quad, w2p1, g);
  double scale_c = 0.0;
  const hpd::Pencil s = hpd::equilibrate(hpd::build_pencil_tensor(f, g), scale_c);
  EXPECT_LT(Eigen::FullPivLU<hpd::Mat10>(s[0]).rank(), 10);
  EXPECT_LT(Eigen::FullPivLU<hpd::Mat10>(s[8]).rank(), 10);
  const auto roots = hpd::solve_pencil_eigenvalues(f, g, 1e-6, 1e10);
  // w = u with w = 2u - 1 (u = 1) or w = 3u (u = 0); w = 0 with
  // w = 2u - 1 (u = 0.5) or w = 3u (u = 0).
  EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
  for (double u : {0.0, 0.5, 1.0}) EXPECT_TRUE(HasRoot(roots, u, 1e-7)) << u;
}

TEST(HpPencil, AcceptanceLimits) {
  hpd::Mat9x7 f;
  hpd::Mat6x5 g;
  ThreeRootPolynomials(f, g);
  const auto all = hpd::solve_pencil_eigenvalues(f, g, 1e-6, 1e10);
  EXPECT_EQ(all.size(), 3u);
  // |u| = 1 lies above a magnitude bound of 0.999.
  const auto small = hpd::solve_pencil_eigenvalues(f, g, 1e-6, 0.999);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_TRUE(Near(small[0], -0.5, 1e-10));
}

}  // namespace
