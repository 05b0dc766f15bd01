"""The feasible-arc probe feasible_arcs_test from Python."""

import math

import numpy as np
import pytest

import _vemo_native as native

PI = math.pi
PARAM_GRID = (np.arange(180) * 2 * PI) / 180 - PI
SIN = np.array([[0.0, 0, 1, 0, 0]])


def _inside(coeffs, lo, hi, t):
    """Independent membership test of every joint, modulo whole turns."""
    t = np.asarray(t)
    basis = np.stack([np.ones_like(t), np.cos(t), np.sin(t), np.cos(2 * t), np.sin(2 * t)])
    q = coeffs @ basis
    c = 0.5 * (lo + hi)[:, None]
    half = 0.5 * (hi - lo)[:, None]
    d = np.abs(np.remainder(q - c + PI, 2 * PI) - PI)
    margin = np.where(half >= PI, np.inf, half - d)
    return margin.min(axis=0)


def _in_arcs(arcs, t):
    t = np.asarray(t)
    out = np.zeros(t.shape, bool)
    for a, b in arcs:
        out |= (a <= t) & (t <= b)
    return out


def test_sine_gives_three_arcs_in_seam_order():
    r = math.asin(0.6)
    arcs = native.feasible_arcs_test(SIN, [0], [-0.6], [0.6], PARAM_GRID)
    assert isinstance(arcs, list) and all(isinstance(a, tuple) and len(a) == 2 for a in arcs)
    assert all(isinstance(x, float) for a in arcs for x in a)
    assert len(arcs) == 3
    expected = [(-PI, -(PI - r)), (-r, r), (PI - r, PI)]
    np.testing.assert_allclose(np.array(arcs), np.array(expected), atol=1e-8, rtol=0)
    assert arcs[0][0] == -PI and arcs[2][1] == PI

    grid = np.linspace(0, PI / 2, 180)
    (only,) = native.feasible_arcs_test(SIN, [0], [-0.6], [0.6], grid, True)
    assert only[0] == 0.0 and abs(only[1] - r) < 1e-8


def test_random_motions_against_dense_sampling():
    rng = np.random.default_rng(25)
    for trial in range(12):
        k = 1 + trial % 3
        coeffs = rng.uniform(-1.5, 1.5, size=(k, 5))
        lo = rng.uniform(-PI, PI, size=k)
        hi = lo + rng.uniform(0.5, 4.5, size=k)
        bounded = trial % 2 == 1
        grid = np.linspace(-1.0, 2.5, 180) if bounded else PARAM_GRID
        arcs = native.feasible_arcs_test(coeffs, np.arange(k), lo, hi, grid, bounded)
        ts = np.linspace(grid[0], grid[-1] if bounded else PI, 20001)
        margin = _inside(coeffs, lo, hi, ts)
        clear = np.abs(margin) > 1e-3
        agree = _in_arcs(arcs, ts[clear]) == (margin[clear] > 0)
        assert agree.all(), (coeffs, lo, hi, bounded, arcs, ts[clear][~agree][:5])


def test_empty_swept_and_no_rows():
    coeffs = np.array([[5.0, 1, 2, 3, 4]])
    assert native.feasible_arcs_test(coeffs, [], [0.0], [0.1], PARAM_GRID) == [(-PI, PI)]
    grid = np.linspace(-0.5, 1.5, 7)
    assert native.feasible_arcs_test(coeffs, [], [0.0], [0.1], grid, True) == [(-0.5, 1.5)]
    none = np.zeros((0, 5))
    assert native.feasible_arcs_test(none, np.zeros(0, np.int32), [], [], PARAM_GRID) == [(-PI, PI)]
    with pytest.raises(ValueError, match=r"^swept must be in \[0, 0\), got 0$"):
        native.feasible_arcs_test(none, [0], [], [], PARAM_GRID)


