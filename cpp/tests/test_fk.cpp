#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "test_util.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/solvers/closed_form_verify.hpp"

namespace test_fk {

using vemo::JointType;
using vemo::Mat3;
using vemo::Pose;
using vemo::Vec3;
using vemo_test::Near;

namespace {

// Forward kinematics written independently: Eigen transforms multiplied as
// full 4x4 matrices.
template <int N>
Pose ReferenceFk(const vemo::JointConsts<N>& c, const vemo::JointVec<N>& q) {
  Pose T = Pose::Identity();
  for (int i = 0; i < N; ++i) {
    Pose M = Pose::Identity();
    const double n = c.axis[i].norm();
    const Vec3 u = n > 0.0 ? Vec3(c.axis[i] / n) : c.axis[i];
    if (c.type[i] == JointType::Revolute) {
      M.block<3, 3>(0, 0) = n > 0.0 ? Eigen::AngleAxisd(q[i], u).toRotationMatrix()
                                    : Mat3(std::cos(q[i]) * Mat3::Identity());
    } else {
      M.block<3, 1>(0, 3) = q[i] * u;
    }
    T = T * c.t_left[i] * M * c.t_right[i];
  }
  return T;
}

// A random chain whose joint 2 is prismatic.
template <int N>
vemo::JointConsts<N> MixedChain(vemo_test::Rng& rng) {
  auto c = vemo_test::RandomChain<N>(rng);
  c.type[2] = JointType::Prismatic;
  return c;
}

Mat3 Skew(const Vec3& w) {
  Mat3 s;
  s << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
  return s;
}

}  // namespace

TEST(Fk, MatchesIndependentProductOnRotatedMixedChains) {
  vemo_test::Rng rng(1);
  for (int trial = 0; trial < 50; ++trial) {
    const auto c6 = MixedChain<6>(rng);
    const auto q6 = vemo_test::RandomQ<6>(rng);
    EXPECT_TRUE(Near(vemo::fk<6>(c6, q6), ReferenceFk<6>(c6, q6), 1e-12)) << "q=" << vemo_test::Str(q6);
    const auto c7 = MixedChain<7>(rng);
    const auto q7 = vemo_test::RandomQ<7>(rng);
    EXPECT_TRUE(Near(vemo::fk<7>(c7, q7), ReferenceFk<7>(c7, q7), 1e-12)) << "q=" << vemo_test::Str(q7);
  }
}

namespace {

// Chains whose fixed transforms are identities, pure translations or pure
// rotations and whose axes are coordinate axes (the forms that fk and the
// Jacobian take shortcuts on), with a prismatic joint along a coordinate axis.
std::vector<std::pair<std::string, vemo::JointConsts<6>>> StructuredChains() {
  auto mixed = vemo_test::UrLikeArm();
  mixed.type[2] = JointType::Prismatic;
  mixed.axis[2] = Vec3::UnitX();
  mixed.axis[4] = 2.0 * Vec3::UnitZ();  // not unit: the general formula
  mixed.t_right[1].block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Vec3::UnitY()).toRotationMatrix();
  return {{"poe", vemo_test::UrLikeArm()},
          {"poe reversed tail", vemo_test::UrLikeArm(true)},
          {"industrial", vemo_test::IndustrialArm(0.1)},
          {"dh links right", vemo_test::DhChain(vemo_test::Ur5eDh(), false)},
          {"dh links left", vemo_test::DhChain(vemo_test::Irb2400LikeDh(), true)},
          {"mixed", mixed}};
}

}  // namespace

TEST(Fk, MatchesIndependentProductOnStructuredChains) {
  vemo_test::Rng rng(11);
  for (const auto& [name, c] : StructuredChains()) {
    for (int trial = 0; trial < 20; ++trial) {
      const auto q = vemo_test::RandomQ<6>(rng);
      EXPECT_TRUE(Near(vemo::fk<6>(c, q), ReferenceFk<6>(c, q), 1e-12))
          << name << " q=" << vemo_test::Str(q);
    }
  }
}

