// The finalisation driver: stage order, limit modes, in-limits fallback, seed,
// windings and cap, and its bounded behaviour on limits spanning many turns.
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/pipeline/finalize_driver.hpp"
#include "vemo_cpp/pipeline/turns.hpp"

namespace test_finalize {

using vemo::ArtifactParams;
using vemo::JointType;
using vemo::JointVec;
using vemo::Pose;
using vemo::SeedMetric;
using vemo::Solution;
using vemo_test::IndependentFk;
using vemo_test::Near;
using vemo_test::Str;

namespace {

using vemo_test::kPi;
using vemo_test::kTwoPi;
using vemo_test::kInf;

using Sols = std::vector<Solution<6>>;
using Fallback = std::function<Sols()>;

JointVec<6> Q(double a, double b, double c, double d, double e = 0, double f = 0) {
  JointVec<6> q;
  q << a, b, c, d, e, f;
  return q;
}

Sols Make(const std::vector<JointVec<6>>& qs) {
  Sols out;
  for (const auto& q : qs) {
    Solution<6> s;
    s.q = q;
    s.fk_residual = 0.5;
    out.push_back(s);
  }
  return out;
}

// Joint 0 limited to [-1, 1], joint 1 winds ([-2pi, 2pi]), joints 2, 4, 5
// continuous, joint 3 prismatic limited to [-0.5, 0.5].
struct Fixture {
  vemo::JointConsts<6> c;
  vemo::JointLimits<6> lim;
  Pose T;
  Fixture() {
    vemo_test::Rng rng(17);
    c = vemo_test::RandomChain<6>(rng);
    c.type[3] = JointType::Prismatic;
    lim.present = {true, true, false, true, false, false};
    lim.lo << -1, -kTwoPi, 0, -0.5, 0, 0;
    lim.hi << 1, kTwoPi, 0, 0.5, 0, 0;
    T = vemo::fk<6>(c, Q(0.5, 1.0, 0.2, 0.1));
  }
};

// The sources of the table: A in limits with a continuous joint on the cut,
// B a turn out on joint 0, C out on joint 0 by no whole turn, D out on the
// prismatic joint.
const JointVec<6> A = Q(0.5, 1.0, -kPi, 0.1);
const JointVec<6> A_canon = Q(0.5, 1.0, kPi, 0.1);
const JointVec<6> B = Q(0.5 + kTwoPi, 1.0, 0.2, 0.1);
const JointVec<6> B_wrapped = Q(0.5 + kTwoPi - kTwoPi, 1.0, 0.2, 0.1);
const JointVec<6> C = Q(3.0, 1.0, 0.2, 0.1);
const JointVec<6> D = Q(0.5, 1.0, 0.2, 0.9);
// What the fallback hands back: a turn out on joint 0 with a continuous joint
// on the cut, and one outside the prismatic limit.
const JointVec<6> F1 = Q(0.5 + kTwoPi, 1.0, -kPi, 0.1);
const JointVec<6> F1_wrapped = Q(0.5 + kTwoPi - kTwoPi, 1.0, -kPi, 0.1);
const JointVec<6> F2 = D;

JointVec<6> With(JointVec<6> q, int j, double v) {
  q[j] = v;
  return q;
}

}  // namespace

TEST(FinalizeSolutions, OptionCombinations) {
  const Fixture f;
  const std::vector<JointVec<6>> abcd = {A, B, C, D};
  // Five solutions differing in continuous joint 4 only, for the seed rows.
  std::vector<JointVec<6>> five;
  for (double v : {0.5, -0.1, 0.3, 0.05, -0.4}) five.push_back(With(A_canon, 4, v));
  const JointVec<6> seed = With(A_canon, 4, 0.0);
  const double w = 1.0 - kTwoPi;  // the other winding of joint 1 at 1.0

  struct Row {
    const char* what;
    std::function<void(ArtifactParams<6>&)> set;
    std::vector<JointVec<6>> in;
    bool with_fallback;
    std::vector<JointVec<6>> want;
    int fallback_calls;
  };
  const auto respect = [](ArtifactParams<6>& p) { p.respect_limits = true; };
  const std::vector<Row> rows = {
      {"all off: only canonicalisation, order kept", [](ArtifactParams<6>&) {}, abcd, true,
       {A_canon, B, C, D}, 0},
      {"limits off ignores wrap_only", [](ArtifactParams<6>& p) { p.wrap_only = true; }, abcd,
       true, {A_canon, B, C, D}, 0},
      {"wrap only keeps out-of-limit values",
       [](ArtifactParams<6>& p) { p.respect_limits = p.wrap_only = true; }, abcd, true,
       {A_canon, B_wrapped, C, D}, 0},
      {"wrap only never calls the fallback",
       [](ArtifactParams<6>& p) { p.respect_limits = p.wrap_only = true; }, {C}, true, {C}, 0},
      {"respect drops, fallback not needed", respect, abcd, true, {A_canon, B_wrapped}, 0},
      {"respect, all outside: fallback, wrapped only", respect, {C, D}, true,
       {F1_wrapped, F2}, 1},
      {"respect, all outside, no fallback", respect, {C, D}, false, {}, 0},
      {"empty input: fallback fills it", respect, {}, true, {F1_wrapped, F2}, 1},
      {"empty input, limits off", [](ArtifactParams<6>&) {}, {}, true, {}, 0},
      {"cap 0", [](ArtifactParams<6>& p) { p.max_solutions = 0; }, abcd, true, {}, 0},
      {"no seed keeps the order under a cap", [](ArtifactParams<6>& p) { p.max_solutions = 2; },
       abcd, true, {A_canon, B}, 0},
      {"seed, cap 2: the two nearest",
       [&](ArtifactParams<6>& p) {
         p.has_seed = true;
         p.q_seed = seed;
         p.max_solutions = 2;
       },
       five, true, {five[3], five[1]}, 0},
      {"seed with tolerance and cap, windings",
       [&](ArtifactParams<6>& p) {
         p.has_seed = true;
         p.q_seed = seed;
         p.enumerate_windings = true;
         p.has_seed_tolerance = true;
         p.seed_tolerance = 0.45;
         p.max_solutions = 3;
       },
       five, true, {five[3], five[1], five[2]}, 0},
      // Under L2 the per-joint tolerance is not the aggregate: the two nearest
      // windings (0.5 on one joint) fail it, the farther (0.4, 0.4) passes, so
      // only the filter over every winding finds it.
      {"seed, L2 tolerance sees every winding",
       [&](ArtifactParams<6>& p) {
         p.has_seed = true;
         p.q_seed = seed;
         p.seed_metric = SeedMetric::WrapL2;
         p.enumerate_windings = true;
         p.has_seed_tolerance = true;
         p.seed_tolerance = 0.45;
         p.max_solutions = 2;
       },
       {With(A_canon, 4, 0.5), With(A_canon, 4, -0.5), With(With(A_canon, 4, 0.4), 5, 0.4)},
       true, {With(With(A_canon, 4, 0.4), 5, 0.4)}, 0},
      {"no seed, windings, cap 3: odometer order",
       [](ArtifactParams<6>& p) {
         p.enumerate_windings = true;
         p.max_solutions = 3;
       },
       {A, D}, true, {With(A_canon, 1, w), A_canon, With(D, 1, w)}, 0},
      {"no seed, windings, no cap: every winding",
       [](ArtifactParams<6>& p) { p.enumerate_windings = true; }, {A, D}, true,
       {With(A_canon, 1, w), A_canon, With(D, 1, w), D}, 0},
      {"seed, windings, cap 1: nearest winding",
       [&](ArtifactParams<6>& p) {
         p.has_seed = true;
         p.q_seed = With(seed, 1, -5.0);
         p.enumerate_windings = true;
         p.max_solutions = 1;
       },
       {A}, true, {With(A_canon, 1, w)}, 0},
      {"seed, windings, cap 3: top-k",
       [&](ArtifactParams<6>& p) {
         p.has_seed = true;
         p.q_seed = With(seed, 1, -5.0);
         p.enumerate_windings = true;
         p.max_solutions = 3;
       },
       {A, With(A, 4, 0.2)}, true,
       {With(A_canon, 1, w), With(With(A_canon, 4, 0.2), 1, w), A_canon}, 0},
  };

  for (const auto& row : rows) {
    ArtifactParams<6> p;
    row.set(p);
    int calls = 0;
    const Fallback fb = [&calls] {
      ++calls;
      return Make({F1, F2});
    };
    const Sols out = vemo::finalize_solutions<6>(Make(row.in), f.c, f.lim, f.T, p,
                                                 row.with_fallback ? fb : Fallback{});
    EXPECT_EQ(calls, row.fallback_calls) << row.what;
    ASSERT_EQ(out.size(), row.want.size()) << row.what;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_TRUE(Near(out[i].q, row.want[i], 0.0)) << row.what << " #" << i;
    }
  }
}

