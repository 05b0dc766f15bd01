// Tests of the rescue by target perturbation: the perturbed targets, the
// polish, the ordered merge under every thread cap, and the reach gate.
#include "vemo_cpp/rescue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_chains.hpp"
#include "test_util.hpp"
#include "vemo_cpp/newton.hpp"

namespace test_rescue {

namespace {

using vemo::JointConsts;
using vemo::JointType;
using vemo::JointVec;
using vemo::Pose;
using vemo::RescueParams;
using vemo::Solution;
using vemo::Vec3;
using vemo_test::Near;
using vemo_test::Str;

using vemo_test::kPi;

using CapGuard = vemo_test::ThreadCapGuard;

template <int N>
Solution<N> Sol(const JointVec<N>& q) {
  Solution<N> s;
  s.q = q;
  return s;
}

// A chain of z-axis revolute joints with the given link offsets.
JointConsts<6> OffsetChain(const std::array<Vec3, 6>& offsets) {
  std::array<Vec3, 6> axes;
  axes.fill(Vec3::UnitZ());
  return vemo_test::PoeChain<6>(axes, offsets);
}

std::array<Vec3, 6> NoOffsets() {
  std::array<Vec3, 6> z;
  z.fill(Vec3::Zero());
  return z;
}

// The perturbed targets in perturbation order: with the cap at 1 the rescue
// calls the solve function for them one after another.
std::vector<Pose> PerturbedTargets(const Pose& T, const RescueParams& p) {
  CapGuard serial(1);
  std::vector<Pose> seen;
  const JointConsts<6> c = OffsetChain(NoOffsets());
  auto record = [&](const Pose& tp) {
    seen.push_back(tp);
    return std::vector<Solution<6>>{};
  };
  EXPECT_TRUE(vemo::rescue_via_T_perturbation<6>(record, c, T, p).empty());
  return seen;
}

// Translation and rotation vector of a small rigid motion.
Eigen::Matrix<double, 6, 1> Twist(const Pose& d) { return vemo::se3_log_residual(d); }

TEST(RescuePerturbation, FirstDirectionAndBounds) {
  const auto u = vemo::rescue_detail::perturbation_direction(0);
  const double expected[6] = {1.380977, 1.065483, 0.781963, 0.527177, 0.298213, 0.092453};
  for (int k = 0; k < 6; ++k) EXPECT_TRUE(Near(u[k], expected[k], 1e-6)) << "component " << k;
  for (int i = 0; i < 64; ++i) {
    for (double v : vemo::rescue_detail::perturbation_direction(i)) {
      EXPECT_GE(v, -std::sqrt(3.0)) << "i " << i;
      EXPECT_LT(v, std::sqrt(3.0)) << "i " << i;
    }
  }
}

TEST(RescuePerturbation, TargetsMoveInTheirOwnFrame) {
  vemo_test::Rng rng(7);
  for (const Pose& T : {Pose(Pose::Identity()), vemo_test::RandomPose(rng, 0.8)}) {
    const std::vector<Pose> tp = PerturbedTargets(T, RescueParams{});
    ASSERT_EQ(tp.size(), 16u);
    const Pose d0 = T.inverse() * tp[0];
    const Pose d3 = T.inverse() * tp[3];
    Eigen::Matrix<double, 6, 1> e0, e3;
    e0 << 6.904885e-3, 5.327416e-3, 3.909817e-3, 2.635887e-3, 1.491065e-3, 4.622668e-4;
    e3 << 1.638777e-2, -4.671099e-2, 6.979016e-2, 1.883295e-2, -2.695993e-2, -6.811187e-2;
    EXPECT_TRUE(Near(Twist(d0), e0, 2e-9));
    EXPECT_TRUE(Near(Twist(d3), e3, 2e-8));
    EXPECT_TRUE(Near(Twist(d0).tail<3>().norm(), 3.063473e-3, 1e-9));

    // Multipliers 1, 2, 4, 10 four times over: the offset of perturbation i
    // is its direction scaled by 0.005 and the multiplier.
    const double mult[4] = {1, 2, 4, 10};
    for (int i = 0; i < 16; ++i) {
      const auto u = vemo::rescue_detail::perturbation_direction(i);
      const Vec3 t_dir(u[0], u[1], u[2]);
      const Vec3 off = (T.inverse() * tp[i]).block<3, 1>(0, 3);
      EXPECT_TRUE(Near(off, t_dir * 0.005 * mult[i % 4], 1e-12)) << "i " << i;
    }
  }
}

TEST(RescuePerturbation, ZeroScales) {
  vemo_test::Rng rng(8);
  const Pose T = vemo_test::RandomPose(rng);
  RescueParams p;
  p.perturbation_scale_rad = 0.0;
  for (const Pose& tp : PerturbedTargets(T, p)) {
    // Pure translations in the target's frame: the rotation is untouched.
    EXPECT_TRUE(Near(tp.block<3, 3>(0, 0), T.block<3, 3>(0, 0), 0.0));
    EXPECT_GT((tp - T).norm(), 1e-4);
  }
  p.perturbation_scale_m = 0.0;
  for (const Pose& tp : PerturbedTargets(T, p)) EXPECT_TRUE(Near(tp, T, 0.0));
}

// A six-joint chain whose joints 0 and 1 share one axis: q + t*(1, -1, 0...)
// reaches the same pose for every t, so a test can hand the rescue many
// distinct exact solutions.
JointConsts<6> CoaxialChain() {
  return vemo_test::PoeChain<6>({Vec3(0, 0, 1), Vec3(0, 0, 1), Vec3(0, 1, 0), Vec3(0, 1, 0),
                                 Vec3(0, 0, 1), Vec3(0, 1, 0)},
                                {Vec3(0, 0, 0.1), Vec3(0, 0, 0.2), Vec3(0.05, 0, 0.1),
                                 Vec3(0, 0, 0.4), Vec3(0.3, 0, 0), Vec3(0, 0, 0.1)},
                                vemo_test::Translation(0, 0, 0.08));
}

JointVec<6> Slide(double t) {
  JointVec<6> d;
  d << t, -t, 0, 0, 0, 0;
  return d;
}

TEST(RescueMerge, OrderFollowsPerturbationIndexUnderEveryCap) {
  const JointConsts<6> c = CoaxialChain();
  JointVec<6> q0;
  q0 << 0.3, -0.2, 0.7, -0.4, 0.9, 0.25;
  const Pose T = vemo::fk<6>(c, q0);
  const std::vector<Pose> tp = PerturbedTargets(T, RescueParams{});

  // Perturbation k returns two exact solutions of the true target; the later
  // perturbations answer first.
  auto solve = [&](const Pose& pose) {
    int k = 0;
    while (k < 16 && !(tp[static_cast<std::size_t>(k)] == pose)) ++k;
    std::this_thread::sleep_for(std::chrono::milliseconds(16 - k));
    return std::vector<Solution<6>>{Sol<6>(q0 + Slide(0.01 * (2 * k + 1))),
                                    Sol<6>(q0 + Slide(0.01 * (2 * k + 2)))};
  };
  std::vector<Solution<6>> first;
  for (const std::uint32_t cap : {1u, 2u, 3u, 5u, 7u, 16u}) {
    CapGuard guard(cap);
    const std::vector<Solution<6>> got = vemo::rescue_via_T_perturbation<6>(solve, c, T, {});
    ASSERT_EQ(got.size(), 32u) << "cap " << cap;
    for (int i = 0; i < 32; ++i) {
      const Solution<6>& s = got[static_cast<std::size_t>(i)];
      EXPECT_TRUE(Near(s.q, q0 + Slide(0.01 * (i + 1)), 0.0)) << "cap " << cap << " i " << i;
      EXPECT_EQ(s.refinement, vemo::Refinement::Rescue);
      EXPECT_LT(s.fk_residual, 1e-12);
    }
    if (first.empty()) first = got;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].fk_residual, first[i].fk_residual) << "cap " << cap << " i " << i;
    }
  }
}

