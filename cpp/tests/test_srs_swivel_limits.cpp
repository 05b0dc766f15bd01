// SRS swivel branches: the geometric helpers, the branches themselves checked
// against forward kinematics and the canonical closed form, and the
// joint-limit searches along them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "multistart.hpp"
#include "srs_arms.hpp"
#include "srs_checks.hpp"
#include "test_util.hpp"
#include "vemo_cpp/seven_r/srs_swivel_limits.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"

namespace test_srs_swivel_limits {

namespace {

using vemo::JointVec;
using vemo::Mat3;
using vemo::Pose;
using vemo::Solution;
using vemo::Vec3;
using vemo::srs_swivel::Branch;
using vemo_test::kPi;
using vemo_test::Near;
using vemo_test::SrsArm;
using vemo_test::Str;

using Sols = std::vector<Solution<7>>;

using vemo_test::SrsContains;
using vemo_test::SrsSame;
using vemo_test::WrapTurn;

TEST(MinRotation, TakesTheFirstDirectionOntoTheSecond) {
  struct Case {
    const char* name;
    Vec3 u, v;
    double angle;  // expected rotation angle
  };
  const Case cases[] = {
      {"generic", Vec3(0.3, -0.2, 0.9), Vec3(-0.5, 0.4, 0.2), -1},
      {"lengths ignored", Vec3(3, 0, 0), Vec3(0, 0.2, 0), kPi / 2},
      {"opposite along x", Vec3(1, 0, 0), Vec3(-2, 0, 0), kPi},
      {"opposite along -x", Vec3(-1, 0, 0), Vec3(1, 0, 0), kPi},
      {"opposite generic", Vec3(0.2, 0.5, -0.1), Vec3(-0.4, -1.0, 0.2), kPi},
      {"nearly equal", Vec3(0, 0, 1), Vec3(1e-7, 0, 1), 0},
  };
  for (const Case& c : cases) {
    const Mat3 R = vemo::srs_swivel::min_rotation(c.u, c.v);
    EXPECT_TRUE(Near(R * R.transpose(), Mat3::Identity(), 1e-14)) << c.name;
    EXPECT_TRUE(Near(R.determinant(), 1.0, 1e-14)) << c.name;
    const double expect =
        c.angle >= 0 ? c.angle : std::acos(c.u.normalized().dot(c.v.normalized()));
    const Eigen::AngleAxisd aa(R);
    EXPECT_TRUE(Near(aa.angle(), expect, 1e-9)) << c.name;
    if (c.angle != 0) {
      EXPECT_TRUE(Near(R * c.u.normalized(), c.v.normalized(), 1e-12)) << c.name;
      // Least angle: the axis is normal to both directions.
      EXPECT_TRUE(Near(aa.axis().dot(c.u.normalized()), 0.0, 1e-12)) << c.name;
    }
  }
  // Within the identity gate the result is exactly the identity.
  EXPECT_EQ(vemo::srs_swivel::min_rotation(Vec3(0, 0, 1), Vec3(1e-7, 0, 1)), Mat3::Identity());
}

TEST(SwivelHelpers, SignedAngleAndTriplePhase) {
  vemo_test::Rng rng(21);
  for (int t = 0; t < 50; ++t) {
    const Vec3 k = vemo_test::RandomUnit(rng), a = vemo_test::RandomUnit(rng);
    const Vec3 m0 = vemo_test::RandomUnit(rng), m2 = vemo_test::RandomUnit(rng);
    const double x = vemo_test::Uniform(rng, -kPi, kPi);
    EXPECT_TRUE(Near(vemo::srs_swivel::signed_angle(k, a, vemo::rotation_matrix(k, x) * a), x,
                     1e-12));
    const vemo::srs_swivel::TriplePhase p = vemo::srs_swivel::triple_phase(m0, k, m2);
    EXPECT_TRUE(Near(m0.dot(vemo::rotation_matrix(k, x) * m2),
                     p.gamma + p.rho * std::cos(x - p.delta), 1e-12));
  }
}

// The branch through q: elbow root, shoulder and wrist signs read off q.
int ExpectedBranch(const std::vector<Branch>& brs, const JointVec<7>& q) {
  const Branch& b0 = brs.front();
  const int root = std::abs(WrapTurn(q[3] - b0.q3)) <= 1e-9 ? 0 : 1;
  const int s_neg = WrapTurn(q[1] - b0.ps.delta) < 0 ? 1 : 0;
  const int w_neg = WrapTurn(q[5] - b0.pw.delta) < 0 ? 1 : 0;
  return 4 * root + 2 * s_neg + w_neg;
}

const char* const kArms[] = {"iiwa", "tooled", "general"};

// slide_solutions passes over the middle angles its window calls far: at
// none of them may the outer axes line up within kFibreTol (measured here
// with Eigen's rotation), next to either alignment of either group of both
// arms, a whole turn away too; well away from them the window is far.
TEST(SwivelHelpers, AlignmentWindowNeverPassesOverAnAlignment) {
  using vemo::srs_swivel::kFibreTol;
  for (const char* name : {"iiwa", "general"}) {
    const SrsArm arm = vemo_test::LoadSrsArm(name);
    for (const std::size_t j : {std::size_t{0}, std::size_t{4}}) {
      const Vec3 m0 = arm.c.axis[j].normalized();
      const Vec3 m1 = arm.c.axis[j + 1].normalized();
      const Vec3 m2 = arm.c.axis[j + 2].normalized();
      const auto window = vemo::srs_swivel::swivel_detail::alignment_window(m0, m1, m2);
      ASSERT_TRUE(window.bounded) << name << " group " << j;
      const double aligned = vemo_test::AlignmentAngle(m0, m1, m2);
      for (const double base : {aligned, aligned + kPi, aligned - 2 * kPi}) {
        for (const double t : {0.0, 1e-8, -5e-8, 1e-7, -1.5e-7, 3e-7, -1e-6, 1e-3, 0.5}) {
          const double x = base + t;
          const Vec3 m = Eigen::AngleAxisd(x, m1) * m2;
          const double dist = std::min((m - m0).norm(), (m + m0).norm());
          const std::string where = std::string(name) + " group " + std::to_string(j) +
                                    " x " + std::to_string(x) + " t " + std::to_string(t);
          if (dist <= kFibreTol) EXPECT_FALSE(window.far(x)) << where;
          if (std::abs(t) >= 1e-3) EXPECT_TRUE(window.far(x)) << where;
        }
      }
      EXPECT_FALSE(window.far(NAN));
    }
  }
}

TEST(SwivelBranches, EveryBranchReachesTheTargetAtEverySwivelAngle) {
  vemo_test::Rng rng(13);
  for (const char* name : kArms) {
    const SrsArm arm = vemo_test::LoadSrsArm(name);
    const std::array<Vec3, 7> n = vemo::srs_detail::unit_axes(arm.c);
    for (int t = 0; t < 20; ++t) {
      const JointVec<7> q = vemo_test::RandomQ<7>(rng);
      const Pose T = vemo::fk<7>(arm.c, q);
      const std::vector<Branch> brs = vemo::srs_swivel::enumerate_branches(n, arm.s, T);
      ASSERT_EQ(brs.size(), 8u) << name << " " << Str(q);
      for (std::size_t k = 0; k < brs.size(); ++k) {
        EXPECT_EQ(brs[k].q3, brs[k < 4 ? 0 : 4].q3);
        EXPECT_EQ(brs[k].s_sgn, (k & 2) ? -1 : 1);
        EXPECT_EQ(brs[k].w_sgn, (k & 1) ? -1 : 1);
        EXPECT_EQ(brs[k].n, &n);
        for (int j = 0; j < 5; ++j) {
          const double psi = vemo_test::Uniform(rng, -kPi, kPi);
          const JointVec<7> x = brs[k].q(psi);
          EXPECT_LE((vemo::fk<7>(arm.c, x) - T).norm(), 1e-9)
              << name << " " << Str(q) << " branch " << k << " psi " << psi;
          EXPECT_LE(std::abs(WrapTurn(vemo_test::SwivelAngle(arm, x) - psi)), 1e-9);
        }
      }
    }
  }
}

// The arc search bisects on one joint (or the reach margin) at a time: each
// must come out to the bit as in the whole evaluation, at random swivel
// angles, at the singular ones (where the first angle takes its limit
// forms) and next to them, on every branch of every arm.
TEST(SwivelBranches, OneJointAloneIsTheWholeEvaluationToTheBit) {
  vemo_test::Rng rng(29);
  for (const char* name : kArms) {
    const SrsArm arm = vemo_test::LoadSrsArm(name);
    const std::array<Vec3, 7> n = vemo::srs_detail::unit_axes(arm.c);
    for (int t = 0; t < 12; ++t) {
      JointVec<7> q = vemo_test::RandomQ<7>(rng);
      if (t % 3 == 0) {  // a singular group on the branch
        const std::size_t j = t % 2 == 0 ? 0 : 4;
        q[static_cast<int>(j) + 1] = vemo_test::AlignmentAngle(n[j], n[j + 1], n[j + 2]);
      }
      const Pose T = vemo::fk<7>(arm.c, q);
      for (const Branch& br : vemo::srs_swivel::enumerate_branches(n, arm.s, T)) {
        const vemo::srs_swivel::BranchSweep sweep(br);
        std::vector<double> psis = vemo::srs_swivel::fibre_swivels(br);
        for (const double p : std::vector<double>(psis)) {
          for (const double d : {1e-9, -1e-7, 1e-4}) psis.push_back(p + d);
        }
        for (int k = 0; k < 8; ++k) psis.push_back(vemo_test::Uniform(rng, -kPi, kPi));
        for (const double psi : psis) {
          double margin = 0.0;
          const JointVec<7> whole = sweep.eval(psi, &margin);
          const std::string where =
              std::string(name) + " " + Str(q) + " psi " + std::to_string(psi);
          for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(sweep.joint(psi, i), whole[i]) << where << " joint " << i;
          }
          EXPECT_EQ(sweep.reach_margin(psi), margin) << where;
        }
      }
    }
  }
}

// Measuring q's swivel angle and evaluating the branch its signs name gives q
// back, modulo whole turns.
TEST(SwivelBranches, BranchLabelOracle) {
  vemo_test::Rng rng(17);
  for (const char* name : kArms) {
    const SrsArm arm = vemo_test::LoadSrsArm(name);
    const std::array<Vec3, 7> n = vemo::srs_detail::unit_axes(arm.c);
    for (int t = 0; t < 40; ++t) {
      const JointVec<7> q = vemo_test::RandomQ<7>(rng);
      const Pose T = vemo::fk<7>(arm.c, q);
      const std::vector<Branch> brs = vemo::srs_swivel::enumerate_branches(n, arm.s, T);
      ASSERT_EQ(brs.size(), 8u);
      const int k = ExpectedBranch(brs, q);
      const JointVec<7> x = brs[static_cast<std::size_t>(k)].q(vemo_test::SwivelAngle(arm, q));
      EXPECT_TRUE(SrsSame(x, q, 1e-7)) << name << " " << Str(q) << " branch " << k << " "
                                            << Str(x);
    }
  }
}

// At the sixteen swivel samples the eight branches give the canonical closed
// form's solutions.
TEST(SwivelBranches, SamplesGiveTheCanonicalSet) {
  vemo_test::Rng rng(19);
  for (const char* name : {"iiwa", "tooled"}) {
    const SrsArm arm = vemo_test::LoadSrsArm(name);
    const std::array<Vec3, 7> n = vemo::srs_detail::unit_axes(arm.c);
    for (int t = 0; t < 10; ++t) {
      const Pose T = vemo::fk<7>(arm.c, vemo_test::RandomQ<7>(rng));
      std::vector<JointVec<7>> from_branches, canonical;
      for (const Branch& b : vemo::srs_swivel::enumerate_branches(n, arm.s, T)) {
        for (int m = 0; m < 16; ++m) from_branches.push_back(b.q(vemo::srs_detail::swivel_sample(m)));
      }
      for (const Solution<7>& s : vemo::srs_canonical_solve(arm.c, arm.s, T, 0.0, 1e-5)) {
        canonical.push_back(s.q);
      }
      ASSERT_EQ(canonical.size(), 128u);
      ASSERT_EQ(from_branches.size(), 128u);
      for (const auto& x : canonical) EXPECT_TRUE(SrsContains(from_branches, x, 1e-7)) << Str(x);
      for (const auto& x : from_branches) EXPECT_TRUE(SrsContains(canonical, x, 1e-7)) << Str(x);
    }
  }
}

TEST(EnumerateBranches, OnlyStrictlyInsideTheReach) {
  const SrsArm iiwa = vemo_test::LoadSrsArm("iiwa");
  const SrsArm tooled = vemo_test::LoadSrsArm("tooled");
  const double far = tooled.s.l_se + tooled.s.l_ew, near = tooled.s.l_se - tooled.s.l_ew;
  struct Case {
    const char* name;
    const SrsArm* arm;
    double dist;
    std::size_t count;
  };
  const Case cases[] = {
      {"at the pivot", &iiwa, 0.0, 0},
      {"below 1e-9", &iiwa, 5e-10, 0},
      {"equal links, tiny distance", &iiwa, 1e-6, 8},
      {"at full reach", &tooled, far, 0},
      {"just inside full reach", &tooled, far - 1e-9, 8},
      {"at the inner radius", &tooled, near, 0},
      {"inside the inner radius", &tooled, 0.5 * near, 0},
      {"generic", &tooled, 0.5, 8},
  };
  for (const Case& c : cases) {
    const std::array<Vec3, 7> n = vemo::srs_detail::unit_axes(c.arm->c);
    const Pose T = vemo_test::TargetAtDistance(*c.arm, c.dist);
    EXPECT_EQ(vemo::srs_swivel::enumerate_branches(n, c.arm->s, T).size(), c.count) << c.name;
  }
}

// Folded with equal links (wrist centre next to the pivot) the elbow equation
// reaches ratio -1 up to rounding: two roots one turn apart, and the two
// groups of four branches then describe the same configurations. Just off
// that point the forearm lies almost along the upper arm and the groups are
// turned half a turn about it, each still reaching the target.
TEST(EnumerateBranches, FoldedElbow) {
  const SrsArm arm = vemo_test::LoadSrsArm("iiwa");
  const std::array<Vec3, 7> n = vemo::srs_detail::unit_axes(arm.c);
  int exact = 0;
  for (double dist = 1e-9; dist < 2e-8; dist *= 1.1) {
    const Pose T = vemo_test::TargetAtDistance(arm, dist);
    const std::vector<Branch> brs = vemo::srs_swivel::enumerate_branches(n, arm.s, T);
    ASSERT_EQ(brs.size(), 8u) << dist;
    const bool one_turn = brs[0].q3 - brs[4].q3 == 2 * kPi;
    exact += one_turn ? 1 : 0;
    for (std::size_t k = 0; k < 4; ++k) {
      for (const double psi : {-2.0, 0.3, 3.0}) {
        const JointVec<7> a = brs[k].q(psi), b = brs[k + 4].q(psi);
        if (one_turn) {
          EXPECT_TRUE(SrsSame(a, b, 1e-9)) << dist << ": " << Str(a) << Str(b);
        }
        EXPECT_LE((vemo::fk<7>(arm.c, a) - T).norm(), 1e-8) << dist;
        EXPECT_LE((vemo::fk<7>(arm.c, b) - T).norm(), 1e-8) << dist;
      }
    }
  }
  EXPECT_GT(exact, 0);
}

// ---------------------------------------------------------------------------
// Arcs along a branch and the in-limits resolution.

using vemo::minimax::Limits7;

Limits7 NoLimits() {
  Limits7 l;
  for (auto& p : l) p = {-kPi, kPi};
  return l;
}

// Whether every joint of q lies in its limits modulo whole turns (checked
// here without the library's helpers), with a margin (negative: strictly).
bool InLimitsModTurns(const JointVec<7>& q, const Limits7& lim, double margin) {
  for (int i = 0; i < 7; ++i) {
    const double lo = lim[static_cast<std::size_t>(i)][0], hi = lim[static_cast<std::size_t>(i)][1];
    if (hi - lo >= 2 * kPi) continue;
    // The representative of q[i] at or above lo - margin.
    double v = q[i];
    while (v < lo - margin) v += 2 * kPi;
    while (v - 2 * kPi >= lo - margin) v -= 2 * kPi;
    if (v > hi + margin) return false;
  }
  return true;
}

bool InLimitsPlain(const JointVec<7>& q, const Limits7& lim, double margin) {
  for (std::size_t i = 0; i < 7; ++i) {
    if (q[static_cast<int>(i)] < lim[i][0] - margin || q[static_cast<int>(i)] > lim[i][1] + margin) {
      return false;
    }
  }
  return true;
}

// Every point of each arc is feasible and points just outside an arc end
// (unless the neighbouring arc starts there or the arc closes the circle)
// are not: checked on a dense sampling of the branch.
::testing::AssertionResult ArcsMatchSampling(const Branch& br, const vemo::feasible::Arcs& arcs,
                                             const Limits7& lim) {
  for (std::size_t a = 0; a < arcs.size(); ++a) {
    const double lo = arcs[a].first, hi = arcs[a].second;
    for (int k = 1; k < 40; ++k) {
      const double psi = lo + (hi - lo) * k / 40.0;
      if (!InLimitsModTurns(br.q(psi), lim, 1e-6)) {
        return ::testing::AssertionFailure() << "arc " << a << " infeasible at " << psi;
      }
    }
    for (const double psi : {lo - 1e-4, hi + 1e-4}) {
      if (psi < -kPi || psi > kPi) continue;
      bool other = false;
      for (const auto& b : arcs) other = other || (b.first <= psi && psi <= b.second);
      if (!other && InLimitsModTurns(br.q(psi), lim, -1e-9)) {
        return ::testing::AssertionFailure() << "arc " << a << " could extend to " << psi;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(BranchArcs, ElbowTestedOnceModuloTurns) {
  const SrsArm arm = vemo_test::LoadSrsArm("general");
  const std::array<Vec3, 7> n = vemo::srs_detail::unit_axes(arm.c);
  const Pose T = vemo::fk<7>(arm.c, (JointVec<7>() << 0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2).finished());
  const std::vector<Branch> brs = vemo::srs_swivel::enumerate_branches(n, arm.s, T);
  ASSERT_EQ(brs.size(), 8u);
  Branch br = brs[0];
  struct Case {
    const char* name;
    double q3, lo, hi;
    bool searched;
  };
  const Case cases[] = {
      {"inside", br.q3, br.q3 - 0.1, br.q3 + 0.1, true},
      {"one turn outside", -4.0, -kPi, kPi, true},  // -4 + 2pi = 2.28
      {"a turn above", br.q3, br.q3 + 2 * kPi - 0.1, br.q3 + 2 * kPi + 0.1, true},
      {"outside", br.q3, br.q3 + 0.2, br.q3 + 0.5, false},
  };
  for (const Case& c : cases) {
    br.q3 = c.q3;
    Limits7 lim = NoLimits();
    lim[3] = {c.lo, c.hi};
    EXPECT_EQ(vemo::srs_swivel::branch_arcs(br, lim).empty(), !c.searched) << c.name;
  }
}

// Limits built around a random q: the arc of q's own branch contains q's
// swivel angle, every arc agrees with a dense sampling, and the resolution
// returns one configuration per arc, inside the limits and on the target.
TEST(ResolveInLimits, ArcsAroundAKnownConfiguration) {
  vemo_test::Rng rng(37);
  for (const char* name : kArms) {
    const SrsArm arm = vemo_test::LoadSrsArm(name);
    const std::array<Vec3, 7> n = vemo::srs_detail::unit_axes(arm.c);
    for (int t = 0; t < 8; ++t) {
      const JointVec<7> q = vemo_test::RandomQ<7>(rng);
      const Pose T = vemo::fk<7>(arm.c, q);
      Limits7 lim;
      for (std::size_t i = 0; i < 7; ++i) {
        const double w = vemo_test::Uniform(rng, 0.4, 1.5);
        const double shift = 2 * kPi * std::round(vemo_test::Uniform(rng, -1, 1));
        lim[i] = {q[static_cast<int>(i)] + shift - w, q[static_cast<int>(i)] + shift + w};
      }
      const std::vector<Branch> brs = vemo::srs_swivel::enumerate_branches(n, arm.s, T);
      ASSERT_EQ(brs.size(), 8u);
      const double psi = vemo_test::SwivelAngle(arm, q);
      std::size_t total = 0;
      for (std::size_t k = 0; k < brs.size(); ++k) {
        const vemo::feasible::Arcs arcs = vemo::srs_swivel::branch_arcs(brs[k], lim);
        EXPECT_TRUE(ArcsMatchSampling(brs[k], arcs, lim)) << name << " " << Str(q) << " " << k;
        total += arcs.size();
        if (static_cast<int>(k) == ExpectedBranch(brs, q)) {
          bool found = false;
          for (const auto& a : arcs) found = found || (a.first <= psi && psi <= a.second);
          EXPECT_TRUE(found) << name << " " << Str(q) << " psi " << psi;
        }
      }
      const Sols res = vemo::srs_swivel::resolve_in_limits(arm.c, arm.s, T, lim, 1e-5);
      EXPECT_EQ(res.size(), total) << name << " " << Str(q);
      for (const Solution<7>& x : res) {
        const double r = (vemo::fk<7>(arm.c, x.q) - T).norm();
        EXPECT_LE(r, 1e-9) << name << " " << Str(x.q);
        EXPECT_TRUE(Near(r, x.fk_residual, 1e-15));
        EXPECT_EQ(x.refinement, vemo::Refinement::None);
        EXPECT_TRUE(InLimitsPlain(x.q, lim, 0.0)) << name << " " << Str(x.q);
      }
    }
  }
}

// Without limits every branch is one arc, the whole circle: one
// configuration per branch, at swivel 0 (the midpoint), within [-pi, pi].
TEST(ResolveInLimits, NoLimitsGivesOnePerBranch) {
  vemo_test::Rng rng(41);
  for (const char* name : kArms) {
    const SrsArm arm = vemo_test::LoadSrsArm(name);
    const std::array<Vec3, 7> n = vemo::srs_detail::unit_axes(arm.c);
    for (int t = 0; t < 5; ++t) {
      const Pose T = vemo::fk<7>(arm.c, vemo_test::RandomQ<7>(rng));
      const std::vector<Branch> brs = vemo::srs_swivel::enumerate_branches(n, arm.s, T);
      const Sols res = vemo::srs_swivel::resolve_in_limits(arm.c, arm.s, T, NoLimits(), 1e-5);
      ASSERT_EQ(res.size(), brs.size()) << name;
      for (std::size_t k = 0; k < res.size(); ++k) {
        EXPECT_TRUE(SrsSame(res[k].q, brs[k].q(0.0), 1e-12)) << name << " " << k;
        EXPECT_TRUE(InLimitsPlain(res[k].q, NoLimits(), 0.0)) << Str(res[k].q);
        EXPECT_LE(res[k].fk_residual, 1e-9);
      }
    }
  }
}

// A band of one joint between the extremes of its swing along the branch
// splits the feasible set into two arcs: one entry per arc, in arc order.
TEST(ResolveInLimits, SplitArcGivesOneEntryPerArc) {
  vemo_test::Rng rng(43);
  int split = 0;
  for (const char* name : kArms) {
    const SrsArm arm = vemo_test::LoadSrsArm(name);
    const std::array<Vec3, 7> n = vemo::srs_detail::unit_axes(arm.c);
    for (int t = 0; t < 6; ++t) {
      const Pose T = vemo::fk<7>(arm.c, vemo_test::RandomQ<7>(rng));
      const std::vector<Branch> brs = vemo::srs_swivel::enumerate_branches(n, arm.s, T);
      ASSERT_EQ(brs.size(), 8u);
      // The shoulder middle angle of branch 0 swings between two extremes.
      double lo = 1e9, hi = -1e9;
      for (int k = 0; k < 360; ++k) {
        const double v = brs[0].q(-kPi + k * kPi / 180)[1];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (hi - lo < 0.05) continue;
      Limits7 lim = NoLimits();
      lim[1] = {lo + 0.3 * (hi - lo), lo + 0.7 * (hi - lo)};
      const Sols all = vemo::srs_swivel::resolve_in_limits(arm.c, arm.s, T, lim, 1e9);
      const Sols res = vemo::srs_swivel::resolve_in_limits(arm.c, arm.s, T, lim, 1e-5);
      std::size_t pos = 0;
      for (const Branch& br : brs) {
        const vemo::feasible::Arcs arcs = vemo::srs_swivel::branch_arcs(br, lim);
        EXPECT_TRUE(ArcsMatchSampling(br, arcs, lim)) << name;
        if (&br == &brs[0]) {
          // Two arcs, unless one of them runs through the seam at pi.
          const bool seam = arcs.size() == 3 && arcs.front().first == -kPi && arcs.back().second == kPi;
          EXPECT_TRUE(arcs.size() == 2 || seam) << name << " " << arcs.size();
          split += 1;
        }
        for (const auto& a : arcs) {
          ASSERT_LT(pos, all.size());
          JointVec<7> q = br.q(0.5 * (a.first + a.second));
          EXPECT_TRUE(Near(vemo::detail::turns_to_middle(q[1], lim[1][0], lim[1][1]), all[pos].q[1], 1e-12));
          ++pos;
        }
      }
      EXPECT_EQ(pos, all.size()) << name;
      EXPECT_EQ(res.size(), all.size()) << name;
      for (const Solution<7>& x : res) EXPECT_TRUE(InLimitsPlain(x.q, lim, 0.0)) << Str(x.q);
    }
  }
  EXPECT_GT(split, 5);
}

// A limit pair one whole turn up: the configuration is moved by whole turns
// into it; fk_atol 1e9 keeps midpoints that miss the target (elbow index
// other than 3), fk_atol 1e-5 drops them.
TEST(ResolveInLimits, WholeTurnsAndTheResidualGate) {
  SrsArm arm = vemo_test::LoadSrsArm("general");
  const Pose T = vemo::fk<7>(arm.c, (JointVec<7>() << 0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2).finished());
  Limits7 lim = NoLimits();
  lim[0] = {0.0, 2 * kPi};
  const Sols res = vemo::srs_swivel::resolve_in_limits(arm.c, arm.s, T, lim, 1e-5);
  ASSERT_EQ(res.size(), 8u);
  for (const Solution<7>& x : res) {
    EXPECT_GE(x.q[0], 0.0);
    EXPECT_LE(x.q[0], 2 * kPi);
  }
  arm.s.elbow_index = 2;
  EXPECT_FALSE(vemo::srs_swivel::resolve_in_limits(arm.c, arm.s, T, NoLimits(), 1e9).empty());
  for (const Solution<7>& x : vemo::srs_swivel::resolve_in_limits(arm.c, arm.s, T, NoLimits(), 1e-5)) {
    EXPECT_LE((vemo::fk<7>(arm.c, x.q) - T).norm(), 1e-5);
  }
}

// Limit contacts: a joint's lower limit at its maximum over all branches
// (0.5 wide) is touched, exactly at the scanned swivel angle (marked as
// found) or after the walk (marked refined); 2e-6 higher nothing touches;
// no branch, no contact.
TEST(Contacts, TouchAtAJointsMaximum) {
  vemo_test::Rng rng(47);
  int tested = 0;
  for (const char* name : kArms) {
    const SrsArm arm = vemo_test::LoadSrsArm(name);
    const std::array<Vec3, 7> n = vemo::srs_detail::unit_axes(arm.c);
    for (int t = 0; t < 3; ++t) {
      const Pose T = vemo::fk<7>(arm.c, vemo_test::RandomQ<7>(rng, 2.8));
      const std::vector<Branch> brs = vemo::srs_swivel::enumerate_branches(n, arm.s, T);
      for (const int j : {0, 2, 4, 6}) {
        const auto [lo, gap] = vemo_test::GapAbove(brs, j);
        if (gap < 0.7) continue;
        ++tested;
        const auto sj = static_cast<std::size_t>(j);
        vemo::JointLimits<7> lim{};
        lim.lo[sj] = lo;
        lim.hi[sj] = lo + 0.5;
        lim.present[sj] = true;
        const Limits7 pairs = vemo::minimax::limit_pairs(lim);
        EXPECT_TRUE(vemo::srs_swivel::resolve_in_limits(arm.c, arm.s, T, pairs, 1e-5).empty());
        for (const bool exact : {true, false}) {
          const Sols sols =
              vemo::srs_swivel::contacts(arm.c, lim, arm.s, T, pairs, exact ? 1e-5 : 1e-8, exact, 1e-3);
          ASSERT_FALSE(sols.empty()) << name << " joint " << j << " exact " << exact;
          for (const Solution<7>& x : sols) {
            EXPECT_EQ(x.refinement, exact ? vemo::Refinement::None : vemo::Refinement::Lm);
            EXPECT_LE((vemo::fk<7>(arm.c, x.q) - T).norm(), exact ? 1e-5 : 1e-8);
            EXPECT_TRUE(Near(x.fk_residual, (vemo::fk<7>(arm.c, x.q) - T).norm(), 1e-15));
            EXPECT_GE(x.q[j], lo - 1e-9) << name << " " << Str(x.q);
            EXPECT_LE(x.q[j], lo + 1e-6) << name << " " << Str(x.q);
          }
          for (std::size_t a = 0; a < sols.size(); ++a) {
            for (std::size_t b = 0; b < a; ++b) EXPECT_FALSE(SrsSame(sols[a].q, sols[b].q, 1e-3));
          }
        }
        lim.lo[sj] = lo + 2e-6;
        lim.hi[sj] = lo + 0.5;
        EXPECT_TRUE(vemo::srs_swivel::contacts(arm.c, lim, arm.s, T, vemo::minimax::limit_pairs(lim),
                                               1e-5, true, 1e-3)
                        .empty())
            << name << " joint " << j;
        break;
      }
    }
  }
  EXPECT_GE(tested, 4);
  const SrsArm arm = vemo_test::LoadSrsArm("iiwa");
  const vemo::JointLimits<7> none{};
  EXPECT_TRUE(vemo::srs_swivel::contacts(arm.c, none, arm.s, vemo_test::TargetAtDistance(arm, 2.0),
                                         NoLimits(), 1e-5, true, 1e-3)
                  .empty());
}

}  // namespace

}  // namespace test_srs_swivel_limits
