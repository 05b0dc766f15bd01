#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_util.hpp"
#include "vemo_cpp/seven_r/feasible_arcs.hpp"

namespace test_feasible_arcs {

namespace fz = vemo::feasible;
using fz::Arcs;
using vemo_test::Near;

namespace {

using vemo_test::kPi;

using Row = std::array<double, 5>;
using Limits = std::vector<std::pair<double, double>>;

// Joint k of the motion: c0 + c1 cos t + c2 sin t + c3 cos 2t + c4 sin 2t.
struct Trig {
  std::vector<Row> rows;
  std::vector<double> operator()(double t) const {
    std::vector<double> q(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const Row& r = rows[k];
      q[k] = r[0] + r[1] * std::cos(t) + r[2] * std::sin(t) + r[3] * std::cos(2 * t) +
             r[4] * std::sin(2 * t);
    }
    return q;
  }
};

std::vector<double> Linspace(double a, double b, int n) {
  std::vector<double> g(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) g[static_cast<std::size_t>(k)] = a + (b - a) * k / (n - 1);
  return g;
}

std::string ArcsStr(const Arcs& arcs) {
  std::ostringstream os;
  os.precision(12);
  for (const auto& a : arcs) os << "(" << a.first << ", " << a.second << ") ";
  return os.str();
}

std::string MotionStr(const Trig& m, const Limits& lim) {
  std::ostringstream os;
  os.precision(17);
  for (std::size_t k = 0; k < m.rows.size(); ++k) {
    os << "row " << k << ": [";
    for (double c : m.rows[k]) os << c << " ";
    os << "] limits (" << lim[k].first << ", " << lim[k].second << ")\n";
  }
  return os.str();
}

// Independent membership test: the smallest distance (rad) of any joint from
// leaving its limits modulo whole turns, positive inside.
double Margin(const Trig& m, const Limits& lim, double t) {
  const std::vector<double> q = m(t);
  double worst = 1e300;
  for (std::size_t k = 0; k < q.size(); ++k) {
    const double c = 0.5 * (lim[k].first + lim[k].second);
    const double half = 0.5 * (lim[k].second - lim[k].first);
    if (half >= kPi) continue;
    worst = std::min(worst, half - std::abs(std::remainder(q[k] - c, 2 * kPi)));
  }
  return worst;
}

bool InArcs(const Arcs& arcs, double t) {
  for (const auto& a : arcs) {
    if (a.first <= t && t <= a.second) return true;
  }
  return false;
}

// Compares the arcs over [a, b] with a dense sampling of the membership test:
// every clear sample (margin beyond 1e-3) must agree, every transition of the
// sampling must lie within 1e-7 of an arc end unless a stretch next to it is
// shallower than 1e-3 (a near-tangency the grid need not resolve), and every
// arc end that is not a seam or range end must be a transition.
void CheckAgainstDense(const Trig& m, const Limits& lim, const Arcs& arcs, double a, double b,
                       bool periodic) {
  const std::string input = MotionStr(m, lim) + "arcs " + ArcsStr(arcs);
  const int n = 100000;
  std::vector<double> ts(n + 1), mg(n + 1);
  for (int k = 0; k <= n; ++k) {
    ts[k] = a + (b - a) * k / n;
    mg[k] = Margin(m, lim, ts[k]);
  }
  for (int k = 0; k <= n; ++k) {
    if (std::abs(mg[k]) > 1e-3) {
      ASSERT_EQ(InArcs(arcs, ts[k]), mg[k] > 0) << "t=" << ts[k] << "\n" << input;
    }
  }
  // Transitions of the sampling, located by bisection of the membership test.
  std::vector<double> tau;
  std::vector<int> tau_k;
  for (int k = 0; k < n; ++k) {
    if ((mg[k] >= 0) == (mg[k + 1] >= 0)) continue;
    double lo = ts[k], hi = ts[k + 1];
    const bool in_lo = mg[k] >= 0;
    while (hi - lo > 1e-13) {
      const double mid = 0.5 * (lo + hi);
      if ((Margin(m, lim, mid) >= 0) == in_lo) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    tau.push_back(0.5 * (lo + hi));
    tau_k.push_back(k);
  }
  // Depth of the stretch of the sampling that contains sample k.
  const auto depth_around = [&](int k) {
    const bool in = mg[k] >= 0;
    double d = 0.0;
    for (int j = k; j >= 0 && (mg[j] >= 0) == in; --j) d = std::max(d, std::abs(mg[j]));
    for (int j = k; j <= n && (mg[j] >= 0) == in; ++j) d = std::max(d, std::abs(mg[j]));
    return d;
  };
  std::vector<double> ends;
  for (const auto& arc : arcs) {
    ends.push_back(arc.first);
    ends.push_back(arc.second);
  }
  for (std::size_t i = 0; i < tau.size(); ++i) {
    double best = 1e300;
    for (double e : ends) best = std::min(best, std::abs(e - tau[i]));
    if (best <= 1e-7) continue;
    const bool shallow = depth_around(tau_k[i]) < 1e-3 || depth_around(tau_k[i] + 1) < 1e-3;
    EXPECT_TRUE(shallow) << "transition at " << tau[i] << " missed by " << best << "\n" << input;
  }
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    const auto& arc = arcs[i];
    if (arc.second - arc.first < 1e-6) continue;
    const bool seam_lo = periodic ? arc.first == -kPi : arc.first == a;
    const bool seam_hi = periodic ? arc.second == kPi : arc.second == b;
    if (!seam_lo) {
      EXPECT_LT(Margin(m, lim, arc.first - 1e-7), 0.0) << "arc " << i << "\n" << input;
      EXPECT_GT(Margin(m, lim, arc.first + 1e-7), 0.0) << "arc " << i << "\n" << input;
    }
    if (!seam_hi) {
      EXPECT_GT(Margin(m, lim, arc.second - 1e-7), 0.0) << "arc " << i << "\n" << input;
      EXPECT_LT(Margin(m, lim, arc.second + 1e-7), 0.0) << "arc " << i << "\n" << input;
    }
  }
}

// Shape rules every result must obey: sorted, gaps above 1e-9, widths above
// 1e-9, inside the range.
void CheckShape(const Arcs& arcs, double a, double b) {
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    EXPECT_GE(arcs[i].first, a);
    EXPECT_LE(arcs[i].second, b);
    EXPECT_GT(arcs[i].second - arcs[i].first, 1e-9);
    if (i > 0) {
      EXPECT_GT(arcs[i].first, arcs[i - 1].second + 1e-9) << ArcsStr(arcs);
    }
  }
}

Trig RandomMotion(vemo_test::Rng& rng, int k_rows) {
  Trig m;
  for (int k = 0; k < k_rows; ++k) {
    Row r;
    for (double& c : r) c = vemo_test::Uniform(rng, -1.5, 1.5);
    m.rows.push_back(r);
  }
  return m;
}

Limits RandomLimits(vemo_test::Rng& rng, int k_rows) {
  Limits lim;
  for (int k = 0; k < k_rows; ++k) {
    const double lo = vemo_test::Uniform(rng, -kPi, kPi);
    lim.emplace_back(lo, lo + vemo_test::Uniform(rng, 0.5, 4.5));
  }
  return lim;
}

std::vector<int> AllJoints(int k_rows) {
  std::vector<int> s(static_cast<std::size_t>(k_rows));
  for (int k = 0; k < k_rows; ++k) s[static_cast<std::size_t>(k)] = k;
  return s;
}

}  // namespace

