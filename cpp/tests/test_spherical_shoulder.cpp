// The spherical-shoulder full solve and its in-limits searches: limits,
// in-limits resolution, limit contacts, the seeded shortcut and the rescue,
// on the builder's arms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "multistart.hpp"
#include "shoulder_arms_fixture.hpp"
#include "spherical_shoulder_arms.hpp"
#include "test_util.hpp"
#include "vemo_cpp/solvers/spherical_shoulder.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/in_limits.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/reach.hpp"

namespace test_spherical_shoulder {

namespace {

using vemo::JointVec;
using vemo::Pose;
using vemo::Vec3;
using vemo::sh_detail::Coef;
using vemo::sh_detail::Q7;
using namespace vemo_test;

using vemo_test::kNaN;

vemo::ArtifactParams<7> Options(int respect_limits = 1) {
  vemo::ArtifactParams<7> p{};
  p.respect_limits = respect_limits != 0;
  p.wrap_only = respect_limits == 2;
  p.max_solutions = -1;
  p.allow_rescue = false;
  p.refinement_max_iters = 15;
  p.enumerate_windings = false;
  return p;
}

vemo::JointLimits<7> Limits(const vemo::ShLimits& l, std::initializer_list<int> joints) {
  vemo::JointLimits<7> lim{};
  for (int j : joints) {
    lim.lo[j] = l[static_cast<std::size_t>(j)][0];
    lim.hi[j] = l[static_cast<std::size_t>(j)][1];
    lim.present[j] = true;
  }
  return lim;
}

// Every solution reaches T (residual recomputed here) and lies inside the
// present limits after whole turns, within `slack`.
::testing::AssertionResult ReachAndInside(const vemo::JointConsts<7>& c, const Pose& T,
                                          const vemo::JointLimits<7>& lim,
                                          const std::vector<vemo::Solution<7>>& sols,
                                          double slack = 1e-9) {
  for (const auto& s : sols) {
    const double r = (vemo::fk<7>(c, s.q) - T).norm();
    if (!(r <= 1e-8)) return ::testing::AssertionFailure() << Str(s.q) << " residual " << r;
    for (int i = 0; i < 7; ++i) {
      if (!lim.present[i]) continue;
      if (!(lim.lo[i] - slack <= s.q[i] && s.q[i] <= lim.hi[i] + slack)) {
        return ::testing::AssertionFailure() << Str(s.q) << " joint " << i << " outside ["
                                             << lim.lo[i] << ", " << lim.hi[i] << "]";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class ShoulderSolve : public ShoulderArms {
 protected:
  // A configuration whose joint 7 is one of the core's samples, for a target
  // whose elbow is reachable all round.
  JointVec<7> SampledQ(Rng& rng) {
    for (;;) {
      JointVec<7> q = RandomQ<7>(rng);
      q[6] = -kPi + (static_cast<int>(Uniform(rng, 0, 15)) % 15) * (2 * kPi) / 15;
      const auto iv = vemo::sh_detail::reachable_intervals(arm.sh.coef, vemo::fk<7>(arm.c, q).inverse(),
                                                           -kPi, kPi);
      if (iv.size() == 1 && iv[0][0] == -kPi && iv[0][1] == kPi) return q;
    }
  }
};

TEST_P(ShoulderSolve, WithoutLimitsEverySolutionReachesAndQIsAmongThem) {
  Rng rng(31);
  for (int it = 0; it < 8; ++it) {
    const JointVec<7> q = SampledQ(rng);
    const Pose T = vemo::fk<7>(arm.c, q);
    for (const bool polished : {false, true}) {
      const auto sols =
          vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, {}, T, Options(0), polished);
      EXPECT_TRUE(ReachAndInside(arm.c, T, {}, sols)) << Str(q);
      EXPECT_TRUE(ContainsModTurns<7>(arm.c, Qs<7>(sols), q, 1e-8)) << Str(q);
      for (const auto& s : sols) {
        EXPECT_EQ(s.refinement, polished ? vemo::Refinement::Lm : vemo::Refinement::None);
      }
    }
  }
}

// Joint 7 in [0.5, 1.0]: the plain search stays in that range; the polished
// one samples the whole circle and drops what lies outside.
TEST_P(ShoulderSolve, ResolveKeepsJointSevenInItsRange) {
  Rng rng(32);
  vemo::ShLimits limits;
  for (auto& l : limits) l = {-kPi, kPi};
  limits[6] = {0.5, 1.0};
  int nonempty = 0;
  for (int it = 0; it < 6; ++it) {
    JointVec<7> q = RandomQ<7>(rng);
    q[6] = 0.75;
    const Pose T = vemo::fk<7>(arm.c, q);
    const auto plain = vemo::spherical_shoulder_resolve_in_limits(arm.c, arm.sh, T, limits);
    const auto pol = vemo::spherical_shoulder_polished_resolve_in_limits(arm.c, arm.sh, T, limits);
    nonempty += !plain.empty();
    for (const auto* sols : {&plain, &pol}) {
      for (const auto& s : *sols) {
        EXPECT_GE(s.q[6], 0.5 - 1e-9) << Str(q);
        EXPECT_LE(s.q[6], 1.0 + 1e-9) << Str(q);
        EXPECT_LE((vemo::fk<7>(arm.c, s.q) - T).norm(), 1e-10);
        for (int i = 0; i < 6; ++i) EXPECT_LE(std::abs(s.q[i]), kPi + 1e-9) << Str(s.q);
      }
    }
    for (const auto& s : plain) EXPECT_EQ(s.refinement, vemo::Refinement::None);
    for (const auto& s : pol) EXPECT_EQ(s.refinement, vemo::Refinement::Lm);
    for (std::size_t i = 0; i < pol.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(SameModTurns<7>(arm.c, pol[i].q, pol[j].q, 1e-3));
    }
  }
  EXPECT_EQ(nonempty, 6);
}

// Joint 7's range placed about 1e7 rad out (1.6 million turns), where
// neighbouring doubles lie more than the searches' bisection widths apart:
// both searches end, and what they return reaches the target inside the
// limits (they used to loop for ever or refuse the refinement there).
TEST_P(ShoulderSolve, JointSevenRangeManyTurnsOutIsSearched) {
  Rng rng(39);
  const JointVec<7> q = SampledQ(rng);
  const Pose T = vemo::fk<7>(arm.c, q);
  const double far = q[6] + 1.6e6 * kTwoPi;
  vemo::ShLimits l;
  for (auto& x : l) x = {-kPi, kPi};
  l[6] = {far + 0.3, far + 0.6};
  const vemo::JointLimits<7> lim = Limits(l, {6});
  for (const bool polished : {false, true}) {
    const auto sols = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, lim, T, Options(), polished);
    EXPECT_TRUE(ReachAndInside(arm.c, T, lim, sols)) << Str(q);
  }
}

// Joint 7's pair inverted far out ({1e7, 2.9}, {1e10, 2.9}): nothing lies
// inside, and the search over that pair, whose samples lie where
// neighbouring doubles are more than the slot boundaries' 1e-10 bisection
// width apart, ends with nothing (that bisection used to loop for ever).
TEST_P(ShoulderSolve, InvertedJointSevenPairFarOutGivesNothing) {
  Rng rng(39);
  const JointVec<7> q = SampledQ(rng);
  const Pose T = vemo::fk<7>(arm.c, q);
  vemo::ShLimits l;
  for (auto& x : l) x = {-kPi, kPi};
  for (const double lo : {1e7, 1e10}) {
    l[6] = {lo, 2.9};
    const vemo::JointLimits<7> lim = Limits(l, {6});
    for (const bool polished : {false, true}) {
      EXPECT_TRUE(vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, lim, T, Options(), polished).empty())
          << Str(q) << " lo " << lo;
    }
  }
}

// A joint limited to [pi/2, 3pi/2] while the solution has it at -pi + 0.1:
// both searches keep the solution, one whole turn up.
TEST_P(ShoulderSolve, PolishedResolveShiftsByWholeTurnsBeforeTheLimitTest) {
  Rng rng(33);
  JointVec<7> q = SampledQ(rng);
  q[2] = -kPi + 0.1;
  const Pose T = vemo::fk<7>(arm.c, q);
  vemo::ShLimits limits;
  for (auto& l : limits) l = {-kPi, kPi};
  limits[2] = {kPi / 2, 3 * kPi / 2};
  JointVec<7> up = q;
  up[2] += 2 * kPi;
  for (const bool polished : {false, true}) {
    const auto sols = polished
                          ? vemo::spherical_shoulder_polished_resolve_in_limits(arm.c, arm.sh, T, limits)
                          : vemo::spherical_shoulder_resolve_in_limits(arm.c, arm.sh, T, limits);
    ASSERT_FALSE(sols.empty());
    for (const auto& s : sols) {
      EXPECT_GE(s.q[2], kPi / 2 - 1e-9);
      EXPECT_LE(s.q[2], 3 * kPi / 2 + 1e-9);
    }
    if (polished) {
      // The core samples joint 7 at q's own value, so q itself is a row.
      bool found = false;
      for (const auto& s : sols) found = found || (s.q - up).cwiseAbs().maxCoeff() <= 1e-8;
      EXPECT_TRUE(found) << Str(up);
    }
  }
}

// Limits that no core sample meets but an arc of the self-motion does: the
// full solve returns solutions from the in-limits search, inside every limit.
TEST_P(ShoulderSolve, InLimitsSearchFindsWhatTheSamplesMiss) {
  Rng rng(34);
  int checked = 0;
  for (int it = 0; it < 6; ++it) {
    JointVec<7> q = RandomQ<7>(rng);
    q[6] = 0.8;  // between the samples 0.628 and 1.047
    const Pose T = vemo::fk<7>(arm.c, q);
    vemo::ShLimits l;
    for (int i = 0; i < 7; ++i) l[static_cast<std::size_t>(i)] = {q[i] - 0.4, q[i] + 0.4};
    l[6] = {0.7, 0.95};
    const vemo::JointLimits<7> lim = Limits(l, {0, 1, 2, 3, 4, 5, 6});
    const auto core = vemo::spherical_shoulder_core(arm.c, arm.sh, T, false, 15);
    if (core.empty()) continue;
    ++checked;
    for (const bool polished : {false, true}) {
      const auto sols = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, lim, T, Options(), polished);
      EXPECT_FALSE(sols.empty()) << Str(q) << " polished " << polished;
      EXPECT_TRUE(ReachAndInside(arm.c, T, lim, sols)) << Str(q);
    }
  }
  EXPECT_GE(checked, 5);
}

// The largest value of `joint` along slot `slot` over [a, b] (dense samples,
// then golden-section on the closed form), and where it is taken.
std::pair<double, double> BranchMax(const ShoulderArm& arm, const Pose& T, int slot, int joint,
                                    double a, double b) {
  const vemo::Tolerances tol;
  const Pose t_rev = T.inverse();
  const auto f = [&](double t) {
    const auto ev = vemo::sh_detail::slot_eval(arm.sh.coef, t_rev, t, tol, false);
    return ev.q[static_cast<std::size_t>(slot)][static_cast<std::size_t>(joint)];
  };
  double best = a;
  for (double t : vemo::sh_detail::linspace(a, b, 2001)) {
    if (f(t) > f(best)) best = t;
  }
  const double step = (b - a) / 2000;
  b = std::min(b, best + step);
  a = std::max(a, best - step);
  const double g = (std::sqrt(5.0) - 1) / 2;
  for (int it = 0; it < 200; ++it) {
    const double x1 = b - g * (b - a), x2 = a + g * (b - a);
    if (f(x1) > f(x2)) b = x2; else a = x1;
  }
  return {0.5 * (a + b), f(0.5 * (a + b))};
}

// A lower limit at the largest value a joint takes along the branch: the arm
// only touches it. The result lies on that limit.
TEST_P(ShoulderSolve, ATouchGivesAContactOnTheLimit) {
  Rng rng(35);
  const JointVec<7> q = SampledQ(rng);
  const Pose T = vemo::fk<7>(arm.c, q);
  const auto ev = vemo::sh_detail::slot_eval(arm.sh.coef, T.inverse(), q[6], tol, false);
  int slot = -1;
  for (int s = 0; s < 8; ++s) {
    if (ev.valid[static_cast<std::size_t>(s)] &&
        SameModTurns<7>(arm.c, vemo::sh_detail::to_vec(ev.q[static_cast<std::size_t>(s)]), q, 1e-8)) slot = s;
  }
  ASSERT_GE(slot, 0);
  const int joint = 0;
  const auto [t_star, m] = BranchMax(arm, T, slot, joint, q[6] - 0.3, q[6] + 0.3);
  const auto ev_star = vemo::sh_detail::slot_eval(arm.sh.coef, T.inverse(), t_star, tol, false);
  const Q7 q_star = ev_star.q[static_cast<std::size_t>(slot)];
  vemo::ShLimits l;
  for (int i = 0; i < 7; ++i) l[static_cast<std::size_t>(i)] = {q_star[i] - 0.3, q_star[i] + 0.3};
  l[6] = {q[6] - 0.3, q[6] + 0.3};
  l[joint] = {m, m + 0.5};
  const vemo::JointLimits<7> lim = Limits(l, {0, 1, 2, 3, 4, 5, 6});
  // Nothing lies strictly inside, so both modes end in the contact search:
  // placed directly (plain) or reached by the walk (polished). Either way the
  // touching joint is put exactly onto its lower limit.
  for (const bool polished : {false, true}) {
    const auto sols = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, lim, T, Options(), polished);
    ASSERT_FALSE(sols.empty()) << "polished " << polished << " max " << m << " at " << t_star;
    EXPECT_TRUE(ReachAndInside(arm.c, T, lim, sols, 1e-7));
    bool on_limit = false;
    for (const auto& s : sols) {
      EXPECT_NEAR(s.q[joint], m, 1e-4) << Str(s.q);
      EXPECT_EQ(s.refinement, polished ? vemo::Refinement::Lm : vemo::Refinement::None);
      on_limit = on_limit || s.q[joint] == m;
    }
    EXPECT_TRUE(on_limit) << "polished " << polished;
  }
}

TEST_P(ShoulderSolve, LimitsExcludingEverythingGiveNothing) {
  Rng rng(36);
  const JointVec<7> q = SampledQ(rng);
  const Pose T = vemo::fk<7>(arm.c, q);
  // A limit pair just above the largest value that some joint takes over
  // every slot and angle (a joint that does not turn all round).
  std::array<double, 6> top;
  top.fill(-1e9);
  for (double t : vemo::sh_detail::linspace(-kPi, kPi, 720)) {
    const auto ev = vemo::sh_detail::slot_eval(arm.sh.coef, T.inverse(), t, tol, false);
    for (std::size_t s = 0; s < 8; ++s) {
      if (!ev.valid[s]) continue;
      for (std::size_t j = 0; j < 6; ++j) top[j] = std::max(top[j], std::remainder(ev.q[s][j], 2 * kPi));
    }
  }
  int joint = -1;
  for (int j = 0; j < 6 && joint < 0; ++j) {
    if (top[static_cast<std::size_t>(j)] < kPi - 0.3) joint = j;
  }
  ASSERT_GE(joint, 0);
  vemo::ShLimits l;
  for (auto& x : l) x = {-kPi, kPi};
  l[static_cast<std::size_t>(joint)] = {top[static_cast<std::size_t>(joint)] + 0.1, top[static_cast<std::size_t>(joint)] + 0.2};
  const vemo::JointLimits<7> lim = Limits(l, {joint});
  for (const bool polished : {false, true}) {
    EXPECT_TRUE(vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, lim, T, Options(), polished).empty());
  }
}

