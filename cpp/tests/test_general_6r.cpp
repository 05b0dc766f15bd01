// General six-joint solver: tensor evaluation, DH kinematics against the
// chain model, the builder's equations at known configurations and the
// back-substitution of exact monomial vectors.
#include "vemo_cpp/solvers/general_6r.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "multistart.hpp"
#include "rr_arms.hpp"
#include "test_chains.hpp"
#include "test_util.hpp"
#include "vemo_cpp/newton.hpp"

namespace test_general_6r {

namespace {

using vemo::JointVec;
using vemo::Pose;
using vemo::RrConsts;
using vemo::rr_detail::Mat14x8;
using vemo::rr_detail::Mat14x9;
using vemo::rr_detail::PqCoeffs;
using vemo::rr_detail::RrCoeffTensor;
using vemo::rr_detail::Vec12;
using vemo_test::kPi;
using vemo_test::Near;
using vemo_test::Rng;
using vemo_test::Str;

std::array<double, 12> T12(const Pose& t) {
  std::array<double, 12> x{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) x[static_cast<std::size_t>(4 * r + c)] = t(r, c);
  }
  return x;
}

Eigen::Matrix<double, 9, 1> M9(double t0, double t1) {
  Eigen::Matrix<double, 9, 1> m;
  m << std::sin(t0) * std::sin(t1), std::sin(t0) * std::cos(t1), std::cos(t0) * std::sin(t1),
      std::cos(t0) * std::cos(t1), std::sin(t0), std::cos(t0), std::sin(t1), std::cos(t1), 1.0;
  return m;
}

// The builder's right-side monomials: the four products, then sin and cos of
// each right joint.
Eigen::Matrix<double, 8, 1> M8(double t0, double t1) {
  Eigen::Matrix<double, 8, 1> m;
  m << M9(t0, t1).head<4>(), std::sin(t0), std::cos(t0), std::sin(t1), std::cos(t1);
  return m;
}

// Exact monomial vector of the half-angle tangents xa, xb in the order of
// the elimination: x_a^i x_b^j at 3 (2 - i) + (2 - j), x_a^3 x_b^j at 9 + (2 - j).
Vec12 MonomialVector(double xa, double xb) {
  Vec12 v;
  for (int i = 0; i <= 3; ++i) {
    for (int j = 0; j <= 2; ++j) {
      const int idx = i == 3 ? 9 + (2 - j) : 3 * (2 - i) + (2 - j);
      v[idx] = std::pow(xa, i) * std::pow(xb, j);
    }
  }
  return v;
}

JointVec<6> Wrapped(const JointVec<6>& q) {
  JointVec<6> w;
  for (int i = 0; i < 6; ++i) w[i] = std::remainder(q[i], 2 * kPi);
  return w;
}

// ---------------------------------------------------------------------------
// Tensor evaluation
// ---------------------------------------------------------------------------

TEST(RrEvalCoeffs, MonomialsAndRepeatedTermsAddUp) {
  Rng rng(7);
  RrCoeffTensor t;
  for (int r = 0; r < 14; ++r) {
    for (int c = 0; c < 9; ++c) {
      t.p_sin(r, c) = vemo_test::Uniform(rng, -1, 1);
      t.p_cos(r, c) = vemo_test::Uniform(rng, -1, 1);
    }
  }
  t.mono_factors = {{-1, -1, -1}, {3, 3, -1}, {0, 5, 11}, {-1, 7, -1}};
  // (row, col, monomial, coefficient); (2, 4) and (13, 7) appear twice.
  struct Term {
    int row, col, mono;
    double coeff;
  };
  const std::vector<Term> po{{2, 4, 0, 1.5}, {2, 4, 1, -2.0}, {0, 8, 2, 3.0}, {13, 0, 3, 0.25}};
  const std::vector<Term> q{{13, 7, 0, 4.0}, {13, 7, 0, -1.0}, {5, 0, 2, 2.0}};
  for (const Term& x : po) {
    t.po_row.push_back(x.row);
    t.po_col.push_back(x.col);
    t.po_mono.push_back(x.mono);
    t.po_coeff.push_back(x.coeff);
  }
  for (const Term& x : q) {
    t.q_row.push_back(x.row);
    t.q_col.push_back(x.col);
    t.q_mono.push_back(x.mono);
    t.q_coeff.push_back(x.coeff);
  }
  for (int n = 0; n < 5; ++n) {
    std::array<double, 12> x{};
    for (double& v : x) v = vemo_test::Uniform(rng, -2, 2);
    PqCoeffs pq;
    pq.p_one.setConstant(99.0);  // every entry must be overwritten
    pq.q.setConstant(99.0);
    vemo::rr_detail::rr_eval_coeffs(t, x.data(), pq);
    Mat14x9 p_one = Mat14x9::Zero();
    p_one(2, 4) = 1.5 - 2.0 * x[3] * x[3];
    p_one(0, 8) = 3.0 * x[0] * x[5] * x[11];
    p_one(13, 0) = 0.25 * x[7];
    Mat14x8 qm = Mat14x8::Zero();
    qm(13, 7) = 3.0;
    qm(5, 0) = 2.0 * x[0] * x[5] * x[11];
    EXPECT_TRUE(Near(pq.p_one, p_one, 1e-14));
    EXPECT_TRUE(Near(pq.q, qm, 1e-14));
    EXPECT_TRUE(Near(pq.p_sin, t.p_sin, 0.0));
    EXPECT_TRUE(Near(pq.p_cos, t.p_cos, 0.0));
  }
}

TEST(RrEvalCoeffs, EmptyTensorGivesZeroTargetParts) {
  RrCoeffTensor t;
  t.p_sin(3, 2) = 1.25;
  const std::array<double, 12> x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  PqCoeffs pq;
  pq.p_one.setConstant(std::nan(""));
  pq.q.setConstant(std::nan(""));
  vemo::rr_detail::rr_eval_coeffs(t, x.data(), pq);
  EXPECT_TRUE(Near(pq.p_one, Mat14x9::Zero(), 0.0));
  EXPECT_TRUE(Near(pq.q, Mat14x8::Zero(), 0.0));
  EXPECT_EQ(pq.p_sin(3, 2), 1.25);
  EXPECT_TRUE(Near(pq.p_cos, Mat14x9::Zero(), 0.0));
}

// ---------------------------------------------------------------------------
// DH kinematics
// ---------------------------------------------------------------------------

TEST(DhKinematics, SimpleTransforms) {
  EXPECT_TRUE(Near(vemo::rr_detail::dh_matrix(0, 0, 0, 0), Pose::Identity(), 0.0));
  const Pose rz = vemo::rr_detail::dh_matrix(0.7, 0, 0, 0);
  Pose want = Pose::Identity();
  want.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.7, vemo::Vec3::UnitZ()).toRotationMatrix();
  EXPECT_TRUE(Near(rz, want, 1e-15));
  EXPECT_TRUE(Near(vemo::rr_detail::dh_fk(RrConsts{}, JointVec<6>::Zero()), Pose::Identity(), 0.0));
  // Rot_z(theta) Trans_z(d) Trans_x(a) Rot_x(alpha), built independently.
  Pose tz = Pose::Identity();
  tz(2, 3) = 0.3;
  Pose tx = Pose::Identity();
  tx(0, 3) = -0.2;
  Pose rx = Pose::Identity();
  rx.block<3, 3>(0, 0) = Eigen::AngleAxisd(1.1, vemo::Vec3::UnitX()).toRotationMatrix();
  Pose rz2 = Pose::Identity();
  rz2.block<3, 3>(0, 0) = Eigen::AngleAxisd(-2.5, vemo::Vec3::UnitZ()).toRotationMatrix();
  EXPECT_TRUE(Near(vemo::rr_detail::dh_matrix(-2.5, 1.1, -0.2, 0.3), rz2 * tz * tx * rx, 1e-15));
}

