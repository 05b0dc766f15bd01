// Limit band, whole-turn placement, canonical cut values and limit enforcement.
#include <Eigen/Eigenvalues>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "test_util.hpp"
#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/pipeline/cut.hpp"
#include "vemo_cpp/pipeline/limits.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"
#include "vemo_cpp/pipeline/turns.hpp"
#include "vemo_cpp/pipeline/windings.hpp"

namespace test_finalize_limits {

using vemo::JointType;
using vemo::JointVec;
using vemo::Pose;
using vemo::Solution;
using vemo_test::Near;
using vemo_test::Str;

namespace {

using vemo_test::kPi;
using vemo_test::kTwoPi;
using vemo_test::kNaN;
using vemo_test::kInf;

// A band of fixed width that counts how often it is asked.
struct CountingBand {
  double width = 0.0;
  mutable int evals = 0;
  double operator()() const {
    ++evals;
    return width;
  }
};

// A random six-joint chain and a target `offset` away (in x) from the pose of
// q0, so that solutions near q0 have residual about `offset`.
struct Fixture {
  vemo::JointConsts<6> c;
  JointVec<6> q0;
  Pose T;
  explicit Fixture(double offset, unsigned seed = 7) {
    vemo_test::Rng rng(seed);
    c = vemo_test::RandomChain<6>(rng);
    q0 = vemo_test::RandomQ<6>(rng, 1.0);
    T = vemo::fk<6>(c, q0);
    T(0, 3) += offset;
  }
  vemo::Remeasure<6> rm() const { return {&c, &T}; }
  vemo::Remeasure<6> rm_null() const { return {&c, nullptr}; }
  // Re-aims the target at q, `offset` away.
  void aim(const JointVec<6>& q, double offset) {
    T = vemo::fk<6>(c, q);
    T(0, 3) += offset;
  }
};

// A residual no measurement can give: shows whether a stage re-measured.
constexpr double kSentinel = -1.0;

Solution<6> Sol(const JointVec<6>& q) {
  Solution<6> s;
  s.q = q;
  s.fk_residual = kSentinel;
  return s;
}

}  // namespace

TEST(LimitBand, OntoLimitsCasesAndBandEvaluations) {
  const double lo = -1.0;
  const double hi = 2.0;
  struct Case {
    const char* what;
    double v, lo, hi, width;
    std::optional<double> want;
    int evals;
  };
  const std::vector<Case> cases = {
      {"inside", 0.5, lo, hi, 1.0, 0.5, 0},
      {"5e-10 above hi snaps", hi + 5e-10, lo, hi, 1.0, hi, 0},
      {"5e-10 below hi snaps", hi - 5e-10, lo, hi, 1.0, hi, 0},
      {"5e-10 below lo snaps", lo - 5e-10, lo, hi, 1.0, lo, 0},
      {"2e-9 inside stays", hi - 2e-9, lo, hi, 1.0, hi - 2e-9, 0},
      {"5e-7 out, band 5e-7", lo - 5e-7, lo, hi, 5e-7, lo, 1},
      {"5e-7 out, band 1e-8", lo - 5e-7, lo, hi, 1e-8, std::nullopt, 1},
      {"5e-7 out, band 0", hi + 5e-7, lo, hi, 0.0, std::nullopt, 1},
      {"5e-7 out, band NaN", hi + 5e-7, lo, hi, kNaN, std::nullopt, 1},
      {"2e-6 out, never", hi + 2e-6, lo, hi, 1.0, std::nullopt, 0},
      {"NaN is outside", kNaN, lo, hi, 1.0, std::nullopt, 0},
      {"NaN without bounds", kNaN, -kInf, kInf, 1.0, std::nullopt, 0},
      {"infinite limits", 1e300, -kInf, kInf, 1.0, 1e300, 0},
      {"narrow: lower first", 3e-10, 0.0, 5e-10, 1.0, 0.0, 0},
  };
  for (const auto& cs : cases) {
    const CountingBand band{cs.width};
    const auto got = vemo::onto_limits(cs.v, cs.lo, cs.hi, band);
    EXPECT_EQ(got.has_value(), cs.want.has_value()) << cs.what;
    if (got && cs.want) {
      EXPECT_EQ(*got, *cs.want) << cs.what;
    }
    EXPECT_EQ(band.evals, cs.evals) << cs.what;
  }
}

TEST(LimitBand, ErrorBandScalesWithResidualAndCaps) {
  // Independent smallest singular value: square root of the least eigenvalue
  // of J * J^T.
  const Fixture f(1e-10);
  const auto J = vemo::spatial_jacobian<6>(f.c, f.q0);
  const Eigen::Matrix<double, 6, 6> JJt = J * J.transpose();
  const double s = std::sqrt(Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>>(JJt)
                                 .eigenvalues()
                                 .minCoeff());
  const double r = (vemo::fk<6>(f.c, f.q0) - f.T).norm();
  EXPECT_TRUE(Near(f.rm().error_band(f.q0), 10.0 * r / s, 1e-6 * 10.0 * r / s));

  EXPECT_EQ(Fixture(1e-3).rm().error_band(Fixture(1e-3).q0), vemo::kBandCap);
  EXPECT_EQ(f.rm_null().error_band(f.q0), 0.0);

  // All axes parallel and through one line: rank-deficient Jacobian.
  vemo::JointConsts<6> flat;
  for (int i = 0; i < 6; ++i) {
    flat.axis[i] = vemo::Vec3::UnitZ();
    flat.t_left[i] = Pose::Identity();
    flat.t_right[i] = Pose::Identity();
    flat.type[i] = JointType::Revolute;
  }
  const Pose Tf = vemo::fk<6>(flat, f.q0);
  EXPECT_EQ((vemo::Remeasure<6>{&flat, &Tf}.error_band(f.q0)), vemo::kBandCap);

  JointVec<6> bad = f.q0;
  bad[2] = kNaN;
  EXPECT_EQ(f.rm().error_band(bad), vemo::kBandCap);

  // Seven joints: the sixth of six singular values.
  vemo_test::Rng rng(3);
  const auto c7 = vemo_test::RandomChain<7>(rng);
  const auto q7 = vemo_test::RandomQ<7>(rng);
  Pose T7 = vemo::fk<7>(c7, q7);
  T7(1, 3) += 1e-12;
  const double b7 = vemo::Remeasure<7>{&c7, &T7}.error_band(q7);
  EXPECT_GT(b7, 0.0);
  EXPECT_LT(b7, vemo::kBandCap);
}

TEST(LimitBand, LazyBandIsComputedOnceAndCached) {
  Fixture f(1e-10);
  const auto rm = f.rm();
  const vemo::LazyBand<6> band(rm, f.q0);
  const double first = band();
  EXPECT_GT(first, 0.0);
  // Moving the target changes the band of a fresh object, not the cached one.
  f.T(0, 3) += 1.0;
  EXPECT_EQ(band(), first);
  EXPECT_EQ((vemo::LazyBand<6>(rm, f.q0)()), vemo::kBandCap);

  // With a null target the band is 0 and 5e-7 outside is rejected.
  const auto rm0 = f.rm_null();
  const vemo::LazyBand<6> zero(rm0, f.q0);
  EXPECT_FALSE(vemo::onto_limits(1.0 + 5e-7, 0.0, 1.0, zero).has_value());
  EXPECT_EQ(zero(), 0.0);
}

TEST(LimitBand, RemeasureOnlyWhenMovedWithTarget) {
  const Fixture f(1e-4);
  Solution<6> s = Sol(f.q0);
  f.rm()(s, false);
  EXPECT_EQ(s.fk_residual, kSentinel);
  f.rm_null()(s, true);
  EXPECT_EQ(s.fk_residual, kSentinel);
  f.rm()(s, true);
  EXPECT_TRUE(Near(s.fk_residual, 1e-4, 1e-12));
}

TEST(LimitBand, WindingRepsExamples) {
  EXPECT_EQ(vemo::winding_reps(0.5, -10.0, 10.0),
            (std::vector<double>{0.5 - kTwoPi, 0.5, 0.5 + kTwoPi}));
  EXPECT_EQ(vemo::winding_reps(kPi, -kPi, kPi), (std::vector<double>{-kPi, kPi}));
  EXPECT_EQ(vemo::winding_reps(3.0, 0.5, 1.0), (std::vector<double>{3.0}));

  // A shift 5e-7 beyond a limit is kept only when the band reaches it; the band
  // is asked only for that one shift.
  const CountingBand wide{1e-6};
  EXPECT_EQ(vemo::winding_reps(1.0 - 5e-7 - kTwoPi, 1.0, 5.0, wide), (std::vector<double>{1.0}));
  EXPECT_EQ(wide.evals, 1);
  const CountingBand narrow{1e-8};
  EXPECT_EQ(vemo::winding_reps(1.0 - 5e-7, 1.0, 5.0, narrow),
            (std::vector<double>{1.0 - 5e-7}));  // nothing fits: the input itself
  EXPECT_EQ(narrow.evals, 1);
}

TEST(LimitBand, WindingRepsMatchPlainTurnCountsOnOrdinaryLimits) {
  vemo_test::Rng rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    const double q = vemo_test::Uniform(rng, -50.0, 50.0);
    const double lo = vemo_test::Uniform(rng, -200.0, 0.0);
    const double hi = lo + vemo_test::Uniform(rng, 0.0, 300.0);
    std::vector<double> want;
    for (int k = -100; k <= 100; ++k) {
      const double v = q + k * kTwoPi;
      if (v > lo + 1e-9 && v < hi - 1e-9) want.push_back(v);
    }
    if (want.empty()) want.push_back(q);
    EXPECT_EQ(vemo::winding_reps(q, lo, hi), want) << "q=" << q << " lo=" << lo << " hi=" << hi;
  }
}

