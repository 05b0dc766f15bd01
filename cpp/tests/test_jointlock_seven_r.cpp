// Joint-lock seven-joint solves: the seven-joint merge, the sub-chain limits,
// lifting and re-checking locked roots, the fan-out over the locks and the
// full-solve stages, driven first by a stand-in six-joint solver on a random
// chain, then by the Raghavan-Roth and Husty-Pfurner cores on builder
// constants of a seven-joint arm.
#include "vemo_cpp/solvers/jointlock_seven_r.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "jointlock_fixture.hpp"
#include "multistart.hpp"
#include "test_chains.hpp"
#include "test_util.hpp"

namespace test_jointlock_seven_r {

using vemo_test::kPi;

namespace {

using vemo::ArtifactParams;
using vemo::JointConsts;
using vemo::JointLimits;
using vemo::JointType;
using vemo::JointVec;
using vemo::Pose;
using vemo::Refinement;
using vemo::Solution;
using vemo::jointlock_detail::dedup7;

using CapGuard = vemo_test::ThreadCapGuard;
using Jl = vemo::JointlockConsts<16>;

constexpr std::array<JointType, 7> kAllRevolute{};

Solution<7> Sol(double q0, double resid, Refinement r = Refinement::None) {
  Solution<7> s;
  s.q[0] = q0;
  s.q[3] = 0.25;
  s.fk_residual = resid;
  s.refinement = r;
  return s;
}

std::vector<double> FirstJoints(const std::vector<Solution<7>>& v) {
  std::vector<double> out;
  for (const auto& s : v) out.push_back(s.q[0]);
  return out;
}

TEST(Dedup7, MergeTable) {
  const auto prismatic0 = [] {
    std::array<JointType, 7> t{};
    t[0] = JointType::Prismatic;
    return t;
  }();
  struct Case {
    const char* name;
    std::vector<Solution<7>> in;
    std::array<JointType, 7> type;
    double gate;
    std::vector<double> q0;      // joint 0 of the result, in order
    std::vector<double> resids;  // residuals of the result
  };
  const double turn = 2.0 * kPi;
  const std::vector<Case> cases = {
      {"smaller residual replaces in place, next one stays apart",
       {Sol(0.0, 2e-9), Sol(0.0005, 1e-9), Sol(0.002, 3e-9)},
       kAllRevolute,
       1e-3,
       {0.0005, 0.002},
       {1e-9, 3e-9}},
      {"equal residual keeps the first",
       {Sol(0.0, 1e-9), Sol(0.0005, 1e-9), Sol(0.002, 3e-9)},
       kAllRevolute,
       1e-3,
       {0.0, 0.002},
       {1e-9, 3e-9}},
      // 0.0625 + pi is exact, so the wrapped gap is exactly the gate.
      {"a gap of exactly the gate is no match", {Sol(0.0, 1e-9), Sol(0.0625, 1e-10)},
       kAllRevolute, 0.0625, {0.0, 0.0625}, {1e-9, 1e-10}},
      {"whole turns apart is one revolute configuration",
       {Sol(0.5, 2e-9), Sol(0.5 + turn - 1e-4, 1e-9)},
       kAllRevolute,
       1e-3,
       {0.5 + turn - 1e-4},
       {1e-9}},
      {"whole turns apart are two prismatic slides",
       {Sol(0.5, 2e-9), Sol(0.5 + turn - 1e-4, 1e-9)},
       prismatic0,
       1e-3,
       {0.5, 0.5 + turn - 1e-4},
       {2e-9, 1e-9}},
      {"only the first match is examined",
       {Sol(0.0, 2e-9), Sol(0.0015, 5e-9), Sol(0.0008, 3e-9)},
       kAllRevolute,
       1e-3,
       {0.0, 0.0015},
       {2e-9, 5e-9}},
      {"a NaN residual never replaces", {Sol(0.0, 1e-9), Sol(0.0001, std::nan(""))},
       kAllRevolute, 1e-3, {0.0}, {1e-9}},
      {"nothing in, nothing out", {}, kAllRevolute, 1e-3, {}, {}},
  };
  for (const Case& k : cases) {
    const auto out = dedup7(k.in, k.gate, k.type);
    EXPECT_EQ(FirstJoints(out), k.q0) << k.name;
    std::vector<double> resids;
    for (const auto& s : out) resids.push_back(s.fk_residual);
    EXPECT_EQ(resids, k.resids) << k.name;
  }
}

TEST(Dedup7, ReplacementTakesTheWholeSolution) {
  std::vector<Solution<7>> in = {Sol(0.0, 2e-9, Refinement::Rescue), Sol(0.0, 1e-9, Refinement::Lm)};
  in[1].q[6] = 3e-4;
  const auto out = dedup7(in, 1e-3, kAllRevolute);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].refinement, Refinement::Lm);
  EXPECT_EQ(out[0].q[6], 3e-4);
  EXPECT_EQ(out[0].fk_residual, 1e-9);
}