TEST_P(ShoulderSolve, SeededShortcut) {
  Rng rng(37);
  const JointVec<7> q = SampledQ(rng);
  const Pose T = vemo::fk<7>(arm.c, q);
  vemo::ArtifactParams<7> p = Options(0);
  p.has_seed = true;
  p.q_seed = q + JointVec<7>::Constant(0.01);
  p.max_solutions = 1;
  for (const bool polished : {false, true}) {
    const auto one = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, {}, T, p, polished);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].refinement, vemo::Refinement::Lm);
    EXPECT_LE((vemo::fk<7>(arm.c, one[0].q) - T).norm(), 1e-10);
    EXPECT_LE((one[0].q - q).cwiseAbs().maxCoeff(), 0.05);
  }
  // Two asked for: the full path, whose plain solutions are unrefined.
  p.max_solutions = 2;
  const auto two = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, {}, T, p, false);
  ASSERT_EQ(two.size(), 2u);
  for (const auto& s : two) EXPECT_EQ(s.refinement, vemo::Refinement::None);
  // A seed far from every solution: the full path, and the one row it keeps
  // is the row of the uncapped solve nearest the seed.
  p.max_solutions = 1;
  p.q_seed = q;
  p.q_seed[3] += 2.0;
  const auto far = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, {}, T, p, false);
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].refinement, vemo::Refinement::None);
  const auto all = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, {}, T, Options(0), false);
  ASSERT_GT(all.size(), 1u);
  const auto gap = [&](const JointVec<7>& x) {
    double d = 0.0;
    for (int i = 0; i < 7; ++i) d = std::max(d, std::abs(std::remainder(x[i] - p.q_seed[i], 2 * kPi)));
    return d;
  };
  double nearest = 1e9;
  double farthest = 0.0;
  for (const auto& s : all) {
    nearest = std::min(nearest, gap(s.q));
    farthest = std::max(farthest, gap(s.q));
  }
  EXPECT_LE(gap(far[0].q), nearest + 1e-12);
  EXPECT_GT(farthest, nearest + 0.1);  // the choice matters
}

