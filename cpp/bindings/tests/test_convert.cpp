// Argument checks and converters of the extension module, run on real NumPy
// arrays in an embedded interpreter. Errors are raised through a Python
// callable so that the tests see what Python sees.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <array>
#include <cstdint>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "rr_loaders.hpp"
#include "srs_consts.hpp"

namespace py = pybind11;
using vemo_py::F64Array;
using vemo_py::I32Array;

namespace {

// Evaluates a Python expression with numpy available as `np`.
py::dict& scope() {
  // Never destroyed: it must not outlive the interpreter.
  static py::dict* d = [] {
    // This runs on the first call of scope(), which comes from a test and so after main has
    // started the interpreter. NumPy could not be imported before that.
    auto* s = new py::dict();
    (*s)["np"] = py::module_::import("numpy");
    return s;
  }();
  // One dict serves the whole program, so names that run() defines in one test stay visible in
  // later ones. A test should set the names it reads.
  return *d;
}
// ev takes a single expression and returns its value.
py::object ev(const std::string& expr) { return py::eval(expr, scope()); }
// run takes statements and returns nothing; its results are read back by name through ev.
void run(const std::string& code) { py::exec(code, scope()); }

// The constructor converts as well as wraps: lists and other dtypes become float64, while a
// float64 array with strides is kept as it is. The stride tests depend on the second part.
F64Array f64(const std::string& expr) { return F64Array(ev(expr)); }
// Floats are cut to integers by this conversion, so 0.5 arrives as type code 0.
I32Array i32(const std::string& expr) { return I32Array(ev(expr)); }

std::string text(const py::object& o) { return py::str(o).cast<std::string>(); }

bool c_contiguous(const py::array& a) {
  return (a.flags() & py::array::c_style) == py::array::c_style;
}

// Runs `fn` as the body of a Python-callable function and returns the text of
// the ValueError it raised, "" when it raised nothing.
template <typename F>
std::string value_error(F&& fn) {
  // Calling through a cpp_function sends a C++ exception through pybind11's translation, which
  // turns std::invalid_argument into ValueError. Calling fn directly would test only the C++ side.
  py::cpp_function wrapper([&]() { fn(); });
  try {
    wrapper();
  } catch (py::error_already_set& e) {
    // Another Python exception comes back as marked text instead of escaping, so the failed
    // comparison shows its type and message.
    if (!e.matches(PyExc_ValueError)) return std::string("not a ValueError: ") + e.what();
    // The value holds the bare message; what() would put the exception type in front of it and
    // break the exact comparisons.
    return py::str(e.value()).cast<std::string>();
  }
  return "";
}

// Element (idx...) of a Python object, read through Python's own indexing.
double item(const py::object& a, const std::string& idx) {
  // The index text is pasted into a lambda, so "2, 5" reads a[2, 5]. The expected value thus comes
  // from NumPy itself and not from the strided reads under test.
  return ev("lambda a: float(a[" + idx + "])")(a).cast<double>();
}

const char* const kSix = "np.zeros(6)";
const char* const kIdx6 = "np.zeros(6, dtype=np.int32)";

vemo::ArtifactParams<6> params6(int mode, bool has_seed, const F64Array& q_seed,
                                const std::string& metric, int max_solutions = -1,
                                bool windings = true) {
  // The fixed values are a seed tolerance of 0.25 that is switched on, rescue allowed and 15
  // refinement iterations. The default cap of -1 means no cap.
  return vemo_py::make_params<6>(mode, has_seed, q_seed, metric, true, 0.25, max_solutions,
                                 true, 15, windings);
}

TEST(ShapeStr, WritesPythonTuples) {
  // The cases cover the comma after a single dimension, -1 written as "any", and the empty shape
  // of a zero-dimensional array.
  const std::vector<std::pair<std::vector<py::ssize_t>, std::string>> cases = {
      {{4, 4}, "(4, 4)"}, {{7}, "(7,)"},         {{-1, 5}, "(any, 5)"},
      {{}, "()"},         {{16, 4, 4}, "(16, 4, 4)"}};
  for (const auto& [dims, expected] : cases) {
    // For the empty shape the length is 0, and data() of an empty vector may be null, so shape_str
    // must not read through it.
    EXPECT_EQ(vemo_py::shape_str(dims.data(), static_cast<py::ssize_t>(dims.size())), expected);
  }
}

TEST(RequireDims, MessageNamesExpectedAndActualShape) {
  struct Case {
    const char* expr;
    std::string message;
  };
  // Two of the refused inputs, (4, 4, 1) and (16,), hold exactly 16 elements, so matching the
  // element count is not enough: nothing is squeezed or reshaped. The NumPy scalar arrives as an
  // array without dimensions.
  const std::vector<Case> cases = {
      {"np.zeros((4, 4, 1))", "target must have shape (4, 4), got (4, 4, 1)"},
      {"np.zeros((3, 4))", "target must have shape (4, 4), got (3, 4)"},
      {"np.zeros(16)", "target must have shape (4, 4), got (16,)"},
      {"np.float64(1.0)", "target must have shape (4, 4), got ()"},
      {"np.zeros((4, 0))", "target must have shape (4, 4), got (4, 0)"},
      {"np.eye(4)", ""},
  };
  for (const auto& c : cases) {
    // The array is built outside the callable, so that an error in the expression or the
    // conversion is not taken for one from make_pose.
    const F64Array a = f64(c.expr);
    EXPECT_EQ(value_error([&] { vemo_py::make_pose(a); }), c.message) << c.expr;
  }
  const F64Array wide = f64("np.zeros((3, 4))");
  // The -1 accepts the 3 rows and the refusal comes from the second dimension, 4 instead of 5. The
  // message still prints both.
  EXPECT_EQ(value_error([&] { vemo_py::require_dims(wide, {-1, 5}, "x"); }),
            "x must have shape (any, 5), got (3, 4)");
  const F64Array fits = f64("np.zeros((9, 5))");
  EXPECT_EQ(value_error([&] { vemo_py::require_dims(fits, {-1, 5}, "x"); }), "");
  // The same check must also work for integer arrays.
  const I32Array ints = i32("[1, 2]");
  EXPECT_EQ(value_error([&] { vemo_py::require_dims(ints, {3}, "types"); }),
            "types must have shape (3,), got (2,)");
}

TEST(RequireIndex, HalfOpenRange) {
  // The lower end belongs to the range and the upper end does not: 3 is refused in [0, 3), while 0
  // and 7 both pass in [0, 8).
  EXPECT_EQ(value_error([] { vemo_py::require_index(3, 0, 3, "respect_limits"); }),
            "respect_limits must be in [0, 3), got 3");
  EXPECT_EQ(value_error([] { vemo_py::require_index(-1, 0, 8, "drop_idx"); }),
            "drop_idx must be in [0, 8), got -1");
  EXPECT_EQ(value_error([] { vemo_py::require_index(0, 0, 8, "drop_idx"); }), "");
  EXPECT_EQ(value_error([] { vemo_py::require_index(7, 0, 8, "drop_idx"); }), "");
  // throw_nonfinite is given only a name and tests nothing itself; the caller has already found
  // the bad value.
  EXPECT_EQ(value_error([] { vemo_py::throw_nonfinite("sigma_e"); }),
            "sigma_e must be finite (no NaN or inf)");
}

TEST(MakePose, EveryNonFiniteEntryIsRefused) {
  // Entries 12 to 15 are the bottom row, so a check of only the rotation and translation would
  // fail this test.
  for (int k = 0; k < 16; ++k) {
    for (const char* bad : {"np.nan", "np.inf", "-np.inf"}) {
      // ev accepts only an expression, so the assignment is written as a __setitem__ call. It
      // returns None, and [1] picks the changed matrix out of the pair.
      const F64Array a = f64("(lambda t: (t.flat.__setitem__(" + std::to_string(k) + ", " + bad +
                             "), t)[1])(np.eye(4))");
      EXPECT_EQ(value_error([&] { vemo_py::make_pose(a); }),
                "target must be finite (no NaN or inf)")
          << "entry " << k << " = " << bad;
    }
  }
  // The largest finite double is still finite.
  const F64Array big = f64("np.full((4, 4), np.finfo(np.float64).max)");
  // Sixteen such entries overflow to infinity when added, so a check made on their sum would
  // wrongly refuse this matrix.
  EXPECT_EQ(value_error([&] { vemo_py::make_pose(big); }), "");
}

TEST(MakePose, NestedListsAndOtherDtypesAreCast) {
  const F64Array a = f64("[[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12], [0, 0, 0, 1]]");
  // The upper left block is no rotation, which shows that make_pose does not test for one.
  const vemo::Pose T = vemo_py::make_pose(a);
  EXPECT_EQ(T(1, 2), 7.0);
  EXPECT_EQ(T(0, 3), 4.0);
  const F64Array b = f64("np.arange(16, dtype=np.float32).reshape(4, 4)");
  // Row 2, column 1 of the float32 matrix is 2 * 4 + 1 = 9, a value that float32 holds exactly.
  EXPECT_EQ(vemo_py::make_pose(b)(2, 1), 9.0);
}

// Strided, transposed, reversed and misaligned arrays must give what Python's
// own indexing gives.
TEST(Strides, MatricesAndVectorsReadThroughStrides) {
  // Each layout gives a 4 by 4 matrix but steps through memory differently: contiguous, column
  // first, with gaps in one or both directions, backwards, and starting off alignment.
  const std::vector<const char*> layouts = {
      "np.arange(16.0).reshape(4, 4) * 0.5",
      "(np.arange(16.0).reshape(4, 4) * 0.5).T",
      "np.arange(32.0).reshape(4, 8)[:, ::2]",
      "np.arange(64.0).reshape(8, 8)[::2, 1::2]",
      "np.arange(16.0).reshape(4, 4)[::-1, ::-1]",
      // misaligned: one byte into the buffer
      "np.frombuffer(b'x' + np.arange(16.0).tobytes(), np.float64, 16, 1).reshape(4, 4)",
  };
  for (const char* expr : layouts) {
    // The original object is kept beside its conversion, because item() must read the array Python
    // made and not the converted one.
    const py::object obj = ev(expr);
    const F64Array a = F64Array(obj);
    const vemo::Pose T = vemo_py::make_matrix<4, 4>(a, "m");
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        // For example, element (1, 2) of the fourth layout is row 2, column 5 of the 8 by 8 array,
        // so 2 * 8 + 5 = 21. Reading its buffer as contiguous would give another number.
        EXPECT_EQ(T(r, c), item(obj, std::to_string(r) + ", " + std::to_string(c)))
            << expr << " at (" << r << ", " << c << ")";
      }
    }
    // make_pose on a contiguous copy must agree with make_matrix on the array as given. The extra
    // parentheses around the second call keep its template comma from splitting the macro's
    // arguments.
    EXPECT_EQ(vemo_py::make_pose(F64Array(ev(std::string("np.ascontiguousarray(") + expr +
                                            ")"))),
              (vemo_py::make_matrix<4, 4>(a, "m")))
        << expr;
  }
  // A misaligned buffer is copied by the conversion, so reads stay aligned.
  const F64Array copied = f64(layouts.back());
  EXPECT_NE(copied.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_, 0);
  // This proves that the source really was misaligned; otherwise the flag test above would pass
  // without a copy having been made.
  EXPECT_FALSE(ev(std::string(layouts.back()) + ".flags.aligned").cast<bool>());
  // The conversion keeps a strided float64 array as it is, so the strided
  // path is really taken.
  EXPECT_FALSE(c_contiguous(f64("np.arange(16.0).reshape(4, 4).T")));

  const F64Array v = f64("np.arange(9.0)[::3]");
  EXPECT_FALSE(c_contiguous(v));
  EXPECT_EQ(vemo_py::make_vec3(v, "v"), vemo::Vec3(0.0, 3.0, 6.0));
  // Fourteen values taken backwards in steps of two give the seven from 13 down to 1. The stride
  // is negative, so the data pointer starts at the last element.
  const F64Array q = f64("np.arange(14.0)[::-2]");
  vemo::JointVec<7> q_expected;
  q_expected << 13, 11, 9, 7, 5, 3, 1;
  EXPECT_EQ(vemo_py::make_q7(q), q_expected);
}

