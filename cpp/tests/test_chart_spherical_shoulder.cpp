// Spherical-shoulder charts on the builder's arms: elbow arcs, slot domains,
// configurations, tangents, in-limit intervals and the inverse map.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "spherical_shoulder_arms.hpp"
#include "test_chains.hpp"
#include "test_util.hpp"
#include "vemo_cpp/chart/spherical_shoulder_charts.hpp"

namespace test_chart_spherical_shoulder {

namespace {

using vemo::JointVec;
using vemo::Pose;
using vemo::chart::Interval;
using vemo::chart::SphericalShoulderCharts;
using namespace vemo_test;


class ShoulderCharts : public ::testing::TestWithParam<const char*> {
 protected:
  ShoulderArm arm = LoadShoulderArm(GetParam());

  SphericalShoulderCharts Build(const Pose& T) const {
    return SphericalShoulderCharts::build(arm.c, arm.sh.coef, T, vemo::Tolerances{});
  }
  // A target of a random configuration; with `partial`, one whose elbow does
  // not reach all round (so that the arc has proper ends), on the arm whose
  // elbow range varies with the seventh joint (on the other it is all or
  // nothing).
  Pose Target(Rng& rng, JointVec<7>& q, bool partial) const {
    partial = partial && std::string(GetParam()) != "spherical_wrist";
    for (;;) {
      q = RandomQ<7>(rng);
      const Pose T = IndependentFk<7>(arm.c, q);
      const auto ch = Build(T);
      if (!partial || (ch.arcs.size() == 1 && ch.arcs[0].hi - ch.arcs[0].lo < 6.0)) return T;
    }
  }
  bool Valid(const SphericalShoulderCharts& ch, double t, int slot) const {
    return vemo::sh_detail::slot_eval(ch.coef, ch.t_rev, t, ch.tol, true)
        .valid[static_cast<std::size_t>(slot)];
  }
};

// The elbow arcs agree with the elbow equation itself: a dense scan of its
// margin is non-negative inside the arcs and negative outside (away from the
// ends), and the arcs are sorted, disjoint pieces of [-pi, pi].
TEST_P(ShoulderCharts, ElbowArcsAreWhereTheElbowCloses) {
  Rng rng(41);
  for (int it = 0; it < 20; ++it) {
    JointVec<7> q;
    const Pose T = Target(rng, q, false);
    const auto ch = Build(T);
    ASSERT_FALSE(ch.arcs.empty()) << Str(q);
    for (std::size_t k = 0; k < ch.arcs.size(); ++k) {
      EXPECT_LE(-kPi, ch.arcs[k].lo);
      EXPECT_LE(ch.arcs[k].lo, ch.arcs[k].hi);
      EXPECT_LE(ch.arcs[k].hi, kPi);
      if (k > 0) {
        EXPECT_LE(ch.arcs[k - 1].hi, ch.arcs[k].lo);
      }
    }
    for (double t : vemo::sh_detail::linspace(-kPi, kPi, 721)) {
      const double margin = vemo::sh_detail::reach_margin(ch.coef, ch.t_rev, t);
      const int k = ch.arc_containing(t);
      if (std::abs(margin) < 1e-6) continue;
      EXPECT_EQ(k >= 0, margin > 0) << Str(q) << " t " << t << " margin " << margin;
    }
    // q's own seventh joint lies on an arc.
    EXPECT_GE(ch.arc_containing(vemo::detail::wrap_angle(q[6])), 0);
  }
}

// An elbow range across +-pi gives two arcs, [-pi, y] first and [x, pi]
// second (offset wrist); with the wrist centre on the seventh axis the
// distance to span does not vary, so the arc is all or nothing.
TEST_P(ShoulderCharts, ArcAcrossPiSplitsInTwo) {
  Rng rng(42);
  int split = 0;
  for (int it = 0; it < 200 && split < 3; ++it) {
    JointVec<7> q = RandomQ<7>(rng);
    q[6] = kPi - 0.01;
    const auto ch = Build(IndependentFk<7>(arm.c, q));
    if (std::string(GetParam()) == "spherical_wrist") {
      ASSERT_EQ(ch.arcs.size(), 1u);
      EXPECT_EQ(ch.arcs[0].lo, -kPi);
      EXPECT_EQ(ch.arcs[0].hi, kPi);
      continue;
    }
    if (ch.arcs.size() != 2 || ch.arcs[0].lo != -kPi || ch.arcs[1].hi != kPi) continue;
    ++split;
    EXPECT_LT(ch.arcs[0].hi, ch.arcs[1].lo);
    EXPECT_EQ(ch.arc_containing(q[6]), 1);
    EXPECT_EQ(ch.n_charts(), 16);
  }
  if (std::string(GetParam()) != "spherical_wrist") {
    EXPECT_GE(split, 1);
  }
}

// Labels and chart numbering.
TEST(ShoulderChartNumbering, Labels) {
  EXPECT_EQ(SphericalShoulderCharts::label(13), (std::array<int, 4>{1, 0, 1, 1}));
  EXPECT_EQ(SphericalShoulderCharts::label(6), (std::array<int, 4>{1, 1, 0, 0}));
  EXPECT_EQ(SphericalShoulderCharts::slot_of(13), 5);
  EXPECT_EQ(SphericalShoulderCharts::arc_of(13), 1);
  const double q[7] = {0, 0, 0, 0, 0, 0, 3 * kPi + 0.5};
  EXPECT_NEAR(SphericalShoulderCharts::param_of(q), -kPi + 0.5, 1e-12);
}

// A target out of reach: no arcs, no charts, and locate misses.
TEST_P(ShoulderCharts, UnreachableTargetHasNoCharts) {
  Pose T = Pose::Identity();
  T(0, 3) = 20.0;
  const auto ch = Build(T);
  EXPECT_EQ(ch.n_charts(), 0);
  double t = 0, dist = 0;
  const double q[7] = {0, 0, 0, 0, 0, 0, 4.0};
  EXPECT_EQ(ch.locate(q, 1e-6, t, dist), -1);
  EXPECT_TRUE(std::isnan(dist));
  EXPECT_DOUBLE_EQ(t, 4.0 - 2 * kPi);
}

// Inside each domain q(chart, t) reaches T (independent forward kinematics);
// the tangent's seventh entry is 1, it matches central differences of q and
// forward kinematics stays constant along it; locate finds the chart (or an
// earlier one through the same configuration), also one turn on.
TEST_P(ShoulderCharts, ConfigurationsTangentsAndLocate) {
  Rng rng(43);
  int checked = 0;
  for (int it = 0; it < 8; ++it) {
    JointVec<7> q0;
    const Pose T = Target(rng, q0, false);
    const auto ch = Build(T);
    for (int chart = 0; chart < ch.n_charts(); ++chart) {
      for (const Interval& iv : ch.domain(chart)) {
        for (double t : vemo::sh_detail::linspace(iv.lo, iv.hi, 7)) {
          JointVec<7> q;
          ASSERT_TRUE(ch.q(chart, t, q)) << chart << " " << t;
          EXPECT_EQ(q[6], t);
          // At the domain ends a closed form turns least-squares within the
          // feasibility tolerance.
          const bool at_end = t == iv.lo || t == iv.hi;
          EXPECT_LE((IndependentFk<7>(arm.c, q) - T).norm(), at_end ? 1e-7 : 1e-9) << Str(q);
          double t_found = 0, dist = 0;
          const int found = ch.locate(q, 1e-9, t_found, dist);
          EXPECT_GE(found, 0);
          EXPECT_LE(found, chart);
          EXPECT_LE(dist, 1e-9);
          EXPECT_EQ(t_found, vemo::detail::wrap_angle(t));
          if (found != chart) {
            JointVec<7> other;
            ASSERT_TRUE(ch.q(found, t_found, other));
            EXPECT_LE(vemo::chart::wrap_dist(other, q), 1e-9);
          }
          JointVec<7> turned = q;
          turned[6] += 2 * kPi;
          turned[2] -= 2 * kPi;
          double t2 = 0, d2 = 0;
          EXPECT_EQ(ch.locate(turned, 1e-9, t2, d2), found);

          // Away from the domain ends (branch points, where the rates blow
          // up) the tangent follows the self-motion.
          const double h = 1e-6;
          if (t - iv.lo < 1e-3 || iv.hi - t < 1e-3) continue;
          JointVec<7> dq, qp, qm;
          if (!ch.tangent(chart, t, dq)) continue;
          ASSERT_TRUE(ch.q(chart, t + h, qp) && ch.q(chart, t - h, qm));
          EXPECT_EQ(dq[6], 1.0);
          JointVec<7> fd;
          for (int j = 0; j < 7; ++j) fd[j] = vemo::detail::wrap_angle(qp[j] - qm[j]) / (2 * h);
          const double scale = std::max(1.0, dq.norm());
          EXPECT_LE((fd - dq).norm(), 1e-5 * scale * scale) << Str(dq) << Str(fd);
          // Forward kinematics does not move to first order along dq.
          const Pose moved = IndependentFk<7>(arm.c, JointVec<7>(q + h * dq)) -
                             IndependentFk<7>(arm.c, JointVec<7>(q - h * dq));
          EXPECT_LE(moved.norm() / (2 * h), 1e-5 * scale * scale * scale) << Str(dq);
          ++checked;
        }
      }
    }
  }
  EXPECT_GE(checked, 50);
}

// Outside the chart's arc q and tangent fail and leave the output alone.
TEST_P(ShoulderCharts, OutsideTheArcNothingIsDefined) {
  Rng rng(44);
  JointVec<7> q0;
  const auto ch = Build(Target(rng, q0, true));
  const Interval arc = ch.arcs[0];
  JointVec<7> out = JointVec<7>::Constant(7.0);
  for (int chart = 0; chart < 8; ++chart) {
    EXPECT_FALSE(ch.q(chart, arc.hi + 2e-9, out));
    EXPECT_FALSE(ch.q(chart, arc.lo - 2e-9, out));
    EXPECT_FALSE(ch.tangent(chart, arc.hi + 0.1, out));
  }
  EXPECT_EQ(out, JointVec<7>::Constant(7.0));
}

// Domain ends are true boundaries: the slot's flag holds at the end and
// fails 1e-10 farther out (arc ends excepted), and a dense brute-force scan
// of the flag agrees with membership in the domains.
TEST_P(ShoulderCharts, DomainsAreTheValidStretches) {
  Rng rng(45);
  int ends = 0;
  for (int it = 0; it < 6; ++it) {
    JointVec<7> q0;
    const auto ch = Build(Target(rng, q0, true));
    for (int k = 0; k < static_cast<int>(ch.arcs.size()); ++k) {
      const auto& doms = ch.arc_domains(k);
      const Interval arc = ch.arcs[static_cast<std::size_t>(k)];
      for (int s = 0; s < 8; ++s) {
        const auto& d = doms[static_cast<std::size_t>(s)];
        for (std::size_t i = 0; i < d.size(); ++i) {
          EXPECT_LE(d[i].lo, d[i].hi);
          if (i > 0) {
            EXPECT_GT(d[i].lo, d[i - 1].hi + 2e-7);
          }
          for (const double end : {d[i].lo, d[i].hi}) EXPECT_TRUE(Valid(ch, end, s)) << end;
          if (d[i].lo > arc.lo) {
            EXPECT_FALSE(Valid(ch, d[i].lo - 1e-10, s)) << d[i].lo;
            ++ends;
          }
          if (d[i].hi < arc.hi) {
            EXPECT_FALSE(Valid(ch, d[i].hi + 1e-10, s)) << d[i].hi;
            ++ends;
          }
        }
        for (double t : vemo::sh_detail::linspace(arc.lo, arc.hi, 2001)) {
          bool inside = false, near_end = false;
          for (const Interval& iv : d) {
            inside = inside || (iv.lo <= t && t <= iv.hi);
            near_end = near_end || std::abs(t - iv.lo) < 1e-9 || std::abs(t - iv.hi) < 1e-9;
          }
          if (!near_end) {
            EXPECT_EQ(Valid(ch, t, s), inside) << "slot " << s << " t " << t;
          }
        }
      }
      // The cache hands out the same lists.
      EXPECT_EQ(&ch.arc_domains(k), &doms);
      const auto again = SphericalShoulderCharts(ch).arc_domains(k);
      for (int s = 0; s < 8; ++s) {
        ASSERT_EQ(again[static_cast<std::size_t>(s)].size(), doms[static_cast<std::size_t>(s)].size());
        for (std::size_t i = 0; i < doms[static_cast<std::size_t>(s)].size(); ++i) {
          EXPECT_EQ(again[static_cast<std::size_t>(s)][i].lo, doms[static_cast<std::size_t>(s)][i].lo);
          EXPECT_EQ(again[static_cast<std::size_t>(s)][i].hi, doms[static_cast<std::size_t>(s)][i].hi);
        }
      }
    }
  }
  EXPECT_GE(ends, 1);
}

// A stretch of one slot that lies between two grid points, next to where
// another slot's domain starts, is found by the probes. The arc is set by
// hand: it starts 5e-8 before the stretch, which begins inside the arc, and
// its grid cells are wider than the stretch, so no grid point falls on it.
TEST_P(ShoulderCharts, SubCellIslandIsFound) {
  Rng rng(46);
  for (int it = 0; it < 40; ++it) {
    JointVec<7> q0;
    const auto ch = Build(Target(rng, q0, false));
    for (int k = 0; k < static_cast<int>(ch.arcs.size()); ++k) {
      const auto& doms = ch.arc_domains(k);
      const double arc_lo = ch.arcs[static_cast<std::size_t>(k)].lo;
      for (int s2 = 0; s2 < 8; ++s2) {
        const auto& d = doms[static_cast<std::size_t>(s2)];
        for (std::size_t i = 0; i + 1 < d.size(); ++i) {
          const double u = d[i].lo, v = d[i].hi, w = d[i + 1].lo;
          if (!(u > arc_lo)) continue;
          const double a = u - 5e-8;
          int other = -1;
          for (int s = 0; s < 8 && other < 0; ++s) {
            if (Valid(ch, a, s)) other = s;
          }
          if (other < 0) continue;
          SphericalShoulderCharts fake = ch;
          const double cell = (v - u) + 0.5 * (w - v);
          fake.arcs = {{a, a + 179 * cell}};
          fake.cache.assign(1, std::nullopt);
          ASSERT_FALSE(Valid(fake, a, s2));
          ASSERT_FALSE(Valid(fake, a + cell, s2));
          bool found = false;
          for (const Interval& iv : fake.arc_domains(0)[static_cast<std::size_t>(s2)]) {
            found = found || (std::abs(iv.lo - u) <= 1e-9 && std::abs(iv.hi - v) <= 1e-9);
          }
          EXPECT_TRUE(found) << "slot " << s2 << " [" << u << ", " << v << "] next to slot "
                             << other;
          return;
        }
      }
    }
  }
  GTEST_SKIP() << "no domain that starts inside an arc where another slot is valid";
}

// in_limits: wide limits give the domains themselves; limits around a
// configuration give intervals inside which every joint respects them;
// limits the chart only touches give contact points on the limits.
TEST_P(ShoulderCharts, InLimits) {
  Rng rng(47);
  int touched = 0, inside = 0;
  for (int it = 0; it < 12; ++it) {
    JointVec<7> q0;
    const Pose T = Target(rng, q0, false);
    const auto ch = Build(T);
    double t0 = 0, dist = 0;
    const int chart = ch.locate(q0, 1e-8, t0, dist);
    ASSERT_GE(chart, 0) << Str(q0);
    vemo::minimax::Limits7 wide;
    for (auto& l : wide) l = {-kPi, kPi};
    const auto all = ch.in_limits(chart, wide);
    const auto& dom = ch.domain(chart);
    std::size_t n_wide = 0;
    for (const Interval& iv : dom) n_wide += iv.hi - iv.lo > 1e-9 ? 1 : 0;
    ASSERT_EQ(all.size(), n_wide);
    for (std::size_t i = 0, j = 0; i < dom.size(); ++i) {
      if (!(dom[i].hi - dom[i].lo > 1e-9)) continue;
      EXPECT_NEAR(all[j].lo, dom[i].lo, 1e-12);
      EXPECT_NEAR(all[j].hi, dom[i].hi, 1e-12);
      ++j;
    }

    vemo::minimax::Limits7 box;
    for (int i = 0; i < 7; ++i) box[static_cast<std::size_t>(i)] = {q0[i] - 0.3, q0[i] + 0.3};
    box[6] = {vemo::detail::wrap_angle(q0[6]) - 0.2, vemo::detail::wrap_angle(q0[6]) + 0.2};
    const auto ivs = ch.in_limits(chart, box);
    ASSERT_FALSE(ivs.empty());
    bool has_t0 = false;
    for (std::size_t i = 0; i < ivs.size(); ++i) {
      if (i > 0) {
        EXPECT_LE(ivs[i - 1].lo, ivs[i].lo);
      }
      has_t0 = has_t0 || (ivs[i].lo <= t0 && t0 <= ivs[i].hi);
      for (double t : vemo::sh_detail::linspace(ivs[i].lo, ivs[i].hi, 9)) {
        JointVec<7> q;
        ASSERT_TRUE(ch.q(chart, t, q));
        EXPECT_LE(vemo::minimax::limit_violation(q, box, vemo::minimax::kAllJoints), 1e-7) << Str(q);
      }
      ++inside;
    }
    EXPECT_TRUE(has_t0);

    // A seventh-joint range that misses the domain: no interval, and no
    // contact either.
    vemo::minimax::Limits7 off = wide;
    const double t_off = vemo::detail::wrap_angle(dom.front().lo - 0.5);
    off[6] = {t_off - 1e-3, t_off};
    if (ch.arc_containing(t_off) < 0) {
      EXPECT_TRUE(ch.in_limits(chart, off).empty());
    }

    // The largest value of some joint along the chart near t0 becomes its
    // lower limit: the chart only touches the limits there.
    for (int j = 0; j < 6; ++j) {
      const auto f = [&](double t) {
        JointVec<7> q;
        return ch.q(chart, t, q) ? q[j] : -1e9;
      };
      double best = t0;
      for (double t : vemo::sh_detail::linspace(t0 - 0.15, t0 + 0.15, 601)) {
        if (f(t) > f(best)) best = t;
      }
      // Skip a maximum at the end of the search window (monotone here) or
      // next to a domain end (where the chart stops).
      if (std::abs(best - t0) > 0.1) continue;
      JointVec<7> q_end;
      if (!ch.q(chart, best - 0.002, q_end) || !ch.q(chart, best + 0.002, q_end)) continue;
      double lo = best - 0.001, hi = best + 0.001;
      const double g = (std::sqrt(5.0) - 1) / 2;
      for (int k = 0; k < 100; ++k) {
        const double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
        if (f(x1) > f(x2)) {
          hi = x2;
        } else {
          lo = x1;
        }
      }
      const double t_star = 0.5 * (lo + hi);
      const double m = f(t_star);
      if (std::abs(m) > kPi - 0.05) continue;  // the branch wraps round, no maximum
      // A joint that does not move along the chart (an SRS elbow) has no
      // proper maximum.
      if (!(f(t_star - 0.05) < m - 1e-6 && f(t_star + 0.05) < m - 1e-6)) continue;
      JointVec<7> q_star;
      ASSERT_TRUE(ch.q(chart, t_star, q_star));
      vemo::minimax::Limits7 touch;
      for (int i = 0; i < 7; ++i) {
        touch[static_cast<std::size_t>(i)] = {q_star[i] - 0.3, q_star[i] + 0.3};
      }
      // Joint 7 within 0.05 of the touch, where joint j stays below m.
      touch[6] = {t_star - 0.05, t_star + 0.05};
      touch[static_cast<std::size_t>(j)] = {m, m + 0.5};
      const auto pts = ch.in_limits(chart, touch);
      ASSERT_FALSE(pts.empty()) << "joint " << j << Str(q0);
      for (const Interval& p : pts) {
        EXPECT_EQ(p.lo, p.hi);
        EXPECT_NEAR(p.lo, t_star, 1e-4);
        JointVec<7> q;
        ASSERT_TRUE(ch.q(chart, p.lo, q));
        EXPECT_NEAR(q[j], m, 1e-8);
      }
      ++touched;
      break;
    }
  }
  EXPECT_GE(inside, 12);
  EXPECT_GE(touched, 3);
}

// in_limits does not change when the seventh joint's pair moves by whole
// turns (k = -2 .. 2), also for a pair far from the chart's range.
TEST_P(ShoulderCharts, InLimitsIgnoresWholeTurnsOfTheSeventhPair) {
  Rng rng(46);
  int nonempty = 0;
  for (int it = 0; it < 6; ++it) {
    JointVec<7> q0;
    const Pose T = Target(rng, q0, false);
    const auto ch = Build(T);
    double t0 = 0, dist = 0;
    const int k = ch.locate(q0, 1e-8, t0, dist);
    ASSERT_GE(k, 0);
    vemo::minimax::Limits7 lim;
    for (int i = 0; i < 7; ++i) lim[static_cast<std::size_t>(i)] = {q0[i] - 0.3, q0[i] + 0.3};
    lim[6] = {t0 - 0.2, t0 + 0.2};
    const auto ref = ch.in_limits(k, lim);
    nonempty += !ref.empty();
    for (int turns = -2; turns <= 2; ++turns) {
      vemo::minimax::Limits7 moved = lim;
      moved[6] = {lim[6][0] + turns * 2 * kPi, lim[6][1] + turns * 2 * kPi};
      const auto got = ch.in_limits(k, moved);
      ASSERT_EQ(got.size(), ref.size()) << "turns " << turns << Str(q0);
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].lo, ref[i].lo, 1e-9) << "turns " << turns;
        EXPECT_NEAR(got[i].hi, ref[i].hi, 1e-9) << "turns " << turns;
      }
    }
  }
  EXPECT_EQ(nonempty, 6);
}