// A solver reads the chain once and reuses the sines and cosines of the
// joints a candidate shares with the one before: on a sequence where random
// subsets of the joints change (to other values, to the other zero, to NaN
// and back), every pose must be the one fk gives for that joint vector, bit
// for bit, on each structured chain and on a rotated chain with a
// prismatic joint.
TEST(FkPlanned, ReusedSinesAndCosinesGiveTheSamePoseAsFk) {
  vemo_test::Rng rng(23);
  auto chains = StructuredChains();
  chains.emplace_back("rotated mixed", MixedChain<6>(rng));
  for (const auto& [name, c] : chains) {
    const vemo::detail::FkPlan<6> plan = vemo::detail::fk_plan<6>(c);
    vemo::detail::JointSinCos<6> sc;
    vemo::JointVec<6> q = vemo_test::RandomQ<6>(rng);
    for (int step = 0; step < 200; ++step) {
      for (int i = 0; i < 6; ++i) {
        const double u = vemo_test::Uniform(rng, 0.0, 1.0);
        if (u < 0.4) q[i] = vemo_test::Uniform(rng, -7.0, 7.0);
        else if (u < 0.45) q[i] = std::signbit(q[i]) ? 0.0 : -0.0;
        else if (u < 0.47) q[i] = std::numeric_limits<double>::quiet_NaN();
        else if (std::isnan(q[i])) q[i] = 0.25;
      }
      sc.update(c.type, q);
      const Pose got = vemo::detail::fk_planned<6>(plan, q, sc);
      const Pose want = vemo::fk<6>(c, q);
      for (int k = 0; k < 16; ++k) {
        const double g = got.data()[k], w = want.data()[k];
        ASSERT_TRUE((std::isnan(g) && std::isnan(w)) || g == w)
            << name << " step " << step << " entry " << k << " q=" << vemo_test::Str(q);
      }
    }
  }
}

// JointSinCos::set gives update()'s values whatever the last joint vector
// was: on chains with a prismatic joint in any place (odd and even counts of
// revolute joints), after updates that left some entries in place, and for
// angles beyond the fast kernel's range.
TEST(JointSinCos, SetGivesUpdatesValues) {
  vemo_test::Rng rng(31);
  for (int prismatic = -1; prismatic < 7; ++prismatic) {
    std::array<vemo::JointType, 7> type;
    type.fill(vemo::JointType::Revolute);
    if (prismatic >= 0) type[static_cast<std::size_t>(prismatic)] = vemo::JointType::Prismatic;
    vemo::detail::JointSinCos<7> by_update, by_set;
    for (int trial = 0; trial < 20; ++trial) {
      vemo::JointVec<7> q = vemo_test::RandomQ<7>(rng, trial % 4 == 3 ? 3e5 : 4.0);
      if (trial % 5 == 1) q[2] = by_update.q[2];  // an entry update() keeps
      if (trial % 7 == 2) q[4] = 1e-30;
      by_update.update(type, q);
      by_set.set(type, q);
      for (std::size_t i = 0; i < 7; ++i) {
        if (type[i] != vemo::JointType::Revolute) continue;
        EXPECT_EQ(by_set.s[i], by_update.s[i])
            << "prismatic " << prismatic << " q " << vemo_test::Str(q);
        EXPECT_EQ(by_set.c[i], by_update.c[i])
            << "prismatic " << prismatic << " q " << vemo_test::Str(q);
      }
    }
  }
}

// Chain transforms are not checked for a (0, 0, 0, 1) bottom row; fk is still
// the plain 4x4 product, bottom row included.
TEST(Fk, IsTheFullProductForTransformsWithAnyBottomRow) {
  vemo_test::Rng rng(9);
  for (int trial = 0; trial < 10; ++trial) {
    auto c = MixedChain<7>(rng);
    c.t_left[0].row(3) << 0.1, -0.2, 0.3, 1.0;
    c.t_right[3].row(3) << -0.4, 0.0, 0.2, 0.9;
    const auto q = vemo_test::RandomQ<7>(rng);
    EXPECT_TRUE(Near(vemo::fk<7>(c, q), ReferenceFk<7>(c, q), 1e-12)) << "q=" << vemo_test::Str(q);
  }
}