TEST(Strides, ChainConstantsMatchContiguousCopies) {
  // The generator has a fixed seed, so each run uses the same numbers. Slicing ty gives 0, 5, 0,
  // 0, 0, 0: the code 5 lands on joint 1 and the 1 is skipped. A read that ignored the stride
  // would put the 5 on joint 2.
  run("rng = np.random.default_rng(7)\n"
      "axes = rng.normal(size=(3, 6)).T\n"  // Fortran order
      "tl = np.moveaxis(rng.normal(size=(4, 4, 6)), 2, 0)\n"
      "tr = rng.normal(size=(12, 4, 8))[::-2, :, 1::2]\n"
      "ty = np.array([0, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0])[::2]\n");
  const F64Array axes = f64("axes"), tl = f64("tl"), tr = f64("tr");
  const I32Array ty = i32("ty");
  // These stop the test when an input turns out contiguous, since it would then compare two equal
  // layouts and prove nothing.
  ASSERT_FALSE(c_contiguous(axes));
  ASSERT_FALSE(c_contiguous(tl));
  ASSERT_FALSE(c_contiguous(tr));
  // The strided inputs go through make_consts and their contiguous copies through
  // make_consts_n<6>, so the two functions are compared as well as the two layouts.
  const auto c = vemo_py::make_consts(axes, tl, tr, ty);
  const auto ref = vemo_py::make_consts_n<6>(
      f64("np.ascontiguousarray(axes)"), f64("np.ascontiguousarray(tl)"),
      f64("np.ascontiguousarray(tr)"), i32("np.ascontiguousarray(ty)"));
  for (int i = 0; i < 6; ++i) {
    const std::string s = std::to_string(i);
    EXPECT_EQ(c.axis[i], ref.axis[i]) << i;
    EXPECT_EQ(c.t_left[i], ref.t_left[i]) << i;
    EXPECT_EQ(c.t_right[i], ref.t_right[i]) << i;
    EXPECT_EQ(c.type[i], ref.type[i]) << i;
    // A mistake shared by both conversions would pass the comparisons with ref, so one element of
    // each array is also compared with Python's own indexing.
    EXPECT_EQ(c.axis[i].y(), item(ev("axes"), s + ", 1"));
    EXPECT_EQ(c.t_left[i](2, 3), item(ev("tl"), s + ", 2, 3"));
    EXPECT_EQ(c.t_right[i](3, 0), item(ev("tr"), s + ", 3, 0"));
  }
  EXPECT_EQ(c.type[1], vemo::JointType::Prismatic);  // type code 5
  EXPECT_EQ(c.type[0], vemo::JointType::Revolute);
}

