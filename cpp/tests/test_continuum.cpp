// Tests of sliding roots along continua of solutions and of the free-joint
// flags, mostly on a UR-like arm whose wrist is locked (joint 5 at zero puts
// the sixth axis parallel to the second).
#include "vemo_cpp/continuum/free_flags.hpp"
#include "vemo_cpp/continuum/slide.hpp"

#include <gtest/gtest.h>

#include <Eigen/SVD>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "test_chains.hpp"
#include "test_util.hpp"

namespace test_continuum {

namespace {

using vemo::JointConsts;
using vemo::JointLimits;
using vemo::JointVec;
using vemo::Mat3;
using vemo::Pose;
using vemo::Solution;
using vemo::Vec3;
using Q = JointVec<6>;
using vemo_test::Near;
using vemo_test::Str;

using vemo_test::kPi;

double Residual(const JointConsts<6>& c, const Q& q, const Pose& T) {
  return (vemo::fk<6>(c, q) - T).norm();
}

Solution<6> Sol(const JointConsts<6>& c, const Q& q, const Pose& T,
                vemo::Refinement ref = vemo::Refinement::None) {
  Solution<6> s;
  s.q = q;
  s.fk_residual = Residual(c, q, T);
  s.refinement = ref;
  return s;
}

double Wrap(double a) { return vemo::detail::wrap_angle(a); }

// A member of the locked family with joint 6 at q6, followed continuously
// from q (Gauss-Newton over the first five joints at each small step of
// joint 6, so that the elbow stays on its branch), wrapped into [-pi, pi).
Q MemberWithJoint6(const JointConsts<6>& c, const Pose& T, Q q, double q6) {
  const int steps = 1 + static_cast<int>(std::abs(q6 - q[5]) / 0.05);
  const double q6_start = q[5];
  for (int s = 1; s <= steps; ++s) {
    q[5] = q6_start + (q6 - q6_start) * s / steps;
    for (int it = 0; it < 30 && Residual(c, q, T) > 1e-14; ++it) {
      const auto e = vemo::se3_log_residual(Pose(T * vemo::fk<6>(c, q).inverse()));
      const Eigen::Matrix<double, 6, 5> J = vemo::spatial_jacobian<6>(c, q).leftCols<5>();
      q.head<5>() += Eigen::JacobiSVD<Eigen::Matrix<double, 6, 5>>(
                         J, Eigen::ComputeFullU | Eigen::ComputeFullV)
                         .solve(e);
    }
  }
  for (int i = 0; i < 6; ++i) q[i] = Wrap(q[i]);
  return q;
}

// Joint vectors of the UR-like arm with the wrist locked. Along the locked
// family the elbow chord changes by at most twice the joint-5 offset (0.1);
// an elbow angle between 1.5 and 2.5 keeps it inside its reach, so that
// joint 6 can turn all the way round.
Q LockedQ(vemo_test::Rng& rng) {
  Q q = vemo_test::RandomQ<6>(rng);
  q[2] = vemo_test::Uniform(rng, 1.5, 2.5) * (q[2] < 0 ? -1.0 : 1.0);
  q[4] = 0.0;
  return q;
}

// ---------------------------------------------------------------------------
// Wrist-lock primitives
// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------
// Sliding along continua
// ---------------------------------------------------------------------------

TEST(SlideContinua, SeedPullsTheFreeJointOntoTheSeed) {
  const auto c = vemo_test::UrLikeArm();
  const JointLimits<6> lim;
  vemo_test::Rng rng(11);
  for (int trial = 0; trial < 12; ++trial) {
    const Q q = LockedQ(rng);
    const Pose T = vemo::fk<6>(c, q);
    const double target6 = q[5] + vemo_test::Uniform(rng, -1.5, 1.5);
    const Q seed = MemberWithJoint6(c, T, q, target6);
    ASSERT_LE(Residual(c, seed, T), 1e-12) << "q = " << Str(q);
    const auto out = vemo::slide_continua({Sol(c, q, T, vemo::Refinement::Lm)}, {5}, c, lim, T,
                                          &seed, false, 1e-3);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LE(out[0].fk_residual, 1e-10) << "q = " << Str(q);
    EXPECT_TRUE(Near(out[0].fk_residual, Residual(c, out[0].q, T), 1e-15));
    EXPECT_TRUE(Near(Wrap(out[0].q[5] - target6), 0.0, 1e-6))
        << "q = " << Str(q) << " seed = " << Str(seed) << " got = " << Str(out[0].q);
    EXPECT_EQ(out[0].refinement, vemo::Refinement::Lm);
  }
}

TEST(SlideContinua, WithoutSeedTheFreeJointGoesToZero) {
  const auto c = vemo_test::UrLikeArm();
  const JointLimits<6> lim;
  vemo_test::Rng rng(12);
  for (int trial = 0; trial < 12; ++trial) {
    const Q q = LockedQ(rng);
    const Pose T = vemo::fk<6>(c, q);
    for (const int flag : {5, vemo::kFreeFromKernel}) {
      const auto out =
          vemo::slide_continua({Sol(c, q, T)}, {flag}, c, lim, T, nullptr, false, 1e-3);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_LE(out[0].fk_residual, 1e-10) << "q = " << Str(q);
      EXPECT_LE(Residual(c, out[0].q, T), 1e-10) << "q = " << Str(q);
      EXPECT_TRUE(Near(Wrap(out[0].q[5]), 0.0, 1e-8))
          << "flag " << flag << " q = " << Str(q) << " got = " << Str(out[0].q);
    }
  }
}

TEST(SlideContinua, LimitOnTheFreeJointIsEntered) {
  const auto c = vemo_test::UrLikeArm();
  vemo_test::Rng rng(13);
  // The rule puts joint 6 at 0, which each limit excludes; the root enters
  // at the nearer end.
  struct Case {
    double lo, hi, entry;
  };
  for (const Case cs :
       {Case{0.6, 1.2, 0.6}, Case{-1.2, -0.6, -0.6}, Case{2.0, 5.0, 5.0 - 2 * kPi}}) {
    for (int trial = 0; trial < 4; ++trial) {
      const Q q = LockedQ(rng);
      const Pose T = vemo::fk<6>(c, q);
      JointLimits<6> lim;
      lim.present[5] = true;
      lim.lo[5] = cs.lo;
      lim.hi[5] = cs.hi;
      const auto out = vemo::slide_continua({Sol(c, q, T)}, {5}, c, lim, T, nullptr, true, 1e-3);
      ASSERT_EQ(out.size(), 1u);
      const Q& x = out[0].q;
      EXPECT_LE(Residual(c, x, T), 1e-10) << "q = " << Str(q);
      EXPECT_TRUE(Near(Wrap(x[5] - cs.entry), 0.0, 1e-6))
          << "limit [" << cs.lo << ", " << cs.hi << "] q = " << Str(q) << " got = " << Str(x);
      const vemo::continuum_detail::Chain ch(c, lim, T);
      EXPECT_TRUE(ch.in_limits(x)) << Str(x);

      // Without respect_limits the same root stops at the rule.
      const auto free_run =
          vemo::slide_continua({Sol(c, q, T)}, {5}, c, lim, T, nullptr, false, 1e-3);
      EXPECT_TRUE(Near(Wrap(free_run[0].q[5]), 0.0, 1e-8))
          << "q = " << Str(q) << " got = " << Str(free_run[0].q);
    }
  }
}

TEST(SlideContinua, FullRankRootIsReturnedUnchanged) {
  const auto c = vemo_test::UrLikeArm();
  const JointLimits<6> lim;
  Q q;
  q << 0.3, -0.8, 1.5, 0.2, 1.1, 0.7;
  const Pose T = vemo::fk<6>(c, q);
  Solution<6> s = Sol(c, q, T, vemo::Refinement::Lm);
  s.q[0] += 1e-12;  // a correction would move it back
  const vemo::continuum_detail::Chain ch(c, lim, T);
  EXPECT_FALSE(ch.tangent(vemo::continuum_detail::to_vec(s.q)).ok);
  const Q seed = Q::Constant(2.0);
  const auto out = vemo::slide_continua({s}, {5}, c, lim, T, &seed, false, 1e-3);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].q, s.q);
  EXPECT_EQ(out[0].fk_residual, s.fk_residual);
  EXPECT_EQ(out[0].refinement, vemo::Refinement::Lm);
}

