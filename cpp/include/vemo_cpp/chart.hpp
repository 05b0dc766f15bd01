// The self-motion charts of seven-joint arms: what they share, the SRS
// charts (one per swivel branch) and the spherical-shoulder charts (eight
// slots per elbow arc of the seventh joint).
#pragma once

#include "vemo_cpp/chart/chart_common.hpp"
#include "vemo_cpp/chart/spherical_shoulder_charts.hpp"
#include "vemo_cpp/chart/srs_charts.hpp"
