"""input_defect: defect codes, argument errors and buffer handling."""

import gc
import sys
import tracemalloc

import numpy as np
import pytest

import _vemo_native as native

input_defect = native.input_defect

DOC = (
    "input_defect(target, ortho_tol, row_tol, q_seed=None) -> int\n\n"
    "The solve boundary's numeric input check (vemo._solve_inputs): 0 if valid, else a defect code."
)
COUNT_MSG = "input_defect(target, ortho_tol, row_tol, q_seed=None) takes 3 or 4 arguments"


def rot_z(a):
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def pose(R=None, p=(0.1, -0.2, 0.3), bottom=(0.0, 0.0, 0.0, 1.0)):
    T = np.eye(4)
    T[:3, :3] = np.eye(3) if R is None else R
    T[:3, 3] = p
    T[3, :] = bottom
    return T


def test_builtin_and_docstring():
    assert type(input_defect).__name__ == "builtin_function_or_method"
    assert input_defect.__doc__ == DOC
    assert input_defect.__module__ == "_vemo_native"
    assert input_defect.__self__ is None


def with_nan(i):
    T = pose(rot_z(0.3))
    T.flat[i] = np.nan
    return T


def scaled_rotation():
    return pose(rot_z(0.7) * 1.001)


CODES = [
    ("identity", np.eye(4), 1e-9, 1e-9, None, 0),
    ("rotated", pose(rot_z(2.0)), 1e-9, 1e-9, None, 0),
    ("inf in translation", pose(p=(np.inf, 0, 0)), 1e-9, 1e-9, None, 1),
    ("-inf in bottom row", pose(bottom=(0, 0, -np.inf, 1)), 1e-9, 1e-9, None, 1),
    # Non-finite wins over a failing rotation block and a bad seed.
    ("nan and bad rotation", pose(np.zeros((3, 3)), p=(np.nan, 0, 0)), 1e-9, 1e-9, [np.nan], 1),
    ("scaled rotation", scaled_rotation(), 1e-6, 1e-9, None, 2),
    ("scaled rotation, loose", scaled_rotation(), 0.01, 1e-9, None, 0),
    ("negative ortho_tol", np.eye(4), -1.0, 1e-9, None, 2),
    ("nan ortho_tol", scaled_rotation(), np.nan, 1e-9, None, 0),
    # Finite but huge: the column products overflow and inf - inf is NaN in
    # R^T R - I; the block is still far from orthonormal (and det R > 0).
    ("overflowing rotation", pose(rot_z(np.pi / 4) * 1.4e200), 1e-9, 1e-9, None, 2),
    ("overflowing rotation, nan ortho_tol", pose(rot_z(np.pi / 4) * 1.4e200), np.nan, 1e-9,
     None, 0),
    ("reflection", pose(np.diag([1.0, 1.0, -1.0])), 1e-9, 1e-9, None, 3),
    ("zero rotation, huge ortho_tol", pose(np.zeros((3, 3))), 10.0, 1e-9, None, 3),
    ("bottom row T33 = 2", pose(bottom=(0, 0, 0, 2)), 1e-9, 0.5, None, 4),
    ("bottom row on the tolerance", pose(bottom=(0, 0, 0, 2)), 1e-9, 1.0, None, 0),
    ("bottom row x", pose(bottom=(0.3, 0.4, 0, 1)), 1e-9, 0.49, None, 4),
    ("negative row_tol", np.eye(4), 1e-9, -1.0, None, 4),
    ("nan row_tol", pose(bottom=(0, 0, 0, 2)), 1e-9, np.nan, None, 0),
    ("seed with nan", np.eye(4), 1e-9, 1e-9, [0.0, np.nan], 5),
    ("seed with inf", np.eye(4), 1e-9, 1e-9, [0.0] * 6 + [-np.inf], 5),
    ("row defect before seed", pose(bottom=(0, 0, 0, 2)), 1e-9, 0.5, [np.nan], 4),
    ("finite seed", np.eye(4), 1e-9, 1e-9, list(range(7)), 0),
    ("empty seed", np.eye(4), 1e-9, 1e-9, [], 0),
    ("largest double", pose(p=(np.finfo(float).max, 0, 0)), 1e-9, 1e-9, None, 0),
]