TEST(LimitBand, WindingRepsRefuseWhatCannotBeBuiltAndPassNaNThrough) {
  // Infinite or astronomically wide limits hold more representatives than can
  // be listed: refused, never a part of them.
  for (const auto& [lo, hi] : std::vector<std::pair<double, double>>{
           {-kInf, kInf}, {-1e12, 1e12}, {-1e300, 1e300}, {0.0, kInf}, {-1e8, 1e8}}) {
    EXPECT_THROW(vemo::winding_reps(0.5, lo, hi), std::length_error) << lo << " " << hi;
  }
  const auto nan_q = vemo::winding_reps(kNaN, -1.0, 1.0);
  ASSERT_EQ(nan_q.size(), 1u);
  EXPECT_TRUE(std::isnan(nan_q[0]));
  EXPECT_EQ(vemo::winding_reps(0.5, kNaN, 1.0), (std::vector<double>{0.5}));
  EXPECT_EQ(vemo::winding_reps(0.5, kInf, kInf), (std::vector<double>{0.5}));
  EXPECT_EQ(vemo::winding_reps(0.5, -kInf, -kInf), (std::vector<double>{0.5}));
}

// Turn counts by exact integer arithmetic on the turn quotients (which lie far
// from integers for the values below, so the double quotients are exact
// enough to round correctly).
long long FirstTurn(double q, double lo) { return static_cast<long long>(std::ceil((lo - q) / kTwoPi)); }
long long LastTurn(double q, double hi) { return static_cast<long long>(std::floor((hi - q) / kTwoPi)); }

