// Quadratic roots and two-conic intersection: random ellipse pairs against a
// parametric scan, the one-variable routes, tangency and points that share a y.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vemo_cpp/two_ellipse.hpp"

namespace test_two_ellipse {

namespace {

using vemo::Conic;
using vemo::XyPoint;
using vemo_test::kPi;
using vemo_test::Near;
using V2 = Eigen::Vector2d;
using M2 = Eigen::Matrix2d;

double ConicAt(const Conic& c, const XyPoint& pt) {
  const auto [x, y] = pt;
  return c[0] * x * x + c[1] * x * y + c[2] * y * y + c[3] * x + c[4] * y + c[5];
}

double EllipseMiss(const V2& xm, const M2& xn, const XyPoint& pt) {
  return std::abs((xm + xn * V2(pt.first, pt.second)).norm() - 1.0);
}

// Intersections found independently: walk ellipse 1 as xm1 + xn1 xi = (cos,
// sin), bracket the sign changes of the second ellipse's equation, bisect.
std::vector<XyPoint> ScanIntersections(const V2& xm1, const M2& xn1, const V2& xm2, const M2& xn2) {
  const M2 inv = xn1.inverse();
  auto point = [&](double phi) -> V2 { return inv * (V2(std::cos(phi), std::sin(phi)) - xm1); };
  auto g = [&](double phi) { return (xm2 + xn2 * point(phi)).squaredNorm() - 1.0; };
  std::vector<XyPoint> out;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    double a = 2.0 * kPi * i / n, b = 2.0 * kPi * (i + 1) / n;
    double ga = g(a), gb = g(b);
    if (ga == 0.0) {
      const V2 p = point(a);
      out.push_back({p.x(), p.y()});
      continue;
    }
    if ((ga < 0) == (gb < 0)) continue;
    for (int it = 0; it < 100; ++it) {
      const double m = 0.5 * (a + b), gm = g(m);
      if ((gm < 0) == (ga < 0)) {
        a = m;
        ga = gm;
      } else {
        b = m;
      }
    }
    const V2 p = point(0.5 * (a + b));
    out.push_back({p.x(), p.y()});
  }
  return out;
}

double Dist(const XyPoint& a, const XyPoint& b) { return std::hypot(a.first - b.first, a.second - b.second); }

// The solver's points lie on both ellipses and match the independent scan
// one to one; returns the number of intersections the scan found.
std::size_t ExpectMatchesScan(const V2& xm1, const M2& xn1, const V2& xm2, const M2& xn2,
                              const std::string& what) {
  const auto got = vemo::solve_two_ellipse_numeric(xm1, xn1, xm2, xn2, 1e-12);
  const auto want = ScanIntersections(xm1, xn1, xm2, xn2);
  EXPECT_EQ(got.size(), want.size()) << what;
  for (const auto& p : got) {
    EXPECT_LT(EllipseMiss(xm1, xn1, p), 1e-8) << what;
    EXPECT_LT(EllipseMiss(xm2, xn2, p), 1e-8) << what;
  }
  for (const auto& w : want) {
    double best = INFINITY;
    for (const auto& p : got) best = std::min(best, Dist(p, w));
    EXPECT_LT(best, 1e-7) << what;
  }
  return want.size();
}

TEST(QuadraticRealRoots, Cases) {
  struct Case {
    const char* name;
    double a, b, c;
    std::vector<double> roots;
  };
  const double tol = 1e-9;
  const Case cases[] = {
      {"a and b vanish", 1e-10, -1e-10, 3.0, {}},
      {"linear", 0.0, 2.0, -4.0, {2.0}},
      {"two roots, (rd - b)/2a first", 1.0, -3.0, 2.0, {2.0, 1.0}},
      {"negative a keeps the formula order", -1.0, 3.0, -2.0, {1.0, 2.0}},
      {"double root twice", 1.0, -2.0, 1.0, {1.0, 1.0}},
      {"discriminant slightly negative", 1.0, -2.0, 1.0 + 1e-10, {1.0, 1.0}},
      {"discriminant below -tol", 1.0, 0.0, 1.0, {}},
  };
  for (const auto& c : cases) {
    const auto r = vemo::quadratic_real_roots(c.a, c.b, c.c, tol);
    ASSERT_EQ(r.size(), c.roots.size()) << c.name;
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_TRUE(Near(r[i], c.roots[i], 1e-12)) << c.name;
  }
}

TEST(SolveTwoEllipseNumeric, RandomPairsMatchParametricScan) {
  vemo_test::Rng rng(55);
  int with_four = 0;
  for (int trial = 0; trial < 300; ++trial) {
    V2 xm1, xm2;
    M2 xn1, xn2;
    do {
      for (int i = 0; i < 2; ++i) {
        xm1[i] = vemo_test::Uniform(rng, -1, 1);
        xm2[i] = vemo_test::Uniform(rng, -1, 1);
        for (int j = 0; j < 2; ++j) {
          xn1(i, j) = vemo_test::Uniform(rng, -1.5, 1.5);
          xn2(i, j) = vemo_test::Uniform(rng, -1.5, 1.5);
        }
      }
    } while (std::abs(xn1.determinant()) < 0.2 || std::abs(xn2.determinant()) < 0.2);
    std::ostringstream what;
    what.precision(17);
    what << "trial " << trial << " xm1=" << vemo_test::Str(xm1) << " xn1=" << xn1.reshaped().transpose()
         << " xm2=" << vemo_test::Str(xm2) << " xn2=" << xn2.reshaped().transpose();
    const std::size_t found = ExpectMatchesScan(xm1, xn1, xm2, xn2, what.str());
    with_four += found == 4;
  }
  EXPECT_GT(with_four, 0);
}

TEST(SolveTwoEllipseNumeric, DisjointEllipsesGiveNothing) {
  const M2 id = M2::Identity();
  EXPECT_TRUE(vemo::solve_two_ellipse_numeric(V2(0, 0), id, V2(-3, 0.5), 0.5 * id, 1e-12).empty());
  // Nested: a small circle inside the unit circle.
  EXPECT_TRUE(vemo::solve_two_ellipse_numeric(V2(0, 0), id, V2(0.1, 0), 3.0 * id, 1e-12).empty());
}

TEST(SolveTwoEllipseNumeric, TangentCirclesGiveTheDoubleRootTwice) {
  // Unit circles about (0, 0) and (2, 0): the resultant is 16 y^2, an exact
  // double root, so the touching point comes back twice.
  const M2 id = M2::Identity();
  const auto r = vemo::solve_two_ellipse_numeric(V2(0, 0), id, V2(-2, 0), id, 1e-12);
  ASSERT_EQ(r.size(), 2u);
  for (const auto& p : r) EXPECT_TRUE(Near(Dist(p, {1.0, 0.0}), 0.0, 1e-12));
}

TEST(SolveTwoEllipseNumeric, TangentPointNeedsImaginaryPartBelowEpsilon) {
  // Tangent circles turned by a generic angle: the computed double root is a
  // complex pair with a tiny imaginary part, kept only for a large epsilon.
  const double a = 0.7;
  M2 rot;
  rot << std::cos(a), -std::sin(a), std::sin(a), std::cos(a);
  const V2 c2 = rot * V2(2.0, 0.0) + V2(0.1, 0.3);
  const V2 c1(0.1, 0.3);
  const M2 id = M2::Identity();
  const XyPoint touch{(c1 + rot * V2(1, 0)).x(), (c1 + rot * V2(1, 0)).y()};
  const auto tight = vemo::solve_two_ellipse_numeric(-c1, id, -c2, id, 1e-12);
  const auto loose = vemo::solve_two_ellipse_numeric(-c1, id, -c2, id, 1e-4);
  EXPECT_LT(tight.size(), loose.size());
  ASSERT_FALSE(loose.empty());
  for (const auto& p : loose) EXPECT_LT(Dist(p, touch), 1e-4);
}

TEST(SolveTwoEllipseNumeric, PointsThatShareAYAreFound) {
  // Unit circles about (0, 0) and (0, 0.5) meet at y = 0.25, where a1 P1 - a P2
  // has no x term: the y comes from that combination, x from the first conic.
  const M2 id = M2::Identity();
  const double x = std::sqrt(1.0 - 0.0625);
  const auto r = vemo::solve_two_ellipse_numeric(V2(0, 0), id, V2(0, -0.5), id, 1e-12);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(Near(r[0].first, x, 1e-15));
  EXPECT_TRUE(Near(r[1].first, -x, 1e-15));
  for (const auto& p : r) EXPECT_TRUE(Near(p.second, 0.25, 1e-15));

  // Axis-aligned ellipses centred on one vertical line, against the scan:
  // their points come in mirror pairs with a common y (0, 2 or 4 of them).
  vemo_test::Rng rng(56);
  int with_four = 0, with_none = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const double cx = vemo_test::Uniform(rng, -1, 1);
    M2 xn1 = M2::Zero(), xn2 = M2::Zero();
    xn1.diagonal() << vemo_test::Uniform(rng, 0.4, 1.5), vemo_test::Uniform(rng, 0.4, 1.5);
    xn2.diagonal() << vemo_test::Uniform(rng, 0.4, 1.5), vemo_test::Uniform(rng, 0.4, 1.5);
    const V2 xm1(xn1(0, 0) * cx, vemo_test::Uniform(rng, -1, 1));
    const V2 xm2(xn2(0, 0) * cx, vemo_test::Uniform(rng, -1, 1));
    std::ostringstream what;
    what.precision(17);
    what << "trial " << trial << " xm1=" << vemo_test::Str(xm1) << " xn1=" << xn1.diagonal().transpose()
         << " xm2=" << vemo_test::Str(xm2) << " xn2=" << xn2.diagonal().transpose();
    const std::size_t found = ExpectMatchesScan(xm1, xn1, xm2, xn2, what.str());
    with_four += found == 4;
    with_none += found == 0;
  }
  EXPECT_GT(with_four, 0);
  EXPECT_GT(with_none, 0);
}