TEST(JointlockSubLimits, UnlockedJointsInChainOrder) {
  JointLimits<7> lim{};
  for (int j = 0; j < 7; ++j) {
    lim.lo[j] = -1.0 - j;
    lim.hi[j] = 1.0 + j;
    lim.present[static_cast<std::size_t>(j)] = j % 2 == 0;
  }
  // Lock 6: joints 0..5 unchanged.
  const JointLimits<6> l6 = vemo::jointlock_detail::sub_limits(lim, 6);
  EXPECT_TRUE(vemo_test::Near(l6.lo, lim.lo.head<6>(), 0.0));
  EXPECT_TRUE(vemo_test::Near(l6.hi, lim.hi.head<6>(), 0.0));
  for (int k = 0; k < 6; ++k) EXPECT_EQ(l6.present[k], lim.present[k]) << k;
  // Lock 3: joints 0, 1, 2, 4, 5, 6.
  const JointLimits<6> l3 = vemo::jointlock_detail::sub_limits(lim, 3);
  const int from[6] = {0, 1, 2, 4, 5, 6};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(l3.lo[k], lim.lo[from[k]]) << k;
    EXPECT_EQ(l3.hi[k], lim.hi[from[k]]) << k;
    EXPECT_EQ(l3.present[k], lim.present[from[k]]) << k;
  }
  // Lock 0 with only joint 0 limited: nothing left limited.
  JointLimits<7> only0{};
  only0.lo[0] = -0.5;
  only0.hi[0] = 0.5;
  only0.present[0] = true;
  const JointLimits<6> l0 = vemo::jointlock_detail::sub_limits(only0, 0);
  for (int k = 0; k < 6; ++k) {
    EXPECT_FALSE(l0.present[k]) << k;
    EXPECT_EQ(l0.lo[k], 0.0);
    EXPECT_EQ(l0.hi[k], 0.0);
  }
}

TEST(JointlockLift, LockedValueTakesItsPlace) {
  const JointVec<6> q6 = (JointVec<6>() << 10, 11, 12, 13, 14, 15).finished();
  struct Case {
    int lock;
    JointVec<7> want;
  };
  const Case cases[] = {
      {0, (JointVec<7>() << -1, 10, 11, 12, 13, 14, 15).finished()},
      {3, (JointVec<7>() << 10, 11, 12, -1, 13, 14, 15).finished()},
      {6, (JointVec<7>() << 10, 11, 12, 13, 14, 15, -1).finished()},
  };
  for (const Case& k : cases) {
    EXPECT_TRUE(vemo_test::Near(vemo::jointlock_detail::lift(q6, k.lock, -1.0), k.want, 0.0))
        << "lock " << k.lock;
  }
}

// The six-joint chain of `c` with joint `lock` held at `v`: the locked
// joint's fixed motion is folded into the neighbouring joint's transforms.
JointConsts<6> LockedSubChain(const JointConsts<7>& c, int lock, double v) {
  Pose held = c.t_left[lock];
  vemo::detail::apply_joint_motion(held, c.type[lock], vemo::detail::unit_axis(c.axis[lock]), v);
  held = (held * c.t_right[lock]).eval();
  JointConsts<6> s;
  int k = 0;
  for (int j = 0; j < 7; ++j) {
    if (j == lock) continue;
    s.axis[k] = c.axis[j];
    s.t_left[k] = c.t_left[j];
    s.t_right[k] = c.t_right[j];
    s.type[k] = c.type[j];
    ++k;
  }
  if (lock == 0) {
    s.t_left[0] = (held * s.t_left[0]).eval();
  } else {
    s.t_right[lock - 1] = (s.t_right[lock - 1] * held).eval();
  }
  return s;
}

