// Options of a full solve and the finalisation pipeline every full solve runs:
// limit band, whole-turn placement, cut values, limits, seed ordering,
// windings, the k nearest windings and the driver. An umbrella: library
// headers include the pieces under pipeline/ instead.
#pragma once

#include "vemo_cpp/ik_types.hpp"
#include "vemo_cpp/pipeline/cut.hpp"
#include "vemo_cpp/pipeline/finalize_driver.hpp"
#include "vemo_cpp/pipeline/limits.hpp"
#include "vemo_cpp/pipeline/remeasure.hpp"
#include "vemo_cpp/pipeline/seed_order.hpp"
#include "vemo_cpp/pipeline/top_k.hpp"
#include "vemo_cpp/pipeline/turns.hpp"
#include "vemo_cpp/pipeline/windings.hpp"

#include "vemo_cpp/angles.hpp"

namespace vemo {
namespace finalize_detail {

// Old names of the angle constants and the wrap, kept while other headers
// move over to angles.hpp.
inline constexpr double kPi = detail::kPi;
inline constexpr double kTwoPi = detail::kTwoPi;
inline constexpr double kTwoPiError = detail::kTwoPiError;
inline double wrap_to_pi(double x) { return detail::wrap_angle(x); }

}  // namespace finalize_detail
}  // namespace vemo