TEST(MakeConsts, AnyNonZeroTypeCodeIsPrismatic) {
  const F64Array axes = f64("np.tile([0.0, 0.0, 2.0], (6, 1))");  // kept unnormalised
  const F64Array t = f64("np.tile(np.eye(4), (6, 1, 1))");
  // The codes 2 and -1 stand beside 1 to show that the test is for zero and not for one particular
  // code or a positive one.
  const auto c = vemo_py::make_consts_n<6>(axes, t, t, i32("[0, 2, 0, -1, 0, 1]"));
  const std::vector<vemo::JointType> expected = {
      vemo::JointType::Revolute,  vemo::JointType::Prismatic, vemo::JointType::Revolute,
      vemo::JointType::Prismatic, vemo::JointType::Revolute,  vemo::JointType::Prismatic};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.type[i], expected[i]) << i;
  EXPECT_EQ(c.axis[0], vemo::Vec3(0.0, 0.0, 2.0));
  // Float type codes are cast to int32 first: 0.5 becomes 0.
  const auto d = vemo_py::make_consts_n<6>(axes, t, t, i32("np.array([0.5, 3.0, 0, 0, 0, 0])"));
  // The array is made of floats, so the code 0.5 must become revolute although it is not zero
  // before the cast, and 3.0 must stay prismatic.
  EXPECT_EQ(d.type[0], vemo::JointType::Revolute);
  EXPECT_EQ(d.type[1], vemo::JointType::Prismatic);
}

