#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "test_util.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/newton.hpp"
#include "vemo_cpp/seven_r/minimax.hpp"

namespace test_minimax {

namespace mm = vemo::minimax;
using mm::Limits7;
using vemo::JointVec;
using vemo_test::Near;
using vemo_test::Str;

namespace {

using vemo_test::kPi;
using vemo_test::kInf;

// Joint types of an all-revolute chain (value initialisation gives Revolute).
constexpr std::array<vemo::JointType, 7> kRevolute7{};

Limits7 Unlimited() {
  Limits7 l;
  l.fill({-kPi, kPi});
  return l;
}

// Limits of +-w around each joint of q.
Limits7 Around(const JointVec<7>& q, double w) {
  Limits7 l;
  for (int i = 0; i < 7; ++i) l[static_cast<std::size_t>(i)] = {q[i] - w, q[i] + w};
  return l;
}

vemo::JointLimits<7> Present(const Limits7& l) {
  vemo::JointLimits<7> p;
  for (int i = 0; i < 7; ++i) {
    p.lo[i] = l[static_cast<std::size_t>(i)][0];
    p.hi[i] = l[static_cast<std::size_t>(i)][1];
    p.present[i] = true;
  }
  return p;
}

double Resid(const vemo::JointConsts<7>& c, const JointVec<7>& q, const vemo::Pose& T) {
  return (vemo::fk<7>(c, q) - T).norm();
}

}  // namespace

TEST(Minimax, LimitViolationTable) {
  Limits7 lim = Unlimited();
  lim[1] = {-1.0, 0.5};
  lim[4] = {2.0, 2.5};
  struct Case {
    const char* what;
    std::array<double, 7> q;
    mm::Joints7 use;
    double expected;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"inside: minus the smallest clearance", {9, 0.3, 9, 9, 2.1, 9, 9}, mm::kAllJoints, -0.1},
      {"exactly on hi", {0, 0.5, 0, 0, 2.2, 0, 0}, mm::kAllJoints, 0.0},
      {"outside by the excess", {0, 0.8, 0, 0, 2.2, 0, 0}, mm::kAllJoints, 0.3},
      {"a whole turn away", {0, 0.3 + 2 * kPi, 0, 0, 2.1 - 4 * kPi, 0, 0}, mm::kAllJoints, -0.1},
      {"deselected joint not counted", {0, 0.8, 0, 0, 2.2, 0, 0},
       {true, false, true, true, true, true, true}, -0.2},
      {"NaN anywhere", {0, 0, 0, 0, 2.2, 0, nan}, mm::kAllJoints, kInf},
      {"infinite entry", {kInf, 0, 0, 0, 2.2, 0, 0}, mm::kAllJoints, kInf},
      {"no joint counted", {0, 0, 0, 0, 0, 0, 0}, {false, false, false, false, false, false, false},
       -kInf},
  };
  for (const Case& c : cases) {
    const double v = mm::limit_violation(c.q, lim, c.use);
    if (std::isinf(c.expected)) {
      EXPECT_EQ(v, c.expected) << c.what;
    } else {
      EXPECT_TRUE(Near(v, c.expected, 1e-12)) << c.what;
    }
  }
  // Only unlimited pairs: nothing is bounded.
  EXPECT_EQ(mm::limit_violation(std::array<double, 7>{}, Unlimited(), mm::kAllJoints), -kInf);
  // A vector with more than seven entries: only the first seven count.
  const std::vector<double> longer{0, 0.8, 0, 0, 2.2, 0, 0, nan};
  EXPECT_TRUE(Near(mm::limit_violation(longer, lim, mm::kAllJoints), 0.3, 1e-12));
  EXPECT_EQ(mm::kSrsSwept, (mm::Joints7{true, true, true, false, true, true, true}));
}

