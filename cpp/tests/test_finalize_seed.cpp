// Seed distances, nearest-to-seed ordering, winding enumeration and the top-k
// winding search.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "test_util.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"
#include "vemo_cpp/pipeline/seed_order.hpp"
#include "vemo_cpp/pipeline/top_k.hpp"
#include "vemo_cpp/pipeline/windings.hpp"

namespace test_finalize_seed {

using vemo::JointType;
using vemo::JointVec;
using vemo::Pose;
using vemo::SeedMetric;
using vemo::Solution;
using vemo_test::IndependentFk;
using vemo_test::Near;
using vemo_test::Str;
namespace fd = vemo::finalize_detail;

namespace {

using vemo_test::kPi;
using vemo_test::kTwoPi;
using vemo_test::kNaN;
constexpr double kSentinel = -1.0;

vemo::JointConsts<6> Revolute6() {
  vemo_test::Rng rng(5);
  return vemo_test::RandomChain<6>(rng);
}

Solution<6> Sol(const JointVec<6>& q) {
  Solution<6> s;
  s.q = q;
  s.fk_residual = kSentinel;
  return s;
}

JointVec<6> Q(double a, double b = 0, double c = 0, double d = 0, double e = 0, double f = 0) {
  JointVec<6> q;
  q << a, b, c, d, e, f;
  return q;
}

// Joint 0 limited, joint 1 continuous, joint 2 prismatic without limit.
struct SeedFixture {
  vemo::JointConsts<6> c = Revolute6();
  vemo::JointLimits<6> lim;
  SeedFixture() {
    c.type[2] = JointType::Prismatic;
    lim.present[0] = true;
    lim.lo[0] = -20.0;
    lim.hi[0] = 20.0;
  }
};

}  // namespace

TEST(SeedDeltas, WrapOnlyContinuousRevoluteJoints) {
  const SeedFixture f;
  const JointVec<6> seed = Q(0.5, -3.0, 1.0);
  const JointVec<6> d = fd::seed_deltas<6>(Q(0.5 + kTwoPi + 0.1, 3.0, 1.0 + kTwoPi + 0.1), f.c,
                                          f.lim, seed);
  EXPECT_TRUE(Near(d[0], 6.383185307179586, 1e-15));  // limited: plain difference
  EXPECT_TRUE(Near(d[1], -0.28318530717958623, 1e-15));  // continuous: wrapped
  EXPECT_TRUE(Near(d[2], 6.383185307179586, 1e-15));  // prismatic: a length, never wrapped
  // A difference of exactly pi wraps to -pi, not +pi.
  EXPECT_EQ(fd::seed_deltas<6>(Q(0, kPi), f.c, f.lim, Q(0, 0))[1], -kPi);
  // A prismatic difference of 3pi stays 3pi.
  EXPECT_EQ(fd::seed_deltas<6>(Q(0, 0, 3 * kPi), f.c, f.lim, Q(0, 0, 0))[2], 3 * kPi);
}

TEST(SeedDeltas, AggregateSnapAndRankKeyOrder) {
  const JointVec<6> d = Q(0.1, -0.3, 0.2);
  EXPECT_EQ(fd::aggregate<6>(d, SeedMetric::WrapLinf), 0.3);
  EXPECT_TRUE(Near(fd::aggregate<6>(d, SeedMetric::WrapL2), 0.37416573867739417, 1e-16));
  EXPECT_EQ(fd::aggregate<6>(Q(kNaN, 0.2), SeedMetric::WrapLinf), 0.2);  // a NaN never raises it
  EXPECT_EQ(fd::snap(0.1), 100000000.0);
  EXPECT_EQ(fd::snap(0.1000000004), 100000000.0);
  EXPECT_EQ(fd::snap(-2.5e-9), -3.0);  // halves away from zero

  const auto key = fd::rank_key<6>(Q(1.0, 2.0), d, SeedMetric::WrapLinf);
  EXPECT_EQ(key.agg, 300000000.0);
  EXPECT_EQ(key.desc, Q(3e8, 2e8, 1e8));
  EXPECT_EQ(key.q, Q(1e9, 2e9));

  // Equal aggregates after snapping: the absolute deltas decide, then the
  // snapped joint values.
  const auto a = fd::rank_key<6>(Q(0), Q(0.1, 0.05), SeedMetric::WrapLinf);
  const auto b = fd::rank_key<6>(Q(0), Q(0.1000000004, 0.06), SeedMetric::WrapLinf);
  EXPECT_EQ(a.agg, b.agg);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  const auto lo_q = fd::rank_key<6>(Q(-0.2), Q(-0.2), SeedMetric::WrapLinf);
  const auto hi_q = fd::rank_key<6>(Q(0.2), Q(0.2), SeedMetric::WrapLinf);
  EXPECT_TRUE(lo_q < hi_q);
  EXPECT_FALSE(lo_q < lo_q);
  // The sorted deltas: absolute, snapped, non-increasing; a NaN ranks as an
  // infinite delta, and deltas within a snap of each other are one value.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    JointVec<6> d, desc;
  } sorted[] = {
      {Q(0.1, -0.3, 0.2), Q(3e8, 2e8, 1e8)},
      {Q(kNaN, 0.2, -kInf, 0.1), Q(kInf, kInf, 2e8, 1e8)},
      {Q(-0.0, 0.0, 1e-10, -0.2, 0.2000000001, kNaN), Q(kInf, 2e8, 2e8, 0.0, 0.0, 0.0)},
      {Q(-2.5e-9, 2.4e-9, -1e300), Q(kInf, 3.0, 2.0)},  // 1e300 snaps beyond the doubles
  };
  for (const auto& c : sorted) {
    EXPECT_EQ(fd::sorted_abs_desc<6>(c.d), c.desc) << c.d.transpose();
  }