TEST(SolveTwoEllipseDegenerate, BothOrientations) {
  // coef1: (y - 0.5)(y + 1) = 0, or the same in x; coef2: x^2 + x y + 2 y^2 - 3.
  const Conic in_y{0, 0, 1, 0, 0.5, -0.5};
  const Conic in_x{1, 0, 0, 0.5, 0, -0.5};
  const Conic general{1, 1, 2, 0, 0, -3};
  for (const bool primary_y : {true, false}) {
    const Conic& first = primary_y ? in_y : in_x;
    const auto r = vemo::solve_two_ellipse_degenerate(first, general, 1e-12, primary_y);
    ASSERT_EQ(r.size(), 4u) << primary_y;
    for (const auto& p : r) {
      EXPECT_TRUE(Near(ConicAt(first, p), 0.0, 1e-12)) << primary_y;
      EXPECT_TRUE(Near(ConicAt(general, p), 0.0, 1e-12)) << primary_y;
    }
    // Roots of the first conic in formula order (0.5 then -1), each repeated
    // for the two roots of the second.
    const auto fixed = [&](const XyPoint& p) { return primary_y ? p.second : p.first; };
    EXPECT_TRUE(Near(fixed(r[0]), 0.5, 1e-15));
    EXPECT_TRUE(Near(fixed(r[1]), 0.5, 1e-15));
    EXPECT_TRUE(Near(fixed(r[2]), -1.0, 1e-15));
    EXPECT_TRUE(Near(fixed(r[3]), -1.0, 1e-15));
  }
  // No root of the first conic: nothing.
  EXPECT_TRUE(vemo::solve_two_ellipse_degenerate({0, 0, 1, 0, 0, 1}, general, 1e-12, true).empty());
}