// The DH model and the builder's chain describe the same arm, and the DH
// Jacobian is the derivative of dh_fk (central differences of dT T^-1).
TEST(DhKinematics, AgreesWithChainAndDifferences) {
  Rng rng(11);
  for (int k = 0; k < vemo_test::RrArmCount(); ++k) {
    const vemo_test::RrArm arm = vemo_test::LoadRrArm(k);
    for (int n = 0; n < 20; ++n) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng);
      JointVec<6> th = q;
      for (int i = 0; i < 6; ++i) th[i] += arm.rr.theta_offset[static_cast<std::size_t>(i)];
      SCOPED_TRACE("arm " + std::to_string(k) + " q = " + Str(q));
      const Pose T = vemo::rr_detail::dh_fk(arm.rr, th);
      EXPECT_TRUE(Near(arm.t_dh(vemo::fk<6>(arm.c, q)), T, 1e-12));
      const auto J = vemo::rr_detail::dh_spatial_jacobian(arm.rr, th);
      EXPECT_TRUE(Near(J.col(0), (Eigen::Matrix<double, 6, 1>() << 0, 0, 0, 0, 0, 1).finished(), 0.0));
      for (int i = 0; i < 6; ++i) {
        const double h = 1e-6;
        JointVec<6> tp = th;
        JointVec<6> tm = th;
        tp[i] += h;
        tm[i] -= h;
        const Pose D = (vemo::rr_detail::dh_fk(arm.rr, tp) - vemo::rr_detail::dh_fk(arm.rr, tm)) /
                       (2 * h) * T.inverse();
        Eigen::Matrix<double, 6, 1> tw;
        tw << D(0, 3), D(1, 3), D(2, 3), D(2, 1), D(0, 2), D(1, 0);
        EXPECT_TRUE(Near(J.col(i), tw, 1e-7)) << "column " << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The builder's equations
// ---------------------------------------------------------------------------

struct Evaluated {
  PqCoeffs pq;
  JointVec<6> th;
  Pose t_dh;
};

Evaluated EvaluateAt(const vemo_test::RrArm& arm, const JointVec<6>& q) {
  Evaluated e;
  e.th = q;
  for (int i = 0; i < 6; ++i) e.th[i] += arm.rr.theta_offset[static_cast<std::size_t>(i)];
  e.t_dh = arm.t_dh(vemo::fk<6>(arm.c, q));
  const auto x = T12(e.t_dh);
  arm(x.data(), e.pq.p_sin, e.pq.p_cos, e.pq.p_one, e.pq.q);
  return e;
}

TEST(RrEquations, VanishAtTheConfigurationOfTheTarget) {
  Rng rng(12);
  for (int k = 0; k < vemo_test::RrArmCount(); ++k) {
    const vemo_test::RrArm arm = vemo_test::LoadRrArm(k);
    const RrConsts& rr = arm.rr;
    for (int n = 0; n < 30; ++n) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng);
      const Evaluated e = EvaluateAt(arm, q);
      const double tl = e.th[rr.linearity_joint];
      const auto m9 = M9(e.th[rr.left_bilinear[0]], e.th[rr.left_bilinear[1]]);
      const auto m8 = M8(e.th[rr.right_bilinear[0]], e.th[rr.right_bilinear[1]]);
      const Eigen::Matrix<double, 14, 1> res =
          (e.pq.p_sin * std::sin(tl) + e.pq.p_cos * std::cos(tl) + e.pq.p_one) * m9 - e.pq.q * m8;
      EXPECT_LE(res.cwiseAbs().maxCoeff(), 1e-12) << "arm " << k << " q = " << Str(q);
    }
  }
}

// ---------------------------------------------------------------------------
// Back-substitution
// ---------------------------------------------------------------------------

TEST(RrBackSubstitute, RecoversTheAnglesOfExactMonomialVectors) {
  Rng rng(13);
  for (int k = 0; k < vemo_test::RrArmCount(); ++k) {
    const vemo_test::RrArm arm = vemo_test::LoadRrArm(k);
    const RrConsts& rr = arm.rr;
    for (int n = 0; n < 30; ++n) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng);
      const Evaluated e = EvaluateAt(arm, q);
      const double scale = n % 2 == 0 ? 1.0 : -3.7;  // any multiple, either sign
      const Vec12 v = scale * MonomialVector(std::tan(0.5 * e.th[rr.left_bilinear[0]]),
                                             std::tan(0.5 * e.th[rr.left_bilinear[1]]));
      JointVec<6> out = JointVec<6>::Constant(42.0);
      double err = -1.0;
      ASSERT_TRUE(vemo::rr_detail::back_substitute(std::tan(0.5 * e.th[rr.linearity_joint]), v,
                                                   e.pq, rr, e.t_dh, out, err));
      SCOPED_TRACE("arm " + std::to_string(k) + " q = " + Str(q));
      EXPECT_TRUE(Near(Wrapped(out - e.th), JointVec<6>::Zero(), 1e-8));
      EXPECT_LE(err, 1e-10);
      JointVec<6> o = out;
      EXPECT_TRUE(Near(vemo::rr_detail::dh_fk(rr, o), e.t_dh, 1e-10));
    }
  }
}

