// The seven-joint arm of tests/builders/gen_jointlock.py (file
// jointlock.txt) locked at one joint, with the Raghavan-Roth and
// Husty-Pfurner constants of its 16 sub-chains, for the tests and benchmarks
// of the joint-lock solves.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/jointlock_seven_r.hpp"

namespace vemo_test {

inline vemo::Pose FixturePose4(const FixtureArray& a, std::size_t off = 0) {
  vemo::Pose T;
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 4; ++k) T(r, k) = a[off + static_cast<std::size_t>(4 * r + k)];
  }
  return T;
}

template <int N>
vemo::JointConsts<N> FixtureChain(const Fixture& f, const std::string& p) {
  vemo::JointConsts<N> c;
  for (int i = 0; i < N; ++i) {
    const auto k = static_cast<std::size_t>(i);
    c.axis[k] = vemo::Vec3(f[p + "axes"][3 * k], f[p + "axes"][3 * k + 1], f[p + "axes"][3 * k + 2]);
    c.t_left[k] = FixturePose4(f[p + "t_left"], 16 * k);
    c.t_right[k] = FixturePose4(f[p + "t_right"], 16 * k);
    c.type[k] = vemo::JointType::Revolute;
  }
  return c;
}

inline vemo::rr_detail::RrCoeffTensor FixtureTensor(const Fixture& f, const std::string& p) {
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

// Everything both joint-lock solves take for one locked configuration.
struct LockedArm {
  vemo::JointConsts<7> c;
  vemo::JointlockConsts<16> jl;
  std::array<vemo::RrConsts, 16> rr;
  std::vector<vemo::rr_detail::RrCoeffTensor> tensors;
  std::array<vemo::RrCoeffFn, 16> coeffs;
  std::array<vemo::HpConsts, 16> hp;
  std::array<vemo::JointConsts<6>, 16> sub;
  std::vector<vemo::JointVec<7>> qs;

  LockedArm(const LockedArm&) = delete;  // the callbacks point into tensors
  LockedArm(const Fixture& f, int cfg) {
    c = FixtureChain<7>(f, "");
    const std::string p = "cfg" + std::to_string(cfg) + "_";
    jl.lock_idx = static_cast<std::int32_t>(f[p + "lock_idx"][0]);
    const int n_tensor = static_cast<int>(f[p + "n_tensor"][0]);
    for (int t = 0; t < n_tensor; ++t) {
      tensors.push_back(FixtureTensor(f, p + "tensor" + std::to_string(t) + "_"));
    }
    for (std::size_t i = 0; i < 16; ++i) {
      const std::string pl = p + "lock" + std::to_string(i) + "_";
      jl.q_lock[i] = f[p + "q_lock"][i];
      sub[i] = FixtureChain<6>(f, pl);
      vemo::RrConsts& r = rr[i];
      for (std::size_t j = 0; j < 6; ++j) {
        r.alpha[j] = f[pl + "alpha"][j];
        r.a[j] = f[pl + "a"][j];
        r.d[j] = f[pl + "d"][j];
        r.theta_offset[j] = f[pl + "theta_offset"][j];
      }
      r.t_pre_inv = FixturePose4(f[pl + "t_pre_inv"]);
      r.t_post_inv = FixturePose4(f[pl + "t_post_inv"]);
      const auto& roles = f[pl + "roles"];
      r.linearity_joint = static_cast<std::int32_t>(roles[0]);
      r.left_bilinear = {static_cast<std::int32_t>(roles[1]), static_cast<std::int32_t>(roles[2])};
      r.right_bilinear = {static_cast<std::int32_t>(roles[3]), static_cast<std::int32_t>(roles[4])};
      r.drop_joint = static_cast<std::int32_t>(roles[5]);
      const auto& tensor = tensors[static_cast<std::size_t>(f[p + "tensor_of"][i])];
      coeffs[i] = [&tensor](const double* t12, vemo::rr_detail::Mat14x9& ps,
                            vemo::rr_detail::Mat14x9& pc, vemo::rr_detail::Mat14x9& po,
                            vemo::rr_detail::Mat14x8& qm) {
        vemo::rr_detail::PqCoeffs pq;
        vemo::rr_detail::rr_eval_coeffs(tensor, t12, pq);
        ps = pq.p_sin;
        pc = pq.p_cos;
        po = pq.p_one;
        qm = pq.q;
      };
      vemo::HpConsts& h = hp[i];
      const auto& tu = f[pl + "t_u"];
      const auto& tw = f[pl + "t_w_pre"];
      for (int k = 0; k < 2; ++k) {
        for (int r4 = 0; r4 < 4; ++r4) {
          for (int m = 0; m < 8; ++m) {
            const auto idx = static_cast<std::size_t>((r4 * 8 + m) * 2 + k);
            h.t_u[static_cast<std::size_t>(k)](r4, m) = tu[idx];
            h.t_w_pre[static_cast<std::size_t>(k)](r4, m) = tw[idx];
          }
        }
      }
      for (std::size_t j = 0; j < 5; ++j) {
        h.a[j + 1] = f[pl + "dh_a"][j];
        h.l[j + 1] = f[pl + "dh_l"][j];
      }
      for (std::size_t j = 0; j < 4; ++j) h.d[j + 2] = f[pl + "dh_d"][j];
      for (std::size_t j = 0; j < 6; ++j) h.theta_offset[j] = f[pl + "hp_theta_offset"][j];
      h.t_pre_inv = FixturePose4(f[pl + "hp_t_pre_inv"]);
      h.t_post_inv = FixturePose4(f[pl + "hp_t_post_inv"]);
      h.t_z_neg_d1 = FixturePose4(f[pl + "t_z_neg_d1"]);
      h.t_joint6_offset_inv = FixturePose4(f[pl + "t_joint6_offset_inv"]);
      h.right_parametric_var = static_cast<int>(f[p + "rpv"][0]);
    }
    const auto& q = f[p + "qs"];
    for (std::size_t k = 0; 7 * k < q.size(); ++k) {
      vemo::JointVec<7> v;
      for (int j = 0; j < 7; ++j) v[j] = q[7 * k + static_cast<std::size_t>(j)];
      qs.push_back(v);
    }
  }

  std::vector<vemo::Solution<7>> Rr(const vemo::Pose& T, const vemo::JointLimits<7>& lim,
                              const vemo::ArtifactParams<7>& p) const {
    return vemo::jointlock_artifact_solve<16>(c, jl, rr, coeffs, lim, T, p);
  }
  std::vector<vemo::Solution<7>> Hp(const vemo::Pose& T, const vemo::JointLimits<7>& lim,
                              const vemo::ArtifactParams<7>& p) const {
    return vemo::jointlock_hp_artifact_solve<16>(c, jl, hp, sub, lim, T, p);
  }
};

const Fixture& JointlockFixture() {
  static const Fixture f("jointlock.txt");
  return f;
}

int ConfigCount() { return static_cast<int>(JointlockFixture()["n_cfg"][0]); }

inline const Fixture& JointlockFixture() {
  static const Fixture f("jointlock.txt");
  return f;
}

inline int JointlockConfigCount() { return static_cast<int>(JointlockFixture()["n_cfg"][0]); }

}  // namespace vemo_test