TEST(Minimax, LpStepTable) {
  struct Case {
    const char* what;
    std::vector<double> v, g;
    double rho, expected;
  };
  const Case cases[] = {
      {"no rows", {}, {}, 0.05, -0.05},
      {"one row of positive slope", {0.3}, {2.0}, 0.05, -0.05},
      {"one row of negative slope", {0.3}, {-2.0}, 0.05, 0.05},
      {"crossing of opposite slopes", {0.0, 0.0}, {1.0, -1.0}, 0.05, 0.0},
      {"one flat row: every candidate ties, -rho first", {0.1}, {0.0}, 0.05, -0.05},
      {"interior crossing", {1.0, 0.0}, {2.0, -1.0}, 1.0, -1.0 / 3.0},
      {"crossing outside the bound", {1.0, 0.0}, {2.0, -1.0}, 0.1, -0.1},
      {"ties go to the smaller step", {0.0, 0.0, -1.0}, {1.0, -1.0, 0.0}, 0.5, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Near(mm::lp_step(c.v, c.g, c.rho), c.expected, 1e-15)) << c.what;
  }
  // Against a dense scan of max_k (v_k + g_k s) on random rows.
  vemo_test::Rng rng(2701);
  for (int trial = 0; trial < 100; ++trial) {
    const int rows = 1 + trial % 7;
    std::vector<double> v(rows), g(rows);
    for (int k = 0; k < rows; ++k) {
      v[k] = vemo_test::Uniform(rng, -1, 1);
      g[k] = vemo_test::Uniform(rng, -1, 1);
    }
    const double rho = vemo_test::Uniform(rng, 0.01, 2.0);
    const auto worst = [&](double s) {
      double m = -kInf;
      for (int k = 0; k < rows; ++k) m = std::max(m, v[k] + g[k] * s);
      return m;
    };
    const double s = mm::lp_step(v, g, rho);
    ASSERT_LE(std::abs(s), rho);
    double scan = kInf;
    for (int i = 0; i <= 20000; ++i) scan = std::min(scan, worst(-rho + 2 * rho * i / 20000));
    EXPECT_LE(worst(s), scan + 1e-12) << "trial " << trial;
  }
}

TEST(Minimax, GoldenTable) {
  int calls = 0;
  const auto count = [&](auto f) {
    return [&calls, f](double t) {
      ++calls;
      return f(t);
    };
  };
  struct Case {
    const char* what;
    double a, b, t_expected;
  };
  const Case cases[] = {
      {"interior minimum", -1.0, 2.0, 0.3},
      {"minimum at the left end", 0.3, 5.0, 0.3},
      {"large parameters", 1000.0, 1001.0, 1000.3},
  };
  for (const Case& c : cases) {
    calls = 0;
    bool touched_end = false;
    const auto f = count([&](double t) {
      touched_end = touched_end || t == c.a || t == c.b;
      return std::abs(t - c.t_expected);
    });
    const auto r = mm::golden(f, c.a, c.b);
    EXPECT_FALSE(touched_end) << c.what;
    EXPECT_LE(calls, 102) << c.what;
    EXPECT_TRUE(Near(r.first, c.t_expected, 1e-12 * std::max(1.0, std::abs(c.t_expected))))
        << c.what;
    EXPECT_TRUE(Near(r.second, std::abs(r.first - c.t_expected), 0.0)) << c.what;
  }
  // a = b: two evaluations at a itself.
  calls = 0;
  const auto r = mm::golden(count([](double t) { return t * t; }), 0.7, 0.7);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.first, 0.7);
  EXPECT_EQ(r.second, 0.7 * 0.7);
  // A smooth minimum is found to about sqrt(eps).
  const auto q = mm::golden([](double t) { return (t - 0.25) * (t - 0.25); }, -3.0, 3.0);
  EXPECT_TRUE(Near(q.first, 0.25, 1e-7));
}

