#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "srs_arms.hpp"
#include "srs_checks.hpp"
#include "test_chains.hpp"
#include "test_util.hpp"
#include "vemo_cpp/chart/srs_charts.hpp"
#include "vemo_cpp/fk.hpp"

namespace test_chart {

namespace ch = vemo::chart;
using vemo_test::Near;
using vemo_test::Str;

namespace {

using vemo_test::kPi;
using Vec7 = Eigen::Matrix<double, 7, 1>;
using Mat7 = Eigen::Matrix<double, 7, 7>;
using Frame = Eigen::Matrix<double, 7, 6>;

Vec7 ToVec(const std::array<double, 7>& a) { return Eigen::Map<const Vec7>(a.data()); }

}  // namespace

TEST(Chart, WrapPiAndWrapDist) {
  struct Case {
    double in, out;
  };
  for (const Case& c : {Case{kPi, -kPi}, Case{-kPi, -kPi}, Case{3 * kPi, -kPi}, Case{0.0, 0.0},
                        Case{2.5 + 2 * kPi, 2.5}, Case{-7.0, -7.0 + 2 * kPi}}) {
    EXPECT_TRUE(Near(vemo::detail::wrap_angle(c.in), c.out, 1e-12)) << c.in;
  }
  const std::array<double, 7> a{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
  std::array<double, 7> b = a;
  b[3] += 2 * kPi;
  b[6] -= 4 * kPi;
  EXPECT_TRUE(Near(ch::wrap_dist(a, b), 0.0, 1e-12));
  b = a;
  b[2] += kPi;
  EXPECT_TRUE(Near(ch::wrap_dist(a, b), kPi, 1e-12));
  b = a;
  b[0] = std::nan("");
  b[5] += 0.25;
  EXPECT_TRUE(Near(ch::wrap_dist(a, b), 0.25, 1e-12));
  // Works on Eigen vectors too.
  EXPECT_TRUE(Near(ch::wrap_dist(ToVec(a), ToVec(a)), 0.0, 0.0));
}

TEST(Chart, SortIntervalsByLo) {
  std::vector<ch::Interval> v{{0.5, 0.6}, {-1.0, 2.0}, {0.2, 0.2}, {-3.0, -2.0}};
  ch::sort_intervals(v);
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LE(v[i - 1].lo, v[i].lo);
  EXPECT_EQ(v.front().lo, -3.0);
  EXPECT_EQ(v.back().hi, 0.6);
}

TEST(Chart, UnitTangent) {
  const std::array<double, 7> dq{3, 0, 0, 4, 0, 0, 0};
  std::array<double, 7> d;
  EXPECT_EQ(ch::unit_tangent(dq, d), 5.0);
  EXPECT_TRUE(Near(ToVec(d), Vec7((Vec7() << 0.6, 0, 0, 0.8, 0, 0, 0).finished()), 1e-16));
  const std::array<double, 7> zero{};
  EXPECT_EQ(ch::unit_tangent(zero, d), 0.0);
  for (double x : d) EXPECT_TRUE(std::isnan(x));
}

TEST(Chart, FrameIsOrthonormalAndMetricOrthogonal) {
  vemo_test::Rng rng(3301);
  for (int trial = 0; trial < 100; ++trial) {
    std::array<double, 7> dq;
    for (double& x : dq) x = vemo_test::Uniform(rng, -3, 3) * (trial % 5 == 0 ? 1e-6 : 1.0);
    std::array<double, 7> d;
    Frame V;
    ASSERT_TRUE(ch::frame_from_tangent(dq, nullptr, d, V)) << Str(ToVec(dq));
    Mat7 B;
    B.col(0) = ToVec(d);
    B.rightCols<6>() = V;
    EXPECT_TRUE(Near(B.transpose() * B, Mat7::Identity(), 1e-13)) << Str(ToVec(dq));
    EXPECT_TRUE(Near(ToVec(d), ToVec(dq).normalized(), 1e-15));

    // A random symmetric positive definite metric: d^T M V = 0, V still
    // orthonormal, d still the Euclidean unit tangent.
    Mat7 A;
    for (int i = 0; i < 49; ++i) A.data()[i] = vemo_test::Uniform(rng, -1, 1);
    const Mat7 M = A * A.transpose() + 0.1 * Mat7::Identity();
    std::array<double, 49> rows;
    for (int i = 0; i < 7; ++i) {
      for (int j = 0; j < 7; ++j) rows[static_cast<std::size_t>(7 * i + j)] = M(i, j);
    }
    std::array<double, 7> dm;
    Frame Vm;
    ASSERT_TRUE(ch::frame_from_tangent(dq, rows.data(), dm, Vm));
    EXPECT_TRUE(Near(ToVec(dm), ToVec(d), 0.0));
    EXPECT_LE((ToVec(dm).transpose() * M * Vm).cwiseAbs().maxCoeff(), 1e-12 * M.norm())
        << Str(ToVec(dq));
    EXPECT_TRUE(Near(Vm.transpose() * Vm, Eigen::Matrix<double, 6, 6>::Identity(), 1e-13));

    // The identity metric gives the frame without one.
    const Mat7 I = Mat7::Identity();
    std::array<double, 7> di;
    Frame Vi;
    ASSERT_TRUE(ch::frame_from_tangent(dq, I.data(), di, Vi));
    EXPECT_TRUE(Near(Vi, V, 0.0));
  }
}

TEST(Chart, FrameSpecialCases) {
  const Frame cols = Mat7::Identity().rightCols<6>();
  struct Case {
    const char* what;
    std::array<double, 7> dq;
    double d0;
  };
  for (const Case& c : {Case{"e0: the 1e-12 branch", {1, 0, 0, 0, 0, 0, 0}, 1.0},
                        Case{"-2 e0: H flips the first coordinate", {-2, 0, 0, 0, 0, 0, 0}, -1.0}}) {
    std::array<double, 7> d;
    Frame V;
    ASSERT_TRUE(ch::frame_from_tangent(c.dq, nullptr, d, V)) << c.what;
    EXPECT_EQ(d[0], c.d0) << c.what;
    EXPECT_TRUE(Near(V, cols, 1e-15)) << c.what;
  }
  // Failures leave v_out untouched.
  const Frame marker = Frame::Constant(7.0);
  const double inf = std::numeric_limits<double>::infinity();
  struct Bad {
    const char* what;
    std::array<double, 7> dq;
    bool d_nan;  // d_out is filled with NaN quotients
  };
  for (const Bad& b : {Bad{"zero", {0, 0, 0, 0, 0, 0, 0}, true},
                       Bad{"NaN entry", {1, std::nan(""), 0, 0, 0, 0, 0}, true},
                       Bad{"infinite entry", {1, inf, 0, 0, 0, 0, 0}, false},
                       Bad{"overflowing length", {1e200, 1e200, 0, 0, 0, 0, 0}, false}}) {
    std::array<double, 7> d;
    Frame V = marker;
    EXPECT_FALSE(ch::frame_from_tangent(b.dq, nullptr, d, V)) << b.what;
    EXPECT_EQ(V, marker) << b.what;
    if (b.d_nan) {
      for (double x : d) EXPECT_TRUE(std::isnan(x)) << b.what;
    }
  }
  // A metric that maps d to zero, or to NaN.
  const std::array<double, 7> dq{0, 1, 0, 0, 0, 0, 0};
  Mat7 M = Mat7::Identity();
  M(1, 1) = 0.0;
  std::array<double, 7> d;
  Frame V = marker;
  EXPECT_FALSE(ch::frame_from_tangent(dq, M.data(), d, V));
  EXPECT_EQ(V, marker);
  EXPECT_EQ(d[1], 1.0);  // the unit tangent is kept
  M(1, 1) = std::nan("");
  EXPECT_FALSE(ch::frame_from_tangent(dq, M.data(), d, V));
  EXPECT_EQ(V, marker);
}

namespace {

// A synthetic chart through a real configuration: joint 0 is q0[0] + bump(t)
// with its upper limit at q0[0], so the violation along it is bump(t) (kept
// below one turn minus the limit width, so no whole turn brings it back).
struct BumpChart {
  Vec7 q0;
  double (*bump)(double);
  std::array<double, 7> operator()(double t) const {
    std::array<double, 7> q;
    for (int i = 0; i < 7; ++i) q[static_cast<std::size_t>(i)] = q0[i];
    q[0] += bump(t);
    return q;
  }
};

double Touch(double t) { return 0.1 * (t - 0.4) * (t - 0.4); }
double TwoTouches(double t) { return std::pow(std::sin(t - 0.4), 2) * std::pow(std::sin(t + 1.1), 2); }
double Above(double t) { return 2e-6 + 0.1 * (t - 0.4) * (t - 0.4); }
double Inside(double t) { return -0.01 + 0.005 * std::cos(t); }

}  // namespace

TEST(Chart, ContactArcs) {
  vemo_test::Rng rng(3302);
  const vemo::JointConsts<7> c = vemo_test::RandomChain<7>(rng);
  const Vec7 q0 = vemo_test::RandomQ<7>(rng, 2.0);
  const vemo::Pose T = vemo::fk<7>(c, q0);
  vemo::minimax::Limits7 lim;
  lim.fill({-kPi, kPi});
  lim[0] = {q0[0] - 1.0, q0[0]};
  const std::vector<double> grid = vemo::feasible::param_grid();

  std::vector<ch::Interval> out;
  ch::contact_arcs(BumpChart{q0, Touch}, grid, lim, true, c, T, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].lo, out[0].hi);
  EXPECT_TRUE(Near(out[0].lo, 0.4, 1e-7));

  // Appends to what is there; two contacts come in the order of the minima.
  ch::contact_arcs(BumpChart{q0, TwoTouches}, grid, lim, true, c, T, out);
  ASSERT_EQ(out.size(), 5u);  // sin^2 vanishes twice per factor on the circle
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_EQ(out[i].lo, out[i].hi);
    const double t = out[i].lo;
    EXPECT_LT(TwoTouches(t), 1e-12) << t;
  }