JointVec<6> Drop(const JointVec<7>& q, int lock) {
  JointVec<6> out;
  int k = 0;
  for (int j = 0; j < 7; ++j) {
    if (j != lock) out[k++] = q[j];
  }
  return out;
}

TEST(JointlockLift, SubChainReproducesTheFullChain) {
  vemo_test::Rng rng(11);
  for (int trial = 0; trial < 10; ++trial) {
    const JointConsts<7> c = vemo_test::RandomChain<7>(rng);
    const JointVec<7> q = vemo_test::RandomQ<7>(rng);
    for (int lock = 0; lock < 7; ++lock) {
      const JointConsts<6> s = LockedSubChain(c, lock, q[lock]);
      EXPECT_TRUE(vemo_test::Near(vemo::fk<6>(s, Drop(q, lock)), vemo::fk<7>(c, q), 1e-12))
          << "lock " << lock << " q " << vemo_test::Str(q);
    }
  }
}

TEST(JointlockLift, ResidualGateMarkerAndOrder) {
  vemo_test::Rng rng(5);
  const JointConsts<7> c = vemo_test::RandomChain<7>(rng);
  const JointVec<7> q = vemo_test::RandomQ<7>(rng);
  const int lock = 2;
  const Pose T = vemo::fk<7>(c, q);
  // fk's bottom row is exactly (0, 0, 0, 1), so an offset there is exactly
  // the residual.
  struct Case {
    double offset;
    bool kept;
  };
  const Case cases[] = {{0.0, true}, {1e-5, true}, {2e-5, false},
                        {std::nan(""), false}, {std::numeric_limits<double>::infinity(), false}};
  for (const Case& k : cases) {
    Pose tp = T;
    tp(3, 0) = k.offset;
    Solution<6> good;
    good.q = Drop(q, lock);
    good.fk_residual = 123.0;  // the six-joint residual is not carried over
    good.refinement = Refinement::Lm;
    std::vector<Solution<7>> out;
    vemo::jointlock_detail::lift_lock({good}, lock, q[lock], c, tp, out);
    ASSERT_EQ(out.size(), k.kept ? 1u : 0u) << "offset " << k.offset;
    if (!k.kept) continue;
    EXPECT_TRUE(vemo_test::Near(out[0].q, q, 0.0));
    EXPECT_TRUE(vemo_test::Near(out[0].fk_residual, (vemo::fk<7>(c, q) - tp).norm(), 0.0));
    EXPECT_EQ(out[0].refinement, Refinement::Lm);
  }
  // A root of a sub-chain that does not match the full chain at that locked
  // value is dropped; survivors keep their order.
  Solution<6> good;
  good.q = Drop(q, lock);
  Solution<6> wrong = good;
  wrong.q[0] += 0.01;
  std::vector<Solution<7>> out;
  vemo::jointlock_detail::lift_lock({wrong, good, good}, lock, q[lock], c, T, out);
  EXPECT_EQ(out.size(), 2u);
  out.clear();
  vemo::jointlock_detail::lift_lock({good}, lock, q[lock] + 0.01, c, T, out);
  EXPECT_TRUE(out.empty());
}

// A stand-in six-joint solver: damped least squares on the locked sub-chain
// from a few fixed starts near two known configurations of the arm (one of
// them on a second branch). It counts its calls and returns nothing for
// `blind`, so that only perturbed targets see solutions.
struct NumericLocks {
  const JointConsts<7>& c;
  const Jl& jl;
  std::vector<JointVec<7>> starts;
  Pose blind = Pose::Zero();
  int throw_at = -1;
  mutable std::atomic<int> calls{0};

