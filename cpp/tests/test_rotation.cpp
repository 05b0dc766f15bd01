#include <Eigen/Geometry>

#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "test_util.hpp"
#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/rotation.hpp"

namespace test_rotation {

using vemo_test::kPi;
using vemo_test::Near;

namespace {

// Appends the `before` doubles below x, x itself and the doubles above it,
// `count` values in all.
void AddAround(std::vector<double>& xs, double x, int before, int count) {
  for (int i = 0; i < before; ++i) x = std::nextafter(x, -INFINITY);
  for (int i = 0; i < count; ++i, x = std::nextafter(x, INFINITY)) xs.push_back(x);
}

// got(x) equals want(x) to the bit on every x (a NaN for a NaN, the sign of
// zero included); stops at the first failure, which prints x in hex.
template <typename Got, typename Want>
void ExpectBitForBit(const std::vector<double>& xs, const Got& got_of, const Want& want_of) {
  for (const double x : xs) {
    const double want = want_of(x);
    const double got = got_of(x);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << std::hexfloat << "x=" << x;
    } else {
      EXPECT_EQ(std::signbit(got), std::signbit(want)) << std::hexfloat << "x=" << x;
      EXPECT_EQ(got, want) << std::hexfloat << "x=" << x;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace

TEST(Rotation, MatchesAngleAxisForUnitAxes) {
  vemo_test::Rng rng(11);
  for (int trial = 0; trial < 100; ++trial) {
    const vemo::Vec3 k = vemo_test::RandomUnit(rng);
    const double th = vemo_test::Uniform(rng, -4.0, 4.0);
    const vemo::Vec3 v = vemo::Vec3::Random();
    const vemo::Mat3 ref = Eigen::AngleAxisd(th, k).toRotationMatrix();
    EXPECT_TRUE(Near(vemo::rotation_matrix(k, th), ref, 1e-14)) << "k=" << vemo_test::Str(k);
    EXPECT_TRUE(Near(vemo::rotate(k, th, v), ref * v, 1e-14));
  }
}

TEST(Rotation, NonUnitAxisIsNotNormalised) {
  const vemo::Vec3 k(0.0, 0.0, 2.0);
  const double th = 0.7;
  // c*I + s*[k]x + (1-c)*k*k^T with |k| = 2.
  vemo::Mat3 expected = std::cos(th) * vemo::Mat3::Identity();
  expected(0, 1) = -2.0 * std::sin(th);
  expected(1, 0) = 2.0 * std::sin(th);
  expected(2, 2) += 4.0 * (1.0 - std::cos(th));
  EXPECT_TRUE(Near(vemo::rotation_matrix(k, th), expected, 1e-15));
  const vemo::Vec3 v(1.0, 2.0, 3.0);
  EXPECT_TRUE(Near(vemo::rotate(k, th, v), expected * v, 1e-14));
}

// The whole-turn remainder must be the library's to the bit: around every
// boundary of its shortcuts (0, one to four turns, both signs), at the
// specials and across a random sweep.
TEST(FmodTwoPi, EqualsTheLibraryRemainderBitForBit) {
  const double turn = 2.0 * kPi;
  std::vector<double> xs = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1e300, -1e300, 5e-324,
                            kPi, -kPi, 3.0 * kPi, 6.0 * kPi, 7.0 * kPi};
  for (int k = -5; k <= 5; ++k) AddAround(xs, k * turn, 4, 9);
  vemo_test::Rng rng(5);
  for (int i = 0; i < 20000; ++i) xs.push_back(vemo_test::Uniform(rng, -40.0, 40.0));
  ExpectBitForBit(
      xs, [](double x) { return vemo::detail::fmod_two_pi(x); },
      [turn](double x) { return std::fmod(x, turn); });
}

// The wrap into [-pi, pi) must be the library remainder's to the bit: at
// and beside the odd multiples of pi from -5 pi to 5 pi (its cut at pi, and
// where the remainder's shortcuts change over), at the sign of zero, at the
// specials and across a random sweep.
TEST(WrapAngle, EqualsTheLibraryRemainderBitForBit) {
  const double turn = 2.0 * kPi;
  const auto reference = [turn](double x) {
    double m = std::fmod(x + kPi, turn);
    if (m < 0.0) m += turn;
    return m - kPi;
  };
  std::vector<double> xs = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1e300, -1e300, 5e-324, -5e-324};
  for (int k = -5; k <= 5; k += 2) AddAround(xs, k * kPi, 4, 9);
  vemo_test::Rng rng(7);
  for (int i = 0; i < 20000; ++i) xs.push_back(vemo_test::Uniform(rng, -12.0, 12.0));
  for (int i = 0; i < 2000; ++i) xs.push_back(vemo_test::Uniform(rng, -1e4, 1e4));
  ExpectBitForBit(xs, [](double x) { return vemo::detail::wrap_angle(x); }, reference);
}

// The rounding of turn counts and key entries must be the library's to the
// bit: at and beside every half, at the sign of zero, near 2^52 and 2^53,
// at the specials and across sweeps of turn-sized and key-sized values.
TEST(RoundNearest, EqualsTheLibraryRoundingBitForBit) {
  std::vector<double> xs = {0.0, -0.0, 5e-324, -5e-324, 0.49999999999999994, -0.49999999999999994,
                            INFINITY, -INFINITY, NAN, 4503599627370495.5, -4503599627370495.5,
                            4503599627370496.0, 9007199254740993.0, 1e300, -1e300};
  for (int k = -6; k <= 6; ++k) AddAround(xs, k + 0.5, 3, 7);
  vemo_test::Rng rng(31);
  for (int i = 0; i < 20000; ++i) xs.push_back(vemo_test::Uniform(rng, -8.0, 8.0));
  for (int i = 0; i < 20000; ++i) xs.push_back(vemo_test::Uniform(rng, -7e9, 7e9));
  ExpectBitForBit(
      xs, [](double x) { return vemo::detail::round_nearest(x); },
      [](double x) { return std::round(x); });
}

namespace {

// Distance of got from want in units in the last place of want.
double UlpsOff(double got, double want) {
  if (got == want) return 0.0;
  const double ulp = std::nextafter(std::abs(want), INFINITY) - std::abs(want);
  return std::abs(got - want) / ulp;
}

}  // namespace

// The shared sine and cosine stay within one ulp of the library's (which is
// correctly rounded almost everywhere) and keep the sign: near multiples of
// pi/4 and pi/2, where the reduction must keep full precision, at tiny and
// large arguments, on both sides of the range boundary and across sweeps.
TEST(FastSinCos, WithinOneUlpOfTheLibrary) {
  std::vector<double> xs = {0.0,   -0.0,    5e-324, -5e-324, 1e-300, 0x1p-27, -0x1p-27, 1e-8,
                            kPi,  -kPi,   1e5,    -1e5,    std::nextafter(1e5, INFINITY),
                            1e300, -1e300,  3e5};
  for (int k = -400; k <= 400; ++k) {
    for (const double step : {kPi / 2.0, kPi / 4.0}) AddAround(xs, k * step, 3, 7);
  }
  vemo_test::Rng rng(17);
  for (int i = 0; i < 100000; ++i) xs.push_back(vemo_test::Uniform(rng, -10.0, 10.0));
  for (int i = 0; i < 20000; ++i) xs.push_back(vemo_test::Uniform(rng, -1e5, 1e5));
  for (int i = 0; i < 5000; ++i) {
    xs.push_back(std::pow(10.0, vemo_test::Uniform(rng, -30.0, 0.0)) * (i % 2 == 0 ? 1.0 : -1.0));
  }
  for (const double x : xs) {
    double s = 0.0, c = 0.0;
    vemo::detail::fast_sin_cos(x, s, c);
    const double ws = std::sin(x), wc = std::cos(x);
    EXPECT_LE(UlpsOff(s, ws), 1.0) << std::hexfloat << "sin at x=" << x;
    EXPECT_LE(UlpsOff(c, wc), 1.0) << std::hexfloat << "cos at x=" << x;
    EXPECT_EQ(std::signbit(s), std::signbit(ws)) << std::hexfloat << "x=" << x;
    if (HasFailure()) break;  // the first bad argument says enough
  }
  for (const double x : {NAN, INFINITY, -INFINITY}) {
    double s = 0.0, c = 0.0;
    vemo::detail::fast_sin_cos(x, s, c);
    EXPECT_TRUE(std::isnan(s) && std::isnan(c)) << "x=" << x;
  }
}

// Two angles at once: each lane within one ulp of the library, the lanes
// kept apart (angles in different quadrants, one of them outside the
// polynomials' range or not a number).
TEST(FastSinCos, TwoAnglesAtOnceKeepEachLane) {
  vemo_test::Rng rng(29);
  std::vector<std::pair<double, double>> pairs = {
      {0.0, -0.0},   {1e-30, 2.0}, {2.0, 1e-30}, {1e6, 0.5},   {0.5, -1e6},
      {NAN, 1.0},    {1.0, NAN},   {kPi, -kPi}, {kPi / 2, -kPi / 2}, {1e5, -1e5}};
  for (int i = 0; i < 50000; ++i) {
    pairs.push_back({vemo_test::Uniform(rng, -20.0, 20.0), vemo_test::Uniform(rng, -20.0, 20.0)});
  }
  for (const auto& [x0, x1] : pairs) {
    double s0 = 0.0, c0 = 0.0, s1 = 0.0, c1 = 0.0;
    vemo::detail::fast_sin_cos2(x0, x1, s0, c0, s1, c1);
    for (const auto& [x, s, c] : {std::tuple{x0, s0, c0}, std::tuple{x1, s1, c1}}) {
      if (std::isnan(x)) {
        EXPECT_TRUE(std::isnan(s) && std::isnan(c)) << "pair " << x0 << ", " << x1;
        continue;
      }
      EXPECT_LE(UlpsOff(s, std::sin(x)), 1.0) << std::hexfloat << "sin at " << x << " of pair " << x0 << ", " << x1;
      EXPECT_LE(UlpsOff(c, std::cos(x)), 1.0) << std::hexfloat << "cos at " << x << " of pair " << x0 << ", " << x1;
      EXPECT_EQ(std::signbit(s), std::signbit(std::sin(x))) << std::hexfloat << "x=" << x;
    }
    if (HasFailure()) break;
  }
}


// The closed forms' arctangent stays within two ulps of the library's (and
// of the exact value, which long double gives closely enough), keeps the
// quadrant and the sign, and leaves zeros, infinities, NaN and extreme
// quotients to the library, to the bit.
TEST(FastAtan2, WithinTwoUlpsOfTheLibrary) {
  std::vector<std::pair<double, double>> yx;
  // Both sides of the kernel's breakpoints (7/16, 11/16, 19/16, 39/16), of
  // the diagonals and of the axes.
  for (const double t : {0.4375, 0.6875, 1.1875, 2.4375, 1.0, 0x1p-27, 0x1p60, 0x1p-60}) {
    double v = t;
    for (int i = 0; i < 3; ++i) v = std::nextafter(v, 0.0);
    for (int i = 0; i < 7; ++i, v = std::nextafter(v, INFINITY)) {
      for (const double sy : {1.0, -1.0}) {
        for (const double sx : {1.0, -1.0}) yx.push_back({sy * v, sx});
      }
    }
  }
  vemo_test::Rng rng(23);
  for (int i = 0; i < 100000; ++i) {
    yx.push_back({vemo_test::Uniform(rng, -1.0, 1.0), vemo_test::Uniform(rng, -1.0, 1.0)});
  }
  for (int i = 0; i < 20000; ++i) {
    const double y = vemo_test::Uniform(rng, -1.0, 1.0);
    const double y_exp = vemo_test::Uniform(rng, -20, 20);
    const double x = vemo_test::Uniform(rng, -1.0, 1.0);
    const double x_exp = vemo_test::Uniform(rng, -20, 20);
    yx.push_back({y * std::pow(10.0, y_exp), x * std::pow(10.0, x_exp)});
  }
  for (const auto& [y, x] : yx) {
    const double got = vemo::detail::fast_atan2(y, x);
    const double want = std::atan2(y, x);
    const auto exact = static_cast<double>(std::atan2(static_cast<long double>(y),
                                                      static_cast<long double>(x)));
    EXPECT_LE(UlpsOff(got, want), 2.0) << std::hexfloat << "y=" << y << " x=" << x;
    EXPECT_LE(UlpsOff(got, exact), 2.0) << std::hexfloat << "y=" << y << " x=" << x;
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << std::hexfloat << "y=" << y << " x=" << x;
    if (HasFailure()) break;
  }
  const double inf = INFINITY;
  for (const auto& [y, x] :
       std::vector<std::pair<double, double>>{{0.0, 1.0},   {-0.0, 1.0}, {0.0, -1.0}, {-0.0, -1.0},
                                              {1.0, 0.0},   {1.0, -0.0}, {-1.0, 0.0}, {0.0, 0.0},
                                              {-0.0, -0.0}, {inf, 1.0},  {1.0, inf},  {1.0, -inf},
                                              {inf, inf},   {NAN, 1.0},  {1.0, NAN},  {1e-300, 1.0},
                                              {1.0, 1e-300}, {1e300, -1e-10}, {5e-324, -1.0}}) {
    const double got = vemo::detail::fast_atan2(y, x);
    const double want = std::atan2(y, x);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << "y=" << y << " x=" << x;
    } else {
      EXPECT_EQ(got, want) << std::hexfloat << "y=" << y << " x=" << x;
      EXPECT_EQ(std::signbit(got), std::signbit(want)) << "y=" << y << " x=" << x;
    }
  }
}

}  // namespace test_rotation
