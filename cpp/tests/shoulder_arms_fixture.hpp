// The fixture of the spherical-shoulder tests that run on each test arm.
#pragma once

#include <gtest/gtest.h>

#include "spherical_shoulder_arms.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace vemo_test {

class ShoulderArms : public ::testing::TestWithParam<const char*> {
 protected:
  ShoulderArm arm = LoadShoulderArm(GetParam());
  vemo::Tolerances tol;
};

}  // namespace vemo_test
