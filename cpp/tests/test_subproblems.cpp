// Subproblems 1 to 4 and the tangent band: round trips from known angles,
// degenerate and least-squares answers, and the absence of heap use.

#include "alloc_probe.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "test_util.hpp"
#include "vemo_cpp/rotation.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace test_subproblems {

namespace {

using vemo::Tolerances;
using vemo::Vec3;
using vemo_test::kPi;
using vemo_test::Near;
using vemo_test::Str;

// Distance of two angles modulo whole turns.
double AngleDist(double a, double b) {
  // std::remainder rounds the quotient to the nearest whole number, so the result lies in [0, pi]
  // and the wrap at +-pi costs nothing. Angles 3.1 and -3.1 differ by 6.2, which becomes 6.2 - 2
  // pi = -0.083 and so a distance of 0.083.
  return std::abs(std::remainder(a - b, 2.0 * kPi));
}

// The axis k must already have unit length, since AngleAxisd does not normalize it. The tests use
// this Eigen rotation as a reference that does not depend on the solvers they check.
Vec3 Rot(const Vec3& k, double th, const Vec3& v) {
  return Eigen::AngleAxisd(th, k).toRotationMatrix() * v;
}

// Takes any list that can be iterated. An empty list gives INFINITY, so an upper bound on the
// result also fails when a solver returns no angle at all.
template <typename List>
double ClosestAngle(const List& angles, double th) {
  double best = INFINITY;
  for (double a : angles) best = std::min(best, AngleDist(a, th));
  return best;
}

TEST(Sp1, RoundTripFromKnownAngle) {
  vemo_test::Rng rng(101);
  const Tolerances tol;
  for (int trial = 0; trial < 500; ++trial) {
    const Vec3 k = vemo_test::RandomUnit(rng);
    const Vec3 p = vemo_test::RandomVector(rng, 0.1, 2.0);
    const double th = vemo_test::Uniform(rng, -kPi, kPi);
    // Turning p by the known angle makes the instance exactly solvable up to rounding, so the
    // least-squares flag has to stay false below.
    const Vec3 q = Rot(k, th, p);
    const auto r = vemo::sp1(k, p, q, tol);
    EXPECT_FALSE(r.is_ls) << "k=" << Str(k) << " p=" << Str(p) << " th=" << th;
    EXPECT_LT(AngleDist(r.theta, th), 1e-8) << "k=" << Str(k) << " p=" << Str(p) << " th=" << th;
    // Compared with EXPECT_EQ and not with a tolerance: sp1, sp1_angle and the form that takes a
    // ready-made k x p have to agree to the last bit. A reordering of the arithmetic in just one
    // of them can break this.
    EXPECT_EQ(r.theta, vemo::sp1_angle(k, p, q));
    EXPECT_EQ(r.theta, vemo::sp1_angle_kxp(k, k.cross(p), q));
  }
}

TEST(Sp1, AxialAndLeastSquaresCases) {
  const Tolerances tol;
  const Vec3 z(0, 0, 1);
  // Both along the axis with equal components: nothing to turn.
  auto r = vemo::sp1(z, Vec3(0, 0, 2), Vec3(0, 0, 2), tol);
  EXPECT_EQ(r.theta, 0.0);
  EXPECT_FALSE(r.is_ls);

  struct Case {
    const char* name;
    Vec3 p, q;
    double theta;
  };
  // The expected angle comes from the parts of p and q normal to z, whatever the mismatch. (1, 0)
  // to (0, 2) is a quarter turn although the lengths are 1 and 2, and an axial gap of 1e-6 leaves
  // the turn to (0, -1) at -pi/2. In the last row the lengths differ by about 1e-9, since sqrt(1 +
  // 2e-9) is close to 1 + 1e-9, and that already sets the flag.
  const Case cases[] = {
      {"normal lengths differ", Vec3(1, 0, 0), Vec3(0, 2, 0), kPi / 2},
      {"axial components differ", Vec3(1, 0, 0.5), Vec3(0, -1, 0.5 + 1e-6), -kPi / 2},
      {"normal lengths differ just above feasibility", Vec3(1, 0, 0),
       Vec3(-std::sqrt(1.0 + 2e-9), 0, 0), kPi},
  };
  for (const auto& c : cases) {
    r = vemo::sp1(z, c.p, c.q, tol);
    EXPECT_TRUE(r.is_ls) << c.name;
    // Measured modulo a turn because the last row lies at the wrap, where pi and -pi are the same
    // answer.
    EXPECT_LT(AngleDist(r.theta, c.theta), 1e-12) << c.name << ": " << r.theta;
  }
  // Within feasibility the answer is exact.
  r = vemo::sp1(z, Vec3(1, 0, 0), Vec3(0, 1, 5e-10), tol);
  EXPECT_FALSE(r.is_ls);
}

// The angle with its sine and cosine: the same angle as detail::sp1_angle_fast to the
// bit, and values within rounding of the library's at that angle, over
// lengths from tiny to large; where the projections vanish or their product
// leaves the safe range, nothing is claimed.
TEST(Sp1, AngleWithSineAndCosine) {
  vemo_test::Rng rng(102);
  for (int trial = 0; trial < 500; ++trial) {
    const Vec3 k = vemo_test::RandomUnit(rng);
    // The exponent is drawn uniformly, so p's length covers 120 decades evenly while q stays
    // between 0.1 and 2. The sine and cosine must not lose accuracy to the scale.
    const double scale = std::pow(10.0, vemo_test::Uniform(rng, -60.0, 60.0));
    const Vec3 p = scale * vemo_test::RandomUnit(rng);
    const Vec3 q = vemo_test::RandomVector(rng, 0.1, 2.0);
    double s = 0.0, c = 0.0;
    bool known = false;
    const double th = vemo::sp1_angle_sc(k, p, q, s, c, known);
    EXPECT_EQ(th, vemo::detail::sp1_angle_fast(k, p, q)) << "k=" << Str(k) << " p=" << Str(p);
    // Fatal, because s and c carry no promise when known is false and the two checks after it
    // would compare meaningless values.
    ASSERT_TRUE(known) << "k=" << Str(k) << " p=" << Str(p) << " q=" << Str(q);
    EXPECT_TRUE(Near(s, std::sin(th), 1e-15)) << "th=" << th << " scale=" << scale;
    EXPECT_TRUE(Near(c, std::cos(th), 1e-15)) << "th=" << th << " scale=" << scale;
  }
  struct Case {
    const char* name;
    Vec3 p, q;
  };
  const Vec3 z(0, 0, 1);
  // The products of the projections, 1e-300 and 1e300, are still ordinary doubles, but their
  // squares underflow to zero and overflow to infinity. Both rows must therefore be reported as
  // unknown, just like the rows where a projection is zero or NaN.
  const Case unknown[] = {
      {"p along the axis", Vec3(0, 0, 2), Vec3(1, 0, 0)},
      {"q along the axis", Vec3(1, 0, 0), Vec3(0, 0, -1)},
      {"projections of 1e-150", Vec3(1e-150, 0, 0), Vec3(0, 1e-150, 0)},
      {"projections of 1e150", Vec3(1e150, 0, 0), Vec3(0, 1e150, 0)},
      {"NaN", Vec3(NAN, 0, 0), Vec3(0, 1, 0)},
  };
  for (const auto& u : unknown) {
    double s = 0.0, c = 0.0;
    // Starts as true, the opposite of the first loop, so the test passes only if the function
    // itself writes false.
    bool known = true;
    const double th = vemo::sp1_angle_sc(z, u.p, u.q, s, c, known);
    EXPECT_FALSE(known) << u.name;
    const double want = vemo::detail::sp1_angle_fast(z, u.p, u.q);
    // NaN never equals itself, so the NaN row is checked with isnan on both sides. The other rows
    // must still give the very angle of sp1_angle_fast, even though the sine and cosine are
    // withheld.
    EXPECT_TRUE(std::isnan(want) ? std::isnan(th) : th == want) << u.name;
  }
}

TEST(Sp2, RoundTripFromKnownAngles) {
  vemo_test::Rng rng(202);
  const Tolerances tol;
  for (int trial = 0; trial < 500; ++trial) {
    const Vec3 k1 = vemo_test::RandomUnit(rng);
    const Vec3 k2 = vemo_test::RandomUnit(rng);
    const Vec3 p = vemo_test::RandomVector(rng, 0.1, 2.0);
    const double t1 = vemo_test::Uniform(rng, -kPi, kPi);
    const double t2 = vemo_test::Uniform(rng, -kPi, kPi);
    // Sets the convention for subproblem 2: R(k2, t2) q = R(k1, t1) p. Both vectors are turned
    // onto a common point, which is why t2 enters here with a minus sign.
    const Vec3 q = Rot(k2, -t2, Rot(k1, t1, p));
    const auto r = vemo::sp2(k1, k2, p, q, tol);
    const std::string what = "k1=" + Str(k1) + " k2=" + Str(k2) + " p=" + Str(p) +
                             " t1=" + std::to_string(t1) + " t2=" + std::to_string(t2);
    EXPECT_FALSE(r.is_ls) << what;
    ASSERT_GE(r.pairs.size(), 1u) << what;
    double best = INFINITY;
    for (const auto& [a1, a2] : r.pairs) {
      // A pair counts as found only if both of its angles match, so it is scored by the worse of
      // the two errors. The minimum then runs over the pairs, because two circles may meet at a
      // second point whose angles are equally valid but differ from t1 and t2.
      best = std::min(best, std::max(AngleDist(a1, t1), AngleDist(a2, t2)));
      // Each returned pair has to solve the equation, including the one that is not the pair the
      // instance was built from.
      EXPECT_TRUE(Near(Rot(k1, a1, p), Rot(k2, a2, q), 1e-7)) << what;
    }
    EXPECT_LT(best, 1e-6) << what;
  }
}

// With k2 = +-k1 only the combined turn is determined, so the whole angle goes into the first
// entry and the second is exactly 0. The pair is flagged as least-squares even though both choices
// of q can be reached exactly; callers cannot read the flag here as a failure to reach q.
TEST(Sp2, ParallelAxesGiveOneFlaggedPair) {
  const Tolerances tol;
  const Vec3 k(0, 0.6, 0.8);
  const Vec3 p(1, 0, 0);
  for (const double sign : {1.0, -1.0}) {
    for (const Vec3& q : {p, Rot(k, 0.4, p)}) {
      const auto r = vemo::sp2(k, sign * k, p, q, tol);
      ASSERT_EQ(r.pairs.size(), 1u);
      EXPECT_TRUE(r.is_ls);
      EXPECT_EQ(r.pairs[0].first, vemo::sp1_angle(k, p, q));
      EXPECT_EQ(r.pairs[0].second, 0.0);
    }
  }
}

TEST(Sp2, CrossingTouchingAndMissingCircles) {
  const Tolerances tol;
  const Vec3 k1(0, 0, 1), k2(1, 0, 0);
  // Crossing: the pair on the +(k1 x k2) side comes first.
  {
    const Vec3 p = Rot(k1, 0.3, Vec3(0.2, 0.9, 0.4));
    // Both circles pass through R(k1, 0.3) p, so a crossing is certain. Here k1 x k2 is the y
    // axis, and the two meeting points mirror each other in y at about +0.856 and -0.856, which
    // the sign checks below tell apart.
    const Vec3 q = Rot(k2, -1.1, Rot(k1, 0.3, p));
    const auto r = vemo::sp2(k1, k2, p, q, tol);
    ASSERT_EQ(r.pairs.size(), 2u);
    EXPECT_FALSE(r.is_ls);
    EXPECT_GT(Rot(k1, r.pairs[0].first, p).dot(k1.cross(k2)), 0.0);
    EXPECT_LT(Rot(k1, r.pairs[1].first, p).dot(k1.cross(k2)), 0.0);
  }
  // Touching at z = (1, 0, 1): one exact pair.
  {
    // p circles z at height 1 with radius 1, and q circles x at x = 1 with radius 1. A shared
    // point needs x = 1 and z = 1, which leaves y^2 = 1 - 1 = 0, hence one double solution.
    const Vec3 p(0, 1, 1), q(1, 1, 0);
    const auto r = vemo::sp2(k1, k2, p, q, tol);
    ASSERT_EQ(r.pairs.size(), 1u);
    EXPECT_FALSE(r.is_ls);
    EXPECT_TRUE(Near(Rot(k1, r.pairs[0].first, p), Vec3(1, 0, 1), 1e-12));
    EXPECT_TRUE(Near(Rot(k2, r.pairs[0].second, q), Vec3(1, 0, 1), 1e-12));
  }
  // Missing: equal lengths, but the circles do not meet; one least-squares
  // pair that turns both towards z = (1, 0, 1).
  {
    // A shared point would need x = 1 and z = 1, so a squared length of at least 2, but p and q
    // have 1.25. Each vector therefore stops at the point of its own circle in the plane y = 0,
    // and the two end points (0.5, 0, 1) and (1, 0, 0.5) stay apart.
    const Vec3 p(0, 0.5, 1), q(1, 0.5, 0);
    const auto r = vemo::sp2(k1, k2, p, q, tol);
    ASSERT_EQ(r.pairs.size(), 1u);
    EXPECT_TRUE(r.is_ls);
    EXPECT_TRUE(Near(Rot(k1, r.pairs[0].first, p), Vec3(0.5, 0, 1), 1e-12));
    EXPECT_TRUE(Near(Rot(k2, r.pairs[0].second, q), Vec3(1, 0, 0.5), 1e-12));
  }
  // Different lengths: least-squares even though the angles exist.
  {
    // The squared lengths are 2 and 2.21, and rotations keep length, so no pair of angles can make
    // the vectors coincide.
    const auto r = vemo::sp2(k1, k2, Vec3(0, 1, 1), Vec3(1, 1.1, 0), tol);
    EXPECT_TRUE(r.is_ls);
  }
}

TEST(Sp4, RoundTripFromKnownAngle) {
  vemo_test::Rng rng(404);
  const Tolerances tol;
  for (int trial = 0; trial < 1000; ++trial) {
    const Vec3 h = vemo_test::RandomVector(rng, 0.1, 2.0);
    const Vec3 k = vemo_test::RandomUnit(rng);
    const Vec3 p = vemo_test::RandomVector(rng, 0.1, 2.0);
    const double th = vemo_test::Uniform(rng, -kPi, kPi);
    // Subproblem 4 asks for the angles with h.R(k, th) p = d. Taking d from a known angle keeps it
    // within the sinusoid's range up to rounding, so the flag must stay false even when th falls
    // close to a peak.
    const double d = h.dot(Rot(k, th, p));
    const auto r = vemo::sp4(h, k, p, d, tol);
    const std::string what = "h=" + Str(h) + " k=" + Str(k) + " p=" + Str(p) +
                             " th=" + std::to_string(th);
    EXPECT_FALSE(r.is_ls) << what;
    EXPECT_LT(ClosestAngle(r.angles, th), 1e-6) << what;
    // The equation is held to 1e-12 but the angle above only to 1e-6, since the cosine is flat at
    // its peak. With amplitude 1, an angle error of 1e-6 there changes the value by just 1e-12 / 2
    // = 5e-13.
    for (double a : r.angles) EXPECT_TRUE(Near(h.dot(Rot(k, a, p)), d, 1e-12)) << what;
  }
}

// When p or h lies along k, the value h.R p is the same for every angle. The solver must still
// return one angle, exactly 0, and the flag alone tells whether d equals the constant. A miss of
// 2e-9 is enough to set it.
TEST(Sp4, ZeroAmplitude) {
  const Tolerances tol;
  const Vec3 k(0, 0, 1);
  struct Case {
    const char* name;
    Vec3 h, p;
    double d;
    bool is_ls;
  };
  // h.k (k.p) is the constant: 3 for the first two rows, 0 for the last two.
  const Case cases[] = {
      {"p along k, d met", Vec3(0.3, -0.2, 1.5), Vec3(0, 0, 2), 3.0, false},
      {"p along k, d missed", Vec3(0.3, -0.2, 1.5), Vec3(0, 0, 2), 3.0 + 1e-8, true},
      {"h along k, d met", Vec3(0, 0, 2), Vec3(1, 2, 0), 0.0, false},
      {"h along k, d missed", Vec3(0, 0, 2), Vec3(1, 2, 0), -2e-9, true},
  };
  for (const auto& c : cases) {
    const auto r = vemo::sp4(c.h, k, c.p, c.d, tol);
    ASSERT_EQ(r.angles.size(), 1u) << c.name;
    EXPECT_EQ(r.angles[0], 0.0) << c.name;
    EXPECT_EQ(r.is_ls, c.is_ls) << c.name;
  }
}

TEST(Sp4, AmplitudeEdges) {
  // h^T R(z, t) x = cos t: amplitude 1, phi 0.
  const Tolerances tol;
  const Vec3 h(1, 0, 0), k(0, 0, 1), p(1, 0, 0);
  struct Case {
    const char* name;
    double d;
    std::vector<double> angles;
    bool is_ls;
  };
  // The two edges are not symmetric. At d = 1 the half-spread is acos(1) = 0 and the roots merge
  // into one; at d = -1 it is pi, and both pi and -pi are kept although they are the same
  // rotation. Beyond either edge a single flagged angle remains, but an excess of 5e-10 still
  // counts as exact.
  const Case cases[] = {
      {"at the edge", 1.0, {0.0}, false},
      {"beyond the edge within feasibility", 1.0 + 5e-10, {0.0}, false},
      {"beyond the edge", 1.0 + 1e-8, {0.0}, true},
      {"beyond the negative edge", -1.0 - 1e-8, {kPi}, true},
      {"at the negative edge: delta = pi", -1.0, {kPi, -kPi}, false},
      {"inside", 0.5, {kPi / 3, -kPi / 3}, false},
  };
  for (const auto& c : cases) {
    const auto r = vemo::sp4(h, k, p, c.d, tol);
    ASSERT_EQ(r.angles.size(), c.angles.size()) << c.name;
    for (std::size_t i = 0; i < c.angles.size(); ++i) {
      // Compared without reducing by whole turns, so both the order of the roots and their sign at
      // +-pi are part of what is checked.
      EXPECT_TRUE(Near(r.angles[i], c.angles[i], 1e-15)) << c.name << " #" << i;
    }
    EXPECT_EQ(r.is_ls, c.is_ls) << c.name;
  }
}

TEST(Sp4, TwoRootsArePhiPlusDeltaFirstAndUnwrapped) {
  const Tolerances tol;
  const double phi = 3.0;
  // With this h the value is cos(t - 3), which is zero at 3 + pi/2 = 4.571 and 3 - pi/2 = 1.429.
  // Wrapping the first root into (-pi, pi] would give -1.712 and fail, so code that uses these
  // angles must accept values beyond pi.
  const Vec3 h(std::cos(phi), std::sin(phi), 0), k(0, 0, 1), p(1, 0, 0);
  const auto r = vemo::sp4(h, k, p, 0.0, tol);
  ASSERT_EQ(r.angles.size(), 2u);
  EXPECT_TRUE(Near(r.angles[0], phi + kPi / 2, 1e-12));
  EXPECT_TRUE(Near(r.angles[1], phi - kPi / 2, 1e-12));
  EXPECT_GT(r.angles[0], kPi);
}

// sp4_sc and sp3_sc give sp4's and sp3's answers, with the angles' sines
// and cosines within a few ulps in every branch: two roots, tangency, beyond
// the amplitude on either side and zero amplitude.
TEST(Sp4, SinesAndCosinesMatchTheAngles) {
  using vemo::detail::Sp4SinCos;
  vemo_test::Rng rng(405);
  const Tolerances tol;
  // The angles must match the plain solver to the bit, while sine and cosine get a few ulps. The
  // size check is fatal and so needs a lambda that returns void; it also keeps the loop from
  // indexing past the shorter list. A failure there leaves this lambda only, not the whole test.
  const auto check = [](const vemo::Sp4Result& r, const vemo::Sp4Result& plain,
                        const Sp4SinCos& sc, const std::string& what) {
    ASSERT_EQ(r.angles.size(), plain.angles.size()) << what;
    EXPECT_EQ(r.is_ls, plain.is_ls) << what;
    for (std::size_t i = 0; i < r.angles.size(); ++i) {
      EXPECT_EQ(r.angles[i], plain.angles[i]) << what << " #" << i;
      EXPECT_TRUE(Near(sc.s[i], std::sin(r.angles[i]), 4e-15)) << what << " #" << i;
      EXPECT_TRUE(Near(sc.c[i], std::cos(r.angles[i]), 4e-15)) << what << " #" << i;
    }
  };
  // Returns the number of angles so that the loop below can count which branch each trial took.
  const auto check_sp4 = [&](const Vec3& h, const Vec3& k, const Vec3& p, double d,
                             const std::string& what) {
    Sp4SinCos sc;
    const auto r = vemo::detail::sp4_sc(h, k, p, d, tol, &sc);
    check(r, vemo::sp4(h, k, p, d, tol), sc, what);
    return r.angles.size();
  };
  int two = 0, one = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const Vec3 h = vemo_test::RandomVector(rng, 0.1, 2.0);
    const Vec3 k = vemo_test::RandomUnit(rng);
    const Vec3 p = vemo_test::RandomVector(rng, 0.1, 2.0);
    const double th = vemo_test::Uniform(rng, -kPi, kPi);
    // Reachable, then 3 beyond the amplitude above and below.
    const double shift =
        trial % 3 == 0 ? 0.0 : (trial % 3 == 1 ? 3.0 : -3.0) * h.norm() * p.norm();
    // The unshifted value lies within |h||p| of zero, so a shift of 3 |h||p| leaves d at least 2
    // |h||p| away from it on the far side. Those trials are out of reach for any geometry drawn.
    const double d = h.dot(Rot(k, th, p)) + shift;
    const std::string what = "h=" + Str(h) + " k=" + Str(k) + " p=" + Str(p) +
                             " d=" + std::to_string(d);
    const std::size_t n = check_sp4(h, k, p, d, what);
    two += n == 2;
    one += n == 1;
    const Vec3 q = vemo_test::RandomVector(rng, 0.1, 2.0);
    const double dist = (q - Rot(k, th, p)).norm();
    Sp4SinCos sc3;
    const auto r3 = vemo::detail::sp3_sc(k, p, q, dist, tol, &sc3);
    check(r3, vemo::sp3(k, p, q, dist, tol), sc3, "sp3 " + what);
  }
  // Guards the test itself: 200 of the 600 trials are reachable and 400 are not, so a count below
  // 100 would mean that one branch had hardly been exercised.
  EXPECT_GT(two, 100);
  EXPECT_GT(one, 100);
  // Tangency and zero amplitude: h^T R(z, t) x = cos t, and p along k.
  const Vec3 x(1, 0, 0), z(0, 0, 1);
  // 1 and -1 are the two tangent values, with half-spread 0 and pi; 1 + 5e-10 lies beyond the
  // amplitude but is still accepted as exact, so its sine and cosine must belong to the clamped
  // angle.
  for (const double d : {1.0, -1.0, 1.0 + 5e-10}) check_sp4(x, z, x, d, "edge");
  check_sp4(Vec3(0.3, -0.2, 1.5), z, Vec3(0, 0, 2), 3.0, "zero amplitude");
}