  std::vector<Solution<6>> operator()(std::size_t i, const Pose& tp) const {
    ++calls;
    if (static_cast<int>(i) == throw_at) throw std::runtime_error("lock " + std::to_string(i));
    if (tp == blind) return {};
    const JointConsts<6> sub = LockedSubChain(c, jl.lock_idx, jl.q_lock[i]);
    std::vector<Solution<6>> out;
    for (const JointVec<7>& s : starts) {
      JointVec<6> q = Drop(s, jl.lock_idx);
      if (!vemo_test::DampedLeastSquares<6>(sub, tp, q, 1e-11, 100)) continue;
      Solution<6> r;
      r.q = q;
      r.fk_residual = (vemo::fk<6>(sub, q) - tp).norm();
      r.refinement = i % 2 == 0 ? Refinement::None : Refinement::Lm;
      out.push_back(r);
    }
    return out;
  }
};

class LockedSolve : public ::testing::Test {
 protected:
  void SetUp() override {
    vemo_test::Rng rng(3);
    c = vemo_test::RandomChain<7>(rng);
    q = vemo_test::RandomQ<7>(rng, 2.0);
    for (int i = 0; i < 16; ++i) jl.q_lock[static_cast<std::size_t>(i)] = q[4] + 0.02 * (i - 5);
    jl.q_lock[9] = jl.q_lock[5];  // two locks at one value give the same roots
    jl.lock_idx = 4;
    T = vemo::fk<7>(c, q);
  }
  JointConsts<7> c;
  JointVec<7> q;
  Jl jl;
  Pose T;
};

TEST_F(LockedSolve, RootsOfEveryLockInLockOrderMerged) {
  NumericLocks solve6{c, jl, {q}};
  const auto sols = vemo::jointlock_detail::locked_solve<16>(solve6, c, jl, T);
  EXPECT_EQ(solve6.calls.load(), 16);
  // Locks near q[4] reach T; lock 9 repeats lock 5 and merges into it.
  ASSERT_GE(sols.size(), 3u);
  double prev = -1e9;
  bool has_q = false;
  for (const auto& s : sols) {
    EXPECT_LE((vemo::fk<7>(c, s.q) - T).norm(), 1e-5) << vemo_test::Str(s.q);
    EXPECT_GT(s.q[4], prev) << "lock order";  // the lock values increase
    prev = s.q[4];
    has_q = has_q || vemo_test::SameModTurns<7>(c, s.q, q, 1e-9);
    // Odd locks report refined roots; the marker comes through.
    const auto lock = static_cast<int>(std::lround((s.q[4] - q[4]) / 0.02)) + 5;
    EXPECT_EQ(s.refinement, lock % 2 == 0 ? Refinement::None : Refinement::Lm) << lock;
  }
  EXPECT_TRUE(has_q);
}

TEST_F(LockedSolve, SameResultUnderEveryThreadCap) {
  std::vector<std::vector<Solution<7>>> results;
  for (std::uint32_t cap : {1u, 0u, 3u, 16u}) {
    CapGuard guard(cap);
    NumericLocks solve6{c, jl, {q}};
    results.push_back(vemo::jointlock_detail::locked_solve<16>(solve6, c, jl, T));
  }
  for (std::size_t r = 1; r < results.size(); ++r) {
    ASSERT_EQ(results[r].size(), results[0].size()) << r;
    for (std::size_t k = 0; k < results[0].size(); ++k) {
      EXPECT_TRUE(vemo_test::Near(results[r][k].q, results[0][k].q, 0.0));
      EXPECT_EQ(results[r][k].fk_residual, results[0][k].fk_residual);
      EXPECT_EQ(results[r][k].refinement, results[0][k].refinement);
    }
  }
}

TEST_F(LockedSolve, ExceptionOfOneLockReachesTheCallerAfterTheOthers) {
  struct Case {
    std::uint32_t cap;
    int calls;  // locks started before the exception came out
  };
  // Cap 4: chunks of four; lock 9 ends its chunk (10, 11 skipped) only.
  // Cap 1: serial, the exception leaves at once.
  for (const Case& k : {Case{4, 14}, Case{1, 10}}) {
    CapGuard guard(k.cap);
    NumericLocks solve6{c, jl, {q}};
    solve6.throw_at = 9;
    try {
      vemo::jointlock_detail::locked_solve<16>(solve6, c, jl, T);
      ADD_FAILURE() << "no exception, cap " << k.cap;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "lock 9");
    }
    EXPECT_EQ(solve6.calls.load(), k.calls) << "cap " << k.cap;
  }
}

