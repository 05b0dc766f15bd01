// Three-parallel closed form: round trips through forward kinematics, the
// solution count against an independent multi-start search, locked wrists,
// refinement and the parts of the chain it reads.
#include "alloc_probe.hpp"

#include "vemo_cpp/solvers/three_parallel.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <limits>
#include <vector>

#include "chain_forms.hpp"
#include "multistart.hpp"
#include "test_chains.hpp"
#include "test_util.hpp"

namespace test_three_parallel {

namespace {

using vemo::JointConsts;
using vemo::JointVec;
using vemo::Pose;
using vemo::Solution;
using vemo::Tolerances;
using vemo::Vec3;
namespace detail_k = vemo::detail;
using vemo_test::kPi;
using vemo_test::Rng;
using vemo_test::Str;

using vemo_test::AllReachAndDistinct;

std::vector<JointVec<6>> Qs(const std::vector<Solution<6>>& sols) { return vemo_test::Qs<6>(sols); }

// A random arm of the family in product-of-exponentials form: axes 2 to 4
// parallel (3 and 4 pointing either way), everything else random.
JointConsts<6> RandomThreeParallelArm(Rng& rng) {
  const Vec3 h2 = vemo_test::RandomUnit(rng);
  const double s3 = vemo_test::Uniform(rng, -1, 1) < 0 ? -1.0 : 1.0;
  const double s4 = vemo_test::Uniform(rng, -1, 1) < 0 ? -1.0 : 1.0;
  std::array<Vec3, 6> axes{vemo_test::RandomUnit(rng), h2, s3 * h2, s4 * h2,
                           vemo_test::RandomUnit(rng), vemo_test::RandomUnit(rng)};
  std::array<Vec3, 6> offsets;
  for (auto& o : offsets) o = 0.4 * vemo_test::RandomVector(rng, 0.2, 1);
  Pose tool = vemo_test::RandomPose(rng, 0.1);
  return vemo_test::PoeChain<6>(axes, offsets, tool);
}

class UrLike : public ::testing::TestWithParam<bool> {};

TEST_P(UrLike, RandomJointVectorsComeBack) {
  const JointConsts<6> c = vemo_test::UrLikeArm(GetParam());
  Rng rng(GetParam() ? 101 : 100);
  int eight = 0;
  for (int n = 0; n < 200; ++n) {
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(c, q);
    const auto sols = vemo::three_parallel_solve(c, T, Tolerances{}, false, 15);
    SCOPED_TRACE("q = " + Str(q));
    ASSERT_LE(sols.size(), 8u);
    EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
    EXPECT_TRUE(vemo_test::ContainsModTurns<6>(c, Qs(sols), q, 1e-6));
    for (const auto& s : sols) EXPECT_EQ(s.refinement, vemo::Refinement::None);
    eight += sols.size() == 8 ? 1 : 0;
  }
  // Most random poses of this arm have all eight configurations.
  EXPECT_GT(eight, 100);
}

TEST_P(UrLike, GenericPoseHasEightSolutions) {
  const JointConsts<6> c = vemo_test::UrLikeArm(GetParam());
  JointVec<6> q;
  q << 0.4, -1.1, 1.3, -0.7, 0.9, 0.5;
  const Pose T = vemo::fk<6>(c, q);
  std::vector<int> flags{7, 7};  // must be cleared: nothing is flagged
  const auto sols =
      vemo::three_parallel_solve_flagged(c, T, Tolerances{}, false, 15, 0.0, &flags);
  EXPECT_EQ(sols.size(), 8u);
  EXPECT_TRUE(flags.empty());
  EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
}

// The independent count: nothing a numerical multi-start search finds may be
// missing from the closed form.
TEST_P(UrLike, MultiStartFindsNothingMore) {
  const JointConsts<6> c = vemo_test::UrLikeArm(GetParam());
  Rng rng(GetParam() ? 201 : 200);
  for (int n = 0; n < 4; ++n) {
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(c, q);
    const auto sols = vemo::three_parallel_solve(c, T, Tolerances{}, false, 15);
    const auto found = vemo_test::MultiStartSolve<6>(c, T, 120, rng);
    SCOPED_TRACE("q = " + Str(q));
    EXPECT_FALSE(found.empty());
    for (const auto& f : found) {
      EXPECT_TRUE(vemo_test::ContainsModTurns<6>(c, Qs(sols), f, 1e-5)) << "missed " << Str(f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Trio, UrLike, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Reversed" : "Plain"; });

TEST(ThreeParallel, RandomArmsOfTheFamily) {
  Rng rng(300);
  for (int a = 0; a < 20; ++a) {
    const JointConsts<6> c = RandomThreeParallelArm(rng);
    for (int n = 0; n < 10; ++n) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng);
      const Pose T = vemo::fk<6>(c, q);
      const auto sols = vemo::three_parallel_solve(c, T, Tolerances{}, false, 15);
      SCOPED_TRACE("arm " + std::to_string(a) + ", q = " + Str(q));
      EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
      EXPECT_TRUE(vemo_test::ContainsModTurns<6>(c, Qs(sols), q, 1e-6));
    }
  }
}

TEST(ThreeParallel, RandomArmAgainstMultiStart) {
  Rng rng(301);
  for (int a = 0; a < 2; ++a) {
    const JointConsts<6> c = RandomThreeParallelArm(rng);
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(c, q);
    const auto sols = vemo::three_parallel_solve(c, T, Tolerances{}, false, 15);
    const auto found = vemo_test::MultiStartSolve<6>(c, T, 120, rng);
    SCOPED_TRACE("arm " + std::to_string(a) + ", q = " + Str(q));
    for (const auto& f : found) {
      EXPECT_TRUE(vemo_test::ContainsModTurns<6>(c, Qs(sols), f, 1e-5)) << "missed " << Str(f);
    }
  }
}

// Forward kinematics normalises the axes, so a chain given with non-unit
// axes is the same arm and must have the same solutions.
TEST(ThreeParallel, NonUnitAxesGiveTheSameSolutions) {
  const JointConsts<6> unit = vemo_test::UrLikeArm(true);
  JointConsts<6> scaled = unit;
  const double scale[6] = {2.0, 0.5, 3.0, 0.25, 1.7, 10.0};
  for (int i = 0; i < 6; ++i) scaled.axis[i] *= scale[i];
  Rng rng(400);
  for (int n = 0; n < 20; ++n) {
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(unit, q);
    ASSERT_TRUE(vemo_test::Near(vemo::fk<6>(scaled, q), T, 1e-12));
    const auto a = vemo::three_parallel_solve(unit, T, Tolerances{}, false, 15);
    const auto b = vemo::three_parallel_solve(scaled, T, Tolerances{}, false, 15);
    SCOPED_TRACE("q = " + Str(q));
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(AllReachAndDistinct(scaled, T, b));
    for (const auto& s : a) EXPECT_TRUE(vemo_test::ContainsModTurns<6>(unit, Qs(b), s.q, 1e-9));
  }
}

// Joint 5 at 0 turns the sixth axis onto h2: the wrist is locked and joint 6
// trades off against the trio.
TEST(ThreeParallel, LockedWristFlagsEverySolution) {
  const JointConsts<6> c = vemo_test::UrLikeArm();
  Rng rng(500);
  for (int n = 0; n < 20; ++n) {
    JointVec<6> q = vemo_test::RandomQ<6>(rng);
    q[4] = 0.0;
    const Pose T = vemo::fk<6>(c, q);
    std::vector<int> flags;
    const double q_free = 1.0;
    const auto sols =
        vemo::three_parallel_solve_flagged(c, T, Tolerances{}, true, 15, q_free, &flags);
    SCOPED_TRACE("q = " + Str(q));
    ASSERT_FALSE(sols.empty());
    EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
    ASSERT_EQ(flags.size(), sols.size());
    int free5 = 0;
    bool at_q_free = false;
    for (std::size_t i = 0; i < sols.size(); ++i) {
      ASSERT_TRUE(flags[i] == vemo::kNotFlagged || flags[i] == 5) << flags[i];
      if (flags[i] != 5) continue;
      ++free5;
      // Flagged roots sit at (or next to) the lock: sixth axis along h2.
      EXPECT_LE(std::abs(std::sin(sols[i].q[4])), 1e-4) << Str(sols[i].q);
      // The lock search probes joint 6 outwards from q_free in steps of 2 pi / 64.
      at_q_free = at_q_free ||
                  std::abs(std::remainder(sols[i].q[5] - q_free, 2 * kPi / 64)) <= 1e-12;
    }
    EXPECT_GT(free5, 0);
    EXPECT_TRUE(at_q_free);
    // Without a flag output (joint 6 starting at 0) as many roots come back.
    const auto plain = vemo::three_parallel_solve(c, T, Tolerances{}, true, 15);
    EXPECT_EQ(plain.size(), sols.size());
  }
}

// Joint 3 tilted off the parallel trio by `tilt` radians: the arm is just
// outside the family, so the closed form's candidates miss the pose and only
// refinement brings them onto it.
JointConsts<6> TiltedTrio(double tilt) {
  JointConsts<6> c = vemo_test::UrLikeArm();
  c.axis[2] = Eigen::AngleAxisd(tilt, Vec3::UnitX()) * c.axis[2];
  return c;
}

TEST(ThreeParallel, RefinementMendsAnArmJustOutsideTheFamily) {
  const JointConsts<6> c = TiltedTrio(1e-4);
  Rng rng(600);
  for (int n = 0; n < 20; ++n) {
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(c, q);
    SCOPED_TRACE("q = " + Str(q));
    const auto refined = vemo::three_parallel_solve(c, T, Tolerances{}, true, 15);
    EXPECT_FALSE(refined.empty());
    EXPECT_TRUE(AllReachAndDistinct(c, T, refined));
    for (const auto& s : refined) EXPECT_EQ(s.refinement, vemo::Refinement::Lm);
    EXPECT_TRUE(vemo_test::ContainsModTurns<6>(c, Qs(refined), q, 1e-6));
    EXPECT_TRUE(vemo::three_parallel_solve(c, T, Tolerances{}, false, 15).empty());
    EXPECT_TRUE(vemo::three_parallel_solve(c, T, Tolerances{}, true, 0).empty());
  }
}

// Refinement is tried only below a residual of 0.1: candidates that miss by
// more are dropped even where damped Newton steps would bring them onto T.
TEST(ThreeParallel, RefinementGateDropsCandidatesAtOrAboveOneTenth) {
  const JointConsts<6> base = vemo_test::UrLikeArm();
  const JointConsts<6> c = TiltedTrio(0.3);
  JointVec<6> q;
  q << 0.4, -1.1, 1.3, -0.7, 0.9, 0.5;
  const Pose T = vemo::fk<6>(c, q);
  // Joint 3's axis enters the closed form only through its sign relative to
  // h2, so its candidates for c are the solutions it finds for the untilted
  // arm.
  const auto cands = vemo::three_parallel_solve(base, T, Tolerances{}, false, 15);
  ASSERT_FALSE(cands.empty());
  bool refinable = false;
  for (const auto& s : cands) {
    ASSERT_GE((vemo::fk<6>(c, s.q) - T).norm(), 0.1) << Str(s.q);
    refinable = refinable || vemo::lm_refine<6>(c, s.q, T, 1e-7, 15, 5.0, 4, -1.0).has_value();
  }
  ASSERT_TRUE(refinable);
  EXPECT_TRUE(vemo::three_parallel_solve(c, T, Tolerances{}, true, 15).empty());
}

// A near miss is refined unless the closed form saw its elbow chord miss the
// links' range by more than the gate; the refinement gate on the residual
// still applies first. A NaN chord miss does not stop the refinement.
TEST(ThreeParallel, ChordMissGatesTheRefinementOfANearMiss) {
  const JointConsts<6> c = vemo_test::UrLikeArm();
  JointVec<6> q;
  q << 0.4, -1.1, 1.3, -0.7, 0.9, 0.5;
  const Pose T = vemo::fk<6>(c, q);
  const detail_k::ClosedFormChain k = detail_k::closed_form_chain(c);
  struct Case {
    const char* name;
    double nudge;       // added to joint 2 of the exact solution
    double chord_miss;  // what the closed form reports
    int expected;       // solutions kept
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"exact, whatever the miss", 0.0, 0.5, 1},
      {"near miss, chord in range", 1e-3, 0.0, 1},
      {"near miss, chord just within the gate", 1e-3, detail_k::kRefinableChordMiss, 1},
      {"near miss, chord beyond the gate", 1e-3, 2 * detail_k::kRefinableChordMiss, 0},
      {"near miss, chord miss not a number", 1e-3, nan, 1},
      {"beyond the residual gate", 0.3, 0.0, 0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    JointVec<6> start = q;
    start[1] += cs.nudge;
    detail_k::CandidateList cands;
    cands.push_back(detail_k::Candidate(start, {}, {}, 0u, cs.chord_miss));
    const auto sols = detail_k::verify_closed_form_candidates(k.plan, T, Tolerances{}, cands, {},
                                                              true, 15, 0.1, nullptr);
    ASSERT_EQ(static_cast<int>(sols.size()), cs.expected);
    if (cs.expected == 1) {
      EXPECT_LE(sols[0].fk_residual, 1e-7);
      EXPECT_EQ(sols[0].refinement,
                cs.nudge == 0.0 ? vemo::Refinement::None : vemo::Refinement::Lm);
    }
  }
}

// The verification's product for chains in product-of-exponentials form
// against the general forward kinematics: coordinate and general axes, a
// prismatic joint, zero offsets, and tools that are the identity, a
// translation or a rigid transform.
TEST(ThreeParallel, ProductOfExponentialsCheckMatchesForwardKinematics) {
  Rng rng(302);
  for (int trial = 0; trial < 240; ++trial) {
    std::array<Vec3, 6> axes, offsets;
    for (std::size_t i = 0; i < 6; ++i) {
      const int kind = static_cast<int>(vemo_test::Uniform(rng, 0.0, 4.0));
      axes[i] = kind < 3 ? Vec3::Unit(kind) * (vemo_test::Uniform(rng, -1, 1) < 0 ? -1.0 : 1.0)
                         : vemo_test::RandomUnit(rng);
      offsets[i] = vemo_test::Uniform(rng, 0, 1) < 0.2 ? Vec3::Zero()
                                                       : Vec3(0.5 * vemo_test::RandomUnit(rng));
    }
    Pose tool = vemo_test::RandomPose(rng, 0.2);
    if (trial % 3 == 1) tool.block<3, 3>(0, 0).setIdentity();
    if (trial % 3 == 2) tool.setIdentity();
    JointConsts<6> c = vemo_test::PoeChain<6>(axes, offsets, tool);
    if (trial % 4 == 3) c.type[static_cast<std::size_t>(trial % 6)] = vemo::JointType::Prismatic;
    const detail_k::FkPlan<6> plan = detail_k::fk_plan<6>(c);
    ASSERT_TRUE(plan.rigid && detail_k::planned_in_product_of_exponentials_form(plan));
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    vemo::detail::JointSinCos<6> sc;
    sc.update(c.type, q);
    SCOPED_TRACE("trial " + std::to_string(trial) + " q = " + Str(q));
    EXPECT_TRUE(vemo_test::Near(detail_k::fk_product_of_exponentials(plan, q, sc),
                                detail_k::fk_planned<6>(plan, q, sc), 1e-14));
  }
}

// The chord-miss gate only applies to arms that meet the closed form's
// assumptions to rounding: for a trio tilted off parallel, refinement from a
// least-squares elbow is what recovers some solutions. On these poses,
// applying the gate to the tilted arms loses one or two of the solutions
// listed (every one reaching the pose).
TEST(ThreeParallel, LeastSquaresElbowsOfATiltedTrioAreStillRefined) {
  struct Case {
    double tilt;
    std::array<double, 6> q;
    std::size_t solutions;
  };
  const Case cases[] = {
      {1e-4, {-0.16923848380937345, -1.6500309986965378, 0, 0.99964642024635264,
              -2.8759043912807392, -2.4151537594260986}, 6},
      {1e-3, {-1.8794621794199369, -1.7129588032618759, -0.02, -0.26042453249854969,
              0.0048662370465315519, -0.11951009030306503}, 4},
      {1e-2, {2.2635998411162133, 1.2542837675420424, -1.0332933870417302, -1.5914596696874161,
              -3.1347528877207975, -2.7186751589686105}, 4},
      {1e-2, {-2.6906448501100781, -1.2808011935919263, 0.03, -2.3431809822526022,
              0.0069230818540360062, 2.7997849453282244}, 3},
  };
  for (const Case& cs : cases) {
    const JointConsts<6> c = TiltedTrio(cs.tilt);
    const JointVec<6> q = Eigen::Map<const JointVec<6>>(cs.q.data());
    const Pose T = vemo::fk<6>(c, q);
    SCOPED_TRACE("tilt " + std::to_string(cs.tilt) + " q = " + Str(q));
    const auto sols = vemo::three_parallel_solve(c, T, Tolerances{}, true, 15);
    EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
    EXPECT_EQ(sols.size(), cs.solutions);
  }
}

TEST(ThreeParallel, UnreachableAndNonFiniteTargetsGiveNothing) {
  const JointConsts<6> c = vemo_test::UrLikeArm();
  Pose far = vemo_test::Translation(3.0, 0.0, 0.5);
  Pose nan = Pose::Identity();
  nan(0, 3) = std::numeric_limits<double>::quiet_NaN();
  for (const Pose& T : {far, nan}) {
    std::vector<int> flags{5};
    EXPECT_TRUE(
        vemo::three_parallel_solve_flagged(c, T, Tolerances{}, true, 15, 0.0, &flags).empty());
    EXPECT_TRUE(flags.empty());
  }
}

// The reach bound turns away only what cannot verify: a fully stretched
// arm (every offset in one line) is solved at its reach, a target 1e-5
// beyond it is not, and a chain with a prismatic joint is never turned away
// by it. Far targets also clear the flags.
TEST(ThreeParallel, ReachBoundKeepsTheStretchedArm) {
  // Axes z, y, y, y, z, y; all offsets along x, so q = 0 stretches the arm.
  JointConsts<6> c = vemo_test::UrLikeArm();
  const std::array<Vec3, 6> axes = {Vec3::UnitZ(), Vec3::UnitY(), Vec3::UnitY(),
                                    Vec3::UnitY(), Vec3::UnitZ(), Vec3::UnitY()};
  const double len[6] = {0.1, 0.2, 0.4, 0.35, 0.1, 0.08};
  for (std::size_t i = 0; i < 6; ++i) {
    c.axis[i] = axes[i];
    c.t_left[i] = vemo_test::Translation(i == 0 ? 0.0 : len[i - 1], 0.0, i == 0 ? 0.1 : 0.0);
    c.t_right[i] = Pose::Identity();
  }
  c.t_right[5] = vemo_test::Translation(len[5], 0.0, 0.0);
  const Pose stretched = vemo::fk<6>(c, JointVec<6>::Zero());
  const detail_k::ClosedFormChain k = detail_k::closed_form_chain(c);
  EXPECT_FALSE(detail_k::beyond_reach(k, c, stretched));
  Pose beyond = stretched;
  beyond(0, 3) += 1e-5;
  EXPECT_TRUE(detail_k::beyond_reach(k, c, beyond));
  std::vector<int> flags{5};
  EXPECT_TRUE(
      vemo::three_parallel_solve_flagged(c, beyond, Tolerances{}, true, 15, 0.0, &flags).empty());
  EXPECT_TRUE(flags.empty());
  JointConsts<6> prismatic = c;
  prismatic.type[2] = vemo::JointType::Prismatic;
  EXPECT_FALSE(detail_k::beyond_reach(detail_k::closed_form_chain(prismatic), prismatic, beyond));
  // Every reachable pose of the test arm stays in reach.
  const JointConsts<6> ur = vemo_test::UrLikeArm();
  const detail_k::ClosedFormChain ku = detail_k::closed_form_chain(ur);
  Rng rng(31);
  for (int i = 0; i < 500; ++i) {
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    EXPECT_FALSE(detail_k::beyond_reach(ku, ur, vemo::fk<6>(ur, q))) << Str(q);
  }
}

TEST(ThreeParallel, TrioReferenceSigns) {
  const Vec3 y = Vec3::UnitY();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Vec3 h3, h4;
    int s2, s3;
  } cases[] = {
      {y, y, 1, 1},
      {-y, -y, -1, -1},
      {-y, y, -1, 1},
      {Vec3::UnitX(), -0.5 * y, 1, -1},  // orthogonal counts as same way
      {Vec3(nan, 0, 0), y, -1, 1},
  };
  for (const Case& k : cases) {
    const std::array<Vec3, 6> axes{Vec3::UnitZ(), y, k.h3, k.h4, Vec3::UnitZ(), y};
    const auto [s2, s3] = vemo::detail::trio_reference_signs(axes);
    EXPECT_EQ(s2, k.s2) << Str(k.h3);
    EXPECT_EQ(s3, k.s3) << Str(k.h4);
  }
}

}  // namespace

namespace {

// An axis-aligned arm at a locked-wrist pose whose subproblem-6 conics meet
// in pairs of points sharing a coordinate: the closed form itself must find
// the pose, without the rescue.
TEST(ThreeParallel, LockedPoseWithSymmetricConicsIsSolvedDirectly) {
  using vemo::Vec3;
  const auto c = vemo_test::PoeChain<6>(
      {Vec3::UnitZ(), -Vec3::UnitY(), -Vec3::UnitY(), Vec3::UnitY(), -Vec3::UnitZ(),
       -Vec3::UnitX()},
      {Vec3(0, 0, -0.39389432708832101), Vec3(0, 0, -0.093939972260524474),
       Vec3(0.36559956035116314, 0, 0), Vec3(0, 0, -0.18381939092055294), Vec3::Zero(),
       Vec3(0, -0.20934638359948943, 0)});
  JointVec<6> q;
  q << -kPi, kPi / 2, -0.088039136843825805, 0.0, kPi / 2, 1.1369649160934383;
  const Pose T = vemo::fk<6>(c, q);
  const auto sols = vemo::three_parallel_solve(c, T, Tolerances{}, false, 15);
  ASSERT_FALSE(sols.empty());
  EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
}

}  // namespace

namespace {

using vemo_test::ContainsModTurns;
using vemo_test::SameSolutionSet;

std::vector<Solution<6>> Plain(const JointConsts<6>& c, const Pose& T) {
  return vemo::three_parallel_solve(c, T, Tolerances{}, false, 15);
}

std::vector<Solution<6>> Flagged(const JointConsts<6>& c, const Pose& T, double q_free,
                                 std::vector<int>* flags) {
  return vemo::three_parallel_solve_flagged(c, T, Tolerances{}, true, 15, q_free, flags);
}

std::vector<Solution<6>> Full(const JointConsts<6>& c, const Pose& T) {
  vemo::ArtifactParams<6> p;
  p.allow_rescue = true;
  p.refinement_max_iters = 15;
  return vemo::three_parallel_artifact_solve(c, vemo::JointLimits<6>{}, T, p, Tolerances{});
}

// The UR5e written as DH link transforms in t_right or in t_left, or with
// its frames turned at random, has the same forward kinematics as its
// product-of-exponentials form, and so the same solutions.
TEST(ThreeParallel, ChainsInEveryFormGiveTheSameSolutions) {
  Rng frames(700);
  const JointConsts<6> poe = vemo_test::Ur5ePoe();
  const JointConsts<6> dh = vemo_test::DhChain(vemo_test::Ur5eDh(), false);
  const std::vector<vemo_test::ChainForm> forms{
      {"DH in t_right", dh},
      {"DH in t_left", vemo_test::DhChain(vemo_test::Ur5eDh(), true)},
      {"turned frames", vemo_test::WithRandomFrames(poe, frames)},
      {"DH with turned frames", vemo_test::WithRandomFrames(dh, frames)},
  };
  Rng rng(701);
  vemo_test::ExpectSameSolutionsInEveryForm(Plain, poe, forms, rng, 200);
}

// Random arms of the family with every frame turned: the closed form on the
// turned chain finds what it finds on the product-of-exponentials one.
TEST(ThreeParallel, RandomArmsWithTurnedFrames) {
  Rng rng(702);
  for (int a = 0; a < 10; ++a) {
    const JointConsts<6> poe = RandomThreeParallelArm(rng);
    const JointConsts<6> c = vemo_test::WithRandomFrames(poe, rng);
    for (int n = 0; n < 10; ++n) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng);
      const Pose T = vemo::fk<6>(c, q);
      SCOPED_TRACE("arm " + std::to_string(a) + ", q = " + Str(q));
      const auto sols = vemo::three_parallel_solve(c, T, Tolerances{}, false, 15);
      EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
      EXPECT_TRUE(ContainsModTurns<6>(c, Qs(sols), q, 1e-6));
      EXPECT_TRUE(SameSolutionSet(poe, vemo::three_parallel_solve(poe, T, Tolerances{}, false, 15),
                                  sols, 1e-8));
    }
  }
}

TEST(ThreeParallel, DhChainAtALockedWristAndThroughTheFullSolve) {
  Rng rng(703);
  vemo_test::ExpectSameLockedAndFullSolutions(Flagged, Full, vemo_test::Ur5ePoe(),
                                              vemo_test::DhChain(vemo_test::Ur5eDh(), false), rng, 20);
}

TEST(ThreeParallel, HugeAndTinyAxesGiveTheUnitSolutions) {
  Rng rng(704);
  const JointConsts<6> general = RandomThreeParallelArm(rng);
  vemo_test::ExpectUnitSolutionsForScaledAxes(Plain, general, vemo_test::UrLikeArm(true), rng);
}

}  // namespace