TEST(LimitBand, WindingCountsOfWideLimitsInClosedForm) {
  const vemo::FixedBand fixed;
  struct Case {
    double q, lo, hi;
  };
  const std::vector<Case> cases = {
      {0.5, -1e5, 1e5}, {-2.0, -1e5, 3e4},  {0.5, -1e12, 1e12},
      {3.0, 0.0, 1e12}, {-1.0, -7e11, -5.0}, {0.25, -1e15, 1e15},
  };
  for (const auto& c : cases) {
    const auto r = vemo::finalize_detail::turn_range(c.q, c.lo, c.hi, fixed);
    const long long k0 = FirstTurn(c.q, c.lo), k1 = LastTurn(c.q, c.hi);
    std::ostringstream what;
    what.precision(17);
    what << "q=" << c.q << " lo=" << c.lo << " hi=" << c.hi;
    EXPECT_EQ(r.size(), static_cast<double>(k1 - k0 + 1)) << what.str();
    EXPECT_EQ(r.k_first, static_cast<double>(k0)) << what.str();
    EXPECT_EQ(r.k_last, static_cast<double>(k1)) << what.str();
    EXPECT_GE(r.at(0), c.lo) << what.str();
    EXPECT_LE(r.at(r.size() - 1), c.hi) << what.str();
  }
  // The example of the wide-limit report: 31831 representatives, every one.
  const auto reps = vemo::winding_reps(0.5, -1e5, 1e5);
  ASSERT_EQ(reps.size(), 31831u);
  EXPECT_EQ(static_cast<long long>(reps.size()), LastTurn(0.5, 1e5) - FirstTurn(0.5, -1e5) + 1);
  for (std::size_t i = 1; i < reps.size(); ++i) {
    ASSERT_TRUE(Near(reps[i] - reps[i - 1], kTwoPi, 1e-10)) << i;
  }
  EXPECT_GE(reps.front(), -1e5);
  EXPECT_LT(reps.front() - kTwoPi, -1e5);
  EXPECT_LE(reps.back(), 1e5);
  EXPECT_GT(reps.back() + kTwoPi, 1e5);

  // Shifts onto a limit within the band are kept at the far ends too.
  const CountingBand wide{1e-6};
  const double q = 1e5 - 3.0 * kTwoPi + 5e-7;  // 3 turns up misses hi by 5e-7
  const auto r = vemo::finalize_detail::turn_range(q, -1e5, 1e5, wide);
  EXPECT_EQ(r.value(r.k_last), 1e5);
  EXPECT_EQ(wide.evals, 1);
}