TEST(Minimax, NullDirectionSpansTheKernel) {
  vemo_test::Rng rng(2702);
  for (int trial = 0; trial < 50; ++trial) {
    const vemo::JointConsts<7> c = vemo_test::RandomChain<7>(rng);
    const JointVec<7> q = vemo_test::RandomQ<7>(rng);
    const Eigen::Matrix<double, 6, 7> J = vemo::spatial_jacobian<7>(c, q);
    const auto n = mm::null_direction(J);
    ASSERT_TRUE(n.has_value()) << Str(q);
    EXPECT_TRUE(Near(n->norm(), 1.0, 1e-14)) << Str(q);
    EXPECT_LE((J * *n).norm(), 1e-12 * J.norm()) << Str(q);
    // Independent check: the kernel from a full SVD.
    const Eigen::JacobiSVD<Eigen::Matrix<double, 6, 7>> svd(J, Eigen::ComputeFullV);
    const JointVec<7> k = svd.matrixV().col(6);
    EXPECT_TRUE(Near(std::abs(k.dot(*n)), 1.0, 1e-9)) << Str(q);
  }
  Eigen::Matrix<double, 6, 7> low = Eigen::Matrix<double, 6, 7>::Zero();
  low.topLeftCorner<5, 5>().setIdentity();
  EXPECT_FALSE(mm::null_direction(low).has_value());
  Eigen::Matrix<double, 6, 7> bad = Eigen::Matrix<double, 6, 7>::Random();
  bad(2, 3) = std::nan("");
  EXPECT_FALSE(mm::null_direction(bad).has_value());
}

TEST(Minimax, ProjectReturnsOntoTheTarget) {
  vemo_test::Rng rng(2703);
  for (int trial = 0; trial < 50; ++trial) {
    const vemo::JointConsts<7> c = vemo_test::RandomChain<7>(rng);
    const JointVec<7> q0 = vemo_test::RandomQ<7>(rng);
    const vemo::Pose T = vemo::fk<7>(c, q0);
    JointVec<7> start = q0;
    for (int i = 0; i < 7; ++i) start[i] += vemo_test::Uniform(rng, -0.05, 0.05);
    const auto p = mm::project(c, start, T);
    ASSERT_TRUE(p.has_value()) << Str(start);
    EXPECT_LE(Resid(c, *p, T), 1e-12) << "start " << Str(start);
    // Minimum-norm steps stay close to the start.
    EXPECT_LE((*p - start).cwiseAbs().maxCoeff(), 0.5) << Str(start);
  }
  // Already on the target: returned unchanged.
  vemo_test::Rng rng2(5);
  const vemo::JointConsts<7> c = vemo_test::RandomChain<7>(rng2);
  const JointVec<7> q0 = JointVec<7>::Zero();
  const auto same = mm::project(c, q0, vemo::fk<7>(c, q0));
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(Near(*same, q0, 1e-12));
  // A chain without any working joint: J J^T is exactly singular.
  vemo::JointConsts<7> dead = c;
  for (auto& a : dead.axis) a.setZero();
  EXPECT_FALSE(mm::project(dead, q0, vemo_test::Translation(1, 0, 0)).has_value());
}

