// Seeded random data and small test-side chain builders, shared by the tests
// and the benchmarks.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vemo_cpp/fk.hpp"

namespace vemo_test {

// The tests' constants: one pi (M_PI is POSIX, not standard C++), a whole
// turn, infinity and a quiet NaN.
inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kTwoPi = 2 * kPi;
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Rng = std::mt19937_64;

inline double Uniform(Rng& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// The order in which function arguments are evaluated is unspecified (clang
// goes left to right, g++ mostly right to left), so every draw here is its own
// statement: both compilers then build the same data from the same seed.
inline vemo::Vec3 RandomUnit(Rng& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  const double x = n(rng);
  const double y = n(rng);
  const double z = n(rng);
  return vemo::Vec3(x, y, z).normalized();
}

// A random direction scaled to a length drawn from [lo, hi).
inline vemo::Vec3 RandomVector(Rng& rng, double lo, double hi) {
  const vemo::Vec3 u = RandomUnit(rng);
  return u * Uniform(rng, lo, hi);
}

inline vemo::Mat3 RandomRotation(Rng& rng) {
  const double angle = Uniform(rng, -kPi, kPi);
  const vemo::Vec3 axis = RandomUnit(rng);
  return Eigen::AngleAxisd(angle, axis).toRotationMatrix();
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
vemo::JointVec<N> RandomQ(Rng& rng, double span = kPi) {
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
                                                   double span = kPi) {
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
  tool.block<3, 3>(0, 0) = Eigen::AngleAxisd(-kPi / 2, Vec3::UnitX()).toRotationMatrix();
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
  tool.block<3, 3>(0, 0) = Eigen::AngleAxisd(kPi / 2, Vec3::UnitY()).toRotationMatrix();
  return PoeChain<6>({Vec3::UnitZ(), Vec3::UnitY(), Vec3::UnitY(), Vec3::UnitX(), Vec3::UnitY(),
                      Vec3::UnitX()},
                     {Vec3(0, 0, 0.1), Vec3(0.15, lateral, 0.35), Vec3(0, 0, 0.6), Vec3(0.3, 0, 0.12),
                      Vec3(0.34, 0, 0), Vec3::Zero()},
                     tool);
}

// One link of a standard Denavit-Hartenberg table: the link transform is
// Rz(theta_offset) Tz(d) Tx(a) Rx(alpha), the joint turning about the z axis
// before it.
struct DhLink {
  double d, a, alpha, theta_offset;
};

inline vemo::Pose DhLinkTransform(const DhLink& l) {
  using vemo::Vec3;
  vemo::Pose R = vemo::Pose::Identity();
  R.block<3, 3>(0, 0) = Eigen::AngleAxisd(l.theta_offset, Vec3::UnitZ()).toRotationMatrix();
  vemo::Pose A = vemo::Pose::Identity();
  A.block<3, 3>(0, 0) = Eigen::AngleAxisd(l.alpha, Vec3::UnitX()).toRotationMatrix();
  return R * Translation(0.0, 0.0, l.d) * Translation(l.a, 0.0, 0.0) * A;
}

// A six-joint chain from a DH table, every axis z. With `links_in_left` the
// link transform of joint i is the t_left of joint i + 1 (the last one the
// tool transform t_right[5]); otherwise each link transform is its joint's
// t_right and every t_left is the identity.
inline vemo::JointConsts<6> DhChain(const std::array<DhLink, 6>& links, bool links_in_left) {
  vemo::JointConsts<6> c;
  for (int i = 0; i < 6; ++i) {
    c.axis[i] = vemo::Vec3::UnitZ();
    c.type[i] = vemo::JointType::Revolute;
    c.t_left[i] = vemo::Pose::Identity();
    c.t_right[i] = vemo::Pose::Identity();
  }
  for (int i = 0; i < 6; ++i) {
    const vemo::Pose A = DhLinkTransform(links[static_cast<std::size_t>(i)]);
    if (!links_in_left) {
      c.t_right[i] = A;
    } else if (i < 5) {
      c.t_left[i + 1] = A;
    } else {
      c.t_right[5] = A;
    }
  }
  return c;
}

// UR5e from its DH table (joints 2, 3 and 4 parallel).
inline std::array<DhLink, 6> Ur5eDh() {
  return {{{0.1625, 0.0, kPi / 2, 0.0},
           {0.0, -0.425, 0.0, 0.0},
           {0.0, -0.3922, 0.0, 0.0},
           {0.1333, 0.0, kPi / 2, 0.0},
           {0.0997, 0.0, -kPi / 2, 0.0},
           {0.0996, 0.0, 0.0, 0.0}}};
}

// The same UR5e in product-of-exponentials form, axes and joint points at
// zero worked out by hand from the DH frames.
inline vemo::JointConsts<6> Ur5ePoe() {
  using vemo::Vec3;
  vemo::Pose tool = Translation(0.0, -0.0996, 0.0);
  tool.block<3, 3>(0, 0) = Eigen::AngleAxisd(kPi / 2, Vec3::UnitX()).toRotationMatrix();
  return PoeChain<6>({Vec3::UnitZ(), -Vec3::UnitY(), -Vec3::UnitY(), -Vec3::UnitY(),
                      -Vec3::UnitZ(), -Vec3::UnitY()},
                     {Vec3::Zero(), Vec3(0, 0, 0.1625), Vec3(-0.425, 0, 0), Vec3(-0.3922, 0, 0),
                      Vec3(0, -0.1333, 0), Vec3(0, 0, -0.0997)},
                     tool);
}

// An IRB2400-like arm from its DH table (joints 2 and 3 parallel, spherical
// wrist, joint 2 offset by -pi/2).
inline std::array<DhLink, 6> Irb2400LikeDh() {
  return {{{0.615, 0.1, -kPi / 2, 0.0},
           {0.0, 0.705, 0.0, -kPi / 2},
           {0.0, 0.135, -kPi / 2, 0.0},
           {0.755, 0.0, kPi / 2, 0.0},
           {0.0, 0.0, -kPi / 2, 0.0},
           {0.085, 0.0, 0.0, 0.0}}};
}

// The same arm in product-of-exponentials form, worked out by hand.
inline vemo::JointConsts<6> Irb2400LikePoe() {
  using vemo::Vec3;
  vemo::Pose tool = Translation(0.085, 0.0, 0.0);
  tool.block<3, 3>(0, 0) << 0, 0, 1, 0, -1, 0, 1, 0, 0;
  return PoeChain<6>({Vec3::UnitZ(), Vec3::UnitY(), Vec3::UnitY(), Vec3::UnitX(), Vec3::UnitY(),
                      Vec3::UnitX()},
                     {Vec3::Zero(), Vec3(0.1, 0, 0.615), Vec3(0, 0, 0.705), Vec3(0, 0, 0.135),
                      Vec3(0.755, 0, 0), Vec3::Zero()},
                     tool);
}

// The same arm with its frames moved: joint i's frame turned by a random
// rotation (its axis expressed in the turned frame) and a random rigid
// transform passed from each t_right to the next t_left. Forward kinematics
// is unchanged for every joint vector.
inline vemo::JointConsts<6> WithRandomFrames(vemo::JointConsts<6> c, Rng& rng) {
  for (int i = 0; i < 6; ++i) {
    vemo::Pose Y = vemo::Pose::Identity();
    Y.block<3, 3>(0, 0) = RandomRotation(rng);
    c.t_left[i] = c.t_left[i] * Y;
    c.axis[i] = Y.block<3, 3>(0, 0).transpose() * c.axis[i];
    c.t_right[i] = Y.inverse() * c.t_right[i];
  }
  for (int i = 0; i < 5; ++i) {
    const vemo::Pose X = RandomPose(rng, 0.3);
    c.t_right[i] = c.t_right[i] * X;
    c.t_left[i + 1] = X.inverse() * c.t_left[i + 1];
  }
  return c;
}

// Forward kinematics written out independently of the library: the product of
// t_left, the rotation about the axis (or translation along it) and t_right.
template <int N>
vemo::Pose IndependentFk(const vemo::JointConsts<N>& c, const vemo::JointVec<N>& q) {
  vemo::Pose T = vemo::Pose::Identity();
  for (int i = 0; i < N; ++i) {
    vemo::Pose m = vemo::Pose::Identity();
    if (c.type[i] == vemo::JointType::Revolute) {
      m.template block<3, 3>(0, 0) =
          Eigen::AngleAxisd(q[i], c.axis[i].normalized()).toRotationMatrix();
    } else {
      m.template block<3, 1>(0, 3) = q[i] * c.axis[i].normalized();
    }
    T = T * c.t_left[i] * m * c.t_right[i];
  }
  return T;
}

}  // namespace vemo_test