// A consistent synthetic system for any roles: q is random of full rank and
// p_one maps the left monomials onto q m8 of the true right angles.
PqCoeffs SyntheticSystem(const RrConsts& rr, const JointVec<6>& th, Rng& rng) {
  PqCoeffs pq;
  pq.p_sin.setZero();
  pq.p_cos.setZero();
  for (int r = 0; r < 14; ++r) {
    for (int c = 0; c < 8; ++c) pq.q(r, c) = vemo_test::Uniform(rng, -1, 1);
  }
  const auto m9 = M9(th[rr.left_bilinear[0]], th[rr.left_bilinear[1]]);
  const auto m8 = M8(th[rr.right_bilinear[0]], th[rr.right_bilinear[1]]);
  pq.p_one = (pq.q * m8) * m9.transpose() / m9.squaredNorm();
  return pq;
}

TEST(RrBackSubstitute, AnyDropJointClosesTheChain) {
  Rng rng(14);
  RrConsts rr;
  for (std::size_t i = 0; i < 6; ++i) {
    rr.alpha[i] = vemo_test::Uniform(rng, -3, 3);
    rr.a[i] = vemo_test::Uniform(rng, 0.05, 0.5);
    rr.d[i] = vemo_test::Uniform(rng, -0.3, 0.3);
  }
  // (linearity, left pair, right pair, drop)
  const std::vector<std::array<int, 6>> roles{
      {2, 3, 4, 0, 1, 5}, {1, 2, 3, 4, 5, 0}, {5, 0, 4, 2, 1, 3}, {0, 5, 1, 3, 4, 2}};
  for (const auto& r : roles) {
    rr.linearity_joint = r[0];
    rr.left_bilinear = {r[1], r[2]};
    rr.right_bilinear = {r[3], r[4]};
    rr.drop_joint = r[5];
    for (int n = 0; n < 10; ++n) {
      const JointVec<6> th = vemo_test::RandomQ<6>(rng);
      const Pose t_dh = vemo::rr_detail::dh_fk(rr, th);
      const PqCoeffs pq = SyntheticSystem(rr, th, rng);
      JointVec<6> out;
      double err = 0.0;
      ASSERT_TRUE(vemo::rr_detail::back_substitute(
          std::tan(0.5 * th[r[0]]), MonomialVector(std::tan(0.5 * th[r[1]]), std::tan(0.5 * th[r[2]])),
          pq, rr, t_dh, out, err));
      SCOPED_TRACE("drop " + std::to_string(r[5]) + " th = " + Str(th));
      EXPECT_TRUE(Near(Wrapped(out - th), JointVec<6>::Zero(), 1e-8));
      EXPECT_LE(err, 1e-10);
    }
  }
}

TEST(RrBackSubstitute, InfiniteRootAndZeroDenominatorsGivePi) {
  Rng rng(15);
  RrConsts rr;
  for (std::size_t i = 0; i < 6; ++i) {
    rr.alpha[i] = vemo_test::Uniform(rng, -3, 3);
    rr.a[i] = vemo_test::Uniform(rng, 0.05, 0.5);
  }
  JointVec<6> th = vemo_test::RandomQ<6>(rng);
  th[rr.linearity_joint] = kPi;
  th[rr.left_bilinear[0]] = kPi;  // x_a infinite: only the x_a^3 entries survive
  const PqCoeffs pq = SyntheticSystem(rr, th, rng);
  const Pose t_dh = vemo::rr_detail::dh_fk(rr, th);
  // The limit of the monomial vector for x_a -> inf, scaled by x_a^-3.
  Vec12 v = Vec12::Zero();
  const double xb = std::tan(0.5 * th[rr.left_bilinear[1]]);
  v[9] = xb * xb;
  v[10] = xb;
  v[11] = 1.0;
  JointVec<6> out;
  double err = 0.0;
  ASSERT_TRUE(vemo::rr_detail::back_substitute(std::numeric_limits<double>::infinity(), v, pq, rr,
                                               t_dh, out, err));
  EXPECT_EQ(out[rr.linearity_joint], kPi);
  EXPECT_EQ(out[rr.left_bilinear[0]], kPi);  // (11, 2): den 0, num 1
  EXPECT_TRUE(Near(Wrapped(out - th), JointVec<6>::Zero(), 1e-8));
  // A negative numerator over a zero denominator is negated first: still pi.
  JointVec<6> out2;
  ASSERT_TRUE(vemo::rr_detail::back_substitute(std::numeric_limits<double>::infinity(), -v, pq, rr,
                                               t_dh, out2, err));
  EXPECT_EQ(out2[rr.left_bilinear[0]], kPi);
}

TEST(RrBackSubstitute, RefusesUnusableVectors) {
  Rng rng(16);
  RrConsts rr;
  const JointVec<6> th = vemo_test::RandomQ<6>(rng);
  const PqCoeffs pq = SyntheticSystem(rr, th, rng);
  const Pose t_dh = vemo::rr_detail::dh_fk(rr, th);
  Vec12 inf_entry = MonomialVector(0.3, -0.4);
  inf_entry[4] = std::numeric_limits<double>::infinity();
  Vec12 nan_entry = MonomialVector(0.3, -0.4);
  nan_entry[4] = std::nan("");
  const std::vector<std::pair<const char*, Vec12>> bad{
      {"zero", Vec12::Zero()}, {"inf", inf_entry}, {"nan", nan_entry}};
  for (const auto& [name, v] : bad) {
    JointVec<6> out = JointVec<6>::Constant(42.0);
    double err = 42.0;
    EXPECT_FALSE(vemo::rr_detail::back_substitute(0.1, v, pq, rr, t_dh, out, err)) << name;
    EXPECT_EQ(out, JointVec<6>::Constant(42.0)) << name;
    EXPECT_EQ(err, 42.0) << name;
  }
}

