// Pose-error vector, damped Newton refinement and seeded tracking.
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/newton.hpp"

namespace test_newton {

using vemo::JointConsts;
using vemo::JointType;
using vemo::JointVec;
using vemo::Mat3;
using vemo::Pose;
using vemo::Vec3;
using vemo_test::kPi;
using vemo_test::Near;
using vemo_test::Str;
using Vec6 = Eigen::Matrix<double, 6, 1>;

namespace {

double Residual(const Pose& a, const Pose& b) { return (a - b).norm(); }

Pose Rotation(const Vec3& axis, double angle) {
  Pose T = Pose::Identity();
  T.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
  return T;
}

// A chain whose joints are all inert (zero axes, identity transforms) apart
// from the ones a test switches on. A zero-axis joint contributes a zero
// Jacobian column, so a six-joint chain of this kind is always singular.
template <int N>
JointConsts<N> InertChain() {
  JointConsts<N> c;
  for (int i = 0; i < N; ++i) {
    c.axis[i] = Vec3::Zero();
    c.t_left[i] = Pose::Identity();
    c.t_right[i] = Pose::Identity();
    c.type[i] = JointType::Revolute;
  }
  return c;
}

// Prismatic joint along x at the base, then a revolute joint about z at
// (0, lever, 0). The translation part of the pose error ignores the rotation,
// so from a rotated seed the prismatic joint first drifts away and comes back
// once the rotation is corrected: the residual rises for some iterations
// before the run converges onto q = 0.
JointConsts<6> DetourChain(double lever) {
  auto c = InertChain<6>();
  c.type[0] = JointType::Prismatic;
  c.axis[0] = Vec3::UnitX();
  c.axis[1] = Vec3::UnitZ();
  c.t_left[1](1, 3) = lever;
  return c;
}

// Newton's basin shrinks near singular configurations; the convergence
// sweeps stay where the smallest singular value of the Jacobian is >= 0.05.
template <int N>
bool WellConditioned(const JointConsts<N>& c, const JointVec<N>& q) {
  const Eigen::JacobiSVD<Eigen::Matrix<double, 6, N>> svd(vemo::spatial_jacobian<N>(c, q));
  return svd.singularValues()[5] >= 0.05;
}

template <int N>
JointConsts<N> WithPrismatic(JointConsts<N> c, int k) {
  c.type[k] = JointType::Prismatic;
  return c;
}

}  // namespace

// --- se3_log_residual ---------------------------------------------------

struct LogCase {
  std::string name;
  Vec3 axis;
  double angle;
  Vec3 trans;
};

TEST(Se3LogResidual, MatchesAngleAxisOnTable) {
  const double pi = kPi;
  const std::vector<LogCase> cases = {
      {"identity", Vec3::UnitX(), 0.0, Vec3::Zero()},
      {"pure translation", Vec3::UnitX(), 0.0, Vec3(0.3, -1.2, 2.5)},
      {"pi about x", Vec3::UnitX(), pi, Vec3::Zero()},
      {"pi about y", Vec3::UnitY(), pi, Vec3(1, 2, 3)},
      {"pi about z", Vec3::UnitZ(), pi, Vec3::Zero()},
      {"pi about oblique axis", Vec3(0.2, -0.5, 0.8), pi, Vec3::Zero()},
      {"just below pi (near-pi branch)", Vec3(0.6, 0.0, 0.8), pi - 5e-10, Vec3::Zero()},
      {"1e-4 below pi (scaled branch)", Vec3(-0.3, 0.9, 0.1), pi - 1e-4, Vec3::Zero()},
      {"tiny angle 5e-10 (unscaled skew)", Vec3(1, 2, -2), 5e-10, Vec3(0, 0, 1)},
      {"small angle 2e-9", Vec3(-1, 0.5, 0.25), 2e-9, Vec3::Zero()},
      {"generic 1.0", Vec3(1, 1, 1), 1.0, Vec3(-0.5, 0.5, 0.1)},
      {"generic 2.5", Vec3(0, -1, 3), 2.5, Vec3(4, 0, 0)},
  };
  for (const auto& k : cases) {
    Pose E = Rotation(k.axis, k.angle);
    E.block<3, 1>(0, 3) = k.trans;
    const Vec6 r = vemo::se3_log_residual(E);
    // The translation part is the column itself, whatever the rotation.
    EXPECT_EQ(r.head<3>(), k.trans) << k.name;
    const Eigen::AngleAxisd aa(Mat3(E.block<3, 3>(0, 0)));
    const Vec3 expected = aa.axis() * aa.angle();
    const Vec3 got = r.tail<3>();
    EXPECT_LE(got.norm(), pi + 1e-15) << k.name;
    // At an angle of pi the axis sign is a convention: +-axis both describe it.
    const bool at_pi = pi - k.angle < 1e-6;
    const double err = at_pi ? std::min((got - expected).norm(), (got + expected).norm())
                             : (got - expected).norm();
    EXPECT_LE(err, 1e-9) << k.name << ": got " << Str(got) << ", expected " << Str(expected);
  }
}

TEST(Se3LogResidual, NearPiPicksFirstLargestColumn) {
  // pi about x: R + I = diag(2, 0, 0), column 0, positive sign.
  EXPECT_EQ(vemo::se3_log_residual(Rotation(Vec3::UnitX(), kPi)),
            (Vec6() << 0, 0, 0, kPi, 0, 0).finished());
  EXPECT_TRUE(Near(vemo::se3_log_residual(Rotation(Vec3::UnitZ(), kPi)).tail<3>(),
                   Vec3(0, 0, kPi), 1e-15));
  // Axis (1, -1, 0)/sqrt2: R + I = 2uu^T has columns 0 and 1 of equal norm and
  // opposite sign; the earlier column decides, so the vector points along +u.
  Pose E = Pose::Identity();
  E.block<3, 3>(0, 0) << 0, -1, 0, -1, 0, 0, 0, 0, -1;
  EXPECT_TRUE(Near(vemo::se3_log_residual(E).tail<3>(),
                   Vec3(kPi / std::sqrt(2.0), -kPi / std::sqrt(2.0), 0), 1e-15));
}

TEST(Se3LogResidual, RandomRotationsRoundTrip) {
  vemo_test::Rng rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    const Vec3 u = vemo_test::RandomUnit(rng);
    const double angle = vemo_test::Uniform(rng, 0.0, kPi - 1e-3);
    const Vec6 r = vemo::se3_log_residual(Rotation(u, angle));
    EXPECT_TRUE(Near(r.tail<3>(), Vec3(u * angle), 1e-12)) << "u=" << Str(u) << " angle=" << angle;
  }
}

