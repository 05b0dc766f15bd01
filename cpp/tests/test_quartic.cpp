// Polynomial roots with numpy.roots conventions: known roots of random
// polynomials, leading and trailing zeros, and heap use of the small path.

#include "alloc_probe.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "test_util.hpp"
#include "vemo_cpp/quartic.hpp"

namespace test_quartic {

namespace {

using cplx = std::complex<double>;

// Coefficients, highest power first, of lead * prod (x - r).
std::vector<double> FromRoots(const std::vector<cplx>& roots, double lead) {
  std::vector<cplx> c{lead};
  for (const cplx& r : roots) {
    std::vector<cplx> next(c.size() + 1, 0.0);
    for (std::size_t i = 0; i < c.size(); ++i) {
      next[i] += c[i];
      next[i + 1] -= c[i] * r;
    }
    c = next;
  }
  std::vector<double> out;
  for (const cplx& v : c) out.push_back(v.real());
  return out;
}

// Every expected root is matched by a distinct computed one within tol.
::testing::AssertionResult SameRoots(std::vector<cplx> got, const std::vector<cplx>& want,
                                     double tol) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " roots, expected " << want.size();
  }
  for (const cplx& w : want) {
    auto it = std::min_element(got.begin(), got.end(), [&](const cplx& a, const cplx& b) {
      return std::abs(a - w) < std::abs(b - w);
    });
    if (std::abs(*it - w) > tol) {
      return ::testing::AssertionFailure() << "root " << w << " missing, closest " << *it;
    }
    got.erase(it);
  }
  return ::testing::AssertionSuccess();
}

TEST(NpRoots, RandomPolynomialsWithKnownRoots) {
  vemo_test::Rng rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    const int deg = 1 + trial % 8;  // both the small and the general path
    std::vector<cplx> roots;
    while (static_cast<int>(roots.size()) < deg) {
      if (deg - static_cast<int>(roots.size()) >= 2 && vemo_test::Uniform(rng, 0, 1) < 0.4) {
        const double re = vemo_test::Uniform(rng, -2, 2);
        const cplx z(re, vemo_test::Uniform(rng, 0.2, 2));
        roots.push_back(z);
        roots.push_back(std::conj(z));
      } else {
        // Real roots kept apart, so that they stay well conditioned.
        roots.emplace_back(vemo_test::Uniform(rng, -2, 2) + 5.0 * static_cast<double>(roots.size()),
                           0.0);
      }
    }
    const auto coeffs = FromRoots(roots, vemo_test::Uniform(rng, 0.5, 3.0));
    EXPECT_TRUE(SameRoots(vemo::np_roots(coeffs), roots, 1e-6))
        << "trial " << trial << " coefficients "
        << vemo_test::Str(Eigen::Map<const Eigen::VectorXd>(coeffs.data(),
                                                            static_cast<Eigen::Index>(coeffs.size())));
  }
}

TEST(NpRoots, LeadingAndTrailingZeros) {
  struct Case {
    const char* name;
    std::vector<double> coeffs;
    std::vector<cplx> roots;
  };
  const Case cases[] = {
      {"leading zeros dropped", {0, 0, 1, -3, 2}, {1.0, 2.0}},
      {"no coefficients", {}, {}},
      {"all zeros", {0, 0, 0}, {}},
      {"a constant", {5}, {}},
      {"constant with trailing zeros", {5, 0, 0}, {0.0, 0.0}},
      {"linear", {2, -3}, {1.5}},
      {"zeros inside are kept", {1, 0, -4}, {2.0, -2.0}},
  };
  for (const auto& c : cases) EXPECT_TRUE(SameRoots(vemo::np_roots(c.coeffs), c.roots, 1e-12)) << c.name;

  // Trailing zeros come after the eigenvalues.
  const auto r = vemo::np_roots({1, -1, 0, 0});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(vemo_test::Near(r[0].real(), 1.0, 1e-15));
  EXPECT_EQ(r[1], cplx(0.0, 0.0));
  EXPECT_EQ(r[2], cplx(0.0, 0.0));
}

TEST(NpRoots, NonFiniteInputOrFailedIterationGivesNoRoots) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  // A NaN or infinite coefficient anywhere, or a companion row that overflows,
  // gives no roots rather than whatever the eigenvalue solver leaves behind.
  const std::vector<std::vector<double>> cases = {
      {1, 2, 3, 4, nan}, {nan, 1, 2}, {1, 2, nan}, {0, nan},  {inf, 1, 2},
      {1, -inf, 2},      {1, 2, inf}, {nan},       {1e-300, 1e300, 1},
  };
  for (const auto& c : cases) {
    const Eigen::Map<const Eigen::VectorXd> shown(c.data(), static_cast<Eigen::Index>(c.size()));
    EXPECT_TRUE(vemo::np_roots(c).empty()) << vemo_test::Str(shown);
    if (c.size() <= 5) {
      cplx buf[4];
      EXPECT_EQ(vemo::detail::np_roots_quartic(c.data(), static_cast<int>(c.size()), buf), 0)
          << vemo_test::Str(shown);
    }
  }
  // Degree above four takes the general path.
  EXPECT_TRUE(vemo::np_roots({1, 0, 0, 0, 0, 0, nan}).empty());
  EXPECT_EQ(vemo::np_roots({1, 0, 0, 0, 0, 0, -1}).size(), 6u);
}