// The coefficients are checked against the chain with one pass of forward
// kinematics: the arm's own describe it to rounding, another arm's miss.
TEST(ShoulderChartCoefficients, MismatchAgainstTheChain) {
  const ShoulderArm a = LoadShoulderArm("spherical_wrist");
  const ShoulderArm b = LoadShoulderArm("offset_wrist");
  EXPECT_LE(vemo::sh_detail::coef_chain_mismatch(a.c, a.sh.coef), 1e-13);
  EXPECT_LE(vemo::sh_detail::coef_chain_mismatch(b.c, b.sh.coef), 1e-13);
  EXPECT_GT(vemo::sh_detail::coef_chain_mismatch(a.c, b.sh.coef), 1e-2);
  EXPECT_GT(vemo::sh_detail::coef_chain_mismatch(b.c, a.sh.coef), 1e-2);
  vemo::sh_detail::Coef off = a.sh.coef;
  off(1, 20) += 1e-6;  // one offset component
  EXPECT_GT(vemo::sh_detail::coef_chain_mismatch(a.c, off), 1e-8);
  off(1, 20) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(vemo::sh_detail::coef_chain_mismatch(a.c, off)));
}

// A folded elbow on the equal-link arm (wrist centre on the shoulder): the
// in-limits intervals and contacts come back without refining rounding noise.
TEST(ShoulderChartFoldedElbow, InLimitsReturns) {
  const ShoulderArm arm = LoadShoulderArm("spherical_wrist");
  Rng rng(47);
  for (int it = 0; it < 4; ++it) {
    JointVec<7> q = RandomQ<7>(rng);
    q[3] = kPi;
    const auto ch = SphericalShoulderCharts::build(arm.c, arm.sh.coef, vemo::fk<7>(arm.c, q),
                                                   vemo::Tolerances{});
    vemo::minimax::Limits7 lim;
    for (auto& l : lim) l = {-2.9, 2.9};
    for (int chart = 0; chart < ch.n_charts(); ++chart) {
      EXPECT_NO_THROW(ch.in_limits(chart, lim)) << Str(q);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Arms, ShoulderCharts, ::testing::ValuesIn(ShoulderArmNames()),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

}  // namespace test_chart_spherical_shoulder