TEST(Sp3, RoundTripFromKnownAngle) {
  vemo_test::Rng rng(303);
  const Tolerances tol;
  for (int trial = 0; trial < 500; ++trial) {
    const Vec3 k = vemo_test::RandomUnit(rng);
    const Vec3 p = vemo_test::RandomVector(rng, 0.1, 2.0);
    const Vec3 q = vemo_test::RandomVector(rng, 0.1, 2.0);
    const double th = vemo_test::Uniform(rng, -kPi, kPi);
    // Subproblem 3 asks for the angles at which the turned p lies at distance d from q. Measuring
    // d at a known angle guarantees at least one solution.
    const double d = (q - Rot(k, th, p)).norm();
    const auto r = vemo::sp3(k, p, q, d, tol);
    const std::string what = "k=" + Str(k) + " p=" + Str(p) + " q=" + Str(q) +
                             " th=" + std::to_string(th);
    EXPECT_FALSE(r.is_ls) << what;
    EXPECT_LT(ClosestAngle(r.angles, th), 1e-6) << what;
    // Looser than the 1e-12 used for subproblem 4 because the distance is a square root: an error
    // e in d^2 becomes about e / (2 d) in d, which grows when the two points nearly meet.
    for (double a : r.angles) EXPECT_TRUE(Near((q - Rot(k, a, p)).norm(), d, 1e-9)) << what;
  }
}