TEST(Fk, ZeroJointValuesGiveProductOfFixedTransforms) {
  vemo_test::Rng rng(2);
  const auto c = vemo_test::RandomChain<6>(rng);
  Pose expected = Pose::Identity();
  for (int i = 0; i < 6; ++i) expected = expected * c.t_left[i] * c.t_right[i];
  EXPECT_TRUE(Near(vemo::fk<6>(c, vemo::JointVec<6>::Zero()), expected, 1e-13));
}

TEST(Fk, NonUnitAxesActLikeTheirUnitForm) {
  vemo_test::Rng rng(3);
  auto unit = MixedChain<7>(rng);
  auto scaled = unit;
  for (int i = 0; i < 7; ++i) scaled.axis[i] *= 0.1 + 3.0 * i;
  const auto q = vemo_test::RandomQ<7>(rng);
  EXPECT_TRUE(Near(vemo::fk<7>(scaled, q), vemo::fk<7>(unit, q), 1e-12));
  EXPECT_TRUE(Near(vemo::spatial_jacobian<7>(scaled, q), vemo::spatial_jacobian<7>(unit, q), 1e-12));
  for (int k = 0; k < 7; ++k) {
    const auto a = vemo::frame_at_joint<7>(scaled, q, k);
    const auto b = vemo::frame_at_joint<7>(unit, q, k);
    EXPECT_TRUE(Near(a.first, b.first, 1e-12)) << "k=" << k;
    EXPECT_TRUE(Near(a.second, b.second, 1e-12)) << "k=" << k;
  }
}

TEST(Fk, ZeroAxisIsUsedUnchanged) {
  auto c = vemo_test::PoeChain<6>({Vec3::UnitZ(), Vec3::Zero(), Vec3::UnitZ(), Vec3::UnitX(),
                                   Vec3::UnitY(), Vec3::UnitZ()},
                                  {Vec3::Zero(), Vec3(0, 0, 0.2), Vec3(0.3, 0, 0), Vec3(0.3, 0, 0),
                                   Vec3(0, 0.1, 0), Vec3(0, 0, 0.1)});
  vemo::JointVec<6> q;
  q << 0.3, 0.8, -0.4, 0.2, 0.5, -1.1;
  // Revolute with a zero axis: the joint contributes cos(q)*I, no rotation at 0.
  vemo::JointVec<6> q0 = q;
  q0[1] = 0.0;
  auto skipped = c;
  skipped.axis[1] = Vec3::UnitX();
  EXPECT_TRUE(Near(vemo::fk<6>(c, q0), vemo::fk<6>(skipped, q0), 1e-14));
  EXPECT_TRUE(Near(vemo::fk<6>(c, q), ReferenceFk<6>(c, q), 1e-13));
  EXPECT_TRUE(Near(vemo::spatial_jacobian<6>(c, q).col(1), Eigen::Matrix<double, 6, 1>::Zero(), 0.0));
  // Prismatic with a zero axis contributes no motion.
  c.type[1] = JointType::Prismatic;
  EXPECT_TRUE(Near(vemo::fk<6>(c, q), vemo::fk<6>(skipped, q0), 1e-14));
  EXPECT_TRUE(Near(vemo::spatial_jacobian<6>(c, q).col(1), Eigen::Matrix<double, 6, 1>::Zero(), 0.0));
}