// The Jacobian's products pass through the pose at q, which the refinement
// takes from them instead of a second product: it must be fk's pose to the
// bit on chains in every form fk distinguishes, a bottom row that is not
// (0, 0, 0, 1) included.
TEST(SpatialJacobianPlanned, PoseOnTheWayIsFkBitForBit) {
  vemo_test::Rng rng(57);
  std::vector<std::pair<std::string, JointConsts<6>>> chains = {
      {"poe", vemo_test::UrLikeArm()},
      {"industrial", vemo_test::IndustrialArm(0.1)},
      {"dh", vemo_test::DhChain(vemo_test::Ur5eDh(), false)},
      {"dh links left", vemo_test::DhChain(vemo_test::Irb2400LikeDh(), true)}};
  for (int i = 0; i < 3; ++i) chains.push_back({"random", vemo_test::RandomChain<6>(rng)});
  auto skewed = vemo_test::RandomChain<6>(rng);
  skewed.t_right[2](3, 1) = 0.25;
  chains.push_back({"bottom row not rigid", skewed});
  auto first_identity = vemo_test::UrLikeArm();
  first_identity.t_left[0] = Pose::Identity();
  chains.push_back({"first transform the identity", first_identity});
  for (const auto& [name, c] : chains) {
    const auto plan = vemo::detail::fk_plan<6>(c);
    for (int trial = 0; trial < 20; ++trial) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng);
      vemo::detail::JointSinCos<6> sc;
      sc.update(c.type, q);
      Pose on_the_way;
      vemo::detail::spatial_jacobian_planned<6>(plan, q, sc, &on_the_way);
      const Pose want = vemo::fk<6>(c, q);
      EXPECT_EQ(std::memcmp(on_the_way.data(), want.data(), sizeof(double) * 16), 0)
          << name << " q=" << Str(q) << "\n" << on_the_way << "\nwant\n" << want;
    }
  }
}