TEST(Minimax, PlaceAndWithinBand) {
  vemo_test::Rng rng(2704);
  const vemo::JointConsts<7> c = vemo_test::RandomChain<7>(rng);
  const JointVec<7> q0 = vemo_test::RandomQ<7>(rng, 2.0);
  const vemo::Pose T = vemo::fk<7>(c, q0);
  const auto touching = [&](double offset) {
    // Joint 2's upper limit at q0[2] + offset; the others 1 rad clear.
    Limits7 l = Around(q0, 1.0);
    l[2][1] = q0[2] + offset;
    return l;
  };
  // 1e-3 inside: not a contact.
  {
    const Limits7 l = touching(1e-3);
    EXPECT_FALSE(mm::place(c, Present(l), q0, T, l, 1e-6, vemo::Refinement::Lm).has_value());
    EXPECT_FALSE(mm::within_band(c, q0, T, l));
  }
  // 5e-10 outside: snapped exactly onto the limit and re-measured there.
  {
    const Limits7 l = touching(-5e-10);
    const auto s = mm::place(c, Present(l), q0, T, l, 1e-6, vemo::Refinement::Rescue);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->q[2], l[2][1]);
    for (int i = 0; i < 7; ++i) {
      if (i != 2) {
        EXPECT_EQ(s->q[i], q0[i]) << i;
      }
    }
    EXPECT_EQ(s->fk_residual, Resid(c, s->q, T));
    EXPECT_GT(s->fk_residual, 0.0);
    EXPECT_EQ(s->refinement, vemo::Refinement::Rescue);
    EXPECT_TRUE(mm::within_band(c, q0, T, l));
  }
  // On the limit after a whole turn: reported on the limit, nothing moved
  // beyond the turn, so the residual is that of q0.
  {
    const Limits7 l = touching(0.0);
    JointVec<7> turned = q0;
    turned[2] += 2 * kPi;
    turned[5] -= 4 * kPi;
    const auto s = mm::place(c, Present(l), turned, T, l, 1e-6, vemo::Refinement::None);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->q[2], l[2][1]);
    EXPECT_TRUE(Near(s->q, q0, 1e-12));
    EXPECT_TRUE(Near(s->fk_residual, Resid(c, q0, T), 1e-12));
    EXPECT_TRUE(mm::within_band(c, turned, T, l));
  }
  // 1e-7 outside and the pose 1e-3 off: refused by the residual test; the
  // band test alone still accepts the joint values.
  {
    const Limits7 l = touching(-1e-7);
    vemo::Pose off = T;
    off(0, 3) += 1e-3;
    EXPECT_FALSE(mm::place(c, Present(l), q0, off, l, 1e-6, vemo::Refinement::Lm).has_value());
    EXPECT_TRUE(mm::place(c, Present(l), q0, off, l, 1e-2, vemo::Refinement::Lm).has_value() ==
                mm::within_band(c, q0, off, l));
  }
  // 1e-5 outside: beyond the violation window.
  {
    const Limits7 l = touching(-1e-5);
    EXPECT_FALSE(mm::place(c, Present(l), q0, T, l, 1e-6, vemo::Refinement::Lm).has_value());
    EXPECT_FALSE(mm::within_band(c, q0, T, l));
  }
  // A joint without present flag is not snapped.
  {
    const Limits7 l = touching(-5e-10);
    vemo::JointLimits<7> p = Present(l);
    p.present[2] = false;
    const auto s = mm::place(c, p, q0, T, l, 1e-6, vemo::Refinement::Lm);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->q[2], q0[2]);
    EXPECT_EQ(s->fk_residual, Resid(c, q0, T));
  }
}

TEST(Minimax, WalkThenPlaceEndsOnTheLimit) {
  vemo_test::Rng rng(2705);
  int placed = 0;
  for (int trial = 0; trial < 20; ++trial) {
    const vemo::JointConsts<7> c = vemo_test::RandomChain<7>(rng);
    const JointVec<7> q0 = vemo_test::RandomQ<7>(rng, 2.0);
    const vemo::Pose T = vemo::fk<7>(c, q0);
    // The joint that moves fastest along the self-motion at q0, so that
    // 0.01 of it lies well within reach (a joint near an extremum along the
    // self-motion may never get there, and the walk then rightly stops short).
    const auto n0 = mm::null_direction(vemo::spatial_jacobian<7>(c, q0));
    ASSERT_TRUE(n0.has_value());
    int k = 0;
    n0->cwiseAbs().maxCoeff(&k);
    // Joint k pinned 0.01 away from q0 (a limit range of zero width), the
    // others free: the only contact is joint k on its limit.
    Limits7 l = Unlimited();
    const double target = q0[k] + (trial % 2 == 0 ? 0.01 : -0.01);
    l[static_cast<std::size_t>(k)] = {target, target};
    const std::string input = "trial " + std::to_string(trial) + " q0 " + Str(q0);
    const auto w = mm::walk(c, q0, T, l);
    ASSERT_TRUE(w.has_value()) << input;
    EXPECT_LE(Resid(c, *w, T), 1e-12) << input;
    const double v = mm::limit_violation(*w, l, mm::kAllJoints);
    EXPECT_LT(v, 1e-6) << input;
    vemo::JointLimits<7> present{};
    present.present[k] = true;
    present.lo[k] = present.hi[k] = target;
    const auto s = mm::place(c, present, *w, T, l, 1e-6, vemo::Refinement::Lm);
    ASSERT_TRUE(s.has_value()) << input << " v " << v;
    EXPECT_EQ(s->q[k], target) << input;
    EXPECT_LE(s->fk_residual, 1e-6) << input;
    EXPECT_EQ(s->fk_residual, Resid(c, s->q, T)) << input;
    ++placed;
  }
  EXPECT_EQ(placed, 20);
  // A start that cannot be projected gives nothing.
  vemo::JointConsts<7> dead = vemo_test::RandomChain<7>(rng);
  for (auto& a : dead.axis) a.setZero();
  EXPECT_FALSE(mm::walk(dead, JointVec<7>::Zero(), vemo_test::Translation(1, 0, 0), Unlimited())
                   .has_value());
}