TEST(RrBackSubstitute, EqualSignalsKeepTheEarlierPair) {
  Rng rng(17);
  RrConsts rr;
  JointVec<6> th = vemo_test::RandomQ<6>(rng);
  const PqCoeffs pq = SyntheticSystem(rr, th, rng);
  const Pose t_dh = vemo::rr_detail::dh_fk(rr, th);
  Vec12 v = Vec12::Constant(0.01);
  v[5] = 1.0;   // (5, 8): ratio -1 -> angle -pi/2
  v[8] = -1.0;
  v[2] = 1.0;   // (2, 5) has the same signal: ratio 1 would give +pi/2
  JointVec<6> out;
  double err = 0.0;
  ASSERT_TRUE(vemo::rr_detail::back_substitute(0.2, v, pq, rr, t_dh, out, err));
  EXPECT_TRUE(Near(out[rr.left_bilinear[0]], -kPi / 2, 1e-15));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Elimination and eigenproblem
// ---------------------------------------------------------------------------

struct Candidates {
  std::vector<double> roots;
  std::vector<Vec12> vecs;
};

Candidates Eliminate(const PqCoeffs& pq) {
  using namespace vemo::rr_detail;
  Mat6x9 e_sin, e_cos, e_one, e_quad, e_lin, e_const;
  eliminate_q0_q1(pq, e_sin, e_cos, e_one);
  weierstrass(e_sin, e_cos, e_one, e_quad, e_lin, e_const);
  Candidates out;
  solve_x2_roots(embed_e(e_quad), embed_e(e_lin), embed_e(e_const), out.roots, out.vecs, 0.1, 1e-3);
  return out;
}

// The candidate that back-substitutes closest to th (wrapped), with its
// residual; {inf, inf} when none back-substitutes.
std::pair<double, double> ClosestCandidate(const Candidates& cand, const PqCoeffs& pq,
                                           const RrConsts& rr, const Pose& t_dh,
                                           const JointVec<6>& th) {
  std::pair<double, double> best{std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::infinity()};
  for (std::size_t k = 0; k < cand.roots.size(); ++k) {
    JointVec<6> out;
    double err = 0.0;
    if (!vemo::rr_detail::back_substitute(cand.roots[k], cand.vecs[k], pq, rr, t_dh, out, err)) {
      continue;
    }
    const double dist = Wrapped(out - th).cwiseAbs().maxCoeff();
    if (dist < best.first) best = {dist, err};
  }
  return best;
}

TEST(RrElimination, TheTargetConfigurationIsAmongTheCandidates) {
  Rng rng(21);
  for (int k = 0; k < vemo_test::RrArmCount(); ++k) {
    const vemo_test::RrArm arm = vemo_test::LoadRrArm(k);
    for (int n = 0; n < 30; ++n) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng);
      const Evaluated e = EvaluateAt(arm, q);
      const Candidates cand = Eliminate(e.pq);
      SCOPED_TRACE("arm " + std::to_string(k) + " q = " + Str(q));
      // The linearity angle is a root ...
      double best_root = std::numeric_limits<double>::infinity();
      for (const double x : cand.roots) {
        best_root = std::min(
            best_root, std::abs(std::remainder(2 * std::atan(x) - e.th[arm.rr.linearity_joint], 2 * kPi)));
      }
      EXPECT_LE(best_root, 1e-7);
      // ... and its vector gives back the whole configuration.
      const auto [dist, err] = ClosestCandidate(cand, e.pq, arm.rr, e.t_dh, e.th);
      EXPECT_LE(dist, 1e-6);
      EXPECT_LE(err, 1e-6);
    }
  }
}

TEST(RrElimination, LinearityAngleAtPiIsARootAtInfinity) {
  Rng rng(22);
  for (int k = 0; k < vemo_test::RrArmCount(); ++k) {
    const vemo_test::RrArm arm = vemo_test::LoadRrArm(k);
    for (int n = 0; n < 5; ++n) {
      JointVec<6> q = vemo_test::RandomQ<6>(rng);
      q[arm.rr.linearity_joint] = kPi - arm.rr.theta_offset[static_cast<std::size_t>(arm.rr.linearity_joint)];
      const Evaluated e = EvaluateAt(arm, q);
      const Candidates cand = Eliminate(e.pq);
      SCOPED_TRACE("arm " + std::to_string(k) + " q = " + Str(q));
      bool infinite = false;
      for (const double x : cand.roots) infinite = infinite || x == std::numeric_limits<double>::infinity();
      EXPECT_TRUE(infinite);
      const auto [dist, err] = ClosestCandidate(cand, e.pq, arm.rr, e.t_dh, e.th);
      EXPECT_LE(dist, 1e-6);
      EXPECT_LE(err, 1e-6);
    }
  }
}

// Two configurations of one target that share the linearity angle: from the
// solutions of a random target, the pair whose linearity angles are closest
// is moved by minimum-norm Gauss-Newton steps (numerical Jacobian) until both
// reach one pose and the two angles agree. False when the pair collapses or
// the iteration does not converge.
bool SharedLinearityPair(const vemo_test::RrArm& arm, Rng& rng, JointVec<6>& qa, JointVec<6>& qb) {
  const int lin = arm.rr.linearity_joint;
  const JointVec<6> q0 = vemo_test::RandomQ<6>(rng);
  const auto sols = vemo_test::MultiStartSolve<6>(arm.c, vemo::fk<6>(arm.c, q0), 200, rng);
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < sols.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const double gap = std::abs(std::remainder(sols[i][lin] - sols[j][lin], 2 * kPi));
      if (gap < best) {
        best = gap;
        qa = sols[i];
        qb = sols[j];
      }
    }
  }
  if (!(best < 1.0)) return false;
  using Vec7 = Eigen::Matrix<double, 7, 1>;
  using Vec12z = Eigen::Matrix<double, 12, 1>;
  const auto residual = [&arm, lin](const Vec12z& z) {
    const JointVec<6> a = z.head<6>();
    const JointVec<6> b = z.tail<6>();
    Vec7 f;
    f.head<6>() = vemo::se3_log_residual(Pose(vemo::fk<6>(arm.c, a) * vemo::fk<6>(arm.c, b).inverse()));
    f[6] = std::remainder(a[lin] - b[lin], 2 * kPi);
    return f;
  };
  Vec12z z;
  z << qa, qb;
  for (int it = 0; it < 50; ++it) {
    const Vec7 f = residual(z);
    if (f.norm() < 1e-14) break;
    Eigen::Matrix<double, 7, 12> J;
    for (int k = 0; k < 12; ++k) {
      Vec12z zp = z;
      Vec12z zm = z;
      zp[k] += 1e-7;
      zm[k] -= 1e-7;
      J.col(k) = (residual(zp) - residual(zm)) / 2e-7;
    }
    z -= J.transpose() * (J * J.transpose()).ldlt().solve(f);
  }
  qa = z.head<6>();
  qb = z.tail<6>();
  return residual(z).norm() < 1e-12 && Wrapped(qa - qb).cwiseAbs().maxCoeff() > 0.1;
}

