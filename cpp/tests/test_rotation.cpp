#include <Eigen/Geometry>

#include "test_util.hpp"
#include "vemo_cpp/rotation.hpp"

using vemo_test::Near;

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
