// Angles: pi and a turn as doubles, sine and cosine, arctangents, the wrap
// into [-pi, pi) and the placement of a value by whole turns.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vemo {
namespace detail {

// pi and 2 pi rounded to doubles (the values of POSIX M_PI and 2 * M_PI).
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

// |kTwoPi - 2 pi|: each turn of kTwoPi misses a true turn by this much.
inline constexpr double kTwoPiError = 2.4492935982947064e-16;

// Sine and cosine of x from one library evaluation. glibc's sincos gives the
// same values as sin and cos; g++ makes that call on its own, clang only
// without errno semantics, so it is spelt out. rotation_matrix and rotate
// keep these values for every family that calls them.
inline void sin_cos(double x, double& s, double& c) {
#if defined(__GLIBC__)
  ::sincos(x, &s, &c);
#else
  s = std::sin(x);
  c = std::cos(x);
#endif
}

// The constants of fast_sin_cos: 2/pi, the sum that rounds to an integer
// (1.5 * 2^52), pi/2 in three 33-bit parts and a tail, and the coefficients
// of the sine and cosine polynomials on [-pi/4, pi/4] (the fdlibm kernels).
namespace sin_cos_kernel {
constexpr double kTwoOverPi = 6.36619772367581382433e-01;
constexpr double kRound = 6755399441055744.0;
constexpr double kPio2_1 = 1.57079632673412561417e+00;
constexpr double kPio2_2 = 6.07710050630396597660e-11;
constexpr double kPio2_3 = 2.02226624871116645580e-21;
constexpr double kPio2_3t = 8.47842766036889956997e-32;
constexpr double kS1 = -1.66666666666666324348e-01;
constexpr double kS2 = 8.33333333332248946124e-03;
constexpr double kS3 = -1.98412698298579493134e-04;
constexpr double kS4 = 2.75573137070700676789e-06;
constexpr double kS5 = -2.50507602534068634195e-08;
constexpr double kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02;
constexpr double kC2 = -1.38888888888741095749e-03;
constexpr double kC3 = 2.48015872894767294178e-05;
constexpr double kC4 = -2.75573143513906633035e-07;
constexpr double kC5 = 2.08757232129817482790e-09;
constexpr double kC6 = -1.13596475577881948265e-11;

// Where the reduction and the polynomials hold: below 2^-27 in magnitude
// sin x rounds to x and cos x to 1, and above 1e5 the multiple of pi/2 no
// longer fits the exact products (NaN fails both).
inline bool in_range(double ax) { return ax <= 1e5 && ax >= 0x1p-27; }
}  // namespace sin_cos_kernel

// Sine and cosine of x together, each within one ulp of the exact value, for
// forward kinematics, its Jacobian, subproblem 6 and the rotations of the
// six-joint closed forms, which every candidate goes through. Joint values mostly lie
// within a few turns, where the library's general routine spends most of its
// time on cases that never arise; here x is reduced by the nearest multiple
// n of pi/2, with pi/2 in four parts so that the reduced angle r + y keeps
// its full precision, and the polynomials of sine and cosine on
// [-pi/4, pi/4] (with the tail y) give both values, swapped and signed by
// n's quadrant without branches. Tiny, large and non-finite arguments go to
// the library.
inline void fast_sin_cos(double x, double& s, double& c) {
  using namespace sin_cos_kernel;
  const double ax = std::abs(x);
  if (!in_range(ax)) {
    if (ax < 0x1p-27) {  // sin x rounds to x and cos x to 1
      s = x;
      c = 1.0;
      return;
    }
    sin_cos(x, s, c);
    return;
  }
  // n < 2^16 here, so n times a 33-bit part is exact and so is x - n * kPio2_1.
  const double n = (x * kTwoOverPi + kRound) - kRound;
  const double t1 = x - n * kPio2_1;
  const double w2 = n * kPio2_2;
  const double rh = t1 - w2;
  const double rl = (((t1 - rh) - w2) - n * kPio2_3) - n * kPio2_3t;
  const double r = rh + rl;
  const double y = (rh - r) + rl;

  const double z = r * r;
  const double v = z * r;
  const double ps = kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)));
  const double sr = r - ((z * (0.5 * y - v * ps) - y) - v * kS1);
  const double z2 = z * z;
  const double pc = z * (kC1 + z * (kC2 + z * kC3)) + z2 * z2 * (kC4 + z * (kC5 + z * kC6));
  const double hz = 0.5 * z;
  const double w = 1.0 - hz;
  const double cr = w + (((1.0 - w) - hz) + (z * pc - r * y));

  // Quadrant q = n mod 4: (sin, cos) is (sr, cr), (cr, -sr), (-sr, -cr) or (-cr, sr).
  const auto q = static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
  const std::uint64_t swap = 0 - (q & 1);
  std::uint64_t sb, cb;
  std::memcpy(&sb, &sr, sizeof sb);
  std::memcpy(&cb, &cr, sizeof cb);
  const std::uint64_t so = ((sb & ~swap) | (cb & swap)) ^ ((q & 2) << 62);
  const std::uint64_t co = ((cb & ~swap) | (sb & swap)) ^ (((q + 1) & 2) << 62);
  std::memcpy(&s, &so, sizeof s);
  std::memcpy(&c, &co, sizeof c);
}

