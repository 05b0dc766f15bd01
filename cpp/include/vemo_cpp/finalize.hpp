// Options of a full solve and the finalisation pipeline that every full solve
// runs on its raw solutions.
#pragma once

#include <array>
#include <cstdint>

#include "vemo_cpp/fk.hpp"

namespace vemo {

// Joint limits; a limit applies only where `present` is set. Value
// initialisation gives zeros and no limit at all.
template <int N>
struct JointLimits {
  JointVec<N> lo = JointVec<N>::Zero();
  JointVec<N> hi = JointVec<N>::Zero();
  std::array<bool, N> present{};
};

// Distance from a seed: largest absolute joint difference, or their
// Euclidean norm.
enum class SeedMetric : std::int32_t {
  WrapLinf = 0,
  WrapL2 = 1,
};

// Options of a full solve, in the order the module fills them.
template <int N>
struct ArtifactParams {
  bool respect_limits = false;
  bool wrap_only = false;  // with respect_limits: wrap by whole turns, never drop
  bool has_seed = false;
  JointVec<N> q_seed = JointVec<N>::Zero();
  SeedMetric seed_metric = SeedMetric::WrapLinf;
  bool has_seed_tolerance = false;
  double seed_tolerance = 0.0;
  int max_solutions = -1;  // negative: no cap
  bool allow_rescue = false;
  int refinement_max_iters = 0;
  bool enumerate_windings = false;
};

}  // namespace vemo