  // A minimum 2e-6 outside: nothing, and the search stops there.
  out.clear();
  ch::contact_arcs(BumpChart{q0, Above}, grid, lim, true, c, T, out);
  EXPECT_TRUE(out.empty());
  // Strictly inside all along: the minima lie below -1e-4.
  ch::contact_arcs(BumpChart{q0, Inside}, grid, lim, true, c, T, out);
  EXPECT_TRUE(out.empty());
  // Bounded charts pass their flag through to the minima search.
  std::vector<double> line(60);
  for (int k = 0; k < 60; ++k) line[static_cast<std::size_t>(k)] = -1.0 + 2.0 * k / 59;
  ch::contact_arcs(BumpChart{q0, Touch}, line, lim, false, c, T, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(Near(out[0].lo, 0.4, 1e-7));
}

// ---------------------------------------------------------------------------
// SRS charts, on the canonical and the general-axes test arms.

namespace {

const char* const kSrsArms[] = {"iiwa", "tooled", "general"};

// A chart object built in place, as the class requires.
std::unique_ptr<ch::SrsCharts> MakeCharts(const vemo_test::SrsArm& arm, const vemo::Pose& T) {
  auto charts = std::make_unique<ch::SrsCharts>();
  charts->init(arm.c, arm.s, T);
  return charts;
}

TEST(SrsCharts, ChartsReachTheTargetWithTheirTangentsAndLabels) {
  vemo_test::Rng rng(71);
  for (const char* name : kSrsArms) {
    const vemo_test::SrsArm arm = vemo_test::LoadSrsArm(name);
    for (int t = 0; t < 5; ++t) {
      const vemo::Pose T = vemo::fk<7>(arm.c, vemo_test::RandomQ<7>(rng));
      const auto charts = MakeCharts(arm, T);
      ASSERT_EQ(charts->size(), 8) << name;
      for (int k = 0; k < charts->size(); ++k) {
        const std::array<int, 3> label = charts->label(k);
        EXPECT_EQ(label[0], k / 4);
        EXPECT_EQ(label[1], (k & 2) ? -1 : 1);
        EXPECT_EQ(label[2], (k & 1) ? -1 : 1);
        for (int j = 0; j < 4; ++j) {
          const double psi = vemo_test::Uniform(rng, -kPi, kPi);
          const vemo::JointVec<7> q = charts->q(k, psi);
          EXPECT_LE((vemo::fk<7>(arm.c, q) - T).norm(), 1e-9) << name << " " << k << " " << psi;
          // Measured independently of the charts: the elbow point's angle.
          EXPECT_LE(std::abs(vemo_test::WrapTurn(vemo_test::SwivelAngle(arm, q) - psi)), 1e-9);
          const vemo::JointVec<7> dq = charts->tangent(k, psi);
          EXPECT_EQ(dq[3], 0.0);
          const double h = 1e-6;
          vemo::JointVec<7> fd = charts->q(k, psi + h) - charts->q(k, psi - h);
          for (int i = 0; i < 7; ++i) fd[i] = vemo_test::WrapTurn(fd[i]) / (2 * h);
          EXPECT_TRUE(Near(dq, fd, 1e-6 * (1.0 + dq.norm()))) << name << " " << Str(dq) << Str(fd);
          double got_psi = 0.0, dist = 0.0;
          const int found = charts->locate(q, 1e-9, got_psi, dist);
          EXPECT_TRUE(found == k || (found >= 0 && found < k)) << name << " " << found << " " << k;
          if (found >= 0) {
            EXPECT_LE(dist, 1e-9);
            EXPECT_TRUE(vemo_test::SrsSame(charts->q(found, got_psi), q, 1e-9));
          }
          EXPECT_LE(std::abs(vemo_test::WrapTurn(got_psi - psi)), 1e-9);
          EXPECT_TRUE(Near(charts->param_of(q), got_psi, 0.0));
        }
      }
      // A configuration on no branch.
      vemo::JointVec<7> off = charts->q(0, 0.3);
      off[3] += 0.2;
      double psi = 0.0, dist = 0.0;
      EXPECT_EQ(charts->locate(off, 1e-9, psi, dist), -1);
      EXPECT_TRUE(std::isnan(dist));
    }
  }
}

TEST(SrsCharts, UnreachableTargetHasNoCharts) {
  const vemo_test::SrsArm arm = vemo_test::LoadSrsArm("iiwa");
  const auto charts = MakeCharts(arm, vemo_test::TargetAtDistance(arm, 2.0));
  EXPECT_EQ(charts->size(), 0);
  double psi = std::nan(""), dist = 0.0;
  EXPECT_EQ(charts->locate(vemo::JointVec<7>::Constant(0.2), 1e-9, psi, dist), -1);
  EXPECT_TRUE(std::isnan(dist));
  EXPECT_TRUE(std::isfinite(psi));
  // Wrist centre on the shoulder pivot: the basis of the z direction.
  const auto at_pivot = MakeCharts(arm, vemo_test::TargetAtDistance(arm, 0.0));
  EXPECT_EQ(at_pivot->size(), 0);
  EXPECT_TRUE(Near(at_pivot->u_p1, vemo::Vec3(1, 0, 0), 0.0));
  const ch::SrsCharts empty;
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.T, vemo::Pose::Zero());
}

// The arcs of in_limits against a dense sampling of each chart: feasible
// samples lie in an arc, infeasible ones (away from the arc ends) do not.
TEST(SrsCharts, InLimitsAgreesWithDenseSampling) {
  vemo_test::Rng rng(73);
  for (const char* name : kSrsArms) {
    const vemo_test::SrsArm arm = vemo_test::LoadSrsArm(name);
    for (int t = 0; t < 3; ++t) {
      const vemo::JointVec<7> q0 = vemo_test::RandomQ<7>(rng);
      const auto charts = MakeCharts(arm, vemo::fk<7>(arm.c, q0));
      vemo::minimax::Limits7 lim;
      for (std::size_t i = 0; i < 7; ++i) {
        const double w = vemo_test::Uniform(rng, 0.5, 2.0);
        lim[i] = {q0[static_cast<int>(i)] - w, q0[static_cast<int>(i)] + w};
      }
      for (int k = 0; k < charts->size(); ++k) {
        const std::vector<ch::Interval> arcs = charts->in_limits(k, lim);
        bool contact = false;
        for (const ch::Interval& a : arcs) contact = contact || a.lo == a.hi;
        if (contact) continue;  // only touches: nothing inside to sample
        for (int s = 0; s < 720; ++s) {
          const double psi = -kPi + s * kPi / 360;
          const vemo::JointVec<7> q = charts->q(k, psi);
          double worst = -1e9;  // signed excess over the limits, modulo turns
          for (std::size_t i = 0; i < 7; ++i) {
            const double lo = lim[i][0], hi = lim[i][1];
            const double v = lo + std::fmod(std::fmod(q[static_cast<int>(i)] - lo, 2 * kPi) + 2 * kPi, 2 * kPi);
            worst = std::max(worst, std::min(v - hi, lo + 2 * kPi - v));
          }
          bool in_arc = false, near_end = false;
          for (const ch::Interval& a : arcs) {
            in_arc = in_arc || (a.lo <= psi && psi <= a.hi);
            near_end = near_end || std::abs(psi - a.lo) < 1e-6 || std::abs(psi - a.hi) < 1e-6;
          }
          if (near_end) continue;
          if (worst < -1e-7 || worst > 1e-7) {
            EXPECT_EQ(in_arc, worst < 0) << name << " " << k << " " << psi;
          }
        }
      }
    }
  }
}

// Targets on a singular shoulder or wrist with boxes of +-0.02 to +-0.3 rad
// about the generating configuration: next to the singular swivel angle the
// arcs break into slivers, and every arc that in_limits reports must hold
// the chart's own configuration inside the limits at its middle (about one
// target in twenty had a sliver whose middle lay outside).
TEST(SrsCharts, InLimitsArcsNextToASingularGroupHoldTheirConfigurations) {
  for (const char* name : {"iiwa", "general"}) {
    const vemo_test::SrsArm arm = vemo_test::LoadSrsArm(name);
    for (const int group : {0, 4}) {
      const auto g = static_cast<std::size_t>(group);
      vemo_test::Rng rng(5 + group);
      int arcs_seen = 0;
      const int trials = VEMO_TEST_SANITIZED ? 24 : 60;  // 60 take about 90 s under the sanitizers
      for (int t = 0; t < trials; ++t) {
        vemo::JointVec<7> q = vemo_test::RandomQ<7>(rng, 2.5);
        q[group + 1] = vemo_test::AlignmentAngle(arm.c.axis[g], arm.c.axis[g + 1], arm.c.axis[g + 2]);
        const vemo::Pose T = vemo::fk<7>(arm.c, q);
        vemo::minimax::Limits7 lim;
        for (std::size_t j = 0; j < 7; ++j) {
          const double w = vemo_test::Uniform(rng, 0.02, 0.3);
          const bool outer = j == g || j == g + 2;
          lim[j] = t % 2 && !outer ? std::array<double, 2>{-kPi, kPi}
                                   : std::array<double, 2>{q[static_cast<int>(j)] - w,
                                                           q[static_cast<int>(j)] + w};
        }
        const auto charts = MakeCharts(arm, T);
        for (int k = 0; k < charts->size(); ++k) {
          for (const ch::Interval& a : charts->in_limits(k, lim)) {
            if (a.lo == a.hi) continue;  // a contact
            ++arcs_seen;
            const vemo::JointVec<7> mid = charts->q(k, 0.5 * (a.lo + a.hi));
            EXPECT_LE(vemo::minimax::limit_violation(mid, lim, vemo::minimax::kAllJoints), 1e-9)
                << name << " group " << group << " trial " << t << " chart " << k << " arc "
                << a.lo << " " << a.hi << " q " << Str(q);
            // Within 1e-8 of the singular angle the middle angle's acos
            // resolves no better than about 1e-8.
            EXPECT_LE((vemo::fk<7>(arm.c, mid) - T).norm(), 1e-7) << name << " " << t;
          }
        }
      }
      EXPECT_GT(arcs_seen, trials / 6) << name << " group " << group;
    }
  }
}

TEST(SrsCharts, InLimitsEdgeCases) {
  const vemo_test::SrsArm arm = vemo_test::LoadSrsArm("general");
  const vemo::Pose T =
      vemo::fk<7>(arm.c, (vemo::JointVec<7>() << 0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2).finished());
  auto charts = MakeCharts(arm, T);
  vemo::minimax::Limits7 free;
  for (auto& p : free) p = {-kPi, kPi};
  for (int k = 0; k < charts->size(); ++k) {
    const auto arcs = charts->in_limits(k, free);
    ASSERT_EQ(arcs.size(), 1u);
    EXPECT_EQ(arcs[0].lo, -kPi);
    EXPECT_EQ(arcs[0].hi, kPi);
  }
  // An elbow angle a whole turn above tight elbow limits passes the test.
  const double q3 = charts->branches[0].q3;
  vemo::minimax::Limits7 lim = free;
  lim[3] = {q3 - 2 * kPi - 0.1, q3 - 2 * kPi + 0.1};
  EXPECT_EQ(charts->in_limits(0, lim).size(), 1u);
  // Elbow limits that exclude the angle in every turn: contact points only
  // (none here), ascending.
  lim[3] = {q3 + 0.2, q3 + 0.5};
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(charts->in_limits(k, lim).empty());
  // A joint's lower limit at its maximum over the chart (dense scan refined
  // by golden sections): contact points only, ascending, touching the limit.
  int touched = 0;
  for (int k = 0; k < charts->size(); ++k) {
    const auto f = [&](double psi) { return -charts->q(k, psi)[1]; };
    double best = 0.0;
    for (int s = 0; s < 3600; ++s) {
      const double psi = -kPi + s * kPi / 1800;
      if (f(psi) < f(best)) best = psi;
    }
    double a = best - kPi / 1800, b = best + kPi / 1800;
    const double g = (std::sqrt(5.0) - 1) / 2;
    for (int it = 0; it < 80; ++it) {
      const double x1 = b - g * (b - a), x2 = a + g * (b - a);
      if (f(x1) < f(x2)) {
        b = x2;
      } else {
        a = x1;
      }
    }
    const double top = -f(0.5 * (a + b));
    vemo::minimax::Limits7 touch = free;
    touch[1] = {top, top + 0.5};
    const auto pts = charts->in_limits(k, touch);
    for (std::size_t i = 0; i < pts.size(); ++i) {
      EXPECT_EQ(pts[i].lo, pts[i].hi) << k;
      EXPECT_NEAR(charts->q(k, pts[i].lo)[1], top, 1e-9);
      if (i > 0) {
        EXPECT_LE(pts[i - 1].lo, pts[i].lo);
      }
    }
    touched += pts.empty() ? 0 : 1;
  }
  EXPECT_GE(touched, 4);
}

}  // namespace

}  // namespace test_chart