// --- lm_refine: convergence ------------------------------------------------

template <int N>
void ExpectConvergesFromPerturbedSeeds(std::uint64_t seed, bool with_prismatic, double fk_atol,
                                       double factor, int min_iters, double damping) {
  vemo_test::Rng rng(seed);
  for (int trial = 0, done = 0; done < 100; ++trial) {
    auto c = vemo_test::RandomChain<N>(rng);
    if (with_prismatic) c = WithPrismatic<N>(c, trial % N);
    const JointVec<N> q0 = vemo_test::RandomQ<N>(rng);
    const Pose T = vemo::fk<N>(c, q0);
    JointVec<N> q_seed = q0;
    for (int i = 0; i < N; ++i) q_seed[i] += vemo_test::Uniform(rng, -0.05, 0.05);
    if (!WellConditioned<N>(c, q0)) continue;
    ++done;
    const auto r = vemo::lm_refine<N>(c, q_seed, T, fk_atol, 30, factor, min_iters, damping);
    ASSERT_TRUE(r.has_value()) << "trial " << trial << " q0=" << Str(q0) << " seed=" << Str(q_seed);
    // The residual belongs to the returned joint vector.
    EXPECT_EQ(r->second, Residual(vemo::fk<N>(c, r->first), T)) << "trial " << trial;
    EXPECT_LE(r->second, fk_atol);
  }
}

// The Newton step's 6x6 solve against Eigen's partial-pivoting LU: the same
// verdict everywhere, singular on a zero row, a zero column and a tiny scale
// whose determinant underflows, and on a duplicated column whichever way
// rounding goes; the same step on regular systems (to the bit where no multiply-add is fused), and NaN
// propagated, on random matrices and on spatial Jacobians of random chains.
TEST(Lu6Solve, AgreesWithPartialPivLu) {
  using Mat6 = Eigen::Matrix<double, 6, 6>;
  using Vec6 = Eigen::Matrix<double, 6, 1>;
  vemo_test::Rng rng(41);
  for (int trial = 0; trial < 3000; ++trial) {
    Mat6 a;
    if (trial % 2 == 0) {
      for (int i = 0; i < 36; ++i) a.data()[i] = vemo_test::Uniform(rng, -1.0, 1.0);
    } else {
      const auto c = vemo_test::RandomChain<6>(rng);
      a = vemo::spatial_jacobian<6>(c, vemo_test::RandomQ<6>(rng));
    }
    const int kind = trial % 14 / 2;
    if (kind == 1) a.row(4).setZero();
    if (kind == 2) a.col(0).setZero();
    if (kind == 3) a.col(3) = a.col(1);
    if (kind == 4) a *= 1e-60;
    if (kind == 5) {
      for (int i = 0; i < 36; ++i) a.data()[i] = std::round(2.0 * a.data()[i]);  // ties, zeros
    }
    if (kind == 6) a(2, 2) = std::numeric_limits<double>::quiet_NaN();
    Vec6 b;
    for (int i = 0; i < 6; ++i) b[i] = vemo_test::Uniform(rng, -1.0, 1.0);

    const Eigen::PartialPivLU<Mat6> lu(a);
    Vec6 x = Vec6::Constant(7.0);
    const bool solved = vemo::detail::lu6_solve(a, b, x);
    const std::string where = "trial " + std::to_string(trial) + " kind " + std::to_string(kind);
    if (kind == 1 || kind == 2 || kind == 4) {
      EXPECT_FALSE(solved) << where;
    }
    ASSERT_EQ(solved, lu.determinant() != 0.0) << where;
    if (!solved) {
      EXPECT_EQ(x, Vec6::Constant(7.0)) << where;  // left as it was
      continue;
    }
    const Vec6 want = lu.solve(b);
    for (int i = 0; i < 6; ++i) {
      if (std::isnan(want[i])) {
        EXPECT_TRUE(std::isnan(x[i])) << where;
        continue;
      }
#if defined(__FMA__)
      EXPECT_NEAR(x[i], want[i], 1e-9 * (1.0 + std::abs(want[i]))) << where;
#else
      EXPECT_EQ(x[i], want[i]) << where << " entry " << i;
#endif
    }
    if (HasFailure()) break;
  }
}