def test_constant_rows_repeats_and_unlimited_joints():
    inside = np.array([[0.2, 0, 0, 0, 0]])
    outside = np.array([[2.0, 0, 0, 0, 0]])
    assert native.feasible_arcs_test(inside, [0], [-1.0], [1.0], PARAM_GRID) == [(-PI, PI)]
    assert native.feasible_arcs_test(outside, [0], [-1.0], [1.0], PARAM_GRID) == []
    once = native.feasible_arcs_test(SIN, [0], [-0.6], [0.6], PARAM_GRID)
    assert native.feasible_arcs_test(SIN, [0, 0, 0], [-0.6], [0.6], PARAM_GRID) == once
    for lo, hi in [(-PI, PI), (-4.0, 4.0)]:
        assert native.feasible_arcs_test(SIN * 3, [0], [lo], [hi], PARAM_GRID) == [(-PI, PI)]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(coeffs=np.zeros((2, 4))), r"^coeffs must have shape \(any, 5\), got \(2, 4\)$"),
        (dict(lo=np.zeros(3), hi=np.zeros(1)), r"^lo must have shape \(2,\), got \(3,\)$"),
        (dict(hi=np.zeros((2, 1)), swept=[9]), r"^hi must have shape \(2,\), got \(2, 1\)$"),
        (dict(swept=[[0]]), r"^swept must have shape \(any,\), got \(1, 1\)$"),
        (dict(swept=[1, 2, 0], grid=[]), r"^swept must be in \[0, 2\), got 2$"),
        (dict(swept=[-1]), r"^swept must be in \[0, 2\), got -1$"),
        (dict(grid=np.zeros((2, 2))), r"^grid must have shape \(any,\), got \(2, 2\)$"),
    ],
)
def test_argument_checks_in_order(kwargs, message):
    args = dict(coeffs=np.zeros((2, 5)), swept=[0, 1], lo=np.zeros(2), hi=np.ones(2),
                grid=PARAM_GRID)
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        native.feasible_arcs_test(args["coeffs"], args["swept"], args["lo"], args["hi"],
                                  args["grid"])


@pytest.mark.parametrize("grid", [[], [0.0, -1.0, 1.0], [-PI, np.nan], [-PI, np.inf]])
@pytest.mark.parametrize("bounded", [False, True])
def test_unusable_grid_is_refused(grid, bounded):
    # The search reads the first and last samples; a grid without any, or out
    # of order, is refused rather than read out of bounds.
    with pytest.raises(ValueError, match=r"^grid must be non-empty, ascending and finite$"):
        native.feasible_arcs_test(SIN, [0], [-0.6], [0.6], np.array(grid, float), bounded)


def test_first_sample_on_a_limit_does_not_open_the_circle():
    # q = 1 + cos t is exactly 0 at t = -pi, the first sample, and outside
    # [-2, 0] everywhere else: nothing is feasible.
    arcs = native.feasible_arcs_test(np.array([[1.0, 1, 0, 0, 0]]), [0], [-2.0], [0.0], PARAM_GRID)
    assert arcs == []


def test_motion_too_fast_for_the_grid_is_a_value_error():
    with pytest.raises(ValueError, match="grid refinement would exceed"):
        native.feasible_arcs_test(np.array([[0.0, 1e6, 0, 0, 0]]), [0], [-1.0], [1.0], PARAM_GRID)


def test_keywords_defaults_and_types():
    a = native.feasible_arcs_test(coeffs=SIN, swept=[0], lo=[-0.6], hi=[0.6], grid=PARAM_GRID)
    assert a == native.feasible_arcs_test(SIN, [0], [-0.6], [0.6], PARAM_GRID, False)
    with pytest.raises(TypeError):
        native.feasible_arcs_test(SIN, [0], [-0.6], [0.6])
    # Non-finite values other than the grid reach the search and give no arcs.
    assert native.feasible_arcs_test(SIN * np.nan, [0], [-0.6], [0.6], PARAM_GRID) == []


def _probe_value(row, t):
    """The probe's own evaluation order with the C library's sine and cosine,
    so that a limit set from it is met exactly at that sample."""
    c0, c1, c2, c3, c4 = row
    return c1 * math.cos(t) + c0 + c2 * math.sin(t) + c3 * math.cos(2 * t) + c4 * math.sin(2 * t)