TEST(SolveTwoEllipseNumeric, OneVariableConicsAreRoutedFirstEllipseFirst) {
  // Ellipse 1 with a zero first column depends on y only; ellipse 2 with a
  // zero second column on x only. The first is tested first.
  M2 xn1, xn2;
  xn1 << 0, 1.2, 0, -0.4;
  xn2 << 0.8, 0, 0.3, 0;
  const V2 xm1(0.2, 0.1), xm2(-0.1, 0.3);
  const Conic c1 = vemo::detail::ellipse_conic(xm1, xn1);
  const Conic c2 = vemo::detail::ellipse_conic(xm2, xn2);
  const auto r = vemo::solve_two_ellipse_numeric(xm1, xn1, xm2, xn2, 1e-12);
  const auto via_first = vemo::solve_two_ellipse_degenerate(c1, c2, 1e-12, true);
  const auto via_second = vemo::solve_two_ellipse_degenerate(c2, c1, 1e-12, false);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r, via_first);
  EXPECT_NE(r, via_second);  // same points, other order
  for (const auto& p : r) {
    EXPECT_LT(EllipseMiss(xm1, xn1, p), 1e-12);
    EXPECT_LT(EllipseMiss(xm2, xn2, p), 1e-12);
  }
  // A general second ellipse still goes through the one-variable route.
  xn2 << 0.8, 0.5, 0.3, -0.9;
  const auto g = vemo::solve_two_ellipse_numeric(xm1, xn1, xm2, xn2, 1e-12);
  EXPECT_EQ(g, vemo::solve_two_ellipse_degenerate(c1, vemo::detail::ellipse_conic(xm2, xn2), 1e-12, true));
  for (const auto& p : g) EXPECT_LT(EllipseMiss(xm2, xn2, p), 1e-12);
}