// fast_sin_cos of two angles at once, in the two lanes of an SSE2 register
// where the target has them: the same operations in the same order, so each
// lane's values are those of fast_sin_cos unless the compiler fuses the
// scalar routine's products into its sums. When either angle lies outside
// the polynomials' range both go through fast_sin_cos.
inline void fast_sin_cos2(double x0, double x1, double& s0, double& c0, double& s1, double& c1) {
#if defined(__SSE2__)
  using namespace sin_cos_kernel;
  if (!in_range(std::abs(x0)) || !in_range(std::abs(x1))) {
    fast_sin_cos(x0, s0, c0);
    fast_sin_cos(x1, s1, c1);
    return;
  }
  const auto k = [](double v) { return _mm_set1_pd(v); };
  const auto add = [](__m128d a, __m128d b) { return _mm_add_pd(a, b); };
  const auto sub = [](__m128d a, __m128d b) { return _mm_sub_pd(a, b); };
  const auto mul = [](__m128d a, __m128d b) { return _mm_mul_pd(a, b); };
  const __m128d x = _mm_set_pd(x1, x0);
  // The integer n sits in the low bits of the rounded sum (its unit is 1).
  const __m128d t = add(mul(x, k(kTwoOverPi)), k(kRound));
  const __m128d n = sub(t, k(kRound));
  const __m128d t1 = sub(x, mul(n, k(kPio2_1)));
  const __m128d w2 = mul(n, k(kPio2_2));
  const __m128d rh = sub(t1, w2);
  const __m128d rl =
      sub(sub(sub(sub(t1, rh), w2), mul(n, k(kPio2_3))), mul(n, k(kPio2_3t)));
  const __m128d r = add(rh, rl);
  const __m128d y = add(sub(rh, r), rl);

  const __m128d z = mul(r, r);
  const __m128d v = mul(z, r);
  __m128d ps = add(k(kS5), mul(z, k(kS6)));
  ps = add(k(kS4), mul(z, ps));
  ps = add(k(kS3), mul(z, ps));
  ps = add(k(kS2), mul(z, ps));
  const __m128d sr =
      sub(r, sub(sub(mul(z, sub(mul(k(0.5), y), mul(v, ps))), y), mul(v, k(kS1))));
  const __m128d z2 = mul(z, z);
  const __m128d pc_lo = mul(z, add(k(kC1), mul(z, add(k(kC2), mul(z, k(kC3))))));
  const __m128d pc_hi = add(k(kC4), mul(z, add(k(kC5), mul(z, k(kC6)))));
  const __m128d pc = add(pc_lo, mul(mul(z2, z2), pc_hi));
  const __m128d hz = mul(k(0.5), z);
  const __m128d w = sub(k(1.0), hz);
  const __m128d cr = add(w, add(sub(sub(k(1.0), w), hz), sub(mul(z, pc), mul(r, y))));

  const __m128i q = _mm_castpd_si128(t);
  const __m128i one = _mm_set1_epi64x(1);
  const __m128i two = _mm_set1_epi64x(2);
  const __m128i swap = _mm_sub_epi64(_mm_setzero_si128(), _mm_and_si128(q, one));
  const __m128i sb = _mm_castpd_si128(sr);
  const __m128i cb = _mm_castpd_si128(cr);
  const __m128i so =
      _mm_xor_si128(_mm_or_si128(_mm_andnot_si128(swap, sb), _mm_and_si128(swap, cb)),
                    _mm_slli_epi64(_mm_and_si128(q, two), 62));
  const __m128i co =
      _mm_xor_si128(_mm_or_si128(_mm_andnot_si128(swap, cb), _mm_and_si128(swap, sb)),
                    _mm_slli_epi64(_mm_and_si128(_mm_add_epi64(q, one), two), 62));
  double out_s[2], out_c[2];
  _mm_storeu_pd(out_s, _mm_castsi128_pd(so));
  _mm_storeu_pd(out_c, _mm_castsi128_pd(co));
  s0 = out_s[0];
  s1 = out_s[1];
  c0 = out_c[0];
  c1 = out_c[1];
#else
  fast_sin_cos(x0, s0, c0);
  fast_sin_cos(x1, s1, c1);
#endif
}