// The 6x6 form of the damped normal equations of a seven-joint Jacobian
// gives their 7x7 solution, within the rounding of the 7x7 system's
// condition; a zero pivot (a zero Jacobian without damping) or a NaN is
// refused.
TEST(DampedGram6Solve, MatchesTheSevenJointNormalEquations) {
  using Mat7 = Eigen::Matrix<double, 7, 7>;
  using Vec6 = Eigen::Matrix<double, 6, 1>;
  vemo_test::Rng rng(43);
  for (int trial = 0; trial < 500; ++trial) {
    const auto c = vemo_test::RandomChain<7>(rng);
    const Eigen::Matrix<double, 6, 7> j = vemo::spatial_jacobian<7>(c, vemo_test::RandomQ<7>(rng));
    Vec6 r;
    for (int i = 0; i < 6; ++i) r[i] = vemo_test::Uniform(rng, -1.0, 1.0);
    const double d = trial % 2 == 0 ? 1e-9 : 1e-3;
    Vec6 y;
    ASSERT_TRUE(vemo::detail::damped_gram6_solve<7>(j, d, r, y)) << "trial " << trial;
    const JointVec<7> dq = j.transpose() * y;
    const JointVec<7> want =
        Eigen::FullPivLU<Mat7>(j.transpose() * j + d * Mat7::Identity()).solve(j.transpose() * r);
    for (int i = 0; i < 7; ++i) {
      EXPECT_TRUE(vemo_test::Near(dq[i], want[i], 1e-6 * (1.0 + want.norm())))
          << "trial " << trial << " joint " << i;
    }
  }
  const Eigen::Matrix<double, 6, 7> zero = Eigen::Matrix<double, 6, 7>::Zero();
  Vec6 y;
  EXPECT_FALSE(vemo::detail::damped_gram6_solve<7>(zero, 0.0, Vec6::Ones(), y));
  Eigen::Matrix<double, 6, 7> nan_j = Eigen::Matrix<double, 6, 7>::Identity();
  nan_j(3, 2) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(vemo::detail::damped_gram6_solve<7>(nan_j, 1e-9, Vec6::Ones(), y));
}

TEST(LmRefine, SixJointAdaptiveConvergesOntoTarget) {
  ExpectConvergesFromPerturbedSeeds<6>(21, false, 1e-10, 5.0, 4, -1.0);
  ExpectConvergesFromPerturbedSeeds<6>(22, true, 1e-10, 5.0, 4, -1.0);
}

TEST(LmRefine, SevenJointFixedDampingConvergesOntoTarget) {
  ExpectConvergesFromPerturbedSeeds<7>(23, false, 1e-12, 2.0, 2, 1e-9);
  ExpectConvergesFromPerturbedSeeds<7>(24, true, 1e-10, 2.0, 2, 1e-9);
  ExpectConvergesFromPerturbedSeeds<7>(25, false, 1e-10, 5.0, 4, -1.0);
}

// --- lm_refine: control flow ----------------------------------------------

struct FlowCase {
  std::string name;
  double e0;  // seed angle of the revolute joint of DetourChain(30)
  int max_iters;
  double factor;
  int min_iters;
  double damping;
  bool converges;
};