  // Spelled-out keys with a NaN: the position counts as different, not less.
  fd::RankKey<6> n = lo_q;
  n.agg = kNaN;
  EXPECT_FALSE(n < lo_q);
  EXPECT_FALSE(lo_q < n);
}

TEST(NearestToSeed, StableOrderSignTiesAndUnchangedSolutions) {
  const SeedFixture f;
  const JointVec<6> seed = Q(0.0, 0.0);
  std::vector<Solution<6>> in = {Sol(Q(0.3)), Sol(Q(0.2)), Sol(Q(-0.2)), Sol(Q(0.1, 0.1)),
                                 Sol(Q(0.2))};
  in[1].fk_residual = 1.0;
  in[4].fk_residual = 2.0;
  const auto out = vemo::nearest_to_seed<6>(in, f.c, f.lim, seed, SeedMetric::WrapLinf);
  ASSERT_EQ(out.size(), 5u);
  // Linf: (0.1, 0.1) ahead; -0.2 before both 0.2 (smaller joint value); the two
  // equal keys keep their input order.
  EXPECT_EQ(out[0].q, Q(0.1, 0.1));
  EXPECT_EQ(out[1].q, Q(-0.2));
  EXPECT_EQ(out[2].fk_residual, 1.0);
  EXPECT_EQ(out[3].fk_residual, 2.0);
  EXPECT_EQ(out[4].q, Q(0.3));
  // L2 puts (0.1, 0.1) (0.141) ahead as well, and keeps everything unchanged.
  const auto l2 = vemo::nearest_to_seed<6>(in, f.c, f.lim, seed, SeedMetric::WrapL2);
  EXPECT_EQ(l2[0].q, Q(0.1, 0.1));
  EXPECT_TRUE(vemo::nearest_to_seed<6>({}, f.c, f.lim, seed, SeedMetric::WrapL2).empty());
}

TEST(NearestToSeed, NaNSolutionsSortLastWithoutUndefinedOrder) {
  // Keys with NaN entries would make the comparison inconsistent; they rank as
  // infinitely far instead, so the sort stays well defined.
  const SeedFixture f;
  vemo_test::Rng rng(9);
  std::vector<Solution<6>> in;
  for (int i = 0; i < 60; ++i) {
    JointVec<6> q = vemo_test::RandomQ<6>(rng, 1.0);
    if (i % 7 == 3) q[1] = kNaN;
    in.push_back(Sol(q));
  }
  const JointVec<6> seed = JointVec<6>::Zero();
  for (const SeedMetric m : {SeedMetric::WrapLinf, SeedMetric::WrapL2}) {
    const auto out = vemo::nearest_to_seed<6>(in, f.c, f.lim, seed, m);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 1; i < out.size(); ++i) {
      const auto ka = fd::rank_key<6>(out[i - 1].q, fd::seed_deltas<6>(out[i - 1].q, f.c, f.lim, seed), m);
      const auto kb = fd::rank_key<6>(out[i].q, fd::seed_deltas<6>(out[i].q, f.c, f.lim, seed), m);
      EXPECT_FALSE(kb < ka) << Str(out[i].q);
    }
    // Under L2 a NaN aggregate puts those solutions last; under Linf a NaN
    // never raises the largest difference, so only the sorted deltas rank them.
    if (m == SeedMetric::WrapL2) {
      for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(std::isnan(out[i].q[1]), i >= out.size() - 9) << i;
      }
    }
  }
}