// The sine s and cosine c of an angle turned on by d, |d| <= 1e-6: there
// sin d rounds to d and cos d to 1 - d^2 / 2 (the next terms lie below
// 1e-18), so the angle-sum formulas give them within a few ulps without a
// fresh evaluation.
inline void turn_sin_cos_small(double& s, double& c, double d) {
  const double cd = 1.0 - 0.5 * (d * d);
  const double s_new = s * cd + c * d;
  c = c * cd - s * d;
  s = s_new;
}

// The constants of fast_atan: the arctangents of 1/2, 1, 3/2 and infinity
// in a leading and a trailing part, and the coefficients of the odd
// polynomial on [-7/16, 7/16] (the fdlibm kernel).
namespace atan_kernel {
constexpr double kHi[4] = {4.63647609000806093515e-01, 7.85398163397448278999e-01,
                           9.82793723247329054082e-01, 1.57079632679489655800e+00};
constexpr double kLo[4] = {2.26987774529616870924e-17, 3.06161699786838301793e-17,
                           1.39033110312309984516e-17, 6.12323399573676603587e-17};
constexpr double kT[11] = {3.33333333333329318027e-01,  -1.99999999998764832476e-01,
                           1.42857142725034663711e-01,  -1.11111104054623557880e-01,
                           9.09088713343650656196e-02,  -7.69187620504482999495e-02,
                           6.66107313738753120669e-02,  -5.83357013379057348645e-02,
                           4.97687799461593236017e-02,  -3.65315727442169155270e-02,
                           1.62858201153657823623e-02};
constexpr double kPiLo = 1.2246467991473531772e-16;
}  // namespace atan_kernel

// atan(t) for 0 <= t < 2^66 (t not a number excluded), within one ulp: the
// argument is moved next to 0, 1/2, 1, 3/2 or infinity and the odd
// polynomial of the remainder added to that point's arctangent.
inline double fast_atan_nonneg(double t) {
  using namespace atan_kernel;
  if (t < 0x1p-27) return t;
  int id;
  double x = t;
  if (t < 0.4375) {
    id = -1;
  } else if (t < 0.6875) {
    id = 0;
    x = (2.0 * t - 1.0) / (2.0 + t);
  } else if (t < 1.1875) {
    id = 1;
    x = (t - 1.0) / (t + 1.0);
  } else if (t < 2.4375) {
    id = 2;
    x = (t - 1.5) / (1.0 + 1.5 * t);
  } else {
    id = 3;
    x = -1.0 / t;
  }
  const double z = x * x;
  const double w = z * z;
  const double s1 =
      z * (kT[0] + w * (kT[2] + w * (kT[4] + w * (kT[6] + w * (kT[8] + w * kT[10])))));
  const double s2 = w * (kT[1] + w * (kT[3] + w * (kT[5] + w * (kT[7] + w * kT[9]))));
  if (id < 0) return x - x * (s1 + s2);
  const auto u = static_cast<std::size_t>(id);
  return kHi[u] - ((x * (s1 + s2) - kLo[u]) - x);
}

