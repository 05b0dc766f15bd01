// The minimax machinery on random seven-joint chains: projection back onto
// the target (with the iteration counts it runs), the walk to a limit
// contact, and the minima of the violation along a synthetic chart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"

namespace {

using Case = vemo_test::PerturbedProblem<7>;

std::vector<Case> Cases(double perturbation) {
  vemo_test::Rng rng(27);
  return vemo_test::PerturbedProblems<7>(rng, 64, perturbation, 2.0);
}

// Projection from a configuration perturbed by up to range(0)/1000 rad per
// joint. Counters: mean and largest Newton iteration count over the cases,
// and the share of cases that run to the cap of 30.
void BM_Project(benchmark::State& state) {
  const std::vector<Case> cases = Cases(static_cast<double>(state.range(0)) / 1000.0);
  int total = 0, worst = 0, capped = 0;
  for (const Case& k : cases) {
    int it = 0;
    auto p = vemo::minimax::minimax_detail::project_counted(k.c, k.seed, k.target, it);
    benchmark::DoNotOptimize(p);
    total += it;
    worst = std::max(worst, it);
    capped += it == 30 ? 1 : 0;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const Case& k = cases[i++ % cases.size()];
    auto p = vemo::minimax::project(k.c, k.seed, k.target);
    benchmark::DoNotOptimize(p);
  }
  state.counters["iters_mean"] = static_cast<double>(total) / static_cast<double>(cases.size());
  state.counters["iters_max"] = worst;
  state.counters["capped_share"] = static_cast<double>(capped) / static_cast<double>(cases.size());
}
BENCHMARK(BM_Project)->Arg(0)->Arg(10)->Arg(100);

// Walk from a configuration 0.01 rad away from a pinned joint.
void BM_Walk(benchmark::State& state) {
  const std::vector<Case> cases = Cases(0.0);
  std::size_t i = 0;
  for (auto _ : state) {
    const Case& k = cases[i++ % cases.size()];
    vemo::minimax::Limits7 lim;
    lim.fill({-M_PI, M_PI});
    lim[2] = {k.q0[2] + 0.01, k.q0[2] + 0.01};
    auto w = vemo::minimax::walk(k.c, k.q0, k.target, lim);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_Walk);

// Minima of the violation along a synthetic chart over the 180-sample circle.
void BM_ChartMinima(benchmark::State& state) {
  const auto chart = [](double t) {
    return std::array<double, 7>{0.54 + 0.03 * std::cos(3 * t) + 0.02 * std::sin(t),
                                 0.3 * std::sin(t), 0.2 * std::cos(t), 0.5, -0.1 * std::sin(2 * t),
                                 0.4 * std::cos(t), 0.0};
  };
  vemo::minimax::Limits7 lim;
  lim.fill({-1.0, 1.0});
  lim[0] = {-0.5, 0.5};
  const std::vector<double> grid = vemo::feasible::param_grid();
  for (auto _ : state) {
    auto m = vemo::minimax::chart_minima(chart, grid, lim, true, vemo::minimax::kAllJoints);
    benchmark::DoNotOptimize(m.data());
  }
}
BENCHMARK(BM_ChartMinima);

}  // namespace