ArtifactParams<7> Options() {
  ArtifactParams<7> p{};
  p.allow_rescue = true;
  p.refinement_max_iters = 15;
  p.enumerate_windings = true;
  return p;
}

TEST_F(LockedSolve, FullSolveRescuesWhenTheExactTargetFindsNothing) {
  for (std::uint32_t cap : {1u, 0u}) {
    CapGuard guard(cap);
    NumericLocks solve6{c, jl, {q}};
    solve6.blind = T;
    const auto core = [&](const Pose& tp) {
      return vemo::jointlock_detail::locked_solve<16>(solve6, c, jl, tp);
    };
    // The reach radius of the random chain covers T.
    ASSERT_TRUE(vemo::within_reach<7>(c, T));
    ArtifactParams<7> p = Options();
    const auto sols = vemo::jointlock_detail::full_solve(core, c, JointLimits<7>{}, T, p);
    EXPECT_EQ(solve6.calls.load(), 16 * 17) << "cap " << cap;
    ASSERT_FALSE(sols.empty());
    for (const auto& s : sols) {
      EXPECT_EQ(s.refinement, Refinement::Rescue);
      EXPECT_LE((vemo::fk<7>(c, s.q) - T).norm(), 1e-8) << vemo_test::Str(s.q);
    }

    p.allow_rescue = false;
    NumericLocks no_rescue{c, jl, {q}};
    no_rescue.blind = T;
    const auto core2 = [&](const Pose& tp) {
      return vemo::jointlock_detail::locked_solve<16>(no_rescue, c, jl, tp);
    };
    EXPECT_TRUE(vemo::jointlock_detail::full_solve(core2, c, JointLimits<7>{}, T, p).empty());
    EXPECT_EQ(no_rescue.calls.load(), 16);
  }
}

TEST_F(LockedSolve, FullSolveLimitsSeedAndCap) {
  NumericLocks solve6{c, jl, {q}};
  const auto core = [&](const Pose& tp) {
    return vemo::jointlock_detail::locked_solve<16>(solve6, c, jl, tp);
  };
  const auto all = vemo::jointlock_detail::full_solve(core, c, JointLimits<7>{}, T, Options());
  ASSERT_GE(all.size(), 3u);

  // A seed with one solution asked for: the whole locked solve runs and the
  // nearest solution comes back.
  ArtifactParams<7> p = Options();
  p.has_seed = true;
  p.q_seed = all.back().q;
  p.max_solutions = 1;
  const int before = solve6.calls.load();
  const auto one = vemo::jointlock_detail::full_solve(core, c, JointLimits<7>{}, T, p);
  EXPECT_EQ(solve6.calls.load() - before, 16);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(vemo_test::SameModTurns<7>(c, one[0].q, all.back().q, 1e-12));

  // Limits that every solution violates and no rescue: nothing, no search.
  JointLimits<7> lim{};
  lim.present[4] = true;
  lim.lo[4] = q[4] + 1.0;
  lim.hi[4] = q[4] + 1.5;
  ArtifactParams<7> pl = Options();
  pl.respect_limits = true;
  pl.allow_rescue = false;
  EXPECT_TRUE(vemo::jointlock_detail::full_solve(core, c, lim, T, pl).empty());

  // Wrap-only keeps them all.
  pl.wrap_only = true;
  EXPECT_EQ(vemo::jointlock_detail::full_solve(core, c, lim, T, pl).size(), all.size());
}


// ---------------------------------------------------------------------------
// The two variants on builder constants (tests/builders/gen_jointlock.py): a
// seven-joint DH arm locked at joint 0, 6 and 3 (at joint 3 the 16 locks
// repeat three values).

