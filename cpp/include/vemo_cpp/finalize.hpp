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