TEST(MakeConsts, FirstFailingShapeWins) {
  struct Case {
    const char *axes, *tl, *tr, *ty;
    std::string message;
  };
  const char* ok_axes = "np.zeros((7, 3))";
  const char* ok_t = "np.zeros((7, 4, 4))";
  const char* ok_ty = "np.zeros(7, dtype=np.int32)";
  const char* bad = "np.zeros((6, 3))";
  // In each failing row the arrays after the named one are wrong too, or it is the last one
  // checked. The message therefore proves the order axes, t_left, t_right, types.
  const std::vector<Case> cases = {
      {bad, bad, bad, "[0]", "axes must have shape (7, 3), got (6, 3)"},
      {ok_axes, "np.zeros((7, 4, 3))", bad, "[0]",
       "t_left must have shape (7, 4, 4), got (7, 4, 3)"},
      {ok_axes, ok_t, "np.zeros((4, 4))", "[0]", "t_right must have shape (7, 4, 4), got (4, 4)"},
      {ok_axes, ok_t, ok_t, "[0]", "types must have shape (7,), got (1,)"},
      {ok_axes, ok_t, ok_t, ok_ty, ""},
  };
  for (const auto& c : cases) {
    const F64Array axes = f64(c.axes), tl = f64(c.tl), tr = f64(c.tr);
    const I32Array ty = i32(c.ty);
    EXPECT_EQ(value_error([&] { vemo_py::make_consts_n<7>(axes, tl, tr, ty); }), c.message);
  }
}

TEST(MakeLimits, CopiesWithoutOrderOrFinitenessChecks) {
  // Joint 0 gets lo 1.0 and hi 0.0, so its pair is in the wrong order, and joint 1 gets a NaN.
  // Both are also read through a stride, since hi is every second value of 0 to 13.
  const auto lim = vemo_py::make_limits<7>(f64("[1.0, np.nan, 0, 0, 0, 0, -2]"),
                                           f64("np.arange(14.0)[::2]"),
                                           i32("[0, 1, 0, 7, 0, 0, -3]"));
  EXPECT_EQ(lim.lo[0], 1.0);
  EXPECT_TRUE(std::isnan(lim.lo[1]));
  EXPECT_EQ(lim.hi[6], 12.0);  // lo > hi is accepted as given
  // The flags 1, 7 and -3 all count as present, just as any non-zero type code counts as
  // prismatic.
  const std::array<bool, 7> present = {false, true, false, true, false, false, true};
  EXPECT_EQ(lim.present, present);

  struct Case {
    const char *lo, *hi, *has;
    std::string message;
  };
  // In the first two rows has_limits is wrong as well, so its check must come after those of lo
  // and hi.
  const std::vector<Case> cases = {
      {kSix, "[0]", "[0]", "lo must have shape (7,), got (6,)"},
      {"np.zeros(7)", "np.zeros((7, 1))", "[0]", "hi must have shape (7,), got (7, 1)"},
      {"np.zeros(7)", "np.zeros(7)", kIdx6, "has_limits must have shape (7,), got (6,)"},
  };
  for (const auto& c : cases) {
    const F64Array lo = f64(c.lo), hi = f64(c.hi);
    const I32Array has = i32(c.has);
    EXPECT_EQ(value_error([&] { vemo_py::make_limits<7>(lo, hi, has); }), c.message);
  }
}

TEST(MakeParams, LimitModes) {
  const F64Array none = f64("[]");
  // These are the nearest values outside the range on either side.
  for (int mode : {-1, 3}) {
    EXPECT_EQ(value_error([&] { params6(mode, false, none, "x"); }),
              "respect_limits must be in [0, 3), got " + std::to_string(mode));
  }
  struct Case {
    int mode;
    bool windings_in;
    bool respect, wrap_only, windings;
  };
  // Mode 0 switches windings off even when they are asked for. Modes 1 and 2 both respect limits,
  // and mode 2 adds wrap_only. The last case shows that windings are not forced on by mode 1.
  for (const Case& c : {Case{0, true, false, false, false}, Case{1, true, true, false, true},
                        Case{2, true, true, true, true}, Case{1, false, true, false, false}}) {
    // The seed array has shape (0,), which is accepted because has_seed is false.
    const auto p = params6(c.mode, false, none, "wrap_linf", -1, c.windings_in);
    EXPECT_EQ(p.respect_limits, c.respect) << c.mode;
    EXPECT_EQ(p.wrap_only, c.wrap_only) << c.mode;
    EXPECT_EQ(p.enumerate_windings, c.windings) << c.mode;
  }
  // Python True and False arrive through the int argument as modes 1 and 0.
  py::cpp_function mode_of([](int mode) {
    const auto p = vemo_py::make_params<6>(mode, false, F64Array(), "", false, 0.0, -1, true, 15,
                                           true);
    return py::make_tuple(p.respect_limits, p.wrap_only);
  });
  // True gives mode 1 and so respects limits without wrap_only; no bool can select mode 2.
  EXPECT_TRUE(mode_of(true).equal(py::make_tuple(true, false)));
  EXPECT_TRUE(mode_of(false).equal(py::make_tuple(false, false)));
}

TEST(MakeParams, CopiesOptionsAndSeed) {
  // The odd values 1 to 13 are taken with a step of two, so the seed is read through a stride too.
  const auto p = vemo_py::make_params<7>(1, true, f64("np.arange(14.0)[1::2]"), "wrap_l2", true,
                                         0.25, 3, false, 9, true);
  EXPECT_TRUE(p.has_seed);
  vemo::JointVec<7> seed;
  seed << 1, 3, 5, 7, 9, 11, 13;
  EXPECT_EQ(p.q_seed, seed);
  EXPECT_EQ(p.seed_metric, vemo::SeedMetric::WrapL2);
  EXPECT_TRUE(p.has_seed_tolerance);
  EXPECT_EQ(p.seed_tolerance, 0.25);
  EXPECT_EQ(p.max_solutions, 3);
  EXPECT_FALSE(p.allow_rescue);
  EXPECT_EQ(p.refinement_max_iters, 9);
  EXPECT_EQ(params6(1, true, f64(kSix), "wrap_linf").seed_metric, vemo::SeedMetric::WrapLinf);
  // Both -1 (no cap) and 0 are stored unchanged; the converter does not fold one into the other.
  for (int cap : {-1, 0}) EXPECT_EQ(params6(1, false, f64(kSix), "", cap).max_solutions, cap);
}