// One of the two solves of a locked arm.
struct Variant {
  const char* name;
  std::vector<Solution<7>> (vemo_test::LockedArm::*solve)(const Pose&, const JointLimits<7>&,
                                                          const ArtifactParams<7>&) const;
};
const Variant kVariants[] = {{"rr", &vemo_test::LockedArm::Rr}, {"hp", &vemo_test::LockedArm::Hp}};

// Every solution reaches T on the seven-joint chain (measured independently)
// with the residual it reports, holds the locked joint at one of the 16
// values, and is no whole-turn copy of another.
void CheckSolutions(const vemo_test::LockedArm& arm, const Pose& T,
                    const std::vector<Solution<7>>& sols, const std::string& what) {
  for (std::size_t k = 0; k < sols.size(); ++k) {
    const double r = (vemo_test::IndependentFk<7>(arm.c, sols[k].q) - T).norm();
    EXPECT_LE(r, 1e-5) << what << " " << vemo_test::Str(sols[k].q);
    EXPECT_NEAR(sols[k].fk_residual, r, 1e-12) << what;
    bool at_lock = false;
    for (double v : arm.jl.q_lock) {
      at_lock = at_lock || std::abs(std::remainder(sols[k].q[arm.jl.lock_idx] - v, 2 * kPi)) < 1e-9;
    }
    EXPECT_TRUE(at_lock) << what << " " << vemo_test::Str(sols[k].q);
    for (std::size_t j = 0; j < k; ++j) {
      EXPECT_FALSE(vemo_test::SameModTurns<7>(arm.c, sols[j].q, sols[k].q, 1e-3)) << what;
    }
  }
}

bool ContainsQ(const JointConsts<7>& c, const std::vector<Solution<7>>& sols, const JointVec<7>& q,
               double tol) {
  return vemo_test::ContainsModTurns<7>(c, vemo_test::Qs<7>(sols), q, tol);
}

std::string What(const vemo_test::LockedArm& arm, const JointVec<7>& q) {
  return "lock " + std::to_string(arm.jl.lock_idx) + " q " + vemo_test::Str(q);
}

TEST(JointlockArms, RoundTripBothVariantsAgree) {
  for (int cfg = 0; cfg < vemo_test::JointlockConfigCount(); ++cfg) {
    const vemo_test::LockedArm arm(vemo_test::JointlockFixture(), cfg);
    for (const JointVec<7>& q : arm.qs) {
      const Pose T = vemo::fk<7>(arm.c, q);
      const auto rr = arm.Rr(T, JointLimits<7>{}, Options());
      const auto hp = arm.Hp(T, JointLimits<7>{}, Options());
      CheckSolutions(arm, T, rr, "rr " + What(arm, q));
      CheckSolutions(arm, T, hp, "hp " + What(arm, q));
      EXPECT_TRUE(ContainsQ(arm.c, rr, q, 1e-6)) << "rr " << What(arm, q);
      EXPECT_TRUE(ContainsQ(arm.c, hp, q, 1e-6)) << "hp " << What(arm, q);
      EXPECT_EQ(rr.size(), hp.size()) << What(arm, q);
      for (const auto& s : rr) {
        EXPECT_TRUE(ContainsQ(arm.c, hp, s.q, 1e-6)) << What(arm, q) << " rr only "
                                                     << vemo_test::Str(s.q);
      }
      for (const auto& s : hp) {
        EXPECT_TRUE(ContainsQ(arm.c, rr, s.q, 1e-6)) << What(arm, q) << " hp only "
                                                     << vemo_test::Str(s.q);
      }
    }
  }
}

// The roots of the lock that holds q's value include every root that a
// multi-start search finds on that sub-chain.
TEST(JointlockArms, MissesNothingMultiStartFinds) {
  vemo_test::Rng rng(17);
  for (int cfg = 0; cfg < vemo_test::JointlockConfigCount(); ++cfg) {
    const vemo_test::LockedArm arm(vemo_test::JointlockFixture(), cfg);
    const JointVec<7>& q = arm.qs[0];
    const int lock = arm.jl.lock_idx;
    const Pose T = vemo::fk<7>(arm.c, q);
    std::size_t i = 0;
    while (arm.jl.q_lock[i] != q[lock]) ++i;
    const auto found = vemo_test::MultiStartSolve<6>(arm.sub[i], T, 60, rng);
    EXPECT_FALSE(found.empty());
    for (const Variant& v : kVariants) {
      const auto sols = (arm.*v.solve)(T, JointLimits<7>{}, Options());
      for (const JointVec<6>& f : found) {
        const JointVec<7> lifted = vemo::jointlock_detail::lift(f, lock, q[lock]);
        EXPECT_TRUE(ContainsQ(arm.c, sols, lifted, 1e-6))
            << v.name << " " << What(arm, q) << " missing " << vemo_test::Str(lifted);
      }
    }
  }
}