TEST(FinalizeSolutions, WindingsRequestedWithoutWindingJointRewrapsLimitedJoints) {
  // Joint 0 limited to [-pi, pi] (one turn: not a winding joint) at pi; a seed
  // at -3 moves it to -pi, which only happens with continuous_only false.
  Fixture f;
  f.lim.present = {true, false, false, false, false, false};
  f.lim.lo[0] = -kPi;
  f.lim.hi[0] = kPi;
  ArtifactParams<6> p;
  p.has_seed = true;
  p.q_seed = Q(-3.0, 1.0, 0.2, 0.1);
  p.enumerate_windings = true;
  const Sols out = vemo::finalize_solutions<6>(Make({Q(kPi, 1.0, 0.2, 0.1)}), f.c, f.lim, f.T, p,
                                               nullptr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].q[0], -kPi);
}

TEST(FinalizeSolutions, ReturnedResidualsBelongToReturnedValues) {
  // Sources with true residuals, some a hair beyond a limit (snapped, so
  // re-measured) and some whole turns away (shifted, residual kept), through
  // many option combinations.
  const Fixture f;
  vemo_test::Rng rng(23);
  int checked = 0;
  for (int trial = 0; trial < 40; ++trial) {
    Sols in;
    for (int s = 0; s < 3; ++s) {
      JointVec<6> q = vemo_test::RandomQ<6>(rng, 0.9);
      q[3] = vemo_test::Uniform(rng, -0.4, 0.4);
      if (s == 1) q[0] = 1.0 + 5e-10;
      if (s == 2) q[1] = -kTwoPi + 5e-10 + kTwoPi;  // both extra windings snap
      if (trial % 3 == 0) q[2] += kTwoPi;
      Solution<6> sol;
      sol.q = q;
      sol.fk_residual = (vemo::fk<6>(f.c, q) - f.T).norm();
      in.push_back(sol);
    }
    ArtifactParams<6> p;
    p.respect_limits = trial % 2 == 0;
    p.wrap_only = trial % 4 == 2;
    p.has_seed = trial % 5 < 3;
    p.q_seed = vemo_test::RandomQ<6>(rng, 6.0);
    p.seed_metric = trial % 7 < 4 ? SeedMetric::WrapLinf : SeedMetric::WrapL2;
    p.enumerate_windings = trial % 3 != 1;
    p.max_solutions = trial % 6 == 0 ? -1 : trial % 5;
    for (const auto& s : vemo::finalize_solutions<6>(in, f.c, f.lim, f.T, p, nullptr)) {
      EXPECT_TRUE(Near(s.fk_residual, (vemo::fk<6>(f.c, s.q) - f.T).norm(), 1e-12))
          << "trial " << trial << " q " << Str(s.q);
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
}

TEST(FinalizeSolutions, FarSeedsKeepResidualsOfTheReturnedValues) {
  // Seeds of 1e9 and more move joints by so many turns that the shift is no
  // longer exact: each returned residual is that of the returned values.
  const Fixture f;
  vemo_test::Rng rng(37);
  Sols in;
  for (int s = 0; s < 3; ++s) {
    JointVec<6> q = vemo_test::RandomQ<6>(rng, 0.9);
    q[3] = vemo_test::Uniform(rng, -0.4, 0.4);
    if (s == 0) q = Q(0.5, 1.0, 0.2, 0.1);  // the target's own configuration
    Solution<6> sol;
    sol.q = q;
    sol.fk_residual = (IndependentFk(f.c, q) - f.T).norm();
    in.push_back(sol);
  }
  int checked = 0;
  for (const double mag : {1e9, 1e12, 1e15, -1e12}) {
    for (const bool limits : {false, true}) {
      for (const int cap : {-1, 1, 2}) {
        ArtifactParams<6> p;
        p.respect_limits = limits;
        p.wrap_only = limits;  // keeps every source, some outside the limits
        p.has_seed = true;
        p.q_seed.setConstant(mag);
        p.enumerate_windings = true;
        p.max_solutions = cap;
        for (const auto& s : vemo::finalize_solutions<6>(in, f.c, f.lim, f.T, p, nullptr)) {
          const double measured = (IndependentFk(f.c, s.q) - f.T).norm();
          EXPECT_TRUE(Near(s.fk_residual, measured, 1e-12 * std::max(1.0, measured)))
              << "seed " << mag << " limits " << limits << " cap " << cap << " q " << Str(s.q);
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 20);
}

TEST(FinalizeSolutions, SevenJointsAndDeducedCalls) {
  vemo_test::Rng rng(29);
  const auto c = vemo_test::RandomChain<7>(rng);
  vemo::JointLimits<7> lim;
  lim.present[6] = true;
  lim.lo[6] = -kTwoPi;
  lim.hi[6] = kTwoPi;
  const JointVec<7> q = vemo_test::RandomQ<7>(rng, 1.0);
  const Pose T = vemo::fk<7>(c, q);
  Solution<7> s;
  s.q = q;
  ArtifactParams<7> p;
  p.respect_limits = true;
  p.enumerate_windings = true;
  // N is deduced from the solutions; the fallback may be a lambda or nullptr.
  const auto out = vemo::finalize_solutions(std::vector<Solution<7>>{s}, c, lim, T, p, nullptr);
  EXPECT_EQ(out.size(), 2u);
  lim.lo[6] = lim.hi[6] = 5.0;
  const auto fb = vemo::finalize_solutions(std::vector<Solution<7>>{s}, c, lim, T, p,
                                           [&] { return std::vector<Solution<7>>{s, s}; });
  EXPECT_EQ(fb.size(), 2u);
}

// Limits spanning very many turns on several joints: the full product of
// windings cannot be built, and the pipeline refuses it with std::length_error
// instead of exhausting memory; capped or seeded-and-capped requests still work.
TEST(FinalizeSolutions, ManyTurnLimitsStayBounded) {
  const Fixture base;
  auto c = base.c;
  c.type[3] = JointType::Revolute;
  for (const double span : {1e6, 1e300, kInf}) {
    vemo::JointLimits<6> lim;
    lim.present.fill(true);
    lim.lo.setConstant(-span);
    lim.hi.setConstant(span);
    const Sols in = Make({Q(0.5, 1.0, 0.2, 0.1), Q(-0.5, 0.3, 0.2, 0.1)});
    const std::string what = "span " + std::to_string(span);

    ArtifactParams<6> p;
    p.respect_limits = true;
    p.enumerate_windings = true;  // no seed, no cap: the full product
    EXPECT_THROW(vemo::finalize_solutions<6>(in, c, lim, base.T, p, nullptr), std::length_error)
        << what;
    p.max_solutions = INT_MAX;
    EXPECT_THROW(vemo::finalize_solutions<6>(in, c, lim, base.T, p, nullptr), std::length_error)
        << what;

    // Capped without a seed, the windings start from the smallest one, which
    // limits beyond the turn bound do not have.
    p.max_solutions = 5;
    if (span < 1e15) {
      EXPECT_EQ(vemo::finalize_solutions<6>(in, c, lim, base.T, p, nullptr).size(), 5u) << what;
    } else {
      EXPECT_THROW(vemo::finalize_solutions<6>(in, c, lim, base.T, p, nullptr), std::length_error)
          << what;
    }

    p.has_seed = true;
    p.q_seed = Q(2.0, -2.0, 40.0, -40.0, 0.0, 1.0);
    p.max_solutions = 3;
    const Sols near = vemo::finalize_solutions<6>(in, c, lim, base.T, p, nullptr);
    ASSERT_EQ(near.size(), 3u) << what;
    for (int i = 0; i < 6; ++i) EXPECT_LE(std::abs(near[0].q[i] - p.q_seed[i]), kPi) << what;

    p.max_solutions = -1;
    EXPECT_THROW(vemo::finalize_solutions<6>(in, c, lim, base.T, p, nullptr), std::length_error)
        << what;
    p.max_solutions = INT_MAX;
    EXPECT_THROW(vemo::finalize_solutions<6>(in, c, lim, base.T, p, nullptr), std::length_error)
        << what;
  }
}

TEST(FinalizeSolutions, OrdinaryMultiTurnLimitsExpandInFull) {
  // Limits of +-2pi on every joint (two windings each at generic values) and
  // eight sources: the whole product of 8 * 2^6 solutions, as before.
  const Fixture base;
  auto c = base.c;
  c.type[3] = JointType::Revolute;
  vemo::JointLimits<6> lim;
  lim.present.fill(true);
  lim.lo.setConstant(-kTwoPi);
  lim.hi.setConstant(kTwoPi);
  vemo_test::Rng rng(31);
  std::vector<JointVec<6>> qs;
  for (int i = 0; i < 8; ++i) qs.push_back(vemo_test::RandomQ<6>(rng, 3.0));
  ArtifactParams<6> p;
  p.respect_limits = true;
  p.enumerate_windings = true;
  const Sols out = vemo::finalize_solutions<6>(Make(qs), c, lim, base.T, p, nullptr);
  ASSERT_EQ(out.size(), 8u * 64u);
  for (std::size_t s = 0; s < 8; ++s) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_FALSE(vemo::is_move(qs[s][i], out[s * 64].q[i])) << s;  // whole turns only
      EXPECT_LT(out[s * 64].q[i], 0.0) << s;                           // smallest first
    }
  }
  // Limits of +-1e5 on one joint: every one of its windings, as many as whole
  // turns fit; two such joints pass the budget and are refused.
  vemo::JointLimits<6> wide;
  wide.present = {true, false, false, false, false, false};
  wide.lo.setConstant(-1e5);
  wide.hi.setConstant(1e5);
  ArtifactParams<6> pw;
  pw.enumerate_windings = true;
  const Sols all = vemo::finalize_solutions<6>(Make({qs[0]}), c, wide, base.T, pw, nullptr);
  const double q0 = qs[0][0];
  const auto turns = static_cast<std::size_t>(std::floor((1e5 - q0) / kTwoPi) -
                                              std::ceil((-1e5 - q0) / kTwoPi) + 1.0);
  ASSERT_EQ(all.size(), turns);
  EXPECT_GT(turns, 31000u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const double k = std::ceil((-1e5 - q0) / kTwoPi) + static_cast<double>(i);
    ASSERT_TRUE(Near(all[i].q[0], q0 + k * kTwoPi, 1e-9)) << i;
    // Windings a few turns away keep the residual; far ones, whose shift is no
    // longer exact, are measured again.
    if (std::abs(all[i].q[0]) < 50.0) {
      ASSERT_EQ(all[i].fk_residual, 0.5) << i;
    } else if (std::abs(all[i].q[0]) > 1000.0) {
      ASSERT_EQ(all[i].fk_residual, (vemo::fk<6>(c, all[i].q) - base.T).norm()) << i;
    }
  }
  wide.present[1] = true;
  EXPECT_THROW(vemo::finalize_solutions<6>(Make({qs[0]}), c, wide, base.T, pw, nullptr),
               std::length_error);
}

// A seed tolerance with a cap on limits spanning many turns: only the windings
// within the tolerance are built, so the request is answered; a tolerance too
// wide to build is refused with a message that names it, and without a
// tolerance the message stays the one that names the cap.
TEST(FinalizeSolutions, SeedToleranceOnManyTurnLimits) {
  const Fixture base;
  auto c = base.c;
  c.type[3] = JointType::Revolute;
  vemo::JointLimits<6> lim;
  lim.present.fill(true);
  lim.lo.setConstant(-1e6);
  lim.hi.setConstant(1e6);
  const Sols in = Make({Q(0.5, 1.0, 0.2, 0.1), Q(-0.5, 0.3, 0.2, 0.1)});
  ArtifactParams<6> p;
  p.respect_limits = true;
  p.enumerate_windings = true;
  p.has_seed = true;
  p.q_seed = Q(2.0, -2.0, 40.0, -40.0, 0.0, 1.0);
  p.has_seed_tolerance = true;
  p.seed_tolerance = 4.0;
  p.max_solutions = 5;
  const Sols out = vemo::finalize_solutions<6>(in, c, lim, base.T, p, nullptr);
  ASSERT_EQ(out.size(), 5u);
  for (const auto& s : out) {
    for (int i = 0; i < 6; ++i) EXPECT_LE(std::abs(s.q[i] - p.q_seed[i]), 4.0) << Str(s.q);
  }
  // The five nearest within the tolerance, in Linf order: the same as the
  // top-k search without a tolerance whenever its five lie within it.
  ArtifactParams<6> no_tol = p;
  no_tol.has_seed_tolerance = false;
  const Sols topk = vemo::finalize_solutions<6>(in, c, lim, base.T, no_tol, nullptr);
  ASSERT_EQ(topk.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(out[k].q, topk[k].q) << k;

  const auto message = [&](const ArtifactParams<6>& params) {
    try {
      vemo::finalize_solutions<6>(in, c, lim, base.T, params, nullptr);
    } catch (const std::length_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  p.seed_tolerance = 1e300;
  EXPECT_EQ(message(p),
            "winding enumeration would exceed 4194304 solutions within the seed tolerance; "
            "narrow the seed tolerance or the joint limits");
  p.max_solutions = -1;
  EXPECT_EQ(message(p),
            "winding enumeration would exceed 4194304 solutions within the seed tolerance; "
            "narrow the seed tolerance or the joint limits");
  p.has_seed_tolerance = false;
  EXPECT_EQ(message(p),
            "winding enumeration would exceed 4194304 solutions; cap the solution count or "
            "narrow the joint limits");
}

}  // namespace test_finalize
