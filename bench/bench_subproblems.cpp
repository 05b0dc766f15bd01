// Subproblem 4, subproblem 6 and the companion-matrix polynomial roots.
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <vector>

#include "test_chains.hpp"
#include "vemo_cpp/quartic.hpp"
#include "vemo_cpp/sp6.hpp"
#include "vemo_cpp/subproblems.hpp"

namespace {

// The right-hand side comes from a known rotation, so every timed solve has at least one exact
// answer.
void BM_Sp4(benchmark::State& state) {
  vemo_test::Rng rng(1);
  const vemo::Vec3 h = vemo_test::RandomUnit(rng);
  const vemo::Vec3 k = vemo_test::RandomUnit(rng);
  vemo::Vec3 p = vemo_test::RandomUnit(rng);
  // Rotating p by 0.7 rad about k puts d within the values h · R p can take, with 0.7 as a
  // solution; an arbitrary d could be out of reach.
  const double d = h.dot(Eigen::AngleAxisd(0.7, k).toRotationMatrix() * p);
  const vemo::Tolerances tol;
  for (auto _ : state) {
    // Marking p as possibly changed keeps the compiler from computing the solve once outside the
    // loop.
    benchmark::DoNotOptimize(p);
    auto r = vemo::sp4(h, k, p, d, tol);
    benchmark::DoNotOptimize(r);
  }
}

// A generic instance with right-hand sides from a known pair; range(0) = 1
// selects the three-parallel shape (one h, k[2] = k[0], k[3] = k[1]).
void BM_Sp6(benchmark::State& state) {
  vemo_test::Rng rng(2);
  const bool shape = state.range(0) == 1;
  vemo::Vec3x4 h, k, p;
  const vemo::Vec3 h0 = vemo_test::RandomUnit(rng);
  for (int i = 0; i < 4; ++i) {
    h[i] = shape ? h0 : vemo_test::RandomUnit(rng);
    // Ascending i means k[0] and k[1] are set before they are reused. Reuse draws nothing from
    // rng, so the two shapes also get different p.
    k[i] = (shape && i >= 2) ? k[i - 2] : vemo_test::RandomUnit(rng);
    p[i] = vemo_test::RandomUnit(rng);
  }
  const double t1 = 0.4, t2 = -1.3;
  // Both equations share the pair (0.4, -1.3), so the system is consistent in either shape.
  const double d1 = h[0].dot(vemo::rotate(k[0], t1, p[0])) + h[1].dot(vemo::rotate(k[1], t2, p[1]));
  const double d2 = h[2].dot(vemo::rotate(k[2], t1, p[2])) + h[3].dot(vemo::rotate(k[3], t2, p[3]));
  const vemo::Tolerances tol;
  std::size_t n_pairs = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    auto r = vemo::sp6(h, k, p, d1, d2, tol);
    // Overwritten, not summed: the inputs never change, so the last count stands for one solve.
    n_pairs = r.pairs.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["pairs"] = static_cast<double>(n_pairs);
}

// Polynomial with range(0) coefficients.
void BM_NpRoots(benchmark::State& state) {
  vemo_test::Rng rng(3);
  std::vector<double> coeffs(static_cast<std::size_t>(state.range(0)));
  for (double& c : coeffs) c = vemo_test::Uniform(rng, -1.0, 1.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(coeffs.data());
    auto r = vemo::np_roots(coeffs);
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_Sp4);
BENCHMARK(BM_Sp6)->Arg(0)->Arg(1);
// Coefficient counts, one above the degree: 5, 7 and 9 give degrees 4, 6 and 8.
BENCHMARK(BM_NpRoots)->Arg(5)->Arg(7)->Arg(9);