TEST(LmRefine, ControlFlowTable) {
  // On DetourChain(30) with damping 1e-9 the residual, relative to the best so
  // far, rises only on iteration 3 (x1.23) from e0 = 1.5, only on iteration 4
  // (x1.21) from e0 = 2.0, and for 9 iterations in a row (up to x2.15) from
  // e0 = 2.3; every run reaches the target within about 20 iterations if
  // nothing stops it.
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<FlowCase> cases = {
      {"rise on 3 exempt with min_iters 4", 1.5, 50, 1.1, 4, 1e-9, true},
      {"rise on 3 diverges with min_iters 3", 1.5, 50, 1.1, 3, 1e-9, false},
      {"rise on 4 diverges with min_iters 4", 2.0, 50, 1.1, 4, 1e-9, false},
      {"rise on 4 within factor 1.5", 2.0, 50, 1.5, 4, 1e-9, true},
      {"long rise within factor 3", 2.3, 50, 3.0, 4, 1e-9, true},
      {"long rise beyond factor 2", 2.3, 50, 2.0, 4, 1e-9, false},
      {"fixed damping: no stall limit", 2.3, 50, inf, 0, 1e-9, true},
      {"adaptive damping: stalls after 5", 2.3, 50, inf, 0, -1.0, false},
      {"adaptive damping, singular 6x6: damped step", 1.5, 50, 5.0, 4, -1.0, true},
      {"NaN damping is adaptive: stalls", 2.3, 50, inf, 0, std::nan(""), false},
      {"iteration budget too small", 2.3, 5, inf, 0, 1e-9, false},
      {"zero budget, seed off target", 2.3, 0, inf, 0, 1e-9, false},
      {"negative budget, seed off target", 2.3, -3, inf, 0, 1e-9, false},
  };
  const auto c = DetourChain(30.0);
  const Pose T = vemo::fk<6>(c, JointVec<6>::Zero());
  for (const auto& k : cases) {
    JointVec<6> seed = JointVec<6>::Zero();
    seed[1] = k.e0;
    const auto r =
        vemo::lm_refine<6>(c, seed, T, 1e-10, k.max_iters, k.factor, k.min_iters, k.damping);
    EXPECT_EQ(r.has_value(), k.converges) << k.name;
    if (r) {
      EXPECT_LE(r->second, 1e-10) << k.name;
      EXPECT_TRUE(Near(r->first, JointVec<6>::Zero(), 1e-9)) << k.name;
    }
  }
}

// The failure margin: how far the deciding test of a failed run was from
// going the other way. On DetourChain(30) the rises are x1.23 (iteration 3
// from e0 = 1.5), x1.21 (iteration 4 from 2.0) and up to x2.15 (from 2.3), so
// the divergence margins are ratio / factor - 1; a used-up budget leaves the
// residual far above fk_atol, a stall has no margin and a NaN residual gives
// NaN. A run that converges leaves the value alone.
struct MarginCase {
  std::string name;
  double e0;
  int max_iters;
  double factor;
  int min_iters;
  double damping;
  double lo;  // margin within [lo, hi]; NaN: a NaN margin
  double hi;
};

TEST(LmRefine, FailureMarginTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kUntouched = -42.0;
  const std::vector<MarginCase> cases = {
      {"rise x1.23 beyond factor 1.1", 1.5, 50, 1.1, 3, 1e-9, 0.11, 0.125},
      {"rise x1.21 beyond factor 1.1", 2.0, 50, 1.1, 4, 1e-9, 0.09, 0.105},
      {"rise x2.15 beyond factor 2", 2.3, 50, 2.0, 4, 1e-9, 0.07, 0.08},
      {"adaptive damping stalls", 2.3, 50, inf, 0, -1.0, 0.0, 0.0},
      {"budget used up far from the target", 2.3, 5, inf, 0, 1e-9, 1e9, inf},
      {"zero budget", 2.3, 0, inf, 0, 1e-9, 1e9, inf},
      {"NaN seed", nan, 50, 2.0, 2, 1e-9, nan, nan},
      {"converges: untouched", 1.5, 50, 1.1, 4, 1e-9, kUntouched, kUntouched},
  };
  const auto c = DetourChain(30.0);
  const auto plan = vemo::detail::fk_plan<6>(c);
  const Pose T = vemo::fk<6>(c, JointVec<6>::Zero());
  for (const auto& k : cases) {
    JointVec<6> seed = JointVec<6>::Zero();
    seed[1] = k.e0;
    double margin = kUntouched;
    const auto r = vemo::detail::lm_refine_planned<6>(plan, seed, T, 1e-10, k.max_iters, k.factor,
                                                      k.min_iters, k.damping, nullptr, &margin);
    EXPECT_EQ(r.has_value(), k.lo == kUntouched) << k.name;
    if (std::isnan(k.lo)) {
      EXPECT_TRUE(std::isnan(margin)) << k.name << ": " << margin;
    } else {
      EXPECT_GE(margin, k.lo) << k.name;
      EXPECT_LE(margin, k.hi) << k.name;
    }
    // The margin is only reported: the run is the same without it.
    const auto plain = vemo::detail::lm_refine_planned<6>(plan, seed, T, 1e-10, k.max_iters,
                                                          k.factor, k.min_iters, k.damping);
    ASSERT_EQ(plain.has_value(), r.has_value()) << k.name;
    if (r) EXPECT_EQ(std::memcmp(plain->first.data(), r->first.data(), sizeof(double) * 6), 0);
  }
}