void ExpectSame(const std::vector<Solution<7>>& a, const std::vector<Solution<7>>& b,
                const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_TRUE(vemo_test::Near(a[k].q, b[k].q, 0.0)) << what;
    EXPECT_EQ(a[k].fk_residual, b[k].fk_residual) << what;
    EXPECT_EQ(a[k].refinement, b[k].refinement) << what;
  }
}

// A call is a function of its arguments: one pose, two others and the first
// again give the same bits with either variant, single thread (also under
// the sanitizers, where a read of memory an earlier call left shows).
TEST(JointlockArms, RepeatedCallsGiveBitIdenticalResults) {
  CapGuard guard(1);
  for (int cfg = 0; cfg < vemo_test::JointlockConfigCount(); ++cfg) {
    const vemo_test::LockedArm arm(vemo_test::JointlockFixture(), cfg);
    for (const Variant& v : kVariants) {
      const auto solve = [&](const JointVec<7>& q) {
        return (arm.*v.solve)(vemo::fk<7>(arm.c, q), JointLimits<7>{}, Options());
      };
      const auto first = solve(arm.qs[0]);
      solve(arm.qs[1]);
      solve(arm.qs[2]);
      ExpectSame(first, solve(arm.qs[0]), std::string(v.name) + " cfg " + std::to_string(cfg));
    }
  }
}

TEST(JointlockArms, SameOutputUnderThreadCaps) {
  const vemo_test::LockedArm arm(vemo_test::JointlockFixture(), 2);
  const Pose T = vemo::fk<7>(arm.c, arm.qs[1]);
  for (const Variant& v : kVariants) {
    std::vector<std::vector<Solution<7>>> out;
    for (std::uint32_t cap : {1u, 0u}) {
      CapGuard guard(cap);
      out.push_back((arm.*v.solve)(T, JointLimits<7>{}, Options()));
    }
    EXPECT_FALSE(out[0].empty()) << v.name;
    ExpectSame(out[0], out[1], v.name);
  }
}

TEST(JointlockArms, CallbackExceptionReachesTheCallerAfterTheJoins) {
  const vemo_test::LockedArm arm(vemo_test::JointlockFixture(), 0);
  const Pose T = vemo::fk<7>(arm.c, arm.qs[0]);
  std::atomic<int> calls{0};
  std::array<vemo::RrCoeffFn, 16> coeffs;
  for (std::size_t i = 0; i < 16; ++i) {
    coeffs[i] = [&calls, i, inner = arm.coeffs[i]](
                    const double* t12, vemo::rr_detail::Mat14x9& ps, vemo::rr_detail::Mat14x9& pc,
                    vemo::rr_detail::Mat14x9& po, vemo::rr_detail::Mat14x8& qm) {
      ++calls;
      if (i == 9) throw std::runtime_error("coefficients of lock 9");
      inner(t12, ps, pc, po, qm);
    };
  }
  // Cap 4: chunks of four locks; lock 9 ends its own chunk (10 and 11 never
  // start), the other chunks run to their end. Cap 1: serial, the exception
  // leaves at once.
  for (const auto& k : {std::pair<std::uint32_t, int>{4, 14}, {1, 10}}) {
    CapGuard guard(k.first);
    calls = 0;
    try {
      vemo::jointlock_artifact_solve<16>(arm.c, arm.jl, arm.rr, coeffs, JointLimits<7>{}, T,
                                         Options());
      ADD_FAILURE() << "no exception, cap " << k.first;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "coefficients of lock 9");
    }
    EXPECT_EQ(calls.load(), k.second) << "cap " << k.first;
  }
  // An empty callback raises the standard error for it.
  std::array<vemo::RrCoeffFn, 16> holed = arm.coeffs;
  holed[3] = vemo::RrCoeffFn{};
  EXPECT_THROW(vemo::jointlock_artifact_solve<16>(arm.c, arm.jl, arm.rr, holed, JointLimits<7>{},
                                                  T, Options()),
               std::bad_function_call);
}