TEST(RescueMerge, FirstOccurrenceWinsWhateverTheResidual) {
  const JointConsts<6> c = CoaxialChain();
  JointVec<6> q0;
  q0 << 0.3, -0.2, 0.7, -0.4, 0.9, 0.25;
  const Pose T = vemo::fk<6>(c, q0);
  JointVec<6> nudge = JointVec<6>::Zero();
  nudge[2] = 2e-9;
  JointVec<6> turn = JointVec<6>::Zero();
  turn[4] = 2 * kPi;
  RescueParams p;
  p.refinement_max_iters = 0;  // keep every raw vector as it is

  CapGuard guard(4);
  std::atomic<int> call{0};
  // The first call sees perturbation 0 only with the cap at 1, so order by
  // pose: perturbation 0 answers with the nudged vector, all later ones with
  // q0 itself (smaller residual) and q0 plus a whole turn.
  const Pose tp0 = PerturbedTargets(T, p)[0];
  auto solve = [&](const Pose& pose) {
    ++call;
    if (pose == tp0) return std::vector<Solution<6>>{Sol<6>(q0 + nudge)};
    return std::vector<Solution<6>>{Sol<6>(q0), Sol<6>(q0 + turn)};
  };
  const std::vector<Solution<6>> got = vemo::rescue_via_T_perturbation<6>(solve, c, T, p);
  EXPECT_EQ(call.load(), 16);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(Near(got[0].q, q0 + nudge, 0.0));
  EXPECT_GT(got[0].fk_residual, 1e-10);
  EXPECT_TRUE(Near(got[0].fk_residual, (vemo::fk<6>(c, q0 + nudge) - T).norm(), 0.0));
}