@pytest.mark.parametrize("name,T,ortho,row,seed,code", CODES, ids=[c[0] for c in CODES])
def test_defect_codes(name, T, ortho, row, seed, code):
    if seed is None:
        assert input_defect(T, ortho, row) == code
        assert input_defect(T, ortho, row, None) == code
    else:
        assert input_defect(T, ortho, row, np.array(seed, dtype=np.float64)) == code


@pytest.mark.parametrize("i", range(16))
def test_nan_anywhere_is_code_1(i):
    assert input_defect(with_nan(i), 1e-9, 1e-9) == 1


def test_tolerances_accept_ints_and_index_objects():
    class Idx:
        def __index__(self):
            return 1

    assert input_defect(np.eye(4), 0, 0) == 0
    assert input_defect(scaled_rotation(), Idx(), 0) == 0
    assert input_defect(np.eye(4), np.float32(1e-3), True) == 0


def test_reads_the_callers_memory_in_place():
    # A C-contiguous float64 view into a larger buffer is read where it lies.
    base = np.zeros((2, 4, 4))
    base[1] = np.eye(4)
    assert input_defect(base[1], 1e-9, 1e-9) == 0
    base[1, 0, 0] = np.nan
    assert input_defect(base[1], 1e-9, 1e-9) == 1
    # A misaligned "d" buffer (here a memoryview at an odd offset) is read
    # correctly; NumPy itself exports misaligned arrays as "=d", which is refused.
    T = pose(bottom=(0, 0, 0, 2))
    mv = memoryview(b"x" + T.tobytes())[1:].cast("d", (4, 4))
    assert input_defect(mv, 1e-9, 0.5) == 4
    seed = memoryview(b"x" + np.array([0.0, np.inf]).tobytes())[1:].cast("d")
    assert input_defect(np.eye(4), 1e-9, 1e-9, seed) == 5
    unaligned = np.frombuffer(b"x" + T.tobytes(), np.float64, 16, 1).reshape(4, 4)
    with pytest.raises(ValueError, match="^target must be a 2-D float64 array$"):
        input_defect(unaligned, 1e-9, 0.5)
    # Other exporters of a "d" buffer qualify too.
    mv = memoryview(np.eye(4).tobytes()).cast("d", (4, 4))
    assert input_defect(mv, 1e-9, 1e-9) == 0


@pytest.mark.parametrize("nargs", [0, 1, 2, 5, 6])
def test_wrong_argument_count(nargs):
    args = [np.eye(4), 1e-9, 1e-9, None, None, None][:nargs]
    with pytest.raises(TypeError) as e:
        input_defect(*args)
    assert str(e.value) == COUNT_MSG


def test_keywords_refused():
    with pytest.raises(TypeError):
        input_defect(np.eye(4), 1e-9, 1e-9, q_seed=None)
    with pytest.raises(TypeError):
        input_defect(target=np.eye(4), ortho_tol=1e-9, row_tol=1e-9)


def test_tolerance_conversion_errors_come_first():
    with pytest.raises(TypeError, match="must be real number, not str"):
        input_defect("not an array", "x", 1e-9)
    with pytest.raises(TypeError, match="must be real number, not NoneType"):
        input_defect(np.eye(4), 1e-9, None)


