#include <cmath>
#include <vector>

#include "test_util.hpp"
#include "vemo_cpp/generalized_euler.hpp"
#include "vemo_cpp/rotation.hpp"

namespace test_generalized_euler {

using vemo::Mat3;
using vemo::Vec3;
using vemo::geuler::Abc;
using vemo::geuler::decompose_3axis;
using vemo_test::Near;
using vemo_test::Str;

namespace {

using vemo_test::kPi;

Mat3 Compose(const Vec3& u1, const Vec3& u2, const Vec3& u3, const Abc& t) {
  return vemo::rotation_matrix(u1.normalized(), t.a) * vemo::rotation_matrix(u2.normalized(), t.b) *
         vemo::rotation_matrix(u3.normalized(), t.c);
}

// Distance of two angles modulo whole turns.
double TurnDist(double x, double y) {
  const double d = std::remainder(x - y, 2.0 * kPi);
  return std::abs(d);
}

bool SameModTurns(const Abc& p, const Abc& q, double tol) {
  return TurnDist(p.a, q.a) <= tol && TurnDist(p.b, q.b) <= tol && TurnDist(p.c, q.c) <= tol;
}

}  // namespace

TEST(GeneralizedEuler, RandomAxesReproduceRotationAndRecoverGeneratingAngles) {
  vemo_test::Rng rng(1915);
  int checked = 0;
  for (int trial = 0; trial < 300; ++trial) {
    // Random axes of random length, kept away from the parallel u1/u2 and
    // u2/u3 configurations where b is undetermined.
    const Vec3 u1 = vemo_test::RandomVector(rng, 0.3, 3.0);
    const Vec3 u2 = vemo_test::RandomVector(rng, 0.3, 3.0);
    const Vec3 u3 = vemo_test::RandomVector(rng, 0.3, 3.0);
    const Abc gen{vemo_test::Uniform(rng, -kPi, kPi), vemo_test::Uniform(rng, -kPi, kPi),
                  vemo_test::Uniform(rng, -kPi, kPi)};
    const Vec3 n1 = u1.normalized(), n2 = u2.normalized(), n3 = u3.normalized();
    if (n1.cross(n2).norm() < 0.1 || n2.cross(n3).norm() < 0.1) continue;
    const Mat3 R = Compose(u1, u2, u3, gen);
    const std::vector<Abc> got = decompose_3axis(R, u1, u2, u3);
    const std::string input = "u1=" + Str(u1) + " u2=" + Str(u2) + " u3=" + Str(u3) +
                              " abc=" + Str(Vec3(gen.a, gen.b, gen.c));
    ASSERT_FALSE(got.empty()) << input;
    ASSERT_LE(got.size(), 2u) << input;
    bool found = false;
    for (const Abc& t : got) {
      EXPECT_TRUE(Near(Compose(u1, u2, u3, t), R, 1e-12)) << input;
      EXPECT_LE(std::abs(t.a), kPi);
      EXPECT_LE(std::abs(t.c), kPi);
      EXPECT_LE(std::abs(t.b), 2.0 * kPi);
      // The b equation has two roots; near a double root acos loses digits.
      found = found || SameModTurns(t, gen, 1e-6);
    }
    EXPECT_TRUE(found) << input;
    ++checked;
  }
  EXPECT_GT(checked, 200);
}

TEST(GeneralizedEuler, ZyzPairOfTriples) {
  const Vec3 z(0, 0, 1), y(0, 1, 0);
  const Mat3 R = vemo::rotation_matrix(z, 0.3) * vemo::rotation_matrix(y, 0.5) *
                 vemo::rotation_matrix(z, -0.2);
  const std::vector<Abc> got = decompose_3axis(R, z, y, z);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(Near(Vec3(got[0].a, got[0].b, got[0].c), Vec3(0.3, 0.5, -0.2), 1e-12));
  EXPECT_TRUE(Near(got[1].b, -0.5, 1e-12));
  EXPECT_TRUE(SameModTurns(got[1], Abc{0.3 - kPi, -0.5, -0.2 + kPi}, 1e-12));
  for (const Abc& t : got) EXPECT_TRUE(Near(Compose(z, y, z, t), R, 1e-14));
}

TEST(GeneralizedEuler, GimbalLockCases) {
  const Vec3 z(0, 0, 1), y(0, 1, 0);
  // Identity: b = 0 is a double root and Rot(y, 0) z lies along z.
  {
    const std::vector<Abc> got = decompose_3axis(Mat3::Identity(), z, y, z);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].a, 0.0);
    EXPECT_TRUE(Near(got[0].b, 0.0, 1e-15));
    EXPECT_TRUE(Near(got[0].c, 0.0, 1e-15));
  }
  // A rotation about the first axis alone with u3 = u1 = z: the b equation
  // has the double root 0 and the whole angle ends up in c.
  for (const double th : {0.7, -2.9, kPi, 1e-13}) {
    // Written out so that R z = z holds exactly.
    Mat3 R;
    R << std::cos(th), -std::sin(th), 0, std::sin(th), std::cos(th), 0, 0, 0, 1;
    const std::vector<Abc> got = decompose_3axis(R, z, y, z);
    ASSERT_EQ(got.size(), 1u) << th;
    EXPECT_EQ(got[0].a, 0.0) << th;
    EXPECT_TRUE(Near(got[0].b, 0.0, 1e-15)) << th;
    EXPECT_TRUE(Near(TurnDist(got[0].c, th), 0.0, 1e-14)) << th;
  }
  // Same for general axes u3 = u1 = u: the ratio of the b equation is 1 up to
  // rounding, and acos turns a rounding error of 1e-16 into a b of about 1e-8,
  // so the triples reproduce R only to that order near this double root. R u3
  // lies along u1 while Rot(u2, b) u3 is just off it: this must still take the
  // gimbal branch, or a and c both come out 0 and the triple misses R.
  vemo_test::Rng rng(77);
  for (int trial = 0; trial < 50; ++trial) {
    const Vec3 u1 = vemo_test::RandomUnit(rng);
    const Vec3 u2 = vemo_test::RandomUnit(rng);
    if (u1.cross(u2).norm() < 0.2) continue;
    const double th = vemo_test::Uniform(rng, -3.0, 3.0);
    const Mat3 R = vemo::rotation_matrix(u1, th);
    const std::vector<Abc> got = decompose_3axis(R, u1, u2, u1);
    const std::string input = "u1=" + Str(u1) + " u2=" + Str(u2) + " th=" + std::to_string(th);
    ASSERT_FALSE(got.empty()) << input;
    for (const Abc& t : got) {
      EXPECT_TRUE(Near(Compose(u1, u2, u1, t), R, 1e-7)) << input;
      EXPECT_LT(TurnDist(t.b, 0.0), 1e-7) << input;
      EXPECT_EQ(t.a, 0.0) << input;
      EXPECT_TRUE(Near(TurnDist(t.c, th), 0.0, 1e-7)) << input;
    }
  }
}