// When two solutions share the linearity angle, the null space at that root
// has two dimensions; the split of the shift structure yields both.
TEST(RrElimination, SharedLinearityAngleIsSplit) {
  Rng rng(23);
  int cases = 0;
  for (int k = 0; k < vemo_test::RrArmCount(); ++k) {
    const vemo_test::RrArm arm = vemo_test::LoadRrArm(k);
    for (int n = 0; n < 2; ++n) {
      JointVec<6> qa, qb;
      if (!SharedLinearityPair(arm, rng, qa, qb)) continue;
      ++cases;
      const Evaluated e = EvaluateAt(arm, qa);
      const Candidates cand = Eliminate(e.pq);
      SCOPED_TRACE("arm " + std::to_string(k) + " qa = " + Str(qa) + " qb = " + Str(qb));
      for (const JointVec<6>* q : {&qa, &qb}) {
        JointVec<6> th = *q;
        for (int i = 0; i < 6; ++i) th[i] += arm.rr.theta_offset[static_cast<std::size_t>(i)];
        const auto [dist, err] = ClosestCandidate(cand, e.pq, arm.rr, e.t_dh, th);
        EXPECT_LE(dist, 1e-6);
        EXPECT_LE(err, 1e-6);
      }
      // The shared root comes with its plain vector and the split vectors.
      int repeated = 0;
      for (std::size_t i = 0; i < cand.roots.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) repeated += cand.roots[i] == cand.roots[j] ? 1 : 0;
      }
      EXPECT_GT(repeated, 0);
    }
  }
  EXPECT_GE(cases, 4);
}

TEST(RrElimination, CandidateCountMatchesMultiStart) {
  Rng rng(24);
  // The 400-start search dominates; under the sanitizers one pose per arm
  // (about 38 s there with four).
  const int poses = VEMO_TEST_SANITIZED ? 1 : 4;
  for (int k = 0; k < vemo_test::RrArmCount(); ++k) {
    const vemo_test::RrArm arm = vemo_test::LoadRrArm(k);
    for (int n = 0; n < poses; ++n) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng);
      const Evaluated e = EvaluateAt(arm, q);
      const Candidates cand = Eliminate(e.pq);
      const Pose T = vemo::fk<6>(arm.c, q);
      const auto found = vemo_test::MultiStartSolve<6>(arm.c, T, 400, rng);
      EXPECT_EQ(cand.roots.size(), found.size()) << "arm " << k << " q = " << Str(q);
      // Every solution of the search is a candidate.
      for (const auto& s : found) {
        JointVec<6> th = s;
        for (int i = 0; i < 6; ++i) th[i] += arm.rr.theta_offset[static_cast<std::size_t>(i)];
        EXPECT_LE(ClosestCandidate(cand, e.pq, arm.rr, e.t_dh, th).first, 1e-6) << Str(s);
      }
    }
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Core and full solve
// ---------------------------------------------------------------------------

using vemo::Solution;

std::vector<Solution<6>> Core(const vemo_test::RrArm& arm, const Pose& T, std::vector<int>* free,
                              vemo::RrPolish polish = vemo::RrPolish::Poe) {
  return vemo::general_6r_core(arm.c, arm.rr, arm, T, 1e-5, 1e-3, true, 15, polish,
                               vemo::JointLimits<6>{}, free);
}

vemo::ArtifactParams<6> PlainParams() {
  vemo::ArtifactParams<6> p{};
  p.allow_rescue = true;
  p.refinement_max_iters = 15;
  p.enumerate_windings = true;
  p.max_solutions = -1;
  return p;
}

TEST(RrCore, FindsTheConfigurationOfTheTarget) {
  Rng rng(51);
  for (int k = 0; k < vemo_test::RrArmCount(); ++k) {
    const vemo_test::RrArm arm = vemo_test::LoadRrArm(k);
    for (int n = 0; n < 25; ++n) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng);
      const Pose T = vemo::fk<6>(arm.c, q);
      std::vector<int> free{7, 7};
      const auto sols = Core(arm, T, &free);
      SCOPED_TRACE("arm " + std::to_string(k) + " q = " + Str(q));
      EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, vemo_test::Qs<6>(sols), q, 1e-6));
      EXPECT_TRUE(vemo_test::AllReachAndDistinct(arm.c, T, sols));
      EXPECT_TRUE(free.empty() || free.size() == sols.size());
      for (const int f : free) EXPECT_TRUE(f == vemo::kNotFlagged || f == vemo::kFreeFromKernel);
      const auto full = vemo::general_6r_artifact_solve(arm.c, arm.rr, arm, vemo::JointLimits<6>{},
                                                        T, PlainParams());
      EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, vemo_test::Qs<6>(full), q, 1e-6));
      EXPECT_TRUE(vemo_test::AllReachAndDistinct(arm.c, T, full));
    }
  }
}

