// The finalisation pipeline every full solve runs, stage after stage.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/pipeline/cut.hpp"
#include "vemo_cpp/pipeline/limits.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"
#include "vemo_cpp/pipeline/seed_order.hpp"
#include "vemo_cpp/pipeline/top_k.hpp"
#include "vemo_cpp/pipeline/windings.hpp"

namespace vemo {

namespace finalize_detail {

// Keeps a parameter out of template argument deduction, so that lambdas and
// nullptr can be passed where a std::function is expected.
template <typename T>
struct NonDeduced {
  using type = T;
};

}  // namespace finalize_detail

// The post-processing pipeline of every full solve: canonical cut values, limit
// wrapping and enforcement (with the solver's in-limits search when nothing
// survived), whole-turn moves towards a seed, winding enumeration, tolerance
// filter, nearest-to-seed order and the count cap. The fallback may be empty.
template <int N>
std::vector<Solution<N>> finalize_solutions(
    std::vector<Solution<N>> sols, const JointConsts<N>& consts, const JointLimits<N>& lim,
    const Pose& T, const ArtifactParams<N>& p,
    const typename finalize_detail::NonDeduced<std::function<std::vector<Solution<N>>()>>::type&
        in_limits_fallback) {
  const Remeasure<N> rm{&consts, &T};
  sols = canonicalize_representatives<N>(std::move(sols), consts, lim, rm);
  if (p.respect_limits) sols = wrap_to_limits<N>(std::move(sols), consts, lim, rm);
  if (p.respect_limits && !p.wrap_only) {
    sols = apply_respect_limits<N>(std::move(sols), lim, rm);
    if (sols.empty() && in_limits_fallback) {
      sols = wrap_to_limits<N>(in_limits_fallback(), consts, lim, rm);
    }
  }
  std::vector<WindingJoint> wind;
  if (p.enumerate_windings) wind = winding_joints<N>(consts, lim);
  const bool expanding = !wind.empty();
  if (p.has_seed) {
    sols = rewrap_to_seed<N>(std::move(sols), consts, lim, p.q_seed, expanding, rm);
    if (expanding) {
      if (p.has_seed_tolerance) {
        sols = expand_windings_within<N>(sols, wind, consts, lim, p.q_seed, p.seed_tolerance, rm);
      } else if (p.max_solutions < 0) {
        sols = expand_windings<N>(sols, wind, -1, rm);
      } else {
        sols = windings_topk<N>(sols, consts, lim, p.q_seed, p.seed_metric, p.max_solutions, rm);
      }
    }
    if (p.has_seed_tolerance) {
      sols = within_seed_tolerance<N>(sols, consts, lim, p.q_seed, p.seed_tolerance);
    }
    sols = nearest_to_seed<N>(std::move(sols), consts, lim, p.q_seed, p.seed_metric);
  } else if (expanding) {
    sols = expand_windings<N>(sols, wind, p.max_solutions, rm);
  }
  if (p.max_solutions >= 0 && sols.size() > static_cast<std::size_t>(p.max_solutions)) {
    sols.resize(static_cast<std::size_t>(p.max_solutions));
  }
  return sols;
}

}  // namespace vemo