// The order is a stable sort by the whole rank key, and every solution comes
// back exactly once, on both sides of the stack-held size (up to 32): values
// on a coarse grid, so that aggregates and sorted deltas tie often; each
// solution carries its input index as its residual.
TEST(NearestToSeed, IsAStableSortByRankKeyOfEverySize) {
  const SeedFixture f;
  vemo_test::Rng rng(31);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = 1 + static_cast<std::size_t>(trial) % 40;
    const SeedMetric m = trial % 2 == 0 ? SeedMetric::WrapLinf : SeedMetric::WrapL2;
    JointVec<6> seed;
    for (int i = 0; i < 6; ++i) seed[i] = std::round(vemo_test::Uniform(rng, -2.0, 2.0));
    std::vector<Solution<6>> in;
    for (std::size_t s = 0; s < n; ++s) {
      JointVec<6> q;
      for (int i = 0; i < 6; ++i) q[i] = std::round(vemo_test::Uniform(rng, -3.0, 3.0) * 2.0) / 2.0;
      Solution<6> sol = Sol(q);
      sol.fk_residual = static_cast<double>(s);
      in.push_back(sol);
    }
    const auto key = [&](const Solution<6>& s) {
      return fd::rank_key<6>(s.q, fd::seed_deltas<6>(s.q, f.c, f.lim, seed), m);
    };
    std::vector<Solution<6>> want = in;
    std::stable_sort(want.begin(), want.end(),
                     [&](const Solution<6>& a, const Solution<6>& b) { return key(a) < key(b); });
    const auto got = vemo::nearest_to_seed<6>(in, f.c, f.lim, seed, m);
    ASSERT_EQ(got.size(), n) << "trial " << trial;
    for (std::size_t s = 0; s < n; ++s) {
      EXPECT_EQ(got[s].fk_residual, want[s].fk_residual) << "trial " << trial << " entry " << s;
      EXPECT_EQ(got[s].q, want[s].q) << "trial " << trial << " entry " << s;
    }
  }
}

TEST(RewrapToSeed, WholeTurnsTowardsTheSeed) {
  // Joint 0 limited (per case), joint 1 continuous, joint 2 prismatic.
  SeedFixture f;
  struct Case {
    const char* what;
    int joint;
    double lo, hi, v, seed;
    bool continuous_only;
    double want;
    bool remeasured;
  };
  const std::vector<Case> cases = {
      {"continuous 3.0 -> seed -3.0", 1, 0, 0, 3.0, -3.0, false, -3.2831853071795862, false},
      {"continuous half turn rounds up", 1, 0, 0, 0.0, kPi, false, kTwoPi, false},
      {"continuous -half turn rounds down", 1, 0, 0, 0.0, -kPi, false, -kTwoPi, false},
      {"limited picks nearer turn", 0, -kTwoPi, kTwoPi, -1.0, 4.0, false, 5.283185307179586, false},
      {"limited, continuous_only", 0, -kTwoPi, kTwoPi, -1.0, 4.0, true, -1.0, false},
      {"tie: smaller value", 0, -10, 10, 0.0, kPi, false, 0.0, false},
      {"outside limits: nearest turn", 0, -1, 1, 5.0, 0.0, true, 5.0 - kTwoPi, false},
      {"snapped onto a limit: remeasured", 0, -1, 5, -1.0 + 1e-10, -1.0, false, -1.0, true},
      {"prismatic never moves", 2, 0, 0, 3 * kPi, 0.0, false, 3 * kPi, false},
  };
  for (const auto& cs : cases) {
    f.lim.lo[0] = cs.lo;
    f.lim.hi[0] = cs.hi;
    JointVec<6> q = Q(0.1, 0.1, 0.1);
    q[cs.joint] = cs.v;
    JointVec<6> seed = q;
    seed[cs.joint] = cs.seed;
    const Pose T = Pose::Identity();
    const vemo::Remeasure<6> rm{&f.c, &T};
    const auto out = vemo::rewrap_to_seed<6>({Sol(q)}, f.c, f.lim, seed, cs.continuous_only, rm);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(Near(out[0].q[cs.joint], cs.want, 1e-15)) << cs.what;
    EXPECT_EQ(out[0].fk_residual != kSentinel, cs.remeasured) << cs.what;
  }
}

TEST(RewrapToSeed, LimitsOfManyTurnsPlaceTheSeedsWindingInClosedForm) {
  SeedFixture f;
  struct Case {
    double lo, hi, v, seed;
  };
  const std::vector<Case> cases = {
      {-1e5, 1e5, 0.5, 9000.0},    {-1e5, 1e5, -2.0, -99999.0}, {-1e5, 1e5, 1.0, 1e5},
      {-1e12, 1e12, 0.5, 3e11},    {-1e12, 1e12, 0.5, -1e12},   {0.0, 1e12, 3.0, 7.7e10},
      {-20.0, 20.0, 0.5, 9000.0},  // ordinary limits: the top winding
  };
  for (const auto& cs : cases) {
    f.lim.lo[0] = cs.lo;
    f.lim.hi[0] = cs.hi;
    const JointVec<6> q = Q(cs.v, 0.1, 0.1);
    JointVec<6> seed = q;
    seed[0] = cs.seed;
    const Pose T = IndependentFk(f.c, q);
    const vemo::Remeasure<6> rm{&f.c, &T};
    const auto out = vemo::rewrap_to_seed<6>({Sol(q)}, f.c, f.lim, seed, false, rm);
    // The representative nearest the seed, by turn arithmetic: the nearest
    // turn, pulled back inside the limits.
    double k = std::round((cs.seed - cs.v) / kTwoPi);
    k = std::min(k, std::floor((cs.hi - cs.v) / kTwoPi));
    k = std::max(k, std::ceil((cs.lo - cs.v) / kTwoPi));
    const double want = cs.v + k * kTwoPi;
    std::ostringstream what;
    what.precision(17);
    what << "lo=" << cs.lo << " hi=" << cs.hi << " v=" << cs.v << " seed=" << cs.seed;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].q[0], want) << what.str();
    EXPECT_GE(out[0].q[0], cs.lo) << what.str();
    EXPECT_LE(out[0].q[0], cs.hi) << what.str();
    if (out[0].fk_residual != kSentinel) {
      EXPECT_TRUE(Near(out[0].fk_residual, (IndependentFk(f.c, out[0].q) - T).norm(), 1e-12))
          << what.str();
    } else {
      EXPECT_LT((IndependentFk(f.c, out[0].q) - T).norm(), 1e-12) << what.str();
    }
  }
}

