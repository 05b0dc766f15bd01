// Raghavan-Roth arms written by the test-side builder (tests/builders/rr.py,
// file rr_arms.txt): the chain model, the RR constants and the coefficient
// tensor of each, for the tests and benchmarks of the general solver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/general_6r.hpp"

namespace vemo_test {

// Coefficient callable over a tensor that it does not own.
struct TensorCoeffs {
  const vemo::rr_detail::RrCoeffTensor* tensor;

  void operator()(const double* t12, vemo::rr_detail::Mat14x9& p_sin,
                  vemo::rr_detail::Mat14x9& p_cos, vemo::rr_detail::Mat14x9& p_one,
                  vemo::rr_detail::Mat14x8& q) const {
    vemo::rr_detail::PqCoeffs pq;
    vemo::rr_detail::rr_eval_coeffs(*tensor, t12, pq);
    p_sin = pq.p_sin;
    p_cos = pq.p_cos;
    p_one = pq.p_one;
    q = pq.q;
  }
};

struct RrArm {
  vemo::JointConsts<6> c;
  vemo::RrConsts rr;
  vemo::rr_detail::RrCoeffTensor tensor;

  // Coefficient callable over the tensor.
  void operator()(const double* t12, vemo::rr_detail::Mat14x9& p_sin,
                  vemo::rr_detail::Mat14x9& p_cos, vemo::rr_detail::Mat14x9& p_one,
                  vemo::rr_detail::Mat14x8& q) const {
    TensorCoeffs{&tensor}(t12, p_sin, p_cos, p_one, q);
  }

  // The DH target of a chain target.
  vemo::Pose t_dh(const vemo::Pose& T) const { return rr.t_pre_inv * T * rr.t_post_inv; }
};

inline const Fixture& RrFixture() {
  static const Fixture f("rr_arms.txt");
  return f;
}

inline int RrArmCount() { return static_cast<int>(RrFixture()["count"][0]); }

// RR constants of the records with prefix p (builders.rr.consts_records).
inline vemo::RrConsts LoadRrConsts(const Fixture& f, const std::string& p) {
  vemo::RrConsts rr;
  for (std::size_t i = 0; i < 6; ++i) {
    rr.alpha[i] = f[p + "alpha"][i];
    rr.a[i] = f[p + "a"][i];
    rr.d[i] = f[p + "d"][i];
    rr.theta_offset[i] = f[p + "theta_offset"][i];
  }
  rr.t_pre_inv = f[p + "t_pre_inv"].matrix();
  rr.t_post_inv = f[p + "t_post_inv"].matrix();
  const auto& roles = f[p + "roles"];
  rr.linearity_joint = static_cast<std::int32_t>(roles[0]);
  rr.left_bilinear = {static_cast<std::int32_t>(roles[1]), static_cast<std::int32_t>(roles[2])};
  rr.right_bilinear = {static_cast<std::int32_t>(roles[3]), static_cast<std::int32_t>(roles[4])};
  rr.drop_joint = static_cast<std::int32_t>(roles[5]);
  return rr;
}

// Coefficient tensor of the records with prefix p (builders.rr.tensor_records).
inline vemo::rr_detail::RrCoeffTensor LoadRrTensor(const Fixture& f, const std::string& p) {
  vemo::rr_detail::RrCoeffTensor t;
  t.p_sin = f[p + "p_sin"].matrix();
  t.p_cos = f[p + "p_cos"].matrix();
  const auto& mf = f[p + "mono_factors"];
  for (std::size_t m = 0; 3 * m < mf.size(); ++m) {
    t.mono_factors.push_back({static_cast<std::int32_t>(mf[3 * m]),
                              static_cast<std::int32_t>(mf[3 * m + 1]),
                              static_cast<std::int32_t>(mf[3 * m + 2])});
  }
  const auto load = [&](const std::string& b, std::vector<std::int32_t>& rows,
                        std::vector<std::int32_t>& cols, std::vector<std::int32_t>& mono,
                        std::vector<double>& coeff) {
    const auto& rc = f[p + b + "_rc"];
    const auto& mo = f[p + b + "_mono"];
    const auto& co = f[p + b + "_coeff"];
    for (std::size_t k = 0; k < co.size(); ++k) {
      rows.push_back(static_cast<std::int32_t>(rc[2 * k]));
      cols.push_back(static_cast<std::int32_t>(rc[2 * k + 1]));
      mono.push_back(static_cast<std::int32_t>(mo[k]));
      coeff.push_back(co[k]);
    }
  };
  load("po", t.po_row, t.po_col, t.po_mono, t.po_coeff);
  load("q", t.q_row, t.q_col, t.q_mono, t.q_coeff);
  return t;
}

// The arm stored under the prefix p (builders.rr.arm_records).
inline RrArm LoadRrArmAt(const std::string& p) {
  const Fixture& f = RrFixture();
  RrArm arm;
  const auto& axes = f[p + "axes"];
  const auto& tl = f[p + "t_left"];
  const auto& tr = f[p + "t_right"];
  for (std::size_t i = 0; i < 6; ++i) {
    arm.c.axis[i] = vemo::Vec3(axes[3 * i], axes[3 * i + 1], axes[3 * i + 2]);
    for (std::size_t r = 0; r < 4; ++r) {
      for (std::size_t col = 0; col < 4; ++col) {
        arm.c.t_left[i](static_cast<long>(r), static_cast<long>(col)) = tl[16 * i + 4 * r + col];
        arm.c.t_right[i](static_cast<long>(r), static_cast<long>(col)) = tr[16 * i + 4 * r + col];
      }
    }
    arm.c.type[i] = vemo::JointType::Revolute;
  }
  arm.rr = LoadRrConsts(f, p);
  arm.tensor = LoadRrTensor(f, p);
  return arm;
}

inline RrArm LoadRrArm(int k) { return LoadRrArmAt("arm" + std::to_string(k) + "_"); }

// An arm of builders.rr.SPECIAL_ARMS by name.
inline RrArm LoadSpecialRrArm(const std::string& name) { return LoadRrArmAt(name + "_"); }

}  // namespace vemo_test