namespace {

// A synthetic chart: joint 0 runs through g(t) + 0.5 with limits (-0.5, 0.5),
// so the violation is g(t) wherever g > -1; the other joints are free.
struct Profile {
  double (*g)(double);
  std::array<double, 7> operator()(double t) const { return {g(t) + 0.5, 0, 0, 0, 0, 0, 0}; }
};

double Bumpy(double t) { return 0.04 + 0.03 * std::cos(3 * t) + 0.02 * std::sin(t); }
double HighAlways(double t) { return 0.2 + 0.1 * std::cos(t); }
double MinAtSeam(double t) { return 0.02 * (1 + std::cos(t)); }

// Local minima of g on [a, b] by dense sampling and a fine local scan,
// independent of the search under test.
std::vector<std::pair<double, double>> DenseMinima(double (*g)(double), double a, double b,
                                                   bool periodic) {
  const int n = 200000;
  std::vector<double> v(n);
  const double h = (b - a) / (periodic ? n : n - 1);
  for (int k = 0; k < n; ++k) v[k] = g(a + h * k);
  std::vector<std::pair<double, double>> out;
  for (int k = 0; k < n; ++k) {
    const int l = periodic ? (k + n - 1) % n : std::max(k - 1, 0);
    const int r = periodic ? (k + 1) % n : std::min(k + 1, n - 1);
    if ((l == k || v[k] < v[l]) && (r == k || v[k] <= v[r])) {
      double best_t = a + h * k, best = v[k];
      for (int j = -1000; j <= 1000; ++j) {
        const double t = std::clamp(a + h * k + h * j / 1000.0, a, b);
        if (g(t) < best) best = g(t), best_t = t;
      }
      out.emplace_back(periodic ? vemo::detail::wrap_angle(best_t) : best_t, best);
    }
  }
  return out;
}

}  // namespace

