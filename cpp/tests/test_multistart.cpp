// The test-side multi-start solver must itself find known solutions, or it
// could not vouch for a solver's completeness.
#include "multistart.hpp"
#include "test_util.hpp"

namespace test_multistart {

TEST(MultiStart, RecoversTheGeneratingConfigurationOfKnownArms) {
  vemo_test::Rng rng(21);
  for (const auto& arm : {vemo_test::UrLikeArm(), vemo_test::IndustrialArm(0.1)}) {
    for (int trial = 0; trial < 3; ++trial) {
      const auto q = vemo_test::RandomQ<6>(rng);
      const vemo::Pose T = vemo::fk<6>(arm, q);
      const auto found = vemo_test::MultiStartSolve<6>(arm, T, 300, rng);
      EXPECT_TRUE(vemo_test::ContainsModTurns<6>(arm, found, q, 1e-6)) << "q=" << vemo_test::Str(q);
      for (const auto& f : found) EXPECT_LE(vemo_test::PoseError(vemo::fk<6>(arm, f), T), 1e-10);
    }
  }
}

}  // namespace test_multistart