// A seed 0.01 or 0.004 from a solution in every joint (signs at random) gets
// a row at most about that far away first, also next to a straight elbow,
// where the two elbow slots meet, the rows change fastest along joint 7 and
// the seeded track's first steps are long.
TEST_P(ShoulderSolve, SeedNextToASolutionGetsItFirst) {
  Rng rng(39);
  for (const double elbow : {1.2, 0.05, -0.01, 0.005, -0.002}) {
    for (int it = 0; it < 6; ++it) {
      JointVec<7> q = RandomQ<7>(rng);
      q[3] = elbow;
      const Pose T = vemo::fk<7>(arm.c, q);
      vemo::ArtifactParams<7> p = Options(0);
      p.has_seed = true;
      p.max_solutions = 1;
      const JointVec<7> signs = RandomQ<7>(rng);
      for (const double offset : {0.01, 0.004}) {
        for (int i = 0; i < 7; ++i) p.q_seed[i] = q[i] + (signs[i] > 0.0 ? offset : -offset);
        for (const bool polished : {false, true}) {
          const auto one = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, {}, T, p, polished);
          ASSERT_EQ(one.size(), 1u) << Str(q);
          EXPECT_LE((vemo::fk<7>(arm.c, one[0].q) - T).norm(), 1e-9) << Str(q);
          double d = 0.0;
          for (int i = 0; i < 7; ++i) {
            d = std::max(d, std::abs(std::remainder(one[0].q[i] - p.q_seed[i], 2 * kPi)));
          }
          EXPECT_LE(d, 1.5 * offset) << "elbow " << elbow << " offset " << offset << " q " << Str(q)
                                     << " got " << Str(one[0].q);
        }
      }
    }
  }
}

