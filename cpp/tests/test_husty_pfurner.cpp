// Husty-Pfurner solver on arms whose constants come from the test-side
// builder (tests/builders/hp.py): coefficients of P, f and g, the pencil.
#include <gtest/gtest.h>

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <vector>

#include "hp_fixture.hpp"
#include "multistart.hpp"
#include "test_util.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/husty_pfurner.hpp"

namespace test_husty_pfurner {

namespace {

using vemo::JointVec;
using vemo::Pose;
using vemo::Vec8;
using vemo_test::HpArm;
using vemo_test::kPi;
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
      const JointVec<6> q = arm.random_config(rng);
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
      const JointVec<6> q = arm.random_config(rng);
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
  // g = (w - 2u + 1)(w - 3u)(w^2 + 9): at u = 0 both share w = 0.
  // (w - 2u + 1)(w - 3u) = w^2 + w (1 - 5u) + (6u^2 - 3u)
  Eigen::Matrix<double, 3, 3> quad = Eigen::Matrix<double, 3, 3>::Zero();  // (u power, w power)
  quad(0, 2) = 1;
  quad(0, 1) = 1;
  quad(1, 1) = -5;
  quad(1, 0) = -3;
  quad(2, 0) = 6;
  // The factor w^2 + 9 keeps g without a factor in common with f.
  Eigen::Matrix<double, 1, 3> w2p9;
  w2p9 << 9, 0, 1;
  hpd::convolve2d_add(quad, w2p9, g);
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

// f and g with the common factor w^2 + 1 (as on arms whose right-half rows
// vanish at the isotropic w = +-i for every u): their Sylvester matrix is
// singular for every u, and the roots come from the quotients
// f0 = (w - u)(w + 3)(w^2 + 4) and g0 = (w + 1 - 2u)(w + 0.5), whose real
// common roots are u = 1, -0.5 and -1.
TEST(HpPencil, CommonFactorOnePlusWSquaredIsDividedOut) {
  Eigen::Matrix<double, 2, 5> f0 = Eigen::Matrix<double, 2, 5>::Zero();  // (u power, w power)
  const double a[4] = {12, 4, 3, 1};  // (w + 3)(w^2 + 4), w^0..w^3
  for (int j = 0; j < 4; ++j) {
    f0(0, j + 1) += a[j];
    f0(1, j) -= a[j];
  }
  Eigen::Matrix<double, 2, 3> g0;
  g0 << 0.5, 1.5, 1, -1, -2, 0;  // (w + 1 - 2u)(w + 0.5)
  Eigen::Matrix<double, 1, 3> w2p1;
  w2p1 << 1, 0, 1;
  hpd::Mat9x7 f = hpd::Mat9x7::Zero();
  hpd::Mat6x5 g = hpd::Mat6x5::Zero();
  hpd::convolve2d_add(f0, w2p1, f);
  hpd::convolve2d_add(g0, w2p1, g);
  double scale_c = 0.0;
  const hpd::Pencil s = hpd::equilibrate(hpd::build_pencil_tensor(f, g), scale_c);
  for (double mu : {0.3, -1.7}) {
    hpd::Mat10 m = s[8];
    for (int k = 7; k >= 0; --k) m = (m * mu + s[std::size_t(k)]).eval();
    EXPECT_LT(hpd::pencil_rcond(m), 1e-14) << mu;
  }
  const auto roots = hpd::solve_pencil_eigenvalues(f, g, 1e-6, 1e10);
  ASSERT_EQ(roots.size(), 3u) << Str(Eigen::Map<const Eigen::VectorXd>(roots.data(), roots.size()));
  EXPECT_TRUE(Near(roots[0], -1.0, 1e-10));
  EXPECT_TRUE(Near(roots[1], -0.5, 1e-10));
  EXPECT_TRUE(Near(roots[2], 1.0, 1e-10));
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

// ---- Parameter pairs ----

TEST(HpPairs, MergeTable) {
  struct Case {
    std::vector<hpd::UwPair> in;
    std::vector<hpd::UwPair> out;
  };
  const Case cases[] = {
      // 5e-5 apart at |u| = 1000: within 1e-7 * 1000.
      {{{1000.0, 2.0}, {1000.0 + 5e-5, 2.0}}, {{1000.0 + 2.5e-5, 2.0}}},
      // 5e-7 apart at scale 2: outside 1e-7 * 2.
      {{{1.0 + 5e-7, 2.0}, {1.0, 2.0}}, {{1.0, 2.0}, {1.0 + 5e-7, 2.0}}},
      // Three copies: sorted, then merged into successive midpoints.
      {{{0.5 + 1e-8, 1.0}, {0.5, 1.0}, {0.5 + 2e-8, 1.0}},
       {{0.5 * (0.5 * (0.5 + 0.5 + 1e-8) + 0.5 + 2e-8), 1.0}}},
      {{}, {}},
  };
  for (const Case& cs : cases) {
    const auto out = hpd::merge_uw_pairs(cs.in);
    ASSERT_EQ(out.size(), cs.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_DOUBLE_EQ(out[i][0], cs.out[i][0]);
      EXPECT_DOUBLE_EQ(out[i][1], cs.out[i][1]);
    }
  }
}

TEST(HpPairs, EvalPoly2d) {
  // p = 1 - 2u + 3 u w^2
  Eigen::Matrix<double, 2, 3> p = Eigen::Matrix<double, 2, 3>::Zero();
  p(0, 0) = 1;
  p(1, 0) = -2;
  p(1, 2) = 3;
  double val, du, dw, scale;
  hpd::eval_poly2d(p, -2.0, 0.5, val, du, dw, scale);
  EXPECT_DOUBLE_EQ(val, 1 + 4 - 1.5);
  EXPECT_DOUBLE_EQ(du, -2 + 0.75);
  EXPECT_DOUBLE_EQ(dw, 3 * -2.0 * 2 * 0.5);
  EXPECT_DOUBLE_EQ(scale, 1 + 4 + 1.5);
  hpd::eval_poly2d(p, 0.0, 0.0, val, du, dw, scale);
  EXPECT_DOUBLE_EQ(scale, 3.0);  // largest coefficient
}

TEST(HpPairs, InitialW) {
  hpd::Mat9x7 f = hpd::Mat9x7::Zero();
  hpd::Mat6x5 g = hpd::Mat6x5::Zero();
  // f(u, w) = u (w - 1)(w - 3): vanishes identically at u = 0.
  f(1, 2) = 1;
  f(1, 1) = -4;
  f(1, 0) = 3;
  // g(w) = (w - 1.1)(w - 3.3): closest pair (1, 1.1), 0.1 apart against 0.3.
  g(0, 2) = 1;
  g(0, 1) = -4.4;
  g(0, 0) = 3.63;
  EXPECT_FALSE(hpd::initial_w_for(f, g, 0.0).has_value());
  const auto w = hpd::initial_w_for(f, g, 2.0);
  ASSERT_TRUE(w.has_value());
  EXPECT_NEAR(*w, 1.05, 1e-12);
  // No real root of g: no start.
  hpd::Mat6x5 g2 = hpd::Mat6x5::Zero();
  g2(0, 2) = 1;
  g2(0, 0) = 1;
  EXPECT_FALSE(hpd::initial_w_for(f, g2, 2.0).has_value());
}

TEST(HpPairs, NewtonPolish) {
  // f = u - w, g = u + w - 2: root (1, 1).
  hpd::Mat9x7 f = hpd::Mat9x7::Zero();
  hpd::Mat6x5 g = hpd::Mat6x5::Zero();
  f(1, 0) = 1;
  f(0, 1) = -1;
  g(1, 0) = 1;
  g(0, 1) = 1;
  g(0, 0) = -2;
  const auto r = hpd::refine_uw_inline(f, g, 1.3, 0.6);
  EXPECT_NEAR(r[0], 1.0, 1e-14);
  EXPECT_NEAR(r[1], 1.0, 1e-14);
  EXPECT_LT(r[2], 1e-12);
  // Already at the root: returned unchanged.
  const auto same = hpd::refine_uw_inline(f, g, 1.0, 1.0);
  EXPECT_EQ(same[0], 1.0);
  EXPECT_EQ(same[1], 1.0);
  EXPECT_EQ(same[2], 0.0);
  // Singular Jacobian (f = g): the start comes back.
  const hpd::Mat6x5 gf = f.topLeftCorner<6, 5>();
  const auto stuck = hpd::refine_uw_inline(f, gf, 1.3, 0.6);
  EXPECT_EQ(stuck[0], 1.3);
  EXPECT_EQ(stuck[1], 0.6);
}

// A start far from a root of a degree-8 polynomial (u 50 per cent off, as
// pencil roots beyond |u| = 10 can be) still converges: Newton closes such a
// gap at a linear rate first, which takes more than a handful of steps.
TEST(HpPairs, NewtonPolishConvergesFromFarOff) {
  // f = (u / 20)^8 - 1, g = w - 1: root (20, 1).
  hpd::Mat9x7 f = hpd::Mat9x7::Zero();
  hpd::Mat6x5 g = hpd::Mat6x5::Zero();
  f(8, 0) = std::pow(20.0, -8);
  f(0, 0) = -1;
  g(0, 1) = 1;
  g(0, 0) = -1;
  for (double u0 : {30.0, 12.0, -30.0}) {
    const auto r = hpd::refine_uw_inline(f, g, u0, 0.5);
    const double root = u0 > 0 ? 20.0 : -20.0;
    EXPECT_NEAR(r[0], root, 1e-10) << "u0 " << u0;
    // Beyond |u| = 10 the steps run in 1 / u, where w and u move together;
    // the polish stops at a relative residual of 1e-12.
    EXPECT_NEAR(r[1], 1.0, 1e-12) << "u0 " << u0;
    EXPECT_LT(r[2], 1e-12) << "u0 " << u0;
  }
}

TEST(HpPairs, TrueConfigurationIsAmongPairs) {
  vemo_test::Rng rng(14);
  for (int k = 0; k < vemo_test::kGeneralHpArms; ++k) {
    const HpArm& arm = Arms()[k];
    for (int trial = 0; trial < 5; ++trial) {
      const JointVec<6> q = arm.random_config(rng);
      const double u = arm.u_of(q), w = arm.w_of(q);
      const auto pairs =
          hpd::eliminate_uw_pairs(arm.hp, arm.sigma_e(vemo::fk<6>(arm.c, q)), {7, 4, 0}, 1e-3);
      const bool found = std::any_of(pairs.begin(), pairs.end(), [&](const hpd::UwPair& p) {
        return std::abs(p[0] - u) <= 1e-6 * (1 + std::abs(u)) &&
               std::abs(p[1] - w) <= 1e-6 * (1 + std::abs(w));
      });
      EXPECT_TRUE(found) << "arm " << k << " q " << Str(q) << " u " << u << " w " << w;
      EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end()));
    }
  }
}

// ---- Two-joint chains and back-substitution ----

vemo::Mat3 Rz(double t) { return Eigen::AngleAxisd(t, vemo::Vec3::UnitZ()).toRotationMatrix(); }
vemo::Mat3 Rx(double t) { return Eigen::AngleAxisd(t, vemo::Vec3::UnitX()).toRotationMatrix(); }

Vec8 StudyOfRotation(const vemo::Mat3& R) {
  Pose T = Pose::Identity();
  T.block<3, 3>(0, 0) = R;
  return vemo::study::dq_from_se3(T);
}

// The angles found reproduce the rotation; with a first twist that is a
// multiple of pi the first angle is 0 and the whole rotation is carried by
// the second (a half-turn twist must not flip the second angle's sign).
TEST(HpBackSubstitution, TwoJointChain) {
  vemo_test::Rng rng(15);
  const double twists_a[] = {0.8, -1.9, 2.7, 0.0, kPi, -kPi};
  for (double alpha_a : twists_a) {
    for (int trial = 0; trial < 10; ++trial) {
      const double alpha_b = vemo_test::Uniform(rng, -3, 3);
      const double th_a = vemo_test::Uniform(rng, -3, 3), th_b = vemo_test::Uniform(rng, -3, 3);
      const vemo::Mat3 R = Rz(th_a) * Rx(alpha_a) * Rz(th_b) * Rx(alpha_b);
      const auto v = hpd::solve_2r_chain(StudyOfRotation(R), 0.3, std::tan(alpha_a / 2), 0.2,
                                         std::tan(alpha_b / 2));
      const double ga = 2 * std::atan(v.first), gb = 2 * std::atan(v.second);
      SCOPED_TRACE("alpha_a " + std::to_string(alpha_a) + " theta " + std::to_string(th_a) +
                   ", " + std::to_string(th_b));
      EXPECT_TRUE(Near(Rz(ga) * Rx(alpha_a) * Rz(gb) * Rx(alpha_b), R, 1e-12));
      if (std::abs(std::sin(alpha_a)) < 1e-12) {
        EXPECT_EQ(v.first, 0.0);
      } else {
        EXPECT_TRUE(Near(std::remainder(ga - th_a, 2 * kPi), 0.0, 1e-12));
      }
    }
  }
}

void ExpectTupleOf(const HpArm& arm, const JointVec<6>& q, const hpd::JointTuple& v) {
  for (int i = 0; i < 6; ++i) {
    const double expected = std::tan((q[i] + arm.hp.theta_offset[i]) / 2);
    EXPECT_TRUE(Near(v[i], expected, 1e-7 * (1 + std::abs(expected)))) << "joint " << i + 1;
  }
}

// The exact (u, w) of a configuration back-substitutes to its tangent
// half-angles, for both choices of the right parametric joint.
TEST(HpBackSubstitution, RoundTrip) {
  vemo_test::Rng rng(16);
  for (int k = 0; k < vemo_test::kGeneralHpArms; ++k) {
    const HpArm& arm = Arms()[k];
    for (int trial = 0; trial < 10; ++trial) {
      const JointVec<6> q = arm.random_config(rng);
      SCOPED_TRACE("arm " + std::to_string(k) + " q " + Str(q));
      const Vec8 se = arm.sigma_e(vemo::fk<6>(arm.c, q));
      ExpectTupleOf(arm, q, hpd::back_substitute_one(arm.hp, se, arm.u_of(q), arm.w_of(q)));
    }
  }
}

// Arm 6 has a half-turn twist after joint 2 and arm 7 one after joint 4: at
// a configuration whose first angle of that chain is 0, the chain's second
// angle comes back with its own sign. (Such arms have parallel axes, for
// which f vanishes identically, so only back-substitution is checked.)
TEST(HpBackSubstitution, HalfTurnTwist) {
  vemo_test::Rng rng(17);
  for (int k : {6, 7}) {
    const HpArm& arm = Arms()[k];
    const int zero_joint = k == 6 ? 1 : 3;
    for (int trial = 0; trial < 5; ++trial) {
      JointVec<6> q = arm.random_config(rng);
      q[zero_joint] = -arm.hp.theta_offset[zero_joint];
      SCOPED_TRACE("arm " + std::to_string(k) + " q " + Str(q));
      const Pose T = vemo::fk<6>(arm.c, q);
      ExpectTupleOf(arm, q, hpd::back_substitute_one(arm.hp, arm.sigma_e(T), arm.u_of(q),
                                                     arm.w_of(q)));
    }
  }
}

// ---- Core and full solve ----

TEST(HpCore, RandomConfigurationsComeBack) {
  vemo_test::Rng rng(18);
  for (int k = 0; k < vemo_test::kGeneralHpArms; ++k) {
    const HpArm& arm = Arms()[k];
    for (int trial = 0; trial < 8; ++trial) {
      const JointVec<6> q = arm.random_config(rng);
      const Pose T = vemo::fk<6>(arm.c, q);
      const auto sols = vemo::hp_core(arm.c, arm.hp, T, 15);
      SCOPED_TRACE("arm " + std::to_string(k) + " q " + Str(q));
      EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, vemo_test::Qs(sols), q, 1e-6));
      EXPECT_TRUE(vemo_test::AllReachAndDistinct(arm.c, T, sols));
      for (const auto& s : sols) {
        // Unrefined values come back as 2 atan(v) - offset, without wrapping.
        if (s.refinement != vemo::Refinement::None) continue;
        for (int i = 0; i < 6; ++i) {
          EXPECT_LE(std::abs(s.q[i] + arm.hp.theta_offset[i]), kPi + 1e-12);
        }
      }
    }
  }
}