TEST(Minimax, ChartMinimaFindsTheProfileMinimaInOrder) {
  Limits7 lim = Unlimited();
  lim[0] = {-0.5, 0.5};
  for (const bool periodic : {true, false}) {
    const std::vector<double> grid = periodic ? vemo::feasible::param_grid() : [] {
      std::vector<double> g(90);
      for (int k = 0; k < 90; ++k) g[k] = -2.0 + 4.5 * k / 89;
      return g;
    }();
    const double a = grid.front(), b = periodic ? kPi : grid.back();
    const auto got = mm::chart_minima(Profile{Bumpy}, grid, lim, periodic, mm::kAllJoints);
    std::vector<std::pair<double, double>> want;
    for (const auto& m : DenseMinima(Bumpy, a, b, periodic)) {
      if (m.second <= 0.05) want.push_back(m);
    }
    ASSERT_EQ(got.size(), want.size()) << "periodic " << periodic;
    ASSERT_FALSE(got.empty());
    for (std::size_t i = 1; i < got.size(); ++i) {
      EXPECT_LE(got[i - 1].second, got[i].second);  // (t, v), ascending v
    }
    for (const auto& m : want) {
      bool found = false;
      for (const auto& r : got) {
        found = found || (std::abs(vemo::detail::wrap_angle(r.first - m.first)) < 1e-6 &&
                          std::abs(r.second - m.second) < 1e-10);
      }
      EXPECT_TRUE(found) << "minimum at t=" << m.first << " v=" << m.second;
    }
    // The global minimum comes first and is the true one.
    const auto global = *std::min_element(want.begin(), want.end(), [](auto& x, auto& y) {
      return x.second < y.second;
    });
    EXPECT_TRUE(Near(got.front().second, global.second, 1e-12));
  }
  // Entirely above 0.05: nothing.
  EXPECT_TRUE(mm::chart_minima(Profile{HighAlways}, vemo::feasible::param_grid(), lim, true,
                               mm::kAllJoints)
                  .empty());
  // Periodic minimum on the first grid point: bracketed across the seam.
  const auto seam = mm::chart_minima(Profile{MinAtSeam}, vemo::feasible::param_grid(), lim, true,
                                     mm::kAllJoints);
  ASSERT_FALSE(seam.empty());
  EXPECT_LT(std::abs(std::abs(seam.front().first) - kPi), 1e-6);
  EXPECT_LT(seam.front().second, 1e-12);
  EXPECT_GE(seam.front().first, -kPi);
  EXPECT_LT(seam.front().first, kPi);
  // A flat minimum reports the first point of the run once; no joint counted
  // or an empty grid give nothing.
  const auto flat = [](double t) {
    return std::array<double, 7>{std::max(std::abs(t) - 1.0, 0.0) + 0.5, 0, 0, 0, 0, 0, 0};
  };
  const std::vector<double> line{-2.0, -1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0};
  const auto f = mm::chart_minima(flat, line, lim, false, mm::kAllJoints);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].second, 0.0);
  EXPECT_LE(f[0].first, -1.0 + 1e-9);
  EXPECT_TRUE(mm::chart_minima(flat, line, lim, false, mm::Joints7{}).empty());
  EXPECT_TRUE(mm::chart_minima(flat, {}, lim, false, mm::kAllJoints).empty());
}

TEST(Minimax, DedupTable) {
  const auto sol = [](double q3, double resid) {
    vemo::Solution<7> s;
    s.q.setZero();
    s.q[3] = q3;
    s.fk_residual = resid;
    return s;
  };
  // Across a whole turn: a duplicate; the smaller residual replaces in place.
  auto out = mm::dedup({sol(0.1, 1e-9), sol(1.0, 1e-9), sol(0.1 + 2 * kPi - 5e-4, 1e-12)},
                         1e-3, kRevolute7);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].fk_residual, 1e-12);
  EXPECT_TRUE(Near(out[0].q[3], 0.1 + 2 * kPi - 5e-4, 0.0));
  EXPECT_EQ(out[1].q[3], 1.0);
  // Equal residuals keep the earlier one; beyond the tolerance both stay.
  out = mm::dedup({sol(0.2, 1e-9), sol(0.2005, 1e-9), sol(0.2 + 2e-3, 1e-10)}, 1e-3, kRevolute7);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].q[3], 0.2);
  EXPECT_EQ(out[1].q[3], 0.2 + 2e-3);
  EXPECT_TRUE(mm::dedup({}, 1e-3, kRevolute7).empty());
}

