// General SRS closed form: subproblem 4 with both roots, round trips on the
// general-axes test arm, agreement with the canonical closed form on the
// canonical arms, and the reach edges.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "srs_arms.hpp"
#include "srs_checks.hpp"
#include "test_util.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"
#include "vemo_cpp/solvers/srs_general.hpp"

namespace test_srs_general {

namespace {

using vemo::JointVec;
using vemo::Mat3;
using vemo::Pose;
using vemo::Solution;
using vemo::Vec3;
using vemo_test::kPi;
using vemo_test::Near;
using vemo_test::SrsArm;
using vemo_test::Str;

using Sols = std::vector<Solution<7>>;

using vemo_test::SrsSame;
using vemo_test::WrapTurn;

int Find(const Sols& sols, const JointVec<7>& q, double tol = 1e-6) {
  return vemo_test::FindSrs(sols, q, tol);
}

// Every solution reaches T, carries its residual, and no two coincide
// modulo whole turns.
::testing::AssertionResult ValidSet(const SrsArm& arm, const Pose& T, const Sols& sols,
                                    double keep = 1e-5) {
  return vemo_test::ValidSrsSet(arm, T, sols, keep, vemo::Refinement::None, 2 * kPi);
}

Sols Solve(const SrsArm& arm, const Pose& T, double slack = 0.0, double keep = 1e-5) {
  return vemo::srs_general_solve(arm.c, arm.s, T, slack, keep);
}

// On the general-axes arm: every solution reaches T, and q moved onto a
// swivel sample is among them.
TEST(SrsGeneralSolve, GeneralArmRoundTrips) {
  const SrsArm arm = vemo_test::LoadSrsArm("general");
  vemo_test::Rng rng(23);
  for (int t = 0; t < 30; ++t) {
    JointVec<7> q = vemo_test::RandomQ<7>(rng);
    const Pose T = vemo::fk<7>(arm.c, q);
    const double psi0 = vemo_test::SwivelAngle(arm, q);
    const int n = static_cast<int>(std::lround((psi0 + kPi) / (kPi / 8))) % 16;
    ASSERT_TRUE(vemo_test::MoveToSwivel(arm, q, vemo::srs_detail::swivel_sample(n))) << Str(q);
    const Sols sols = Solve(arm, T);
    ASSERT_TRUE(ValidSet(arm, T, sols)) << Str(q);
    EXPECT_EQ(sols.size(), 128u) << Str(q);
    EXPECT_GE(Find(sols, q), 0) << "missing " << Str(q);
  }
}

// On the canonical arms the general path finds the canonical set.
TEST(SrsGeneralSolve, CanonicalArmsGiveTheCanonicalSet) {
  vemo_test::Rng rng(29);
  for (const char* name : {"iiwa", "tooled"}) {
    const SrsArm arm = vemo_test::LoadSrsArm(name);
    for (int t = 0; t < 15; ++t) {
      const JointVec<7> q = vemo_test::RandomQ<7>(rng);
      const Pose T = vemo::fk<7>(arm.c, q);
      const Sols general = Solve(arm, T);
      const Sols canonical = vemo::srs_canonical_solve(arm.c, arm.s, T, 0.0, 1e-5);
      ASSERT_TRUE(ValidSet(arm, T, general)) << name << " " << Str(q);
      ASSERT_EQ(general.size(), canonical.size()) << name << " " << Str(q);
      for (const Solution<7>& s : canonical) {
        EXPECT_GE(Find(general, s.q, 1e-7), 0) << name << " " << Str(s.q);
      }
    }
  }
}

TEST(SrsGeneralSolve, ReachEdges) {
  for (const char* name : {"iiwa", "general"}) {
    const SrsArm arm = vemo_test::LoadSrsArm(name);
    const double far = arm.s.l_se + arm.s.l_ew;
    EXPECT_TRUE(Solve(arm, vemo_test::TargetAtDistance(arm, 0.0), 0.08, 1e9).empty()) << name;
    EXPECT_TRUE(Solve(arm, vemo_test::TargetAtDistance(arm, far + 1e-3), 0.0, 1e9).empty()) << name;
    EXPECT_TRUE(Solve(arm, vemo_test::TargetAtDistance(arm, far + 0.09), 0.08, 1e9).empty()) << name;
    // Just beyond reach with slack: the elbow equation is clamped onto the
    // band, the two roots coincide up to a whole turn, and one candidate per
    // configuration survives the wrapped merge.
    const Pose T = vemo_test::TargetAtDistance(arm, far + 1e-3);
    const Sols sols = Solve(arm, T, 0.08, 1e9);
    EXPECT_FALSE(sols.empty()) << name;
    EXPECT_TRUE(ValidSet(arm, T, sols, 1e9)) << name;
    // One elbow angle (the stretched one) modulo whole turns, so at most the
    // four shoulder and wrist pairs per sample.
    EXPECT_LE(sols.size(), 64u) << name;
    for (const Solution<7>& s : sols) {
      EXPECT_LE(std::abs(WrapTurn(s.q[3] - sols.front().q[3])), 1e-9) << name << " " << Str(s.q);
      EXPECT_LE(std::abs(s.q[3]), 2 * kPi);
    }
  }
}

// An elbow index other than 3 builds the elbow from another axis: nothing is
// raised and whatever comes back reaches the target.
TEST(SrsGeneralSolve, OtherElbowIndexReturnsOnlyVerifiedSolutions) {
  vemo_test::Rng rng(31);
  SrsArm arm = vemo_test::LoadSrsArm("general");
  for (const int e : {0, 2, 4, 6}) {
    arm.s.elbow_index = e;
    for (int t = 0; t < 5; ++t) {
      const Pose T = vemo::fk<7>(arm.c, vemo_test::RandomQ<7>(rng));
      EXPECT_TRUE(ValidSet(arm, T, Solve(arm, T))) << e;
      EXPECT_TRUE(ValidSet(arm, T, Solve(arm, T, 0.08, 1e-5))) << e;
    }
  }
}

}  // namespace

}  // namespace test_srs_general