TEST(GeneralizedEuler, ParallelSecondAxisGivesNothing) {
  vemo_test::Rng rng(5);
  const Mat3 R = vemo_test::RandomRotation(rng);
  const Vec3 u1 = vemo_test::RandomUnit(rng), u3 = vemo_test::RandomUnit(rng);
  EXPECT_TRUE(decompose_3axis(R, u1, 2.5 * u1, u3).empty());
  EXPECT_TRUE(decompose_3axis(R, u1, -u1, u3).empty());
  EXPECT_TRUE(decompose_3axis(R, u1, u3, 0.5 * u3).empty());
}

TEST(GeneralizedEuler, NonUnitAxesMatchNormalised) {
  vemo_test::Rng rng(9);
  for (int trial = 0; trial < 20; ++trial) {
    const Vec3 u1 = vemo_test::RandomUnit(rng), u2 = vemo_test::RandomUnit(rng),
               u3 = vemo_test::RandomUnit(rng);
    const Mat3 R = vemo_test::RandomRotation(rng);
    const auto unit = decompose_3axis(R, u1, u2, u3);
    const auto scaled = decompose_3axis(R, 3.0 * u1, 0.25 * u2, 7.0 * u3);
    ASSERT_EQ(unit.size(), scaled.size());
    for (std::size_t k = 0; k < unit.size(); ++k) {
      EXPECT_TRUE(Near(Vec3(unit[k].a, unit[k].b, unit[k].c),
                       Vec3(scaled[k].a, scaled[k].b, scaled[k].c), 1e-12));
    }
  }
}

TEST(GeneralizedEuler, UnitPerpAndAngleAbout) {
  struct Case {
    Vec3 axis;
    Vec3 ref;  // the coordinate axis the construction starts from
  };
  const Case cases[] = {
      {Vec3(0.95, 0.0, std::sqrt(1.0 - 0.95 * 0.95)), Vec3(0, 1, 0)},
      {Vec3(0.5, 0.5, std::sqrt(0.5)), Vec3(1, 0, 0)},
      {Vec3(1, 0, 0), Vec3(0, 1, 0)},
      {Vec3(0, 0, 1), Vec3(1, 0, 0)},
  };
  for (const Case& c : cases) {
    const Vec3 p = vemo::geuler::unit_perp(c.axis);
    EXPECT_TRUE(Near(p.norm(), 1.0, 1e-15)) << Str(c.axis);
    EXPECT_TRUE(Near(p.dot(c.axis), 0.0, 1e-15)) << Str(c.axis);
    const Vec3 expected = (c.ref - c.axis * c.axis.dot(c.ref)).normalized();
    EXPECT_TRUE(Near(p, expected, 1e-15)) << Str(c.axis);
  }

  const Vec3 z(0, 0, 1);
  EXPECT_TRUE(Near(vemo::geuler::angle_about(z, Vec3(1, 0, 5), Vec3(0, 2, -1)), kPi / 2, 1e-15));
  EXPECT_TRUE(Near(vemo::geuler::angle_about(z, Vec3(0, 2, 0), Vec3(1, 0, 0)), -kPi / 2, 1e-15));
  EXPECT_EQ(vemo::geuler::angle_about(z, Vec3(0, 0, 3), Vec3(1, 0, 0)), 0.0);
  EXPECT_EQ(vemo::geuler::angle_about(z, Vec3(1, 0, 0), Vec3(0, 0, -2)), 0.0);
}

}  // namespace test_generalized_euler
