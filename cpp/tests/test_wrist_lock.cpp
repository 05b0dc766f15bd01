// Tests of the wrist-lock searches of the six-joint closed forms, mostly on a
// UR-like arm whose wrist is locked (joint 5 at zero puts the sixth axis
// parallel to the second).
#include "vemo_cpp/solvers/spherical_wrist_lock.hpp"
#include "vemo_cpp/solvers/three_parallel_lock.hpp"
#include "vemo_cpp/solvers/wrist_lock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "test_chains.hpp"
#include "test_util.hpp"
#include "vemo_cpp/finalize.hpp"
#include "vemo_cpp/fk.hpp"

namespace test_wrist_lock {

namespace {

using vemo::JointConsts;
using vemo::JointVec;
using vemo::Mat3;
using vemo::Pose;
using vemo::Vec3;
using vemo::WristSplit;
using Q = JointVec<6>;
using vemo_test::Near;

using vemo_test::kPi;

// The closed form's view of a product-of-exponentials arm and a target.
struct ArmView {
  std::array<Vec3, 6> axes;
  std::array<Vec3, 7> p;
  Mat3 r_06;
  Vec3 p_0t;
};

ArmView View(const JointConsts<6>& c, const Pose& T) {
  ArmView v;
  for (int i = 0; i < 6; ++i) {
    v.axes[i] = c.axis[i];
    v.p[i] = c.t_left[i].block<3, 1>(0, 3);
  }
  v.p[6] = c.t_right[5].block<3, 1>(0, 3);
  v.r_06 = T.block<3, 3>(0, 0) * c.t_right[5].block<3, 3>(0, 0).transpose();
  v.p_0t = T.block<3, 1>(0, 3);
  return v;
}

// Completes each wrist pair of a three-parallel split with the elbow (joints
// 2 to 4) and returns the smallest forward-kinematics residual over all
// completions (infinity when no elbow exists). The UR-like arm's trio axes
// all equal h2, so no sign flips are needed.
double BestCompletion(const JointConsts<6>& c, const Pose& T, const WristSplit& s) {
  const ArmView v = View(c, T);
  const Vec3& h2 = v.axes[1];
  const Vec3 p_16 = v.p_0t - v.p[0] - v.r_06 * v.p[6];
  double best = std::numeric_limits<double>::infinity();
  for (int w = 0; w < s.count; ++w) {
    const auto [th, q6] = s.pairs[static_cast<std::size_t>(w)];
    const Mat3 r_14 = vemo::rotation_matrix(h2, th);
    const Vec3 d_inner = vemo::rotation_matrix(v.axes[0], s.q1).transpose() * p_16 - v.p[1] -
                         r_14 * vemo::rotation_matrix(v.axes[4], s.q5) * v.p[5] - r_14 * v.p[4];
    const vemo::Sp3Result e =
        vemo::sp3(h2, Vec3(-v.p[3]), v.p[2], d_inner.norm(), vemo::Tolerances{});
    if (e.is_ls) continue;
    for (const double t3 : e.angles) {
      const Vec3 p2r = v.p[2] + vemo::rotate(h2, t3, v.p[3]);
      const double q2 = vemo::sp1_angle(h2, p2r, d_inner);
      Q q;
      q << s.q1, q2, t3, th - q2 - t3, s.q5, q6;
      best = std::min(best, (vemo::fk<6>(c, q) - T).norm());
    }
  }
  return best;
}


// ---------------------------------------------------------------------------
// Wrist-lock primitives
// ---------------------------------------------------------------------------

TEST(LockSine, Table) {
  EXPECT_DOUBLE_EQ(vemo::lock_sine(Vec3(0, 2, 0), Vec3(0, -3, 0)), 0.0);
  EXPECT_DOUBLE_EQ(vemo::lock_sine(Vec3::UnitX(), Vec3::UnitY()), 1.0);
  EXPECT_TRUE(Near(vemo::lock_sine(Vec3(1, 0, 0), Vec3(1, 1, 0)), std::sqrt(0.5), 1e-15));
  EXPECT_TRUE(std::isnan(vemo::lock_sine(Vec3::Zero(), Vec3::UnitY())));
}

TEST(OneSided, SignPicksTheSide) {
  // p0 just off the axis: the one-sided answer depends only on a4 x p0.
  const Vec3 k = Vec3::UnitZ(), a4 = Vec3::UnitX(), p0(0, 1e-3, 1), q(0, 1, 0);
  const double plus = vemo::one_sided(k, a4, p0, q, 1.0);
  const double minus = vemo::one_sided(k, a4, p0, q, -1.0);
  EXPECT_TRUE(Near(std::abs(vemo::detail::wrap_angle(plus - minus)), kPi, 1e-12));
  EXPECT_TRUE(Near(plus, vemo::sp1_angle(k, a4.cross(p0), q), 0.0));
}

// ---------------------------------------------------------------------------
// Three-parallel lock
// ---------------------------------------------------------------------------

TEST(ThreeParallelLock, FeasibleAtFirstProbeOfBothSides) {
  const auto c = vemo_test::UrLikeArm();
  Q q;
  q << 0.3, -0.8, 1.5, 0.2, 0.0, 0.7;
  const Pose T = vemo::fk<6>(c, q);
  const ArmView v = View(c, T);
  for (const double q_free : {0.0, 0.7, -2.0}) {
    const WristSplit s = vemo::three_parallel_lock(v.axes, v.r_06, v.p_0t, v.p, q[0], 0.0, q_free);
    EXPECT_TRUE(s.reached);
    EXPECT_EQ(s.count, 2);
    EXPECT_DOUBLE_EQ(s.pairs[0].second, q_free);
    EXPECT_DOUBLE_EQ(s.pairs[1].second, q_free + kPi);
    EXPECT_TRUE(Near(s.q1, q[0], 1e-12));
    // Both probes belong to the family: the elbow closes onto the target.
    EXPECT_LE(BestCompletion(c, T, s), 1e-9) << "q_free = " << q_free;
  }
}

TEST(ThreeParallelLock, ProbesOutwardsUntilTheElbowCloses) {
  // Nearly stretched elbow: only some joint-6 values keep the wrist in reach.
  const auto c = vemo_test::UrLikeArm();
  Q q;
  q << 0.3, -0.8, 0.2, 0.2, 0.0, 0.7;
  const Pose T = vemo::fk<6>(c, q);
  const ArmView v = View(c, T);
  const WristSplit s = vemo::three_parallel_lock(v.axes, v.r_06, v.p_0t, v.p, q[0], 0.0, 0.0);
  ASSERT_TRUE(s.reached);
  // Side 0 starts at 0 and must move: the chosen value is +7 steps of 2*pi/64.
  EXPECT_TRUE(Near(s.pairs[0].second, 7 * 2 * kPi / 64, 1e-12));
  EXPECT_LE(BestCompletion(c, T, s), 1e-9);
}

TEST(ThreeParallelLock, UnreachableElbowKeepsFirstProbes) {
  const auto c = vemo_test::UrLikeArm();
  Q q;
  q << 0.3, -0.8, 0.2, 0.2, 0.0, 0.7;
  Pose T = vemo::fk<6>(c, q);
  T.block<3, 1>(0, 3) *= 2.0;  // well beyond reach
  const ArmView v = View(c, T);
  const WristSplit s = vemo::three_parallel_lock(v.axes, v.r_06, v.p_0t, v.p, q[0], 0.0, 0.4);
  EXPECT_FALSE(s.reached);
  EXPECT_EQ(s.count, 2);
  EXPECT_DOUBLE_EQ(s.pairs[0].second, 0.4);
  EXPECT_DOUBLE_EQ(s.pairs[1].second, 0.4 + kPi);
}

TEST(ThreeParallelLock, SnapsJointFiveOntoTheLock) {
  const auto c = vemo_test::UrLikeArm();
  for (const double q5 : {3e-5, -3e-5, kPi - 1e-5}) {
    Q q;
    q << -1.1, 0.4, -1.7, 0.9, q5, 2.1;
    const Pose T = vemo::fk<6>(c, q);
    const ArmView v = View(c, T);
    const WristSplit s = vemo::three_parallel_lock(v.axes, v.r_06, v.p_0t, v.p, q[0], q5, 0.0);
    const Vec3 a6 = vemo::rotation_matrix(v.axes[4], s.q5) * v.axes[5];
    EXPECT_LE(vemo::lock_sine(v.axes[1], a6), 1e-15) << "q5 = " << q5;
    // The target is only near the lock, so the snapped family misses it by
    // about the joint-5 offset.
    EXPECT_LE(BestCompletion(c, T, s), 1e-3) << "q5 = " << q5;
  }
}

TEST(ThreeParallelWristMisses, Table) {
  const auto c = vemo_test::UrLikeArm();
  Q q;
  q << 0.3, -0.8, 0.2, 0.2, 0.0, 0.7;
  const Pose T = vemo::fk<6>(c, q);
  const ArmView v = View(c, T);
  const double theta14 = q[1] + q[2] + q[3];
  const double total = theta14 + q[5];  // only the sum is fixed at the lock
  struct Case {
    const char* what;
    double th, q6;
    bool misses;
  };
  const Case cases[] = {
      {"exact regular wrist", theta14, q[5], false},
      {"orientation off", theta14 + 1e-3, q[5], true},
      // Orientation fits, the elbow cannot close, the lock search can.
      {"elbow out of reach", total, 0.0, true},
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(vemo::three_parallel_wrist_misses(v.axes, v.r_06, v.p_0t, v.p, q[0], 0.0, cs.th,
                                                cs.q6, 0.0, 1e-7),
              cs.misses)
        << cs.what;
  }
  EXPECT_LE(vemo::three_parallel_wrist_error(v.axes, v.r_06, q[0], 0.0, theta14, q[5]), 1e-14);

  // Nothing reachable: an elbow miss is not a miss of the wrist.
  Pose far = T;
  far.block<3, 1>(0, 3) *= 2.0;
  const ArmView vf = View(c, far);
  EXPECT_FALSE(vemo::three_parallel_wrist_misses(vf.axes, vf.r_06, vf.p_0t, vf.p, q[0], 0.0,
                                                 theta14, q[5], 0.0, 1e-7));
}

// ---------------------------------------------------------------------------
// Spherical-wrist lock
// ---------------------------------------------------------------------------

TEST(SphericalWristLock, ExactLockGivesOnePairAtTheFreeValue) {
  const auto c = vemo_test::IndustrialArm();
  std::array<Vec3, 6> axes;
  for (int i = 0; i < 6; ++i) axes[i] = c.axis[i];
  const Mat3 r_36 = vemo::rotation_matrix(axes[3], 0.8) * vemo::rotation_matrix(axes[5], -0.3);
  const WristSplit s = vemo::spherical_wrist_lock(axes, r_36, 0.0, 1.25);
  ASSERT_EQ(s.count, 1);
  EXPECT_DOUBLE_EQ(s.pairs[0].second, 1.25);
  EXPECT_LE(vemo::spherical_wrist_error(axes, r_36, s.pairs[0].first, 0.0, 1.25), 1e-14);
  EXPECT_FALSE(s.reached);
  EXPECT_EQ(s.q1, 0.0);
  EXPECT_EQ(s.q5, 0.0);
}

TEST(SphericalWristLock, JustOffTheLockOneSideIsTheWrist) {
  const auto c = vemo_test::IndustrialArm();
  std::array<Vec3, 6> axes;
  for (int i = 0; i < 6; ++i) axes[i] = c.axis[i];
  for (const double q5 : {1e-6, -1e-6, 1e-3, -1e-3}) {
    const double q4 = 0.8, q6 = -0.3;
    const Mat3 r_36 = vemo::rotation_matrix(axes[3], q4) * vemo::rotation_matrix(axes[4], q5) *
                      vemo::rotation_matrix(axes[5], q6);
    const WristSplit s = vemo::spherical_wrist_lock(axes, r_36, q5, 0.0);
    ASSERT_EQ(s.count, 2);
    // The side that matches the sign of q5 reproduces the wrist.
    const auto& hit = s.pairs[q5 > 0 ? 0 : 1];
    EXPECT_LE(vemo::spherical_wrist_error(axes, r_36, hit.first, q5, hit.second), 1e-12)
        << "q5 = " << q5;
    EXPECT_TRUE(Near(vemo::detail::wrap_angle(hit.first - q4), 0.0, 1e-9)) << "q5 = " << q5;
    EXPECT_TRUE(Near(vemo::detail::wrap_angle(hit.second - q6), 0.0, 1e-9)) << "q5 = " << q5;
  }
}


}  // namespace

}  // namespace test_wrist_lock
