// Same-root merging of six-joint candidates.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vemo_cpp/dedup.hpp"
#include "vemo_cpp/fk.hpp"

namespace test_dedup {

using vemo::JointConsts;
using vemo::JointType;
using vemo::Pose;
using vemo::Refinement;
using vemo::Vec3;
using vemo_test::kPi;
using vemo_test::Near;
using vemo_test::Str;
using Q = vemo::JointVec<6>;
using Sol = vemo::Solution<6>;

namespace {

Sol Candidate(const JointConsts<6>& c, const Pose& T, const Q& q,
              Refinement m = Refinement::None) {
  Sol s;
  s.q = q;
  s.fk_residual = (vemo::fk<6>(c, q) - T).norm();
  s.refinement = m;
  return s;
}

Sol Declared(const Q& q, double residual, Refinement m = Refinement::None) {
  Sol s;
  s.q = q;
  s.fk_residual = residual;
  s.refinement = m;
  return s;
}

Q Unit(int k, double v) {
  Q e = Q::Zero();
  e[k] = v;
  return e;
}

// Planar two-link arm (joints 0 and 1 about z, unit links) followed by a z
// joint at the wrist centre and a y-x-z wrist. Near full stretch the elbow-up
// and elbow-down solutions are two distinct roots only 2*delta apart.
JointConsts<6> ElbowChain() {
  const std::array<Vec3, 6> axes = {Vec3::UnitZ(), Vec3::UnitZ(), Vec3::UnitZ(),
                                    Vec3::UnitY(), Vec3::UnitX(), Vec3::UnitZ()};
  const std::array<Vec3, 6> offsets = {Vec3::Zero(), Vec3(1, 0, 0), Vec3(1, 0, 0),
                                       Vec3::Zero(), Vec3::Zero(),  Vec3::Zero()};
  return vemo_test::PoeChain<6>(axes, offsets);
}

// Revolute base joint, two prismatic joints along the same x direction, and
// a wrist: (q1, q2) and (q1 + s, q2 - s) reach the same pose for every s.
JointConsts<6> TwinSliderChain() {
  const std::array<Vec3, 6> axes = {Vec3::UnitZ(), Vec3::UnitX(), Vec3::UnitX(),
                                    Vec3::UnitY(), Vec3::UnitX(), Vec3::UnitZ()};
  const std::array<Vec3, 6> offsets = {Vec3::Zero(), Vec3(0, 0, 0.3), Vec3::Zero(),
                                       Vec3(0.1, 0, 0), Vec3::Zero(), Vec3::Zero()};
  auto c = vemo_test::PoeChain<6>(axes, offsets);
  c.type[1] = JointType::Prismatic;
  c.type[2] = JointType::Prismatic;
  return c;
}

// A random revolute chain whose joint k is a prismatic joint with a zero
// axis: it moves nothing, so its value changes the joint gap alone.
JointConsts<6> ChainWithInvisibleJoint(vemo_test::Rng& rng, int k) {
  auto c = vemo_test::RandomChain<6>(rng);
  c.type[k] = JointType::Prismatic;
  c.axis[k] = Vec3::Zero();
  return c;
}

}  // namespace

TEST(SameRootFloor, ScalesWithTheTarget) {
  const double ulp46 = std::ldexp(1.0, -46);
  EXPECT_EQ(vemo::same_root_floor(Pose::Identity()), 3.0 * ulp46);
  // Frobenius norm 1000 -> about 1.42e-11.
  const Pose T = vemo_test::Translation(std::sqrt(1000.0 * 1000.0 - 4.0), 0, 0);
  EXPECT_TRUE(Near(vemo::same_root_floor(T), 1001.0 * 1.4210854715202004e-14, 1e-24));
}

TEST(DedupSameRoot, WholeTurnCopiesMergeIntoTheBestCandidate) {
  vemo_test::Rng rng(3);
  for (int trial = 0; trial < 50; ++trial) {
    const auto c = vemo_test::RandomChain<6>(rng);
    const Q q0 = vemo_test::RandomQ<6>(rng);
    const Pose T = vemo::fk<6>(c, q0);
    std::vector<Sol> cands;
    for (int k = 0; k < 8; ++k) {
      Q q = q0;
      for (int i = 0; i < 6; ++i) {
        q[i] += 2 * kPi * std::floor(vemo_test::Uniform(rng, -2, 3));
        q[i] += vemo_test::Uniform(rng, -1e-9, 1e-9);
      }
      cands.push_back(Candidate(c, T, q));
    }
    const auto out = vemo::dedup_same_root<6>(cands, c, T, 1e-3);
    ASSERT_EQ(out.size(), 1u) << "trial " << trial << " q0=" << Str(q0);
    // The representative is one real candidate, within the floor of the best.
    double best = std::numeric_limits<double>::infinity();
    bool is_candidate = false;
    for (const auto& s : cands) {
      best = std::min(best, s.fk_residual);
      is_candidate = is_candidate || (s.q == out[0].q && s.fk_residual == out[0].fk_residual);
    }
    EXPECT_TRUE(is_candidate);
    EXPECT_LE(out[0].fk_residual, best + vemo::same_root_floor(T));
  }
}

TEST(DedupSameRoot, ExactWholeTurnGapMerges) {
  vemo_test::Rng rng(4);
  const auto c = vemo_test::RandomChain<6>(rng);
  const Q q0 = vemo_test::RandomQ<6>(rng);
  const Pose T = vemo::fk<6>(c, q0);
  const auto out = vemo::dedup_same_root<6>(
      {Candidate(c, T, q0), Candidate(c, T, q0 + Unit(2, 2 * kPi))}, c, T, 1e-3);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].q, q0);
}