TEST(FeasibleArcs, PeriodicAgreesWithDenseSampling) {
  vemo_test::Rng rng(2501);
  const std::vector<double> grid = fz::param_grid();
  for (int trial = 0; trial < 25; ++trial) {
    const int k_rows = 1 + trial % 3;
    const Trig m = RandomMotion(rng, k_rows);
    const Limits lim = RandomLimits(rng, k_rows);
    const Arcs arcs = fz::feasible_arcs(m, AllJoints(k_rows), lim, grid);
    CheckShape(arcs, -kPi, kPi);
    CheckAgainstDense(m, lim, arcs, -kPi, kPi, true);
  }
}

TEST(FeasibleArcs, BoundedAgreesWithDenseSampling) {
  vemo_test::Rng rng(2502);
  for (int trial = 0; trial < 25; ++trial) {
    const int k_rows = 1 + trial % 3;
    const Trig m = RandomMotion(rng, k_rows);
    const Limits lim = RandomLimits(rng, k_rows);
    const double a = vemo_test::Uniform(rng, -4.0, 0.0);
    const std::vector<double> grid = Linspace(a, a + vemo_test::Uniform(rng, 0.5, 6.0), 180);
    const double b = grid.back();
    const Arcs arcs = fz::feasible_arcs_bounded(m, AllJoints(k_rows), lim, grid);
    CheckShape(arcs, a, b);
    CheckAgainstDense(m, lim, arcs, a, b, false);
  }
}

