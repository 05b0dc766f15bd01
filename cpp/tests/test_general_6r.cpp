// General six-joint solver: tensor evaluation, DH kinematics against the
// chain model, the builder's equations at known configurations and the
// back-substitution of exact monomial vectors.
#include "vemo_cpp/solvers/general_6r.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "rr_arms.hpp"
#include "test_chains.hpp"
#include "test_util.hpp"
#include "vemo_cpp/newton.hpp"

namespace {

using vemo::JointVec;
using vemo::Pose;
using vemo::RrConsts;
using vemo::rr_detail::Mat14x8;
using vemo::rr_detail::Mat14x9;
using vemo::rr_detail::PqCoeffs;
using vemo::rr_detail::RrCoeffTensor;
using vemo::rr_detail::Vec12;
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
  for (int i = 0; i < 6; ++i) w[i] = std::remainder(q[i], 2 * M_PI);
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
  th[rr.linearity_joint] = M_PI;
  th[rr.left_bilinear[0]] = M_PI;  // x_a infinite: only the x_a^3 entries survive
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
  EXPECT_EQ(out[rr.linearity_joint], M_PI);
  EXPECT_EQ(out[rr.left_bilinear[0]], M_PI);  // (11, 2): den 0, num 1
  EXPECT_TRUE(Near(Wrapped(out - th), JointVec<6>::Zero(), 1e-8));
  // A negative numerator over a zero denominator is negated first: still pi.
  JointVec<6> out2;
  ASSERT_TRUE(vemo::rr_detail::back_substitute(std::numeric_limits<double>::infinity(), -v, pq, rr,
                                               t_dh, out2, err));
  EXPECT_EQ(out2[rr.left_bilinear[0]], M_PI);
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
  EXPECT_TRUE(Near(out[rr.left_bilinear[0]], -M_PI / 2, 1e-15));
}

}  // namespace