# (row, lo, hi): motions whose limit crossing falls exactly on a grid sample
# (t = 0 is sample 90 of the periodic grid and sample 50 of the bounded one),
# crossing inwards, outwards, or touching the limit there without crossing.
EXACT_CROSSINGS = [
    ([0.0, 0, 1, 0, 0], 0.0, 2.0),
    ([0.0, 0, 1, 0, 0], -2.0, 0.0),
    ([0.3, 0, 1, 0, 0], 0.3, 2.3),
    ([0.0, 0, 0, 0, 1], 0.0, 2.0),
    ([0.0, 0, -1, 0, 0.5], 0.0, 2.0),
    ([1.0, 1, 0, 0, 0], 2.0, 4.0),
    ([0.5, 0, 1, 0, 0], None, None),
]


@pytest.mark.parametrize("row, lo, hi", EXACT_CROSSINGS)
@pytest.mark.parametrize("bounded", [False, True])
def test_crossings_exactly_on_a_sample_agree_with_a_dense_scan(row, lo, hi, bounded):
    grid = np.linspace(-1.0, 1.0, 101) if bounded else PARAM_GRID
    assert grid[50 if bounded else 90] == 0.0
    if lo is None:
        # The lower limit at the value the probe computes at sample t = 0.
        lo = _probe_value(row, 0.0)
        hi = lo + 2.0
    coeffs = np.array([row])
    arcs = native.feasible_arcs_test(coeffs, [0], [lo], [hi], grid, bounded)
    ts = np.linspace(grid[0], grid[-1] if bounded else PI, 40001)
    margin = _inside(coeffs, np.array([lo]), np.array([hi]), ts)
    # Away from the crossings (the samples decide nothing within rounding of
    # a limit, nor the bisection within 1e-8 of a root).
    clear = np.abs(margin) > 1e-6
    agree = _in_arcs(arcs, ts[clear]) == (margin[clear] > 0)
    assert agree.all(), (row, lo, hi, bounded, arcs, ts[clear][~agree][:5])
    for a, b in arcs:
        assert b - a > 1e-9


# Requests whose size shows before any work: a motion that turns about
# 1e300 times over the circle, or a grid of ten million samples. Each is
# refused at once; a child process with a time limit turns a hang into a
# failure of this test alone.
@pytest.mark.parametrize(
    "setup, message",
    [
        ("coeffs = np.array([[0.0, 1e300, 1e300, 0, 0]]); grid = PARAM_GRID",
         "grid refinement would exceed 262144 added samples; the motion turns too fast over "
         "its parameter"),
        ("coeffs = np.array([[0.0, 1e300, 0, 0, 0]]); grid = np.linspace(-1, 1, 180)",
         "grid refinement would exceed 262144 added samples; the motion turns too fast over "
         "its parameter"),
        ("coeffs = SIN; grid = np.linspace(-PI, PI - 1e-6, 10_000_000)",
         "grid must have at most 262144 samples, got 10000000"),
    ],
)
def test_absurd_requests_fail_at_once(setup, message):
    from child import run_child
    bounded = "linspace(-1, 1" in setup
    code = (
        "import math, time\n"
        "import numpy as np\n"
        "import _vemo_native as native\n"
        "PI = math.pi\n"
        "PARAM_GRID = (np.arange(180) * 2 * PI) / 180 - PI\n"
        "SIN = np.array([[0.0, 0, 1, 0, 0]])\n"
        f"{setup}\n"
        "start = time.perf_counter()\n"
        "try:\n"
        f"    native.feasible_arcs_test(coeffs, [0], [-0.6], [0.6], grid, {bounded})\n"
        "    print('no error')\n"
        "except ValueError as e:\n"
        "    print(e)\n"
        "print(time.perf_counter() - start)\n"
    )
    out = run_child(code, timeout=20.0)
    assert out.returncode == 0, out.stderr
    text, seconds = out.stdout.strip().rsplit("\n", 1)
    assert text == message
    assert float(seconds) < 5.0


def test_valid_fast_motions_are_still_searched():
    # Amplitudes whose refinement stays within the cap are searched as before.
    for amp in (1.0, 30.0, 300.0):
        coeffs = np.array([[0.0, amp, 0, 0, 0]])
        arcs = native.feasible_arcs_test(coeffs, [0], [-0.6], [0.6], PARAM_GRID)
        ts = np.linspace(-PI, PI, 200001)
        margin = _inside(coeffs, np.array([-0.6]), np.array([0.6]), ts)
        clear = np.abs(margin) > 1e-5 * amp
        assert (_in_arcs(arcs, ts[clear]) == (margin[clear] > 0)).all(), amp
