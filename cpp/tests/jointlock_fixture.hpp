// The seven-joint arm of tests/builders/gen_jointlock.py (file
// jointlock.txt) locked at one joint, with the Husty-Pfurner and
// Raghavan-Roth constants of its 16 sub-chains, for the tests and benchmarks
// of the joint-lock solves.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "hp_fixture.hpp"
#include "rr_arms.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/jointlock_seven_r.hpp"

namespace vemo_test {

// Everything both joint-lock solves take for one locked configuration.
struct LockedArm {
  vemo::JointConsts<7> c;
  vemo::JointlockConsts<16> jl;
  std::array<vemo::HpConsts, 16> hp;
  std::array<vemo::JointConsts<6>, 16> sub;
  std::array<vemo::RrConsts, 16> rr;
  // Filled completely before coeffs takes any address: a later push_back could reallocate the
  // vector and leave those pointers dangling. Several locks may share one tensor.
  std::vector<vemo::rr_detail::RrCoeffTensor> tensors;
  std::array<vemo::RrCoeffFn, 16> coeffs;  // lock i evaluates its tensor
  std::vector<vemo::JointVec<7>> qs;

  // Declaring this also suppresses the implicit move operations, so an arm has to be constructed
  // where it will live.
  LockedArm(const LockedArm&) = delete;  // the callbacks point into tensors
  LockedArm(const Fixture& f, int cfg) {
    const auto& axes = f["axes"];
    for (std::size_t i = 0; i < 7; ++i) {
      // Axes are stored as consecutive triples and transforms as blocks of 16 numbers: joint 2
      // reads its axis from index 6 and its poses from offset 32.
      c.axis[i] = vemo::Vec3(axes[3 * i], axes[3 * i + 1], axes[3 * i + 2]);
      c.t_left[i] = FixturePose(f["t_left"], 16 * i);
      c.t_right[i] = FixturePose(f["t_right"], 16 * i);
      c.type[i] = vemo::JointType::Revolute;
    }
    const std::string p = "cfg" + std::to_string(cfg) + "_";
    jl.lock_idx = static_cast<std::int32_t>(f[p + "lock_idx"][0]);
    const int n_tensor = static_cast<int>(f[p + "n_tensor"][0]);
    for (int t = 0; t < n_tensor; ++t) {
      tensors.push_back(LoadRrTensor(f, p + "tensor" + std::to_string(t) + "_"));
    }
    for (std::size_t i = 0; i < 16; ++i) {
      // Record names nest: configuration 2 with lock 5 gives cfg2_lock5_, followed by hp_ or rr_
      // for the two sets of constants.
      const std::string pl = p + "lock" + std::to_string(i) + "_";
      jl.q_lock[i] = f[p + "q_lock"][i];
      const HpArm h = LoadHpArm(f, pl + "hp_");
      sub[i] = h.c;
      hp[i] = h.hp;
      rr[i] = LoadRrConsts(f, pl + "rr_");
      // The tensor_of entry has to lie below n_tensor, because the subscript is unchecked.
      coeffs[i] = TensorCoeffs{&tensors[static_cast<std::size_t>(f[p + "tensor_of"][i])]};
    }
    const auto& q = f[p + "qs"];
    // Joint vectors lie end to end, so 14 values give two and an empty record gives none; the
    // length has to be a multiple of 7.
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
  // Shares the chain and lock values with Rr, but passes hp and sub where Rr passes rr and coeffs.
  std::vector<vemo::Solution<7>> Hp(const vemo::Pose& T, const vemo::JointLimits<7>& lim,
                                    const vemo::ArtifactParams<7>& p) const {
    return vemo::jointlock_hp_artifact_solve<16>(c, jl, hp, sub, lim, T, p);
  }
};

inline const Fixture& JointlockFixture() {
  // Constructed on the first call and kept until exit, so returned references stay valid.
  static const Fixture f("jointlock.txt");
  return f;
}

inline int JointlockConfigCount() { return static_cast<int>(JointlockFixture()["n_cfg"][0]); }

}  // namespace vemo_test