TEST(FeasibleArcs, SineWithinPointSixGivesThreeArcsInSeamOrder) {
  const Trig m{{{0, 0, 1, 0, 0}}};
  const Limits lim{{-0.6, 0.6}};
  const double r = std::asin(0.6);
  const Arcs arcs = fz::feasible_arcs(m, {0}, lim, fz::param_grid());
  ASSERT_EQ(arcs.size(), 3u) << ArcsStr(arcs);
  EXPECT_EQ(arcs[0].first, -kPi);
  EXPECT_TRUE(Near(arcs[0].second, -(kPi - r), 1e-8));
  EXPECT_TRUE(Near(arcs[1].first, -r, 1e-8));
  EXPECT_TRUE(Near(arcs[1].second, r, 1e-8));
  EXPECT_TRUE(Near(arcs[2].first, kPi - r, 1e-8));
  EXPECT_EQ(arcs[2].second, kPi);

  const Arcs bounded = fz::feasible_arcs_bounded(m, {0}, lim, Linspace(0.0, kPi / 2, 180));
  ASSERT_EQ(bounded.size(), 1u) << ArcsStr(bounded);
  EXPECT_EQ(bounded[0].first, 0.0);
  EXPECT_TRUE(Near(bounded[0].second, r, 1e-8));
}

TEST(FeasibleArcs, SweptListAndLimitEdgeCases) {
  const std::vector<double> grid = fz::param_grid();
  const std::vector<double> range = Linspace(-1.0, 2.0, 50);
  const Trig m{{{0.3, 1.2, -0.4, 0.5, 0.2}, {2.0, 0, 0, 0, 0}, {0.1, 0, 0, 0, 0}}};
  const Limits lim{{-0.5, 0.9}, {-1.0, 1.0}, {-1.0, 1.0}};
  const Arcs full{{-kPi, kPi}};
  // Empty swept list: the whole circle or range.
  EXPECT_EQ(fz::feasible_arcs(m, {}, lim, grid), full);
  EXPECT_EQ(fz::feasible_arcs_bounded(m, {}, lim, range), (Arcs{{-1.0, 2.0}}));
  // Constant rows: outside everywhere or inside everywhere.
  EXPECT_TRUE(fz::feasible_arcs(m, {1}, lim, grid).empty());
  EXPECT_TRUE(fz::feasible_arcs_bounded(m, {1}, lim, range).empty());
  EXPECT_EQ(fz::feasible_arcs(m, {2}, lim, grid), full);
  EXPECT_EQ(fz::feasible_arcs_bounded(m, {2}, lim, range), (Arcs{{-1.0, 2.0}}));
  // A joint that lies inside stops nothing; one outside empties the result.
  const Arcs only0 = fz::feasible_arcs(m, {0}, lim, grid);
  ASSERT_FALSE(only0.empty());
  EXPECT_NE(only0, full);
  EXPECT_EQ(fz::feasible_arcs(m, {0, 2}, lim, grid), only0);
  EXPECT_TRUE(fz::feasible_arcs(m, {0, 1, 2}, lim, grid).empty());
  // Repeated entries change nothing.
  EXPECT_EQ(fz::feasible_arcs(m, {0, 0, 2, 0}, lim, grid), only0);
  EXPECT_EQ(fz::feasible_arcs_bounded(m, {0, 0}, lim, range),
            fz::feasible_arcs_bounded(m, {0}, lim, range));
  // Swapped limits act as the pair in order; whole-turn spans restrict nothing.
  const Limits swapped{{0.9, -0.5}, {-1.0, 1.0}, {-1.0, 1.0}};
  EXPECT_EQ(fz::feasible_arcs(m, {0}, swapped, grid), only0);
  for (const auto& free_pair : {std::make_pair(-kPi, kPi), std::make_pair(-5.0, 5.0)}) {
    const Limits open{free_pair, free_pair, free_pair};
    EXPECT_EQ(fz::feasible_arcs(m, {0, 1, 2}, open, grid), full);
    EXPECT_EQ(fz::feasible_arcs_bounded(m, {0, 1, 2}, open, range), (Arcs{{-1.0, 2.0}}));
  }
  // Limits as two-element arrays (the seven-joint callers' layout) give the
  // same arcs as pairs.
  const std::vector<std::array<double, 2>> as_arrays{{-0.5, 0.9}, {-1.0, 1.0}, {-1.0, 1.0}};
  EXPECT_EQ(fz::feasible_arcs(m, {0}, as_arrays, grid), only0);
  // A one-sample bounded grid: the only arc has width zero.
  EXPECT_TRUE(fz::feasible_arcs_bounded(m, {2}, lim, {0.5}).empty());
  EXPECT_EQ(fz::feasible_arcs_bounded(m, {}, lim, {0.5}), (Arcs{{0.5, 0.5}}));
}