TEST(MakeParams, SeedIgnoredWithoutHasSeed) {
  // Neither the metric text nor q_seed's shape or values are looked at.
  const auto p = params6(1, false, f64("np.full((2, 3), np.nan)"), "WRAP_L2");
  EXPECT_FALSE(p.has_seed);
  // The ignored seed leaves zeros and the default metric, not parts of what was passed.
  EXPECT_EQ(p.q_seed, vemo::JointVec<6>::Zero());
  EXPECT_EQ(p.seed_metric, vemo::SeedMetric::WrapLinf);
}

TEST(MakeParams, FirstFailingCheckWins) {
  struct Case {
    int mode;
    const char* metric;
    int cap;
    const char* seed;
    std::string message;
  };
  // This seed is wrong in both length and values, so it shows that the shape is reported before
  // the infinity.
  const char* bad_seed = "np.full(5, np.inf)";
  // Read downwards, one error is removed at a time: mode, metric, cap, seed shape, seed values.
  // The metric is compared exactly, so a leading space or a capital letter is refused.
  const std::vector<Case> cases = {
      {3, "nope", -2, bad_seed, "respect_limits must be in [0, 3), got 3"},
      {1, " wrap_l2", -2, bad_seed, "seed_metric must be 'wrap_l2' or 'wrap_linf', got ' wrap_l2'"},
      {1, "Wrap_Linf", -2, bad_seed,
       "seed_metric must be 'wrap_l2' or 'wrap_linf', got 'Wrap_Linf'"},
      {1, "wrap_l2", -2, bad_seed, "max_solutions must be -1 (no cap) or >= 0, got -2"},
      {1, "wrap_l2", 0, bad_seed, "q_seed must have shape (6,), got (5,)"},
      {1, "wrap_l2", 0, "[0, 0, 0, np.inf, 0, 0]", "q_seed must be finite (no NaN or inf)"},
      {1, "wrap_l2", 0, "[0, 0, 0, 0, 0, np.nan]", "q_seed must be finite (no NaN or inf)"},
      {1, "wrap_l2", 0, kSix, ""},
  };
  for (const auto& c : cases) {
    const F64Array seed = f64(c.seed);
    EXPECT_EQ(value_error([&] { params6(c.mode, true, seed, c.metric, c.cap); }), c.message)
        << c.message;
  }
  // Without a seed an invalid cap is still refused.
  EXPECT_EQ(value_error([] { params6(0, false, F64Array(), "x", -5); }),
            "max_solutions must be -1 (no cap) or >= 0, got -5");
}

TEST(SmallConverters, NamesInMessages) {
  const F64Array col = f64("np.zeros((3, 1))");
  // A column of shape (3, 1) holds three values but is still refused, and the message uses the
  // name passed by the caller.
  EXPECT_EQ(value_error([&] { vemo_py::make_vec3(col, "ee_offset_local"); }),
            "ee_offset_local must have shape (3,), got (3, 1)");
  const F64Array six = f64(kSix);
  EXPECT_EQ(value_error([&] { vemo_py::make_q7(six); }), "q must have shape (7,), got (6,)");
  const F64Array m3 = f64("np.eye(3)");
  EXPECT_EQ(value_error([&] { vemo_py::make_matrix<4, 4>(m3, "t_pre_inv"); }),
            "t_pre_inv must have shape (4, 4), got (3, 3)");
  EXPECT_EQ(value_error([&] { vemo_py::make_matrix<3, 3>(f64("np.eye(4)"), "r_post_wrist"); }),
            "r_post_wrist must have shape (3, 3), got (4, 4)");
  const vemo::Mat3 m = vemo_py::make_matrix<3, 3>(f64("np.arange(9.0).reshape(3, 3).T"), "m");
  // The transposed matrix has 3 at (0, 1) and 2 at (2, 0). If rows and columns were mixed up on
  // the way into the Eigen matrix, these would read 1 and 6.
  EXPECT_EQ(m(0, 1), 3.0);
  EXPECT_EQ(m(2, 0), 2.0);
  // Only the target is tested for finiteness.
  const F64Array nan4 = f64("np.full((4, 4), np.nan)");
  // NaN and infinity pass through both converters. The SRS bindings refuse them afterwards with
  // require_finite_srs, once the shapes are known to be right.
  EXPECT_TRUE(std::isnan(vemo_py::make_matrix<4, 4>(nan4, "t_pre_inv")(3, 3)));
  EXPECT_TRUE(std::isnan(vemo_py::make_vec3(f64("[np.inf, np.nan, 0]"), "v").y()));
}

vemo::SrsConsts srs_consts(int elbow_index, const std::string& ee = "[0.0, 0.0, 0.1]",
                           const std::string& pivot = "[0.0, 0.0, 0.3]",
                           const std::string& r_post = "np.eye(3)",
                           const std::string& upper = "[0.0, 0.0, 0.4]",
                           const std::string& forearm = "[0.0, 0.0, 0.39]") {
  // The rotation goes before elbow_index and the home vectors after it, unlike the parameters of
  // this helper. The lengths are fixed at 0.4 and 0.39, which the default homes match.
  return vemo_py::make_srs_consts(0.4, 0.39, f64(ee), f64(pivot), f64(r_post), elbow_index,
                                  f64(upper), f64(forearm));
}