TEST(LimitBand, IsMoveAndWrapToPi) {
  EXPECT_FALSE(vemo::is_move(0.1, 0.1 + kTwoPi));
  EXPECT_FALSE(vemo::is_move(-kPi, kPi));
  EXPECT_TRUE(vemo::is_move(0.1, 0.1 + 1e-9));
  EXPECT_TRUE(vemo::is_move(0.1, kNaN));
  EXPECT_EQ(vemo::detail::wrap_angle(kPi), -kPi);
  EXPECT_EQ(vemo::detail::wrap_angle(-kPi), -kPi);
  EXPECT_TRUE(Near(vemo::detail::wrap_angle(3.5), 3.5 - kTwoPi, 1e-15));
  EXPECT_TRUE(Near(vemo::detail::wrap_angle(-20.0), -20.0 + 3 * kTwoPi, 1e-14));
}

// Canonicalisation: joint 0 continuous, 1 limited to [-pi, pi], 2 to [0, 2pi]
// (one cut point), 3 to [-3, 3] (none), 4 to [-2pi, 2pi], 5 prismatic.
namespace {

vemo::JointLimits<6> CutLimits() {
  vemo::JointLimits<6> lim;
  lim.present = {false, true, true, true, true, true};
  lim.lo << 0, -kPi, 0, -3, -kTwoPi, -10;
  lim.hi << 0, kPi, kTwoPi, 3, kTwoPi, 10;
  return lim;
}

}  // namespace

TEST(Canonicalize, CutCasesAndRemeasurement) {
  Fixture f(1e-10);  // a tiny residual, so the band is tiny but positive
  f.c.type[5] = JointType::Prismatic;
  const auto lim = CutLimits();
  struct Case {
    const char* what;
    int joint;
    double v;
    double want;
    bool remeasured;
    bool null_target;
    double offset = 1e-10;  // band about 1e-9 / smallest singular value
  };
  const std::vector<Case> cases = {
      {"continuous -pi -> pi, whole turn", 0, -kPi, kPi, false, false},
      {"continuous pi - 5e-10 -> pi, moved", 0, kPi - 5e-10, kPi, true, false},
      {"continuous 3.5 wraps", 0, 3.5, 3.5 - kTwoPi, false, false},
      {"continuous 1.0 stays", 0, 1.0, 1.0, false, false},
      {"continuous -7.0 wraps", 0, -7.0, vemo::detail::wrap_angle(-7.0), false, false},
      {"[-pi, pi] at -pi -> pi", 1, -kPi, kPi, false, false},
      {"[-pi, pi] at -pi + 1e-12 -> pi, clamped", 1, -kPi + 1e-12, kPi, true, false},
      {"[-pi, pi] at -pi + 1e-12, no target", 1, -kPi + 1e-12, -kPi + 1e-12, false, true},
      {"[-pi, pi] at -pi + 1e-4 stays", 1, -kPi + 1e-4, -kPi + 1e-4, false, false},
      {"[-pi, pi] at -pi + 1e-7, accurate: stays", 1, -kPi + 1e-7, -kPi + 1e-7, false, false,
       1e-13},
      {"[-pi, pi] at -pi + 1e-7, poor: -> pi", 1, -kPi + 1e-7, kPi, true, false, 1e-3},
      {"[0, 2pi] one cut point", 2, kPi - 1e-13, kPi - 1e-13, false, false},
      {"[-3, 3] no cut point", 3, 3.0, 3.0, false, false},
      {"[-2pi, 2pi] at -pi -> pi", 4, -kPi, kPi, false, false},
      {"[-2pi, 2pi] shift, not snapped", 4, -kPi - 1e-13, -kPi - 1e-13 + kTwoPi, false, false},
      {"prismatic never", 5, -kPi, -kPi, false, false},
  };
  for (const auto& cs : cases) {
    JointVec<6> q = f.q0;
    q[cs.joint] = cs.v;
    f.aim(q, cs.offset);
    const auto rm = cs.null_target ? f.rm_null() : f.rm();
    const auto out = vemo::canonicalize_representatives<6>({Sol(q)}, f.c, lim, rm);
    ASSERT_EQ(out.size(), 1u) << cs.what;
    EXPECT_EQ(out[0].q[cs.joint], cs.want) << cs.what;
    EXPECT_EQ(out[0].fk_residual != kSentinel, cs.remeasured) << cs.what;
    if (cs.remeasured) {
      EXPECT_TRUE(Near(out[0].fk_residual, (vemo::fk<6>(f.c, out[0].q) - f.T).norm(), 0.0))
          << cs.what;
    }
  }
}