// Wrap-only limits move solutions by whole turns and drop none; the
// in-limits search, whose solutions sit between the samples, never runs.
TEST_P(ShoulderSolve, WrapOnlyKeepsTheCoreSamples) {
  Rng rng(38);
  const JointVec<7> q = SampledQ(rng);
  const Pose T = vemo::fk<7>(arm.c, q);
  vemo::ShLimits l;
  for (auto& x : l) x = {-kPi, kPi};
  l[6] = {0.7, 0.95};  // no sample inside
  const vemo::JointLimits<7> lim = Limits(l, {6});
  const auto core = vemo::spherical_shoulder_core(arm.c, arm.sh, T, false, 15);
  const auto sols = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, lim, T, Options(2), false);
  EXPECT_FALSE(sols.empty());
  for (const auto& s : sols) {
    bool on_sample = false;
    for (const auto& k : core) on_sample = on_sample || SameModTurns<7>(arm.c, s.q, k.q, 1e-9);
    EXPECT_TRUE(on_sample) << Str(s.q);
  }
}

// The reach gate: beyond the reach radius the rescue never runs, so the core
// runs once; within it, a target that nothing survives runs it 1 + 16 times.
TEST_P(ShoulderSolve, BeyondReachGivesNothingAndSkipsTheRescue) {
  vemo::ArtifactParams<7> p = Options(0);
  p.allow_rescue = true;
  const auto count_calls = [&](const Pose& T, bool polished, std::size_t& n_sols) {
    int calls = 0;
    const auto core_of = [&](const Pose& Tp) {
      ++calls;
      return vemo::spherical_shoulder_core(arm.c, arm.sh, Tp, polished, p.refinement_max_iters);
    };
    n_sols = vemo::sh_detail::artifact_solve_with(core_of, arm.c, arm.sh, {}, T, p, polished).size();
    return calls;
  };
  vemo::set_max_threads(1);  // the counter is not atomic
  const Pose far = Translation(20.0, 0.0, 0.0);
  ASSERT_GT((far.block<3, 1>(0, 3).norm()), vemo::reach_radius<7>(arm.c));
  // Within the reach radius (the sum of all offsets) but beyond what the
  // elbow spans from the shoulder: every core call finds nothing.
  const Pose near = Translation(0.95 * vemo::reach_radius<7>(arm.c), 0.0, 0.0);
  for (const bool polished : {false, true}) {
    std::size_t n = 0;
    EXPECT_EQ(count_calls(far, polished, n), 1) << "polished " << polished;
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(count_calls(near, polished, n), 17) << "polished " << polished;
    EXPECT_EQ(n, 0u);
  }
  vemo::set_max_threads(0);
}