TEST(Sp3, OutOfReachGivesFarthestAngle) {
  const Tolerances tol;
  const Vec3 k = Vec3(0.2, -0.3, 1.0).normalized();
  const Vec3 p(0.7, 0.1, 0.3), q(-0.4, 0.9, 0.2);
  double far = 0.0, near = INFINITY;
  // Brute-force reference for the reachable distances. The step is 6.3e-5, so a sample lies within
  // 3.2e-5 of each extremum. The distance is flat there and the error is of second order, around
  // 1e-9, which fits the 1e-8 allowed below.
  for (int i = 0; i < 100000; ++i) {
    const double dist = (q - Rot(k, 2.0 * kPi * i / 100000, p)).norm();
    far = std::max(far, dist);
    near = std::min(near, dist);
  }
  auto r = vemo::sp3(k, p, q, far + 0.1, tol);
  ASSERT_EQ(r.angles.size(), 1u);
  EXPECT_TRUE(r.is_ls);
  EXPECT_TRUE(Near((q - Rot(k, r.angles[0], p)).norm(), far, 1e-8));
  // Below the range the answer is the nearest approach, just as it is the farthest point when d
  // lies above the range.
  r = vemo::sp3(k, p, q, near * 0.5, tol);
  ASSERT_EQ(r.angles.size(), 1u);
  EXPECT_TRUE(r.is_ls);
  EXPECT_TRUE(Near((q - Rot(k, r.angles[0], p)).norm(), near, 1e-8));
}