TEST(WindingsTopk, LimitsOfManyTurnsGiveTheNearestWindings) {
  // One winding joint limited to +-1e12 (3e11 windings): the three nearest the
  // seed, by turn arithmetic, in order of distance.
  SeedFixture f;
  f.lim.lo[0] = -1e12;
  f.lim.hi[0] = 1e12;
  const JointVec<6> q = Q(0.5, 0.1, 0.1);
  const Pose T = IndependentFk(f.c, q);
  const vemo::Remeasure<6> rm{&f.c, &T};
  for (const double s0 : {3e11 + 1.0, -4.5e11 + 2.0, 1234.5}) {
    JointVec<6> seed = q;
    seed[0] = s0;
    const auto out = vemo::windings_topk<6>({Sol(q)}, f.c, f.lim, seed, SeedMetric::WrapLinf, 3, rm);
    ASSERT_EQ(out.size(), 3u) << s0;
    const double k = std::round((s0 - 0.5) / kTwoPi);
    std::vector<double> want = {0.5 + (k - 1) * kTwoPi, 0.5 + k * kTwoPi, 0.5 + (k + 1) * kTwoPi};
    std::sort(want.begin(), want.end(),
              [&](double a, double b) { return std::abs(a - s0) < std::abs(b - s0); });
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(out[static_cast<std::size_t>(i)].q[0], want[static_cast<std::size_t>(i)]) << s0 << " " << i;
      const auto& sol = out[static_cast<std::size_t>(i)];
      if (sol.fk_residual != kSentinel) {
        EXPECT_TRUE(Near(sol.fk_residual, (IndependentFk(f.c, sol.q) - T).norm(), 1e-12)) << s0;
      }
    }
  }
}

TEST(WithinSeedTolerance, PerJointBoundModuloTurnsOnlyForContinuous) {
  const SeedFixture f;
  const JointVec<6> seed = Q(0.5, 0.5, 0.5);
  const std::vector<Solution<6>> in = {
      Sol(seed),                                  // exact
      Sol(Q(0.5, 0.5 + 1e-12, 0.5)),              // tiny difference
      Sol(Q(0.5 + kTwoPi, 0.5, 0.5)),             // limited: a whole turn counts
      Sol(Q(0.5, 0.5, 0.5 + kTwoPi)),             // prismatic: likewise
      Sol(Q(0.5, 0.5 + 0.3, 0.5)),                // continuous 0.3 off
      Sol(Q(0.5, kNaN, 0.5)),                     // NaN is never within
  };
  const auto zero = vemo::within_seed_tolerance<6>(in, f.c, f.lim, seed, 0.0);
  ASSERT_EQ(zero.size(), 1u);
  const auto tight = vemo::within_seed_tolerance<6>(in, f.c, f.lim, seed, 0.3);
  ASSERT_EQ(tight.size(), 3u);  // the 0.3 difference passes: at most tol
  EXPECT_EQ(tight[1].q, in[1].q);
  EXPECT_EQ(tight[2].q, in[4].q);
  EXPECT_EQ(vemo::within_seed_tolerance<6>(in, f.c, f.lim, seed, 10.0).size(), 5u);
}

TEST(Windings, WindingJointsSelection) {
  auto c = Revolute6();
  c.type[5] = JointType::Prismatic;
  vemo::JointLimits<6> lim;
  lim.present = {true, true, false, true, true, true};
  lim.lo << -kPi, -kPi, -100, 0, -1, -100;
  lim.hi << kPi, kPi + 2e-9, 100, kTwoPi + 1e-9, 1, 100;
  const auto w = vemo::winding_joints<6>(c, lim);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].idx, 1);
  EXPECT_EQ(w[0].lo, -kPi);
  EXPECT_EQ(w[0].hi, kPi + 2e-9);
  EXPECT_EQ(kTwoPi + 1e-9, 6.283185308179586);
}