TEST(RescueMerge, PrismaticSlidesAreLengthsNotAngles) {
  // Two prismatic joints along one axis: (s, -s) shifts leave the pose as it
  // is. Shifts of 2*pi length units are distinct configurations; shifts of
  // 2*pi in a revolute joint are one.
  JointConsts<6> c = CoaxialChain();
  c.type[2] = c.type[3] = JointType::Prismatic;
  c.axis[2] = c.axis[3] = Vec3(1, 0, 0);
  JointVec<6> q0;
  q0 << 0.3, -0.2, 0.05, 0.1, 0.9, 0.25;
  const Pose T = vemo::fk<6>(c, q0);
  JointVec<6> slide = JointVec<6>::Zero();
  slide[2] = 2 * kPi;
  slide[3] = -2 * kPi;
  JointVec<6> turn = JointVec<6>::Zero();
  turn[5] = -2 * kPi;
  ASSERT_LT((vemo::fk<6>(c, q0 + slide) - T).norm(), 1e-12);

  CapGuard guard(2);
  auto solve = [&](const Pose&) {
    return std::vector<Solution<6>>{Sol<6>(q0), Sol<6>(q0 + slide), Sol<6>(q0 + turn)};
  };
  const std::vector<Solution<6>> got = vemo::rescue_via_T_perturbation<6>(solve, c, T, {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(Near(got[0].q, q0, 0.0));
  EXPECT_TRUE(Near(got[1].q, q0 + slide, 0.0));

  // The untyped distance wraps every component, as its callers expect.
  EXPECT_TRUE(Near(vemo::rescue_detail::wrap_dist<6>(q0, q0 + slide), 0.0, 1e-12));
  EXPECT_TRUE(
      Near(vemo::rescue_detail::wrap_dist<6>(q0, q0 + slide, c.type), 2 * kPi * std::sqrt(2.0), 1e-12));
}

TEST(RescuePolish, AcceptanceAndTightThreshold) {
  vemo_test::Rng rng(11);
  const JointConsts<6> c = vemo_test::RandomChain<6>(rng);
  const JointVec<6> q0 = vemo_test::RandomQ<6>(rng);
  const Pose T = vemo::fk<6>(c, q0);
  using vemo::rescue_detail::polish;
  JointVec<6> off = JointVec<6>::Zero();
  off[1] = 1e-6;

  // Already below tight: unchanged after one forward kinematics.
  auto r = polish<6>(c, q0, T, 1e-12, 1e-8, 20, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(Near(r->first, q0, 0.0));
  // No steps allowed: accepted only when already within accept.
  EXPECT_FALSE(polish<6>(c, JointVec<6>(q0 + off), T, 1e-12, 1e-8, 0, false));
  r = polish<6>(c, JointVec<6>(q0 + off), T, 1e-12, 1e-3, 0, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(Near(r->first, q0 + off, 0.0));
  // Steps pull a nearby seed onto the target, with either damping.
  for (const bool scaled : {false, true}) {
    r = polish<6>(c, JointVec<6>(q0 + 300 * off), T, 1e-12, 1e-8, 20, scaled);
    ASSERT_TRUE(r) << "scaled " << scaled;
    EXPECT_TRUE(Near(r->first, q0, 1e-9));
    EXPECT_TRUE(Near(r->second, (vemo::fk<6>(c, r->first) - T).norm(), 0.0));
    EXPECT_LE(r->second, 1e-8);
  }
  // A seed that is not a number fails instead of passing with a NaN residual.
  JointVec<6> bad = q0;
  bad[3] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(polish<6>(c, bad, T, 1e-12, 1e-8, 20, false));
  EXPECT_FALSE(polish<6>(c, bad, T, 1e-12, 1e-8, 0, true));
}

TEST(RescuePolish, FkAtolBelowTightLowersIt) {
  // A raw vector 1e-13 off the target is final with the default settings, and
  // is stepped further when fk_atol is 1e-15.
  const JointConsts<6> c = CoaxialChain();
  JointVec<6> q0;
  q0 << 0.3, -0.2, 0.7, -0.4, 0.9, 0.25;
  const Pose T = vemo::fk<6>(c, q0);
  JointVec<6> raw = q0;
  raw[4] += 2e-13;
  const double r_raw = (vemo::fk<6>(c, raw) - T).norm();
  ASSERT_GT(r_raw, 1e-14);
  ASSERT_LT(r_raw, 1e-12);
  CapGuard guard(1);
  auto solve = [&](const Pose&) { return std::vector<Solution<6>>{Sol<6>(raw)}; };
  auto got = vemo::rescue_via_T_perturbation<6>(solve, c, T, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].q, raw);
  RescueParams p;
  p.fk_atol = 1e-15;
  p.refinement_max_iters = 3;
  got = vemo::rescue_via_T_perturbation<6>(solve, c, T, p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].q, raw);
  EXPECT_LT(got[0].fk_residual, 1e-15);
}

TEST(RescuePolish, ResidualScaledSecondTryFromTheRawVector) {
  // Two revolute joints 1e-5 rad apart in direction: the near-null direction
  // of the Jacobian is corrected by only about 9% per step under damping
  // 1e-9, so the first polish ends above fk_atol; the residual-scaled damping
  // (1e-14 here) converges. The rescue keeps the second polish started from
  // the raw vector itself.
  JointConsts<6> c;
  for (int i = 0; i < 6; ++i) {
    c.axis[i] = Vec3::Zero();
    c.t_left[i] = c.t_right[i] = Pose::Identity();
    c.type[i] = JointType::Revolute;
  }
  c.axis[0] = Vec3::UnitZ();
  c.axis[1] = Vec3(std::sin(1e-5), 0.0, std::cos(1e-5));
  JointVec<6> q0 = JointVec<6>::Zero();
  q0[0] = 0.3;
  q0[1] = -0.2;
  const Pose T = vemo::fk<6>(c, q0);
  JointVec<6> raw = q0;
  raw[0] += 1e-2;
  raw[1] -= 1e-2;
  using vemo::rescue_detail::polish;
  ASSERT_FALSE(polish<6>(c, raw, T, 1e-12, 1e-8, 20, false));
  const auto second = polish<6>(c, raw, T, 1e-12, 1e-8, 20, true);
  ASSERT_TRUE(second);
  CapGuard guard(1);
  auto solve = [&](const Pose&) { return std::vector<Solution<6>>{Sol<6>(raw)}; };
  const auto got = vemo::rescue_via_T_perturbation<6>(solve, c, T, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].q, second->first);
  EXPECT_EQ(got[0].fk_residual, second->second);
  EXPECT_EQ(got[0].refinement, vemo::Refinement::Rescue);
}

TEST(RescueCalls, CountsAndFailures) {
  const JointConsts<6> c = CoaxialChain();
  const Pose T = vemo::fk<6>(c, JointVec<6>::Constant(0.2));
  CapGuard guard(4);
  std::atomic<int> calls{0};
  auto none = [&](const Pose&) {
    ++calls;
    return std::vector<Solution<6>>{};
  };
  RescueParams p;
  EXPECT_TRUE(vemo::rescue_via_T_perturbation<6>(none, c, T, p).empty());
  EXPECT_EQ(calls.load(), 16);

  calls = 0;
  p.n_perturbations = 0;
  EXPECT_TRUE(vemo::rescue_via_T_perturbation<6>(none, c, T, p).empty());
  p.n_perturbations = -1;
  EXPECT_THROW(vemo::rescue_via_T_perturbation<6>(none, c, T, p), std::length_error);
  EXPECT_EQ(calls.load(), 0);

  // Raw vectors that are not numbers are dropped, the others kept.
  auto mixed = [&](const Pose&) {
    return std::vector<Solution<6>>{Sol<6>(JointVec<6>::Constant(std::nan(""))),
                                    Sol<6>(JointVec<6>::Constant(0.2))};
  };
  const auto got = vemo::rescue_via_T_perturbation<6>(mixed, c, T, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(Near(got[0].q, JointVec<6>::Constant(0.2), 0.0));
}

TEST(RescueCalls, SolveExceptionReachesTheCaller) {
  const JointConsts<6> c = CoaxialChain();
  const Pose T = vemo::fk<6>(c, JointVec<6>::Constant(0.2));
  for (const std::uint32_t cap : {1u, 4u}) {
    CapGuard guard(cap);
    std::atomic<int> calls{0};
    auto failing = [&](const Pose&) -> std::vector<Solution<6>> {
      if (++calls == 6) throw std::runtime_error("solve failed");
      return {Sol<6>(JointVec<6>::Constant(0.2))};
    };
    EXPECT_THROW(vemo::rescue_via_T_perturbation<6>(failing, c, T, {}), std::runtime_error)
        << "cap " << cap;
    EXPECT_FALSE(vemo::parallel_in_region());
  }
}

TEST(RescueCalls, FanOutInsideTheSolveRunsSerially) {
  const JointConsts<6> c = CoaxialChain();
  const Pose T = vemo::fk<6>(c, JointVec<6>::Constant(0.2));
  CapGuard guard(4);
  std::mutex mtx;
  std::vector<std::thread::id> solve_threads;
  std::atomic<int> inner_off_thread{0};
  auto nested = [&](const Pose&) {
    const std::thread::id me = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(mtx);
      solve_threads.push_back(me);
    }
    vemo::parallel_for(
        16,
        [&](std::uint64_t) {
          if (std::this_thread::get_id() != me) ++inner_off_thread;
        },
        2);
    return std::vector<Solution<6>>{};
  };
  vemo::rescue_via_T_perturbation<6>(nested, c, T, {});
  EXPECT_EQ(inner_off_thread.load(), 0);
  std::sort(solve_threads.begin(), solve_threads.end());
  EXPECT_EQ(std::unique(solve_threads.begin(), solve_threads.end()) - solve_threads.begin(), 4);
}

// An honest solve function: damped Newton from a fixed guess onto the
// perturbed target. Every rescued solution must reach the true target, the
// parallel result must equal the serial one, and for six joints the
// configuration the target came from must be among them.
template <int N>
void CheckRescuesKnownSolution(std::uint64_t seed) {
  vemo_test::Rng rng(seed);
  const JointConsts<N> c = vemo_test::RandomChain<N>(rng);
  const JointVec<N> q0 = vemo_test::RandomQ<N>(rng);
  const Pose T = vemo::fk<N>(c, q0);
  JointVec<N> guess = q0;
  for (int j = 0; j < N; ++j) guess[j] += vemo_test::Uniform(rng, -0.05, 0.05);
  auto solve = [&](const Pose& tp) {
    std::vector<Solution<N>> out;
    if (auto r = vemo::lm_refine<N>(c, guess, tp, 1e-12, 50, 5.0, 4, -1.0)) {
      out.push_back(Sol<N>(r->first));
    }
    return out;
  };
  std::vector<Solution<N>> serial;
  {
    CapGuard guard(1);
    serial = vemo::rescue_via_T_perturbation<N>(solve, c, T, {});
  }
  CapGuard guard(0);
  const std::vector<Solution<N>> got = vemo::rescue_via_T_perturbation<N>(solve, c, T, {});
  SCOPED_TRACE("seed " + std::to_string(seed) + " q0 " + Str(q0));
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.size(), serial.size());
  bool found = false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].q, serial[i].q);
    EXPECT_LE(got[i].fk_residual, 1e-8);
    EXPECT_TRUE(Near(got[i].fk_residual, (vemo::fk<N>(c, got[i].q) - T).norm(), 0.0));
    found = found || vemo::rescue_detail::wrap_dist<N>(got[i].q, q0) < 1e-6;
  }
  // Seven joints have a self-motion: the rescue lands somewhere on it.
  if (N == 6) {
    EXPECT_TRUE(found);
  }
}