TEST(RrCore, FullSolveCountMatchesMultiStart) {
  Rng rng(52);
  // One pose per arm under the sanitizers (about 33 s there with three).
  const int poses = VEMO_TEST_SANITIZED ? 1 : 3;
  for (int k = 0; k < vemo_test::RrArmCount(); ++k) {
    const vemo_test::RrArm arm = vemo_test::LoadRrArm(k);
    for (int n = 0; n < poses; ++n) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng);
      const Pose T = vemo::fk<6>(arm.c, q);
      const auto full = vemo::general_6r_artifact_solve(arm.c, arm.rr, arm, vemo::JointLimits<6>{},
                                                        T, PlainParams());
      const auto found = vemo_test::MultiStartSolve<6>(arm.c, T, 400, rng);
      SCOPED_TRACE("arm " + std::to_string(k) + " q = " + Str(q));
      EXPECT_EQ(full.size(), found.size());
      for (const auto& s : found) {
        EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, vemo_test::Qs<6>(full), s, 1e-6)) << Str(s);
      }
    }
  }
}

// A configuration where the chain Jacobian is singular, found by bisection
// of det J along one joint.
JointVec<6> SingularConfiguration(const vemo::JointConsts<6>& c, Rng& rng) {
  for (;;) {
    JointVec<6> a = vemo_test::RandomQ<6>(rng);
    JointVec<6> b = a;
    b[2] += 0.5;
    const auto det = [&c](const JointVec<6>& x) { return vemo::spatial_jacobian<6>(c, x).determinant(); };
    if (det(a) * det(b) > 0) continue;
    for (int it = 0; it < 200; ++it) {
      JointVec<6> m = 0.5 * (a + b);
      if (det(a) * det(m) <= 0) {
        b = m;
      } else {
        a = m;
      }
    }
    return a;
  }
}

TEST(RrCore, SingularRootsAreFlaggedFromTheKernel) {
  Rng rng(53);
  const vemo_test::RrArm arm = vemo_test::LoadRrArm(0);
  int flagged = 0;
  for (int n = 0; n < 5; ++n) {
    const JointVec<6> q = SingularConfiguration(arm.c, rng);
    ASSERT_TRUE(vemo::rank_deficient(vemo::spatial_jacobian<6>(arm.c, q)));
    const Pose T = vemo::fk<6>(arm.c, q);
    std::vector<int> free;
    const auto sols = Core(arm, T, &free);
    SCOPED_TRACE("q = " + Str(q));
    ASSERT_FALSE(free.empty());
    ASSERT_EQ(free.size(), sols.size());
    for (std::size_t i = 0; i < sols.size(); ++i) {
      if (vemo_test::SameModTurns<6>(arm.c, sols[i].q, q, 1e-4)) {
        EXPECT_EQ(free[i], vemo::kFreeFromKernel);
        ++flagged;
      }
    }
    // The full solve slides the flagged root (there is no continuum here, so
    // it stays) and still reaches the target. At this fold the determinant
    // has a double root, which rounding may split into two real roots; both
    // copies then land about 1e-6 from q with residuals at the floor, and
    // the midpoint between them misses by the curvature of the fold (about
    // 1e-12), more than their residuals: the same-root merge keeps both.
    // Any other pair of solutions must be distinct.
    const auto full = vemo::general_6r_artifact_solve(arm.c, arm.rr, arm, vemo::JointLimits<6>{},
                                                      T, PlainParams());
    std::vector<Solution<6>> others;
    for (const auto& s : full) {
      EXPECT_LE(vemo_test::PoseError(vemo::fk<6>(arm.c, s.q), T), 1e-7);
      if (!vemo_test::SameModTurns<6>(arm.c, s.q, q, 1e-5)) others.push_back(s);
    }
    EXPECT_LE(full.size() - others.size(), 2u);
    EXPECT_TRUE(vemo_test::AllReachAndDistinct(arm.c, T, others));
    EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, vemo_test::Qs<6>(full), q, 1e-5));
  }
  EXPECT_GT(flagged, 0);
}

TEST(RrCore, NoFlagsLeaveTheFlagVectorEmpty) {
  Rng rng(54);
  const vemo_test::RrArm arm = vemo_test::LoadRrArm(1);
  const JointVec<6> q = vemo_test::RandomQ<6>(rng);
  std::vector<int> free{1, 2, 3};
  const auto sols = Core(arm, vemo::fk<6>(arm.c, q), &free);
  ASSERT_FALSE(sols.empty());
  EXPECT_TRUE(free.empty());
}

// The joint-lock instance: all-zero chain constants, the DH polish, no
// refinement and no flags; results are checked in the DH model only.
TEST(RrCore, ZeroChainWithDhPolish) {
  Rng rng(55);
  const vemo_test::RrArm arm = vemo_test::LoadRrArm(0);
  vemo::JointConsts<6> zero{};
  for (std::size_t i = 0; i < 6; ++i) {
    zero.axis[i].setZero();
    zero.t_left[i].setZero();
    zero.t_right[i].setZero();
    zero.type[i] = vemo::JointType::Revolute;
  }
  for (int n = 0; n < 10; ++n) {
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(arm.c, q);
    const auto sols = vemo::general_6r_core(zero, arm.rr, arm, T, 1e-5, 1e-3, false, 15,
                                            vemo::RrPolish::Dh, vemo::JointLimits<6>{}, nullptr);
    const auto with_chain = Core(arm, T, nullptr);
    SCOPED_TRACE("q = " + Str(q));
    EXPECT_GE(sols.size(), with_chain.size());
    bool found = false;
    for (const auto& s : sols) {
      EXPECT_EQ(s.refinement, vemo::Refinement::None);
      JointVec<6> th = s.q;
      for (int i = 0; i < 6; ++i) th[i] += arm.rr.theta_offset[static_cast<std::size_t>(i)];
      const double r = (vemo::rr_detail::dh_fk(arm.rr, th) - arm.t_dh(T)).norm();
      EXPECT_LE(r, 1e-5);
      EXPECT_NEAR(r, s.fk_residual, 1e-9);
      found = found || vemo_test::SameModTurns<6>(arm.c, s.q, q, 1e-6);
    }
    EXPECT_TRUE(found);
  }
}