TEST(MakeSrsConsts, CopiesFieldsAsGiven) {
  // The vector (7, 8, 9) is about 13.9 long while l_se is 0.4. make_srs_consts accepts it, because
  // comparing homes with lengths is left to check_srs_homes.
  const vemo::SrsConsts s = srs_consts(5, "[1, 2, 3]", "[4, 5, 6]",
                                       "np.arange(9.0).reshape(3, 3) * 2", "[7, 8, 9]",
                                       "[-1, -2, -3]");
  EXPECT_EQ(s.l_se, 0.4);
  EXPECT_EQ(s.l_ew, 0.39);
  EXPECT_EQ(s.elbow_index, 5);
  EXPECT_EQ(s.ee_offset_local, vemo::Vec3(1, 2, 3));
  EXPECT_EQ(s.shoulder_pivot, vemo::Vec3(4, 5, 6));
  EXPECT_EQ(s.upper_home, vemo::Vec3(7, 8, 9));
  EXPECT_EQ(s.forearm_home, vemo::Vec3(-1, -2, -3));
  EXPECT_EQ(s.r_post_wrist(1, 2), 10.0);  // not orthonormalised
  // Callers that want the general path set the flag themselves after this conversion.
  EXPECT_FALSE(s.general_path);
}

TEST(MakeSrsConsts, ChecksInOrder) {
  const char* bad3 = "np.zeros(4)";
  // Most rows also carry a later error, so the message shows which check ran first. r_post_wrist
  // is checked last, although it stands before elbow_index in the parameter list of
  // make_srs_consts.
  const struct {
    std::string message;
    std::function<void()> call;
  } cases[] = {
      {"elbow_index must be in [0, 7), got 7", [&] { srs_consts(7, bad3); }},
      {"elbow_index must be in [0, 7), got -1", [&] { srs_consts(-1); }},
      {"ee_offset_local must have shape (3,), got (4,)", [&] { srs_consts(3, bad3, bad3); }},
      {"shoulder_pivot must have shape (3,), got (4,)",
       [&] { srs_consts(3, "[0, 0, 0]", bad3, "np.eye(4)", bad3); }},
      {"upper_home must have shape (3,), got (4,)",
       [&] { srs_consts(3, "[0, 0, 0]", "[0, 0, 0]", "np.eye(4)", bad3, bad3); }},
      {"forearm_home must have shape (3,), got (4,)",
       [&] { srs_consts(3, "[0, 0, 0]", "[0, 0, 0]", "np.eye(4)", "[0, 0, 0]", bad3); }},
      {"r_post_wrist must have shape (3, 3), got (4, 4)",
       [&] { srs_consts(0, "[0, 0, 0]", "[0, 0, 0]", "np.eye(4)"); }},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.call), c.message);
  // Index 6 is the last one accepted.
  EXPECT_EQ(value_error([&] { srs_consts(6); }), "");
}

TEST(ResultTuple, EmptyShapes) {
  // An empty solver result must keep its column count and its dtypes, so that Python code can
  // stack or index it without a special case.
  const py::tuple t6 = vemo_py::make_result_tuple<6>({});
  const py::tuple t7 = vemo_py::make_result_tuple<7>({});
  // The checks below index the tuple, so a wrong size ends the test here.
  ASSERT_EQ(t6.size(), 3u);
  EXPECT_EQ(text(t6[0].attr("shape")), "(0, 6)");
  EXPECT_EQ(text(t7[0].attr("shape")), "(0, 7)");
  EXPECT_EQ(text(t7[1].attr("shape")), "(0,)");
  EXPECT_EQ(text(t7[2].attr("shape")), "(0,)");
  EXPECT_EQ(text(t7[0].attr("dtype")), "float64");
  EXPECT_EQ(text(t7[1].attr("dtype")), "float64");
  EXPECT_EQ(text(t7[2].attr("dtype")), "int32");
}

TEST(ResultTuple, RowsInSolverOrderWithRefinementMarker) {
  std::vector<vemo::Solution<7>> sols(3);
  const vemo::Refinement marks[] = {vemo::Refinement::None, vemo::Refinement::Lm,
                                    vemo::Refinement::Rescue};
  for (int k = 0; k < 3; ++k) {
    // The value 10 * k + j names its own place: row 2, column 5 must hold 25. A swapped row or
    // column shows up at once.
    for (int j = 0; j < 7; ++j) sols[k].q[j] = 10.0 * k + j;
    sols[k].fk_residual = 1e-9 * (k + 1);
    sols[k].refinement = marks[k];
  }
  const py::tuple t = vemo_py::make_result_tuple<7>(sols);
  EXPECT_EQ(text(t[0].attr("shape")), "(3, 7)");
  EXPECT_EQ(item(t[0], "2, 5"), 25.0);
  EXPECT_EQ(item(t[0], "1, 0"), 10.0);
  EXPECT_EQ(item(t[1], "2"), sols[2].fk_residual);
  // The marker says only whether a solution was refined: None gives 0, while Lm and Rescue both
  // give 1.
  EXPECT_TRUE(ev("lambda r: r.tolist() == [0, 1, 1]")(t[2]).cast<bool>());
}