// A closed form may wrap a continuous joint early (wrap_clear_of_cut): the
// canonicalisation must then give the same value as from the raw one, leave
// the early value as it is, and re-measure neither (the closed form keeps
// the residual it verified). Edge values around the cut and the two-turn
// range, then a seeded sweep.
TEST(Canonicalize, EarlyWrapOfAContinuousJointChangesNothing) {
  const Fixture f(1e-10);
  const auto lim = CutLimits();  // joint 0 continuous
  const double cut = kPi - 1e-9;
  std::vector<double> values = {0.0,
                                1.0,
                                3.5,
                                -3.5,
                                kPi,
                                -kPi,
                                cut,
                                -cut,
                                std::nextafter(cut, 0.0),
                                kTwoPi,
                                -kTwoPi,
                                kTwoPi + kPi,
                                2 * kTwoPi - 1e-12,
                                -2 * kTwoPi + 1e-12,
                                2 * kTwoPi,
                                kNaN,
                                kInf};
  vemo_test::Rng rng(41);
  for (int k = 0; k < 400; ++k) {
    values.push_back(vemo_test::Uniform(rng, -2.2 * kTwoPi, 2.2 * kTwoPi));
  }
  for (const double v : values) {
    const double w = vemo::detail::wrap_clear_of_cut(v);
    if (std::memcmp(&w, &v, sizeof w) == 0) continue;  // left as it is
    JointVec<6> q = f.q0;
    q[0] = v;
    const auto from_raw = vemo::canonicalize_representatives<6>({Sol(q)}, f.c, lim, f.rm());
    q[0] = w;
    const auto from_early = vemo::canonicalize_representatives<6>({Sol(q)}, f.c, lim, f.rm());
    std::ostringstream at;
    at.precision(17);
    at << "v = " << v;
    SCOPED_TRACE(at.str());
    EXPECT_EQ(from_raw[0].q[0], w);
    EXPECT_EQ(from_early[0].q[0], w);
    EXPECT_EQ(from_raw[0].fk_residual, kSentinel);
    EXPECT_EQ(from_early[0].fk_residual, kSentinel);
  }
}

TEST(Canonicalize, KeepsCountOrderAndSkipsInputWithoutActiveJoints) {
  const Fixture f(1e-10);
  auto c = f.c;
  vemo::JointLimits<6> lim;
  for (int i = 0; i < 6; ++i) c.type[i] = JointType::Prismatic;
  JointVec<6> q = JointVec<6>::Constant(-kPi);
  auto out = vemo::canonicalize_representatives<6>({Sol(q), Sol(-q)}, c, lim, f.rm());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].q, q);
  EXPECT_EQ(out[1].q, -q);

  // Limited joints with fewer than two cut points only: untouched too.
  lim.present.fill(true);
  lim.lo.setConstant(-3.0);
  lim.hi.setConstant(3.0);
  out = vemo::canonicalize_representatives<6>({Sol(JointVec<6>::Constant(-3.0))}, f.c, lim, f.rm());
  EXPECT_EQ(out[0].q, JointVec<6>::Constant(-3.0));

  EXPECT_TRUE(vemo::canonicalize_representatives<6>({}, f.c, CutLimits(), f.rm()).empty());
}

