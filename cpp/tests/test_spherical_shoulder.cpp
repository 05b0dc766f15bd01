// Spherical-shoulder geometry, closed-form slots, branch tracking and the
// core solve, on the builder's arms and on small synthetic tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "multistart.hpp"
#include "spherical_shoulder_arms.hpp"
#include "test_util.hpp"
#include "vemo_cpp/solvers/spherical_shoulder.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/branches.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/core.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/geometry.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/in_limits.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/reach.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/rows.hpp"
#include "vemo_cpp/solvers/spherical_shoulder/tracking.hpp"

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

class ShoulderArms : public ::testing::TestWithParam<const char*> {
 protected:
  ShoulderArm arm = LoadShoulderArm(GetParam());
  vemo::Tolerances tol;
};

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
    for (int k = 0; k < 24; ++k) q6s.push_back(-M_PI + k * (2 * M_PI / 24));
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

// ---- Limits, in-limits resolution, contacts and the full solve ----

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
        SameModTurns<7>(arm.c, V(ev.q[static_cast<std::size_t>(s)]), q, 1e-8)) slot = s;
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