TEST(Fk, PrismaticJointMovesAlongItsAxisInTheFrameAfterTLeft) {
  vemo_test::Rng rng(4);
  auto c = MixedChain<6>(rng);
  const auto q = vemo_test::RandomQ<6>(rng);
  auto q2 = q;
  q2[2] += 0.25;
  // Frame after t_left[2]: partial product of the first two joints times t_left[2].
  Pose before = Pose::Identity();
  for (int i = 0; i < 2; ++i) {
    before = before * c.t_left[i] *
             Pose(Eigen::Affine3d(Eigen::AngleAxisd(q[i], c.axis[i].normalized())).matrix()) *
             c.t_right[i];
  }
  before = before * c.t_left[2];
  const Vec3 shift = before.block<3, 3>(0, 0) * c.axis[2].normalized() * 0.25;
  const Pose a = vemo::fk<6>(c, q), b = vemo::fk<6>(c, q2);
  EXPECT_TRUE(Near(b.block<3, 1>(0, 3) - a.block<3, 1>(0, 3), shift, 1e-12));
  EXPECT_TRUE(Near(b.block<3, 3>(0, 0), a.block<3, 3>(0, 0), 1e-12));
  Eigen::Matrix<double, 6, 1> col;
  col << before.block<3, 3>(0, 0) * c.axis[2].normalized(), Vec3::Zero();
  EXPECT_TRUE(Near(vemo::spatial_jacobian<6>(c, q).col(2), col, 1e-12));
}

// J*dq must describe dT*T^-1 = [[w]x, v; 0, 0] for revolute and prismatic joints.
TEST(SpatialJacobian, MatchesCentralDifferencesOfDeltaTTimesTInverse) {
  vemo_test::Rng rng(5);
  const double h = 1e-6;
  for (int trial = 0; trial < 20; ++trial) {
    const auto c = MixedChain<7>(rng);
    const auto q = vemo_test::RandomQ<7>(rng);
    const Pose T = vemo::fk<7>(c, q);
    const auto J = vemo::spatial_jacobian<7>(c, q);
    for (int i = 0; i < 7; ++i) {
      auto qp = q, qm = q;
      qp[i] += h;
      qm[i] -= h;
      const Pose dT = (vemo::fk<7>(c, qp) - vemo::fk<7>(c, qm)) / (2 * h);
      const Pose twist = dT * T.inverse();
      Eigen::Matrix<double, 6, 1> num;
      num << twist.block<3, 1>(0, 3), twist(2, 1), twist(0, 2), twist(1, 0);
      EXPECT_TRUE(Near(J.col(i), num, 1e-7)) << "joint " << i << " q=" << vemo_test::Str(q);
      EXPECT_TRUE(Near(twist.block<3, 3>(0, 0), Skew(J.col(i).tail<3>()), 1e-7));
    }
  }
}

TEST(SpatialJacobian, MatchesCentralDifferencesOnStructuredChains) {
  vemo_test::Rng rng(12);
  const double h = 1e-6;
  for (const auto& [name, c] : StructuredChains()) {
    const auto q = vemo_test::RandomQ<6>(rng);
    const Pose T_inv = vemo::fk<6>(c, q).inverse();
    const auto J = vemo::spatial_jacobian<6>(c, q);
    for (int i = 0; i < 6; ++i) {
      auto qp = q, qm = q;
      qp[i] += h;
      qm[i] -= h;
      const Pose twist = (vemo::fk<6>(c, qp) - vemo::fk<6>(c, qm)) / (2 * h) * T_inv;
      Eigen::Matrix<double, 6, 1> num;
      num << twist.block<3, 1>(0, 3), twist(2, 1), twist(0, 2), twist(1, 0);
      EXPECT_TRUE(Near(J.col(i), num, 1e-7)) << name << " joint " << i;
    }
  }
}

TEST(SpatialJacobian, AxisThroughBaseOriginHasNoLinearPart) {
  const auto c = vemo_test::PoeChain<6>(
      {Vec3::UnitZ(), Vec3::UnitY(), Vec3::UnitY(), Vec3::UnitY(), Vec3::UnitZ(), Vec3::UnitY()},
      {Vec3::Zero(), Vec3(0, 0, 0.1), Vec3(0.4, 0, 0), Vec3(0.4, 0, 0), Vec3(0, 0.1, 0),
       Vec3(0, 0, 0.1)});
  vemo::JointVec<6> q;
  q << 0.4, -0.3, 0.9, 0.1, 0.2, 0.3;
  EXPECT_TRUE(Near(vemo::spatial_jacobian<6>(c, q).col(0).head<3>(), Vec3::Zero(), 0.0));
}

