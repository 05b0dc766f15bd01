// Spherical-shoulder geometry, closed-form slots, reach, row duplicates,
// branch tracking and the core solve, on the builder's arms and on small
// synthetic tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "multistart.hpp"
#include "shoulder_arms_fixture.hpp"
#include "spherical_shoulder_arms.hpp"
#include "test_util.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/branches.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/core.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/reach.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/rows.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/tracking.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/twins.hpp"

namespace test_spherical_shoulder_branches {

namespace {

using vemo::JointVec;
using vemo::Pose;
using vemo::Vec3;
using vemo::sh_detail::Coef;
using vemo::sh_detail::Q7;
using namespace vemo_test;

using vemo_test::kNaN;

JointVec<7> V(const Q7& q) { return vemo::sh_detail::to_vec(q); }

// The reversed chain at q6 as a six-joint chain, from the geometry alone.
vemo::JointConsts<6> ReversedChain(const vemo::sh_detail::Geom& g) {
  Pose tool = Translation(g.tool.x(), g.tool.y(), g.tool.z());
  tool.block<3, 3>(0, 0) = g.r_home;
  return PoeChain<6>(g.axes, g.our_p, tool);
}

// The first six joints with joint 7 locked at q6, for the multi-start search.
vemo::JointConsts<6> LockedChain(const vemo::JointConsts<7>& c, double q6) {
  vemo::JointConsts<6> l;
  for (int i = 0; i < 6; ++i) {
    l.axis[i] = c.axis[i];
    l.t_left[i] = c.t_left[i];
    l.t_right[i] = c.t_right[i];
    l.type[i] = c.type[i];
  }
  Pose m = Pose::Identity();
  m.block<3, 3>(0, 0) = vemo::rotation_matrix(c.axis[6].normalized(), q6);
  l.t_right[5] = c.t_right[5] * c.t_left[6] * m * c.t_right[6];
  return l;
}

// The coefficients describe the reversed chain: at random joint values its
// forward kinematics is the inverse of the seven-joint one.
TEST_P(ShoulderArms, ReversedChainInvertsForwardKinematics) {
  Rng rng(11);
  for (int it = 0; it < 50; ++it) {
    const JointVec<7> q = RandomQ<7>(rng);
    const auto g = vemo::sh_detail::eval_geom(arm.sh.coef, q[6]);
    JointVec<6> th;
    for (int j = 0; j < 6; ++j) th[j] = q[5 - j];
    EXPECT_TRUE(Near(vemo::fk<6>(ReversedChain(g), th), vemo::fk<7>(arm.c, q).inverse(), 1e-12))
        << Str(q);
    // One whole turn of the free joint gives the same geometry.
    const auto g2 = vemo::sh_detail::eval_geom(arm.sh.coef, q[6] + 2 * kPi);
    EXPECT_TRUE(Near(vemo::fk<6>(ReversedChain(g2), th), vemo::fk<6>(ReversedChain(g), th), 1e-12));
  }
}

// Every valid slot reaches fk(q), one of them is q modulo whole turns, the
// two wrist slots of one elbow and shoulder share joints 3..6, and the
// validity probe gives the same flags with zero rows.
TEST_P(ShoulderArms, SlotsReproduceRandomConfigurations) {
  Rng rng(12);
  int found = 0;
  for (int it = 0; it < 100; ++it) {
    const JointVec<7> q = RandomQ<7>(rng);
    const Pose T = vemo::fk<7>(arm.c, q);
    const Pose t_rev = T.inverse();
    const auto ev = vemo::sh_detail::slot_eval(arm.sh.coef, t_rev, q[6], tol, false);
    const auto probe = vemo::sh_detail::slot_eval(arm.sh.coef, t_rev, q[6], tol, true);
    bool has_q = false;
    for (std::size_t s = 0; s < 8; ++s) {
      EXPECT_EQ(probe.valid[s], ev.valid[s]);
      for (double x : probe.q[s]) EXPECT_EQ(x, 0.0);
      if (!ev.valid[s]) continue;
      EXPECT_EQ(ev.q[s][6], q[6]);
      EXPECT_LE((vemo::fk<7>(arm.c, V(ev.q[s])) - T).norm(), 1e-10) << Str(q) << " slot " << s;
      if (SameModTurns<7>(arm.c, V(ev.q[s]), q, 1e-8)) has_q = true;
      if (s % 2 == 0 && ev.valid[s + 1]) {
        for (std::size_t i = 3; i < 7; ++i) EXPECT_EQ(ev.q[s][i], ev.q[s + 1][i]);
      }
    }
    EXPECT_TRUE(has_q) << Str(q);
    // The closed-form candidates hold q as well.
    bool in_branches = false;
    for (const Q7& b : vemo::sh_detail::closed_branches(arm.sh.coef, t_rev, q[6], tol)) {
      if (SameModTurns<7>(arm.c, V(b), q, 1e-8)) in_branches = true;
    }
    EXPECT_TRUE(in_branches) << Str(q);
    found += has_q;
  }
  EXPECT_EQ(found, 100);
}

// The unrefined core builds only the candidates that can reach T: at joint-7
// samples all round the circle (inside and outside reach, next to the
// generating configuration's own angle), every candidate of the full set
// whose forward kinematics reaches the target within 1e-9 is among the
// reaching ones, with the same values, sines and cosines, and those keep the
// full set's order. Targets fk(q), and every other one pushed 15 % further
// out, which the elbow reaches on part of the circle only.
TEST_P(ShoulderArms, ReachingCandidatesAreAllThatReachTheTarget) {
  Rng rng(14);
  int reaching = 0;
  int left_out = 0;
  for (int it = 0; it < 40; ++it) {
    const JointVec<7> q = RandomQ<7>(rng);
    Pose T = vemo::fk<7>(arm.c, q);
    if (it % 2 == 1) T.block<3, 1>(0, 3) *= 1.15;
    const Pose t_rev = T.inverse();
    std::vector<double> q6s;
    for (int k = 0; k < 24; ++k) q6s.push_back(-kPi + k * (2 * kPi / 24));
    for (double d : {0.0, 1e-7, -3e-4, 0.02}) q6s.push_back(q[6] + d);
    for (const double q6 : q6s) {
      vemo::sh_detail::BranchTrig all_trig, some_trig;
      const auto all = vemo::sh_detail::closed_branches(arm.sh.coef, t_rev, q6, tol, &all_trig);
      const auto some =
          vemo::sh_detail::closed_branches(arm.sh.coef, t_rev, q6, tol, &some_trig, true);
      std::size_t next = 0;  // position in `some`
      for (std::size_t b = 0; b < all.size(); ++b) {
        const bool same_as_next = next < some.size() && all[b] == some[next];
        if (same_as_next) {
          EXPECT_EQ(all_trig.s[b], some_trig.s[next]) << Str(q) << " q6 " << q6;
          EXPECT_EQ(all_trig.c[b], some_trig.c[next]) << Str(q) << " q6 " << q6;
          ++next;
          ++reaching;
          continue;
        }
        ++left_out;
        EXPECT_GT((vemo::fk<7>(arm.c, V(all[b])) - T).norm(), 1e-9)
            << "left out a reaching candidate: q " << Str(q) << " q6 " << q6 << " row " << b;
      }
      EXPECT_EQ(next, some.size()) << "not in the full set's order: q " << Str(q) << " q6 " << q6;
    }
  }
  // Both kinds occur on the sweep.
  EXPECT_GT(reaching, 100);
  EXPECT_GT(left_out, 100);
}

// The entries kFastTrigEntries names carry fast_sin_cos of the row's own
// values, to the bit: the polished core starts its refinements from them as
// if it had evaluated them itself. Reached and unreached targets, candidates
// that reach and candidates that miss.
TEST_P(ShoulderArms, FastTrigEntriesAreFastSinCosOfTheRow) {
  Rng rng(15);
  int checked = 0;
  for (int it = 0; it < 20; ++it) {
    const JointVec<7> q = RandomQ<7>(rng);
    Pose T = vemo::fk<7>(arm.c, q);
    if (it % 2 == 1) T.block<3, 1>(0, 3) *= 1.15;
    const Pose t_rev = T.inverse();
    for (int k = 0; k < 24; ++k) {
      const double q6 = -kPi + k * (2 * kPi / 24);
      vemo::sh_detail::BranchTrig trig;
      const auto cands = vemo::sh_detail::closed_branches(arm.sh.coef, t_rev, q6, tol, &trig);
      for (std::size_t b = 0; b < cands.size(); ++b) {
        for (std::size_t i = 0; i < 7; ++i) {
          if (((vemo::sh_detail::kFastTrigEntries >> i) & 1u) == 0) continue;
          double s = 0.0;
          double c = 0.0;
          vemo::detail::fast_sin_cos(cands[b][i], s, c);
          EXPECT_EQ(trig.s[b][i], s) << Str(q) << " q6 " << q6 << " row " << b << " entry " << i;
          EXPECT_EQ(trig.c[b][i], c) << Str(q) << " q6 " << q6 << " row " << b << " entry " << i;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

// Joint 1 at zero lines up the shoulder's outer axes (the reversed wrist
// locks): the slot puts the whole turn on one joint and sets index 0 to 0.
TEST_P(ShoulderArms, LockedShoulderSetsIndexZeroToZero) {
  if (arm.name == "offset_wrist") GTEST_SKIP() << "its outer shoulder axes never line up";
  Rng rng(13);
  for (int it = 0; it < 20; ++it) {
    JointVec<7> q = RandomQ<7>(rng);
    q[1] = 0.0;
    const Pose T = vemo::fk<7>(arm.c, q);
    const auto ev = vemo::sh_detail::slot_eval(arm.sh.coef, T.inverse(), q[6], tol, false);
    bool locked_row = false;
    for (std::size_t s = 0; s < 8; ++s) {
      if (!ev.valid[s] || ev.q[s][0] != 0.0) continue;
      locked_row = true;
      EXPECT_LE((vemo::fk<7>(arm.c, V(ev.q[s])) - T).norm(), 1e-9) << Str(q);
    }
    EXPECT_TRUE(locked_row) << Str(q);
  }
}

// The core samples joint 7 at -pi + k 2pi/15 when the whole circle is
// reachable; a configuration on those samples comes back, and every
// solution is re-checked here.
TEST_P(ShoulderArms, CoreReturnsSampledConfigurations) {
  Rng rng(14);
  int tried = 0;
  for (int it = 0; it < 40; ++it) {
    JointVec<7> q = RandomQ<7>(rng);
    q[6] = -kPi + (static_cast<int>(Uniform(rng, 0, 16)) % 16) * (2 * kPi) / 15;
    const Pose T = vemo::fk<7>(arm.c, q);
    const auto iv = vemo::sh_detail::reachable_intervals(arm.sh.coef, T.inverse(), -kPi, kPi);
    if (iv.size() != 1 || iv[0][0] != -kPi || iv[0][1] != kPi) continue;
    ++tried;
    for (const bool polished : {false, true}) {
      const auto sols = vemo::spherical_shoulder_core(arm.c, arm.sh, T, polished, 20);
      bool has_q = false;
      for (const auto& s : sols) {
        const double r = (vemo::fk<7>(arm.c, s.q) - T).norm();
        EXPECT_LE(r, 1e-10) << Str(q);
        EXPECT_NEAR(r, s.fk_residual, 1e-14);
        EXPECT_EQ(s.refinement, polished ? vemo::Refinement::Lm : vemo::Refinement::None);
        if (SameModTurns<7>(arm.c, s.q, q, 1e-8)) has_q = true;
      }
      EXPECT_TRUE(has_q) << Str(q) << (polished ? " polished" : " plain");
    }
  }
  EXPECT_GE(tried, 20);
}

// Nothing that a numerical search finds with joint 7 locked at a sample is
// missing from the core's solutions at that sample.
TEST_P(ShoulderArms, CoreMissesNothingAMultiStartSearchFinds) {
  Rng rng(15);
  for (int it = 0; it < 3; ++it) {
    JointVec<7> q = RandomQ<7>(rng);
    q[6] = -kPi + 4 * (2 * kPi) / 15;
    const Pose T = vemo::fk<7>(arm.c, q);
    const auto sols = vemo::spherical_shoulder_core(arm.c, arm.sh, T, false, 0);
    std::vector<JointVec<6>> at_sample;
    for (const auto& s : sols) {
      if (s.q[6] == q[6]) at_sample.push_back(s.q.head<6>());
    }
    const vemo::JointConsts<6> locked = LockedChain(arm.c, q[6]);
    const auto ms = MultiStartSolve<6>(locked, T, 60, rng);
    EXPECT_FALSE(ms.empty());
    for (const auto& m : ms) {
      EXPECT_TRUE(ContainsModTurns<6>(locked, at_sample, m, 1e-6)) << Str(m) << " for " << Str(q);
    }
    EXPECT_TRUE(ContainsModTurns<6>(locked, at_sample, JointVec<6>(q.head<6>()), 1e-8));
  }
}

TEST_P(ShoulderArms, UnreachableTargetGivesNothing) {
  const Pose T = Translation(5.0, 0.0, 0.0);
  const Pose t_rev = T.inverse();
  EXPECT_TRUE(vemo::sh_detail::reachable_intervals(arm.sh.coef, t_rev, -kPi, kPi).empty());
  for (double q6 : vemo::sh_detail::linspace(-kPi, kPi, 30)) {
    EXPECT_LT(vemo::sh_detail::reach_margin(arm.sh.coef, t_rev, q6), 0.0);
    const auto ev = vemo::sh_detail::slot_eval(arm.sh.coef, t_rev, q6, tol, false);
    for (bool v : ev.valid) EXPECT_FALSE(v);
  }
  EXPECT_TRUE(vemo::spherical_shoulder_core(arm.c, arm.sh, T, false, 20).empty());
  EXPECT_TRUE(vemo::spherical_shoulder_core(arm.c, arm.sh, T, true, 20).empty());
}

// Constants that are not numbers give candidates whose residual is NaN;
// those are no solutions, plain or polished.
TEST_P(ShoulderArms, NonFiniteConstantsGiveNoSolution) {
  Rng rng(16);
  JointVec<7> q = RandomQ<7>(rng);
  q[6] = -kPi;
  const Pose T = vemo::fk<7>(arm.c, q);
  vemo::SphericalShoulderConsts bad = arm.sh;
  bad.coef.block<3, 3>(0, 9).setConstant(kNaN);  // reversed axis 4 only
  EXPECT_FALSE(vemo::sh_detail::reachable_intervals(bad.coef, T.inverse(), -kPi, kPi).empty());
  EXPECT_FALSE(vemo::sh_detail::closed_branches(bad.coef, T.inverse(), -kPi, tol).empty());
  EXPECT_TRUE(vemo::spherical_shoulder_core(arm.c, bad, T, false, 20).empty());
  EXPECT_TRUE(vemo::spherical_shoulder_core(arm.c, bad, T, true, 20).empty());
}

// Tracking on the real self-motion: every point reaches T, each curve walks
// consecutive grid angles in steps of at most 0.4.
TEST_P(ShoulderArms, TrackedCurvesFollowTheSelfMotion) {
  Rng rng(17);
  const JointVec<7> q = RandomQ<7>(rng);
  const Pose T = vemo::fk<7>(arm.c, q);
  const auto grid = vemo::sh_detail::linspace(-kPi, kPi, 90);
  const auto per = vemo::sh_detail::branches_grid(arm.sh.coef, T.inverse(), grid, tol);
  const auto curves = vemo::sh_detail::track_branches(per, grid);
  ASSERT_FALSE(curves.empty());
  for (const auto& cv : curves) {
    ASSERT_GE(cv.g.size(), 4u);
    ASSERT_EQ(cv.g.size(), cv.q.size());
    for (std::size_t k = 0; k < cv.g.size(); ++k) {
      EXPECT_LE((vemo::fk<7>(arm.c, V(cv.q[k])) - T).norm(), 1e-9);
      if (k == 0) continue;
      EXPECT_GT(cv.g[k], cv.g[k - 1]);
      EXPECT_LE(vemo::sh_detail::q7_distance(cv.q[k], cv.q[k - 1]), 0.4);
    }
  }
}

// Both test arms have an Euler-type shoulder (the offset wrist's third axis
// is tilted within the plane normal to the second).
TEST_P(ShoulderArms, ShoulderFlipHolds) {
  EXPECT_TRUE(vemo::sh_detail::shoulder_flip(arm.c).holds);
}

// For candidates that both need refining, the flip of the partner's
// refinement is the twin's own refinement within 1e-9 and reaches T; when the
// partner diverges, the twin diverges too and the margin is clear.
TEST_P(ShoulderArms, DerivedTwinMatchesAFreshRefinement) {
  const auto flip = vemo::sh_detail::shoulder_flip(arm.c);
  ASSERT_TRUE(flip.holds);
  const auto plan = vemo::detail::fk_plan<7>(arm.c);
  Rng rng(41);
  int converged = 0;
  int diverged = 0;
  for (int it = 0; it < 40; ++it) {
    const JointVec<7> q = RandomQ<7>(rng);
    const Pose T = vemo::fk<7>(arm.c, q);
    const Pose t_rev = T.inverse();
    for (const double q6 : vemo::sh_detail::linspace(-kPi, kPi, 16)) {
      const auto cands = vemo::sh_detail::closed_branches(arm.sh.coef, t_rev, q6, tol);
      for (std::size_t b = 0; b + 1 < cands.size(); ++b) {
        const Q7& a = cands[b];
        const Q7& t = cands[b + 1];
        if (!vemo::sh_detail::are_twins(flip, a, t)) continue;
        if ((vemo::fk<7>(arm.c, V(a)) - T).norm() <= 1e-10) continue;
        SCOPED_TRACE("q " + Str(q) + ", q6 " + std::to_string(q6) + ", candidate " + Str(V(a)));
        double margin = 0.0;
        const auto ra = vemo::detail::lm_refine_planned<7>(plan, V(a), T, 1e-10, 15, 2.0, 2, 1e-9,
                                                           nullptr, &margin);
        const auto rt = vemo::detail::lm_refine_planned<7>(plan, V(t), T, 1e-10, 15, 2.0, 2, 1e-9);
        ASSERT_EQ(ra.has_value(), rt.has_value());
        if (!ra) {
          EXPECT_GE(margin, 1e-6);
          ++diverged;
          continue;
        }
        const JointVec<7> derived = vemo::sh_detail::twin_refined(t, a, ra->first);
        EXPECT_TRUE(Near(derived, rt->first, 1e-9));
        EXPECT_LE((vemo::fk<7>(arm.c, derived) - T).norm(), 1e-10);
        ++converged;
      }
    }
  }
  // Both kinds of pairs occur on each arm.
  EXPECT_GE(converged, 100);
  EXPECT_GE(diverged, 10);
}

// The polished core with the twins derived is the core that refines every
// candidate: the same rows in the same order, within 1e-9.
TEST_P(ShoulderArms, PolishedCoreIsTheSameWithoutTheFlip) {
  const auto flip = vemo::sh_detail::shoulder_flip(arm.c);
  Rng rng(42);
  for (int it = 0; it < 12; ++it) {
    const JointVec<7> q = RandomQ<7>(rng);
    const Pose T = vemo::fk<7>(arm.c, q);
    const auto twins = vemo::sh_detail::core_solve(arm.c, arm.sh, T, true, 15, flip);
    const auto fresh =
        vemo::sh_detail::core_solve(arm.c, arm.sh, T, true, 15, vemo::sh_detail::ShoulderFlip{});
    ASSERT_EQ(twins.size(), fresh.size()) << Str(q);
    for (std::size_t i = 0; i < twins.size(); ++i) {
      EXPECT_TRUE(Near(twins[i].q, fresh[i].q, 1e-9)) << Str(q) << " row " << i;
      EXPECT_LE(twins[i].fk_residual, 1e-10) << Str(q) << " row " << i;
      EXPECT_NEAR(twins[i].fk_residual, (vemo::fk<7>(arm.c, twins[i].q) - T).norm(), 1e-14);
    }
  }
}

// The polished solution set is closed under the flip: the flip of every row
// reaches T and is among the rows (checked here with the flip's own formula).
TEST_P(ShoulderArms, PolishedSolutionsComeInFlipTwins) {
  const auto flip = vemo::sh_detail::shoulder_flip(arm.c);
  ASSERT_TRUE(flip.holds);
  Rng rng(43);
  for (int it = 0; it < 8; ++it) {
    const JointVec<7> q = RandomQ<7>(rng);
    const Pose T = vemo::fk<7>(arm.c, q);
    const auto sols = vemo::spherical_shoulder_core(arm.c, arm.sh, T, true, 15);
    ASSERT_FALSE(sols.empty()) << Str(q);
    for (const auto& s : sols) {
      JointVec<7> f = s.q;
      f[0] += kPi;
      f[1] = flip.sum2 - f[1];
      f[2] += kPi;
      EXPECT_LE((vemo::fk<7>(arm.c, f) - T).norm(), 1e-9) << Str(q);
      EXPECT_TRUE(ContainsModTurns<7>(arm.c, Qs<7>(sols), f, 1e-6)) << Str(s.q) << " for " << Str(q);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Arms, ShoulderArms, ::testing::ValuesIn(ShoulderArmNames()),
                         [](const auto& info) { return std::string(info.param); });

// A geometry whose elbow is reachable where |p0|^2 = A^2 + B^2 + 2AB cos q
// is at most 4 (axis z, unit offsets into and out of the elbow).
Coef MarginCoef(double a, double b) {
  Coef c = Coef::Zero();
  c(2, 0) = 1.0;                 // axis 1 along x
  c(2, 4) = 1.0;                 // axis 2 along y
  c(2, 8) = 1.0;                 // elbow axis along z
  for (int j = 3; j < 6; ++j) c(2, 3 * j + 2) = 1.0;
  c(0, 18) = a;                  // p0 = (A cos q + B, A sin q, 0)
  c(2, 18) = b;
  c(1, 19) = a;
  c(2, 24) = -1.0;               // p2 = (-1, 0, 0)
  c(2, 27) = 1.0;                // p3 = (1, 0, 0)
  c(2, 39) = c(2, 43) = c(2, 47) = 1.0;
  return c;
}

TEST(SphericalShoulderReach, IntervalsFromTheSampledMargin) {
  const double h = 0.05;
  struct Case {
    const char* what;
    double a, b, lo, hi;
    std::vector<std::array<int, 2>> expect;  // grid indices
  };
  const std::vector<Case> cases = {
      {"constant geometry, reachable", 0.0, 1.5, -1.0, 2.0, {{0, 89}}},
      {"constant geometry, beyond reach", 0.0, 2.5, -1.0, 2.0, {}},
      {"everywhere", 1.0, 0.5, -kPi, kPi, {{0, 89}}},
      // (A - B)^2 just under 4 at q = 0 only: one middle sample.
      {"one middle sample", 3.0, -1.001, -44 * h, 45 * h, {{43, 45}}},
      {"first sample alone", 3.0, -1.001, 0.0, 89 * h, {{0, 1}}},
      {"last sample alone", 3.0, -1.001, -89 * h, 0.0, {{88, 89}}},
      // (A + B)^2 just over 4 at q = 0 only: one false sample merges the runs.
      {"one false sample", 1.0, 1.0005, -44 * h, 45 * h, {{0, 89}}},
      {"two false samples", 1.0, 1.0005, -44.5 * h, 44.5 * h, {{0, 44}, {45, 89}}},
  };
  for (const auto& cs : cases) {
    const Coef coef = MarginCoef(cs.a, cs.b);
    const auto got = vemo::sh_detail::reachable_intervals(coef, Pose::Identity(), cs.lo, cs.hi);
    ASSERT_EQ(got.size(), cs.expect.size()) << cs.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      for (int e = 0; e < 2; ++e) {
        const double g = cs.lo + (cs.expect[i][static_cast<std::size_t>(e)] * (cs.hi - cs.lo)) / 89;
        EXPECT_EQ(got[i][static_cast<std::size_t>(e)], g) << cs.what << " interval " << i;
      }
    }
  }
}

TEST(SphericalShoulderGeom, ConstantAndZeroColumns) {
  Coef coef = MarginCoef(0.0, 1.5);
  coef(2, 0) = 0.0;  // axis 1 evaluates to zero
  coef(2, 8) = 3.0;  // elbow axis of length 3 is scaled to unit length
  const auto g0 = vemo::sh_detail::eval_geom(coef, 0.3);
  const auto g1 = vemo::sh_detail::eval_geom(coef, -2.0);
  EXPECT_TRUE(Near(g0.axes[0], Vec3::Zero(), 0.0));
  EXPECT_TRUE(Near(g0.axes[2], Vec3::UnitZ(), 0.0));
  for (std::size_t j = 0; j < 6; ++j) {
    EXPECT_TRUE(Near(g0.axes[j], g1.axes[j], 0.0));
    EXPECT_TRUE(Near(g0.our_p[j], g1.our_p[j], 0.0));
  }
  EXPECT_TRUE(Near(g0.r_home, g1.r_home, 0.0));
}

TEST(SphericalShoulderHelpers, Round6Equal) {
  struct Case {
    double a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {0.4e-6, 0.0, true},   {0.6e-6, 0.0, false},  {-0.4e-6, 0.0, true},
      {-0.6e-6, 0.0, false}, {1.2e-6, 0.9e-6, true},
      // Far beyond the 64-bit integer range, and not a number.
      {1e20, -1e20, false},  {1e20, 2e20, false},   {1e20, 1e20, true},
      {kNaN, kNaN, false},   {kNaN, 0.0, false},
  };
  for (const auto& cs : cases) {
    for (std::size_t i = 0; i < 7; ++i) {
      Q7 a{}, b{};
      a[i] = cs.a;
      b[i] = cs.b;
      EXPECT_EQ(vemo::sh_detail::round6_equal(a, b), cs.equal) << cs.a << " vs " << cs.b;
    }
  }
}

// The duplicate index answers as a scan over every kept row does, for rows
// whose joint 7 sit next to the seam at +-pi, a whole turn away, just inside
// and just outside each test's tolerance, and NaN.
TEST(SphericalShoulderHelpers, RowIndexMatchesAFullScan) {
  Rng rng(45);
  const std::vector<double> j7 = {-kPi, kPi, kPi - 4e-7, -kPi + 4e-7, 0.3, 0.3 + 2 * kPi,
                                  0.3 + 9e-7, 0.3 + 1.1e-6, 0.3 + 0.9e-3, 0.3 + 1.1e-3, kNaN};
  const std::vector<double> nudges = {0.0, 4e-7, 9e-7, 1.1e-6, 5e-4, 2e-3, 2 * kPi};
  const auto plain = [](const Q7& a, const Q7& b) { return vemo::sh_detail::plain_duplicate(a, b); };
  const auto polished = [](const Q7& a, const Q7& b) { return vemo::sh_detail::within_1e3_wrapped(a, b); };
  for (int mode = 0; mode < 2; ++mode) {
    vemo::sh_detail::RowIndex index(mode == 0 ? 1e-6 : 1e-3);
    std::vector<Q7> rows;
    const Q7 base = vemo::sh_detail::to_q7(RandomQ<7>(rng));
    for (int it = 0; it < 300; ++it) {
      Q7 q = base;
      q[6] = j7[static_cast<std::size_t>(it) % j7.size()];
      const std::size_t joint = static_cast<std::size_t>(it / 7) % 6;
      q[joint] += nudges[static_cast<std::size_t>(it) % nudges.size()];
      bool scan = false;
      for (const Q7& r : rows) scan = scan || (mode == 0 ? plain(q, r) : polished(q, r));
      const bool got = mode == 0 ? index.any(q, plain) : index.any(q, polished);
      ASSERT_EQ(got, scan) << "mode " << mode << " row " << it << " " << Str(vemo::sh_detail::to_vec(q));
      if (!got) {
        rows.push_back(q);
        index.push(q);
      }
    }
    EXPECT_GT(rows.size(), 8u);  // both outcomes occur
    EXPECT_LT(rows.size(), 300u);
  }
}

TEST(SphericalShoulderHelpers, Linspace) {
  EXPECT_EQ(vemo::sh_detail::linspace(0.1, 0.7, 2), (std::vector<double>{0.1, 0.7}));
  EXPECT_EQ(vemo::sh_detail::linspace(0.3, 0.3, 4), (std::vector<double>(4, 0.3)));
  const auto v = vemo::sh_detail::linspace(-kPi, kPi, 7);
  EXPECT_EQ(v.back(), kPi);
  EXPECT_NEAR(v[3], 0.0, 1e-15);
}

// Synthetic grid tables: a point is a seven-joint vector with only index 0
// set, so distances are plain differences.
std::vector<std::vector<Q7>> Table(const std::vector<std::vector<double>>& xs) {
  std::vector<std::vector<Q7>> per;
  for (const auto& row : xs) {
    per.emplace_back();
    for (double x : row) per.back().push_back(Q7{x, 0, 0, 0, 0, 0, 0});
  }
  return per;
}

TEST(SphericalShoulderTracking, GreedyChaining) {
  struct Curve {
    double g0;               // first grid angle
    std::vector<double> x;   // index 0 of its points
  };
  struct Case {
    const char* what;
    std::vector<std::vector<double>> per;
    std::vector<Curve> expect;
  };
  const std::vector<Case> cases = {
      {"tie goes to the lowest index",
       {{0.0}, {0.1, -0.1}, {0.2, -0.2}, {0.3, -0.3}, {0.4, -0.4}},
       {{0, {0.0, 0.1, 0.2, 0.3, 0.4}}, {1, {-0.1, -0.2, -0.3, -0.4}}}},
      {"nearest point claimed: stop, no second-nearest",
       {{0.0, 0.05}, {0.02, 0.3}, {0.03, 0.31}, {0.04, 0.32}, {0.05, 0.33}},
       {{0, {0.0, 0.02, 0.03, 0.04, 0.05}}, {1, {0.3, 0.31, 0.32, 0.33}}}},
      {"empty grid angle splits",
       {{0.0}, {0.0}, {0.0}, {0.0}, {}, {0.0}, {0.0}, {0.0}, {0.0}, {0.0}, {0.0}},
       {{0, {0.0, 0.0, 0.0, 0.0}}, {5, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}}}},
      {"curves of three points are dropped, and those started at the last three angles",
       {{0.0}, {0.0}, {0.0}, {}, {0.0, 5.0}, {0.0, 5.0}, {0.0, 5.0}, {0.0, 5.0}, {1.0}, {1.0}, {1.0}},
       {{4, {0.0, 0.0, 0.0, 0.0}}, {4, {5.0, 5.0, 5.0, 5.0}}}},
      {"dropped curve keeps its points: the later curve stops on them",
       {{0.0, 0.05}, {0.1}, {0.2}, {}, {0.0}, {0.0}, {0.0}, {0.0}},
       {{4, {0.0, 0.0, 0.0, 0.0}}}},
      {"the 0.4 gate",
       {{0.0}, {0.39}, {0.78}, {1.17}, {1.58}, {1.9}, {2.2}, {2.5}, {2.8}},
       {{0, {0.0, 0.39, 0.78, 1.17}}, {4, {1.58, 1.9, 2.2, 2.5, 2.8}}}},
      {"a joint value wrapping across pi ends the curve",
       {{2.9}, {3.0}, {3.1}, {3.14}, {-3.1}, {-3.0}, {-2.9}, {-2.8}},
       {{0, {2.9, 3.0, 3.1, 3.14}}, {4, {-3.1, -3.0, -2.9, -2.8}}}},
      {"across the wrap onto a nearer branch",
       {{2.9, 0.0}, {3.0, 0.0}, {3.1, 0.0}, {3.14, 0.0}, {-3.1, 2.8}, {-3.0, 2.7}},
       {{0, {2.9, 3.0, 3.1, 3.14, 2.8, 2.7}}, {0, {0.0, 0.0, 0.0, 0.0}}}},
  };
  for (const auto& cs : cases) {
    std::vector<double> grid;
    for (std::size_t k = 0; k < cs.per.size(); ++k) grid.push_back(static_cast<double>(k));
    const auto curves = vemo::sh_detail::track_branches(Table(cs.per), grid);
    ASSERT_EQ(curves.size(), cs.expect.size()) << cs.what;
    for (std::size_t i = 0; i < curves.size(); ++i) {
      const auto& cv = curves[i];
      ASSERT_EQ(cv.q.size(), cs.expect[i].x.size()) << cs.what << " curve " << i;
      for (std::size_t k = 0; k < cv.q.size(); ++k) {
        EXPECT_EQ(cv.g[k], cs.expect[i].g0 + static_cast<double>(k)) << cs.what;
        EXPECT_EQ(cv.q[k][0], cs.expect[i].x[k]) << cs.what << " curve " << i << " point " << k;
      }
    }
  }
}

TEST(SphericalShoulderTracking, InterpCurve) {
  vemo::sh_detail::TrackedCurve cv;
  cv.g = {0.0, 1.0, 3.0};
  cv.q = {Q7{0, 1, 2, 3, 4, 5, 6}, Q7{1, 1, 1, 1, 1, 1, 1}, Q7{3, 0, 0, 0, 0, 0, -1}};
  const auto at = [&](double t) { return vemo::sh_detail::interp_curve(cv, t); };
  EXPECT_EQ(at(-0.5), (Q7{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(at(1.0), (Q7{1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(at(3.0), (Q7{3, 0, 0, 0, 0, 0, -1}));
  EXPECT_EQ(at(7.0), (Q7{3, 0, 0, 0, 0, 0, -1}));
  EXPECT_EQ(at(0.5), (Q7{0.5, 1, 1.5, 2, 2.5, 3, 3.5}));
  EXPECT_EQ(at(2.0), (Q7{2, 0.5, 0.5, 0.5, 0.5, 0.5, 0}));
}

// Duplicates: plain mode collapses candidates equal after rounding to 1e-6,
// so at one sample the solutions are pairwise distinct at that resolution.
TEST(SphericalShoulderCore, NoDuplicatesPlainOrPolished) {
  const ShoulderArm arm = LoadShoulderArm("offset_wrist");
  Rng rng(21);
  for (int it = 0; it < 10; ++it) {
    const JointVec<7> q = RandomQ<7>(rng);
    const Pose T = vemo::fk<7>(arm.c, q);
    const auto plain = vemo::spherical_shoulder_core(arm.c, arm.sh, T, false, 20);
    for (std::size_t i = 0; i < plain.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        EXPECT_FALSE(vemo::sh_detail::round6_equal(vemo::sh_detail::to_q7(plain[i].q),
                                                   vemo::sh_detail::to_q7(plain[j].q)));
      }
    }
    const auto pol = vemo::spherical_shoulder_core(arm.c, arm.sh, T, true, 20);
    for (std::size_t i = 0; i < pol.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        EXPECT_FALSE(SameModTurns<7>(arm.c, pol[i].q, pol[j].q, 1e-3)) << Str(q);
      }
    }
    // Polishing keeps the exact candidates (the samples at -pi and pi merge
    // modulo a whole turn) and only adds refined ones.
    for (const auto& s : plain) {
      EXPECT_TRUE(ContainsModTurns<7>(arm.c, Qs<7>(pol), s.q, 1e-3)) << Str(s.q) << " for " << Str(q);
    }
  }
}

// The flip is detected from the chain alone: an Euler-type shoulder (axes
// meeting in one point, axis 2 perpendicular to axes 1 and 3) in any frames,
// and nothing else. Where it holds, the flip keeps the pose for every q.
struct FlipCase {
  std::string name;
  std::array<Vec3, 3> axes;     // joints 1 to 3
  std::array<Vec3, 3> offsets;  // into joints 1 to 3
  bool holds;
  double sum2;
};

TEST(SphericalShoulderTwins, FlipDetectedFromTheChain) {
  const Vec3 x = Vec3::UnitX(), y = Vec3::UnitY(), z = Vec3::UnitZ(), o = Vec3::Zero();
  const Vec3 base(0, 0, 0.3);
  const double tilt = std::atan(0.1);
  const std::vector<FlipCase> cases = {
      {"z y z", {z, y, z}, {base, o, o}, true, 0.0},
      {"z y -z", {z, y, -z}, {base, o, o}, true, -2 * kPi},
      {"axis 3 tilted about axis 2", {z, y, Vec3(0.1, 0, 1)}, {base, o, o}, true, -2 * tilt},
      {"axis 3 tilted the other way", {z, y, Vec3(-0.1, 0, 1)}, {base, o, o}, true, 2 * tilt},
      {"x z x", {x, z, x}, {base, o, o}, true, 0.0},
      {"meeting point moved along axis 1", {z, y, z}, {base, Vec3(0, 0, 0.05), o}, true, 0.0},
      {"axis 3 shifted along itself", {z, y, z}, {base, o, Vec3(0, 0, 0.05)}, true, 0.0},
      {"axis 3 out of the plane", {z, y, Vec3(0.1, 0.2, 1)}, {base, o, o}, false, 0.0},
      {"axes 1 and 2 oblique", {z, Vec3(0, 1, 0.1), z}, {base, o, o}, false, 0.0},
      {"z y y", {z, y, y}, {base, o, o}, false, 0.0},
      {"axis 2 off the point", {z, y, z}, {base, Vec3(0.01, 0, 0), o}, false, 0.0},
      {"axis 3 off the point", {z, y, z}, {base, o, Vec3(0.02, 0, 0)}, false, 0.0},
      {"axis 2 zero", {z, o, z}, {base, o, o}, false, 0.0},
      {"axis 2 not a number", {z, Vec3(kNaN, 0, 0), z}, {base, o, o}, false, 0.0},
  };
  // The elbow and wrist of the offset-wrist arm.
  const std::array<Vec3, 4> tail_axes{y, z, y, Vec3(1, 0, 0.2)};
  const std::array<Vec3, 4> tail_offsets{Vec3(0.05, 0, 0.35), Vec3(-0.04, 0, 0.3), o,
                                         Vec3(0, 0.06, 0.09)};
  Rng rng(44);
  for (const auto& k : cases) {
    std::array<Vec3, 7> axes, offsets;
    for (std::size_t i = 0; i < 3; ++i) {
      axes[i] = k.axes[i];
      offsets[i] = k.offsets[i];
    }
    for (std::size_t i = 0; i < 4; ++i) {
      axes[i + 3] = tail_axes[i];
      offsets[i + 3] = tail_offsets[i];
    }
    const vemo::JointConsts<7> c = PoeChain<7>(axes, offsets, Translation(0.02, 0, 0.1));
    const auto f = vemo::sh_detail::shoulder_flip(c);
    EXPECT_EQ(f.holds, k.holds) << k.name;
    if (!k.holds) continue;
    EXPECT_NEAR(vemo::detail::wrap_angle(f.sum2 - k.sum2), 0.0, 1e-12) << k.name;
    for (int it = 0; it < 10; ++it) {
      const JointVec<7> q = RandomQ<7>(rng);
      JointVec<7> fq = q;
      fq[0] += kPi;
      fq[1] = f.sum2 - q[1];
      fq[2] += kPi;
      EXPECT_TRUE(Near(vemo::fk<7>(c, fq), vemo::fk<7>(c, q), 1e-12)) << k.name << " " << Str(q);
    }
  }
}

// The same shoulder with its axes expressed in rotated frames (rotation
// blocks of trigonometric values, off by rounding) holds too; a prismatic
// joint in the shoulder does not.
TEST(SphericalShoulderTwins, FlipInRotatedFramesAndWithAPrismaticJoint) {
  const ShoulderArm arm = LoadShoulderArm("spherical_wrist");
  vemo::JointConsts<7> c = arm.c;
  // Joint 2 about y through a frame turned by -pi/2 about x (its local z),
  // turned back before joint 3.
  const Eigen::Matrix3d turn = Eigen::AngleAxisd(-kPi / 2, Vec3::UnitX()).toRotationMatrix();
  c.t_left[1].block<3, 3>(0, 0) = turn;
  c.axis[1] = Vec3::UnitZ();
  c.t_left[2].block<3, 3>(0, 0) = turn.transpose();
  Rng rng(45);
  for (int it = 0; it < 5; ++it) {
    const JointVec<7> q = RandomQ<7>(rng);
    ASSERT_TRUE(Near(vemo::fk<7>(c, q), vemo::fk<7>(arm.c, q), 1e-12)) << Str(q);
  }
  EXPECT_TRUE(vemo::sh_detail::shoulder_flip(c).holds);
  vemo::JointConsts<7> p = arm.c;
  p.type[1] = vemo::JointType::Prismatic;
  EXPECT_FALSE(vemo::sh_detail::shoulder_flip(p).holds);
  // A frame that is not a rigid motion (a scaled rotation block).
  vemo::JointConsts<7> s = arm.c;
  s.t_left[1].block<3, 3>(0, 0) *= 1.001;
  EXPECT_FALSE(vemo::sh_detail::shoulder_flip(s).holds);
}

}  // namespace

}  // namespace test_spherical_shoulder_branches
