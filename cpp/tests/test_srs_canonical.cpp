// Canonical SRS closed form: swivel basis, shoulder angles, round trips of
// random configurations on the canonical test arms, and the reach and
// singularity edges.
#include "alloc_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "multistart.hpp"
#include "srs_arms.hpp"
#include "srs_checks.hpp"
#include "test_util.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"

namespace test_srs_canonical {

namespace {

using vemo::JointVec;
using vemo::Pose;
using vemo::Solution;
using vemo::Vec3;
using vemo_test::kPi;
using vemo_test::Near;
using vemo_test::SrsArm;
using vemo_test::Str;

using Sols = std::vector<Solution<7>>;

Sols Solve(const SrsArm& arm, const Pose& T, double slack = 0.0, double keep = 1e-5) {
  return vemo::srs_canonical_solve(arm.c, arm.s, T, slack, keep);
}

JointVec<7> Q(double a, double b, double c, double d, double e, double f, double g) {
  JointVec<7> q;
  q << a, b, c, d, e, f, g;
  return q;
}

int Find(const Sols& sols, const JointVec<7>& q, double tol = 1e-6) {
  return vemo_test::FindSrs(sols, q, tol);
}

// Every solution reaches T, carries its residual and marker, lies in
// [-pi, pi], and no two coincide modulo whole turns.
::testing::AssertionResult ValidSet(const SrsArm& arm, const Pose& T, const Sols& sols,
                                    double keep = 1e-5) {
  return vemo_test::ValidSrsSet(arm, T, sols, keep, vemo::Refinement::None, kPi + 1e-12);
}

double AngleDiff(double a, double b) { return std::abs(std::remainder(a - b, 2 * kPi)); }

TEST(SwivelBasis, OrthonormalRightHandedAndBuiltFromTheReferenceAxis) {
  struct Case {
    Vec3 u;
    Vec3 ref;  // the base axis the first vector is built from
  };
  const Case cases[] = {
      {Vec3(0, 0, 1), Vec3(1, 0, 0)},
      {Vec3(0, 0, -1), Vec3(1, 0, 0)},
      {Vec3(1, 0, 0), Vec3(0, 0, 1)},
      {Vec3(0.3, -0.5, 0.8).normalized(), Vec3(0, 0, 1)},
      {Vec3(std::sqrt(1 - 0.99 * 0.99), 0, 0.99), Vec3(1, 0, 0)},  // at the threshold
      {Vec3(0, std::sqrt(1 - 0.9899 * 0.9899), -0.9899), Vec3(0, 0, 1)},
  };
  for (const Case& c : cases) {
    Vec3 p1, p2;
    vemo::srs_detail::swivel_basis(c.u, p1, p2);
    SCOPED_TRACE(Str(c.u));
    EXPECT_TRUE(Near(p1.norm(), 1.0, 1e-14));
    EXPECT_TRUE(Near(p2.norm(), 1.0, 1e-14));
    EXPECT_TRUE(Near(p1.dot(c.u), 0.0, 1e-14));
    EXPECT_TRUE(Near(p1.cross(p2), c.u, 1e-14));
    // p1 is the reference axis with its u component removed.
    EXPECT_TRUE(Near(p1.cross(c.ref - c.ref.dot(c.u) * c.u).norm(), 0.0, 1e-14));
    EXPECT_GT(p1.dot(c.ref), 0.0);
  }
}

TEST(ShoulderAnglesZyz, RebuildTheUpperArmDirectionWithTheAskedSign) {
  vemo_test::Rng rng(11);
  for (int t = 0; t < 100; ++t) {
    const Vec3 d = vemo_test::RandomUnit(rng);
    for (const int sign : {1, -1}) {
      double q0 = 0, q1 = 0;
      vemo::srs_detail::shoulder_angles_zyz(d, sign, q0, q1);
      const Vec3 back = vemo::rotation_matrix(Vec3::UnitZ(), q0) *
                        vemo::rotation_matrix(Vec3::UnitY(), q1) * Vec3::UnitZ();
      EXPECT_TRUE(Near(back, d, 1e-12)) << Str(d) << " sign " << sign;
      EXPECT_GE(sign * q1, 0.0);
    }
  }
  // Along +-z the first angle is undetermined and set to zero.
  for (const double z : {1.0, -1.0}) {
    double q0 = 1, q1 = 1;
    vemo::srs_detail::shoulder_angles_zyz(Vec3(1e-12, -1e-12, z), -1, q0, q1);
    EXPECT_EQ(q0, 0.0);
    EXPECT_TRUE(Near(q1, z > 0 ? 0.0 : -kPi, 1e-9));
  }
  double q0 = 1, q1 = 1;
  vemo::srs_detail::shoulder_angles_zyz(Vec3(0, 0, std::nan("")), 1, q0, q1);
  EXPECT_EQ(q0, 0.0);
  EXPECT_EQ(q1, 0.0);
}

// A generic target has eight solutions at each of the sixteen swivel samples,
// ordered with the sample fastest; each one's elbow lies at its sample.
void CheckEightPerSample(const SrsArm& arm) {
  vemo_test::Rng rng(3);
  for (int t = 0; t < 30; ++t) {
    const JointVec<7> q = vemo_test::RandomQ<7>(rng);
    const Pose T = vemo::fk<7>(arm.c, q);
    const Sols sols = Solve(arm, T);
    ASSERT_EQ(sols.size(), 128u) << Str(q);
    ASSERT_TRUE(ValidSet(arm, T, sols)) << Str(q);
    for (std::size_t k = 0; k < sols.size(); ++k) {
      const double psi = vemo::srs_detail::swivel_sample(static_cast<int>(k % 16));
      EXPECT_LE(AngleDiff(vemo_test::SwivelAngle(arm, sols[k].q), psi), 1e-9)
          << Str(q) << " solution " << k;
      // Elbow branch first: +base for the first 64, -base after.
      EXPECT_TRUE(Near(sols[k].q[3], k < 64 ? std::abs(q[3]) : -std::abs(q[3]), 1e-9));
    }
  }
}

// q moved along its self-motion onto a swivel sample comes back, at the
// position of that sample.
void CheckSampleConfigurations(const SrsArm& arm) {
  vemo_test::Rng rng(5);
  for (int t = 0; t < 40; ++t) {
    JointVec<7> q = vemo_test::RandomQ<7>(rng);
    const Pose T = vemo::fk<7>(arm.c, q);
    const double psi0 = vemo_test::SwivelAngle(arm, q);
    const int n = static_cast<int>(std::lround((psi0 + kPi) / (kPi / 8))) % 16;
    const double psi = vemo::srs_detail::swivel_sample(n);
    ASSERT_TRUE(vemo_test::MoveToSwivel(arm, q, psi)) << Str(q);
    ASSERT_LE(AngleDiff(vemo_test::SwivelAngle(arm, q), psi), 1e-9);
    const Sols sols = Solve(arm, T);
    ASSERT_TRUE(ValidSet(arm, T, sols)) << Str(q);
    const int k = Find(sols, q);
    ASSERT_GE(k, 0) << "missing " << Str(q);
    EXPECT_EQ(k % 16, n) << Str(q);
  }
}

TEST(SrsCanonicalSolve, GenericTargetGivesEightSolutionsPerSwivelSample) {
  for (const char* name : {"iiwa", "tooled"}) {
    SCOPED_TRACE(name);
    CheckEightPerSample(vemo_test::LoadSrsArm(name));
  }
}

TEST(SrsCanonicalSolve, ConfigurationOnASwivelSampleComesBack) {
  for (const char* name : {"iiwa", "tooled"}) {
    SCOPED_TRACE(name);
    CheckSampleConfigurations(vemo_test::LoadSrsArm(name));
  }
}

// Target whose wrist centre lies at distance `dist` from the shoulder pivot
// along `dir`, with rotation R.
Pose TargetAtDistance(const SrsArm& arm, const Vec3& dir, double dist, const vemo::Mat3& R) {
  Pose T = Pose::Identity();
  T.block<3, 3>(0, 0) = R;
  T.block<3, 1>(0, 3) = arm.s.shoulder_pivot + dist * dir.normalized() + R * arm.s.ee_offset_local;
  return T;
}

TEST(SrsCanonicalSolve, ReachEdges) {
  const SrsArm iiwa = vemo_test::LoadSrsArm("iiwa");
  const SrsArm tooled = vemo_test::LoadSrsArm("tooled");
  const vemo::Mat3 R = vemo::rotation_matrix(Vec3(0.2, 0.9, -0.4).normalized(), 1.1);
  const Vec3 dir(0.4, -0.3, 0.5);
  const double far_i = iiwa.s.l_se + iiwa.s.l_ew;
  const double far_t = tooled.s.l_se + tooled.s.l_ew;
  const double near_t = std::abs(tooled.s.l_se - tooled.s.l_ew);
  struct Case {
    const char* name;
    const SrsArm* arm;
    double dist, slack, keep;
    bool empty;
  };
  const Case cases[] = {
      // Wrist centre at the pivot: rejected even with equal links and slack.
      {"at pivot", &iiwa, 0.0, 0.0, 1e9, true},
      {"at pivot, slack", &iiwa, 0.0, 0.08, 1e9, true},
      {"just inside", &iiwa, far_i - 1e-7, 0.0, 1e-5, false},
      {"beyond", &iiwa, far_i + 1e-3, 0.0, 1e9, true},
      {"beyond, slack, keep all", &iiwa, far_i + 1e-3, 0.08, 1e9, false},
      {"beyond, slack, keep reached", &iiwa, far_i + 1e-3, 0.08, 1e-5, true},
      {"beyond the slack", &iiwa, far_i + 0.081, 0.08, 1e9, true},
      {"inner hole", &tooled, near_t - 1e-3, 0.0, 1e9, true},
      {"inner hole, slack", &tooled, near_t - 1e-3, 0.08, 1e9, false},
      {"just outside the inner hole", &tooled, near_t + 1e-4, 0.0, 1e-5, false},
      {"beyond, tooled", &tooled, far_t + 1e-3, 0.0, 1e9, true},
  };
  for (const Case& c : cases) {
    const Pose T = TargetAtDistance(*c.arm, dir, c.dist, R);
    const Sols sols = Solve(*c.arm, T, c.slack, c.keep);
    EXPECT_EQ(sols.empty(), c.empty) << c.name << ": " << sols.size();
    EXPECT_TRUE(ValidSet(*c.arm, T, sols, c.keep)) << c.name;
  }
}

// Beyond reach with slack the distance is clamped just inside, the circle
// collapses and the swivel samples become the third joint angle.
TEST(SrsCanonicalSolve, CollapsedCircleCarriesTheSwivelInTheThirdJoint) {
  const SrsArm arm = vemo_test::LoadSrsArm("iiwa");
  const double far = arm.s.l_se + arm.s.l_ew;
  for (const double excess : {1e-3, 0.05, -1e-5}) {
    const Pose T = TargetAtDistance(arm, Vec3(0.4, -0.3, 0.5), far + excess,
                                    vemo::rotation_matrix(Vec3::UnitX(), 0.5));
    const Sols sols = Solve(arm, T, 0.08, 1e9);
    ASSERT_FALSE(sols.empty()) << excess;
    std::vector<bool> seen(16, false);
    for (const Solution<7>& s : sols) {
      const double n = (s.q[2] + kPi) / (kPi / 8);
      ASSERT_TRUE(Near(n, std::round(n), 1e-9)) << excess << " q2 " << s.q[2];
      seen[static_cast<std::size_t>(std::lround(n)) % 16] = true;
      // The elbow is (nearly) stretched.
      EXPECT_LE(std::abs(s.q[3]), 0.02) << excess;
    }
    for (int n = 0; n < 16; ++n) EXPECT_TRUE(seen[static_cast<std::size_t>(n)]) << n;
  }
}

TEST(SrsCanonicalSolve, StretchedArmKeepsOneElbowBranch) {
  const SrsArm arm = vemo_test::LoadSrsArm("iiwa");
  const JointVec<7> q = Q(0.3, 0.7, 0.2, 0.0, 0.4, 0.5, 0.6);
  const Pose T = vemo::fk<7>(arm.c, q);
  const double d = (vemo_test::WristCentre(arm, T) - arm.s.shoulder_pivot).norm();
  ASSERT_LE(d, arm.s.l_se + arm.s.l_ew);
  const Sols sols = Solve(arm, T);
  ASSERT_FALSE(sols.empty());
  EXPECT_TRUE(ValidSet(arm, T, sols));
  for (const Solution<7>& s : sols) EXPECT_LE(std::abs(s.q[3]), 1e-6) << Str(s.q);
}

// The upper arm along z at a swivel sample: only the sum of the two turns
// about z is determined.
TEST(SrsCanonicalSolve, UpperArmAlongZ) {
  const SrsArm arm = vemo_test::LoadSrsArm("iiwa");
  const JointVec<7> q = Q(0.8, 0.0, -0.3, 1.2, 0.4, -0.9, 0.2);
  const Pose T = vemo::fk<7>(arm.c, q);
  const Sols sols = Solve(arm, T);
  ASSERT_EQ(sols.size(), 128u);
  EXPECT_TRUE(ValidSet(arm, T, sols));
  int found = -1;
  for (std::size_t k = 0; k < sols.size(); ++k) {
    const JointVec<7>& s = sols[k].q;
    if (AngleDiff(s[0] + s[2], q[0] + q[2]) <= 1e-6 && std::abs(s[1]) <= 1e-6 &&
        Near(s.tail<4>(), q.tail<4>(), 1e-6)) {
      found = static_cast<int>(k);
    }
  }
  ASSERT_GE(found, 0);
  EXPECT_EQ(found % 16, 8);  // swivel angle 0: the elbow straight above the pivot
}

// Wrist axes 4 and 6 aligned: only q6 + q4 (q5 = 0) or q6 - q4 (q5 = +-pi) is
// determined, and all of it goes to joint 6.
TEST(SrsCanonicalSolve, AlignedWrist) {
  const SrsArm arm = vemo_test::LoadSrsArm("iiwa");
  for (const double q5 : {0.0, kPi, -kPi}) {
    // q2 = 0 keeps the elbow in the vertical plane through the wrist centre,
    // on a swivel sample.
    const JointVec<7> q = Q(0.4, 0.9, 0.0, -1.1, 0.5, q5, -0.8);
    const Pose T = vemo::fk<7>(arm.c, q);
    const Sols sols = Solve(arm, T);
    ASSERT_TRUE(ValidSet(arm, T, sols)) << q5;
    int found = -1;
    for (std::size_t k = 0; k < sols.size(); ++k) {
      const JointVec<7>& s = sols[k].q;
      JointVec<7> a = s, b = q;
      a[4] = b[4] = 0.0;
      const double flip = std::cos(q5) > 0 ? 1.0 : -1.0;
      a[6] = s[6] + flip * s[4];
      b[6] = q[6] + flip * q[4];
      vemo::JointConsts<7> revolute{};
      if (vemo_test::SameModTurns<7>(revolute, a, b, 1e-6)) found = static_cast<int>(k);
    }
    ASSERT_GE(found, 0) << q5;
    EXPECT_EQ(sols[static_cast<std::size_t>(found)].q[4], 0.0) << q5;
  }
}

// Constants that do not describe the chain: whatever comes back still reaches
// the target, because every candidate is checked by forward kinematics.
TEST(SrsCanonicalSolve, ChainOutsideTheConventionReturnsOnlyReachingSolutions) {
  vemo_test::Rng rng(9);
  SrsArm bent = vemo_test::LoadSrsArm("iiwa");
  bent.c.t_left[3].block<3, 3>(0, 0) = vemo::rotation_matrix(Vec3::UnitX(), 0.2);
  SrsArm wrong_tool = vemo_test::LoadSrsArm("tooled");
  wrong_tool.s.r_post_wrist = vemo::Mat3::Identity();
  std::size_t bent_found = 0, wrong_found = 0;
  for (int t = 0; t < 20; ++t) {
    const JointVec<7> q = vemo_test::RandomQ<7>(rng);
    const Pose Tb = vemo::fk<7>(bent.c, q);
    const Sols b = Solve(bent, Tb);
    EXPECT_TRUE(ValidSet(bent, Tb, b)) << Str(q);
    bent_found += b.size();
    const Pose Tw = vemo::fk<7>(wrong_tool.c, q);
    const Sols w = Solve(wrong_tool, Tw);
    EXPECT_TRUE(ValidSet(wrong_tool, Tw, w)) << Str(q);
    wrong_found += w.size();
  }
  EXPECT_LT(bent_found, 20u * 128u);
  EXPECT_EQ(wrong_found, 0u);
}

TEST(SrsCanonicalSolve, KeepThresholdDecidesAlone) {
  SrsArm arm = vemo_test::LoadSrsArm("tooled");
  arm.s.ee_offset_local += Vec3(0.0, 0.0, 0.01);  // every candidate misses by about 1 cm
  const Pose T = vemo::fk<7>(arm.c, Q(0.3, -0.6, 1.0, 1.3, -0.4, 0.8, 0.1));
  EXPECT_TRUE(Solve(arm, T, 0.0, 1e-5).empty());
  const Sols all = Solve(arm, T, 0.0, 1e9);
  EXPECT_EQ(all.size(), 128u);
  EXPECT_TRUE(ValidSet(arm, T, all, 1e9));
}

TEST(SrsCanonicalSolve, NonFiniteTargetGivesNothing) {
  const SrsArm arm = vemo_test::LoadSrsArm("iiwa");
  Pose T = vemo::fk<7>(arm.c, Q(0.3, -0.6, 1.0, 1.3, -0.4, 0.8, 0.1));
  T(0, 3) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(Solve(arm, T, 0.08, 1e9).empty());
  T(0, 3) = 0.1;
  T(1, 1) = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(Solve(arm, T, 0.0, 1e9).empty());
}

TEST(SrsCanonicalSolve, AllocatesOnlyTheResult) {
  const SrsArm arm = vemo_test::LoadSrsArm("tooled");
  const Pose T = vemo::fk<7>(arm.c, Q(0.3, -0.6, 1.0, 1.3, -0.4, 0.8, 0.1));
  const long news0 = alloc_probe::news.load();
  const long eigen0 = alloc_probe::eigen_mallocs.load();
  const Sols sols = Solve(arm, T);
  EXPECT_EQ(alloc_probe::news.load(), news0 + 1);
  EXPECT_EQ(alloc_probe::eigen_mallocs.load(), eigen0);
  EXPECT_EQ(sols.size(), 128u);
}

}  // namespace

// The candidate merge keeps the first of every group that agrees within 1e-3
// in each wrapped joint, as comparing every pair does: clusters of
// candidates a little below and above 1e-3 apart, around first joints on
// both sides of the seam at +-pi and a whole turn away from it.
TEST(MergeCandidates, KeepsWhatComparingEveryPairKeeps) {
  vemo_test::Rng rng(61);
  const double centres[] = {0.0, 1.0, kPi - 4e-4, -kPi + 3e-4, kPi, 2 * kPi + 0.5, -7.0};
  for (int t = 0; t < 200; ++t) {
    vemo::srs_detail::Candidates cand;
    const int n = 1 + static_cast<int>(vemo_test::Uniform(rng, 0, 127.99));
    for (int i = 0; i < n; ++i) {
      const double c = centres[static_cast<int>(vemo_test::Uniform(rng, 0, 6.99))];
      JointVec<7> q = JointVec<7>::Constant(0.2);
      q[0] = c + vemo_test::Uniform(rng, -1.6e-3, 1.6e-3) +
             2 * kPi * std::round(vemo_test::Uniform(rng, -1, 1));
      q[4] = vemo_test::Uniform(rng, 0, 1) < 0.2 ? 0.2 + vemo_test::Uniform(rng, -2e-3, 2e-3) : 0.2;
      cand.push(q);
    }
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < cand.n; ++i) {
      bool dup = false;
      for (const std::size_t k : want) dup = dup || vemo_test::SrsSame(cand.q[i], cand.q[k], 1e-3);
      if (!dup) want.push_back(i);
    }
    std::array<std::size_t, vemo::srs_detail::kMaxCandidates> kept;
    const std::size_t n_kept = vemo::srs_detail::merge_candidates(cand, kept);
    EXPECT_EQ(std::vector<std::size_t>(kept.begin(), kept.begin() + static_cast<long>(n_kept)), want)
        << "trial " << t;
  }
}

}  // namespace test_srs_canonical