// The fast-arctangent variants give the library variants' answers: the same
// number of angles and the same flag, each angle within a few ulps, on exact
// and least-squares instances of subproblems 2, 3 and 4 (random, parallel
// and tangent cases among them).
// ---------------------------------------------------------------------------
// Variants of the sampled closed forms and the wrist locks
// ---------------------------------------------------------------------------

TEST(Sp3Miss, InsideBelowAndAboveTheRange) {
  // |q - R(z, t) p| for p = (0.3, 0, 0), q = (1, 0, 0) spans [0.7, 1.3].
  const Vec3 k = Vec3::UnitZ(), p(0.3, 0, 0), q(1, 0, 0);
  struct Case {
    double d, miss;
  };
  // The miss is the gap between d and the interval, and zero on its ends and inside: 0.5 lies 0.7
  // - 0.5 = 0.2 below, 1.6 lies 1.6 - 1.3 = 0.3 above, and 0 is a full 0.7 away.
  for (const Case cs : {Case{0.7, 0.0}, Case{1.0, 0.0}, Case{1.3, 0.0}, Case{0.5, 0.2},
                        Case{1.6, 0.3}, Case{0.0, 0.7}}) {
    EXPECT_TRUE(Near(vemo::sp3_miss(k, p, q, cs.d), cs.miss, 1e-12)) << "d = " << cs.d;
  }
}

