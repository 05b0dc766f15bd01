// Spherical-wrist two-parallel closed form: round trips through forward
// kinematics, the solution count against an independent multi-start search,
// locked and nearly locked wrists, and axis normalisation.
#include "alloc_probe.hpp"

#include "vemo_cpp/solvers/spherical_two_parallel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "chain_forms.hpp"
#include "multistart.hpp"
#include "test_chains.hpp"
#include "test_util.hpp"

namespace test_spherical_two_parallel {

namespace {

using vemo::JointConsts;
using vemo::JointVec;
using vemo::Pose;
using vemo::Solution;
using vemo::Tolerances;
using vemo_test::kPi;
using vemo_test::Rng;
using vemo_test::Str;

using vemo_test::AllReachAndDistinct;

std::vector<JointVec<6>> Qs(const std::vector<Solution<6>>& sols) { return vemo_test::Qs<6>(sols); }

class Industrial : public ::testing::TestWithParam<double> {};

TEST_P(Industrial, RandomJointVectorsComeBack) {
  const JointConsts<6> c = vemo_test::IndustrialArm(GetParam());
  Rng rng(200);
  int eight = 0;
  for (int n = 0; n < 200; ++n) {
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(c, q);
    std::vector<int> flags{7};
    const auto sols = vemo::spherical_two_parallel_solve_flagged(c, T, Tolerances{}, false, 15,
                                                                 0.0, &flags);
    ASSERT_TRUE(AllReachAndDistinct(c, T, sols)) << "q=" << Str(q);
    EXPECT_TRUE(vemo_test::ContainsModTurns<6>(c, Qs(sols), q, 1e-6)) << "q=" << Str(q);
    EXPECT_TRUE(flags.empty()) << "q=" << Str(q);
    for (const auto& s : sols) EXPECT_EQ(s.refinement, vemo::Refinement::None);
    eight += sols.size() == 8;
  }
  EXPECT_GT(eight, 100);
}

TEST_P(Industrial, MultiStartFindsNothingMore) {
  const JointConsts<6> c = vemo_test::IndustrialArm(GetParam());
  Rng rng(201);
  for (int n = 0; n < 4; ++n) {
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(c, q);
    const auto sols = Qs(vemo::spherical_two_parallel_solve(c, T, Tolerances{}, false, 15));
    for (const auto& f : vemo_test::MultiStartSolve<6>(c, T, 300, rng)) {
      EXPECT_TRUE(vemo_test::ContainsModTurns<6>(c, sols, f, 1e-6))
          << "missed " << Str(f) << " for q=" << Str(q);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, Industrial, ::testing::Values(0.0, 0.1));

TEST(SphericalTwoParallel, GenericPoseHasEightSolutions) {
  const JointConsts<6> c = vemo_test::IndustrialArm();
  JointVec<6> q;
  q << 0.4, 0.3, 0.5, 0.5, 0.9, -0.7;
  const Pose T = vemo::fk<6>(c, q);
  const auto sols = vemo::spherical_two_parallel_solve(c, T, Tolerances{}, false, 15);
  EXPECT_EQ(sols.size(), 8u);
  EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
}

// Joint 5 at 0 puts joint 6 on joint 4: only q4 + q6 is fixed, and joint 6
// takes the caller's start value.
TEST(SphericalTwoParallel, ExactlyLockedWristGivesTheFreeJointItsStartValue) {
  const JointConsts<6> c = vemo_test::IndustrialArm(0.1);
  JointVec<6> q;
  q << 0.4, 0.3, -0.2, 0.5, 0.0, -0.7;
  const Pose T = vemo::fk<6>(c, q);
  for (const double q_free : {0.0, 1.3, -2.0}) {
    std::vector<int> flags;
    const auto sols =
        vemo::spherical_two_parallel_solve_flagged(c, T, Tolerances{}, true, 15, q_free, &flags);
    ASSERT_TRUE(AllReachAndDistinct(c, T, sols));
    ASSERT_EQ(flags.size(), sols.size());
    int locked = 0;
    for (std::size_t i = 0; i < sols.size(); ++i) {
      if (flags[i] != 5) continue;
      ++locked;
      EXPECT_TRUE(vemo_test::Near(std::remainder(sols[i].q[5] - q_free, 2 * kPi), 0.0, 1e-9))
          << Str(sols[i].q);
    }
    EXPECT_GT(locked, 0);
    // The generating configuration is the same member up to the free joint.
    bool found = false;
    for (const auto& s : sols) {
      JointVec<6> d = vemo_test::TurnDiff<6>(c, s.q, q);
      found |= d.head<3>().cwiseAbs().maxCoeff() < 1e-6 &&
               std::abs(std::remainder((s.q[3] + s.q[5]) - (q[3] + q[5]), 2 * kPi)) < 1e-6;
    }
    EXPECT_TRUE(found) << "q_free=" << q_free;
  }
}

// Slightly off the lock the regular wrist is still exact: the roots are
// flagged for the continuum handling but keep their own joint 6.
TEST(SphericalTwoParallel, NearlyLockedWristIsFlaggedButNotLocked) {
  const JointConsts<6> c = vemo_test::IndustrialArm();
  JointVec<6> q;
  q << 0.4, 0.3, -0.2, 0.5, 5e-6, -0.7;
  const Pose T = vemo::fk<6>(c, q);
  std::vector<int> flags;
  const auto sols =
      vemo::spherical_two_parallel_solve_flagged(c, T, Tolerances{}, false, 15, 2.5, &flags);
  ASSERT_TRUE(AllReachAndDistinct(c, T, sols));
  ASSERT_EQ(flags.size(), sols.size());
  EXPECT_TRUE(vemo_test::ContainsModTurns<6>(c, Qs(sols), q, 1e-6));
  int flagged = 0;
  for (std::size_t i = 0; i < sols.size(); ++i) {
    if (flags[i] != 5) continue;
    ++flagged;
    EXPECT_FALSE(std::abs(std::remainder(sols[i].q[5] - 2.5, 2 * kPi)) < 1e-6) << Str(sols[i].q);
  }
  EXPECT_GT(flagged, 0);
}

// Just off the lock the regular wrist's joint 6 comes from a nearly zero
// vector; without refinement the family through the generating
// configuration must still come back.
TEST(SphericalTwoParallel, WristJustOffTheLockKeepsItsFamilyWithoutRefinement) {
  const JointConsts<6> c = vemo_test::IndustrialArm();
  JointVec<6> q;
  q << -1.9588443608139812, -1.5586967014950097, -0.58836717862779109, 2.5137298235700962, 0.0,
      -2.9386071472765574;
  for (const double q5 : {1e-12, 1e-11, 1e-10, 1e-9, 3e-8, 1e-6, kPi - 1e-10}) {
    q[4] = q5;
    const Pose T = vemo::fk<6>(c, q);
    const auto sols = vemo::spherical_two_parallel_solve(c, T, Tolerances{}, false, 15);
    ASSERT_TRUE(AllReachAndDistinct(c, T, sols)) << "q5=" << q5;
    bool family = false;
    for (const auto& s : sols) {
      const JointVec<6> d = vemo_test::TurnDiff<6>(c, s.q, q);
      const double sum = std::remainder((s.q[3] + s.q[5]) - (q[3] + q[5]), 2 * kPi);
      const double dif = std::remainder((s.q[3] - s.q[5]) - (q[3] - q[5]), 2 * kPi);
      family |= d.head<3>().cwiseAbs().maxCoeff() < 1e-6 &&
                (std::abs(sum) < 1e-5 || std::abs(dif) < 1e-5);
    }
    EXPECT_TRUE(family) << "q5=" << q5 << " q=" << Str(q);
  }
}

TEST(SphericalTwoParallel, NonUnitAxesGiveTheSameSolutions) {
  const JointConsts<6> unit = vemo_test::IndustrialArm(0.1);
  JointConsts<6> scaled = unit;
  for (int i = 0; i < 6; ++i) scaled.axis[i] *= 0.5 + i;
  Rng rng(202);
  for (int n = 0; n < 20; ++n) {
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(unit, q);
    const auto a = Qs(vemo::spherical_two_parallel_solve(unit, T, Tolerances{}, false, 15));
    const auto b = Qs(vemo::spherical_two_parallel_solve(scaled, T, Tolerances{}, false, 15));
    ASSERT_EQ(a.size(), b.size()) << "q=" << Str(q);
    for (const auto& x : a) EXPECT_TRUE(vemo_test::ContainsModTurns<6>(unit, b, x, 1e-9));
  }
}

// The industrial arm with its wrist opened: `v` moves joint 5 off joint 4's
// axis. The closed form folds the offsets of joints 4 to 6 into one wrist
// offset, so it reads this arm as the spherical-wrist one and its candidates
// are that arm's solutions, which miss the pose of this one.
JointConsts<6> OpenWrist(const vemo::Vec3& v) {
  JointConsts<6> c = vemo_test::IndustrialArm();
  c.t_left[3].block<3, 1>(0, 3) -= v;
  c.t_left[4].block<3, 1>(0, 3) += v;
  return c;
}

TEST(SphericalTwoParallel, RefinementRunsAtAnyResidualWhenAllowed) {
  const JointConsts<6> c = OpenWrist(vemo::Vec3(0, 1e-3, 0));
  JointVec<6> q;
  q << 0.4, 0.3, -0.2, 0.5, 0.9, -0.7;
  const Pose T = vemo::fk<6>(c, q);
  EXPECT_TRUE(vemo::spherical_two_parallel_solve(c, T, Tolerances{}, false, 15).empty());
  const auto sols = vemo::spherical_two_parallel_solve(c, T, Tolerances{}, true, 15);
  ASSERT_FALSE(sols.empty());
  EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
  EXPECT_TRUE(vemo_test::ContainsModTurns<6>(c, Qs(sols), q, 1e-6));
  for (const auto& s : sols) EXPECT_EQ(s.refinement, vemo::Refinement::Lm);
}

// Unlike the three-parallel form there is no residual gate: candidates that
// all miss by 0.1 or more are still refined onto the pose.
TEST(SphericalTwoParallel, RefinementHasNoResidualGate) {
  const JointConsts<6> base = vemo_test::IndustrialArm();
  const JointConsts<6> c = OpenWrist(vemo::Vec3(0, 0.2, 0.2));
  JointVec<6> q;
  q << 0.4, 0.3, -0.2, 0.5, 0.9, -0.7;
  const Pose T = vemo::fk<6>(c, q);
  const auto cands = vemo::spherical_two_parallel_solve(base, T, Tolerances{}, false, 15);
  ASSERT_FALSE(cands.empty());
  for (const auto& s : cands) ASSERT_GE((vemo::fk<6>(c, s.q) - T).norm(), 0.1) << Str(s.q);
  const auto sols = vemo::spherical_two_parallel_solve(c, T, Tolerances{}, true, 15);
  ASSERT_FALSE(sols.empty());
  EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
  for (const auto& s : sols) EXPECT_EQ(s.refinement, vemo::Refinement::Lm);
}

TEST(SphericalTwoParallel, UnreachableAndNonFiniteTargetsGiveNothing) {
  const JointConsts<6> c = vemo_test::IndustrialArm();
  Pose far = vemo_test::Translation(5.0, 0.0, 0.0);
  Pose nan = vemo_test::Translation(0.5, 0.1, std::nan(""));
  for (const Pose& T : {far, nan}) {
    std::vector<int> flags{5, 5};
    EXPECT_TRUE(
        vemo::spherical_two_parallel_solve_flagged(c, T, Tolerances{}, true, 15, 0.0, &flags)
            .empty());
    EXPECT_TRUE(flags.empty());
  }
}

}  // namespace

namespace {

using vemo_test::ContainsModTurns;
using vemo_test::SameSolutionSet;

std::vector<Solution<6>> Plain(const JointConsts<6>& c, const Pose& T) {
  return vemo::spherical_two_parallel_solve(c, T, Tolerances{}, false, 15);
}

std::vector<Solution<6>> Flagged(const JointConsts<6>& c, const Pose& T, double q_free,
                                 std::vector<int>* flags) {
  return vemo::spherical_two_parallel_solve_flagged(c, T, Tolerances{}, true, 15, q_free, flags);
}

std::vector<Solution<6>> Full(const JointConsts<6>& c, const Pose& T) {
  vemo::ArtifactParams<6> p;
  p.allow_rescue = true;
  p.refinement_max_iters = 15;
  return vemo::spherical_two_parallel_artifact_solve(c, vemo::JointLimits<6>{}, T, p,
                                                     Tolerances{});
}

// The IRB2400-like arm written as DH link transforms in t_right or in
// t_left, or with its frames turned at random, has the same forward
// kinematics as its product-of-exponentials form, and so the same solutions.
TEST(SphericalTwoParallel, ChainsInEveryFormGiveTheSameSolutions) {
  Rng frames(300);
  const JointConsts<6> poe = vemo_test::Irb2400LikePoe();
  const JointConsts<6> dh_left = vemo_test::DhChain(vemo_test::Irb2400LikeDh(), true);
  const std::vector<vemo_test::ChainForm> forms{
      {"DH in t_right", vemo_test::DhChain(vemo_test::Irb2400LikeDh(), false)},
      {"DH in t_left", dh_left},
      {"turned frames", vemo_test::WithRandomFrames(poe, frames)},
      {"DH with turned frames", vemo_test::WithRandomFrames(dh_left, frames)},
  };
  Rng rng(301);
  vemo_test::ExpectSameSolutionsInEveryForm(Plain, poe, forms, rng, 200);
}

TEST(SphericalTwoParallel, DhChainAtALockedWristAndThroughTheFullSolve) {
  Rng rng(302);
  vemo_test::ExpectSameLockedAndFullSolutions(
      Flagged, Full, vemo_test::Irb2400LikePoe(),
      vemo_test::DhChain(vemo_test::Irb2400LikeDh(), false), rng, 20);
}

TEST(SphericalTwoParallel, HugeAndTinyAxesGiveTheUnitSolutions) {
  Rng frames(303);
  const JointConsts<6> turned = vemo_test::WithRandomFrames(vemo_test::IndustrialArm(0.1), frames);
  Rng rng(304);
  vemo_test::ExpectUnitSolutionsForScaledAxes(Plain, turned, vemo_test::IndustrialArm(0.1), rng);
}

}  // namespace

// Roots and candidates live in fixed lists: a solve allocates its result
// vector and nothing else.
TEST(SphericalTwoParallel, AllocatesOnlyItsResult) {
  Rng rng(41);
  const Tolerances tol;
  for (const auto& c : std::vector<vemo::JointConsts<6>>{vemo_test::IndustrialArm(), vemo_test::IndustrialArm(0.1), vemo_test::DhChain(vemo_test::Irb2400LikeDh(), false)}) {
    for (int trial = 0; trial < 30; ++trial) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng);
      const Pose T = vemo::fk<6>(c, q);
      const long news0 = alloc_probe::news.load();
      const long eigen0 = alloc_probe::eigen_mallocs.load();
      const auto sols = vemo::spherical_two_parallel_solve(c, T, tol, true, 15);
      EXPECT_EQ(alloc_probe::news.load() - news0, 1) << "q=" << Str(q);
      EXPECT_EQ(alloc_probe::eigen_mallocs.load(), eigen0);
      EXPECT_FALSE(sols.empty());
    }
  }
}

}  // namespace test_spherical_two_parallel