TEST(DedupSameRoot, DistinctNearbyRootsBothStay) {
  const auto c = ElbowChain();
  const double delta = 4e-4;
  const Q wrist = (Q() << 0, 0, 0.7, -0.4, 1.1, 0.3).finished();
  const Q up = wrist + (Q() << -delta / 2, delta, -delta / 2, 0, 0, 0).finished();
  const Q down = wrist + (Q() << delta / 2, -delta, delta / 2, 0, 0, 0).finished();
  const Pose T = vemo::fk<6>(c, up);
  const Sol a = Candidate(c, T, up);
  const Sol b = Candidate(c, T, down, Refinement::Lm);
  ASSERT_LE(b.fk_residual, 1e-14);  // both really are solutions
  ASSERT_LE((up - down).cwiseAbs().maxCoeff(), 1e-3);
  // The stretched midpoint misses the target by about delta^2 / 4.
  EXPECT_FALSE(vemo::is_same_root<6>(c, T, a, b, vemo::same_root_floor(T)));

  const Sol a_again = Candidate(c, T, up + Q::Constant(1e-10));
  const auto out = vemo::dedup_same_root<6>({a, b, a_again}, c, T, 1e-3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].q, up);
  EXPECT_EQ(out[1].q, down);
  EXPECT_EQ(out[1].refinement, Refinement::Lm);
}

struct ReplaceCase {
  std::string name;
  double below;  // how far the duplicate's residual lies below the kept one, in floors
  bool replaces;
};

TEST(DedupSameRoot, ReplacementNeedsMoreThanTheFloor) {
  vemo_test::Rng rng(5);
  const auto c = vemo_test::RandomChain<6>(rng);
  const Q q0 = vemo_test::RandomQ<6>(rng);
  const Q other_q = vemo_test::RandomQ<6>(rng);
  const Pose T = vemo::fk<6>(c, q0);
  const double floor = vemo::same_root_floor(T);
  const double r_kept = 1e-9;
  const std::vector<ReplaceCase> cases = {
      {"higher residual", -1.0, false},
      {"lower by half a floor", 0.5, false},
      {"lower by exactly the floor", 1.0, false},
      {"lower by three floors", 3.0, true},
  };
  for (const auto& k : cases) {
    const Sol kept = Declared(q0, r_kept, Refinement::None);
    const Sol other = Candidate(c, T, other_q, Refinement::Rescue);
    const Sol dup = Declared(q0 + Q::Constant(1e-12), r_kept - k.below * floor, Refinement::Lm);
    const auto out = vemo::dedup_same_root<6>({kept, other, dup}, c, T, 1e-3);
    ASSERT_EQ(out.size(), 2u) << k.name;
    const Sol& want = k.replaces ? dup : kept;
    // The root keeps its position; the whole entry, marker included, is swapped.
    EXPECT_EQ(out[0].q, want.q) << k.name;
    EXPECT_EQ(out[0].fk_residual, want.fk_residual) << k.name;
    EXPECT_EQ(out[0].refinement, want.refinement) << k.name;
    EXPECT_EQ(out[1].q, other.q) << k.name;
  }
}

TEST(DedupSameRoot, MatchesOnlyTheFirstOfTwoKeptEntries) {
  // e1 and e2 lie 1.6 gates apart and are kept apart; the exact root between
  // them matches both and replaces the earlier one only.
  vemo_test::Rng rng(6);
  const auto c = vemo_test::RandomChain<6>(rng);
  const Q q0 = vemo_test::RandomQ<6>(rng);
  const Pose T = vemo::fk<6>(c, q0);
  const double gate = 1e-3;
  const Sol e1 = Candidate(c, T, q0 - Unit(1, 0.8 * gate));
  const Sol e2 = Candidate(c, T, q0 + Unit(1, 0.8 * gate));
  const Sol exact = Candidate(c, T, q0, Refinement::Lm);
  const auto out = vemo::dedup_same_root<6>({e1, e2, exact}, c, T, gate);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].q, q0);
  EXPECT_EQ(out[0].refinement, Refinement::Lm);
  EXPECT_EQ(out[1].q, e2.q);
}