TEST(LmRefine, SuccessTestStrictInLoopInclusiveAtEnd) {
  vemo_test::Rng rng(31);
  const auto c = vemo_test::RandomChain<6>(rng);
  const JointVec<6> q0 = vemo_test::RandomQ<6>(rng);
  const Pose T = vemo::fk<6>(c, q0);

  // Already on target: returned unchanged after one forward kinematics.
  const auto on = vemo::lm_refine<6>(c, q0, T, 1e-10, 20, 5.0, 4, -1.0);
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(on->first, q0);
  EXPECT_EQ(on->second, Residual(T, T));

  JointVec<6> seed = q0;
  seed[0] += 1e-3;
  const double r_seed = Residual(vemo::fk<6>(c, seed), T);
  // Residual equal to fk_atol: without iterations the final test accepts it...
  const auto none = vemo::lm_refine<6>(c, seed, T, r_seed, 0, 5.0, 4, -1.0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->first, seed);
  EXPECT_EQ(none->second, r_seed);
  // ...with one iteration the strict test inside the loop steps it first.
  const auto one = vemo::lm_refine<6>(c, seed, T, r_seed, 1, 5.0, 4, -1.0);
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(one->first, seed);
  EXPECT_LT(one->second, r_seed);
  EXPECT_EQ(one->second, Residual(vemo::fk<6>(c, one->first), T));
  // Zero budget with the seed just above fk_atol fails.
  EXPECT_FALSE(vemo::lm_refine<6>(c, seed, T, r_seed * (1 - 1e-12), 0, 5.0, 4, -1.0));
}

TEST(LmRefine, StepsAreClippedToHalfARadian) {
  // One revolute joint about z at the origin, target 2 rad away: the single
  // step is cut to exactly 0.5 and the residual still drops, so the run with
  // fk_atol at the seed's residual and one iteration returns that step.
  auto c = InertChain<6>();
  c.axis[0] = Vec3::UnitZ();
  const Pose T = Rotation(Vec3::UnitZ(), 2.0);
  const JointVec<6> seed = JointVec<6>::Zero();
  const double r_seed = Residual(vemo::fk<6>(c, seed), T);
  const auto r = vemo::lm_refine<6>(c, seed, T, r_seed, 1, 5.0, 4, -1.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, (JointVec<6>() << 0.5, 0, 0, 0, 0, 0).finished());

  // Random chains and far seeds, one iteration: wherever the step improved
  // the residual (and is therefore returned), no component exceeds 0.5.
  vemo_test::Rng rng(41);
  int returned = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const auto c6 = vemo_test::RandomChain<6>(rng);
    const JointVec<6> s = vemo_test::RandomQ<6>(rng);
    const Pose Tf = vemo::fk<6>(c6, vemo_test::RandomQ<6>(rng));
    const double rs = Residual(vemo::fk<6>(c6, s), Tf);
    const auto one = vemo::lm_refine<6>(c6, s, Tf, rs, 1, 5.0, 4, -1.0);
    if (!one) continue;
    ++returned;
    // 0.5 up to the rounding of q + step - q.
    EXPECT_LE((one->first - s).cwiseAbs().maxCoeff(), 0.5 + 1e-15) << "seed=" << Str(s);
  }
  EXPECT_GT(returned, 20);
}

TEST(LmRefine, UnreachableTargetFails) {
  // A single revolute joint cannot reach a translated target.
  auto c = InertChain<7>();
  c.axis[0] = Vec3::UnitZ();
  const Pose T = vemo_test::Translation(0, 0, 1);
  EXPECT_FALSE(vemo::lm_refine<7>(c, JointVec<7>::Zero(), T, 1e-10, 20, 2.0, 2, 1e-9));
  EXPECT_FALSE(vemo::lm_refine<7>(c, JointVec<7>::Zero(), T, 1e-10, 20, 5.0, 4, -1.0));
}