namespace {

// An arm of the family whose wrist locks both ways: h5 normal to h2 and
// h6 = R(h5, -beta) h2, so that joint 5 at beta turns the sixth axis onto h2
// and at beta + pi onto -h2.
JointConsts<6> LockableThreeParallelArm(Rng& rng) {
  const Vec3 h2 = vemo_test::RandomUnit(rng);
  const Vec3 r = vemo_test::RandomUnit(rng);
  const Vec3 h5 = (r - r.dot(h2) * h2).normalized();
  const Vec3 h6 = Eigen::AngleAxisd(-vemo_test::Uniform(rng, -kPi, kPi), h5) * h2;
  const double s3 = vemo_test::Uniform(rng, -1, 1) < 0 ? -1.0 : 1.0;
  const double s4 = vemo_test::Uniform(rng, -1, 1) < 0 ? -1.0 : 1.0;
  std::array<Vec3, 6> axes{vemo_test::RandomUnit(rng), h2, s3 * h2, s4 * h2, h5, h6};
  std::array<Vec3, 6> offsets;
  for (auto& o : offsets) o = 0.4 * vemo_test::RandomVector(rng, 0.2, 1);
  return vemo_test::PoeChain<6>(axes, offsets, vemo_test::RandomPose(rng, 0.1));
}

// Joint axes at q from the spatial Jacobian: the unit direction of joint i
// and the point of its axis line nearest the base origin.
Vec3 AxisDirection(const JointConsts<6>& c, const JointVec<6>& q, int i) {
  return vemo::spatial_jacobian<6>(c, q).block<3, 1>(3, i).normalized();
}
Vec3 AxisPoint(const JointConsts<6>& c, const JointVec<6>& q, int i) {
  const auto J = vemo::spatial_jacobian<6>(c, q);
  return J.block<3, 1>(3, i).normalized().cross(J.block<3, 1>(0, i));
}

// The angle about the unit axis k that turns u onto the direction of w (both
// normal to k).
double TurnOnto(const Vec3& k, const Vec3& u, const Vec3& w) {
  return std::atan2(k.dot(u.cross(w)), u.dot(w));
}

// Joint 3 that stretches the elbow (joint 4's axis in line with those of
// joints 2 and 3, beyond joint 3), plus `extra`.
void SetElbow(const JointConsts<6>& c, JointVec<6>& q, double extra) {
  q[2] = 0.0;
  const Vec3 c2 = AxisPoint(c, q, 1), c3 = AxisPoint(c, q, 2), c4 = AxisPoint(c, q, 3);
  q[2] = TurnOnto(AxisDirection(c, q, 2), c4 - c3, c3 - c2) + extra;
}

// Joint 5 that turns the sixth axis onto s times the second.
void SetLock(const JointConsts<6>& c, JointVec<6>& q, double s) {
  q[4] = 0.0;
  q[4] = TurnOnto(AxisDirection(c, q, 4), AxisDirection(c, q, 5), s * AxisDirection(c, q, 1));
}

// Joint 4 that puts joint 6's axis in line with those of joints 2 and 4, on
// the far side of joint 4 (s = +1) or back towards joint 2 (s = -1).
void SetInLine(const JointConsts<6>& c, JointVec<6>& q, double s) {
  q[3] = 0.0;
  const Vec3 c2 = AxisPoint(c, q, 1), c4 = AxisPoint(c, q, 3), c6 = AxisPoint(c, q, 5);
  q[3] = TurnOnto(AxisDirection(c, q, 3), c6 - c4, s * (c4 - c2));
}

// A locked wrist on arms whose axes lie at no special angles: the two curves
// of subproblem 6 only touch at the lock, yet the continuum must be found,
// with the pose's own joints 1 and 5 and joint 6 free.
TEST(ThreeParallel, LockedWristOfLockableArms) {
  Rng rng(711);
  for (int a = 0; a < 6; ++a) {
    const JointConsts<6> c = LockableThreeParallelArm(rng);
    for (int n = 0; n < 10; ++n) {
      JointVec<6> q = vemo_test::RandomQ<6>(rng);
      SetLock(c, q, n % 2 == 0 ? 1.0 : -1.0);
      const Pose T = vemo::fk<6>(c, q);
      SCOPED_TRACE("arm " + std::to_string(a) + ", q = " + Str(q));
      std::vector<int> flags;
      const auto sols = Flagged(c, T, q[5], &flags);
      EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
      bool found = false;
      for (std::size_t i = 0; i < flags.size(); ++i) {
        const JointVec<6> gap = vemo_test::TurnDiff<6>(c, sols[i].q, q);
        found = found || (flags[i] == 5 && std::abs(gap[0]) <= 1e-6 && std::abs(gap[4]) <= 1e-6);
      }
      EXPECT_TRUE(found);
    }
  }
}

// Elbow straight or folded on a locked wrist. The continuum of the lock then
// closes the elbow only on a short arc, or at a single point when joint 6's
// axis lies in line with those of joints 2 and 4: the closed form and the
// full solve must still find the pose. Nothing the multi-start search finds
// may be missing: each of its solutions comes back, or lies on the
// continuum of a flagged root (the same joints 1 and 5). Where it finds no
// continuum, the pose's own joint vector comes back.
TEST(ThreeParallel, CompoundSingularitiesAgainstMultiStart) {
  Rng rng(710);
  std::vector<std::pair<std::string, JointConsts<6>>> arms{
      {"UR-like", vemo_test::UrLikeArm(false)},
      {"UR-like reversed", vemo_test::UrLikeArm(true)},
      {"UR5e DH", vemo_test::DhChain(vemo_test::Ur5eDh(), false)}};
  for (int a = 0; a < 3; ++a) {
    arms.push_back({"lockable " + std::to_string(a), LockableThreeParallelArm(rng)});
  }
  int isolated = 0;
  for (const auto& [name, c] : arms) {
    for (const double elbow : {0.0, kPi}) {
      for (const double lock : {1.0, -1.0}) {
        for (const double in_line : {1.0, -1.0, 0.0}) {
          JointVec<6> q = vemo_test::RandomQ<6>(rng);
          SetElbow(c, q, elbow);
          SetLock(c, q, lock);
          if (in_line != 0.0) SetInLine(c, q, in_line);
          const Pose T = vemo::fk<6>(c, q);
          SCOPED_TRACE(name + ", q = " + Str(q));
          std::vector<int> flags;
          const auto sols = Flagged(c, T, 0.0, &flags);
          const auto full = Full(c, T);
          ASSERT_FALSE(sols.empty());
          EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
          EXPECT_FALSE(full.empty());
          bool on_continuum = false;
          for (const auto& f : vemo_test::MultiStartSolve<6>(c, T, 12, rng)) {
            if (ContainsModTurns<6>(c, Qs(sols), f, 1e-3)) continue;
            bool member = false;
            for (std::size_t i = 0; i < flags.size(); ++i) {
              const JointVec<6> gap = vemo_test::TurnDiff<6>(c, sols[i].q, f);
              member = member || (flags[i] == 5 && std::abs(gap[0]) <= 1e-3 &&
                                  std::abs(gap[4]) <= 1e-3);
            }
            EXPECT_TRUE(member) << "missed " << Str(f);
            on_continuum = true;
          }
          if (on_continuum) continue;
          ++isolated;
          EXPECT_TRUE(ContainsModTurns<6>(c, Qs(sols), q, 1e-6));
          EXPECT_TRUE(ContainsModTurns<6>(c, Qs(full), q, 1e-6));
        }
      }
    }
  }
  // The sweep reaches the single-point continua too.
  EXPECT_GT(isolated, 5);
}

// The first compound pose seen: elbow straight, wrist locked, joint 6's axis
// in line with those of joints 2 and 4.
TEST(ThreeParallel, StraightElbowOnALockedWristComesBack) {
  const JointConsts<6> c = vemo_test::UrLikeArm();
  JointVec<6> q;
  q << 2.5, 0.7, 0.0, -kPi / 2, 0.0, 0.8;
  const Pose T = vemo::fk<6>(c, q);
  for (const auto& sols : {Plain(c, T), Full(c, T)}) {
    EXPECT_TRUE(AllReachAndDistinct(c, T, sols));
    EXPECT_TRUE(ContainsModTurns<6>(c, Qs(sols), q, 1e-6));
  }
}

}  // namespace

// Roots and candidates live in fixed lists: a solve allocates its result
// vector and nothing else.
TEST(ThreeParallel, AllocatesOnlyItsResult) {
  Rng rng(41);
  const Tolerances tol;
  for (const auto& c : std::vector<vemo::JointConsts<6>>{vemo_test::UrLikeArm(), vemo_test::UrLikeArm(true), vemo_test::DhChain(vemo_test::Ur5eDh(), false)}) {
    for (int trial = 0; trial < 30; ++trial) {
      const JointVec<6> q = vemo_test::RandomQ<6>(rng);
      const Pose T = vemo::fk<6>(c, q);
      const long news0 = alloc_probe::news.load();
      const long eigen0 = alloc_probe::eigen_mallocs.load();
      const auto sols = vemo::three_parallel_solve(c, T, tol, true, 15);
      EXPECT_EQ(alloc_probe::news.load() - news0, 1) << "q=" << Str(q);
      EXPECT_EQ(alloc_probe::eigen_mallocs.load(), eigen0);
      EXPECT_FALSE(sols.empty());
    }
  }
}

}  // namespace test_three_parallel