struct GateCase {
  std::string name;
  std::vector<double> values;  // values of the invisible joint, one candidate each
  std::vector<double> kept;    // the values that survive, in order
};

TEST(DedupSameRoot, JointGateTable) {
  vemo_test::Rng rng(7);
  const auto c = ChainWithInvisibleJoint(rng, 3);
  Q q0 = vemo_test::RandomQ<6>(rng);
  q0[3] = 0.0;
  const Pose T = vemo::fk<6>(c, q0);
  const double gate = 0.25;
  const std::vector<GateCase> cases = {
      {"gap equal to the gate passes", {0.0, 0.25}, {0.0}},
      {"gap just above the gate", {0.0, std::nextafter(0.25, 1.0)}, {0.0, std::nextafter(0.25, 1.0)}},
      {"no transitive chaining", {0.0, 0.2, 0.4}, {0.0, 0.4}},
      {"first-seen order", {0.6, 0.0, 0.55, 0.05}, {0.6, 0.0}},
      // A prismatic gap is a length: 2*pi units apart is not a whole turn.
      {"prismatic values 2*pi apart", {0.0, 2 * kPi}, {0.0, 2 * kPi}},
  };
  for (const auto& k : cases) {
    std::vector<Sol> cands;
    for (double v : k.values) {
      Q q = q0;
      q[3] = v;
      cands.push_back(Candidate(c, T, q));
    }
    const auto out = vemo::dedup_same_root<6>(cands, c, T, gate);
    ASSERT_EQ(out.size(), k.kept.size()) << k.name;
    for (std::size_t j = 0; j < out.size(); ++j) EXPECT_EQ(out[j].q[3], k.kept[j]) << k.name;
  }
}

// A revolute gap counts modulo whole turns, however many; near the gate the
// wrapped gap decides to the bit. Residuals large enough for any midpoint
// leave the gate alone to decide.
TEST(DedupSameRoot, RevoluteGateModuloTurns) {
  vemo_test::Rng rng(11);
  const auto c = vemo_test::RandomChain<6>(rng);
  Q q0 = vemo_test::RandomQ<6>(rng);
  q0[2] = 0.0;  // the gap is then the candidate's value, exactly
  const Pose T = vemo::fk<6>(c, q0);
  const double gate = 1e-6;
  const double wrapped_gate = std::abs(vemo::detail::wrap_angle(gate));
  struct Case {
    const char* name;
    double gap;
    bool merged;
  };
  const std::vector<Case> cases = {
      {"half the gate", 0.5e-6, true},
      {"twice the gate", 2e-6, false},
      {"a turn less half the gate", 2 * kPi - 0.5e-6, true},
      {"a turn less twice the gate", 2 * kPi - 2e-6, false},
      {"minus a turn plus half the gate", -2 * kPi + 0.5e-6, true},
      {"two turns and half the gate", 4 * kPi + 0.5e-6, true},
      {"a half-turn", kPi, false},
      {"just below a half-turn", std::nextafter(kPi, 0.0), false},
      {"the gate itself", gate, wrapped_gate <= gate},
      {"a hair above the gate", gate + 1e-15,
       std::abs(vemo::detail::wrap_angle(gate + 1e-15)) <= gate},
      {"clear above the gate", gate + 4e-15, false},
      {"a turn and the gate", 2 * kPi + gate, std::abs(vemo::detail::wrap_angle(2 * kPi + gate)) <= gate},
  };
  for (const auto& k : cases) {
    Q q = q0;
    q[2] = k.gap;
    const auto out = vemo::dedup_same_root<6>({Declared(q0, 10.0), Declared(q, 10.0)}, c, T, gate);
    EXPECT_EQ(out.size(), k.merged ? 1u : 2u) << k.name;
  }
}

TEST(DedupSameRoot, PrismaticSolutionsTwoPiApartStaySeparate) {
  // Two genuine solutions that differ by 2*pi length units on each slider.
  // Wrapping those differences like angles would make them look identical.
  const auto c = TwinSliderChain();
  const Q qa = (Q() << 0.3, 0.0, 1.0, 0.2, -0.5, 0.9).finished();
  const Q qb = qa + (Q() << 0, 2 * kPi, -2 * kPi, 0, 0, 0).finished();
  const Pose T = vemo::fk<6>(c, qa);
  const Sol a = Candidate(c, T, qa);
  const Sol b = Candidate(c, T, qb);
  ASSERT_LE(b.fk_residual, 1e-14);
  const auto out = vemo::dedup_same_root<6>({a, b}, c, T, 1e-3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].q, qb);
  // The same solutions with revolute whole turns added still merge.
  const Q qc = qa + Unit(0, -2 * kPi) + Unit(5, 4 * kPi);
  EXPECT_EQ(vemo::dedup_same_root<6>({a, b, Candidate(c, T, qc)}, c, T, 1e-3).size(), 2u);
}