namespace {

// Joints 1 and 3 wind ([-2pi, 2pi] and [-3pi, 3pi]); the rest are continuous.
struct WindFixture {
  vemo::JointConsts<6> c = Revolute6();
  vemo::JointLimits<6> lim;
  Pose T;
  WindFixture() {
    lim.present[1] = lim.present[3] = true;
    lim.lo[1] = -kTwoPi;
    lim.hi[1] = kTwoPi;
    lim.lo[3] = -3 * kPi;
    lim.hi[3] = 3 * kPi;
    T = vemo::fk<6>(c, Q(0.3, 1.0, 0.2, 0.4, 0.5, 0.6));
  }
  vemo::Remeasure<6> rm() const { return {&c, &T}; }
};

}  // namespace

TEST(Windings, ExpandOneJointAndRemeasureOnlySnaps) {
  WindFixture f;
  f.lim.present[3] = false;
  const auto wind = vemo::winding_joints<6>(f.c, f.lim);
  ASSERT_EQ(wind.size(), 1u);
  const auto out = vemo::expand_windings<6>({Sol(Q(0.3, 1.0))}, wind, -1, f.rm());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].q[1], -5.283185307179586);
  EXPECT_EQ(out[1].q[1], 1.0);
  EXPECT_EQ(out[0].fk_residual, kSentinel);  // exact whole-turn shift
  EXPECT_EQ(out[1].fk_residual, kSentinel);

  // At 5e-10 the shifts by -1 and +1 turn land within 1e-9 of the limits and
  // are snapped onto them: those two are re-measured, the value itself not.
  const auto snapped = vemo::expand_windings<6>({Sol(Q(0.3, 5e-10))}, wind, -1, f.rm());
  ASSERT_EQ(snapped.size(), 3u);
  EXPECT_EQ(snapped[0].q[1], -kTwoPi);
  EXPECT_EQ(snapped[1].q[1], 5e-10);
  EXPECT_EQ(snapped[2].q[1], kTwoPi);
  for (int i : {0, 2}) {
    EXPECT_EQ(snapped[i].fk_residual, (vemo::fk<6>(f.c, snapped[i].q) - f.T).norm()) << i;
  }
  EXPECT_EQ(snapped[1].fk_residual, kSentinel);

  // Without winding joints: a copy.
  EXPECT_EQ(vemo::expand_windings<6>({Sol(Q(1))}, {}, -1, f.rm()).size(), 1u);
  EXPECT_TRUE(vemo::expand_windings<6>({}, wind, -1, f.rm()).empty());
  // More entries than joints is no list winding_joints makes: refused, not
  // read past the per-joint tables.
  const std::vector<vemo::WindingJoint> too_many(7, wind[0]);
  EXPECT_THROW(vemo::expand_windings<6>({Sol(Q(1))}, too_many, -1, f.rm()), std::invalid_argument);
}

TEST(Windings, ExpandOdometerOrderAndLimits) {
  const WindFixture f;
  const auto wind = vemo::winding_joints<6>(f.c, f.lim);
  ASSERT_EQ(wind.size(), 2u);
  // Joint 1 at 1.0: {1 - 2pi, 1}; joint 3 at 0.4: {0.4 - 2pi, 0.4, 0.4 + 2pi}.
  const auto out = vemo::expand_windings<6>({Sol(Q(0.3, 1.0, 0.2, 0.4))}, wind, -1, f.rm());
  ASSERT_EQ(out.size(), 6u);
  const double a[2] = {1.0 - kTwoPi, 1.0};
  const double b[3] = {0.4 - kTwoPi, 0.4, 0.4 + kTwoPi};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(out[i].q[1], a[i / 3]) << i;
    EXPECT_EQ(out[i].q[3], b[i % 3]) << i;
    EXPECT_EQ(out[i].q[0], 0.3);
  }

  // Two sources of two combinations each (joint 1 only).
  auto lim = f.lim;
  lim.present[3] = false;
  const auto w1 = vemo::winding_joints<6>(f.c, lim);
  const std::vector<Solution<6>> two = {Sol(Q(0.0, 1.0)), Sol(Q(0.0, 2.0))};
  const auto three = vemo::expand_windings<6>(two, w1, 3, f.rm());
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].q[1], 1.0 - kTwoPi);
  EXPECT_EQ(three[1].q[1], 1.0);
  EXPECT_EQ(three[2].q[1], 2.0 - kTwoPi);
  EXPECT_EQ(vemo::expand_windings<6>(two, w1, 0, f.rm()).size(), 1u);
  EXPECT_EQ(vemo::expand_windings<6>(two, w1, 100, f.rm()).size(), 4u);
}

TEST(Windings, OutOfLimitValueStillYieldsInLimitWindings) {
  WindFixture f;
  f.lim.present[3] = false;
  const auto wind = vemo::winding_joints<6>(f.c, f.lim);
  const auto out = vemo::expand_windings<6>({Sol(Q(0, 20.0))}, wind, -1, f.rm());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(Near(out[0].q[1], -5.132741228718345, 1e-14));
  EXPECT_TRUE(Near(out[1].q[1], 1.1504440784612413, 1e-14));
}