// No two returned rows are the same configuration modulo whole turns: the
// core's samples at -pi and pi of joint 7 give one row, with limits off and on.
TEST_P(ShoulderSolve, NoTwoRowsAreTheSameConfiguration) {
  const JointVec<7> qs = (JointVec<7>() << 0.3, -0.6, 0.9, 1.2, -0.5, 0.7, 0.8).finished();
  Rng rng(40);
  vemo::ShLimits l;
  for (auto& x : l) x = {-kPi, kPi};
  const vemo::JointLimits<7> all = Limits(l, {0, 1, 2, 3, 4, 5, 6});
  for (int it = 0; it < 4; ++it) {
    const JointVec<7> q = it == 0 ? qs : SampledQ(rng);
    const Pose T = vemo::fk<7>(arm.c, q);
    for (const bool polished : {false, true}) {
      for (const int mode : {0, 1}) {
        const auto sols = vemo::spherical_shoulder_artifact_solve(
            arm.c, arm.sh, mode ? all : vemo::JointLimits<7>{}, T, Options(mode), polished);
        ASSERT_FALSE(sols.empty());
        // Sampled configurations come back (q* lies between the samples).
        if (it > 0) {
          EXPECT_TRUE(ContainsModTurns<7>(arm.c, Qs<7>(sols), q, 1e-8)) << Str(q);
        }
        for (std::size_t i = 0; i < sols.size(); ++i) {
          for (std::size_t j = 0; j < i; ++j) {
            EXPECT_FALSE(SameModTurns<7>(arm.c, sols[i].q, sols[j].q, 1e-6))
                << Str(q) << " rows " << j << ", " << i << " polished " << polished << " limits " << mode;
          }
        }
      }
    }
  }
}

