// Husty-Pfurner arms written by tests/builders/gen_hp.py: the chain and the
// solver constants of each arm, shared by the tests and the benchmark.
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/husty_pfurner.hpp"

namespace vemo_test {

struct HpArm {
  vemo::JointConsts<6> c;
  vemo::HpConsts hp;

  // (u, w) of a configuration: tangent half-angles of joint 1 and of the
  // right parametric joint.
  double u_of(const vemo::JointVec<6>& q) const {
    return std::tan((q[0] + hp.theta_offset[0]) / 2);
  }
  double w_of(const vemo::JointVec<6>& q) const {
    const int j = hp.right_parametric_var == 1 ? 3 : 5;
    return std::tan((q[j] + hp.theta_offset[j]) / 2);
  }
  // A configuration whose DH angles lie in [-span, span]: the tangent
  // half-angles stay bounded (joint 1 at a half turn is u at infinity).
  template <typename Rng>
  vemo::JointVec<6> random_config(Rng& rng, double span = 2.8) const {
    vemo::JointVec<6> q;
    for (int i = 0; i < 6; ++i) {
      q[i] = std::uniform_real_distribution<double>(-span, span)(rng) - hp.theta_offset[i];
    }
    return q;
  }
  // The target in the solver's frame and its Study vector.
  vemo::Vec8 sigma_e(const vemo::Pose& T) const {
    return vemo::study::dq_from_se3(hp.t_z_neg_d1 * hp.t_pre_inv * T * hp.t_post_inv *
                                    hp.t_joint6_offset_inv);
  }
};

inline vemo::Pose FixturePose(const FixtureArray& a, std::size_t off) {
  vemo::Pose T;
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 4; ++k) T(r, k) = a[off + 4 * r + k];
  }
  return T;
}

// The arm whose records carry the prefix p (builders.hp.arm_records).
inline HpArm LoadHpArm(const Fixture& fx, const std::string& p) {
  HpArm arm;
  const auto& axes = fx[p + "axes"];
  const auto& tl = fx[p + "t_left"];
  const auto& tr = fx[p + "t_right"];
  for (int i = 0; i < 6; ++i) {
    arm.c.axis[i] = vemo::Vec3(axes[3 * i], axes[3 * i + 1], axes[3 * i + 2]);
    arm.c.t_left[i] = FixturePose(tl, 16 * i);
    arm.c.t_right[i] = FixturePose(tr, 16 * i);
    arm.c.type[i] = vemo::JointType::Revolute;
  }
  const auto& tu = fx[p + "t_u"];
  const auto& tw = fx[p + "t_w_pre"];
  for (int kk = 0; kk < 2; ++kk) {
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 8; ++j) {
        arm.hp.t_u[kk](i, j) = tu[(i * 8 + j) * 2 + kk];
        arm.hp.t_w_pre[kk](i, j) = tw[(i * 8 + j) * 2 + kk];
      }
    }
  }
  for (int i = 0; i < 5; ++i) {
    arm.hp.a[i + 1] = fx[p + "dh_a"][i];
    arm.hp.l[i + 1] = fx[p + "dh_l"][i];
  }
  for (int i = 0; i < 4; ++i) arm.hp.d[i + 2] = fx[p + "dh_d"][i];
  for (int i = 0; i < 6; ++i) arm.hp.theta_offset[i] = fx[p + "theta_offset"][i];
  arm.hp.t_pre_inv = FixturePose(fx[p + "t_pre_inv"], 0);
  arm.hp.t_post_inv = FixturePose(fx[p + "t_post_inv"], 0);
  arm.hp.t_z_neg_d1 = FixturePose(fx[p + "t_z_neg_d1"], 0);
  arm.hp.t_joint6_offset_inv = FixturePose(fx[p + "t_joint6_offset_inv"], 0);
  arm.hp.right_parametric_var = static_cast<int>(fx[p + "rpv"][0]);
  return arm;
}

inline HpArm LoadHpArm(const Fixture& fx, int k) {
  return LoadHpArm(fx, "arm" + std::to_string(k) + "_");
}

// Arms 0..5: general; 6: twist pi after joint 2; 7: twist pi after joint 4.
inline std::vector<HpArm> LoadHpArms() {
  const Fixture fx("hp.txt");
  std::vector<HpArm> arms;
  const int n = static_cast<int>(fx["n_arms"][0]);
  for (int k = 0; k < n; ++k) arms.push_back(LoadHpArm(fx, k));
  return arms;
}

inline constexpr int kGeneralHpArms = 6;

}  // namespace vemo_test
