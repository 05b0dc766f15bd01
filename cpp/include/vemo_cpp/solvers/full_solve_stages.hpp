// The stage sequence that every full solve runs around its family's core
// solve: limits (with the family's in-limits search), rescue when nothing
// survived, then seed ordering, windings and the cap; and the seeded
// shortcut that some seven-joint solves take before it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "vemo_cpp/angles.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/pipeline/finalize_driver.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"
#include "vemo_cpp/rescue.hpp"

namespace vemo {
namespace detail {

// Hands the rescue's merged result on unchanged.
struct KeepRescued {
  template <int N>
  std::vector<Solution<N>> operator()(std::vector<Solution<N>> sols) const {
    return sols;
  }
};

// Lets the rescue run wherever it may: no family-specific knowledge of when
// it cannot change the outcome.
struct RescueMayHelp {
  template <int N>
  bool operator()(const std::optional<Solution<N>>&, bool) const {
    return false;
  }
};

// finalize_solutions, except that nothing is finalised to nothing without
// its set-up when no in-limits search could add solutions: every stage of
// the pipeline maps the solutions it is given.
template <int N>
std::vector<Solution<N>> finalize_unless_empty(
    std::vector<Solution<N>> sols, const JointConsts<N>& c, const JointLimits<N>& lim,
    const Pose& T, const ArtifactParams<N>& p,
    const std::function<std::vector<Solution<N>>()>& in_limits) {
  if (sols.empty() && !in_limits) return sols;
  return finalize_solutions<N>(std::move(sols), c, lim, T, p, in_limits);
}

// How far outside its limits, at every whole-turn shift, a value must lie
// for the limit stage to be certain to drop it: twice the widest band.
inline constexpr double kCertainlyOutside = 2.0 * kBandCap;

// Whether the limit stage can be certain to drop some value of a joint with
// these limits (see certainly_outside): not where a limit is non-finite or
// too large for exact shifts, nor for a revolute range about a turn wide or
// wider, which every value reaches within the margins by a whole turn.
inline bool limits_may_drop(JointType type, double lo, double hi) {
  if (!(std::abs(lo) <= 1e6) || !(std::abs(hi) <= 1e6)) return false;
  return type != JointType::Revolute ||
         hi - lo + 2.0 * kCertainlyOutside < detail::kTwoPi - 1e-9;
}

// Whether a value of a limited joint is certain to be dropped by the
// limit stage of the finalisation: farther than twice the widest band
// (kBandCap) outside the limits at every whole-turn shift of a revolute joint,
// or outside them as it is for a prismatic one. Anything non-finite or too
// large for exact shifts is left to the finalisation.
inline bool certainly_outside(JointType type, double q, double lo, double hi) {
  constexpr double kMargin = kCertainlyOutside;
  if (!limits_may_drop(type, lo, hi) || !(std::abs(q) <= 1e6)) return false;
  // Within the margins nothing is dropped: a revolute value's shift below
  // is then zero.
  if (q >= lo - kMargin && q <= hi + kMargin) return false;
  if (type != JointType::Revolute) return true;
  const double turn = detail::kTwoPi;
  // The shift of q at or just above lo - kMargin.
  const double v = q + std::ceil((lo - kMargin - q) / turn) * turn;
  return v - turn < lo - kMargin - 1e-9 && v > hi + kMargin + 1e-9;
}

// The solutions the limit stage could keep, in their order: a stage that
// would only drop the others costs their whole finalisation otherwise. Each
// joint's limits are read once: a value within their margins, the common
// case, is kept after two comparisons, and a joint whose test can never drop
// anything is not looked at.
template <int N>
void drop_certainly_outside(std::vector<Solution<N>>& sols, const JointConsts<N>& c,
                            const JointLimits<N>& lim) {
  if (sols.empty()) return;
  constexpr double kMargin = kCertainlyOutside;
  std::array<bool, N> tested;
  std::array<double, N> inside_lo, inside_hi;
  for (int i = 0; i < N; ++i) {
    tested[i] = lim.present[i] && limits_may_drop(c.type[i], lim.lo[i], lim.hi[i]);
    inside_lo[i] = lim.lo[i] - kMargin;
    inside_hi[i] = lim.hi[i] + kMargin;
  }
  std::size_t k = 0;
  for (std::size_t m = 0; m < sols.size(); ++m) {
    bool out = false;
    for (int i = 0; i < N && !out; ++i) {
      const double q = sols[m].q[i];
      out = tested[i] && !(q >= inside_lo[i] && q <= inside_hi[i]) &&
            certainly_outside(c.type[i], q, lim.lo[i], lim.hi[i]);
    }
    if (!out) sols[k++] = sols[m];
  }
  sols.resize(k);
}

// `core`(Tp, seed, limits) returns the raw solutions for the target Tp;
// `seed` points to the caller's seed or is null, and `limits` asks the core
// to slide roots on a continuum into the joint limits. `merge_rescued` takes
// the rescue's result before it is finalised (a family that merges its own
// duplicates passes its merge here). `in_limits` (may be empty) is the
// family's search for solutions inside the limits, run by the first
// finalisation when nothing survived them. `futile_rescue`(first, searched)
// is asked before the rescue runs, with the core's first raw solution for T
// (none when it found nothing) and whether `in_limits` ran; true skips the
// rescue, for a family that knows its search has already covered whatever
// the rescue could return.
template <int N, typename Core, typename MergeRescued = KeepRescued,
          typename FutileRescue = RescueMayHelp>
std::vector<Solution<N>> full_solve_stages(
    const Core& core, const JointConsts<N>& c, const JointLimits<N>& lim, const Pose& T,
    const ArtifactParams<N>& p, const MergeRescued& merge_rescued = {},
    const std::function<std::vector<Solution<N>>()>& in_limits = {},
    const FutileRescue& futile_rescue = {}) {
  // The first two finalisations apply the caller's limit mode only: no seed,
  // no windings, no cap.
  ArtifactParams<N> p_limits{};
  p_limits.max_solutions = -1;
  p_limits.allow_rescue = true;
  p_limits.respect_limits = p.respect_limits;
  p_limits.wrap_only = p.wrap_only;
  p_limits.refinement_max_iters = p.refinement_max_iters;

  const JointVec<N>* seed = p.has_seed ? &p.q_seed : nullptr;
  const bool slide_into_limits = p.respect_limits && !p.wrap_only;
  std::vector<Solution<N>> raw = core(T, seed, slide_into_limits);
  const std::optional<Solution<N>> first =
      raw.empty() ? std::nullopt : std::optional<Solution<N>>(raw.front());
  const bool no_limit = std::none_of(lim.present.begin(), lim.present.end(),
                                     [](bool present) { return present; });
  // In a limit mode, what the limits are certain to drop goes now.
  if (slide_into_limits && !no_limit) drop_certainly_outside<N>(raw, c, lim);
  bool searched = false;
  std::function<std::vector<Solution<N>>()> search;
  if (in_limits) {
    search = [&searched, &in_limits]() {
      searched = true;
      return in_limits();
    };
  }
  // Without any limit the first finalisation only canonicalises the
  // representatives, which the last one does again (a second pass changes
  // nothing), and drops nothing: it runs only where the in-limits search may.
  std::vector<Solution<N>> kept =
      no_limit && !raw.empty()
          ? std::move(raw)
          : finalize_unless_empty<N>(std::move(raw), c, lim, T, p_limits, search);

  // A NaN distance fails the reach gate.
  if (kept.empty() && p.allow_rescue && !futile_rescue(first, searched) &&
      within_reach<N>(c, T)) {
    // The rescue never sees the seed and never slides with regard to the
    // limits; the second finalisation limits its results instead and runs
    // no in-limits search.
    const auto raw = [&core](const Pose& Tp) { return core(Tp, nullptr, false); };
    kept = finalize_solutions<N>(
        merge_rescued(rescue_via_T_perturbation<N>(raw, c, T, RescueParams{})), c, lim, T,
        p_limits, {});
  }

  // The last finalisation does not limit again; windings only in a limit mode.
  ArtifactParams<N> p_seed = p;
  p_seed.respect_limits = false;
  p_seed.enumerate_windings = p.enumerate_windings && p.respect_limits;
  return finalize_unless_empty<N>(std::move(kept), c, lim, T, p_seed, {});
}

// The seeded shortcut, when one solution near a seed is asked for: damped
// Newton from the seed (within 0.5 rad of it in every joint), finalised with
// the caller's options. Empty when it does not apply or fails; the caller
// then runs the stages above.
template <int N>
std::vector<Solution<N>> seeded_fast_path(const JointConsts<N>& c, const JointLimits<N>& lim,
                                          const Pose& T, const ArtifactParams<N>& p) {
  if (!p.has_seed || p.max_solutions != 1) return {};
  const std::optional<Solution<N>> tracked = seeded_track<N>(c, p.q_seed, T, 1e-10, 20, 0.5);
  if (!tracked) return {};
  return finalize_solutions<N>({*tracked}, c, lim, T, p, {});
}

}  // namespace detail
}  // namespace vemo