TEST(WindingsTopk, SmallKAndTiedNodes) {
  WindFixture f;
  const JointVec<6> seed = Q(0.3, 1.0, 0.2, 0.4);
  const std::vector<Solution<6>> in = {Sol(seed), Sol(Q(0.3, -1.0, 0.2, 0.4))};
  EXPECT_TRUE(vemo::windings_topk<6>(in, f.c, f.lim, seed, SeedMetric::WrapLinf, 0, f.rm()).empty());
  EXPECT_TRUE(
      vemo::windings_topk<6>(in, f.c, f.lim, seed, SeedMetric::WrapLinf, -3, f.rm()).empty());
  const auto one = vemo::windings_topk<6>(in, f.c, f.lim, seed, SeedMetric::WrapLinf, 1, f.rm());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].q, seed);

  // k = 1 also moves a non-winding limited joint ([-pi, pi], range one turn) to
  // its representative nearest the seed.
  auto lim = f.lim;
  lim.present[0] = true;
  lim.lo[0] = -kPi;
  lim.hi[0] = kPi;
  const JointVec<6> s2 = Q(-3.0, 1.0, 0.2, 0.4);
  const auto k1 =
      vemo::windings_topk<6>({Sol(Q(kPi, 1.0, 0.2, 0.4))}, f.c, lim, s2, SeedMetric::WrapLinf, 1,
                             f.rm());
  ASSERT_EQ(k1.size(), 1u);
  EXPECT_EQ(k1[0].q[0], -kPi);

  // Two winding joints on [-2pi, 2pi] at 1 with the seed at 0: each ladder holds
  // 1 (distance 1) and 1 - 2pi (distance 2pi - 1). Node (0, 0) is taken first;
  // (1, 0) and (0, 1) tie and are both taken although k = 2; (1, 1) is farther
  // and ends the search. The tie goes to the smaller value at joint 1.
  vemo::JointLimits<6> two;
  two.present[1] = two.present[3] = true;
  two.lo[1] = two.lo[3] = -kTwoPi;
  two.hi[1] = two.hi[3] = kTwoPi;
  const JointVec<6> src = Q(0, 1.0, 0, 1.0);
  for (const SeedMetric m : {SeedMetric::WrapLinf, SeedMetric::WrapL2}) {
    const auto topk =
        vemo::windings_topk<6>({Sol(src)}, f.c, two, JointVec<6>::Zero(), m, 2, f.rm());
    ASSERT_EQ(topk.size(), 2u);
    EXPECT_EQ(topk[0].q, src);
    EXPECT_EQ(topk[1].q, Q(0, 1.0 - kTwoPi, 0, 1.0));
  }
}

