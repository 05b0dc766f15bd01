// Polish of accepted roots: the winding test against its definition and the
// acceptance rules of the short damped Newton polish.
#include "vemo_cpp/polish.hpp"

#include <gtest/gtest.h>

#include <Eigen/SVD>

#include <cmath>
#include <limits>
#include <vector>

#include "test_chains.hpp"
#include "test_util.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/newton.hpp"

namespace test_polish {

namespace {

using vemo::JointLimits;
using vemo::JointVec;
using vemo::Pose;
using vemo_test::kPi;
using vemo_test::Rng;
using vemo_test::Str;

// The definition: every k for which x0 + 2 pi k lies within the widened
// limits must keep x1 + 2 pi k within them, k over a generous window.
bool WindingsByEnumeration(const JointVec<6>& x0, const JointVec<6>& x1,
                           const JointLimits<6>& lim) {
  for (int i = 0; i < 6; ++i) {
    if (!lim.present[static_cast<std::size_t>(i)]) continue;
    const double lo = lim.lo[i] - 1e-9;
    const double hi = lim.hi[i] + 1e-9;
    for (int k = -40; k <= 40; ++k) {
      const double a = x0[i] + 2 * kPi * k;
      const double b = x1[i] + 2 * kPi * k;
      if (lo <= a && a <= hi && !(lo <= b && b <= hi)) return false;
    }
  }
  return true;
}

TEST(KeepsLimitWindings, AgreesWithEnumeration) {
  Rng rng(41);
  for (int n = 0; n < 3000; ++n) {
    JointLimits<6> lim{};
    JointVec<6> x0, x1;
    for (int i = 0; i < 6; ++i) {
      lim.present[static_cast<std::size_t>(i)] = vemo_test::Uniform(rng, 0, 1) < 0.7;
      const double c = vemo_test::Uniform(rng, -10, 10);
      const double w = vemo_test::Uniform(rng, 0, 20);
      lim.lo[i] = c - w / 2;
      lim.hi[i] = c + w / 2;
      x0[i] = vemo_test::Uniform(rng, -12, 12);
      // Small moves, some across a limit, some by whole turns.
      const double move = vemo_test::Uniform(rng, -0.3, 0.3);
      x1[i] = x0[i] + move + (vemo_test::Uniform(rng, 0, 1) < 0.1 ? 2 * kPi : 0.0);
    }
    ASSERT_EQ(vemo::keeps_limit_windings<6>(x0, x1, lim), WindingsByEnumeration(x0, x1, lim))
        << "x0 = " << Str(x0) << " x1 = " << Str(x1) << " lo = " << Str(lim.lo)
        << " hi = " << Str(lim.hi);
  }
}

TEST(KeepsLimitWindings, Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double lo, hi, x0, x1;
    bool keeps;
  };
  const std::vector<Case> cases{
      {0.0, 1.0, 0.5, 0.9, true},
      {0.0, 1.0, 0.5, 1.1, false},           // leaves the limits
      {0.0, 1.0, 1.0 + 5e-10, 1.0, true},    // within the widened limit
      {0.0, 1.0, 1.0, 1.0 + 2e-9, false},    // beyond the widening
      {0.0, 1.0, 2.0, 3.0, true},            // no copy of x0 inside
      {-10.0, 10.0, 0.5, 0.5 + 2 * kPi, false},  // the copy k = 1 leaves at the top
      {-inf, 1.0, 0.5, 5.0, true},           // infinite limit: not tested
      {-1e300, 1e300, 0.5, 0.6, true},       // huge span, constant time
      {0.0, 1.0, std::nan(""), 0.5, true},   // no copy of NaN inside
      {0.0, 1.0, 0.5, std::nan(""), false},
  };
  for (const Case& c : cases) {
    JointLimits<6> lim{};
    lim.present[2] = true;
    lim.lo[2] = c.lo;
    lim.hi[2] = c.hi;
    JointVec<6> x0 = JointVec<6>::Zero();
    JointVec<6> x1 = JointVec<6>::Zero();
    x0[2] = c.x0;
    x1[2] = c.x1;
    EXPECT_EQ(vemo::keeps_limit_windings<6>(x0, x1, lim), c.keeps)
        << c.lo << " " << c.hi << " " << c.x0 << " " << c.x1;
    lim.present[2] = false;
    EXPECT_TRUE(vemo::keeps_limit_windings<6>(x0, x1, lim));
  }
}

struct Polished {
  bool ok;
  JointVec<6> q;
  double r;
};

Polished Polish(const vemo::JointConsts<6>& c, const Pose& T, const JointLimits<6>& lim,
                JointVec<6> q, double r) {
  const auto fk = [&c](const JointVec<6>& x) { return vemo::fk<6>(c, x); };
  const auto jac = [&c](const JointVec<6>& x) { return vemo::spatial_jacobian<6>(c, x); };
  const bool ok = vemo::polish_accepted<6>(fk, jac, T, lim, q, r, nullptr);
  return {ok, q, r};
}

TEST(PolishAccepted, ImprovesNearRootsAndLeavesTheRestUnchanged) {
  Rng rng(42);
  const vemo::JointConsts<6> c = vemo_test::RandomChain<6>(rng);
  int unpolished = 0;
  for (int n = 0; n < 30; ++n) {
    const JointVec<6> q = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(c, q);
    JointVec<6> dq;
    for (int i = 0; i < 6; ++i) dq[i] = vemo_test::Uniform(rng, -1e-6, 1e-6);
    const Polished p = Polish(c, T, {}, q + dq, 0.123);
    SCOPED_TRACE("q = " + Str(q));
    if (!p.ok) {
      // Near a singular Jacobian the damping (1e-9) slows the steps to linear
      // convergence and four of them may stop above 1e-12: the root is then
      // left exactly as it was.
      const auto sv = Eigen::JacobiSVD<Eigen::Matrix<double, 6, 6>>(
                          vemo::spatial_jacobian<6>(c, q)).singularValues();
      EXPECT_LT(sv[5], 1e-3);
      EXPECT_EQ(p.q, q + dq);
      EXPECT_EQ(p.r, 0.123);
      ++unpolished;
      continue;
    }
    EXPECT_LE(p.r, 1e-12);
    EXPECT_NEAR((vemo::fk<6>(c, p.q) - T).norm(), p.r, 1e-15);
    EXPECT_TRUE(vemo_test::Near(p.q, q, 1e-9));
    // A root already at the floor is not polished.
    const Polished again = Polish(c, T, {}, p.q, p.r);
    if (p.r <= vemo::same_root_floor(T)) {
      EXPECT_FALSE(again.ok);
    }
    // A far start is not accepted (too far, or not down to 1e-12): unchanged.
    const Polished far = Polish(c, T, {}, q + JointVec<6>::Constant(0.8), 0.5);
    if (!far.ok) {
      EXPECT_EQ(far.q, q + JointVec<6>::Constant(0.8));
      EXPECT_EQ(far.r, 0.5);
    }
  }
  EXPECT_LE(unpolished, 3);
}

TEST(PolishAccepted, RefusesToTakeAWindingOutOfItsLimits) {
  Rng rng(43);
  const vemo::JointConsts<6> c = vemo_test::RandomChain<6>(rng);
  const JointVec<6> q = vemo_test::RandomQ<6>(rng);
  const Pose T = vemo::fk<6>(c, q);
  JointVec<6> start = q;
  start[1] -= 1e-7;  // the polish moves joint 1 up by 1e-7 onto q
  JointLimits<6> lim{};
  lim.present[1] = true;
  lim.lo[1] = q[1] - 2.0;
  lim.hi[1] = start[1];  // start is on the limit, q beyond it (and the widening)
  EXPECT_TRUE(Polish(c, T, {}, start, 1.0).ok);
  const Polished p = Polish(c, T, lim, start, 1.0);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.q, start);
  EXPECT_EQ(p.r, 1.0);
  // The same limits shifted by a whole turn test the same copy.
  lim.lo[1] += 2 * kPi;
  lim.hi[1] += 2 * kPi;
  EXPECT_FALSE(Polish(c, T, lim, start, 1.0).ok);
}

}  // namespace