TEST(Sp3Feasible, StrictMarginBelowTangency) {
  const Vec3 k = Vec3::UnitZ(), p(0.3, 0.1, 0.2), q(0.8, -0.2, 0.5);
  // Since |q - R p|^2 = p.p + q.q - 2 q.R p and q.R p = axial + amp cos(.), the fraction f below
  // is the cosine that the solution angle must have. |f| < 1 means two solutions and |f| = 1
  // tangency.
  const double axial = k.dot(p) * k.dot(q);
  const double amp = k.cross(p).norm() * k.cross(q).norm();
  // d with 0.5 (p.p + q.q - d^2) - axial = f * amp.
  auto d_at = [&](double f) { return std::sqrt(p.dot(p) + q.dot(q) - 2.0 * (axial + f * amp)); };
  struct Case {
    double f;
    bool feasible;
  };
  // f = 1 has to be refused although rounding in d_at may put d on either side of tangency, and 1
  // - 1e-8 has to be accepted. The margin inside the function must thus be wider than rounding and
  // narrower than 1e-8.
  for (const Case cs : {Case{0.0, true}, Case{0.5, true}, Case{-0.5, true}, Case{0.99999999, true},
                        Case{1.0, false}, Case{-1.0, false}, Case{1.2, false}, Case{-1.2, false}}) {
    EXPECT_EQ(vemo::sp3_feasible(k, p, q, d_at(cs.f)), cs.feasible) << "f = " << cs.f;
  }
  // Exact tangency in closed form: d = |q| - |p| for coplanar vectors.
  const Vec3 pz(0.3, 0, 0), qz(1, 0, 0);
  EXPECT_FALSE(vemo::sp3_feasible(k, pz, qz, 0.7));
  EXPECT_FALSE(vemo::sp3_feasible(k, pz, qz, 1.3));
  EXPECT_TRUE(vemo::sp3_feasible(k, pz, qz, 1.0));
}

// Subproblem answers that keep their count when infeasible.
TEST(SphericalShoulderHelpers, FixedCountSubproblems) {
  const vemo::Tolerances tol;
  std::array<double, 2> out;
  // h.R(z, t).x = d: cos t = d.
  EXPECT_TRUE(vemo::detail::sp4_angle_pair_clamped(Vec3::UnitX(), Vec3::UnitZ(), Vec3::UnitX(), 0.5, tol, out));
  EXPECT_NEAR(out[0], kPi / 3, 1e-15);
  EXPECT_NEAR(out[1], -kPi / 3, 1e-15);
  // Beyond the amplitude: clamped to the nearest angle twice, infeasible.
  EXPECT_FALSE(vemo::detail::sp4_angle_pair_clamped(Vec3::UnitX(), Vec3::UnitZ(), Vec3::UnitX(), 1.5, tol, out));
  // The output array is filled even when the function returns false, and with clamping both
  // entries are the same angle. A caller that needs real solutions must look at the return value.
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.0);
  // Zero amplitude: roots at +-pi/2, infeasible.
  EXPECT_FALSE(vemo::detail::sp4_angle_pair_clamped(Vec3::UnitZ(), Vec3::UnitZ(), Vec3::UnitX(), 0.0, tol, out));
  EXPECT_NEAR(out[0], kPi / 2, 1e-15);
  // Subproblem 2: both pairs rotate p and q onto one point.
  vemo_test::Rng rng(3);
  for (int it = 0; it < 50; ++it) {
    const Vec3 k1 = vemo_test::RandomUnit(rng), k2 = vemo_test::RandomUnit(rng), p = vemo_test::RandomUnit(rng);
    const double th2 = vemo_test::Uniform(rng, -3, 3);
    const double th1 = vemo_test::Uniform(rng, -3, 3);
    // The transpose undoes the turn by th2, so R(k2, th2) q equals R(k1, th1) p and the instance
    // is solvable.
    const Vec3 q = vemo::rotation_matrix(k2, th2).transpose() * vemo::rotation_matrix(k1, th1) * p;
    std::array<double, 2> t1, t2;
    ASSERT_TRUE(vemo::detail::sp2_two_pairs(k1, k2, p, q, tol, t1, t2));
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(Near(vemo::rotation_matrix(k1, t1[i]) * p, vemo::rotation_matrix(k2, t2[i]) * q, 1e-9))
          << Str(k1) << Str(k2) << Str(p);
    }
  }
  std::array<double, 2> t1, t2;
  // Parallel axes are refused although a quarter turn about z takes one vector onto the other: the
  // circles coincide and do not single out two pairs.
  EXPECT_FALSE(vemo::detail::sp2_two_pairs(Vec3::UnitZ(), Vec3::UnitZ(), Vec3::UnitX(), Vec3::UnitY(),
                                         tol, t1, t2));
  // Subproblem 1 along the axis.
  EXPECT_EQ(vemo::detail::sp1_angle_or_zero(Vec3::UnitZ(), Vec3(0, 0, 2), Vec3::UnitX()), 0.0);
}