LAYOUT_ERRORS = [
    ("fortran", np.asfortranarray(pose(rot_z(0.3))), "target must be a C-contiguous float64 array"),
    ("transposed", pose(rot_z(0.3)).T, "target must be a C-contiguous float64 array"),
    ("strided", np.eye(8)[::2, ::2], "target must be a C-contiguous float64 array"),
    ("list", np.eye(4).tolist(), "target must be a C-contiguous float64 array"),
    ("no buffer", None, "target must be a C-contiguous float64 array"),
    ("float32", np.eye(4, dtype=np.float32), "target must be a 2-D float64 array"),
    ("int64", np.eye(4, dtype=np.int64), "target must be a 2-D float64 array"),
    ("big endian", np.eye(4, dtype=">f8"), "target must be a 2-D float64 array"),
    ("flat", np.eye(4).ravel(), "target must be a 2-D float64 array"),
    ("3-D", np.eye(4)[None], "target must be a 2-D float64 array"),
    ("bytes", b"\0" * 128, "target must be a 2-D float64 array"),
    ("4x3", np.zeros((4, 3)), "target must have shape (4, 4), got (4, 3)"),
    ("5x4", np.zeros((5, 4)), "target must have shape (4, 4), got (5, 4)"),
    ("0x0", np.zeros((0, 0)), "target must have shape (4, 4), got (0, 0)"),
]


@pytest.mark.parametrize("name,target,msg", LAYOUT_ERRORS, ids=[c[0] for c in LAYOUT_ERRORS])
def test_target_layout_errors(name, target, msg):
    with pytest.raises(ValueError) as e:
        input_defect(target, 1e-9, 1e-9)
    assert str(e.value) == msg


SEED_ERRORS = [
    ("strided", np.zeros(8)[::2], "q_seed must be a C-contiguous float64 array"),
    ("list", [0.0, 1.0], "q_seed must be a C-contiguous float64 array"),
    ("float32", np.zeros(6, dtype=np.float32), "q_seed must be a 1-D float64 array"),
    ("2-D", np.zeros((1, 6)), "q_seed must be a 1-D float64 array"),
    ("0-D", np.float64(0.0), "q_seed must be a 1-D float64 array"),
]


@pytest.mark.parametrize("name,seed,msg", SEED_ERRORS, ids=[c[0] for c in SEED_ERRORS])
def test_seed_layout_errors(name, seed, msg):
    with pytest.raises(ValueError) as e:
        input_defect(np.eye(4), 1e-9, 1e-9, seed)
    assert str(e.value) == msg


def test_target_errors_before_seed_errors():
    with pytest.raises(ValueError, match=r"got \(4, 3\)"):
        input_defect(np.zeros((4, 3)), 1e-9, 1e-9, [0.0])


def failing_calls(T, seed, bad_shape, strided, f32, seed_2d):
    """Calls that raise on every path: before any view, on a view refused for
    its format or dimensions, after the target's view (shape error, bad seed)."""
    for _ in range(10000):
        for args in (
            (strided, 1e-9, 1e-9, seed),
            (f32, 1e-9, 1e-9),
            (bad_shape, 1e-9, 1e-9, seed),
            (T, 1e-9, 1e-9, strided),
            (T, 1e-9, 1e-9, seed_2d),
        ):
            try:
                input_defect(*args)
            except ValueError:
                pass
            else:
                raise AssertionError("no ValueError")
        try:
            input_defect(T, None, 1e-9, seed)
        except TypeError:
            pass
        assert input_defect(T, 1e-9, 1e-9, seed) == 0


def arrays():
    return (
        np.eye(4),
        np.zeros(7),
        np.zeros((4, 3)),
        np.zeros(8)[::2],
        np.eye(4, dtype=np.float32),
        np.zeros((1, 6)),
    )


def test_views_released_on_every_path():
    objs = arrays()
    before = [sys.getrefcount(o) for o in objs]
    failing_calls(*objs)
    gc.collect()
    assert [sys.getrefcount(o) for o in objs] == before
    # An array with an outstanding buffer export could not be resized.
    for o in objs:
        if o.flags.owndata:
            o.resize(o.shape, refcheck=False)


def test_no_memory_growth_over_failing_calls():
    objs = arrays()
    failing_calls(*objs)  # warm up caches
    gc.collect()
    tracemalloc.start()
    try:
        first = tracemalloc.get_traced_memory()[0]
        failing_calls(*objs)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - first
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024
