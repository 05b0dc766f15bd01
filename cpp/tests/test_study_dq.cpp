// Quaternion and dual-quaternion algebra against rotation and transform
// matrices.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "test_util.hpp"
#include "vemo_cpp/study_dq.hpp"

namespace test_study_dq {

namespace {

using vemo::Mat3;
using vemo::Pose;
using vemo::Vec4;
using vemo::Vec8;
using vemo_test::kPi;
using vemo_test::Near;
namespace study = vemo::study;

Mat3 Rot(double angle, const vemo::Vec3& axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// Equal up to the overall sign of the vector.
::testing::AssertionResult NearUpToSign(const Vec8& a, const Vec8& b, double tol) {
  if ((a - b).cwiseAbs().maxCoeff() <= tol) return ::testing::AssertionSuccess();
  return Near(a, Vec8(-b), tol);
}

TEST(StudyDq, KnownStudyVectors) {
  Vec8 id = Vec8::Zero();
  id[0] = 1.0;
  EXPECT_TRUE(Near(study::dq_from_se3(Pose::Identity()), id, 0.0));
  Vec8 tr = id;
  tr.tail<3>() << 0.5, -1.0, 1.5;
  EXPECT_TRUE(Near(study::dq_from_se3(vemo_test::Translation(1.0, -2.0, 3.0)), tr, 1e-15));
}

// Each branch of the rotation-to-quaternion rule, and a quaternion that
// rebuilds the same matrix.
TEST(StudyDq, QuatFromRotBranches) {
  struct Case {
    Mat3 R;
    Vec4 expected;  // NaN entries: only the rotation round trip is checked
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {Rot(0.7, {0.3, -0.5, 0.8}), Vec4(nan, nan, nan, nan)},  // trace > 0
      {Rot(kPi, {1, 0, 0}), Vec4(0, 1, 0, 0)},                // m00 largest
      {Rot(kPi, {0, 1, 0}), Vec4(0, 0, 1, 0)},                // m11 largest
      {Rot(kPi, {0, 0, 1}), Vec4(0, 0, 0, 1)},                // otherwise
      {Rot(2.9, {0.2, 0.9, -0.3}), Vec4(nan, nan, nan, nan)},
      {Rot(3.1, {0.1, -0.2, 0.97}), Vec4(nan, nan, nan, nan)},
  };
  for (const Case& cs : cases) {
    const Vec4 q = study::quat_from_rot(cs.R);
    EXPECT_TRUE(Near(q.norm(), 1.0, 1e-14));
    EXPECT_TRUE(Near(study::rot_from_quat(q), cs.R, 1e-14));
    if (!std::isnan(cs.expected[0])) {
      EXPECT_TRUE(Near(q, cs.expected, 1e-15));
    }
    // Agrees with Eigen's quaternion up to sign.
    const Eigen::Quaterniond e(cs.R);
    const Vec4 qe(e.w(), e.x(), e.y(), e.z());
    EXPECT_TRUE(Near(q, qe, 1e-14) || Near(q, Vec4(-qe), 1e-14));
  }
}

TEST(StudyDq, RotFromQuatIsScaleFree) {
  EXPECT_TRUE(Near(study::rot_from_quat(Vec4(2, 0, 0, 0)), Mat3::Identity(), 0.0));
  EXPECT_TRUE(Near(study::rot_from_quat(Vec4::Zero()), Mat3::Identity(), 0.0));
  const Vec4 q = study::quat_from_rot(Rot(1.2, {1, 2, 3}));
  EXPECT_TRUE(Near(study::rot_from_quat(3.5 * q), Rot(1.2, {1, 2, 3}), 1e-14));
}

// Products of Study vectors follow products of transforms; the
// left-multiplication matrices reproduce the products for any vectors.
TEST(StudyDq, ProductsMatchTransforms) {
  vemo_test::Rng rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    const Pose A = vemo_test::RandomPose(rng, 2.0);
    const Pose B = vemo_test::RandomPose(rng, 2.0);
    const Vec8 sa = study::dq_from_se3(A), sb = study::dq_from_se3(B);
    SCOPED_TRACE("trial " + std::to_string(trial));
    EXPECT_TRUE(NearUpToSign(study::dq_mul(sa, sb), study::dq_from_se3(A * B), 1e-13));
    EXPECT_TRUE(Near(study::rot_from_dq(sa), A.block<3, 3>(0, 0), 1e-14));
    // Rigid motions lie on the Study quadric; dq_conj is the inverse.
    EXPECT_NEAR(sa.head<4>().dot(sa.tail<4>()), 0.0, 1e-14);
    Vec8 id = Vec8::Zero();
    id[0] = 1.0;
    EXPECT_TRUE(Near(study::dq_mul(sa, study::dq_conj(sa)), id, 1e-14));
    EXPECT_TRUE(NearUpToSign(study::dq_conj(sa), study::dq_from_se3(A.inverse()), 1e-13));

    Vec8 x, y;
    for (int i = 0; i < 8; ++i) {
      x[i] = vemo_test::Uniform(rng, -2, 2);
      y[i] = vemo_test::Uniform(rng, -2, 2);
    }
    EXPECT_TRUE(Near(study::dq_left_mult_matrix(x) * y, study::dq_mul(x, y), 1e-14));
    EXPECT_TRUE(Near(study::quat_left_mult_matrix(x.head<4>()) * y.head<4>(),
                     study::quat_mul(x.head<4>(), y.head<4>()), 1e-14));
    // Conjugation reverses products.
    EXPECT_TRUE(Near(study::dq_conj(study::dq_mul(x, y)),
                     study::dq_mul(study::dq_conj(y), study::dq_conj(x)), 1e-13));
  }
}

TEST(StudyDq, HamiltonUnits) {
  const Vec4 i(0, 1, 0, 0), j(0, 0, 1, 0), k(0, 0, 0, 1);
  EXPECT_TRUE(Near(study::quat_mul(i, j), k, 0.0));
  EXPECT_TRUE(Near(study::quat_mul(j, i), Vec4(-k), 0.0));
  EXPECT_TRUE(Near(study::quat_mul(k, k), Vec4(-1, 0, 0, 0), 0.0));
  EXPECT_TRUE(Near(study::quat_conj(Vec4(1, 2, 3, 4)), Vec4(1, -2, -3, -4), 0.0));
}

}  // namespace

}  // namespace test_study_dq