TEST(NpRoots, SmallPathsMatchPublicAndStayOffTheHeap) {
  const double coeffs[5] = {0.5, -1.25, -2.0, 3.5, 0.75};
  cplx buf[4];
  const long news0 = alloc_probe::news.load();
  Eigen::internal::set_is_malloc_allowed(false);
  const long eigen0 = alloc_probe::eigen_mallocs.load();
  const int n = vemo::detail::np_roots_quartic(coeffs, 5, buf);
  const auto pub = vemo::np_roots(coeffs, 5);
  // The factored path too.
  cplx factored[4];
  const int n_factored = vemo::detail::quartic_roots(coeffs, 5, factored);
  Eigen::internal::set_is_malloc_allowed(true);
  EXPECT_EQ(alloc_probe::eigen_mallocs.load(), eigen0);
  EXPECT_EQ(alloc_probe::news.load(), news0 + 1);  // the result vector only
  ASSERT_EQ(n_factored, 4);
  EXPECT_TRUE(SameRoots(std::vector<cplx>(factored, factored + 4), pub, 1e-12));
  ASSERT_EQ(n, 4);
  ASSERT_EQ(pub.size(), 4u);
  for (int i = 0; i < n; ++i) EXPECT_EQ(buf[i], pub[static_cast<std::size_t>(i)]);
  // Trailing zeros through the small path.
  const double shifted[5] = {0.0, 2.0, -6.0, 4.0, 0.0};
  EXPECT_EQ(vemo::detail::np_roots_quartic(shifted, 5, buf), 3);
  EXPECT_EQ(buf[2], cplx(0.0, 0.0));
}

// The factored path of true quartics: the known roots of random quartics with
// well-separated roots (real, complex pairs and both, leading coefficients
// and root scales of several sizes) within rounding of their size.
TEST(QuarticRoots, WellSeparatedRootsThroughTheFactorisation) {
  vemo_test::Rng rng(11);
  int factored = 0, unit_scale = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const double scale = std::pow(10.0, vemo_test::Uniform(rng, -2, 2));
    std::vector<cplx> roots;
    const int n_pairs = trial % 3;  // 0, 1 or 2 complex pairs
    for (int k = 0; k < n_pairs; ++k) {
      const double re = vemo_test::Uniform(rng, -2, 2) + 6.0 * k;
      const cplx z(re, vemo_test::Uniform(rng, 0.3, 2));
      roots.push_back(scale * z);
      roots.push_back(scale * std::conj(z));
    }
    while (roots.size() < 4) {
      roots.emplace_back(scale * (vemo_test::Uniform(rng, -1, 1) - 4.0 * static_cast<double>(roots.size())),
                         0.0);
    }
    const double lead = std::pow(10.0, vemo_test::Uniform(rng, -3, 3));
    const auto coeffs = FromRoots(roots, trial % 2 == 0 ? lead : -lead);
    cplx got[4];
    const bool fast = vemo::detail::factored_quartic_roots(coeffs.data(), got);
    // The gap is measured against 1 + |root|: small roots closer than 1e-2
    // may go to the eigenvalue solver, roots of size 1 and up this far apart
    // never do.
    if (scale >= 1.0) {
      ++unit_scale;
      factored += fast ? 1 : 0;
    }
    ASSERT_EQ(vemo::detail::quartic_roots(coeffs.data(), 5, got), 4) << trial;
    EXPECT_TRUE(SameRoots(std::vector<cplx>(got, got + 4), roots, 1e-9 * scale))
        << "trial " << trial << " coefficients "
        << vemo_test::Str(Eigen::Map<const Eigen::VectorXd>(coeffs.data(), 5));
  }
  EXPECT_EQ(factored, unit_scale);
  EXPECT_GT(unit_scale, 200);
}

// Every other case gives np_roots_quartic's roots, bit for bit: lower degree
// (leading zeros), roots at zero (trailing zeros), non-finite coefficients,
// and roots so close (a double root, a near pair, a near-double complex
// pair, three together) that their conditioning leaves them, and whether a
// close pair is real, to the eigenvalue solver.
TEST(QuarticRoots, OtherCasesAreTheEigenvalueSolvers) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> coeffs;
  };
  const Case cases[] = {
      {"cubic", {0.0, 1.0, -6.0, 11.0, -6.0}},
      {"root at zero", {1.0, -6.0, 11.0, -6.0, 0.0}},
      {"non-finite", {1.0, nan, 2.0, 3.0, 4.0}},
      {"overflowing lead", {1e-300, 1e300, 1.0, 1.0, 1.0}},
      {"double root", FromRoots({1.0, 1.0, -2.0, 3.0}, 1.0)},
      {"near pair", FromRoots({1.0, 1.0 + 1e-6, -2.0, 3.0}, 2.0)},
      {"near-double complex pair", FromRoots({cplx(0.5, 1e-7), cplx(0.5, -1e-7), -2.0, 3.0}, 1.0)},
      {"three together", FromRoots({2.0, 2.001, 2.002, -1.0}, 1.0)},
  };
  for (const Case& c : cases) {
    cplx want[4], got[4];
    const int n = static_cast<int>(c.coeffs.size());
    const int n_want = vemo::detail::np_roots_quartic(c.coeffs.data(), n, want);
    ASSERT_EQ(vemo::detail::quartic_roots(c.coeffs.data(), n, got), n_want) << c.name;
    for (int i = 0; i < n_want; ++i) EXPECT_EQ(got[i], want[i]) << c.name << " root " << i;
  }
}

}  // namespace

}  // namespace test_quartic
