// The seven-joint finalisation and the rescue's polish, which the joint-lock
// solves (jointlock_py.cpp, in the general six-joint group: they solve
// locked six-joint chains) and the seven-joint solves of the seven group
// both run. jointlock_py.cpp includes this header and only calls them;
// seven_joint_instances.cpp, in the seven group, instantiates them once, so
// that the whole finalisation chain under them (remeasurement, limits,
// windings, seed order) is compiled once instead of in both groups.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/pipeline/finalize_driver.hpp"
#include "vemo_cpp/rescue.hpp"

#define VEMO_PY_FINALIZE_SOLUTIONS(N)                                                      \
  template std::vector<vemo::Solution<N>> vemo::finalize_solutions<N>(                     \
      std::vector<vemo::Solution<N>>, const vemo::JointConsts<N>&,                         \
      const vemo::JointLimits<N>&, const vemo::Pose&, const vemo::ArtifactParams<N>&,      \
      const std::function<std::vector<vemo::Solution<N>>()>&);
#define VEMO_PY_RESCUE_POLISH(N)                                                           \
  template std::optional<std::pair<vemo::JointVec<N>, double>>                             \
  vemo::rescue_detail::polish<N>(const vemo::JointConsts<N>&, const vemo::JointVec<N>&,    \
                                 const vemo::Pose&, double, double, int, bool);

// Declarations only, as in eigen_instances.hpp.
extern VEMO_PY_FINALIZE_SOLUTIONS(7)
extern VEMO_PY_RESCUE_POLISH(7)