TEST(IsSameRoot, PrismaticMidpointIsThePlainMean) {
  // A slider along x, target at x = 2. Candidates at 0 and 4 carrying
  // residual 1.5 each: the plain midpoint 2 is on target; an angle-wrapped
  // midpoint (0 + wrap(4) / 2 = -1.14) would miss by 3.14 > 3.
  JointConsts<6> c = vemo_test::PoeChain<6>(
      {Vec3::UnitX(), Vec3::Zero(), Vec3::Zero(), Vec3::Zero(), Vec3::Zero(), Vec3::Zero()},
      {Vec3::Zero(), Vec3::Zero(), Vec3::Zero(), Vec3::Zero(), Vec3::Zero(), Vec3::Zero()});
  c.type[0] = JointType::Prismatic;
  const Pose T = vemo_test::Translation(2, 0, 0);
  const Sol a = Declared(Q::Zero(), 1.5);
  const Sol b = Declared(Unit(0, 4.0), 1.5);
  EXPECT_TRUE(vemo::is_same_root<6>(c, T, a, b, 0.0));
  EXPECT_TRUE(vemo::is_same_root<6>(c, T, b, a, 0.0));
}

TEST(IsSameRoot, RevoluteMidpointTakesTheShorterArc) {
  // One revolute joint about z; candidates at pi - 0.1 and -pi + 0.1 are 0.2
  // apart across the cut, so the midpoint is pi (not 0) and reaches Rz(pi).
  JointConsts<6> c = vemo_test::PoeChain<6>(
      {Vec3::UnitZ(), Vec3::Zero(), Vec3::Zero(), Vec3::Zero(), Vec3::Zero(), Vec3::Zero()},
      {Vec3::Zero(), Vec3::Zero(), Vec3::Zero(), Vec3::Zero(), Vec3::Zero(), Vec3::Zero()});
  Pose T = Pose::Identity();
  T.block<3, 3>(0, 0) = vemo::rotation_matrix(Vec3::UnitZ(), kPi);
  const Sol a = Candidate(c, T, Unit(0, kPi - 0.1));
  const Sol b = Candidate(c, T, Unit(0, -kPi + 0.1));
  // The long-way midpoint 0 would miss by 2*sqrt(2), far above the residuals.
  EXPECT_TRUE(vemo::is_same_root<6>(c, T, a, b, vemo::same_root_floor(T)));
  EXPECT_TRUE(vemo::is_same_root<6>(c, T, b, a, vemo::same_root_floor(T)));
}

TEST(DedupSameRoot, EmptyAndNotANumber) {
  vemo_test::Rng rng(8);
  const auto c = vemo_test::RandomChain<6>(rng);
  const Q q0 = vemo_test::RandomQ<6>(rng);
  const Pose T = vemo::fk<6>(c, q0);
  EXPECT_TRUE(vemo::dedup_same_root<6>({}, c, T, 1e-3).empty());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Q q_nan = q0;
  q_nan[4] = nan;
  const std::vector<Sol> cands = {Declared(q0, nan), Declared(q0, nan), Candidate(c, T, q_nan),
                                  Candidate(c, T, q_nan), Candidate(c, T, q0)};
  EXPECT_EQ(vemo::dedup_same_root<6>(cands, c, T, 1e-3).size(), 5u);
}

TEST(IsSameRoot, FloorAbsorbsRoundingAtTheTargetsScale) {
  // Two copies of a root reported with residual 0 against a target that sits
  // a few ulps off their forward kinematics: only the floor lets them match.
  vemo_test::Rng rng(9);
  const auto c = vemo_test::RandomChain<6>(rng);
  const Q q0 = vemo_test::RandomQ<6>(rng);
  Pose T = vemo::fk<6>(c, q0);
  T(1, 3) += 4e-15;
  const Sol a = Declared(q0, 0.0);
  EXPECT_FALSE(vemo::is_same_root<6>(c, T, a, a, 0.0));
  EXPECT_TRUE(vemo::is_same_root<6>(c, T, a, a, vemo::same_root_floor(T)));
  EXPECT_EQ(vemo::dedup_same_root<6>({a, a}, c, T, 1e-3).size(), 1u);
}

}  // namespace test_dedup