namespace {

// The full expansion ordered by seed distance and cut to k: what the top-k
// search must reproduce.
std::vector<Solution<6>> Reference(const std::vector<Solution<6>>& sols,
                                   const vemo::JointConsts<6>& c, const vemo::JointLimits<6>& lim,
                                   const JointVec<6>& seed, SeedMetric m, int k,
                                   const vemo::Remeasure<6>& rm) {
  const auto all = vemo::expand_windings<6>(sols, vemo::winding_joints<6>(c, lim), -1, rm);
  auto r = vemo::nearest_to_seed<6>(all, c, lim, seed, m);
  if (r.size() > static_cast<std::size_t>(k)) r.resize(static_cast<std::size_t>(k));
  return r;
}

// Equal up to the order among entries whose whole rank keys coincide.
::testing::AssertionResult SameUpToTies(const std::vector<Solution<6>>& a,
                                        const std::vector<Solution<6>>& b,
                                        const vemo::JointConsts<6>& c,
                                        const vemo::JointLimits<6>& lim, const JointVec<6>& seed,
                                        SeedMetric m) {
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
  }
  const auto key = [&](const Solution<6>& s) {
    return fd::rank_key<6>(s.q, fd::seed_deltas<6>(s.q, c, lim, seed), m);
  };
  const auto lex = [](const Solution<6>& x, const Solution<6>& y) {
    return std::lexicographical_compare(x.q.data(), x.q.data() + 6, y.q.data(), y.q.data() + 6);
  };
  std::size_t i = 0;
  while (i < a.size()) {
    std::size_t j = i + 1;
    while (j < a.size() && !(key(a[i]) < key(a[j]))) ++j;
    for (std::size_t t = i; t < j; ++t) {
      if (key(a[t]) < key(b[t]) || key(b[t]) < key(a[t])) {
        return ::testing::AssertionFailure() << "rank keys differ at " << t << ": " << Str(a[t].q)
                                             << " vs " << Str(b[t].q);
      }
    }
    std::vector<Solution<6>> ga(a.begin() + i, a.begin() + j), gb(b.begin() + i, b.begin() + j);
    std::sort(ga.begin(), ga.end(), lex);
    std::sort(gb.begin(), gb.end(), lex);
    for (std::size_t t = 0; t < ga.size(); ++t) {
      if (ga[t].q != gb[t].q || ga[t].fk_residual != gb[t].fk_residual) {
        return ::testing::AssertionFailure() << "tie group at " << i << " differs: " << Str(ga[t].q)
                                             << " vs " << Str(gb[t].q);
      }
    }
    i = j;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(WindingsTopk, EqualsFullExpansionOrderedAndCut) {
  vemo_test::Rng rng(2024);
  const auto c = Revolute6();
  int checked = 0;
  for (int trial = 0; trial < 150; ++trial) {
    vemo::JointLimits<6> lim;
    // Two or three winding joints spanning one to four turns either side, one
    // narrow limited joint, the rest continuous. Values and seeds sit on a
    // coarse grid half the time, so that ties between nodes occur.
    const int m = 2 + static_cast<int>(rng() % 2);
    std::vector<int> joints = {0, 1, 2, 3, 4, 5};
    std::shuffle(joints.begin(), joints.end(), rng);
    for (int t = 0; t < m; ++t) {
      const int j = joints[t];
      lim.present[j] = true;
      lim.lo[j] = -vemo_test::Uniform(rng, 3.0, 4 * kTwoPi);
      lim.hi[j] = vemo_test::Uniform(rng, 3.0, 4 * kTwoPi);
    }
    lim.present[joints[m]] = true;
    lim.lo[joints[m]] = -1.5;
    lim.hi[joints[m]] = 1.5;
    const bool grid = trial % 2 == 0;
    const auto draw = [&](double span) {
      const double x = vemo_test::Uniform(rng, -span, span);
      return grid ? std::round(x * 2.0) / 2.0 : x;
    };
    JointVec<6> seed;
    for (int i = 0; i < 6; ++i) seed[i] = draw(6.0);
    std::vector<Solution<6>> sols;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < n; ++s) {
      JointVec<6> q;
      for (int i = 0; i < 6; ++i) q[i] = draw(3.0);
      q[joints[m]] = std::clamp(q[joints[m]], -1.5, 1.5);
      sols.push_back(Sol(q));
    }
    const Pose T = vemo::fk<6>(c, sols[0].q);
    const vemo::Remeasure<6> rm{&c, &T};
    for (const SeedMetric metric : {SeedMetric::WrapLinf, SeedMetric::WrapL2}) {
      for (int k = 2; k <= 6; ++k) {
        const auto got = vemo::windings_topk<6>(sols, c, lim, seed, metric, k, rm);
        const auto want = Reference(sols, c, lim, seed, metric, k, rm);
        EXPECT_TRUE(SameUpToTies(got, want, c, lim, seed, metric))
            << "trial " << trial << " k " << k << " metric " << static_cast<int>(metric)
            << " seed " << Str(seed) << " first q " << Str(sols[0].q);
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 150 * 2 * 5);
}

namespace {

// Bit-for-bit equal joint values (NaN equal to NaN) and residuals.
::testing::AssertionResult SameSolutions(const std::vector<Solution<6>>& a,
                                         const std::vector<Solution<6>>& b) {
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
  }
  const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  for (std::size_t t = 0; t < a.size(); ++t) {
    bool eq = same(a[t].fk_residual, b[t].fk_residual);
    for (int i = 0; i < 6; ++i) eq = eq && same(a[t].q[i], b[t].q[i]);
    if (!eq) {
      return ::testing::AssertionFailure() << "entry " << t << ": " << Str(a[t].q) << " r "
                                           << a[t].fk_residual << " vs " << Str(b[t].q) << " r "
                                           << b[t].fk_residual;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

// The expansion within a seed tolerance is the full expansion followed by the
// tolerance filter, without building what the filter drops: random limits of
// up to a few turns, values on and just off the limits (band snaps), NaN
// values, a prismatic joint, and tolerances from none to unbounded.
TEST(ExpandWindingsWithin, EqualsFullExpansionThenToleranceFilter) {
  vemo_test::Rng rng(77);
  auto c = Revolute6();
  c.type[5] = JointType::Prismatic;
  const double tols[] = {-1.0, kNaN, 0.0, 0.3, 1.0, 3.0, 7.0, 30.0,
                         std::numeric_limits<double>::infinity()};
  int nonempty = 0;
  for (int trial = 0; trial < 300; ++trial) {
    vemo::JointLimits<6> lim;
    for (int j = 0; j < 6; ++j) {
      const unsigned kind = rng() % 4;
      if (kind == 0) continue;  // continuous (or an unlimited prismatic joint)
      lim.present[j] = true;
      const double span = kind == 1 ? 1.5 : vemo_test::Uniform(rng, 3.5, 4 * kTwoPi);
      lim.lo[j] = -vemo_test::Uniform(rng, 1.0, span);
      lim.hi[j] = vemo_test::Uniform(rng, 1.0, span);
    }
    const auto wind = vemo::winding_joints<6>(c, lim);
    if (wind.empty()) continue;
    JointVec<6> seed;
    for (int i = 0; i < 6; ++i) seed[i] = vemo_test::Uniform(rng, -8.0, 8.0);
    std::vector<Solution<6>> sols;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < n; ++s) {
      JointVec<6> q;
      for (int i = 0; i < 6; ++i) q[i] = vemo_test::Uniform(rng, -12.0, 12.0);
      const int j = wind[rng() % wind.size()].idx;
      switch (rng() % 5) {
        case 0:  // a whole turn from a limit, within the narrow band
          q[j] = lim.lo[j] + 3e-10 + kTwoPi;
          break;
        case 1:  // just outside a limit, within the wide band only
          q[j] = lim.hi[j] + 5e-7 - kTwoPi;
          break;
        case 2:
          q[rng() % 6] = kNaN;
          break;
        default:
          break;
      }
      sols.push_back(Sol(q));
    }
    JointVec<6> q0 = sols[0].q;
    for (int i = 0; i < 6; ++i) {
      if (std::isnan(q0[i])) q0[i] = 0.0;
    }
    const Pose T = vemo::fk<6>(c, q0);
    const vemo::Remeasure<6> rm{&c, &T};
    const auto all = vemo::expand_windings<6>(sols, wind, -1, rm);
    for (const double tol : tols) {
      const auto want = vemo::within_seed_tolerance<6>(all, c, lim, seed, tol);
      const auto got = vemo::expand_windings_within<6>(sols, wind, c, lim, seed, tol, rm);
      EXPECT_TRUE(SameSolutions(got, want))
          << "trial " << trial << " tol " << tol << " seed " << Str(seed) << " first q "
          << Str(sols[0].q) << " lo " << Str(lim.lo) << " hi " << Str(lim.hi);
      if (!want.empty() && want.size() < all.size()) ++nonempty;
    }
  }
  EXPECT_GT(nonempty, 200);  // the filter really cut, and left something
}

// Only the windings within the tolerance count against the budget: a joint
// spanning 1e12 rad on either side gives the few near the seed; an upper limit
// at infinity too. An unbounded count within the tolerance is refused with a
// message that names the tolerance; an infinite lower limit stays refused as
// without a tolerance.
TEST(ExpandWindingsWithin, CountsOnlyWhatTheToleranceKeeps) {
  const auto c = Revolute6();
  vemo::JointLimits<6> lim;
  lim.present[1] = lim.present[3] = true;
  lim.lo[1] = lim.lo[3] = -1e12;
  lim.hi[1] = 1e12;
  lim.hi[3] = std::numeric_limits<double>::infinity();
  const auto wind = vemo::winding_joints<6>(c, lim);
  ASSERT_EQ(wind.size(), 2u);
  const Pose T = vemo::fk<6>(c, Q(0.3, 1.0, 0.2, 0.4));
  const vemo::Remeasure<6> rm{&c, &T};
  const JointVec<6> seed = Q(0.3, 40.0, 0.2, -30.0);
  // Joint 1 at 1: windings 1 + 6 * 2pi (38.70) and 1 + 7 * 2pi (44.98) lie
  // within 5 of 40; joint 3 at 0.4: 0.4 - 5 * 2pi (-31.02) only.
  const auto out =
      vemo::expand_windings_within<6>({Sol(Q(0.3, 1.0, 0.2, 0.4))}, wind, c, lim, seed, 5.0, rm);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(Near(out[0].q[1], 1.0 + 6 * kTwoPi, 1e-12));
  EXPECT_TRUE(Near(out[1].q[1], 1.0 + 7 * kTwoPi, 1e-12));
  for (const auto& s : out) EXPECT_TRUE(Near(s.q[3], 0.4 - 5 * kTwoPi, 1e-12));
  // A non-winding joint beyond the tolerance (continuous joint 2, wrapped
  // delta 2) drops the source whatever its windings.
  EXPECT_TRUE(vemo::expand_windings_within<6>({Sol(Q(0.3, 1.0, 2.2, 0.4))}, wind, c, lim, seed,
                                              1.5, rm)
                  .empty());

  const std::string many =
      "winding enumeration would exceed 4194304 solutions within the seed tolerance; narrow the "
      "seed tolerance or the joint limits";
  for (const double tol : {1e300, std::numeric_limits<double>::infinity()}) {
    try {
      vemo::expand_windings_within<6>({Sol(Q(0.3, 1.0, 0.2, 0.4))}, wind, c, lim, seed, tol, rm);
      ADD_FAILURE() << "no error at tol " << tol;
    } catch (const std::length_error& e) {
      EXPECT_EQ(std::string(e.what()), many) << tol;
    }
  }
  lim.lo[3] = -std::numeric_limits<double>::infinity();
  EXPECT_THROW(vemo::expand_windings_within<6>({Sol(Q(0.3, 1.0, 0.2, 0.4))},
                                               vemo::winding_joints<6>(c, lim), c, lim, seed, 5.0,
                                               rm),
               std::length_error);
}

}  // namespace test_finalize_seed