TEST(FrameAtJoint, EqualsPartialProductOnPoeChains) {
  vemo_test::Rng rng(6);
  std::array<Vec3, 7> axes, offs;
  for (int i = 0; i < 7; ++i) {
    axes[i] = vemo_test::RandomUnit(rng);
    offs[i] = Vec3::Random() * 0.3;
  }
  auto c = vemo_test::PoeChain<7>(axes, offs, vemo_test::Translation(0.05, -0.02, 0.1));
  for (int i = 0; i < 6; ++i) c.t_right[i].block<3, 1>(0, 3) = Vec3::Random() * 0.1;
  const auto q = vemo_test::RandomQ<7>(rng);
  Pose partial = Pose::Identity();
  for (int k = 0; k < 7; ++k) {
    const auto [R, p] = vemo::frame_at_joint<7>(c, q, k);
    const Pose at = partial * c.t_left[k];
    EXPECT_TRUE(Near(R, at.block<3, 3>(0, 0), 1e-12)) << "k=" << k;
    EXPECT_TRUE(Near(p, at.block<3, 1>(0, 3), 1e-12)) << "k=" << k;
    Pose M = Pose::Identity();
    M.block<3, 3>(0, 0) = Eigen::AngleAxisd(q[k], axes[k]).toRotationMatrix();
    partial = at * M * c.t_right[k];
  }
  for (int k : {-1, 7, 100}) {
    const auto [R, p] = vemo::frame_at_joint<7>(c, q, k);
    EXPECT_TRUE(Near(R, partial.block<3, 3>(0, 0), 1e-12)) << "k=" << k;
    EXPECT_TRUE(Near(p, partial.block<3, 1>(0, 3), 1e-12)) << "k=" << k;
  }
}

TEST(FrameAtJoint, IgnoresTLeftRotationsAndJointTypes) {
  vemo_test::Rng rng(7);
  auto c = vemo_test::RandomChain<7>(rng);
  const auto q = vemo_test::RandomQ<7>(rng);
  const auto [R0, p0] = vemo::frame_at_joint<7>(c, q, 0);
  EXPECT_TRUE(Near(R0, Mat3::Identity(), 0.0));
  EXPECT_TRUE(Near(p0, c.t_left[0].block<3, 1>(0, 3), 0.0));

  // With rotated t_left the frame differs from the partial product of fk.
  const auto [R1, p1] = vemo::frame_at_joint<7>(c, q, 1);
  const Pose at = c.t_left[0] *
                  Pose(Eigen::Affine3d(Eigen::AngleAxisd(q[0], c.axis[0].normalized())).matrix()) *
                  c.t_right[0] * c.t_left[1];
  EXPECT_FALSE(Near(R1, at.block<3, 3>(0, 0), 1e-6));
  const Mat3 expected_R1 = Eigen::AngleAxisd(q[0], c.axis[0].normalized()).toRotationMatrix() *
                           c.t_right[0].block<3, 3>(0, 0);
  EXPECT_TRUE(Near(R1, expected_R1, 1e-13));

  // A prismatic joint is still rotated by its value.
  auto prism = c;
  prism.type[0] = JointType::Prismatic;
  EXPECT_TRUE(Near(vemo::frame_at_joint<7>(prism, q, 3).first, vemo::frame_at_joint<7>(c, q, 3).first, 0.0));
}

TEST(Fk, SixAndSevenJointChainsAgreeWhenTheSeventhIsInert) {
  vemo_test::Rng rng(8);
  const auto c6 = MixedChain<6>(rng);
  vemo::JointConsts<7> c7;
  for (int i = 0; i < 6; ++i) {
    c7.axis[i] = c6.axis[i];
    c7.t_left[i] = c6.t_left[i];
    c7.t_right[i] = c6.t_right[i];
    c7.type[i] = c6.type[i];
  }
  c7.axis[6] = Vec3::UnitZ();
  c7.t_left[6] = c7.t_right[6] = Pose::Identity();
  c7.type[6] = JointType::Revolute;
  const auto q6 = vemo_test::RandomQ<6>(rng);
  vemo::JointVec<7> q7;
  q7 << q6, 0.0;
  EXPECT_TRUE(Near(vemo::fk<7>(c7, q7), vemo::fk<6>(c6, q6), 1e-14));
}