// --- seeded_track -----------------------------------------------------------

TEST(SeededTrack, FollowsNearbySeedOnRandomChains) {
  vemo_test::Rng rng(51);
  for (int trial = 0, done = 0; done < 100; ++trial) {
    const auto c = vemo_test::RandomChain<7>(rng);
    const JointVec<7> q0 = vemo_test::RandomQ<7>(rng);
    const Pose T = vemo::fk<7>(c, q0);
    JointVec<7> seed = q0;
    for (int i = 0; i < 7; ++i) seed[i] += vemo_test::Uniform(rng, -0.05, 0.05);
    if (!WellConditioned<7>(c, q0)) continue;
    ++done;
    const auto s = vemo::seeded_track<7>(c, seed, T, 1e-10, 20, 0.5);
    ASSERT_TRUE(s.has_value()) << "trial " << trial << " seed=" << Str(seed);
    EXPECT_EQ(s->refinement, vemo::Refinement::Lm);
    EXPECT_LE(s->fk_residual, 1e-10);
    EXPECT_EQ(s->fk_residual, Residual(vemo::fk<7>(c, s->q), T));
    EXPECT_LE((s->q - seed).cwiseAbs().maxCoeff(), 0.5);
  }
}

TEST(SeededTrack, RejectsResultsFarFromTheSeed) {
  // One revolute joint about z: the refinement reaches the target 1 rad away
  // from the seed, which is too far for max_dist 0.5 and fine for 1.5.
  auto c = InertChain<7>();
  c.axis[3] = Vec3::UnitZ();
  const Pose T = Rotation(Vec3::UnitZ(), 1.0);
  const JointVec<7> seed = JointVec<7>::Zero();
  EXPECT_FALSE(vemo::seeded_track<7>(c, seed, T, 1e-10, 20, 0.5));
  const auto s = vemo::seeded_track<7>(c, seed, T, 1e-10, 20, 1.5);
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(s->q[3], 1.0, 1e-10);
  // A budget too small to get there fails as well.
  EXPECT_FALSE(vemo::seeded_track<7>(c, seed, T, 1e-10, 1, 1.5));
}

TEST(SeededTrack, ReturnsTheWholeTurnCopyNearTheSeedUnwrapped) {
  // The seed sits almost a whole turn from the target's representative 0.1:
  // the refinement lands on 0.1 + 2*pi next to the seed and keeps it so.
  auto c = InertChain<7>();
  c.axis[2] = Vec3::UnitY();
  const Pose T = Rotation(Vec3::UnitY(), 0.1);
  JointVec<7> seed = JointVec<7>::Zero();
  seed[2] = 0.1 + 2 * kPi - 0.2;
  const auto s = vemo::seeded_track<7>(c, seed, T, 1e-10, 20, 0.5);
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(s->q[2], 0.1 + 2 * kPi, 1e-9);
}

TEST(SeededTrack, PrismaticDistanceIsNotWrapped) {
  // A prismatic joint that travels 2*pi - 0.2 length units has moved that
  // far; wrapping the difference like an angle would call it 0.2 away.
  auto c = InertChain<7>();
  c.type[4] = JointType::Prismatic;
  c.axis[4] = Vec3::UnitX();
  const double travel = 2 * kPi - 0.2;
  const Pose T = vemo_test::Translation(travel, 0, 0);
  const JointVec<7> seed = JointVec<7>::Zero();
  // The plain refinement does get there (13 clipped steps)...
  const auto r = vemo::lm_refine<7>(c, seed, T, 1e-10, 20, 5.0, 4, -1.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->first[4], travel, 1e-10);
  // ...but it is not a track of the seed.
  EXPECT_FALSE(vemo::seeded_track<7>(c, seed, T, 1e-10, 20, 0.5));
  EXPECT_TRUE(vemo::seeded_track<7>(c, seed, T, 1e-10, 20, travel + 0.01));
}

}  // namespace test_newton