TEST(FeasibleArcs, UnlimitedJointIsNotEvaluatedBeyondTheSampling) {
  // With only an unlimited joint swept, the arcs need no evaluation besides
  // the grid and its refinement midpoints.
  const Trig m{{{0, 2.0, 0, 0, 0}}};
  int calls = 0;
  const auto counted = [&](double t) {
    ++calls;
    return m(t);
  };
  std::vector<double> g = fz::param_grid();
  std::vector<std::vector<double>> qg;
  int sampling = 0;
  for (double t : g) qg.push_back(m(t)), ++sampling;
  int refine_calls = 0;
  fz::refine_grid([&](double t) { return ++refine_calls, m(t); }, g, qg, {0}, true);
  const Arcs arcs = fz::feasible_arcs(counted, {0}, Limits{{-kPi, kPi}}, fz::param_grid());
  EXPECT_EQ(arcs, (Arcs{{-kPi, kPi}}));
  EXPECT_EQ(calls, sampling + refine_calls);
}

// With a per-joint evaluator the arcs are the same to the bit, and every
// evaluation beyond the grid and its refinement (the crossings' bisections)
// asks it for its one joint instead of evaluating the whole motion.
TEST(FeasibleArcs, PerJointEvaluatorGivesTheSameArcsAndTakesTheBisections) {
  vemo_test::Rng rng(2503);
  const std::vector<double> grid = fz::param_grid();
  for (int trial = 0; trial < 25; ++trial) {
    const int k_rows = 1 + trial % 3;
    const Trig m = RandomMotion(rng, k_rows);
    const Limits lim = RandomLimits(rng, k_rows);
    int whole = 0;
    int single = 0;
    const auto counted = [&](double t) { return ++whole, m(t); };
    const auto joint = [&](double t, int i) {
      ++single;
      return Trig{{m.rows[static_cast<std::size_t>(i)]}}(t)[0];
    };
    std::vector<double> g = grid;
    std::vector<std::vector<double>> qg;
    for (const double t : g) qg.push_back(m(t));
    int refine_calls = 0;
    fz::refine_grid([&](double t) { return ++refine_calls, m(t); }, g, qg, AllJoints(k_rows), true);
    const Arcs arcs = fz::feasible_arcs(counted, joint, AllJoints(k_rows), lim, grid);
    EXPECT_EQ(arcs, fz::feasible_arcs(m, AllJoints(k_rows), lim, grid)) << MotionStr(m, lim);
    EXPECT_EQ(whole, static_cast<int>(grid.size()) + refine_calls) << MotionStr(m, lim);
    if (!arcs.empty() && arcs != Arcs{{-kPi, kPi}}) EXPECT_GT(single, 0) << MotionStr(m, lim);
  }
}

