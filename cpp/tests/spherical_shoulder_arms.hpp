// The spherical-shoulder test arms and their coefficient matrices, as the
// test-side builder (tests/builders/spherical_shoulder.py) writes them.
#pragma once

#include <array>
#include <string>

#include "fixture.hpp"
#include "test_chains.hpp"
#include "vemo_cpp/solvers/spherical_shoulder.hpp"

namespace vemo_test {

// Pairs a seven-joint chain with the coefficient matrix stored for the same arm. The name given to
// the loader selects both from one fixture and stays in the struct.
struct ShoulderArm {
  std::string name;
  vemo::JointConsts<7> c;
  vemo::SphericalShoulderConsts sh;
};

// "spherical_wrist" or "offset_wrist".
inline ShoulderArm LoadShoulderArm(const std::string& name) {
  const Fixture fx("spherical_shoulder.txt");
  const FixtureArray& ax = fx[name + "_axes"];
  const FixtureArray& off = fx[name + "_offsets"];
  std::array<vemo::Vec3, 7> axes, offsets;
  for (std::size_t i = 0; i < 7; ++i) {
    axes[i] = vemo::Vec3(ax[3 * i], ax[3 * i + 1], ax[3 * i + 2]);
    offsets[i] = vemo::Vec3(off[3 * i], off[3 * i + 1], off[3 * i + 2]);
  }
  ShoulderArm arm;
  arm.name = name;
  // Each offset becomes the translation of its joint's t_left, and the tool becomes t_right of the
  // last joint.
  arm.c = PoeChain<7>(axes, offsets, vemo::Pose(fx[name + "_tool"].matrix()));
  arm.sh.coef = fx[name + "_coef"].matrix();
  return arm;
}

// Each entry has to match a record prefix in the fixture, since LoadShoulderArm builds its lookup
// keys from it.
inline const std::array<const char*, 2>& ShoulderArmNames() {
  static const std::array<const char*, 2> names{"spherical_wrist", "offset_wrist"};
  return names;
}

}  // namespace vemo_test
