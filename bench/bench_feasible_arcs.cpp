// Feasible arcs of a synthetic seven-joint self-motion over the 180-sample
// circle (six swept joints, as for an SRS swivel), periodic and bounded.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "test_chains.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"

namespace {

struct Motion {
  std::array<std::array<double, 5>, 7> rows;
  std::array<double, 7> operator()(double t) const {
    std::array<double, 7> q;
    const double c = std::cos(t), s = std::sin(t), c2 = std::cos(2 * t), s2 = std::sin(2 * t);
    for (std::size_t k = 0; k < 7; ++k) {
      const auto& r = rows[k];
      q[k] = r[0] + r[1] * c + r[2] * s + r[3] * c2 + r[4] * s2;
    }
    return q;
  }
};

Motion RandomMotion(double amplitude) {
  vemo_test::Rng rng(25);
  Motion m;
  for (auto& r : m.rows) {
    for (double& x : r) x = vemo_test::Uniform(rng, -amplitude, amplitude);
  }
  return m;
}

const std::vector<int> kSwept{0, 1, 2, 4, 5, 6};

// One search per motion; range(0) is the coefficient amplitude in 0.1 rad,
// so larger values mean faster joints and more refinement.
void BM_FeasibleArcsPeriodic(benchmark::State& state) {
  const Motion m = RandomMotion(0.1 * static_cast<double>(state.range(0)));
  std::vector<std::array<double, 2>> lim(7, {-2.5, 2.5});
  const std::vector<double> grid = vemo::feasible::param_grid();
  std::size_t arcs = 0;
  for (auto _ : state) {
    const auto a = vemo::feasible::feasible_arcs(m, kSwept, lim, grid);
    arcs = a.size();
    benchmark::DoNotOptimize(a.data());
  }
  state.counters["arcs"] = static_cast<double>(arcs);
}
BENCHMARK(BM_FeasibleArcsPeriodic)->Arg(5)->Arg(15)->Arg(40);

void BM_FeasibleArcsBounded(benchmark::State& state) {
  const Motion m = RandomMotion(1.5);
  std::vector<std::array<double, 2>> lim(7, {-2.5, 2.5});
  std::vector<double> grid(180);
  for (int k = 0; k < 180; ++k) grid[static_cast<std::size_t>(k)] = -1.0 + 3.0 * k / 179;
  for (auto _ : state) {
    const auto a = vemo::feasible::feasible_arcs_bounded(m, kSwept, lim, grid);
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_FeasibleArcsBounded);

}  // namespace