// The ellipse ||xm + xn xi|| = 1 of a conic with a positive definite
// quadratic part and a real interior: centre c, and L^T L = M / K from the
// quadratic part M, so that the conic is K (||L (xi - c)||^2 - 1).
void ConicToEllipse(const Conic& cc, V2& xm, M2& xn) {
  M2 m;
  m << cc[0], 0.5 * cc[1], 0.5 * cc[1], cc[2];
  const V2 g(cc[3], cc[4]);
  const V2 centre = -0.5 * m.inverse() * g;
  const double k = centre.dot(m * centre) - cc[5];
  ASSERT_GT(k, 0.0);
  const M2 l = Eigen::LLT<M2>(m / k).matrixU();
  xn = l;
  xm = -l * centre;
}

// Two conics meeting in two points of one height y0: ellipse 1, and either a
// circle through its two points at y0 (centre on their bisector, shifted
// sideways by `tilt`, which tilts the chord) or a member of the pencil
// mu P1 + (y - y0)(alpha x + beta y + gamma) of conics through both points.
struct SharedY {
  const char* name;
  V2 xm1;
  M2 xn1;
  double y0;
  bool circle;
  double centre_y, tilt;  // circle
  double mu, alpha, beta, gamma;  // pencil
};

TEST(SolveTwoEllipseNumeric, PointsSharingAYWithoutAVanishingXTerm) {
  M2 gen, gen2;
  gen << 0.9, 0.35, -0.2, 1.3;
  gen2 << 1.4, -0.6, 0.45, 0.7;
  const std::vector<SharedY> cases = {
      {"circle through the points at y = 0.1", V2(0.2, -0.1), gen, 0.1, true, -0.8, 0.0, 0, 0, 0, 0},
      {"circle above the chord", V2(0.2, -0.1), gen, 0.1, true, 1.1, 0.0, 0, 0, 0, 0},
      {"small circle about the chord", V2(0.2, -0.1), gen, -0.3, true, -0.3, 0.0, 0, 0, 0, 0},
      {"other ellipse, low chord", V2(-0.3, 0.4), gen2, -0.45, true, 0.2, 0.0, 0, 0, 0, 0},
      {"pencil, four points", V2(0.2, -0.1), gen, 0.1, false, 0, 0, 1.0, 0.3, 1.2, -0.2},
      {"pencil, two points", V2(0.2, -0.1), gen, 0.3, false, 0, 0, 2.0, 0.1, 0.6, 0.1},
      {"pencil, other ellipse", V2(-0.3, 0.4), gen2, 0.2, false, 0, 0, 1.5, -0.7, 0.9, 0.3},
  };
  int checked = 0;
  for (const auto& sc : cases) {
    for (const double tilt : {0.0, 1e-12, -1e-10, 1e-8, -1e-6, 1e-4}) {
      const Conic c1 = vemo::detail::ellipse_conic(sc.xm1, sc.xn1);
      // The two points of ellipse 1 at y0.
      const auto xs = vemo::quadratic_real_roots(c1[0], c1[1] * sc.y0 + c1[3],
                                                 c1[2] * sc.y0 * sc.y0 + c1[4] * sc.y0 + c1[5], 0.0);
      ASSERT_EQ(xs.size(), 2u) << sc.name;
      V2 xm2;
      M2 xn2;
      if (sc.circle) {
        const V2 centre(0.5 * (xs[0] + xs[1]) + tilt, sc.centre_y);
        const double r = (V2(xs[0], sc.y0) - centre).norm();
        xn2 = M2::Identity() / r;
        xm2 = -centre / r;
      } else {
        if (tilt != 0.0) continue;
        Conic c2;
        for (int i = 0; i < 6; ++i) c2[static_cast<std::size_t>(i)] = sc.mu * c1[static_cast<std::size_t>(i)];
        // (y - y0)(alpha x + beta y + gamma)
        c2[1] += sc.alpha;
        c2[2] += sc.beta;
        c2[3] += -sc.y0 * sc.alpha;
        c2[4] += sc.gamma - sc.y0 * sc.beta;
        c2[5] += -sc.y0 * sc.gamma;
        ConicToEllipse(c2, xm2, xn2);
      }
      std::ostringstream what;
      what.precision(17);
      what << sc.name << " tilt=" << tilt << " xm2=" << vemo_test::Str(xm2)
           << " xn2=" << xn2.reshaped().transpose();
      const std::size_t found = ExpectMatchesScan(sc.xm1, sc.xn1, xm2, xn2, what.str());
      EXPECT_GE(found, 2u) << what.str();
      ++checked;
    }
  }
  EXPECT_EQ(checked, 4 * 6 + 3);
}

}  // namespace

}  // namespace test_two_ellipse