// Limits of +-3 turns hold the cut points +-pi, +-3 pi and +-5 pi: a value on
// any of them moves a whole number of turns onto the one at pi, a value
// beside one, within the band or farther, keeps its bits and residual; next to
// rows that are left alone, in one call.
TEST(Canonicalize, CutPointsOfWideLimitsAmongRowsLeftAlone) {
  Fixture f(1e-10);
  vemo::JointLimits<6> lim = CutLimits();
  lim.lo[4] = -3 * kTwoPi;
  lim.hi[4] = 3 * kTwoPi;
  struct Case {
    const char* what;
    double v;
    double want;
  };
  const std::vector<Case> cases = {
      {"3 pi - 1e-13 -> a turn down", 3 * kPi - 1e-13, 3 * kPi - 1e-13 - kTwoPi},
      {"-3 pi + 1e-13 -> two turns up", -3 * kPi + 1e-13, -3 * kPi + 1e-13 + 2 * kTwoPi},
      {"5 pi - 1e-13 -> two turns down", 5 * kPi - 1e-13, 5 * kPi - 1e-13 - 2 * kTwoPi},
      {"-pi -> pi", -kPi, -kPi + kTwoPi},
      {"3 pi - 1e-5 stays", 3 * kPi - 1e-5, 3 * kPi - 1e-5},
      {"pi + 3e-6 stays", kPi + 3e-6, kPi + 3e-6},
      {"-pi - 1.5e-6 stays", -kPi - 1.5e-6, -kPi - 1.5e-6},
      {"2.9 stays", 2.9, 2.9},
      {"-8.0 stays", -8.0, -8.0},
  };
  std::vector<Solution<6>> rows;
  for (const auto& cs : cases) {
    JointVec<6> q = f.q0;
    q[4] = cs.v;
    rows.push_back(Sol(q));
  }
  const auto out = vemo::canonicalize_representatives<6>(rows, f.c, lim, f.rm());
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(out[k].q[4], cases[k].want) << cases[k].what;
    for (int j = 0; j < 6; ++j) {
      if (j != 4) EXPECT_EQ(out[k].q[j], f.q0[j]) << cases[k].what << " joint " << j;
    }
    // Whole turns at these values move nothing beyond rounding.
    EXPECT_EQ(out[k].fk_residual, kSentinel) << cases[k].what;
  }
}

TEST(WrapToLimits, WholeTurnOrderAndSnaps) {
  Fixture f(1e-10);
  f.c.type[5] = JointType::Prismatic;
  vemo::JointLimits<6> lim;
  lim.present = {true, false, false, false, false, true};
  struct Case {
    const char* what;
    double lo, hi, v, want;
    bool remeasured;
  };
  const std::vector<Case> cases = {
      {"0.7 + 2pi by k = -1", 0.5, 1.0, 0.7 + kTwoPi, 0.7 + kTwoPi - kTwoPi, false},
      {"3.0 fits no turn", 0.5, 1.0, 3.0, 3.0, false},
      {"inside stays (k = 0 first)", -kTwoPi, kTwoPi, 1.0, 1.0, false},
      {"hi + 5e-10 + 2pi snaps to hi", 0.5, 1.0, 1.0 + 5e-10 + kTwoPi, 1.0, true},
      {"two turns below", 0.5, 1.0, 0.7 - 2 * kTwoPi, 0.7 - 2 * kTwoPi + 2 * kTwoPi, false},
      {"three turns above stays", 0.5, 1.0, 0.7 + 3 * kTwoPi, 0.7 + 3 * kTwoPi, false},
      {"NaN stays", 0.5, 1.0, kNaN, kNaN, false},
  };
  for (const auto& cs : cases) {
    lim.lo[0] = cs.lo;
    lim.hi[0] = cs.hi;
    JointVec<6> q = f.q0;
    q[0] = cs.v;
    const auto out = vemo::wrap_to_limits<6>({Sol(q)}, f.c, lim, f.rm());
    ASSERT_EQ(out.size(), 1u) << cs.what;
    if (std::isnan(cs.want)) {
      EXPECT_TRUE(std::isnan(out[0].q[0])) << cs.what;
    } else {
      EXPECT_EQ(out[0].q[0], cs.want) << cs.what;
    }
    EXPECT_EQ(out[0].fk_residual != kSentinel, cs.remeasured) << cs.what;
  }

  // A prismatic joint is never wrapped, even where a turn would fit.
  lim.lo[5] = 0.5;
  lim.hi[5] = 1.0;
  JointVec<6> q = f.q0;
  q[5] = 0.7 + kTwoPi;
  const auto out = vemo::wrap_to_limits<6>({Sol(q)}, f.c, lim, f.rm());
  EXPECT_EQ(out[0].q[5], 0.7 + kTwoPi);
  EXPECT_TRUE(vemo::wrap_to_limits<6>({}, f.c, lim, f.rm()).empty());
}

