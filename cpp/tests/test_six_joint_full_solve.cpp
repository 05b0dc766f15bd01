// The stage sequence of the six-joint full solves: limits, the rescue gate
// and what the rescue returns, then seed and cap; driven by a core that
// counts its calls and can be made to fail on the exact target.
#include "vemo_cpp/solvers/six_joint_full_solve.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "multistart.hpp"
#include "test_chains.hpp"
#include "test_util.hpp"
#include "vemo_cpp/parallel.hpp"
#include "vemo_cpp/solvers/three_parallel.hpp"

namespace test_six_joint_full_solve {

namespace {

using vemo::ArtifactParams;
using vemo::JointLimits;
using vemo::JointVec;
using vemo::Pose;
using vemo::Solution;

using CapGuard = vemo_test::ThreadCapGuard;

// The closed form as a core that finds nothing for `blind` itself, so only
// the rescue's perturbed targets see solutions.
struct BlindCore {
  const vemo::JointConsts<6>& c;
  Pose blind;
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> seeded{0};
  std::vector<Solution<6>> operator()(const Pose& Tp, const JointVec<6>* seed, bool) const {
    ++calls;
    if (seed != nullptr) ++seeded;
    if (Tp == blind) return {};
    return vemo::three_parallel_solve(c, Tp, vemo::Tolerances{}, true, 15);
  }
};

ArtifactParams<6> Options() {
  ArtifactParams<6> p{};
  p.allow_rescue = true;
  p.refinement_max_iters = 15;
  return p;
}

class FullSolve : public ::testing::Test {
 protected:
  vemo::JointConsts<6> c = vemo_test::UrLikeArm();
  JointVec<6> q = (JointVec<6>() << 0.4, -1.1, 1.3, -0.7, 0.9, 0.5).finished();
  Pose T = vemo::fk<6>(c, q);
};

TEST_F(FullSolve, RescueRunsWhenNothingSurvivedAndMarksItsSolutions) {
  for (std::uint32_t cap : {1u, 4u}) {
    CapGuard guard(cap);
    BlindCore core{c, T};
    ArtifactParams<6> p = Options();
    p.has_seed = true;  // the rescue never sees the seed
    p.q_seed = q;
    const auto sols = vemo::detail::six_joint_full_solve(core, c, JointLimits<6>{}, T, p);
    EXPECT_EQ(core.calls.load(), 17) << "cap " << cap;
    EXPECT_EQ(core.seeded.load(), 1);
    ASSERT_EQ(sols.size(), 8u);
    for (const auto& s : sols) {
      EXPECT_EQ(s.refinement, vemo::Refinement::Rescue);
      EXPECT_LE((vemo::fk<6>(c, s.q) - T).norm(), 1e-8);
    }
    // Ordered by the seed: the generating configuration comes first.
    EXPECT_TRUE(vemo_test::SameModTurns<6>(c, sols[0].q, q, 1e-6)) << vemo_test::Str(sols[0].q);
  }
}

TEST_F(FullSolve, RescueGate) {
  struct Case {
    const char* what;
    bool allow;
    double scale;  // of the target's translation
    bool blind;
    int calls;
  };
  const Case cases[] = {
      {"solutions found: no rescue", true, 1.0, false, 1},
      {"rescue not allowed", false, 1.0, true, 1},
      {"out of reach", true, 100.0, true, 1},
      {"allowed and within reach", true, 1.0, true, 17},
  };
  CapGuard guard(1);
  for (const Case& k : cases) {
    Pose target = T;
    target.block<3, 1>(0, 3) *= k.scale;
    BlindCore core{c, k.blind ? target : Pose(Pose::Zero())};
    ArtifactParams<6> p = Options();
    p.allow_rescue = k.allow;
    vemo::detail::six_joint_full_solve(core, c, JointLimits<6>{}, target, p);
    EXPECT_EQ(core.calls.load(), k.calls) << k.what;
  }
  Pose nan_target = T;
  nan_target(0, 3) = std::nan("");
  BlindCore core{c, nan_target};
  vemo::detail::six_joint_full_solve(core, c, JointLimits<6>{}, nan_target, Options());
  EXPECT_EQ(core.calls.load(), 1) << "a NaN distance fails the gate";
}

// The first core call gets the seed and slides into the limits only when
// they are respected and not merely wrapped; the rescue's calls get neither.
TEST_F(FullSolve, CoreSeesSeedAndLimitModeOnlyInTheFirstCall) {
  struct Call {
    bool seeded, limits;
  };
  struct RecordingCore {
    Pose blind;
    mutable std::mutex mu;
    mutable std::vector<Call> calls;
    std::vector<Solution<6>> operator()(const Pose& Tp, const JointVec<6>* seed,
                                        bool limits) const {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back({seed != nullptr, limits});
      (void)Tp;
      return {};
    }
  };
  const struct {
    bool respect, wrap_only, first_limits;
  } cases[] = {{false, false, false}, {true, false, true}, {true, true, false}};
  CapGuard guard(1);
  for (const auto& k : cases) {
    RecordingCore core{T, {}, {}};
    ArtifactParams<6> p = Options();
    p.respect_limits = k.respect;
    p.wrap_only = k.wrap_only;
    p.has_seed = true;
    p.q_seed = q;
    vemo::detail::six_joint_full_solve(core, c, JointLimits<6>{}, T, p);
    SCOPED_TRACE(std::string("respect ") + (k.respect ? "1" : "0") + " wrap " +
                 (k.wrap_only ? "1" : "0"));
    ASSERT_EQ(core.calls.size(), 17u);
    EXPECT_TRUE(core.calls[0].seeded);
    EXPECT_EQ(core.calls[0].limits, k.first_limits);
    for (std::size_t i = 1; i < core.calls.size(); ++i) {
      EXPECT_FALSE(core.calls[i].seeded) << i;
      EXPECT_FALSE(core.calls[i].limits) << i;
    }
  }
}

TEST_F(FullSolve, RescuedSolutionsAreStillLimited) {
  CapGuard guard(2);
  JointLimits<6> lim{};
  lim.present[1] = true;
  lim.lo[1] = q[1] - 0.05;
  lim.hi[1] = q[1] + 0.05;
  ArtifactParams<6> p = Options();
  p.respect_limits = true;
  BlindCore core{c, T};
  const auto sols = vemo::detail::six_joint_full_solve(core, c, lim, T, p);
  ASSERT_FALSE(sols.empty());
  EXPECT_LT(sols.size(), 8u);
  for (const auto& s : sols) {
    EXPECT_EQ(s.refinement, vemo::Refinement::Rescue);
    EXPECT_GE(s.q[1], lim.lo[1] - 1e-9);
    EXPECT_LE(s.q[1], lim.hi[1] + 1e-9);
  }
}

TEST_F(FullSolve, WrapOnlyAndLimitsOffKeepEverySolution) {
  JointLimits<6> lim{};
  lim.present[1] = true;
  lim.lo[1] = q[1] - 0.05;
  lim.hi[1] = q[1] + 0.05;
  for (const bool wrap_only : {false, true}) {
    ArtifactParams<6> p = Options();
    p.respect_limits = wrap_only;
    p.wrap_only = wrap_only;
    p.allow_rescue = false;
    EXPECT_EQ(vemo::three_parallel_artifact_solve(c, lim, T, p, vemo::Tolerances{}).size(), 8u);
  }
}

}  // namespace

}  // namespace test_six_joint_full_solve