// Boxes of +-0.02 .. +-0.3 rad around a known configuration (joint 7
// included): both modes find a row, with rescue off and on, and every row lies
// inside the box and reaches T.
TEST_P(ShoulderSolve, RandomBoxesAroundAKnownConfiguration) {
  Rng rng(41);
  for (int it = 0; it < 6; ++it) {
    const JointVec<7> q = RandomQ<7>(rng);
    const Pose T = vemo::fk<7>(arm.c, q);
    for (const double w : {0.02, 0.05, 0.1, 0.3}) {
      vemo::ShLimits l;
      for (int i = 0; i < 7; ++i) l[static_cast<std::size_t>(i)] = {q[i] - w, q[i] + w};
      const vemo::JointLimits<7> lim = Limits(l, {0, 1, 2, 3, 4, 5, 6});
      for (const bool rescue : {false, true}) {
        vemo::ArtifactParams<7> p = Options();
        p.allow_rescue = rescue;
        for (const bool polished : {false, true}) {
          const auto sols = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, lim, T, p, polished);
          EXPECT_FALSE(sols.empty()) << Str(q) << " +-" << w << " rescue " << rescue << " polished " << polished;
          EXPECT_TRUE(ReachAndInside(arm.c, T, lim, sols, 1e-7)) << Str(q) << " +-" << w;
          for (const auto& s : sols) EXPECT_NE(s.refinement, vemo::Refinement::Rescue) << Str(q);
        }
      }
    }
  }
}