TEST(Sp4Two, BothRootsAndTheWidenedBand) {
  const Vec3 h(0.3, -0.1, 0.8), k = Vec3(0.2, 1.0, -0.3).normalized(), p(0.5, 0.4, -0.2);
  const double hk = h.dot(k), kp = k.dot(p);
  // The left side is mid + amp cos(theta - base), so its range is [mid - amp, mid + amp]. The rows
  // below place delta relative to these two ends.
  const double amp = std::hypot(h.dot(p) - hk * kp, h.dot(k.cross(p))), mid = hk * kp;
  struct Case {
    const char* name;
    double delta, drift;
    bool valid;
    double lhs;  // what both roots reach
  };
  // drift is an absolute widening of the accepted range, not a fraction of the amplitude. amp is
  // below 0.58 here, so an excess of 0.01 amp is under 0.006 and fits into 0.08, whereas 0.1 does
  // not. Accepted values outside the range are clamped, which is why lhs is then the nearer end
  // and not delta.
  const Case cases[] = {
      {"generic", mid - 0.4 * amp, 0.0, true, mid - 0.4 * amp},
      {"tangent", mid + amp, 0.0, true, mid + amp},
      {"outside, no drift", mid + 1.01 * amp, 0.0, false, 0},
      {"outside, within the drift", mid + 1.01 * amp, 0.08, true, mid + amp},
      {"below, within the drift", mid - amp - 0.05, 0.08, true, mid - amp},
      {"outside the drift", mid + amp + 0.1, 0.08, false, 0},
  };
  for (const Case& c : cases) {
    const auto r = vemo::detail::sp4_root_pair(h, k, p, c.delta, c.drift);
    ASSERT_EQ(r.valid, c.valid) << c.name;
    if (!c.valid) continue;
    for (const double t : {r.qa, r.qb}) {
      EXPECT_TRUE(Near(h.dot(vemo::rotation_matrix(k, t) * p), c.lhs, 1e-12)) << c.name;
    }
  }
  // Tangent: both roots returned, equal.
  const auto t = vemo::detail::sp4_root_pair(h, k, p, mid + amp, 0.0);
  // Equality to the bit requires the half-spread to come out as exactly 0, so that adding and
  // subtracting it changes nothing.
  EXPECT_EQ(t.qa, t.qb);
  // No amplitude: never valid.
  EXPECT_FALSE(vemo::detail::sp4_root_pair(h, k, 2.0 * k, 2.0 * hk, 1.0).valid);
}

// h^T Rot(k, theta) p for the check of the roots.
double Sp4Lhs(const Vec3& h, const Vec3& k, const Vec3& p, double theta) {
  return h.dot(vemo::rotation_matrix(k, theta) * p);
}

TEST(Sp4Branches, RootCountsAtTheEdgesOfTheBand) {
  const Vec3 h(0.3, -0.1, 0.8), k = Vec3(0.2, 1.0, -0.3).normalized(), p(0.5, 0.4, -0.2);
  // h^T Rot(k, theta) p = hk kp + amp cos(theta - base).
  const double hk = h.dot(k), kp = k.dot(p);
  const double a = h.dot(p) - hk * kp, b = h.dot(k.cross(p));
  const double amp = std::hypot(a, b), base = std::atan2(b, a), mid = hk * kp;
  struct Case {
    const char* name;
    double delta;
    int count;
  };
  // The count is 1 at the upper end, where base + 0 and base - 0 coincide, but 2 at the lower end,
  // where base + pi and base - pi are kept as separate values. The band is relative to the
  // amplitude: an excess of 5e-10 is clamped, and 2e-9 gives no roots. NaN must give an empty list
  // too, not roots that are NaN.
  const Case cases[] = {
      {"generic", mid + 0.3 * amp, 2},
      {"ratio +1", mid + amp, 1},
      {"ratio -1", mid - amp, 2},
      {"just above the amplitude, inside the band", mid + amp * (1 + 5e-10), 1},
      {"just below -amplitude, inside the band", mid - amp * (1 + 5e-10), 2},
      {"outside the band", mid + amp * (1 + 2e-9), 0},
      {"NaN", std::nan(""), 0},
  };
  for (const Case& c : cases) {
    const vemo::detail::Sp4Roots r = vemo::detail::sp4_distinct_roots(h, k, p, c.delta);
    ASSERT_EQ(r.size(), c.count) << c.name;
    for (const double t : r) {
      // Inside the band but beyond the amplitude no angle reaches delta itself, so the roots are
      // held to the clamped value.
      EXPECT_TRUE(Near(Sp4Lhs(h, k, p, t), std::clamp(c.delta, mid - amp, mid + amp), 1e-12))
          << c.name;
      // The base from atan2 and the half-spread from acos are each at most pi in size, so their
      // unwrapped sum stays within one turn of zero.
      EXPECT_LE(std::abs(t), 2 * kPi) << c.name;
    }
  }
  // At ratio -1 the two roots are base + pi and base - pi, one turn apart.
  const auto r = vemo::detail::sp4_distinct_roots(h, k, p, mid - amp);
  EXPECT_TRUE(Near(r.theta[0], base + kPi, 1e-12));
  EXPECT_TRUE(Near(r.theta[1], base - kPi, 1e-12));
  // Bit equality ties the solver to the same formula as base above, atan2(h.(k x p), h.p - hk kp).
  // An equivalent expression that rounds differently would fail.
  EXPECT_EQ(vemo::detail::sp4_distinct_roots(h, k, p, mid + amp).theta[0], base);
  // No amplitude (p along k): no roots.
  EXPECT_EQ(vemo::detail::sp4_distinct_roots(h, k, 2.0 * k, 2.0 * hk).size(), 0);
}

// Each variant against its plain subproblem on random geometry, for right
// sides at fractions f of the amplitude about the sinusoid's middle: inside
// (two roots), and beyond it on either side (none, or clamped answers).
TEST(SubproblemVariants, Sp4VariantsAgreeWithSp4) {
  vemo_test::Rng rng(41);
  const Tolerances tol;
  for (int trial = 0; trial < 100; ++trial) {
    const Vec3 h = vemo_test::RandomVector(rng, 0.2, 1.5);
    const Vec3 k = vemo_test::RandomUnit(rng);
    const Vec3 p = vemo_test::RandomVector(rng, 0.2, 1.5);
    const double mid = h.dot(k) * k.dot(p);
    const double amp = std::hypot(h.dot(p) - mid, h.dot(k.cross(p)));
    for (const double f : {-0.9, -0.3, 0.0, 0.5, 0.999, 1.2, -1.2}) {
      const double d = mid + f * amp;
      const std::string at = "h=" + Str(h) + " k=" + Str(k) + " p=" + Str(p) + " f=" + std::to_string(f);
      const vemo::Sp4Result fast = vemo::sp4<vemo::detail::FastAtan2>(h, k, p, d, tol);
      const vemo::Sp4Result lib = vemo::sp4(h, k, p, d, tol);
      const bool inside = std::abs(f) < 1.0;
      // Also checks the setup: |f| < 1 must be exactly the cases that the plain solver calls
      // solvable, since the expectations for the variants are chosen by inside.
      ASSERT_EQ(lib.is_ls, !inside) << at;
      std::array<double, 2> pair;
      EXPECT_EQ(vemo::detail::sp4_angle_pair_clamped(h, k, p, d, tol, pair), inside) << at;
      const vemo::detail::Sp4Roots roots = vemo::detail::sp4_distinct_roots(h, k, p, d);
      // With a drift of 0 the accepted range is not widened, so validity has to match the plain
      // solver at f = 1.2 and -1.2 as well.
      const vemo::detail::Sp4RootPair banded = vemo::detail::sp4_root_pair(h, k, p, d, 0.0);
      EXPECT_EQ(banded.valid, inside) << at;
      if (inside) {
        ASSERT_EQ(lib.angles.size(), 2u) << at;
        ASSERT_EQ(roots.size(), 2) << at;
        for (std::size_t w = 0; w < 2; ++w) {
          // The variants must return the roots in the same order as sp4, since they are compared
          // index by index. Whole turns are ignored here, so this check does not fix how any of
          // them wraps its angles.
          EXPECT_LT(AngleDist(pair[w], fast.angles[w]), 1e-12) << at;
          EXPECT_LT(AngleDist(roots.theta[w], lib.angles[w]), 1e-12) << at;
        }
        EXPECT_LT(AngleDist(banded.qa, lib.angles[0]), 1e-12) << at;
        EXPECT_LT(AngleDist(banded.qb, lib.angles[1]), 1e-12) << at;
      } else {
        // Clamped: both answers are sp4's least-squares angle.
        EXPECT_EQ(roots.size(), 0) << at;
        EXPECT_LT(AngleDist(pair[0], fast.angles[0]), 1e-12) << at;
        EXPECT_LT(AngleDist(pair[1], fast.angles[0]), 1e-12) << at;
      }
    }
  }
}