// atan2(y, x) within two ulps of the exact value, for the angles of the
// closed forms and their subproblems, which take several per candidate: the
// quotient's arctangent put into the quadrant. Zeros, infinities, NaN and
// quotients outside [2^-60, 2^60] go to the library, which also gives
// their signed zeros and exact multiples of pi/4 there.
inline double fast_atan2(double y, double x) {
  using namespace atan_kernel;
  const double ax = std::abs(x);
  const double ay = std::abs(y);
  // Both finite and non-zero, and the quotient within range (NaN fails).
  if (!(ax > 0.0 && ay > 0.0 && ax <= 0x1p1000 && ay <= 0x1p1000 && ay <= ax * 0x1p60 &&
        ax <= ay * 0x1p60)) {
    return std::atan2(y, x);
  }
  const double a = fast_atan_nonneg(ay / ax);
  const double r = x > 0.0 ? a : kPi - (a - kPiLo);
  return std::copysign(r, y);
}

// std::fmod(x, 2 pi), 2 pi being the double 6.283185307179586, to the bit,
// without the library call for the arguments the angle wraps mostly see:
// below one turn in magnitude the remainder is x itself, and from one to
// three turns x - turns is exact (Sterbenz), as the remainder is.
inline double fmod_two_pi(double x) {
  constexpr double kTurn = kTwoPi;
  if (std::abs(x) < kTurn) return x;
  if (x >= kTurn && x <= 4.0 * kTurn) {
    if (x < 2.0 * kTurn) return x - kTurn;
    const double r = x - 2.0 * kTurn;
    if (r < kTurn) return r;
  }
  return std::fmod(x, kTurn);
}

// std::round(x) to the bit (halves away from zero, the sign of zero kept)
// without the library call, which the finalisation makes for every turn
// count and key entry. Below 2^52 in magnitude x minus its truncation is
// exact; larger values, infinities and NaN are their own rounding. The
// step away from zero is added, not branched to: turn counts and key
// entries have any fraction, so such a branch went either way.
inline double round_nearest(double x) {
  if (!(std::abs(x) < 4503599627370496.0)) return x;
  const double t = static_cast<double>(static_cast<std::int64_t>(x));
  const double f = x - t;
  const double up = static_cast<double>(f >= 0.5);
  const double down = static_cast<double>(f <= -0.5);
  return std::copysign((t + up) - down, x);
}


// x wrapped into [-pi, pi) by whole turns; pi and -pi both map to -pi.
inline double wrap_angle(double x) {
  double m = fmod_two_pi(x + kPi);
  if (m < 0.0) m += 2.0 * kPi;
  return m - kPi;
}

// wrap_angle(a) where that lies more than 1e-9 inside (-pi, pi) and a
// within two turns of 0, else a: the value the canonicalisation of a
// continuous joint gives a (the wrap's rounding error, a few ulps, stays far
// below what makes it re-measure the residual), taken early by a closed form
// whose subproblems leave angles up to two turns out.
inline double wrap_clear_of_cut(double a) {
  if (!(std::abs(a) >= kPi - 1e-9 && std::abs(a) < 2.0 * kTwoPi)) return a;
  const double w = wrap_angle(a);
  return std::abs(w) < kPi - 1e-9 ? w : a;
}

// wrap_angle for a >= -5 pi only, one branch less: the shift by 4 pi keeps
// the remainder's argument positive for angles a few turns negative. Its
// sums round apart from wrap_angle's by an ulp, so the subproblem-6 and
// closed-form code that has always used it keeps it.
inline double wrap_angle_above_minus_5pi(double a) {
  return fmod_two_pi((a + kPi) + 4.0 * kPi) - kPi;
}