// Joint-7 pairs of one turn or more (+-pi, +-2pi, +-80, +-1e9, +-inf) give the
// same solutions modulo whole turns, found by the in-limits search (the other
// joints are boxed so that no core sample survives).
TEST_P(ShoulderSolve, WideSeventhJointPairsGiveOneSolutionSet) {
  Rng rng(42);
  const double inf = std::numeric_limits<double>::infinity();
  int checked = 0;
  for (int it = 0; it < 4; ++it) {
    JointVec<7> q = RandomQ<7>(rng);
    q[6] = 0.8;  // between the core's samples
    const Pose T = vemo::fk<7>(arm.c, q);
    vemo::ShLimits l;
    for (int i = 0; i < 7; ++i) l[static_cast<std::size_t>(i)] = {q[i] - 0.1, q[i] + 0.1};
    for (const bool polished : {false, true}) {
      std::vector<JointVec<7>> ref;
      for (const double h : {kPi, 2 * kPi, 80.0, 1e9, inf}) {
        l[6] = {-h, h};
        const vemo::JointLimits<7> lim = Limits(l, {0, 1, 2, 3, 4, 5, 6});
        const auto sols = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, lim, T, Options(), polished);
        EXPECT_FALSE(sols.empty()) << Str(q) << " +-" << h;
        EXPECT_TRUE(ReachAndInside(arm.c, T, lim, sols, 1e-7));
        for (std::size_t i = 0; i < sols.size(); ++i) {
          for (std::size_t j = 0; j < i; ++j) {
            EXPECT_FALSE(SameModTurns<7>(arm.c, sols[i].q, sols[j].q, 1e-6)) << "+-" << h;
          }
        }
        if (h == kPi) {
          ref = Qs<7>(sols);
          continue;
        }
        EXPECT_EQ(sols.size(), ref.size()) << Str(q) << " +-" << h;
        for (const auto& s : sols) EXPECT_TRUE(ContainsModTurns<7>(arm.c, ref, s.q, 1e-9)) << "+-" << h;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 8);
}

// The equal-link arm with its elbow folded back puts the wrist centre on the
// shoulder: the shoulder is free and the slot rows follow rounding noise. A
// valid call returns its verified rows and raises nothing.
TEST(ShoulderFoldedElbow, ReturnsVerifiedRowsAndNeverThrows) {
  const ShoulderArm arm = LoadShoulderArm("spherical_wrist");
  Rng rng(43);
  vemo::ShLimits l;
  for (auto& x : l) x = {-2.9, 2.9};
  const vemo::JointLimits<7> all = Limits(l, {0, 1, 2, 3, 4, 5, 6});
  const vemo::JointLimits<7> no_elbow = Limits(l, {0, 1, 2, 4, 5, 6});
  vemo::ArtifactParams<7> p = Options();
  p.allow_rescue = true;
  // Each folded target runs the rescue; under the sanitizers fewer of them.
  const int targets = VEMO_TEST_SANITIZED ? 6 : 20;
  for (int it = 0; it < targets; ++it) {
    JointVec<7> q = RandomQ<7>(rng) * (2.8 / kPi);
    q[3] = it % 2 == 0 ? kPi : -kPi;
    const Pose T = vemo::fk<7>(arm.c, q);
    for (const bool polished : {false, true}) {
      std::vector<vemo::Solution<7>> sols;
      EXPECT_NO_THROW(sols = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, all, T, p, polished))
          << Str(q);
      EXPECT_TRUE(ReachAndInside(arm.c, T, all, sols, 1e-7)) << Str(q);
      // Without a limit on the elbow the folded configurations are solutions.
      EXPECT_NO_THROW(sols = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, no_elbow, T, p, polished))
          << Str(q);
      EXPECT_FALSE(sols.empty()) << Str(q);
      EXPECT_TRUE(ReachAndInside(arm.c, T, no_elbow, sols, 1e-7)) << Str(q);
    }
  }
}