TEST(FeasibleArcs, MergeIntersectWrapAndToLimits) {
  EXPECT_TRUE(fz::merge({}).empty());
  EXPECT_EQ(fz::merge({{2, 3}, {0, 1}, {1 + 5e-10, 1.5}, {0.2, 0.4}}), (Arcs{{0, 1.5}, {2, 3}}));
  EXPECT_EQ(fz::merge({{0, 1}, {1 + 2e-9, 2}}), (Arcs{{0, 1}, {1 + 2e-9, 2}}));
  EXPECT_EQ(fz::merge({{-kPi, -3}, {3, kPi}}), (Arcs{{-kPi, -3}, {3, kPi}}));
  EXPECT_EQ(fz::intersect({{0, 2}, {3, 5}}, {{1, 4}}), (Arcs{{1, 2}, {3, 4}}));
  EXPECT_TRUE(fz::intersect({{0, 1}}, {{1 - 1e-9, 3}}).empty());
  EXPECT_TRUE(fz::intersect({}, {{0, 1}}).empty());

  struct WrapCase {
    double in, out;
  };
  for (const WrapCase& c : {WrapCase{kPi, -kPi}, WrapCase{-kPi, -kPi}, WrapCase{3 * kPi, -kPi},
                            WrapCase{0.5 + 4 * kPi, 0.5}, WrapCase{-0.5 - 6 * kPi, -0.5}}) {
    EXPECT_TRUE(Near(vemo::detail::wrap_angle(c.in), c.out, 1e-12)) << c.in;
  }
  EXPECT_TRUE(std::isnan(vemo::detail::wrap_angle(std::nan(""))));
  // Whole turns towards the middle of the limits; halves away from zero.
  EXPECT_TRUE(Near(vemo::detail::turns_to_middle(0.1 + 4 * kPi, -1, 1), 0.1, 1e-12));
  EXPECT_TRUE(Near(vemo::detail::turns_to_middle(-0.2, 5.0, 7.0), -0.2 + 2 * kPi, 1e-12));
  EXPECT_EQ(vemo::detail::turns_to_middle(kPi, 0.0, 0.0), kPi - 2 * kPi);
  const std::vector<double> g = fz::param_grid();
  ASSERT_EQ(g.size(), 180u);
  EXPECT_EQ(g.front(), -kPi);
  EXPECT_TRUE(Near(g.back(), kPi - 2 * kPi / 180, 1e-15));
  EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
}

TEST(FeasibleArcs, RefinedGridInvariants) {
  vemo_test::Rng rng(2503);
  for (int trial = 0; trial < 40; ++trial) {
    const bool periodic = trial % 2 == 0;
    const int k_rows = 1 + trial % 4;
    Trig m = RandomMotion(rng, k_rows);
    for (Row& r : m.rows) {
      for (int i = 1; i < 5; ++i) r[i] *= 3.0;  // several turns of motion
    }
    std::vector<int> swept = AllJoints(k_rows);
    if (trial % 3 == 0) swept.pop_back();
    const std::vector<double> base = periodic ? fz::param_grid() : Linspace(-2.0, 3.0, 60);
    std::vector<double> grid = base;
    std::vector<std::vector<double>> qg;
    for (double t : grid) qg.push_back(m(t));
    std::multiset<double> evaluated;
    fz::refine_grid([&](double t) { return evaluated.insert(t), m(t); }, grid, qg, swept, periodic);
    std::ostringstream input;
    input << "trial " << trial << "\n" << MotionStr(m, Limits(k_rows, {0, 0}));

    ASSERT_EQ(grid.size(), qg.size()) << input.str();
    EXPECT_TRUE(std::is_sorted(grid.begin(), grid.end())) << input.str();
    EXPECT_TRUE(std::includes(grid.begin(), grid.end(), base.begin(), base.end())) << input.str();
    for (const double t : evaluated) EXPECT_EQ(evaluated.count(t), 1u) << t << input.str();
    for (std::size_t k = 0; k < grid.size(); ++k) {
      EXPECT_EQ(qg[k], m(grid[k])) << "t=" << grid[k] << input.str();
    }
    // Every step wider than 1e-12 moves no swept joint by more than 0.02.
    const std::size_t n = grid.size();
    for (std::size_t k = 0; k < (periodic ? n : n - 1); ++k) {
      const double a = grid[k];
      const double b = k + 1 < n ? grid[k + 1] : grid[0] + 2 * kPi;
      if (b - a <= 1e-12) continue;
      for (int j : swept) {
        const auto i = static_cast<std::size_t>(j);
        const double d = std::abs(vemo::detail::wrap_angle(qg[(k + 1) % n][i] - qg[k][i]));
        EXPECT_LE(d, 0.02) << "step " << a << " .. " << b << " joint " << j << input.str();
      }
    }
    // Only splits add samples, and each examined step costs one evaluation.
    EXPECT_GE(evaluated.size(), n - base.size()) << input.str();
  }
}

