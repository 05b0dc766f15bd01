// Seven-joint arms solved by holding one joint at 16 values: each locked
// six-joint sub-chain is solved by a general six-joint core (Raghavan-Roth or
// Husty-Pfurner), its roots are lifted back and re-checked on the full chain.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vemo_cpp/dedup.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/parallel.hpp"
#include "vemo_cpp/solvers/full_solve_stages.hpp"
#include "vemo_cpp/solvers/general_6r.hpp"
#include "vemo_cpp/solvers/husty_pfurner.hpp"

namespace vemo {

// The locked joint of a seven-joint arm and the values it is held at; lock i
// solves the sub-chain with joint lock_idx fixed at q_lock[i].
template <int NSamples>
struct JointlockConsts {
  std::int32_t lock_idx = 0;  // 0..6, checked by the caller
  std::array<double, NSamples> q_lock{};
};

namespace jointlock_detail {

// A lifted root is kept when its seven-joint residual is at most this.
inline constexpr double kLockResidual = 1e-5;
// Joint gap below which two seven-joint solutions are one.
inline constexpr double kMergeGate = 1e-3;

// Merges solutions closer than atol in every joint (revolute differences
// wrapped into [-pi, pi), prismatic ones plain). A solution close to a kept
// one replaces the first such entry in place when its residual is strictly
// smaller and is dropped otherwise; the rest is appended in order.
// (The largest gap is compared, so a NaN joint gap is passed over.)
inline std::vector<Solution<7>> dedup7(const std::vector<Solution<7>>& cands, double atol,
                                       const std::array<JointType, 7>& type) {
  std::vector<Solution<7>> out = cands;
  merge_solutions<7>(
      out,
      [&](const Solution<7>& s, const Solution<7>& e) {
        double gap = 0.0;
        for (std::size_t i = 0; i < 7; ++i) {
          const int k = static_cast<int>(i);
          gap = std::max(gap, std::abs(detail::joint_gap(type[i], s.q[k] - e.q[k])));
        }
        return gap < atol;
      },
      MergeKeep::LowerResidual);
  return out;
}

// A chain whose every field is zero: zero axes, zero matrices, all revolute.
inline JointConsts<6> zero_chain() {
  JointConsts<6> z;
  for (std::size_t i = 0; i < 6; ++i) {
    z.axis[i] = Vec3::Zero();
    z.t_left[i] = Pose::Zero();
    z.t_right[i] = Pose::Zero();
    z.type[i] = JointType::Revolute;
  }
  return z;
}

// Limits of the six unlocked joints, in chain order.
inline JointLimits<6> sub_limits(const JointLimits<7>& lim, int lock_idx) {
  JointLimits<6> out{};
  int k = 0;
  for (int j = 0; j < 7; ++j) {
    if (j == lock_idx) continue;
    out.lo[k] = lim.lo[j];
    out.hi[k] = lim.hi[j];
    out.present[static_cast<std::size_t>(k)] = lim.present[static_cast<std::size_t>(j)];
    ++k;
  }
  return out;
}

// The seven joint values of a sub-chain root: the locked value at lock_idx,
// the six sub-chain values in order around it.
inline JointVec<7> lift(const JointVec<6>& q6, int lock_idx, double q_lock) {
  JointVec<7> q = JointVec<7>::Zero();
  int j = 0;
  for (int k = 0; k < 7; ++k) q[k] = k == lock_idx ? q_lock : q6[j++];
  return q;
}

// Appends to `out` every root of `sub` that, lifted, reaches tp on the
// seven-joint chain, with that residual and the six-joint marker. A residual
// that is not a number never passes.
inline void lift_lock(const std::vector<Solution<6>>& sub, int lock_idx, double q_lock,
                      const JointConsts<7>& c, const Pose& tp, std::vector<Solution<7>>& out) {
  for (const Solution<6>& s6 : sub) {
    Solution<7> s7;
    s7.q = lift(s6.q, lock_idx, q_lock);
    s7.fk_residual = (fk<7>(c, s7.q) - tp).norm();
    if (!(s7.fk_residual <= kLockResidual)) continue;
    s7.refinement = s6.refinement;
    out.push_back(s7);
  }
}

// The locked solve of both variants: solve6(i, tp) returns the roots of
// sub-chain i for tp. The locks fan out over the worker threads, each
// writing its own slot; the slots are joined in lock order and merged, so
// the result does not depend on scheduling. An exception of solve6 reaches
// the caller after the joins.
template <int NSamples, typename Solve6>
std::vector<Solution<7>> locked_solve(const Solve6& solve6, const JointConsts<7>& c,
                                      const JointlockConsts<NSamples>& jl, const Pose& tp) {
  std::array<std::vector<Solution<7>>, NSamples> per;
  parallel_for(
      static_cast<std::uint64_t>(NSamples),
      [&](std::uint64_t i) {
        const std::size_t k = static_cast<std::size_t>(i);
        lift_lock(solve6(k, tp), jl.lock_idx, jl.q_lock[k], c, tp, per[k]);
      },
      2);
  std::size_t n = 0;
  for (const auto& v : per) n += v.size();
  std::vector<Solution<7>> all;
  all.reserve(n);
  for (const auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return dedup7(all, kMergeGate, c.type);
}

// Full solve around a locked solve `core`(Tp): no seed reaches the core and
// there is no in-limits search; the rescue's result is merged like the
// core's before it is finalised.
template <typename Core>
std::vector<Solution<7>> full_solve(const Core& core, const JointConsts<7>& c,
                                    const JointLimits<7>& lim, const Pose& T,
                                    const ArtifactParams<7>& p) {
  const auto staged = [&core](const Pose& Tp, const JointVec<7>* /*seed*/, bool /*limits*/) {
    return core(Tp);
  };
  const auto merge = [&c](const std::vector<Solution<7>>& rescued) {
    return dedup7(rescued, kMergeGate, c.type);
  };
  return detail::full_solve_stages<7>(staged, c, lim, T, p, merge);
}

}  // namespace jointlock_detail

// Joint-lock solve with Raghavan-Roth sub-chains: lock i solves the six
// unlocked joints with the DH constants rr[i] and the coefficient callback
// coeffs[i] (called from worker threads, also concurrently for one lock
// inside the rescue). With status_out, (*status_out)[i] is the status of
// lock i's elimination on the caller's target (RrStatus); when any lock's is
// not Ok the result is empty and no rescue runs, since the other locks alone
// would give only part of the self-motion.
template <int NSamples, typename CoeffFns>
std::vector<Solution<7>> jointlock_artifact_solve(
    const JointConsts<7>& c, const JointlockConsts<NSamples>& jl,
    const std::array<RrConsts, NSamples>& rr, const CoeffFns& coeffs, const JointLimits<7>& lim,
    const Pose& T, const ArtifactParams<7>& p,
    std::array<RrStatus, NSamples>* status_out = nullptr) {
  // Written by the first core call (the caller's target, before any rescue
  // worker starts); later calls only read it.
  std::array<RrStatus, NSamples> first_status{};
  bool first_call = true;
  bool refused = false;
  const auto core = [&](const Pose& tp) {
    if (refused) return std::vector<Solution<7>>{};
    // Stands in for the sub-chain, which this variant never receives. With
    // refinement off, DH polishing and no free-joint flags the six-joint core
    // reads it only in its closing same-root merge, where a zero chain never
    // matches, so every accepted root comes back and dedup7 merges them.
    static const JointConsts<6> kNoRefineConsts = jointlock_detail::zero_chain();
    const JointLimits<6> sub_lim = jointlock_detail::sub_limits(lim, jl.lock_idx);
    std::array<RrStatus, NSamples> st{};  // lock i writes only st[i]
    const auto solve6 = [&](std::size_t i, const Pose& t) {
      return general_6r_core(kNoRefineConsts, rr[i], coeffs[i], t, jointlock_detail::kLockResidual,
                             jointlock_detail::kMergeGate, false, 15, RrPolish::Dh, sub_lim,
                             nullptr, &st[i]);
    };
    std::vector<Solution<7>> sols = jointlock_detail::locked_solve<NSamples>(solve6, c, jl, tp);
    if (first_call) {
      first_call = false;
      first_status = st;
      for (const RrStatus s : st) refused = refused || s != RrStatus::Ok;
      if (refused) sols.clear();
    }
    return sols;
  };
  std::vector<Solution<7>> out = jointlock_detail::full_solve(core, c, lim, T, p);
  if (status_out != nullptr) *status_out = first_status;
  if (refused) out.clear();
  return out;
}

// Joint-lock solve with Husty-Pfurner sub-chains: lock i solves the chain
// sub[i] (the arm without the locked joint, held at q_lock[i]; its joints are
// the unlocked joints in chain order) with the constants hp[i].
// With `status`, the first lock whose constants the method cannot solve
// (hp_geometry) is reported there before any work and nothing is returned.
template <int NSamples>
std::vector<Solution<7>> jointlock_hp_artifact_solve(
    const JointConsts<7>& c, const JointlockConsts<NSamples>& jl,
    const std::array<HpConsts, NSamples>& hp, const std::array<JointConsts<6>, NSamples>& sub,
    const JointLimits<7>& lim, const Pose& T, const ArtifactParams<7>& p,
    HpStatus* status = nullptr) {
  for (const HpConsts& h : hp) {
    const HpStatus geo = hp_geometry(h);
    if (status != nullptr) *status = geo;
    if (geo != HpStatus::Ok) return {};
  }
  const auto core = [&](const Pose& tp) {
    const auto solve6 = [&](std::size_t i, const Pose& t) {
      return hp_core(sub[i], hp[i], t, p.refinement_max_iters);
    };
    return jointlock_detail::locked_solve<NSamples>(solve6, c, jl, tp);
  };
  return jointlock_detail::full_solve(core, c, lim, T, p);
}

}  // namespace vemo