TEST(RescueOracle, KnownSolutionComesBack) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    CheckRescuesKnownSolution<6>(seed);
    CheckRescuesKnownSolution<7>(seed);
  }
}

TEST(ReachRadius, SumsEveryTranslation) {
  JointConsts<6> c = OffsetChain({Vec3(3, 4, 0), Vec3(0, 0, 1), Vec3(0, 0, 0),
                                                 Vec3(1, 0, 0), Vec3(0, 0, 0), Vec3(0, 0, 0)});
  c.t_right[2] = vemo_test::Translation(0, 2, 0);
  // Rotations, axes and joint types do not enter.
  c.t_left[1].block<3, 3>(0, 0) = Eigen::AngleAxisd(1.0, Vec3(1, 0, 0)).toRotationMatrix();
  c.type[3] = JointType::Prismatic;
  EXPECT_EQ(vemo::reach_radius<6>(c), 9.0);
  EXPECT_EQ(vemo::reach_radius<6>(OffsetChain(NoOffsets())), 0.0);
}

TEST(ReachRadius, GateAtTheBoundaryAndForNaN) {
  const JointConsts<6> c = OffsetChain({Vec3(3, 4, 0), Vec3(0, 0, 3), Vec3(0, 0, 0),
                                                       Vec3(0, 0, 0), Vec3(0, 0, 0), Vec3(0, 4, 0)});
  ASSERT_EQ(vemo::reach_radius<6>(c), 12.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Pose T;
    bool passes;
  };
  const Case cases[] = {
      {vemo_test::Translation(0, 0, 12), true},
      {vemo_test::Translation(0, 0, std::nextafter(12.0, 13.0)), false},
      {vemo_test::Translation(0, 0, -12), true},
      {vemo_test::Translation(0, nan, 0), false},
      {vemo_test::Translation(0, 0, std::numeric_limits<double>::infinity()), false},
  };
  for (const Case& k : cases) EXPECT_EQ(vemo::within_reach<6>(c, k.T), k.passes) << k.T;

  const JointConsts<6> flat = OffsetChain(NoOffsets());
  EXPECT_TRUE(vemo::within_reach<6>(flat, Pose::Identity()));
  EXPECT_FALSE(vemo::within_reach<6>(flat, vemo_test::Translation(1e-9, 0, 0)));
  JointConsts<6> broken = c;
  broken.t_right[0](0, 3) = nan;
  EXPECT_FALSE(vemo::within_reach<6>(broken, Pose::Identity()));
}

}  // namespace

}  // namespace test_rescue