// The sine and cosine of atan2(y, x) from its arguments, in two variants
// whose values differ in the last bit:
// - sin_cos_of_atan2 divides by the hypotenuse and gives (0, 1) where both
//   vanish, as atan2(0, 0) = 0 has them;
// - sin_cos_of_atan2_checked multiplies by the reciprocal hypotenuse (one
//   division, not two) and returns false, leaving s and c as they were,
//   where the hypotenuse is zero or not finite, or the squares could
//   overflow or lose precision.
inline void sin_cos_of_atan2(double y, double x, double& s, double& c) {
  const double h = std::sqrt(x * x + y * y);
  s = h > 0.0 ? y / h : 0.0;
  c = h > 0.0 ? x / h : 1.0;
}

inline bool sin_cos_of_atan2_checked(double y, double x, double& s, double& c) {
  const double r2 = x * x + y * y;
  if (!(r2 >= 1e-280 && r2 <= 1e280)) return false;
  const double inv = 1.0 / std::sqrt(r2);
  s = y * inv;
  c = x * inv;
  return true;
}

// Whole turns. A representative of v is v + k kTwoPi for a whole number k.

// v shifted by k whole turns.
inline double shift_turns(double v, double k) { return v + k * kTwoPi; }

// The turn count k whose shift of v lies nearest target (halves away from
// zero); NaN where either is NaN.
inline double turns_towards(double v, double target) {
  return round_nearest((target - v) / kTwoPi);
}

// v moved by whole turns to the representative nearest the middle of
// [lo, hi]; whether it then lies inside is not checked.
inline double turns_to_middle(double v, double lo, double hi) {
  return shift_turns(v, turns_towards(v, 0.5 * (lo + hi)));
}

// v moved by whole turns next to the middle of [lo, hi]; with an infinite
// end (no middle) it is kept when inside and otherwise moved by the fewest
// turns that bring it in.
inline double turns_to_middle_or_inside(double v, double lo, double hi) {
  const double mid = 0.5 * (lo + hi);
  if (std::isfinite(mid)) return turns_to_middle(v, lo, hi);
  if (v < lo) return v + kTwoPi * std::ceil((lo - v) / kTwoPi);
  if (v > hi) return v - kTwoPi * std::ceil((v - hi) / kTwoPi);
  return v;
}

// Whether some whole-turn shift of x lies within [lo, hi]: the shifts next
// to the first one at or above lo are tried, by integer offsets, so that a
// huge or infinite turn count (where k + 1 == k) still ends after three
// tries.
inline bool some_turn_within(double x, double lo, double hi) {
  const double k = std::ceil((lo - x) / kTwoPi);
  for (int dj = -1; dj <= 1; ++dj) {
    const double y = x + (k + dj) * kTwoPi;
    if (lo <= y && y <= hi) return true;
  }
  return false;
}

// Smallest whole-turn count k with lo <= x + k kTwoPi, and largest with
// x + k kTwoPi <= hi. The computed sums are monotone in k, so the estimate by
// division is corrected by direct tests; the corrections are bounded so that
// magnitudes where k + 1 == k end at once.
inline double first_turn_at_or_above(double x, double lo) {
  double k = std::ceil((lo - x) / kTwoPi);
  for (int it = 0; it < 2 && x + (k - 1.0) * kTwoPi >= lo; ++it) k -= 1.0;
  for (int it = 0; it < 2 && !(x + k * kTwoPi >= lo); ++it) k += 1.0;
  return k;
}

inline double last_turn_at_or_below(double x, double hi) {
  double k = std::floor((hi - x) / kTwoPi);
  for (int it = 0; it < 2 && x + (k + 1.0) * kTwoPi <= hi; ++it) k += 1.0;
  for (int it = 0; it < 2 && !(x + k * kTwoPi <= hi); ++it) k -= 1.0;
  return k;
}

}  // namespace detail
}  // namespace vemo