// Nothing an independent multi-start search finds is missing.
TEST(HpCore, MultistartFindsNothingMore) {
  vemo_test::Rng rng(19);
  for (int k : {0, 3}) {
    const HpArm& arm = Arms()[k];
    const JointVec<6> q = arm.random_config(rng, 2.5);
    const Pose T = vemo::fk<6>(arm.c, q);
    const auto qs = vemo_test::Qs(vemo::hp_core(arm.c, arm.hp, T, 15));
    const auto found = vemo_test::MultiStartSolve<6>(arm.c, T, 150, rng);
    ASSERT_FALSE(found.empty());
    for (const auto& f : found) {
      EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, qs, f, 1e-5))
          << "arm " << k << " missing " << Str(f) << " for q " << Str(q);
    }
  }
}

// Joint 1 or joint 3 within 1e-2 to 1e-9 of a half turn: joint 1 there is
// u near infinity, where the pencil's roots are least accurate and the
// polish runs in 1 / u; joint 3 there is a nearly straight elbow, where two
// solutions nearly coincide. The generating configuration comes back and
// nothing the multi-start search finds is missing.
TEST(HpCore, NearHalfTurnConfigurationsComeBack) {
  vemo_test::Rng rng(31);
  for (int k = 0; k < vemo_test::kGeneralHpArms; ++k) {
    const HpArm& arm = Arms()[k];
    for (int j : {0, 2}) {
      for (double eps : {1e-2, -1e-4, 1e-6, -1e-9}) {
        JointVec<6> q = arm.random_config(rng);
        q[j] = kPi - eps - arm.hp.theta_offset[j];
        const Pose T = vemo::fk<6>(arm.c, q);
        const auto sols = vemo::hp_core(arm.c, arm.hp, T, 15);
        const auto qs = vemo_test::Qs(sols);
        SCOPED_TRACE("arm " + std::to_string(k) + " joint " + std::to_string(j + 1) + " eps " +
                     std::to_string(eps) + " q " + Str(q));
        EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, qs, q, 1e-6));
        EXPECT_TRUE(vemo_test::AllReachAndDistinct(arm.c, T, sols));
        for (const auto& f : vemo_test::MultiStartSolve<6>(arm.c, T, 40, rng)) {
          EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, qs, f, 1e-5)) << "missing " << Str(f);
        }
      }
    }
  }
}

