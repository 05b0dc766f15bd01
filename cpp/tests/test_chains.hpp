// Seeded random data and small test-side chain builders, shared by the tests
// and the benchmarks.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "vemo_cpp/fk.hpp"

namespace vemo_test {

using Rng = std::mt19937_64;

inline double Uniform(Rng& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

inline vemo::Vec3 RandomUnit(Rng& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  vemo::Vec3 v(n(rng), n(rng), n(rng));
  return v.normalized();
}

inline vemo::Mat3 RandomRotation(Rng& rng) {
  return Eigen::AngleAxisd(Uniform(rng, -M_PI, M_PI), RandomUnit(rng)).toRotationMatrix();
}

inline vemo::Pose RandomPose(Rng& rng, double reach = 1.0) {
  vemo::Pose T = vemo::Pose::Identity();
  T.block<3, 3>(0, 0) = RandomRotation(rng);
  for (int i = 0; i < 3; ++i) T(i, 3) = Uniform(rng, -reach, reach);
  return T;
}

inline vemo::Pose Translation(double x, double y, double z) {
  vemo::Pose T = vemo::Pose::Identity();
  T(0, 3) = x;
  T(1, 3) = y;
  T(2, 3) = z;
  return T;
}

template <int N>
vemo::JointVec<N> RandomQ(Rng& rng, double span = M_PI) {
  vemo::JointVec<N> q;
  for (int i = 0; i < N; ++i) q[i] = Uniform(rng, -span, span);
  return q;
}

// A random chain of revolute joints with rotated fixed transforms.
template <int N>
vemo::JointConsts<N> RandomChain(Rng& rng) {
  vemo::JointConsts<N> c;
  for (int i = 0; i < N; ++i) {
    c.axis[i] = RandomUnit(rng);
    c.t_left[i] = RandomPose(rng, 0.3);
    c.t_right[i] = RandomPose(rng, 0.3);
    c.type[i] = vemo::JointType::Revolute;
  }
  return c;
}

// A random chain, a target reached at random joint values q0 (each within
// +-span) and a start configuration q0 perturbed by up to +-perturbation per
// joint: the set-up of refinement and projection benchmarks.
template <int N>
struct PerturbedProblem {
  vemo::JointConsts<N> c;
  vemo::JointVec<N> q0;
  vemo::JointVec<N> seed;
  vemo::Pose target;
};

template <int N>
std::vector<PerturbedProblem<N>> PerturbedProblems(Rng& rng, int count, double perturbation,
                                                   double span = M_PI) {
  std::vector<PerturbedProblem<N>> out;
  for (int k = 0; k < count; ++k) {
    PerturbedProblem<N> p;
    p.c = RandomChain<N>(rng);
    p.q0 = RandomQ<N>(rng, span);
    p.target = vemo::fk<N>(p.c, p.q0);
    p.seed = p.q0;
    for (int i = 0; i < N; ++i) p.seed[i] += Uniform(rng, -perturbation, perturbation);
    out.push_back(p);
  }
  return out;
}

// A chain in product-of-exponentials form: identity rotations in every
// t_left and t_right, link offsets in the t_left translations.
template <int N>
vemo::JointConsts<N> PoeChain(const std::array<vemo::Vec3, N>& axes,
                              const std::array<vemo::Vec3, N>& offsets,
                              const vemo::Pose& tool = vemo::Pose::Identity()) {
  vemo::JointConsts<N> c;
  for (int i = 0; i < N; ++i) {
    c.axis[i] = axes[i];
    c.t_left[i] = Translation(offsets[i].x(), offsets[i].y(), offsets[i].z());
    c.t_right[i] = vemo::Pose::Identity();
    c.type[i] = vemo::JointType::Revolute;
  }
  c.t_right[N - 1] = tool;
  return c;
}


// Six-joint arms in product-of-exponentials form (pure-translation t_left,
// identity t_right apart from the tool), used by the closed-form tests.

// UR-like arm: joints 2, 3 and 4 parallel; base axis vertical.
inline vemo::JointConsts<6> UrLikeArm(bool reverse_trio_tail = false) {
  using vemo::Vec3;
  const double s = reverse_trio_tail ? -1.0 : 1.0;
  const double d1 = 0.1625, a2 = 0.425, a3 = 0.3922, d4 = 0.1333, d5 = 0.0997, d6 = 0.0996;
  vemo::Pose tool = Translation(0.0, d6, 0.0);
  tool.block<3, 3>(0, 0) = Eigen::AngleAxisd(-M_PI / 2, Vec3::UnitX()).toRotationMatrix();
  return PoeChain<6>({Vec3::UnitZ(), Vec3::UnitY(), s * Vec3::UnitY(), s * Vec3::UnitY(),
                      -Vec3::UnitZ(), Vec3::UnitY()},
                     {Vec3::Zero(), Vec3(0, 0, d1), Vec3(a2, 0, 0), Vec3(a3, 0, 0), Vec3(0, d4, 0),
                      Vec3(0, 0, -d5)},
                     tool);
}

// Industrial arm: vertical base axis, joints 2 and 3 parallel, spherical
// wrist (axes 4, 5 and 6 meet at the wrist centre), shoulder and elbow
// offsets; `lateral` adds an offset along the parallel axes.
inline vemo::JointConsts<6> IndustrialArm(double lateral = 0.0) {
  using vemo::Vec3;
  vemo::Pose tool = Translation(0.1, 0.0, 0.0);
  tool.block<3, 3>(0, 0) = Eigen::AngleAxisd(M_PI / 2, Vec3::UnitY()).toRotationMatrix();
  return PoeChain<6>({Vec3::UnitZ(), Vec3::UnitY(), Vec3::UnitY(), Vec3::UnitX(), Vec3::UnitY(),
                      Vec3::UnitX()},
                     {Vec3(0, 0, 0.1), Vec3(0.15, lateral, 0.35), Vec3(0, 0, 0.6), Vec3(0.3, 0, 0.12),
                      Vec3(0.34, 0, 0), Vec3::Zero()},
                     tool);
}

}  // namespace vemo_test