// input_defect's buffer handling, run here so that it also runs under the
// sanitizers (the Python tests cover its behaviour in full).
TEST(InputDefect, RegistersOnceAndReleasesViews) {
  // Calling ModuleType makes a fresh module that is not entered in sys.modules, so the test leaves
  // no import behind. reinterpret_borrow takes a reference of its own before the temporary lets go
  // of its one.
  py::module_ m = py::reinterpret_borrow<py::module_>(
      py::module_::import("types").attr("ModuleType")("scratch"));
  vemo_py::add_input_defect(m);
  EXPECT_EQ(text(m.attr("input_defect").attr("__module__")), "scratch");
  // An existing attribute of that name is never replaced.
  EXPECT_THROW(vemo_py::add_input_defect(m), std::runtime_error);
  // The Python helper below looks the function up by this name in the shared dict.
  scope()["input_defect"] = m.attr("input_defect");
  // The helper turns both kinds of result into something text() can compare: a return code such as
  // 0, or the exception's type name followed by its message.
  run("def outcome(*args):\n"
      "    try:\n"
      "        return input_defect(*args)\n"
      "    except (TypeError, ValueError) as e:\n"
      "        return type(e).__name__ + ': ' + str(e)\n"
      "T = np.eye(4)\n"
      "seed = np.zeros(7)\n");
  // The diagonal matrix with one -1 is orthonormal but a reflection, and gets code 3. The seed
  // with a NaN has only two entries and still reaches the finite check. T.T[::2] also has the
  // wrong shape, (2, 4), yet contiguity is reported first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"outcome(T, 1e-9, 1e-9)", "0"},
      {"outcome(T, 1e-9, 1e-9, seed)", "0"},
      {"outcome(np.diag([1.0, 1.0, -1.0, 1.0]), 1e-9, 1e-9)", "3"},
      // Overflow in R^T R - I (inf - inf) must not pass as orthonormal.
      {"outcome(np.block([[np.array([[1.0, -1.0], [1.0, 1.0]]) * 1e200, np.zeros((2, 2))],"
       " [np.zeros((2, 2)), np.eye(2)]]), 1e-9, 1e-9)",
       "2"},
      {"outcome(T, 1e-9, 1e-9, np.array([0.0, np.nan]))", "5"},
      {"outcome(T, 1e-9)",
       "TypeError: input_defect(target, ortho_tol, row_tol, q_seed=None) takes 3 or 4 arguments"},
      {"outcome(T.T[::2], 1e-9, 1e-9)", "ValueError: target must be a C-contiguous float64 array"},
      {"outcome(T.astype(np.float32), 1e-9, 1e-9)",
       "ValueError: target must be a 2-D float64 array"},
      {"outcome(T[:3], 1e-9, 1e-9, seed)", "ValueError: target must have shape (4, 4), got (3, 4)"},
      {"outcome(T, 1e-9, 1e-9, seed[::2])",
       "ValueError: q_seed must be a C-contiguous float64 array"},
      {"outcome(T, 1e-9, 1e-9, T)", "ValueError: q_seed must be a 1-D float64 array"},
  };
  for (const auto& [call, expected] : cases) EXPECT_EQ(text(ev(call)), expected) << call;
  // ev returns a temporary that holds one reference of its own. The counts after the loop are read
  // in the same way, so the extra one cancels out.
  const long refs_T = Py_REFCNT(ev("T").ptr()), refs_seed = Py_REFCNT(ev("seed").ptr());
  // Three of the four calls are refused, each at a different point, and the last succeeds. One
  // view left unreleased per round would raise a count by 200.
  run("for _ in range(200):\n"
      "    outcome(T[:3], 1e-9, 1e-9, seed); outcome(T, 1e-9, 1e-9, seed[::2])\n"
      "    outcome(T, 1e-9, 1e-9, T); outcome(T, 1e-9, 1e-9, seed)\n");
  EXPECT_EQ(Py_REFCNT(ev("T").ptr()), refs_T);
  EXPECT_EQ(Py_REFCNT(ev("seed").ptr()), refs_seed);
}

// ---------------------------------------------------------------------------
// Raghavan-Roth loaders
// ---------------------------------------------------------------------------

// make_rr_consts with the default arm arrays, roles given as
// (linearity, left pair, right pair, drop); `over` replaces one array by a
// Python expression.
vemo::RrConsts rr_consts(const std::array<int, 6>& roles, const std::string& name = "",
                         const std::string& expr = "") {
  // Only the array whose name matches is replaced; the empty default name matches none and keeps
  // them all.
  const auto arr = [&](const std::string& n, const std::string& dflt) {
    return f64(n == name ? expr : dflt);
  };
  const std::string lb = "np.array([" + std::to_string(roles[1]) + ", " +
                         std::to_string(roles[2]) + "], dtype=np.int32)";
  const std::string rb = "np.array([" + std::to_string(roles[3]) + ", " +
                         std::to_string(roles[4]) + "], dtype=np.int32)";
  // The defaults start at 0, 10, 20 and 30, so two exchanged arrays give visibly different
  // numbers. The first role is the linearity joint and the last one the dropped joint.
  return vemo_py::make_rr_consts(
      arr("alpha", "np.arange(6.0)"), arr("a", "np.arange(6.0) + 10"),
      arr("d", "np.arange(6.0) + 20"), arr("theta_offset", "np.arange(6.0) + 30"),
      arr("t_pre_inv", "np.arange(16.0).reshape(4, 4)"),
      arr("t_post_inv", "np.arange(16.0).reshape(4, 4).T"), roles[0],
      i32(name == "left_bilinear" ? expr : lb), i32(name == "right_bilinear" ? expr : rb),
      roles[5]);
}

TEST(RrLoaders, ConstsCopyEveryField) {
  const vemo::RrConsts rr = rr_consts({1, 0, 5, 4, 2, 3});
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rr.alpha[i], static_cast<double>(i));
    EXPECT_EQ(rr.a[i], 10.0 + static_cast<double>(i));
    EXPECT_EQ(rr.d[i], 20.0 + static_cast<double>(i));
    EXPECT_EQ(rr.theta_offset[i], 30.0 + static_cast<double>(i));
  }
  EXPECT_EQ(rr.t_pre_inv(1, 2), 6.0);
  // Entry (1, 2) is 1 * 4 + 2 = 6 in the first matrix and, through the transpose, 2 * 4 + 1 = 9 in
  // this one. The pair tells the two matrices apart and fixes the row order.
  EXPECT_EQ(rr.t_post_inv(1, 2), 9.0);
  EXPECT_EQ(rr.linearity_joint, 1);
  EXPECT_EQ(rr.left_bilinear[0], 0);
  EXPECT_EQ(rr.left_bilinear[1], 5);
  // The pair (4, 2) keeps its given order; the loader does not sort it.
  EXPECT_EQ(rr.right_bilinear[0], 4);
  EXPECT_EQ(rr.right_bilinear[1], 2);
  EXPECT_EQ(rr.drop_joint, 3);
}