// A start about 0.11 from its root whose Newton path curves: the first step
// is 0.048 long and the four steps reach the root to 7e-13, but only after
// travelling 0.115 in all, more than twice the first step. The polish
// refuses it and leaves the root unchanged (an accepted root is only ever
// moved by about its own first correction, never carried along a long path
// that could end on another solution). The case was found by searching
// random chains and starts.
TEST(PolishAccepted, RefusesAPathLongerThanTwiceItsFirstStep) {
  Rng rng(5916225555314737648ULL);
  const vemo::JointConsts<6> c = vemo_test::RandomChain<6>(rng);
  const JointVec<6> q = vemo_test::RandomQ<6>(rng);
  const Pose T = vemo::fk<6>(c, q);
  const double amp = vemo_test::Uniform(rng, 0.01, 0.4);
  JointVec<6> start = q;
  for (int i = 0; i < 6; ++i) start[i] += vemo_test::Uniform(rng, -amp, amp);
  const double r0 = (vemo::fk<6>(c, start) - T).norm();
  ASSERT_GT(r0, 1e-3);
  const Polished p = Polish(c, T, {}, start, r0);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.q, start);
  EXPECT_EQ(p.r, r0);
  // From a point on the way, about 1e-4 from the root, the same polish is
  // accepted and lands on q.
  JointVec<6> near = q + 1e-3 * (start - q);
  const Polished n = Polish(c, T, {}, near, 1.0);
  EXPECT_TRUE(n.ok);
  EXPECT_TRUE(vemo_test::Near(n.q, q, 1e-9));
}

}  // namespace test_polish