// Limits around q on every joint: q survives and everything returned lies
// inside.
template <typename Solve>
void ExpectLimitsRespected(const vemo_test::LockedArm& arm, const JointVec<7>& q,
                           const Solve& solve, const std::string& what) {
  const Pose T = vemo::fk<7>(arm.c, q);
  const auto all = solve(T, JointLimits<7>{}, Options());
  ASSERT_GE(all.size(), 2u) << what;
  JointLimits<7> lim{};
  for (int j = 0; j < 7; ++j) {
    lim.present[static_cast<std::size_t>(j)] = true;
    lim.lo[j] = q[j] - 1.0;
    lim.hi[j] = q[j] + 1.0;
  }
  ArtifactParams<7> p = Options();
  p.respect_limits = true;
  p.allow_rescue = false;
  const auto sols = solve(T, lim, p);
  EXPECT_LT(sols.size(), all.size()) << what;
  EXPECT_TRUE(ContainsQ(arm.c, sols, q, 1e-6)) << what;
  for (const auto& s : sols) {
    for (int j = 0; j < 7; ++j) {
      EXPECT_GE(s.q[j], lim.lo[j] - 1e-9) << what << " joint " << j;
      EXPECT_LE(s.q[j], lim.hi[j] + 1e-9) << what << " joint " << j;
    }
  }
}

TEST(JointlockArms, LimitsAndMismatchedSubChains) {
  const vemo_test::LockedArm arm(vemo_test::JointlockFixture(), 1);
  for (const Variant& v : kVariants) {
    const auto solve = [&arm, &v](const Pose& T, const JointLimits<7>& lim,
                                  const ArtifactParams<7>& p) { return (arm.*v.solve)(T, lim, p); };
    ExpectLimitsRespected(arm, arm.qs[2], solve, v.name);
  }
  // Sub-chains that do not reproduce the seven-joint chain: the six-joint
  // core still solves them, the seven-joint re-check drops every root.
  const Pose T = vemo::fk<7>(arm.c, arm.qs[2]);
  vemo_test::LockedArm bent(vemo_test::JointlockFixture(), 1);
  for (auto& s : bent.sub) s.t_right[5](0, 3) += 1e-3;
  ArtifactParams<7> p = Options();
  p.allow_rescue = false;
  EXPECT_TRUE(bent.Hp(T, JointLimits<7>{}, p).empty());
  std::size_t six = 0;
  for (std::size_t i = 0; i < 16; ++i) six += vemo::hp_core(bent.sub[i], bent.hp[i], T, 15).size();
  EXPECT_GT(six, 0u);
}

TEST(JointlockArms, UnreachableTargets) {
  const vemo_test::LockedArm arm(vemo_test::JointlockFixture(), 0);
  // Within reach, but no lock reaches the target (its rotation block is no
  // rotation).
  Pose bad = vemo::fk<7>(arm.c, arm.qs[0]);
  bad.block<3, 3>(0, 0) *= 1.5;
  ASSERT_TRUE(vemo::within_reach<7>(arm.c, bad));
  for (const Variant& v : kVariants) {
    ArtifactParams<7> p = Options();
    // Beyond the reach radius: no rescue is tried, nothing comes back.
    EXPECT_TRUE((arm.*v.solve)(vemo_test::Translation(50.0, 0.0, 0.0), JointLimits<7>{}, p).empty())
        << v.name;
    // Without rescue nothing comes back.
    p.allow_rescue = false;
    EXPECT_TRUE((arm.*v.solve)(bad, JointLimits<7>{}, p).empty()) << v.name;
  }
}

}  // namespace

}  // namespace test_jointlock_seven_r