vemo::ArtifactParams<6> NoLimitParams() {
  vemo::ArtifactParams<6> p{};
  p.max_solutions = -1;
  p.allow_rescue = true;
  p.refinement_max_iters = 15;
  p.enumerate_windings = true;
  return p;
}

// A call is a function of its arguments: one pose, two others and the first
// again give the same bits on every arm (also under the sanitizers, where a
// read of memory an earlier call left shows).
TEST(HpFullSolve, RepeatedCallsGiveBitIdenticalResults) {
  vemo_test::Rng rng(65);
  for (int k = 0; k < vemo_test::kGeneralHpArms; ++k) {
    const HpArm& arm = Arms()[k];
    std::vector<Pose> poses;
    for (int n = 0; n < 3; ++n) poses.push_back(vemo::fk<6>(arm.c, arm.random_config(rng)));
    const auto solve = [&arm](const Pose& T) {
      return vemo::hp_artifact_solve(arm.c, arm.hp, vemo::JointLimits<6>{}, T, NoLimitParams());
    };
    const auto first = solve(poses[0]);
    solve(poses[1]);
    solve(poses[2]);
    const auto again = solve(poses[0]);
    SCOPED_TRACE("arm " + std::to_string(k));
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      for (int j = 0; j < 6; ++j) EXPECT_EQ(first[i].q[j], again[i].q[j]);
      EXPECT_EQ(first[i].fk_residual, again[i].fk_residual);
      EXPECT_EQ(first[i].refinement, again[i].refinement);
    }
  }
}