TEST(SubproblemVariants, Sp1AndSp2VariantsAgreeWithSp1AndSp2) {
  vemo_test::Rng rng(43);
  const Tolerances tol;
  for (int trial = 0; trial < 100; ++trial) {
    const Vec3 k1 = vemo_test::RandomUnit(rng), k2 = vemo_test::RandomUnit(rng);
    const Vec3 p = vemo_test::RandomVector(rng, 0.2, 1.5);
    const Vec3 q = Rot(k2, -vemo_test::Uniform(rng, -kPi, kPi),
                       Rot(k1, vemo_test::Uniform(rng, -kPi, kPi), p));
    const std::string at = "k1=" + Str(k1) + " k2=" + Str(k2) + " p=" + Str(p) + " q=" + Str(q);
    // Away from the axis the guarded form must return the unguarded angle to the bit; the guard
    // may change the result only where the projection vanishes.
    EXPECT_EQ(vemo::detail::sp1_angle_or_zero(k1, p, q), vemo::detail::sp1_angle_fast(k1, p, q))
        << at;
    const vemo::Sp2Result plain = vemo::sp2<vemo::detail::FastAtan2>(k1, k2, p, q, tol);
    ASSERT_FALSE(plain.is_ls) << at;
    ASSERT_EQ(plain.pairs.size(), 2u) << at;
    std::array<double, 2> t1, t2;
    ASSERT_TRUE(vemo::detail::sp2_two_pairs(k1, k2, p, q, tol, t1, t2)) << at;
    // -1 asks for both pairs, 0 or 1 for that one alone. The arrays are declared afresh and not
    // initialized, so the zeros expected in the slot left out must be written by the function. The
    // kept slot has to equal the full run to the bit.
    for (int which = -1; which <= 1; ++which) {
      std::array<double, 2> u1, u2;
      vemo::detail::sp2_two_pairs(k1, k2, p, q, tol, u1, u2, which);
      for (std::size_t w = 0; w < 2; ++w) {
        const bool kept = which < 0 || static_cast<std::size_t>(which) == w;
        EXPECT_LT(AngleDist(t1[w], plain.pairs[w].first), 1e-9) << at;
        EXPECT_LT(AngleDist(t2[w], plain.pairs[w].second), 1e-9) << at;
        EXPECT_EQ(u1[w], kept ? t1[w] : 0.0) << at << " which=" << which;
        EXPECT_EQ(u2[w], kept ? t2[w] : 0.0) << at << " which=" << which;
      }
    }
  }
  // Along the axis subproblem 1 has no angle: 0 rather than atan2's noise.
  for (const Vec3& p : {Vec3(0, 0, 2), Vec3(1e-12, 0, 1), Vec3(0, 0, 0)}) {
    EXPECT_EQ(vemo::detail::sp1_angle_or_zero(Vec3::UnitZ(), p, Vec3::UnitX()), 0.0) << Str(p);
  }
}

// sp3_feasible against sp3, and sp3_miss against the range of distances
// sampled over a full turn.
TEST(SubproblemVariants, Sp3VariantsAgainstSp3AndSampledDistances) {
  vemo_test::Rng rng(47);
  const Tolerances tol;
  for (int trial = 0; trial < 50; ++trial) {
    const Vec3 k = vemo_test::RandomUnit(rng);
    const Vec3 p = vemo_test::RandomVector(rng, 0.2, 1.5);
    const Vec3 q = vemo_test::RandomVector(rng, 0.2, 1.5);
    double lo = INFINITY, hi = 0.0;
    // The spacing is 3.1e-4, so the nearest sample misses an extremum by at most 1.6e-4. The
    // distance changes only to second order there, about 1.2e-8 times the curvature, which leaves
    // lo and hi good enough for the 1e-6 below.
    for (int i = 0; i < 20000; ++i) {
      const double dist = (q - Rot(k, 2 * kPi * i / 20000, p)).norm();
      lo = std::min(lo, dist);
      hi = std::max(hi, dist);
    }
    const std::string at = "k=" + Str(k) + " p=" + Str(p) + " q=" + Str(q);
    // Fractions f of the range above lo; f < 0 stands for half of lo.
    for (const double f : {-1.0, 0.01, 0.5, 0.99, 1.5}) {
      const double d = f < 0.0 ? 0.5 * lo : lo + f * (hi - lo);
      // The expected gap to the sampled range: for f = -1 it is half of lo, for f = 1.5 half the
      // width hi - lo, and zero for fractions in between.
      const double miss = f < 0.0 ? lo - d : (f > 1.0 ? d - hi : 0.0);
      EXPECT_NEAR(vemo::sp3_miss(k, p, q, d), miss, 1e-6) << at << " f=" << f;
      const vemo::Sp3Result r = vemo::sp3(k, p, q, d, tol);
      // sp3_feasible stands for two separate exact solutions. A least-squares answer or a single
      // tangent root counts as not feasible, so it is stricter than a cleared is_ls flag.
      const bool two = !r.is_ls && r.angles.size() == 2;
      EXPECT_EQ(vemo::sp3_feasible(k, p, q, d), two) << at << " f=" << f;
      EXPECT_EQ(two, f > 0.0 && f < 1.0) << at << " f=" << f;
    }
  }
}