TEST(RrLoaders, ConstsMessages) {
  const std::string perm = "RR geometry: joint roles must be a permutation of 0..5";
  const std::string range = "RR geometry: joint role index out of range";
  struct Case {
    std::array<int, 6> roles;
    std::string name, expr, message;
  };
  // Each role is tested for range and then for repetition before the next one is looked at. In 2,
  // 2, 4, 0, 1, 9 the second 2 is met before the 9, so the permutation message wins; in 6, 6 the
  // first 6 is already out of range.
  const std::vector<Case> cases{
      {{2, 3, 4, 0, 1, 5}, "", "", ""},
      {{2, 3, 4, 0, 1, 4}, "", "", perm},
      {{2, 3, 6, 0, 1, 5}, "", "", range},
      {{-1, 3, 4, 0, 1, 5}, "", "", range},
      // A repeat that is also out of range is reported as out of range.
      {{6, 6, 4, 0, 1, 5}, "", "", range},
      // The first repetition in role order decides before a later bad value.
      {{2, 2, 4, 0, 1, 9}, "", "", perm},
      {{2, 3, 4, 0, 1, 5}, "alpha", "np.zeros((6, 1))", "RR geometry: bad shape for alpha"},
      {{2, 3, 4, 0, 1, 5}, "a", "np.zeros(5)", "RR geometry: bad shape for a"},
      {{2, 3, 4, 0, 1, 5}, "d", "np.zeros(7)", "RR geometry: bad shape for d"},
      {{2, 3, 4, 0, 1, 5}, "theta_offset", "np.zeros(())", "RR geometry: bad shape for theta_offset"},
      {{2, 3, 4, 0, 1, 5}, "t_pre_inv", "np.eye(3)", "RR geometry: bad shape for t_pre_inv"},
      {{2, 3, 4, 0, 1, 5}, "t_post_inv", "np.zeros(16)", "RR geometry: bad shape for t_post_inv"},
      {{2, 3, 4, 0, 1, 5}, "left_bilinear", "np.zeros(3, dtype=np.int32)",
       "RR geometry: bad shape for left_bilinear"},
      {{2, 3, 4, 0, 1, 5}, "right_bilinear", "np.zeros((1, 2), dtype=np.int32)",
       "RR geometry: bad shape for right_bilinear"},
      // Shapes are checked before the roles.
      {{0, 0, 0, 0, 0, 0}, "t_post_inv", "np.eye(3)", "RR geometry: bad shape for t_post_inv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_error([&] { rr_consts(c.roles, c.name, c.expr); }), c.message)
        << c.name << " " << c.expr << " roles " << c.roles[0] << c.roles[1] << c.roles[2]
        << c.roles[3] << c.roles[4] << c.roles[5];
  }
}

TEST(RrLoaders, TensorCopiesBlocksInArrayOrder) {
  const auto t = vemo_py::make_rr_tensor(
      f64("np.arange(126.0).reshape(14, 9)"), f64("-np.arange(126.0).reshape(14, 9)"),
      i32("np.array([[-1, -1, -1], [11, 0, -1]], dtype=np.int32)"),
      i32("np.array([[1, 8], [1, 8]], dtype=np.int32)"), i32("np.array([1, 0], dtype=np.int32)"),
      f64("np.array([2.0, 3.0])"), i32("np.zeros((0, 2), dtype=np.int32)"),
      i32("np.zeros(0, dtype=np.int32)"), f64("np.zeros(0)"));
  // Row 2, column 3 of nine columns is 2 * 9 + 3 = 21. The last entry of the negated array is -(13
  // * 9 + 8) = -125.
  EXPECT_EQ(t.p_sin(2, 3), 21.0);
  EXPECT_EQ(t.p_cos(13, 8), -125.0);
  // The size is asserted first, because the next lines index the second row.
  ASSERT_EQ(t.mono_factors.size(), 2u);
  EXPECT_EQ(t.mono_factors[1][0], 11);
  EXPECT_EQ(t.mono_factors[1][2], -1);
  // Both entries name row 1, column 8 and stay separate, with coefficients 2 and 3, instead of
  // being added up. Their monomial indices 1 and 0 also keep the order of the input.
  EXPECT_EQ(t.po_row, (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(t.po_col, (std::vector<std::int32_t>{8, 8}));
  EXPECT_EQ(t.po_mono, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(t.po_coeff, (std::vector<double>{2.0, 3.0}));
  // Arrays without rows are valid input and give empty vectors.
  EXPECT_TRUE(t.q_coeff.empty() && t.q_row.empty());
}

}  // namespace

// Under LeakSanitizer: the interpreter and NumPy keep allocations past
// finalisation by design; those are not leaks of the code under test.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its plain C name, hence the extern "C". The patterns
  // match library names, so the first one has to follow the Python version that is linked.
  return "leak:libpython3.11\nleak:_multiarray_umath\n";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The interpreter has to live until the last test has finished, so it is created before
  // RUN_ALL_TESTS and ends with main.
  py::scoped_interpreter interpreter;
  return RUN_ALL_TESTS();
}