TEST(HpFullSolve, LimitsAndCap) {
  vemo_test::Rng rng(20);
  const HpArm& arm = Arms()[2];
  for (int trial = 0; trial < 5; ++trial) {
    const JointVec<6> q = arm.random_config(rng, 2.5);
    const Pose T = vemo::fk<6>(arm.c, q);
    SCOPED_TRACE("q " + Str(q));
    vemo::JointLimits<6> lim{};
    auto p = NoLimitParams();
    const auto all = vemo::hp_artifact_solve(arm.c, arm.hp, lim, T, p);
    EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, vemo_test::Qs(all), q, 1e-6));
    EXPECT_TRUE(vemo_test::AllReachAndDistinct(arm.c, T, all));
    // Limits of +-0.05 around q on every joint keep q and drop what is far.
    p.respect_limits = true;
    for (int i = 0; i < 6; ++i) {
      lim.present[i] = true;
      lim.lo[i] = q[i] - 0.05;
      lim.hi[i] = q[i] + 0.05;
    }
    const auto near = vemo::hp_artifact_solve(arm.c, arm.hp, lim, T, p);
    ASSERT_GE(near.size(), 1u);
    for (const auto& s : near) {
      for (int i = 0; i < 6; ++i) {
        EXPECT_GE(s.q[i], lim.lo[i] - 1e-6);
        EXPECT_LE(s.q[i], lim.hi[i] + 1e-6);
      }
    }
    EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, vemo_test::Qs(near), q, 1e-6));
    // A seed and a cap of one give the solution nearest the seed.
    vemo::JointLimits<6> none{};
    auto ps = NoLimitParams();
    ps.has_seed = true;
    ps.q_seed = q + JointVec<6>::Constant(0.01);
    ps.max_solutions = 1;
    const auto one = vemo::hp_artifact_solve(arm.c, arm.hp, none, T, ps);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(vemo_test::SameModTurns<6>(arm.c, one[0].q, q, 1e-6));
  }
}