// Scaling an axis by any finite non-zero factor leaves its unit form, and so
// forward kinematics and the Jacobian, unchanged, also where the squared norm
// over- or underflows.
TEST(UnitAxis, AnyFiniteScaleGivesTheUnitForm) {
  vemo_test::Rng rng(9);
  const double scales[] = {1.0,    3.0,   1e-3,   1e150, 1e155, 1e200, 1e300,
                           1e308,  1e-150, 1e-158, 1e-200, 1e-300, 1e-305};
  for (int trial = 0; trial < 20; ++trial) {
    const Vec3 u = vemo_test::RandomUnit(rng);
    for (const double s : scales) {
      EXPECT_TRUE(Near(vemo::detail::unit_axis(s * u), u, 4e-16))
          << "scale " << s << " u=" << vemo_test::Str(u);
      EXPECT_TRUE(Near(vemo::detail::unit_axis(-s * u), Vec3(-u), 4e-16)) << "scale " << s;
    }
  }
  // Extremes: the largest finite components, and subnormal ones along a
  // coordinate axis (which are exact there).
  const double big = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_TRUE(Near(vemo::detail::unit_axis(Vec3(big, big, 0)), Vec3(M_SQRT1_2, M_SQRT1_2, 0), 4e-16));
  EXPECT_TRUE(Near(vemo::detail::unit_axis(Vec3(0, -big, big)), Vec3(0, -M_SQRT1_2, M_SQRT1_2), 4e-16));
  EXPECT_TRUE(Near(vemo::detail::unit_axis(Vec3(0, 0, tiny)), Vec3::UnitZ(), 0.0));
  EXPECT_TRUE(Near(vemo::detail::unit_axis(Vec3(tiny, 0, tiny)), Vec3(M_SQRT1_2, 0, M_SQRT1_2), 4e-16));
  // Zero and NaN axes stay as they are.
  EXPECT_TRUE(Near(vemo::detail::unit_axis(Vec3::Zero()), Vec3::Zero(), 0.0));
  EXPECT_TRUE(std::isnan(vemo::detail::unit_axis(Vec3(std::nan(""), 1, 0)).x()));

  auto unit = MixedChain<6>(rng);
  const auto q = vemo_test::RandomQ<6>(rng);
  for (const double s : {1e155, 1e-158, 1e300, 1e-300}) {
    auto scaled = unit;
    for (int i = 0; i < 6; ++i) scaled.axis[i] = s * unit.axis[i].normalized();
    EXPECT_TRUE(Near(vemo::fk<6>(scaled, q), vemo::fk<6>(unit, q), 1e-12)) << "scale " << s;
    EXPECT_TRUE(Near(vemo::spatial_jacobian<6>(scaled, q), vemo::spatial_jacobian<6>(unit, q), 1e-12))
        << "scale " << s;
  }
}

TEST(ProductOfExponentials, WhichChainsAreInThatForm) {
  const auto poe = vemo_test::UrLikeArm();
  EXPECT_TRUE(vemo::in_product_of_exponentials_form<6>(poe));
  struct Case {
    const char* what;
    bool left;  // change t_left (else t_right)
    int joint, row, col;
    bool in_form;
  } cases[] = {
      {"translation of t_left", true, 3, 0, 3, true},
      {"rotation of t_left", true, 2, 0, 1, false},
      {"bottom row of t_left", true, 4, 3, 0, false},
      {"corner of t_left", true, 0, 3, 3, false},
      {"translation of a middle t_right", false, 1, 2, 3, false},
      {"rotation of a middle t_right", false, 4, 1, 1, false},
      {"the tool transform", false, 5, 0, 1, true},
      {"bottom row of the tool transform", false, 5, 3, 1, true},
  };
  // The closed forms tell the form from the chain's reading for forward
  // kinematics, which must agree, also where that reading finds a bottom row
  // not rigid and classifies nothing.
  const auto planned = [](const vemo::JointConsts<6>& c) {
    return vemo::detail::planned_in_product_of_exponentials_form(vemo::detail::fk_plan<6>(c));
  };
  EXPECT_TRUE(planned(poe));
  for (const Case& k : cases) {
    auto c = poe;
    Pose& m = k.left ? c.t_left[k.joint] : c.t_right[k.joint];
    m(k.row, k.col) += 0.25;
    EXPECT_EQ(vemo::in_product_of_exponentials_form<6>(c), k.in_form) << k.what;
    EXPECT_EQ(planned(c), k.in_form) << k.what;
  }
  auto prismatic = poe;
  prismatic.type[2] = JointType::Prismatic;  // joint types do not matter
  EXPECT_TRUE(vemo::in_product_of_exponentials_form<6>(prismatic));
  EXPECT_TRUE(planned(prismatic));
  EXPECT_FALSE(planned(vemo_test::DhChain(vemo_test::Ur5eDh(), false)));
}

