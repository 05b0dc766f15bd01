// Checks shared by the closed-form tests: an arm written in several forms
// with the same forward kinematics (DH tables, turned frames, scaled axes)
// must give the same solutions as its product-of-exponentials form.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "multistart.hpp"
#include "test_chains.hpp"
#include "test_util.hpp"
#include "vemo_cpp/fk.hpp"

namespace vemo_test {

struct ChainForm {
  const char* name;
  vemo::JointConsts<6> c;
};

// `solve`(c, T) is a closed form without refinement. On `poses` random poses
// of `poe` the solutions for every form are the same set, reach the pose
// without refinement and hold the generating configuration. Most random
// poses of the arms used have all eight.
template <typename Solve>
void ExpectSameSolutionsInEveryForm(const Solve& solve, const vemo::JointConsts<6>& poe,
                                    const std::vector<ChainForm>& forms, Rng& rng, int poses) {
  for (const auto& form : forms) {
    for (int n = 0; n < 5; ++n) {
      const vemo::JointVec<6> q = RandomQ<6>(rng);
      ASSERT_TRUE(Near(vemo::fk<6>(form.c, q), vemo::fk<6>(poe, q), 1e-12))
          << form.name << " q=" << Str(q);
    }
  }
  int eight = 0;
  for (int n = 0; n < poses; ++n) {
    const vemo::JointVec<6> q = RandomQ<6>(rng);
    const vemo::Pose T = vemo::fk<6>(poe, q);
    SCOPED_TRACE("q = " + Str(q));
    const auto ref = solve(poe, T);
    ASSERT_TRUE(ContainsModTurns<6>(poe, Qs<6>(ref), q, 1e-6));
    eight += ref.size() == 8;
    for (const auto& form : forms) {
      SCOPED_TRACE(form.name);
      const auto sols = solve(form.c, T);
      EXPECT_TRUE(AllReachAndDistinct(form.c, T, sols));
      EXPECT_TRUE(SameSolutionSet(poe, ref, sols, 1e-9));
      for (const auto& s : sols) EXPECT_EQ(s.refinement, vemo::Refinement::None);
    }
  }
  EXPECT_GT(eight, poses / 2);
}

// `flagged`(c, T, q_free, &flags) is a flagged closed form with refinement,
// `full`(c, T) the family's full solve. At locked wrists (every other pose
// has joint 5 at 0) and regular ones, `other` gives the solutions and flags
// of `poe`, and the full solve agrees without needing the rescue. Locked
// wrists are ill-conditioned: rounding moves their roots by more than at
// regular poses, hence the looser comparison.
template <typename Flagged, typename Full>
void ExpectSameLockedAndFullSolutions(const Flagged& flagged, const Full& full,
                                      const vemo::JointConsts<6>& poe,
                                      const vemo::JointConsts<6>& other, Rng& rng, int poses) {
  for (int n = 0; n < poses; ++n) {
    vemo::JointVec<6> q = RandomQ<6>(rng);
    if (n % 2 == 0) q[4] = 0.0;
    const vemo::Pose T = vemo::fk<6>(poe, q);
    SCOPED_TRACE("q = " + Str(q));
    std::vector<int> f_poe, f_other;
    const auto a = flagged(poe, T, 0.5, &f_poe);
    const auto b = flagged(other, T, 0.5, &f_other);
    EXPECT_TRUE(AllReachAndDistinct(other, T, b));
    EXPECT_TRUE(SameSolutionSet(poe, a, b, 1e-6));
    // The same roots carry the same flags (their order may differ).
    ASSERT_EQ(f_poe.empty(), f_other.empty());
    for (std::size_t i = 0; i < f_other.size(); ++i) {
      for (std::size_t j = 0; j < a.size(); ++j) {
        if (SameModTurns<6>(poe, a[j].q, b[i].q, 1e-6)) {
          EXPECT_EQ(f_other[i], f_poe[j]) << Str(b[i].q);
        }
      }
    }
    const auto sols = full(other, T);
    EXPECT_FALSE(sols.empty());
    EXPECT_TRUE(SameSolutionSet(poe, full(poe, T), sols, 1e-6));
    for (const auto& s : sols) {
      EXPECT_LE((vemo::fk<6>(other, s.q) - T).norm(), 1e-7) << Str(s.q);
      EXPECT_NE(s.refinement, vemo::Refinement::Rescue) << Str(s.q);
    }
  }
}

// Axes of any finite non-zero length, far beyond where their squared norm
// over- or underflows, give the solutions of their unit form. Subnormal
// lengths keep a direction exactly only along a coordinate axis, so they
// scale `axis_aligned` instead of `general`.
template <typename Solve>
void ExpectUnitSolutionsForScaledAxes(const Solve& solve, const vemo::JointConsts<6>& general,
                                      const vemo::JointConsts<6>& axis_aligned, Rng& rng) {
  for (const double s : {1e155, 1e-158, 1e300, 1e-300, 1e308, 1e-320}) {
    const vemo::JointConsts<6>& base = s < 1e-310 ? axis_aligned : general;
    vemo::JointConsts<6> scaled = base;
    for (int i = 0; i < 6; ++i) scaled.axis[i] = s * base.axis[i];
    for (int n = 0; n < 10; ++n) {
      const vemo::JointVec<6> q = RandomQ<6>(rng);
      const vemo::Pose T = vemo::fk<6>(base, q);
      SCOPED_TRACE("scale " + std::to_string(s) + ", q = " + Str(q));
      const auto sols = solve(scaled, T);
      EXPECT_TRUE(AllReachAndDistinct(scaled, T, sols));
      EXPECT_TRUE(ContainsModTurns<6>(base, Qs<6>(sols), q, 1e-6));
      EXPECT_TRUE(SameSolutionSet(base, solve(base, T), sols, 1e-9));
    }
  }
}

}  // namespace vemo_test