// A target out of reach gives nothing, with and without rescue (the rescue
// gate keeps it from running out of reach).
TEST(HpFullSolve, OutOfReach) {
  const HpArm& arm = Arms()[0];
  const Pose T = vemo_test::Translation(50.0, 0.0, 0.0);
  vemo::JointLimits<6> lim{};
  auto p = NoLimitParams();
  EXPECT_TRUE(vemo::hp_artifact_solve(arm.c, arm.hp, lim, T, p).empty());
  p.allow_rescue = false;
  EXPECT_TRUE(vemo::hp_artifact_solve(arm.c, arm.hp, lim, T, p).empty());
}

// ---- Arms the method cannot solve, constants that are not numbers ----

// Arms 6 and 8 have parallel axes 2 and 3 (a half turn after joint 2; the
// industrial layout), arm 7 parallel axes 4 and 5 (a half turn after joint
// 4), arm 9 a spherical wrist (axes 4 and 5 meet).
TEST(HpGeometry, VerdictPerArm) {
  using vemo::HpStatus;
  const std::vector<std::pair<int, HpStatus>> rows = {
      {0, HpStatus::Ok}, {1, HpStatus::Ok}, {2, HpStatus::Ok},
      {3, HpStatus::Ok}, {4, HpStatus::Ok}, {5, HpStatus::Ok},
      {6, HpStatus::LeftParallel}, {7, HpStatus::RightParallel},
      {8, HpStatus::LeftParallel}, {9, HpStatus::RightMeeting}};
  ASSERT_EQ(Arms().size(), rows.size());
  for (const auto& [k, expected] : rows) {
    EXPECT_EQ(vemo::hp_geometry(Arms()[k].hp), expected) << "arm " << k;
  }
}