TEST(FeasibleArcs, RefineGridEdgeCases) {
  // No swept joint: nothing is split, one evaluation per initial step.
  {
    const Trig m{{{0, 50.0, 0, 0, 0}}};
    for (const bool periodic : {true, false}) {
      std::vector<double> g = Linspace(-kPi, 2.0, 30);
      std::vector<std::vector<double>> qg;
      for (double t : g) qg.push_back(m(t));
      const auto g0 = g;
      int calls = 0;
      fz::refine_grid([&](double t) { return ++calls, m(t); }, g, qg, {}, periodic);
      EXPECT_EQ(g, g0);
      EXPECT_EQ(calls, periodic ? 30 : 29);
    }
  }
  // A linear motion of 0.1 rad per step is halved until each step changes
  // by at most 0.02: three passes, eight pieces per step.
  {
    const auto lin = [](double t) { return std::vector<double>{0.1 * t}; };
    std::vector<double> g = Linspace(0.0, 10.0, 11);
    std::vector<std::vector<double>> qg;
    for (double t : g) qg.push_back(lin(t));
    fz::refine_grid(lin, g, qg, {0}, false);
    EXPECT_EQ(g.size(), 81u);
    EXPECT_TRUE(Near(g[1] - g[0], 0.125, 1e-15));
  }
  // Crossing the +-pi cut counts the shorter way round: no split.
  {
    const auto cross = [](double t) { return std::vector<double>{vemo::detail::wrap_angle(kPi - 0.001 + 0.002 * t)}; };
    std::vector<double> g{0.0, 1.0};
    std::vector<std::vector<double>> qg{cross(0.0), cross(1.0)};
    ASSERT_LT(qg[1][0], 0.0);
    fz::refine_grid(cross, g, qg, {0}, false);
    EXPECT_EQ(g.size(), 2u);
  }
  // A jump draws samples towards it down to about 1e-12; a NaN end never
  // forces a split.
  {
    const double jump = 0.3;
    const auto step_fn = [&](double t) { return std::vector<double>{t < jump ? 0.0 : 1.0, std::nan("")}; };
    std::vector<double> g = Linspace(0.0, 1.0, 5);
    std::vector<std::vector<double>> qg;
    for (double t : g) qg.push_back(step_fn(t));
    fz::refine_grid(step_fn, g, qg, {0, 1}, false);
    double closest = 1.0;
    for (std::size_t k = 0; k + 1 < g.size(); ++k) {
      if (g[k] < jump && g[k + 1] >= jump) closest = g[k + 1] - g[k];
    }
    EXPECT_LE(closest, 1e-12);
    EXPECT_GT(closest, 0.0);
    EXPECT_LT(g.size(), 5u + 64u);
  }
  // The periodic closing step: its midpoints land between the last sample
  // and pi.
  {
    const Trig m{{{0, 0, 0.5, 0, 0}}};
    std::vector<double> g{-kPi, -1.0, 0.0, 1.0};
    std::vector<std::vector<double>> qg;
    for (double t : g) qg.push_back(m(t));
    fz::refine_grid(m, g, qg, {0}, true);
    EXPECT_GT(g.back(), 3.0);
    EXPECT_LT(g.back(), kPi);
    EXPECT_EQ(g.front(), -kPi);
    // A one-sample periodic grid has a single step of width 2pi.
    const Trig c{{{0, 0.5, 0, 0, 0}}};
    std::vector<double> one{-kPi};
    std::vector<std::vector<double>> q1{c(-kPi)};
    fz::refine_grid(c, one, q1, {0}, true);
    EXPECT_GT(one.size(), 100u);
    EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
  }
  // Empty grids have no steps in either form.
  for (const bool periodic : {true, false}) {
    std::vector<double> g;
    std::vector<std::vector<double>> qg;
    int calls = 0;
    fz::refine_grid([&](double t) { return ++calls, std::vector<double>{t}; }, g, qg, {0}, periodic);
    EXPECT_TRUE(g.empty());
    EXPECT_EQ(calls, 0);
  }
}

TEST(FeasibleArcs, UnusableGridGivesNoArcs) {
  // The searches read the first (and last) sample; a grid without samples,
  // or one out of order, must give no arcs instead.
  const Trig m{{{0, 0, 1, 0, 0}}};
  const Limits lim{{-0.6, 0.6}};
  for (const std::vector<double>& bad :
       {std::vector<double>{}, std::vector<double>{0.0, -1.0, 1.0},
        std::vector<double>{-kPi, std::nan(""), 1.0}, std::vector<double>{-kPi, HUGE_VAL}}) {
    EXPECT_TRUE(fz::feasible_arcs(m, {0}, lim, bad).empty());
    EXPECT_TRUE(fz::feasible_arcs_bounded(m, {0}, lim, bad).empty());
    EXPECT_TRUE(fz::feasible_arcs(m, {}, lim, bad).empty());
    EXPECT_TRUE(fz::feasible_arcs_bounded(m, {}, lim, bad).empty());
  }
  const std::vector<double> none;
  const auto sin_of = [](double t) { return std::sin(t); };
  EXPECT_TRUE(fz::arcs_for_joint(sin_of, -0.6, 0.6, none, none).empty());
  EXPECT_TRUE(fz::arcs_for_joint_bounded(sin_of, -0.6, 0.6, none, none).empty());
  EXPECT_TRUE(fz::arcs_for_joint_bounded(sin_of, -5.0, 5.0, none, none).empty());
}