// A chain that disagrees with the DH model (a moved tool frame): roots that
// the core accepts in the DH model but that miss in the chain model are
// dropped by the full solve's re-check, which also reports chain residuals.
TEST(RrCore, FullSolveRechecksInTheChainModel) {
  Rng rng(56);
  vemo_test::RrArm arm = vemo_test::LoadRrArm(1);
  const JointVec<6> q = vemo_test::RandomQ<6>(rng);
  const Pose T = vemo::fk<6>(arm.c, q);
  arm.c.t_right[5] = (arm.c.t_right[5] * vemo_test::Translation(0.3, -0.2, 0.25)).eval();
  std::vector<int> free;
  const auto core = Core(arm, T, &free);
  int misses = 0;
  for (const auto& s : core) misses += (vemo::fk<6>(arm.c, s.q) - T).norm() > 1e-5 ? 1 : 0;
  EXPECT_GT(misses, 0);
  vemo::ArtifactParams<6> p = PlainParams();
  p.allow_rescue = false;
  const auto full = vemo::general_6r_artifact_solve(arm.c, arm.rr, arm, vemo::JointLimits<6>{}, T, p);
  for (const auto& s : full) {
    const double r = (vemo::fk<6>(arm.c, s.q) - T).norm();
    EXPECT_LE(r, 1e-5);
    EXPECT_EQ(r, s.fk_residual);
  }
}

// The same with a tool frame moved by less than the re-check's 1e-5: the
// roots are kept (the chain-model polish may close the gap), each with its
// chain-model residual; moved by 0.3 (above) nothing is kept.
TEST(RrCore, FullSolveReportsChainResidualsOfKeptRoots) {
  Rng rng(57);
  const vemo_test::RrArm base = vemo_test::LoadRrArm(1);
  const JointVec<6> q = vemo_test::RandomQ<6>(rng);
  const Pose T = vemo::fk<6>(base.c, q);
  vemo::ArtifactParams<6> p = PlainParams();
  p.allow_rescue = false;
  struct Case {
    double shift;
    bool kept;
  };
  for (const Case& cs : {Case{4e-6, true}, Case{0.3, false}}) {
    SCOPED_TRACE("shift " + std::to_string(cs.shift));
    vemo_test::RrArm arm = base;
    arm.c.t_right[5] = (arm.c.t_right[5] * vemo_test::Translation(cs.shift, 0.0, 0.0)).eval();
    const auto full =
        vemo::general_6r_artifact_solve(arm.c, arm.rr, arm, vemo::JointLimits<6>{}, T, p);
    EXPECT_EQ(!full.empty(), cs.kept);
    for (const auto& s : full) {
      // The chain-model residual (the DH model misses this target by about
      // the shift), recomputed at the returned joints to rounding.
      const double r = (vemo::fk<6>(arm.c, s.q) - T).norm();
      EXPECT_NEAR(r, s.fk_residual, 1e-12);
      EXPECT_LE(r, 1e-5);
    }
  }
}

// The arm's coefficients everywhere except at the first target they are
// asked for (the caller's, evaluated on its thread before any rescue worker
// starts), where the target's part of the left side changes sign: the
// equations of no pose near any solution, so the core finds nothing there
// while the rescue's moved targets are solved normally.
class BlindAtFirstTarget {
 public:
  explicit BlindAtFirstTarget(const vemo_test::RrArm& arm) : arm_(&arm) {}
  void operator()(const double* t12, Mat14x9& p_sin, Mat14x9& p_cos, Mat14x9& p_one,
                  Mat14x8& q) const {
    (*arm_)(t12, p_sin, p_cos, p_one, q);
    const std::lock_guard<std::mutex> lock(mu_);
    if (!first_) {
      first_.emplace();
      std::copy(t12, t12 + 12, first_->begin());
    }
    if (std::equal(t12, t12 + 12, first_->begin())) p_one = -p_one;
  }

 private:
  const vemo_test::RrArm* arm_;
  mutable std::mutex mu_;
  mutable std::optional<std::array<double, 12>> first_;
};

// A target the core cannot solve: the rescue finds the solutions on moved
// targets and polishes them back, with the same rows in the same order under
// every thread cap; without the rescue the result is empty.
TEST(RrCore, RescueFindsWhatTheCoreMissesAlikeUnderEveryThreadCap) {
  Rng rng(58);
  const vemo_test::RrArm arm = vemo_test::LoadRrArm(0);
  const JointVec<6> q = vemo_test::RandomQ<6>(rng);
  const Pose T = vemo::fk<6>(arm.c, q);
  {
    const BlindAtFirstTarget blind(arm);
    EXPECT_TRUE(vemo::general_6r_core(arm.c, arm.rr, blind, T, 1e-5, 1e-3, true, 15,
                                      vemo::RrPolish::Poe, vemo::JointLimits<6>{}, nullptr)
                    .empty());
  }
  vemo::ArtifactParams<6> p = PlainParams();
  std::vector<std::vector<Solution<6>>> runs;
  for (const std::uint32_t cap : {1u, 4u, 0u}) {
    vemo_test::ThreadCapGuard guard(cap);
    const BlindAtFirstTarget blind(arm);
    runs.push_back(
        vemo::general_6r_artifact_solve(arm.c, arm.rr, blind, vemo::JointLimits<6>{}, T, p));
  }
  const std::vector<Solution<6>>& first = runs.front();
  EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, vemo_test::Qs<6>(first), q, 1e-6));
  EXPECT_TRUE(vemo_test::AllReachAndDistinct(arm.c, T, first));
  for (const auto& s : first) EXPECT_EQ(s.refinement, vemo::Refinement::Rescue);
  for (std::size_t k = 1; k < runs.size(); ++k) {
    ASSERT_EQ(runs[k].size(), first.size()) << "run " << k;
    for (std::size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(runs[k][i].q, first[i].q) << "run " << k << " row " << i;
      EXPECT_EQ(runs[k][i].fk_residual, first[i].fk_residual) << "run " << k << " row " << i;
    }
  }
  p.allow_rescue = false;
  const BlindAtFirstTarget blind(arm);
  EXPECT_TRUE(
      vemo::general_6r_artifact_solve(arm.c, arm.rr, blind, vemo::JointLimits<6>{}, T, p).empty());
}

// ---------------------------------------------------------------------------
// Where the elimination cannot work
// ---------------------------------------------------------------------------

