// SRS full solves, plain and polished, with either closed-form core: the
// solutions without limits, the in-limits searches along the swivel arcs and
// the limit contacts behind them, the seeded shortcut, the rescue gates, the
// thread cap, windings and seed ordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "srs_arms.hpp"
#include "srs_checks.hpp"
#include "test_chains.hpp"
#include "test_util.hpp"
#include "vemo_cpp/seven_r/srs_swivel_limits.hpp"
#include "vemo_cpp/solvers/srs.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"
#include "vemo_cpp/solvers/srs_general.hpp"
#include "vemo_cpp/solvers/srs_polished.hpp"

namespace test_srs_full_solves {

namespace {

using vemo::ArtifactParams;
using vemo::JointLimits;
using vemo::JointVec;
using vemo::Pose;
using vemo::Refinement;
using vemo::Solution;
using vemo::Vec3;
using vemo_test::kPi;
using vemo_test::SrsArm;
using vemo_test::Str;

using Sols = std::vector<Solution<7>>;

// One of the four solves: canonical or general core, plain or polished.
struct Mode {
  const char* arm;
  bool general;
  bool polished;
};

const Mode kModes[] = {
    {"iiwa", false, false}, {"iiwa", false, true},   {"tooled", false, false},
    {"tooled", true, true}, {"general", true, false}, {"general", true, true},
};

std::string Name(const Mode& m) {
  return std::string(m.arm) + (m.general ? " general" : " canonical") +
         (m.polished ? " polished" : " plain");
}

SrsArm Load(const Mode& m) {
  SrsArm arm = vemo_test::LoadSrsArm(m.arm);
  arm.s.general_path = m.general;
  return arm;
}

Sols Solve(const Mode& m, const SrsArm& arm, const JointLimits<7>& lim, const Pose& T,
           const ArtifactParams<7>& p) {
  return m.polished ? vemo::srs_polished_artifact_solve(arm.c, arm.s, lim, T, p)
                    : vemo::srs_artifact_solve(arm.c, arm.s, lim, T, p);
}

ArtifactParams<7> Options(bool respect_limits = true) {
  ArtifactParams<7> p{};
  p.respect_limits = respect_limits;
  p.allow_rescue = true;
  p.refinement_max_iters = 15;
  return p;
}

JointLimits<7> NoLimits() { return JointLimits<7>{}; }

// Limits of every joint present, (lo, hi) per joint.
JointLimits<7> Limits(const vemo::minimax::Limits7& pairs) {
  JointLimits<7> lim;
  for (std::size_t i = 0; i < 7; ++i) {
    lim.lo[i] = pairs[i][0];
    lim.hi[i] = pairs[i][1];
    lim.present[i] = true;
  }
  return lim;
}

bool InLimits(const JointVec<7>& q, const JointLimits<7>& lim, double margin = 1e-9) {
  for (std::size_t i = 0; i < 7; ++i) {
    const int k = static_cast<int>(i);
    if (lim.present[i] && !(q[k] >= lim.lo[i] - margin && q[k] <= lim.hi[i] + margin)) return false;
  }
  return true;
}

// q moved along its self-motion onto the swivel angle psi.
JointVec<7> AtSwivel(const SrsArm& arm, JointVec<7> q, double psi) {
  EXPECT_TRUE(vemo_test::MoveToSwivel(arm, q, psi)) << Str(q);
  return q;
}

// Without limits every solution reaches T (1e-12 and marked refined when
// polished), q at a swivel sample is among them, and the plain set lies in
// the core's own set.
// What the limit stage is certain to drop, taken out before the
// finalisation: farther than twice the widest band (1e-6) outside at every
// whole-turn shift; anything else, and limits a turn wide or more, stay.
TEST(FullSolveStages, CertainlyOutsideTable) {
  using vemo::JointType;
  using vemo::detail::certainly_outside;
  struct Case {
    JointType type;
    double q, lo, hi;
    bool out;
  };
  const double turn = 2 * kPi;
  const Case cases[] = {
      {JointType::Revolute, 0.5, 0.0, 1.0, false},
      {JointType::Revolute, 1.0 + 1.5e-6, 0.0, 1.0, false},  // within the margin
      {JointType::Revolute, 1.0 + 2e-6, 0.0, 1.0, false},    // at either margin's end
      {JointType::Revolute, -2e-6, 0.0, 1.0, false},
      {JointType::Revolute, 1.0 + 3e-6, 0.0, 1.0, true},
      {JointType::Revolute, -3e-6, 0.0, 1.0, true},
      {JointType::Revolute, 0.5 + 3 * turn, 0.0, 1.0, false},  // a shift fits
      {JointType::Revolute, 0.5 - 2 * turn, 0.0, 1.0, false},
      {JointType::Revolute, 3.0 + turn, 0.0, 1.0, true},
      {JointType::Revolute, -1.0 - turn, 0.0, 1.0, true},
      {JointType::Revolute, 1.0 + turn + 1e-7, 0.0, 1.0, false},
      {JointType::Revolute, 3.0, -kPi, kPi, false},
      {JointType::Revolute, 10.0, 0.0, turn, false},  // a turn wide: always a shift
      {JointType::Revolute, NAN, 0.0, 1.0, false},    // left to the finalisation
      {JointType::Revolute, 2e6, 0.0, 1.0, false},
      {JointType::Revolute, 0.5, -INFINITY, 1.0, false},
      {JointType::Prismatic, 0.5 + turn, 0.0, 1.0, true},  // no shifts
      {JointType::Prismatic, 1.0 + 1.5e-6, 0.0, 1.0, false},
      {JointType::Prismatic, -0.1, 0.0, 1.0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(certainly_outside(c.type, c.q, c.lo, c.hi), c.out)
        << "q " << c.q << " in [" << c.lo << ", " << c.hi << "]";
  }
}

// The gate drops a solution when any limited joint is certainly outside and
// keeps the others in their order; absent limits, ranges a turn wide and
// NaN limits drop nothing.
TEST(FullSolveStages, DropCertainlyOutsideKeepsOrder) {
  using vemo::JointType;
  vemo::JointConsts<6> c{};
  c.type.fill(JointType::Revolute);
  c.type[3] = JointType::Prismatic;
  vemo::JointLimits<6> lim{};
  const double turn = 2 * kPi;
  lim.present = {true, false, true, true, true, true};
  lim.lo = {0.0, 0.0, -turn, 0.0, NAN, 0.0};
  lim.hi = {1.0, 0.0, turn, 1.0, 1.0, 1.0};
  // Joint 0: [0, 1]; joint 1 unlimited; joint 2 two turns wide; joint 3
  // prismatic; joint 4 a NaN limit; joint 5 [0, 1].
  const auto sol = [](double id, double q0, double q1, double q2, double q3, double q4) {
    vemo::Solution<6> s;
    s.q << q0, q1, q2, q3, q4, 0.5;
    s.fk_residual = id;
    return s;
  };
  std::vector<vemo::Solution<6>> sols = {
      // Kept: far out only on joints whose limits drop nothing.
      sol(0, 0.5, 50.0, 40.0, 0.5, 40.0),
      // Dropped: joint 0 outside.
      sol(1, 1.0 + 3e-6, 0.0, 0.0, 0.5, 0.0),
      // Kept: a shift of joint 0 fits, the prismatic joint is within the margin.
      sol(2, 0.5 + turn, 0.0, 0.0, 1.0 + 1e-6, 0.0),
      // Dropped: a prismatic joint has no shifts.
      sol(3, 0.5, 0.0, 0.0, 0.5 + turn, 0.0),
      // Kept: a NaN is left to the finalisation.
      sol(4, NAN, 0.0, 0.0, 0.5, 0.0),
  };
  vemo::detail::drop_certainly_outside<6>(sols, c, lim);
  std::vector<double> kept;
  for (const auto& s : sols) kept.push_back(s.fk_residual);
  EXPECT_EQ(kept, (std::vector<double>{0, 2, 4}));
}

TEST(SrsFullSolve, NoLimits) {
  vemo_test::Rng rng(51);
  for (const Mode& m : kModes) {
    const SrsArm arm = Load(m);
    for (int t = 0; t < 4; ++t) {
      const int sample = static_cast<int>(vemo_test::Uniform(rng, 0, 15.99));
      const JointVec<7> q =
          AtSwivel(arm, vemo_test::RandomQ<7>(rng), vemo::srs_detail::swivel_sample(sample));
      const Pose T = vemo::fk<7>(arm.c, q);
      for (const bool respect : {false, true}) {
        const Sols sols = Solve(m, arm, NoLimits(), T, Options(respect));
        const double keep = m.polished ? 1e-12 : 1e-5;
        const Refinement marker = m.polished ? Refinement::Lm : Refinement::None;
        EXPECT_TRUE(vemo_test::ValidSrsSet(arm, T, sols, keep, marker, kPi))
            << Name(m) << " " << Str(q);
        EXPECT_GE(vemo_test::FindSrs(sols, q, 1e-6), 0) << Name(m) << " missing " << Str(q);
        if (m.polished) continue;
        const Sols raw = m.general ? vemo::srs_general_solve(arm.c, arm.s, T, 0.0, 1e-5)
                                   : vemo::srs_canonical_solve(arm.c, arm.s, T, 0.0, 1e-5);
        EXPECT_EQ(sols.size(), raw.size()) << Name(m);
        for (const Solution<7>& s : sols) {
          EXPECT_GE(vemo_test::FindSrs(raw, s.q, 1e-12), 0) << Name(m) << " " << Str(s.q);
        }
      }
    }
  }
}

// Tight limits about a configuration half-way between two swivel samples:
// no sample meets them, the swivel arc through q does. The plain solve
// returns the arc midpoints (marked as found), the polished one refines them.
TEST(SrsFullSolve, LimitsBetweenTheSamplesAdmitAnArc) {
  vemo_test::Rng rng(53);
  for (const Mode& m : kModes) {
    const SrsArm arm = Load(m);
    int tested = 0;
    for (int t = 0; t < 6; ++t) {
      const int sample = static_cast<int>(vemo_test::Uniform(rng, 0, 15.99));
      const JointVec<7> q = AtSwivel(arm, vemo_test::RandomQ<7>(rng, 2.8),
                                     vemo::srs_detail::swivel_sample(sample) + kPi / 16);
      const Pose T = vemo::fk<7>(arm.c, q);
      vemo::minimax::Limits7 pairs;
      for (std::size_t i = 0; i < 7; ++i) pairs[i] = {q[static_cast<int>(i)] - 0.08, q[static_cast<int>(i)] + 0.08};
      const JointLimits<7> lim = Limits(pairs);
      // The samples of both cores miss the limits (checked here directly).
      bool sampled = false;
      for (const Sols& raw : {vemo::srs_general_solve(arm.c, arm.s, T, 0.0, 1e-5),
                              vemo::srs_canonical_solve(arm.c, arm.s, T, 0.0, 1e-5)}) {
        for (const Solution<7>& s : raw) {
          JointVec<7> x = s.q;
          for (int i = 0; i < 7; ++i) x[i] = vemo::detail::turns_to_middle(x[i], pairs[i][0], pairs[i][1]);
          sampled = sampled || InLimits(x, lim, 0.0);
        }
      }
      if (sampled) continue;
      ++tested;
      const Sols sols = Solve(m, arm, lim, T, Options());
      ASSERT_FALSE(sols.empty()) << Name(m) << " " << Str(q);
      const double keep = m.polished ? 1e-12 : 1e-5;
      EXPECT_TRUE(vemo_test::ValidSrsSet(arm, T, sols, keep,
                                         m.polished ? Refinement::Lm : Refinement::None, 10.0))
          << Name(m);
      for (const Solution<7>& s : sols) EXPECT_TRUE(InLimits(s.q, lim)) << Name(m) << Str(s.q);
      if (!m.polished) {
        const Sols arcs = vemo::srs_swivel::resolve_in_limits(arm.c, arm.s, T, pairs, 1e-5);
        ASSERT_EQ(arcs.size(), sols.size()) << Name(m);
        for (std::size_t k = 0; k < arcs.size(); ++k) {
          EXPECT_TRUE(vemo_test::SrsSame(arcs[k].q, sols[k].q, 0.0)) << Name(m);
        }
      }
    }
    EXPECT_GE(tested, 3) << Name(m);
  }
}

// A joint's lower limit at its global maximum over all branches, the upper
// 0.5 above: only a touching configuration meets the limits, and both
// modes return it with the joint exactly on its lower limit.
TEST(SrsFullSolve, ContactAtAJointsMaximum) {
  vemo_test::Rng rng(57);
  for (const Mode& m : kModes) {
    const SrsArm arm = Load(m);
    const std::array<vemo::Vec3, 7> n = vemo::srs_detail::unit_axes(arm.c);
    int tested = 0;
    for (int t = 0; t < 6 && tested < 2; ++t) {
      const Pose T = vemo::fk<7>(arm.c, vemo_test::RandomQ<7>(rng, 2.8));
      const auto brs = vemo::srs_swivel::enumerate_branches(n, arm.s, T);
      ASSERT_EQ(brs.size(), 8u);
      for (const int j : {0, 1, 2, 4, 5, 6}) {
        const auto [lo, gap] = vemo_test::GapAbove(brs, j);
        if (gap < 0.7) continue;
        ++tested;
        JointLimits<7> lim = NoLimits();
        lim.lo[static_cast<std::size_t>(j)] = lo;
        lim.hi[static_cast<std::size_t>(j)] = lo + 0.5;
        lim.present[static_cast<std::size_t>(j)] = true;
        const Sols sols = Solve(m, arm, lim, T, Options());
        ASSERT_FALSE(sols.empty()) << Name(m) << " joint " << j;
        for (const Solution<7>& s : sols) {
          EXPECT_LE((vemo::fk<7>(arm.c, s.q) - T).norm(), m.polished ? 1e-8 : 1e-5) << Name(m);
          EXPECT_TRUE(InLimits(s.q, lim)) << Name(m) << " " << Str(s.q);
          EXPECT_EQ(s.refinement, m.polished ? Refinement::Lm : Refinement::None) << Name(m);
        }
        EXPECT_NEAR(sols.front().q[j], lo, 1e-6) << Name(m) << " joint " << j;
        break;
      }
    }
    EXPECT_GE(tested, 1) << Name(m);
  }
}

// Seed near q and one solution asked for: the seeded shortcut returns the
// tracked solution, refined; with two asked for, or a far seed, the normal path runs
// and orders by distance to the seed.
TEST(SrsFullSolve, SeededShortcutAndNormalPath) {
  vemo_test::Rng rng(59);
  for (const Mode& m : kModes) {
    const SrsArm arm = Load(m);
    const JointVec<7> q = vemo_test::RandomQ<7>(rng, 2.5);
    const Pose T = vemo::fk<7>(arm.c, q);
    ArtifactParams<7> p = Options(false);
    p.has_seed = true;
    p.q_seed = q + JointVec<7>::Constant(0.01);
    p.max_solutions = 1;
    const Sols fast = Solve(m, arm, NoLimits(), T, p);
    ASSERT_EQ(fast.size(), 1u) << Name(m);
    // The self-motion lets it settle anywhere near the seed.
    EXPECT_TRUE(vemo_test::SrsSame(fast[0].q, p.q_seed, 0.5)) << Name(m) << Str(fast[0].q);
    EXPECT_LE((vemo::fk<7>(arm.c, fast[0].q) - T).norm(), 1e-10);
    EXPECT_EQ(fast[0].refinement, Refinement::Lm);
    EXPECT_LE(fast[0].fk_residual, 1e-10);

    p.max_solutions = 2;
    const Sols two = Solve(m, arm, NoLimits(), T, p);
    ASSERT_EQ(two.size(), 2u) << Name(m);
    const Refinement marker = m.polished ? Refinement::Lm : Refinement::None;
    EXPECT_EQ(two[0].refinement, marker) << Name(m);

    p.max_solutions = 1;
    p.q_seed = q + JointVec<7>::Constant(1.5);
    const Sols far = Solve(m, arm, NoLimits(), T, p);
    ASSERT_EQ(far.size(), 1u) << Name(m);
    EXPECT_EQ(far[0].refinement, marker) << Name(m);
    // The first of the normal path's set by distance to the seed.
    p.max_solutions = -1;
    const Sols all = Solve(m, arm, NoLimits(), T, p);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(vemo_test::SrsSame(all[0].q, far[0].q, 0.0)) << Name(m);
    double prev = 0.0;
    for (const Solution<7>& s : all) {
      double d = 0.0;
      for (int i = 0; i < 7; ++i) d = std::max(d, std::abs(vemo_test::WrapTurn(s.q[i] - p.q_seed[i])));
      EXPECT_GE(d, prev - 1e-12) << Name(m);
      prev = d;
    }
  }
}

// Just beyond full reach the unpolished cores find nothing; the rescue finds
// the stretched arm from perturbed targets when it is allowed, with the same
// result under either thread cap. Far beyond the reach radius nothing runs.
TEST(SrsFullSolve, RescueGatesAndThreadCaps) {
  for (const Mode& m : kModes) {
    if (m.polished) continue;
    const SrsArm arm = Load(m);
    const Pose T = vemo_test::TargetAtDistance(arm, arm.s.l_se + arm.s.l_ew + 1e-10);
    ArtifactParams<7> p = Options(false);
    p.allow_rescue = false;
    EXPECT_TRUE(Solve(m, arm, NoLimits(), T, p).empty()) << Name(m);
    p.allow_rescue = true;
    Sols by_cap[2];
    for (const std::uint32_t cap : {1u, 0u}) {
      const vemo_test::ThreadCapGuard guard(cap);
      by_cap[cap == 0 ? 1 : 0] = Solve(m, arm, NoLimits(), T, p);
    }
    ASSERT_FALSE(by_cap[0].empty()) << Name(m);
    ASSERT_EQ(by_cap[0].size(), by_cap[1].size()) << Name(m);
    for (std::size_t k = 0; k < by_cap[0].size(); ++k) {
      EXPECT_EQ(by_cap[0][k].q, by_cap[1][k].q) << Name(m);
      EXPECT_EQ(by_cap[0][k].refinement, Refinement::Rescue) << Name(m);
      EXPECT_LE((vemo::fk<7>(arm.c, by_cap[0][k].q) - T).norm(), 1e-8) << Name(m);
    }
  }
}

// The reach gate, by counting core calls: stretched straight up 1e-10 beyond
// full reach, the target lies just beyond the reach radius, where the rescue
// would find the stretched arm; the gate keeps it from running at all.
TEST(SrsFullSolve, ReachGateCountsCoreCalls) {
  const SrsArm arm = vemo_test::LoadSrsArm("iiwa");
  Pose T = Pose::Identity();
  T(2, 3) = arm.s.shoulder_pivot.z() + arm.s.l_se + arm.s.l_ew + 1e-10 + arm.s.ee_offset_local.z();
  const double radius = vemo::reach_radius<7>(arm.c);
  ASSERT_GT(T.col(3).head<3>().norm(), radius);
  int calls = 0;
  const auto core = [&](const Pose& Tp, const JointVec<7>*, bool) {
    ++calls;
    return vemo::srs_canonical_solve(arm.c, arm.s, Tp, 0.0, 1e-5);
  };
  const auto raw = [&core](const Pose& Tp) { return core(Tp, nullptr, false); };
  {
    const vemo_test::ThreadCapGuard guard(1);  // the counter is not atomic
    EXPECT_FALSE(vemo::rescue_via_T_perturbation<7>(raw, arm.c, T, vemo::RescueParams{}).empty());
    calls = 0;
    const Sols sols = vemo::srs_detail::solve_stages(core, arm.c, arm.s, NoLimits(), T,
                                                     Options(false), {});
    EXPECT_TRUE(sols.empty());
    EXPECT_EQ(calls, 1);
  }
}

// Limits that remove every solution and that no swivel arc, singular split or
// contact meets: the rescue, which can only return configurations of the
// same self-motion, is skipped (one core call), and the result is empty as
// with the rescue. Where the core finds nothing for T itself the rescue runs.
TEST(SrsFullSolve, RescueSkippedWhenTheSwivelSearchCoveredEverything) {
  const SrsArm arm = vemo_test::LoadSrsArm("iiwa");
  const JointVec<7> q = (JointVec<7>() << 0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2).finished();
  const Pose T = vemo::fk<7>(arm.c, q);
  JointLimits<7> lim = NoLimits();
  lim.lo[3] = q[3] + 0.5;  // the elbow angle is fixed along every branch
  lim.hi[3] = q[3] + 0.6;
  lim.present[3] = true;
  const vemo_test::ThreadCapGuard guard(1);
  for (const bool polished : {false, true}) {
    const Mode m{"iiwa", false, polished};
    EXPECT_TRUE(Solve(m, arm, lim, T, Options()).empty()) << Name(m);
  }
  int calls = 0;
  const auto core = [&](const Pose& Tp, const JointVec<7>*, bool) {
    ++calls;
    return vemo::srs_canonical_solve(arm.c, arm.s, Tp, 0.0, 1e-5);
  };
  const vemo::minimax::Limits7 limits = vemo::minimax::limit_pairs(lim);
  const std::function<Sols()> search = [&]() {
    Sols sols = vemo::srs_swivel::resolve_in_limits(arm.c, arm.s, T, limits, 1e-5);
    if (!sols.empty()) return sols;
    return vemo::srs_swivel::contacts(arm.c, lim, arm.s, T, limits, 1e-5, true, 1e-3);
  };
  EXPECT_TRUE(vemo::srs_detail::solve_stages(core, arm.c, arm.s, lim, T, Options(), search).empty());
  EXPECT_EQ(calls, 1);
  // A core that finds nothing for T: nothing shows the search covered it.
  calls = 0;
  const auto blind = [&](const Pose& Tp, const JointVec<7>* seed, bool slide) {
    Sols sols = core(Tp, seed, slide);
    if ((Tp - T).norm() == 0.0) sols.clear();
    return sols;
  };
  vemo::srs_detail::solve_stages(blind, arm.c, arm.s, lim, T, Options(), search);
  EXPECT_EQ(calls, 17);
}

// The polished solve falls back from the general closed form to the
// canonical one when the general path refines nothing (here a zero forearm
// vector, which leaves the general elbow equation without any root).
TEST(SrsFullSolve, PolishedGeneralPathFallsBackToTheCanonicalCore) {
  SrsArm arm = vemo_test::LoadSrsArm("iiwa");
  const JointVec<7> q = (JointVec<7>() << 0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2).finished();
  const Pose T = vemo::fk<7>(arm.c, q);
  arm.s.general_path = true;
  arm.s.forearm_home = vemo::Vec3::Zero();
  const Sols general = vemo::srs_polished_detail::polish(
      arm.c, vemo::srs_general_solve(arm.c, arm.s, T, 0.08, 1e9), T, 30, nullptr);
  ASSERT_TRUE(general.empty());
  ArtifactParams<7> p = Options(false);
  p.allow_rescue = false;
  const Sols sols = vemo::srs_polished_artifact_solve(arm.c, arm.s, NoLimits(), T, p);
  const Sols canonical = vemo::srs_polished_detail::polish(
      arm.c, vemo::srs_canonical_solve(arm.c, arm.s, T, 0.08, 1e9), T, 30, nullptr);
  ASSERT_FALSE(canonical.empty());
  EXPECT_EQ(sols.size(), canonical.size());
  for (const Solution<7>& s : sols) {
    EXPECT_LE(s.fk_residual, 1e-12);
    EXPECT_GE(vemo_test::FindSrs(canonical, s.q, 1e-9), 0) << Str(s.q);
  }
}

// Wide limits on one joint with windings on: every solution whose joint value
// a whole turn away also fits comes again with that value; off, once.
TEST(SrsFullSolve, Windings) {
  vemo_test::Rng rng(61);
  for (const Mode& m : kModes) {
    const SrsArm arm = Load(m);
    const Pose T = vemo::fk<7>(arm.c, vemo_test::RandomQ<7>(rng));
    JointLimits<7> lim = NoLimits();
    lim.lo[0] = -2 * kPi;
    lim.hi[0] = 2 * kPi;
    lim.present[0] = true;
    ArtifactParams<7> p = Options();
    const Sols once = Solve(m, arm, lim, T, p);
    p.enumerate_windings = true;
    const Sols wound = Solve(m, arm, lim, T, p);
    ASSERT_FALSE(once.empty());
    EXPECT_EQ(wound.size(), 2 * once.size()) << Name(m);
    for (const Solution<7>& s : once) {
      JointVec<7> other = s.q;
      other[0] += s.q[0] > 0 ? -2 * kPi : 2 * kPi;
      bool found = false;
      for (const Solution<7>& w : wound) found = found || (w.q - other).cwiseAbs().maxCoeff() <= 1e-9;
      EXPECT_TRUE(found) << Name(m) << " " << Str(other);
    }
  }
}

// A sweep over singular shoulders (group 0) and wrists (group 4) with boxes
// of +-0.02 to +-0.3 rad about the generating configuration, which lies
// inside them: the swivel search and every solve must return configurations
// inside the limits that reach T. Next to the singular swivel angle the arcs
// break into slivers whose midpoints lie on the swing of the outer joints;
// one trial in about twenty met one before those midpoints were slid into
// the limits.
TEST(SrsFullSolve, SingularGroupsStayInsideBoxesAroundTheGeneratingConfiguration) {
  const vemo_test::ThreadCapGuard guard(1);
  for (const char* name : {"iiwa", "general"}) {
    SrsArm arm = vemo_test::LoadSrsArm(name);
    for (const int group : {0, 4}) {
      const auto g = static_cast<std::size_t>(group);
      vemo_test::Rng rng(5 + group);
      const int trials = VEMO_TEST_SANITIZED ? 12 : 120;  // about 400 s under the sanitizers
      for (int t = 0; t < trials; ++t) {
        JointVec<7> q = vemo_test::RandomQ<7>(rng, 2.5);
        q[group + 1] = vemo_test::AlignmentAngle(arm.c.axis[g], arm.c.axis[g + 1], arm.c.axis[g + 2]);
        const Pose T = vemo::fk<7>(arm.c, q);
        JointLimits<7> lim;
        for (std::size_t j = 0; j < 7; ++j) {
          const int k = static_cast<int>(j);
          const double w = vemo_test::Uniform(rng, 0.02, 0.3);
          const bool outer = j == g || j == g + 2;
          lim.lo[j] = t % 2 && !outer ? -kPi : q[k] - w;  // odd trials: the outer pair only
          lim.hi[j] = t % 2 && !outer ? kPi : q[k] + w;
          lim.present[j] = true;
        }
        const std::string where = std::string(name) + " group " + std::to_string(group) +
                                  " trial " + std::to_string(t) + " q " + Str(q);
        const vemo::minimax::Limits7 pairs = vemo::minimax::limit_pairs(lim);
        const Sols rows = vemo::srs_swivel::resolve_in_limits(arm.c, arm.s, T, pairs, 1e-5);
        EXPECT_FALSE(rows.empty()) << where;
        for (const Solution<7>& r : rows) {
          EXPECT_LE(vemo::minimax::limit_violation(r.q, pairs, vemo::minimax::kAllJoints), 1e-9)
              << where << " row " << Str(r.q);
          EXPECT_LE((vemo::fk<7>(arm.c, r.q) - T).norm(), 1e-5) << where;
        }
        for (const bool general : {false, true}) {
          for (const bool polished : {false, true}) {
            arm.s.general_path = general;
            const Mode m{name, general, polished};
            const Sols sols = Solve(m, arm, lim, T, Options());
            EXPECT_FALSE(sols.empty()) << where << " " << Name(m);
            for (const Solution<7>& x : sols) {
              EXPECT_TRUE(InLimits(x.q, lim)) << where << " " << Name(m) << " " << Str(x.q);
              EXPECT_LE((vemo::fk<7>(arm.c, x.q) - T).norm(), polished ? 1e-12 : 1e-5)
                  << where << " " << Name(m);
            }
          }
        }
      }
    }
  }
}

// A near-straight elbow on a singular shoulder or wrist keeps that group
// within the middle angle's acos resolution (about 1.5e-8 rad) of its
// alignment over a stretch of swivel angles. The outer angles there used to
// flip between the true split and 0 from sample to sample, so the arc grid's
// refinement never converged and the solves threw std::length_error on the
// sample cap. Every solve answers now, inside the limits (the generating
// configuration lies inside them), with solutions that reach T.
TEST(SrsFullSolve, NearStraightElbowOnASingularGroupAnswers) {
  struct Case {
    const char* arm;
    int group;
    double elbow;
    double box;      // half-width of the limits about q; 0: none
    bool complete;   // the generating configuration's neighbourhood is found
  };
  const Case kCases[] = {
      {"iiwa", 4, 1e-6, 0.0, true},    {"iiwa", 4, 1e-6, 0.3, true},
      {"iiwa", 4, 1e-5, 1.2, true},    {"iiwa", 4, 1e-7, 0.3, true},
      {"iiwa", 0, 1e-5, 0.0, true},    {"tooled", 4, 1e-6, 0.3, true},
      {"tooled", 4, 1e-5, 0.0, true},  {"tooled", 0, 1e-6, 1.2, true},
      {"general", 4, 1e-6, 0.3, true}, {"general", 0, 1e-6, 0.3, true},
      // A singular shoulder in a small box: some trials miss every
      // configuration inside it (no swivel sample meets the box, and the arcs
      // near the singular angle hold none); only the absence of a throw and
      // the validity of what comes back are checked.
      {"iiwa", 0, 1e-6, 0.3, false},
  };
  vemo_test::Rng rng(47);
  for (const Case& k : kCases) {
    SrsArm arm = vemo_test::LoadSrsArm(k.arm);
    const auto g = static_cast<std::size_t>(k.group);
    for (int t = 0; t < 6; ++t) {
      JointVec<7> q = vemo_test::RandomQ<7>(rng, 2.5);
      q[3] = (t % 2 ? -1.0 : 1.0) * k.elbow;
      q[k.group + 1] =
          vemo_test::AlignmentAngle(arm.c.axis[g], arm.c.axis[g + 1], arm.c.axis[g + 2]);
      const Pose T = vemo::fk<7>(arm.c, q);
      JointLimits<7> lim;
      for (std::size_t j = 0; j < 7; ++j) {
        lim.lo[j] = q[static_cast<int>(j)] - k.box;
        lim.hi[j] = q[static_cast<int>(j)] + k.box;
        lim.present[j] = k.box > 0.0;
      }
      const std::string where = std::string(k.arm) + " group " + std::to_string(k.group) +
                                " elbow " + std::to_string(k.elbow) + " box " +
                                std::to_string(k.box) + " q " + Str(q);
      for (const bool general : {false, true}) {
        if (!general && std::string(k.arm) == "general") continue;
        for (const bool polished : {false, true}) {
          arm.s.general_path = general;
          const Mode m{k.arm, general, polished};
          Sols sols;
          EXPECT_NO_THROW(sols = Solve(m, arm, lim, T, Options())) << where << " " << Name(m);
          if (k.complete) EXPECT_FALSE(sols.empty()) << where << " " << Name(m);
          for (const Solution<7>& x : sols) {
            EXPECT_TRUE(InLimits(x.q, lim)) << where << " " << Name(m) << " " << Str(x.q);
            EXPECT_LE((vemo::fk<7>(arm.c, x.q) - T).norm(), polished ? 1e-8 : 1e-5)
                << where << " " << Name(m) << " " << Str(x.q);
          }
        }
      }
    }
  }
}

// The polish keeps a refined solution whose joints fit their limits after
// whole-turn moves: one a turn above its limits, one past pi with no limits
// (the (-pi, pi) placeholder); it drops one that fits in no turn.
TEST(SrsPolish, LimitsTestedAfterWholeTurns) {
  const SrsArm arm = vemo_test::LoadSrsArm("general");
  const JointVec<7> q = (JointVec<7>() << 0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2).finished();
  const Pose T = vemo::fk<7>(arm.c, q);
  JointVec<7> raw_q = q;
  raw_q[2] += 2 * kPi + 1e-4;  // past pi and off the target by a little
  Sols raw(1);
  raw[0].q = raw_q;
  vemo::minimax::Limits7 pairs;
  for (auto& l : pairs) l = {-kPi, kPi};
  pairs[0] = {q[0] + 2 * kPi - 0.1, q[0] + 2 * kPi + 0.1};
  const Sols kept = vemo::srs_polished_detail::polish(arm.c, raw, T, 30, &pairs);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_LE(kept[0].fk_residual, 1e-12);
  EXPECT_LE((vemo::fk<7>(arm.c, kept[0].q) - T).norm(), 1e-12);  // measured, not taken from raw
  EXPECT_EQ(kept[0].refinement, Refinement::Lm);
  EXPECT_GT(kept[0].q[2], kPi);  // refined values are not wrapped
  EXPECT_EQ(vemo::srs_polished_detail::polish(arm.c, raw, T, 30, nullptr).size(), 1u);
  pairs[0] = {q[0] + 0.2, q[0] + 0.5};
  EXPECT_TRUE(vemo::srs_polished_detail::polish(arm.c, raw, T, 30, &pairs).empty());
  // Two candidates of one solution: the smaller residual stays, once.
  raw.push_back(raw[0]);
  raw[1].q[2] = q[2];
  EXPECT_EQ(vemo::srs_polished_detail::polish(arm.c, raw, T, 30, nullptr).size(), 1u);
}

}  // namespace

}  // namespace test_srs_full_solves