TEST(ApplyRespectLimits, DropsOutsideSnapsBandAndRangeChecksPrismatic) {
  Fixture f(0.0);
  vemo::JointLimits<6> lim;
  lim.present = {true, false, false, false, false, true};  // joint 5 treated as prismatic
  lim.lo << -1, 0, 0, 0, 0, 0.0;
  lim.hi << 1, 0, 0, 0, 0, 0.2;
  struct Case {
    const char* what;
    int joint;
    double v;
    bool poor_band;  // residual 1e-4 (band at the cap) instead of 1e-14
    bool kept;
    double want;
  };
  const std::vector<Case> cases = {
      {"inside", 0, 0.3, false, true, 0.3},
      {"prismatic 1e-3 beyond: dropped", 5, 0.2 + 1e-3, false, false, 0},
      {"prismatic 5e-10 beyond: snapped", 5, 0.2 + 5e-10, false, true, 0.2},
      {"revolute 2pi beyond: dropped, no wrap", 0, 0.3 + kTwoPi, false, false, 0},
      {"5e-7 beyond, accurate: dropped", 0, 1.0 + 5e-7, false, false, 0},
      {"5e-7 beyond, poor band: snapped", 0, 1.0 + 5e-7, true, true, 1.0},
      {"NaN in a limited joint: dropped", 0, kNaN, false, false, 0},
      {"NaN in a joint without limit: kept", 2, kNaN, false, true, kNaN},
  };
  for (const auto& cs : cases) {
    JointVec<6> q = f.q0;
    q[0] = 0.3;
    q[5] = 0.1;
    q[cs.joint] = cs.v;
    f.aim(q, cs.poor_band ? 1e-4 : 1e-14);
    const auto out = vemo::apply_respect_limits<6>({Sol(q)}, lim, f.rm());
    ASSERT_EQ(out.size(), cs.kept ? 1u : 0u) << cs.what;
    if (!cs.kept) continue;
    if (std::isnan(cs.want)) {
      EXPECT_TRUE(std::isnan(out[0].q[cs.joint])) << cs.what;
      continue;
    }
    EXPECT_EQ(out[0].q[cs.joint], cs.want) << cs.what;
    EXPECT_EQ(out[0].fk_residual != kSentinel, cs.want != cs.v) << cs.what;
  }
  EXPECT_TRUE(vemo::apply_respect_limits<6>({}, lim, f.rm()).empty());
}

TEST(ApplyRespectLimits, KeepsInputOrderOfSurvivors) {
  const Fixture f(1e-14);
  vemo::JointLimits<6> lim;
  lim.present[0] = true;
  lim.lo[0] = -1.0;
  lim.hi[0] = 1.0;
  std::vector<Solution<6>> in;
  for (double v : {0.9, 1.5, -0.2, -3.0, 0.0}) {
    JointVec<6> q = f.q0;
    q[0] = v;
    in.push_back(Sol(q));
  }
  const auto out = vemo::apply_respect_limits<6>(in, lim, f.rm());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].q[0], 0.9);
  EXPECT_EQ(out[1].q[0], -0.2);
  EXPECT_EQ(out[2].q[0], 0.0);
  for (const auto& s : out) EXPECT_EQ(s.fk_residual, kSentinel) << Str(s.q);
}

}  // namespace test_finalize_limits