// The meeting-axes arm with joints 0 and 1 as the right pair: singular for
// every x. Core and full solve report it and return nothing; the full solve
// skips the rescue.
TEST(RrStatus, SingularEliminationIsReported) {
  const vemo_test::RrArm arm = vemo_test::LoadSpecialRrArm("meet");
  Rng rng(61);
  for (int n = 0; n < 10; ++n) {
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(arm.c, q);
    SCOPED_TRACE("q = " + Str(q));
    std::vector<int> free{7};
    vemo::RrStatus st = vemo::RrStatus::Ok;
    const auto core = vemo::general_6r_core(arm.c, arm.rr, arm, T, 1e-5, 1e-3, true, 15,
                                            vemo::RrPolish::Poe, vemo::JointLimits<6>{}, &free,
                                            &st);
    EXPECT_EQ(st, vemo::RrStatus::SingularElimination);
    EXPECT_TRUE(core.empty());
    EXPECT_TRUE(free.empty());
    st = vemo::RrStatus::Ok;
    const auto full = vemo::general_6r_artifact_solve(arm.c, arm.rr, arm, vemo::JointLimits<6>{},
                                                      T, PlainParams(), &st);
    EXPECT_EQ(st, vemo::RrStatus::SingularElimination);
    EXPECT_TRUE(full.empty());
  }
}

// The same arm with joints 0 and 5 as the right pair (drop joint 4): solved,
// and nothing the multi-start search finds is missing.
TEST(RrStatus, MeetingAxesSolveWithTheOuterPair) {
  const vemo_test::RrArm arm = vemo_test::LoadSpecialRrArm("meet_outer");
  Rng rng(65);
  for (int n = 0; n < 4; ++n) {
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(arm.c, q);
    SCOPED_TRACE("q = " + Str(q));
    vemo::RrStatus st = vemo::RrStatus::SingularElimination;
    const auto full = vemo::general_6r_artifact_solve(arm.c, arm.rr, arm, vemo::JointLimits<6>{},
                                                      T, PlainParams(), &st);
    EXPECT_EQ(st, vemo::RrStatus::Ok);
    EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, vemo_test::Qs<6>(full), q, 1e-6));
    EXPECT_TRUE(vemo_test::AllReachAndDistinct(arm.c, T, full));
    for (const auto& s : vemo_test::MultiStartSolve<6>(arm.c, T, 400, rng)) {
      EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm.c, vemo_test::Qs<6>(full), s, 1e-6)) << Str(s);
    }
  }
}

// Every arm of the shared set passes the test, also with joint 0 or 2 near pi.
TEST(RrStatus, GeneralArmsAreNotFlagged) {
  Rng rng(62);
  for (int k = 0; k < vemo_test::RrArmCount(); ++k) {
    const vemo_test::RrArm arm = vemo_test::LoadRrArm(k);
    for (int n = 0; n < 20; ++n) {
      JointVec<6> q = vemo_test::RandomQ<6>(rng);
      if (n >= 10) q[n % 2 == 0 ? 0 : 2] = kPi - std::pow(10.0, -(n % 5) - 1);
      SCOPED_TRACE("arm " + std::to_string(k) + " q = " + Str(q));
      vemo::RrStatus st = vemo::RrStatus::SingularElimination;
      const auto sols = vemo::general_6r_core(arm.c, arm.rr, arm, vemo::fk<6>(arm.c, q), 1e-5,
                                              1e-3, true, 15, vemo::RrPolish::Poe,
                                              vemo::JointLimits<6>{}, nullptr, &st);
      EXPECT_EQ(st, vemo::RrStatus::Ok);
      EXPECT_FALSE(sols.empty());
    }
  }
}

// Non-finite coefficients, from the callable or from a target with a NaN
// entry, never reach a decomposition: the core reports them and returns
// nothing at once.
TEST(RrStatus, NonFiniteCoefficientsAreReported) {
  const vemo_test::RrArm arm = vemo_test::LoadRrArm(0);
  Rng rng(63);
  const Pose T = vemo::fk<6>(arm.c, vemo_test::RandomQ<6>(rng));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double value;
    int block;  // 0: a q coefficient, 1: p_sin, 2: the target
  };
  for (const Case& cs : {Case{"NaN in q", nan, 0}, Case{"inf in p_sin", INFINITY, 1},
                         Case{"NaN in the target", nan, 2}}) {
    SCOPED_TRACE(cs.what);
    vemo_test::RrArm bad = arm;
    Pose target = T;
    if (cs.block == 0) bad.tensor.q_coeff[0] = cs.value;
    if (cs.block == 1) bad.tensor.p_sin(3, 3) = cs.value;
    if (cs.block == 2) target(0, 3) = cs.value;
    vemo::RrStatus st = vemo::RrStatus::Ok;
    const auto sols =
        vemo::general_6r_core(bad.c, bad.rr, bad, target, 1e-5, 1e-3, true, 15,
                              vemo::RrPolish::Poe, vemo::JointLimits<6>{}, nullptr, &st);
    EXPECT_EQ(st, vemo::RrStatus::NonFiniteCoefficients);
    EXPECT_TRUE(sols.empty());
  }
}

// A call is a function of its arguments: solving one pose, two others and
// the first again gives the same bits, on every arm (also under the
// sanitizers, where a read of memory an earlier call left behind shows).
TEST(RrCore, RepeatedCallsGiveBitIdenticalResults) {
  Rng rng(64);
  std::vector<vemo_test::RrArm> arms;
  for (int k = 0; k < vemo_test::RrArmCount(); ++k) arms.push_back(vemo_test::LoadRrArm(k));
  arms.push_back(vemo_test::LoadSpecialRrArm("meet"));
  for (const auto& arm : arms) {
    std::vector<Pose> poses;
    for (int n = 0; n < 3; ++n) poses.push_back(vemo::fk<6>(arm.c, vemo_test::RandomQ<6>(rng)));
    const auto solve = [&arm](const Pose& T) {
      return vemo::general_6r_artifact_solve(arm.c, arm.rr, arm, vemo::JointLimits<6>{}, T,
                                             PlainParams());
    };
    const auto first = solve(poses[0]);
    solve(poses[1]);
    solve(poses[2]);
    const auto again = solve(poses[0]);
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      for (int j = 0; j < 6; ++j) EXPECT_EQ(first[i].q[j], again[i].q[j]);
      EXPECT_EQ(first[i].fk_residual, again[i].fk_residual);
      EXPECT_EQ(first[i].refinement, again[i].refinement);
    }
  }
}

}  // namespace

}  // namespace test_general_6r