// The core and the full solve report such an arm and return nothing, for
// every pose; a general arm reports Ok and solves.
TEST(HpGeometry, CoreAndFullSolveReportInsteadOfSolving) {
  vemo_test::Rng rng(21);
  for (int k : {0, 6, 7, 8, 9}) {
    const HpArm& arm = Arms()[k];
    const JointVec<6> q = arm.random_config(rng, 2.5);
    const Pose T = vemo::fk<6>(arm.c, q);
    vemo::HpStatus core_status = vemo::HpStatus::Ok, full_status = vemo::HpStatus::Ok;
    const auto core = vemo::hp_core(arm.c, arm.hp, T, 15, &core_status);
    const auto full = vemo::hp_artifact_solve(arm.c, arm.hp, vemo::JointLimits<6>{}, T,
                                              NoLimitParams(), &full_status);
    SCOPED_TRACE("arm " + std::to_string(k));
    EXPECT_EQ(core_status, vemo::hp_geometry(arm.hp));
    EXPECT_EQ(full_status, core_status);
    if (core_status == vemo::HpStatus::Ok) {
      EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, vemo_test::Qs(full), q, 1e-6));
    } else {
      EXPECT_TRUE(core.empty());
      EXPECT_TRUE(full.empty());
    }
  }
}

// NaN or infinite constants give no pairs and no roots; the pencil never
// sees them.
TEST(HpGeometry, NonFiniteConstantsGiveNothing) {
  const HpArm& arm = Arms()[0];
  const JointVec<6> q = JointVec<6>::Constant(0.3);
  const Vec8 se = arm.sigma_e(vemo::fk<6>(arm.c, q));
  for (double bad : {std::nan(""), HUGE_VAL}) {
    vemo::HpConsts hp = arm.hp;
    hp.t_u[0](1, 2) = bad;
    EXPECT_TRUE(hpd::eliminate_uw_pairs(hp, se, {7, 4, 0}, 1e-3).empty()) << bad;
    hpd::Mat9x7 f;
    hpd::Mat6x5 g;
    hpd::compute_fg(arm.hp, se, 7, f, g);
    f(3, 2) = bad;
    EXPECT_TRUE(hpd::solve_pencil_eigenvalues(f, g, 1e-3, 1e10).empty()) << bad;
    hpd::compute_fg(arm.hp, se, 7, f, g);
    g(1, 1) = bad;
    EXPECT_TRUE(hpd::solve_pencil_eigenvalues(f, g, 1e-3, 1e10).empty()) << bad;
  }
  // A zero f has every u as a root: that elimination is skipped.
  vemo::HpConsts zero = arm.hp;
  zero.t_u[0].setZero();
  zero.t_u[1].setZero();
  EXPECT_TRUE(hpd::eliminate_uw_pairs(zero, se, {7, 4, 0}, 1e-3).empty());
}

// Targets farther than the chain reaches return nothing without solving
// (the pencil of such a target is badly scaled and slow).
TEST(HpFullSolve, FarTargetsReturnEmpty) {
  const HpArm& arm = Arms()[1];
  const Pose T0 = vemo::fk<6>(arm.c, JointVec<6>::Constant(0.2));
  EXPECT_FALSE(vemo::hp_core(arm.c, arm.hp, T0, 15).empty());
  for (double d : {1e3, 1e70, 1e100}) {
    Pose T = T0;
    T(0, 3) += d;
    EXPECT_TRUE(vemo::hp_core(arm.c, arm.hp, T, 15).empty()) << d;
    EXPECT_TRUE(
        vemo::hp_artifact_solve(arm.c, arm.hp, vemo::JointLimits<6>{}, T, NoLimitParams())
            .empty())
        << d;
  }
}

}  // namespace

}  // namespace test_husty_pfurner