// Narrow reach windows of joint 7 (offset wrist, whose reach varies with it),
// from an independent scan of the elbow triangle: the distance d(t) from the
// shoulder to the point where joints 4 and 5 meet, against the range the
// elbow spans. A generating configuration q has its elbow next to full
// stretch and its wrist turned (joint 6, by bisection) so that d has a local
// minimum at q's own joint 7: the window around it is then as narrow as the
// elbow is close to straight (moved to make it 1e-3 .. 0.07 wide), and q
// solves the target, so the window holds solutions. With rescue off and no
// limits the solve returns rows, all inside the window.
TEST(ShoulderNarrowReach, WindowsOfAnyWidthAreFound) {
  const ShoulderArm arm = LoadShoulderArm("offset_wrist");
  const Fixture fx("spherical_shoulder.txt");
  const FixtureArray& ax = fx["offset_wrist_axes"];
  const FixtureArray& off = fx["offset_wrist_offsets"];
  const Pose tool(fx["offset_wrist_tool"].matrix());
  const auto vec = [](const FixtureArray& a, int i) { return Vec3(a[3 * i], a[3 * i + 1], a[3 * i + 2]); };
  const auto span = [&](double th) {
    return (vec(off, 3) + vemo::rotation_matrix(vec(ax, 3).normalized(), th) * vec(off, 4)).norm();
  };
  double smin = 1e9, smax = 0.0, th_max = 0.0;
  for (double th : vemo::sh_detail::linspace(-kPi, kPi, 20001)) {
    const double sp = span(th);
    smin = std::min(smin, sp);
    if (sp > smax) {
      smax = sp;
      th_max = th;
    }
  }
  const Pose tool_inv = tool.inverse();
#if VEMO_TEST_SANITIZED
  constexpr int kScan = 31417;  // step 2e-4: the sanitizers make each sample slow
  constexpr int kTargets = 1;
#else
  constexpr int kScan = 62833;  // step 1e-4
  constexpr int kTargets = 4;
#endif
  const double scan_step = 2 * kPi / (kScan - 1);
  const std::vector<double> ts = vemo::sh_detail::linspace(-kPi, kPi, kScan);
  const auto dist = [&](const Pose& T, double t) {
    const Vec3 p = tool_inv.block<3, 3>(0, 0) *
                       (vemo::rotation_matrix(vec(ax, 6).normalized(), -t) * -vec(off, 6)) +
                   tool_inv.block<3, 1>(0, 3);
    return (T.block<3, 3>(0, 0) * p + T.block<3, 1>(0, 3) - vec(off, 0)).norm();
  };
  const auto reach = [&](const Pose& T, double t) {
    const double d = dist(T, t);
    return smin <= d && d <= smax;
  };
  const auto width = [&](const Pose& T) {
    int n = 0;
    for (double t : ts) n += reach(T, t);
    return n * scan_step;
  };
  vemo::ArtifactParams<7> p = Options(0);
  Rng rng(44);
  int found = 0;
  for (const double w : {0.07, 0.03, 0.01, 0.003, 1e-3}) {
    int made = 0;
    for (int it = 0; it < 40 && made < kTargets; ++it) {
      JointVec<7> q = RandomQ<7>(rng);
      q[3] = th_max;
      // d'(q[6]) as a function of joint 6; a sign change with d'' > 0 there
      // puts a local minimum of d at q[6].
      const auto slope = [&](double q5) {
        JointVec<7> x = q;
        x[5] = q5;
        const Pose T = vemo::fk<7>(arm.c, x);
        return dist(T, q[6] + 1e-6) - dist(T, q[6] - 1e-6);
      };
      bool located = false;
      double lo5 = -kPi;
      double s_lo = slope(lo5);
      for (int k = 1; k <= 360 && !located; ++k) {
        const double hi5 = -kPi + k * (2 * kPi / 360);
        const double s_hi = slope(hi5);
        if (s_lo < 0.0 && s_hi > 0.0) {
          double a = lo5, b = hi5;
          for (int r = 0; r < 60; ++r) (slope(0.5 * (a + b)) < 0.0 ? a : b) = 0.5 * (a + b);
          q[5] = 0.5 * (a + b);
          located = true;
        }
        lo5 = hi5;
        s_lo = s_hi;
      }
      if (!located) continue;
      // The window widens as the elbow bends away from straight: bisect the
      // bend to a width in [w / 2, w].
      double e_lo = 0.0, e_hi = 0.5;
      Pose T;
      double wd = 0.0;
      for (int k = 0; k < 50; ++k) {
        const double e = 0.5 * (e_lo + e_hi);
        JointVec<7> x = q;
        x[3] = th_max + e;
        T = vemo::fk<7>(arm.c, x);
        wd = width(T);
        if (wd > w) {
          e_hi = e;
        } else if (wd < 0.5 * w) {
          e_lo = e;
        } else {
          q = x;
          break;
        }
      }
      if (!(0.5 * w <= wd && wd <= w) || !reach(T, q[6])) continue;
      ++made;
      // q itself, through an independent forward kinematics, solves T.
      ASSERT_LE((IndependentFk<7>(arm.c, q) - T).norm(), 1e-9);
      ++found;
      for (const bool polished : {false, true}) {
        const auto sols = vemo::spherical_shoulder_artifact_solve(arm.c, arm.sh, {}, T, p, polished);
        EXPECT_FALSE(sols.empty()) << "window " << wd << " polished " << polished << " q " << Str(q);
        for (const auto& sol : sols) {
          EXPECT_LE((IndependentFk<7>(arm.c, sol.q) - T).norm(), 1e-9);
          // Inside the window up to the scan's step.
          EXPECT_TRUE(reach(T, sol.q[6]) || reach(T, sol.q[6] - 2 * scan_step) ||
                      reach(T, sol.q[6] + 2 * scan_step))
              << sol.q[6];
        }
      }
    }
    EXPECT_GE(made, 1) << "no target with a window of width " << w;
  }
  EXPECT_GE(found, 5);
}

INSTANTIATE_TEST_SUITE_P(Arms, ShoulderSolve, ::testing::ValuesIn(ShoulderArmNames()),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

}  // namespace test_spherical_shoulder