TEST(FeasibleArcs, NoSignChangeIsDecidedByAllSamples) {
  // q = 1 + cos t touches the limit 0 of [-2, 0] exactly at t = -pi (the
  // first sample) and lies outside everywhere else: nothing is feasible.
  const Trig touch{{{1, 1, 0, 0, 0}}};
  const Limits lim{{-2.0, 0.0}};
  const std::vector<double> grid = fz::param_grid();
  ASSERT_EQ(std::cos(touch(-kPi)[0] + 1.0) - std::cos(1.0), 0.0);
  EXPECT_TRUE(fz::feasible_arcs(touch, {0}, lim, grid).empty());
  // A joint inside everywhere except a NaN at the first sample: the whole
  // circle.
  const auto nan_first = [](double t) {
    return std::vector<double>{t == -kPi ? std::nan("") : 0.1 * std::sin(t)};
  };
  EXPECT_EQ(fz::feasible_arcs(nan_first, {0}, Limits{{-1.0, 1.0}}, grid), (Arcs{{-kPi, kPi}}));
  // Exactly on a limit everywhere counts as inside, as before.
  const Trig on_limit{{{0.0, 0, 0, 0, 0}}};
  EXPECT_EQ(fz::feasible_arcs(on_limit, {0}, Limits{{0.0, 1.0}}, grid), (Arcs{{-kPi, kPi}}));
  // NaN everywhere: nothing.
  const auto all_nan = [](double) { return std::vector<double>{std::nan("")}; };
  EXPECT_TRUE(fz::feasible_arcs(all_nan, {0}, Limits{{-1.0, 1.0}}, grid).empty());
  EXPECT_TRUE(fz::feasible_arcs_bounded(all_nan, {0}, Limits{{-1.0, 1.0}}, grid).empty());
}

TEST(FeasibleArcs, FastMotionIsRefusedInsteadOfExhaustingMemory) {
  // q = A cos t needs about 300 A samples; far beyond the bound the
  // refinement throws rather than allocate hundreds of millions of them.
  const Trig huge{{{0, 1e6, 0, 0, 0}}};
  EXPECT_THROW(fz::feasible_arcs(huge, {0}, Limits{{-1.0, 1.0}}, fz::param_grid()),
               std::length_error);
  // A motion of a few turns stays well inside it.
  const Trig turns{{{0, 20.0, 0, 0, 0}}};
  const Arcs arcs = fz::feasible_arcs(turns, {0}, Limits{{-1.0, 1.0}}, fz::param_grid());
  EXPECT_GT(arcs.size(), 10u);
}

TEST(FeasibleArcs, LargeParametersStillTerminate) {
  // Around 1e9 neighbouring doubles lie 1.2e-7 apart, wider than the 1e-8
  // bisection tolerance; the bisection must still stop.
  const Trig m{{{0, 0, 1, 0, 0}}};
  const double a = 1e9;
  const Arcs arcs = fz::feasible_arcs_bounded(m, {0}, Limits{{-0.5, 0.5}}, Linspace(a, a + 4.0, 180));
  ASSERT_FALSE(arcs.empty());
  for (const auto& arc : arcs) {
    if (arc.first != a) {
      EXPECT_TRUE(Near(std::abs(std::sin(arc.first)), 0.5, 1e-6));
    }
    if (arc.second != a + 4.0) {
      EXPECT_TRUE(Near(std::abs(std::sin(arc.second)), 0.5, 1e-6));
    }
  }
}

