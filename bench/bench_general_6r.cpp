// General six-joint solver per pose: the elimination and eigenproblem alone
// (coefficients evaluated beforehand), the core and the full solve, on the
// arms of the test-side builder (fixture rr_arms.txt).
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <vector>

#include "bench_util.hpp"
#include "rr_arms.hpp"
#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/general_6r.hpp"

namespace {

// Times the stages of one solver separately, so that their costs can be compared on the same arm.
// MakePoses prepares targets and their coefficients in two vectors that share an index. The
// elimination benchmark starts from the stored coefficients, while coefficient evaluation, the
// core and the full solve start from the target poses. The singular case stands apart, with one
// target on a special arm and a check of the reported status.
struct Poses {
  vemo_test::RrArm arm;
  std::vector<vemo::Pose> targets;
  std::vector<vemo::rr_detail::PqCoeffs> pqs;
};

// The generator is created here with a fixed seed, so every benchmark that asks for the same arm
// index works on the same 64 reachable poses. Callers run this before their timed loop, which
// keeps the setup out of the measured time.
Poses MakePoses(int arm_index) {
  Poses p{vemo_test::LoadRrArm(arm_index), {}, {}};
  vemo_test::Rng rng(5);
  for (int i = 0; i < 64; ++i) {
    const vemo::Pose T = vemo::fk<6>(p.arm.c, vemo_test::RandomQ<6>(rng));
    p.targets.push_back(T);
    const vemo::Pose t_dh = p.arm.t_dh(T);
    // Row-major copy of the top three rows of the transform; the entry at row 1, column 3 lands at
    // 4 * 1 + 3 = 7.
    std::array<double, 12> t12{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) t12[static_cast<std::size_t>(4 * r + c)] = t_dh(r, c);
    }
    vemo::rr_detail::PqCoeffs pq;
    p.arm(t12.data(), pq.p_sin, pq.p_cos, pq.p_one, pq.q);
    p.pqs.push_back(pq);
  }
  return p;
}

// range(0): arm index of the fixture.
void BM_RrElimination(benchmark::State& state) {
  using namespace vemo::rr_detail;
  const Poses p = MakePoses(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    // The matrices and both vectors are created anew in each iteration, so the allocations made
    // while collecting roots count towards the time. The three steps must stay in this order,
    // since each one reads what the one before wrote.
    Mat6x9 e_sin, e_cos, e_one, e_quad, e_lin, e_const;
    eliminate_q0_q1(p.pqs[i], e_sin, e_cos, e_one);
    weierstrass(e_sin, e_cos, e_one, e_quad, e_lin, e_const);
    std::vector<double> roots;
    std::vector<Vec12> vecs;
    solve_x2_roots(embed_e(e_quad), embed_e(e_lin), embed_e(e_const), roots, vecs, 0.1, 1e-3);
    benchmark::DoNotOptimize(roots.data());
    i = (i + 1) % p.pqs.size();
  }
}

void BM_RrCoeffEval(benchmark::State& state) {
  const Poses p = MakePoses(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    // Repeats the per-pose work of MakePoses inside the timed loop, so the conversion by t_dh and
    // the copy are measured together with the evaluation.
    const vemo::Pose t_dh = p.arm.t_dh(p.targets[i]);
    std::array<double, 12> t12{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) t12[static_cast<std::size_t>(4 * r + c)] = t_dh(r, c);
    }
    vemo::rr_detail::PqCoeffs pq;
    p.arm(t12.data(), pq.p_sin, pq.p_cos, pq.p_one, pq.q);
    benchmark::DoNotOptimize(pq.q.data());
    i = (i + 1) % p.targets.size();
  }
}

void BM_RrCore(benchmark::State& state) {
  const Poses p = MakePoses(static_cast<int>(state.range(0)));
  const vemo::JointLimits<6> lim{};
  vemo_bench::CycleSolves(state, p.targets.size(), [&](std::size_t i) {
    // A fresh list for each call, discarded afterwards; the singular benchmark passes null in this
    // place.
    std::vector<int> free;
    return vemo::general_6r_core(p.arm.c, p.arm.rr, p.arm, p.targets[i], 1e-5, 1e-3, true, 15,
                                 vemo::RrPolish::Poe, lim, &free);
  });
}

void BM_RrFullSolve(benchmark::State& state) {
  const Poses p = MakePoses(static_cast<int>(state.range(0)));
  vemo::JointLimits<6> lim{};
  const vemo::ArtifactParams<6> params = vemo_bench::FullSolveParams<6>(true);
  vemo_bench::CycleSolves(state, p.targets.size(), [&](std::size_t i) {
    return vemo::general_6r_artifact_solve(p.arm.c, p.arm.rr, p.arm, lim, p.targets[i], params);
  });
}

// Time to report an elimination singular for every angle of the linearity
// joint (the arm whose first two axes meet, default roles): the core with a
// status, and the full solve, which refuses after the core's first call.
// range(0): 0 core, 1 full solve.
void BM_RrGeometryError(benchmark::State& state) {
  const vemo_test::RrArm arm = vemo_test::LoadSpecialRrArm("meet");
  vemo_test::Rng rng(6);
  const vemo::Pose T = vemo::fk<6>(arm.c, vemo_test::RandomQ<6>(rng));
  vemo::JointLimits<6> lim{};
  const vemo::ArtifactParams<6> params = vemo_bench::FullSolveParams<6>(false);
  for (auto _ : state) {
    // Reset before each solve, so that a verdict left from the previous iteration cannot satisfy
    // the check below.
    vemo::RrStatus st = vemo::RrStatus::Ok;
    const auto sols =
        state.range(0) == 0
            ? vemo::general_6r_core(arm.c, arm.rr, arm, T, 1e-5, 1e-3, true, 15,
                                    vemo::RrPolish::Poe, lim, nullptr, &st)
            : vemo::general_6r_artifact_solve(arm.c, arm.rr, arm, lim, T, params, &st);
    // Any other status marks the run as an error, so a time for a solve that was not refused does
    // not pass as a valid result.
    if (st != vemo::RrStatus::SingularElimination) state.SkipWithError("not refused");
    benchmark::DoNotOptimize(sols.data());
  }
}

}  // namespace

BENCHMARK(BM_RrGeometryError)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// This and the next three registrations use the same two arm indices, which lets the stage times
// be set side by side for each arm.
BENCHMARK(BM_RrCoeffEval)->ArgName("arm")->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RrElimination)->ArgName("arm")->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RrCore)->ArgName("arm")->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RrFullSolve)->ArgName("arm")->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);