TEST(Subproblems, FastArctangentVariantsAgree) {
  using Fast = vemo::detail::FastAtan2;
  vemo_test::Rng rng(304);
  const Tolerances tol;
  const auto near_angle = [](double a, double b) {
    const double ulp = std::numeric_limits<double>::epsilon();
    // Eight ulps, relative for angles above 1 and absolute below: about 5.3e-15 for an angle of 3.
    // Whole turns are not removed, so both arctangents must also choose the same side of the cut
    // at +-pi.
    return std::abs(a - b) <= 8.0 * ulp * std::max(1.0, std::abs(a));
  };
  for (int trial = 0; trial < 600; ++trial) {
    const Vec3 k1 = vemo_test::RandomUnit(rng);
    // Trials 7, 57, 107 and so on use opposite axes, which random draws would practically never
    // produce, to reach the parallel branch of subproblem 2.
    const Vec3 k2 = trial % 50 == 7 ? Vec3(-k1) : Vec3(vemo_test::RandomUnit(rng));
    const Vec3 p = vemo_test::RandomUnit(rng) * vemo_test::Uniform(rng, 0.1, 2.0);
    // Exact instances from a known angle pair, and perturbed ones that miss.
    const double t1 = vemo_test::Uniform(rng, -kPi, kPi);
    const double t2 = vemo_test::Uniform(rng, -kPi, kPi);
    Vec3 q = Rot(k2, -t2, Rot(k1, t1, p));
    // Stretching q by 1.2 makes the lengths differ, so a third of the trials go through the
    // least-squares path of subproblem 2.
    if (trial % 3 == 1) q *= 1.2;
    const double d = vemo_test::Uniform(rng, 0.0, 3.0);
    const std::string what = "trial " + std::to_string(trial) + " k1=" + Str(k1) +
                             " k2=" + Str(k2) + " p=" + Str(p) + " q=" + Str(q) +
                             " d=" + std::to_string(d);
    const auto a2 = vemo::sp2(k1, k2, p, q, tol);
    const auto f2 = vemo::sp2<Fast>(k1, k2, p, q, tol);
    ASSERT_EQ(f2.pairs.size(), a2.pairs.size()) << what;
    EXPECT_EQ(f2.is_ls, a2.is_ls) << what;
    for (std::size_t i = 0; i < a2.pairs.size(); ++i) {
      EXPECT_TRUE(near_angle(f2.pairs[i].first, a2.pairs[i].first)) << what;
      EXPECT_TRUE(near_angle(f2.pairs[i].second, a2.pairs[i].second)) << what;
    }
    for (const bool three : {true, false}) {
      // d is drawn without regard to the geometry, so both reachable and unreachable values occur.
      // Subtracting 1 moves it to [-2, 2], which gives subproblem 4 right sides of either sign.
      const auto a = three ? vemo::sp3(k1, p, q, d, tol) : vemo::sp4(q, k1, p, d - 1.0, tol);
      const auto f =
          three ? vemo::sp3<Fast>(k1, p, q, d, tol) : vemo::sp4<Fast>(q, k1, p, d - 1.0, tol);
      ASSERT_EQ(f.angles.size(), a.angles.size()) << what << " sp" << (three ? 3 : 4);
      EXPECT_EQ(f.is_ls, a.is_ls) << what;
      for (std::size_t i = 0; i < a.angles.size(); ++i) {
        EXPECT_TRUE(near_angle(f.angles[i], a.angles[i]))
            << what << " " << f.angles[i] << " " << a.angles[i];
      }
    }
  }
}

TEST(TangentBand, RelativeSlackAndDrift) {
  struct Case {
    double rhs, amplitude, drift;
    bool inside;
  };
  // Without drift the slack is relative: with amplitude 1 an excess of 5e-10 passes and 2e-9 does
  // not, until a drift of 1e-8 is added. The limit is inclusive, so zero against zero amplitude is
  // inside, and NaN is outside.
  const Case cases[] = {
      {1.0000000005, 1.0, 0.0, true},   {-1.0000000005, 1.0, 0.0, true},
      {1.000000002, 1.0, 0.0, false},   {-1.000000002, 1.0, 0.0, false},
      {1.000000002, 1.0, 1e-8, true},   {0.0, 0.0, 0.0, true},
      {NAN, 1.0, 0.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vemo::within_tangent_band(c.rhs, c.amplitude, c.drift), c.inside)
        << c.rhs << " " << c.amplitude << " " << c.drift;
  }
}

TEST(Subproblems, NoHeapAllocation) {
  const Tolerances tol;
  const Vec3 k1(0, 0, 1), k2 = Vec3(1, 0.2, 0).normalized();
  const Vec3 p(0.3, 0.8, -0.2), q(0.5, -0.1, 0.6);
  double sink = 0.0;
  // The counters are read before the first solver call and again after the last. Nothing between
  // the readings may build a string or a growing container, or the test would count its own
  // allocations.
  const long news0 = alloc_probe::news.load();
  Eigen::internal::set_is_malloc_allowed(false);
  const long eigen0 = alloc_probe::eigen_mallocs.load();
  // Every result is added to sink, which is checked at the end, so the compiler cannot drop the
  // calls whose allocations are being counted.
  sink += vemo::sp1(k1, p, q, tol).theta;
  for (const auto& pr : vemo::sp2(k1, k2, p, q, tol).pairs) sink += pr.first + pr.second;
  for (double a : vemo::sp3(k1, p, q, 0.7, tol).angles) sink += a;
  for (double a : vemo::sp4(q, k2, p, 0.1, tol).angles) sink += a;
  Eigen::internal::set_is_malloc_allowed(true);
  EXPECT_EQ(alloc_probe::news.load(), news0);
  EXPECT_EQ(alloc_probe::eigen_mallocs.load(), eigen0);
  EXPECT_TRUE(std::isfinite(sink));

  // The probes do see allocations.
  Eigen::internal::set_is_malloc_allowed(false);
  // A vector sized at run time takes its storage from Eigen's allocator, while the std::vector
  // below goes through operator new, so each counter gets an allocation to see. The sum of sizes
  // at the end keeps both objects in use.
  Eigen::VectorXd dynamic = Eigen::VectorXd::Zero(3);
  Eigen::internal::set_is_malloc_allowed(true);
  std::vector<double> v(3);
  EXPECT_GT(alloc_probe::eigen_mallocs.load(), eigen0);
  EXPECT_GT(alloc_probe::news.load(), news0);
  EXPECT_EQ(dynamic.size() + static_cast<Eigen::Index>(v.size()), 6);
}

}  // namespace

}  // namespace test_subproblems