// A prismatic joint's value is a length: two solutions whose slides differ by
// a whole turn's worth of units are two, whatever the tolerance; only
// revolute joints are compared modulo whole turns. The second row differs
// from the first in the listed joints only.
TEST(Minimax, DedupComparesPrismaticJointsAsLengths) {
  using vemo::JointType;
  struct Case {
    const char* name;
    int prismatic;  // joint made prismatic, -1 for none
    std::vector<std::pair<int, double>> shift;  // joint and its difference in the second row
    double tol;
    std::size_t kept;
  };
  const double turn = 2 * kPi;
  const Case cases[] = {
      {"prismatic a turn apart", 3, {{3, turn - 5e-4}}, 1e-3, 2},
      {"revolute a turn apart", -1, {{3, turn - 5e-4}}, 1e-3, 1},
      {"prismatic within the tolerance", 3, {{3, 5e-4}}, 1e-3, 1},
      {"prismatic beyond the tolerance", 3, {{3, 2e-3}}, 1e-3, 2},
      {"prismatic first joint a turn apart", 0, {{0, turn + 5e-4}}, 1e-3, 2},
      {"prismatic first joint within", 0, {{0, -5e-4}}, 1e-3, 1},
      {"prismatic three turns apart", 5, {{5, -3 * turn}}, 1e-3, 2},
      {"wide tolerance, prismatic near a turn", 3, {{3, turn - 0.5}}, 1.0, 2},
      {"wide tolerance, revolute near a turn", -1, {{3, turn - 0.5}}, 1.0, 1},
      {"revolute a turn apart beside a close slide", 5, {{2, turn}, {5, 4e-4}}, 1e-3, 1},
      {"revolute a turn apart beside a slide a turn apart", 5, {{2, turn}, {5, turn}}, 1e-3, 2},
  };
  for (const Case& c : cases) {
    std::array<JointType, 7> type;
    type.fill(JointType::Revolute);
    if (c.prismatic >= 0) type[static_cast<std::size_t>(c.prismatic)] = JointType::Prismatic;
    vemo::Solution<7> a;
    a.q << 0.3, -0.2, 0.5, 0.1, 0.7, -0.4, 0.2;
    a.fk_residual = 1e-9;
    vemo::Solution<7> b = a;
    for (const auto& [j, d] : c.shift) b.q[j] += d;
    b.fk_residual = 1e-12;
    const auto out = mm::dedup({a, b}, c.tol, type);
    ASSERT_EQ(out.size(), c.kept) << c.name;
    if (c.kept == 1) {
      EXPECT_EQ(out[0].fk_residual, 1e-12) << c.name;  // the better row replaces the first
    } else {
      EXPECT_EQ(out[0].q, a.q) << c.name;
      EXPECT_EQ(out[1].q, b.q) << c.name;
    }
  }
}

// The pair test before the full scan compares neighbours in the circular
// order of the wrapped first joint: a pair across the +-pi seam, or a turn
// apart, with other rows between them in that order and in the input, is
// still one; rows 1.5e-3 apart in the first joint are not.
TEST(Minimax, DedupFindsPairsAcrossTheSeam) {
  const auto sol = [](double q0, double q3, double resid) {
    vemo::Solution<7> s;
    s.q.setZero();
    s.q[0] = q0;
    s.q[3] = q3;
    s.fk_residual = resid;
    return s;
  };
  struct Case {
    const char* name;
    double first, last;
    std::size_t kept;
  };
  const Case cases[] = {
      {"across the seam", kPi - 2e-4, -kPi + 3e-4, 3},
      {"a turn apart", 0.4, 0.4 + 2 * kPi + 5e-4, 3},
      {"three turns apart", -2.0, -2.0 - 6 * kPi - 4e-4, 3},
      {"beyond the tolerance", kPi - 1e-3, -kPi + 5e-4, 4},
  };
  for (const Case& c : cases) {
    // Rows between the pair in both orders: their first joints lie between
    // the pair's, their elbows elsewhere.
    const std::vector<vemo::Solution<7>> in = {sol(c.first, 0.0, 1e-9), sol(kPi - 1e-4, 1.0, 1e-9),
                                               sol(-kPi + 1e-4, 2.0, 1e-9),
                                               sol(c.last, 0.0, 1e-12)};
    const auto out = mm::dedup(in, 1e-3, kRevolute7);
    ASSERT_EQ(out.size(), c.kept) << c.name;
    if (c.kept == 3) {
      EXPECT_EQ(out[0].fk_residual, 1e-12) << c.name;  // the better row, at the first's place
      EXPECT_EQ(out[0].q[0], c.last) << c.name;
    }
  }
}

}  // namespace test_minimax