TEST(SlideContinua, UnflaggedSolutionsComeBackUntouchedAndUnmerged) {
  const auto c = vemo_test::UrLikeArm();
  const JointLimits<6> lim;
  Q q;
  q << 0.3, -0.8, 1.5, 0.2, 0.0, 0.7;  // on a continuum, but not flagged
  const Pose T = vemo::fk<6>(c, q);
  const std::vector<Solution<6>> sols = {Sol(c, q, T), Sol(c, q, T)};  // duplicates
  const std::vector<std::vector<int>> flag_sets = {{}, {-1, -1}, {-1}, {-1, -1, -1, 5}};
  for (const auto& flags : flag_sets) {
    const auto out = vemo::slide_continua(sols, flags, c, lim, T, nullptr, true, 1e-3);
    ASSERT_EQ(out.size(), 2u) << flags.size() << " flags";
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(out[i].q, q);
  }
}

TEST(SlideContinua, ShortFlagVectorLeavesTheRestUnflagged) {
  const auto c = vemo_test::UrLikeArm();
  const JointLimits<6> lim;
  Q a, b;
  a << 0.3, -0.8, 1.5, 0.2, 0.0, 0.7;
  b << 0.3, -0.8, 1.5, 0.2, 0.0, 0.7;
  b[0] += 2.0;  // another target's root: only residuals matter here
  const Pose T = vemo::fk<6>(c, a);
  const auto out =
      vemo::slide_continua({Sol(c, a, T), Sol(c, b, T)}, {5}, c, lim, T, nullptr, false, 1e-3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(Near(Wrap(out[0].q[5]), 0.0, 1e-8));  // slid
  EXPECT_EQ(out[1].q, b);                           // no flag: untouched
}

TEST(ContinuumChain, InLimitsCountsWholeTurnCopies) {
  const auto c = vemo_test::UrLikeArm();
  const Pose T = Pose::Identity();
  JointLimits<6> lim;
  lim.present[2] = true;
  lim.lo[2] = -0.5;
  lim.hi[2] = 0.5;
  const vemo::continuum_detail::Chain ch(c, lim, T);
  struct Case {
    double x;
    bool inside;
  };
  for (const Case cs : {Case{0.0, true}, Case{0.5 + 2 * kPi, true}, Case{0.5 + 0.5e-9, true},
                        Case{-0.5 - 4 * kPi, true}, Case{0.6, false}, Case{0.6 - 2 * kPi, false},
                        Case{-0.5 - 2e-9, false}}) {
    Q x = Q::Zero();
    x[2] = cs.x;
    x[3] = 100.0;  // joints without limits are not tested
    EXPECT_EQ(ch.in_limits(x), cs.inside) << "x = " << cs.x;
  }
  // Prismatic joints are never tested.
  auto cp = c;
  cp.type[2] = vemo::JointType::Prismatic;
  const vemo::continuum_detail::Chain chp(cp, lim, T);
  Q x = Q::Zero();
  x[2] = 3.0;
  EXPECT_TRUE(chp.in_limits(x));
}

TEST(ContinuumChain, InLimitsEndsOnNonFiniteAndHugeValues) {
  // Whole-turn counts beyond 2^53 used to leave the offset loop stuck.
  const auto c = vemo_test::UrLikeArm();
  const Pose T = Pose::Identity();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  JointLimits<6> lim;
  lim.present[2] = true;
  lim.lo[2] = -0.5;
  lim.hi[2] = 0.5;
  const vemo::continuum_detail::Chain ch(c, lim, T);
  for (const double x2 : {kInf, -kInf, std::numeric_limits<double>::quiet_NaN()}) {
    Q x = Q::Zero();
    x[2] = x2;
    EXPECT_FALSE(ch.in_limits(x)) << "x = " << x2;
  }
  Q huge = Q::Zero();
  huge[2] = 1e20;
  (void)ch.in_limits(huge);  // any answer, but it must return

  // Unbounded limits hold every finite value.
  JointLimits<6> open;
  open.present[2] = true;
  open.lo[2] = -kInf;
  open.hi[2] = kInf;
  const vemo::continuum_detail::Chain cho(c, open, T);
  for (const double x2 : {0.0, 3.0, -1e20}) {
    Q x = Q::Zero();
    x[2] = x2;
    EXPECT_TRUE(cho.in_limits(x)) << "x = " << x2;
  }
}

TEST(ContinuumChain, FreeJointTable) {
  using vemo::continuum_detail::free_joint;
  Eigen::Matrix<double, 6, Eigen::Dynamic> null = Eigen::Matrix<double, 6, 2>::Zero();
  EXPECT_EQ(free_joint(-2, null), -1);  // no joint moves
  EXPECT_EQ(free_joint(3, null), 3);    // a designated joint is taken as it is
  null(1, 0) = 0.6;
  null(4, 1) = 0.08;
  null(4, 0) = 0.06;  // row norm exactly 0.1 counts
  EXPECT_EQ(free_joint(-2, null), 4);
  null(4, 0) = 0.05;
  EXPECT_EQ(free_joint(-2, null), 1);
  EXPECT_EQ(free_joint(0, null), 0);
}

TEST(ContinuumChain, CorrectLeavesAnExactRootAlone) {
  const auto c = vemo_test::UrLikeArm();
  const JointLimits<6> lim;
  Q q;
  q << 0.3, -0.8, 1.5, 0.2, 0.0, 0.7;
  const Pose T = vemo::fk<6>(c, q);
  const vemo::continuum_detail::Chain ch(c, lim, T);
  ASSERT_LE(ch.residual(q), ch.floor);
  const auto [x, r] = ch.correct(q);
  EXPECT_EQ(x, q);
  EXPECT_EQ(r, ch.residual(q));
  // A perturbed point comes back onto the pose.
  Q off = q;
  off[1] += 1e-3;
  off[4] += 1e-3;
  EXPECT_LE(ch.correct(off).second, 1e-12);
  // The locked root has a one-dimensional kernel with a reproducible sign.
  const auto tg = ch.tangent(q);
  ASSERT_TRUE(tg.ok);
  EXPECT_EQ(tg.null.cols(), 1);
  EXPECT_TRUE(Near(tg.v.norm(), 1.0, 1e-12));
  EXPECT_EQ(vemo::continuum_detail::free_joint(vemo::kFreeFromKernel, tg.null), 5);
}

// ---------------------------------------------------------------------------
// Flagged same-root merging
// ---------------------------------------------------------------------------

TEST(DedupSameRootFlagged, FlagSurvivesWhicheverCameFirst) {
  const auto c = vemo_test::UrLikeArm();
  Q q;
  q << 0.3, -0.8, 1.5, 0.2, 1.1, 0.7;
  const Pose T = vemo::fk<6>(c, q);
  Q other = q;
  other[2] = -other[2];  // a different root of a different target: kept apart
  struct Case {
    std::vector<int> in;
    std::vector<int> out;
  };
  for (const Case& cs : {Case{{-1, 5, -1}, {5, -1}}, Case{{5, -1, -1}, {5, -1}},
                         Case{{-1, -1, 5}, {-1, 5}}, Case{{-2, 5, -1}, {-2, -1}}}) {
    std::vector<Solution<6>> sols = {Sol(c, q, T), Sol(c, q, T), Sol(c, other, T)};
    sols[1].q[5] += 2 * kPi;  // whole turn apart: same root
    std::vector<int> free = cs.in;
    vemo::dedup_same_root_flagged<6>(sols, free, c, T, 1e-3);
    ASSERT_EQ(sols.size(), 2u);
    EXPECT_EQ(free, cs.out);
    EXPECT_EQ(sols[0].q, q);  // first seen is kept unless clearly better
  }
}

TEST(DedupSameRootFlagged, BetterDuplicateReplacesKeptEntry) {
  const auto c = vemo_test::UrLikeArm();
  Q q;
  q << 0.3, -0.8, 1.5, 0.2, 1.1, 0.7;
  const Pose T = vemo::fk<6>(c, q);
  Solution<6> rough = Sol(c, q, T);
  rough.q[0] += 1e-8;
  rough.fk_residual = Residual(c, rough.q, T);
  Solution<6> exact = Sol(c, q, T, vemo::Refinement::Lm);
  std::vector<Solution<6>> sols = {rough, exact};
  std::vector<int> free = {5, -1};
  vemo::dedup_same_root_flagged<6>(sols, free, c, T, 1e-3);
  ASSERT_EQ(sols.size(), 1u);
  EXPECT_EQ(sols[0].q, q);
  EXPECT_EQ(sols[0].refinement, vemo::Refinement::Lm);
  EXPECT_EQ(free, std::vector<int>{5});
}

TEST(DedupSameRootFlagged, ShortFlagVectorIsPaddedAsUnflagged) {
  const auto c = vemo_test::UrLikeArm();
  Q q;
  q << 0.3, -0.8, 1.5, 0.2, 1.1, 0.7;
  const Pose T = vemo::fk<6>(c, q);
  Q other = q;
  other[2] = -other[2];
  std::vector<Solution<6>> sols = {Sol(c, q, T), Sol(c, other, T), Sol(c, q, T)};
  std::vector<int> free = {5};
  vemo::dedup_same_root_flagged<6>(sols, free, c, T, 1e-3);
  ASSERT_EQ(sols.size(), 2u);
  EXPECT_EQ(free, (std::vector<int>{5, -1}));
}

TEST(DedupSameRootFlagged, PrismaticGapIsNotWrapped) {
  // Joint 1 prismatic: values 2*pi apart are different configurations, even
  // though the midpoint test alone would accept the pair once the gap wraps.
  auto c = vemo_test::UrLikeArm();
  c.type[0] = vemo::JointType::Prismatic;
  Q q;
  q << 0.1, -0.8, 1.5, 0.2, 1.1, 0.7;
  const Pose T = vemo::fk<6>(c, q);
  Q shifted = q;
  shifted[0] += 2 * kPi;
  std::vector<Solution<6>> sols = {Sol(c, q, T), Sol(c, shifted, T)};
  std::vector<int> free = {-1, 5};
  vemo::dedup_same_root_flagged<6>(sols, free, c, T, 1e-3);
  ASSERT_EQ(sols.size(), 2u);
  EXPECT_EQ(free, (std::vector<int>{-1, 5}));

  // The same shift of a revolute joint is the same root.
  const auto cr = vemo_test::UrLikeArm();
  const Pose Tr = vemo::fk<6>(cr, q);
  std::vector<Solution<6>> rs = {Sol(cr, q, Tr), Sol(cr, shifted, Tr)};
  std::vector<int> rf = {-1, 5};
  vemo::dedup_same_root_flagged<6>(rs, rf, cr, Tr, 1e-3);
  EXPECT_EQ(rs.size(), 1u);
  EXPECT_EQ(rf, std::vector<int>{5});
}

TEST(RankDeficient, ConditionOfTheDampedNormalMatrix) {
  using Mat6 = Eigen::Matrix<double, 6, 6>;
  EXPECT_FALSE(vemo::rank_deficient(Mat6::Identity()));  // kappa = 6
  Mat6 j = Mat6::Identity();
  j.col(3).setZero();  // kappa about 2.2e9
  EXPECT_TRUE(vemo::rank_deficient(j));
  // A small but clear singular value: kappa about 2.2e6 stays below 5e7.
  j(3, 3) = 1e-3;
  EXPECT_FALSE(vemo::rank_deficient(j));
  j(3, 3) = 1e-5;  // kappa about 2e9
  EXPECT_TRUE(vemo::rank_deficient(j));
}

}  // namespace

}  // namespace test_continuum