// The converted chain is in product-of-exponentials form and has the same
// forward kinematics as the original, for rotated random chains with a
// prismatic joint and for six and seven joints.
TEST(ProductOfExponentials, KeepsTheForwardKinematics) {
  vemo_test::Rng rng(10);
  for (int trial = 0; trial < 20; ++trial) {
    auto c6 = MixedChain<6>(rng);
    for (int i = 0; i < 6; ++i) c6.axis[i] *= vemo_test::Uniform(rng, 0.1, 10.0);
    const auto p6 = vemo::product_of_exponentials_form<6>(c6);
    ASSERT_TRUE(vemo::in_product_of_exponentials_form<6>(p6));
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(p6.type[i], c6.type[i]);
      EXPECT_TRUE(Near(p6.axis[i].norm(), 1.0, 1e-13));
    }
    const auto c7 = MixedChain<7>(rng);
    const auto p7 = vemo::product_of_exponentials_form<7>(c7);
    ASSERT_TRUE(vemo::in_product_of_exponentials_form<7>(p7));
    for (int n = 0; n < 5; ++n) {
      const auto q6 = vemo_test::RandomQ<6>(rng);
      EXPECT_TRUE(Near(vemo::fk<6>(p6, q6), vemo::fk<6>(c6, q6), 1e-12)) << vemo_test::Str(q6);
      const auto q7 = vemo_test::RandomQ<7>(rng);
      EXPECT_TRUE(Near(vemo::fk<7>(p7, q7), vemo::fk<7>(c7, q7), 1e-12)) << vemo_test::Str(q7);
    }
  }
}

// A chain already in the form comes back bit for bit; DH tables written
// either way come back as the axes and joint points worked out by hand.
TEST(ProductOfExponentials, KnownForms) {
  const auto poe = vemo_test::UrLikeArm(true);
  const auto same = vemo::product_of_exponentials_form<6>(poe);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(same.axis[i] == poe.axis[i]);
    EXPECT_TRUE(same.t_left[i] == poe.t_left[i]);
    EXPECT_TRUE(same.t_right[i] == poe.t_right[i]);
  }
  const struct {
    const char* name;
    std::array<vemo_test::DhLink, 6> dh;
    vemo::JointConsts<6> poe;
  } arms[] = {{"UR5e", vemo_test::Ur5eDh(), vemo_test::Ur5ePoe()},
              {"IRB2400-like", vemo_test::Irb2400LikeDh(), vemo_test::Irb2400LikePoe()}};
  for (const auto& arm : arms) {
    for (const bool in_left : {false, true}) {
      SCOPED_TRACE(std::string(arm.name) + (in_left ? " DH in t_left" : " DH in t_right"));
      const auto c = vemo::product_of_exponentials_form<6>(vemo_test::DhChain(arm.dh, in_left));
      for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(Near(c.axis[i], arm.poe.axis[i], 1e-15)) << "joint " << i;
        EXPECT_TRUE(Near(c.t_left[i], arm.poe.t_left[i], 1e-15)) << "joint " << i;
        EXPECT_TRUE(Near(c.t_right[i], arm.poe.t_right[i], 1e-15)) << "joint " << i;
      }
    }
  }
}

}  // namespace test_fk