TEST(FeasibleArcs, BisectAndArcFeasible) {
  int calls = 0;
  const auto f = [&](double t) { return ++calls, t - 0.3; };
  EXPECT_TRUE(Near(fz::bisect(f, 0.0, 1.0, 1e-8), 0.3, 1e-8));
  EXPECT_EQ(calls, 1 + 27);  // one at a, one per halving of 1 down to 1e-8
  const auto g = [](double t) { return t; };
  EXPECT_EQ(fz::bisect(g, -1.0, 1.0, 1e-8), 0.0);  // exact zero at the first midpoint

  // Majority of the samples strictly inside (u, w); a tie is infeasible.
  const std::vector<double> grid{0, 1, 2, 3, 4};
  const auto never = [](double) -> double { ADD_FAILURE() << "phi evaluated"; return 0; };
  EXPECT_TRUE(fz::arc_feasible(0.5, 3.5, grid, {-1, 1, 1, -1, -1}, never, false));
  EXPECT_FALSE(fz::arc_feasible(0.5, 2.5, grid, {1, 1, -1, -1, 1}, never, false));
  EXPECT_FALSE(fz::arc_feasible(0.5, 3.5, grid, {1, 1, std::nan(""), -1, 1}, never, false));
  // Periodic: samples below u count one turn up.
  EXPECT_TRUE(fz::arc_feasible(3.5, 2 * kPi + 0.5, grid, {1, -1, -1, -1, 1}, never, true));
  // No sample inside: the midpoint decides (wrapped when periodic).
  EXPECT_TRUE(fz::arc_feasible(1.2, 1.8, grid, grid, [](double t) { return 1.5 - t; }, false));
  EXPECT_FALSE(fz::arc_feasible(1.2, 1.8, grid, grid, [](double) { return std::nan(""); }, false));
  EXPECT_TRUE(fz::arc_feasible(4.2, 2 * kPi - 0.1, grid, grid,
                               [](double t) { return t < 0 ? 1.0 : -1.0; }, true));
}

namespace {

// The binary-search vote that the searches use gives arc_feasible's answer
// for every stretch of sorted random grids (with ties, NaN values and
// stretches through the seam).
TEST(FeasibleArcs, VoteIndexAgreesWithArcFeasible) {
  vemo_test::Rng rng(2511);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + static_cast<int>(vemo_test::Uniform(rng, 0, 40));
    std::vector<double> grid(static_cast<std::size_t>(n)), val(grid.size());
    for (auto& t : grid) t = std::round(vemo_test::Uniform(rng, -kPi, kPi) * 4) / 4;
    std::sort(grid.begin(), grid.end());
    for (auto& v : val) {
      const double r = vemo_test::Uniform(rng, -1, 1);
      v = r > 0.9 ? std::nan("") : (r > 0.7 ? 0.0 : r);
    }
    const fz::feasible_detail::VoteIndex votes(grid, val);
    const auto phi = [](double t) { return std::sin(3 * t); };
    for (const bool periodic : {false, true}) {
      const double u = std::round(vemo_test::Uniform(rng, -kPi, kPi) * 4) / 4;
      const double w = u + std::round(vemo_test::Uniform(rng, 0, periodic ? 2 * kPi : 2) * 4) / 4;
      EXPECT_EQ(votes.feasible(u, w, phi, periodic), fz::arc_feasible(u, w, grid, val, phi, periodic))
          << "trial " << trial << " u " << u << " w " << w << " periodic " << periodic;
    }
  }
}

}  // namespace

// The merges' angle test agrees with the wrapped difference everywhere, also
// next to whole turns and at the gate itself.
TEST(WithinWrapped, MatchesTheWrappedDifference) {
  vemo_test::Rng rng(2);
  std::vector<double> xs = {0.0, 1e-3, -1e-3, 1.0005e-3, 2e-3, 2 * kPi, -2 * kPi,
                            2 * kPi - 1e-3, 2 * kPi + 0.9e-3, 4 * kPi - 2e-4, -4 * kPi + 3e-3};
  for (int t = 0; t < 2000; ++t) xs.push_back(vemo_test::Uniform(rng, -4 * kPi, 4 * kPi));
  for (int k = -2; k <= 2; ++k) {
    for (int t = 0; t < 200; ++t) xs.push_back(k * 2 * kPi + vemo_test::Uniform(rng, -3e-3, 3e-3));
  }
  for (const double x : xs) {
    EXPECT_EQ(vemo::feasible::within_wrapped(x, 1e-3),
              std::abs(vemo::detail::wrap_angle(x)) <= 1e-3)
        << x;
  }
}

}  // namespace test_feasible_arcs
