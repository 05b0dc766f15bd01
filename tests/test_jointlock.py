"""jointlock_hp_artifact_solve and jointlock_rr_artifact_solve: seven-joint
arms solved at 16 locked values of one joint, with the constants of the
Raghavan-Roth and Husty-Pfurner test-side builders."""

import numpy as np
import pytest

import _vemo_native as native
from arms import Arm, contains_mod_turns, pose_error, same_mod_turns
from builders.jointlock import (TENSOR_KEYS, hp_module_args, jointlock_case, random_dh_arm,
                                rr_module_args)

NO_LIMITS = (np.zeros(7), np.zeros(7), np.zeros(7, np.int32))

# Positions of the arguments of the two entry points.
HP_NAMES = ["axes", "t_left", "t_right", "types", "lock_idx", "q_lock", "t_u", "t_w_pre", "dh_a",
            "dh_l", "dh_d", "theta_offset", "t_pre_inv", "t_post_inv", "t_z_neg_d1",
            "t_joint6_offset_inv", "right_pv", "drop_idx", "sub_axes", "sub_t_left",
            "sub_t_right", "sub_types"]
RR_NAMES = ["axes", "t_left", "t_right", "types", "lock_idx", "q_lock", "alpha", "a", "d",
            "theta_offset", "t_pre_inv", "t_post_inv", "linearity_joint", "left_bilinear",
            "right_bilinear", "drop_joint", *TENSOR_KEYS]


@pytest.fixture(scope="module")
def locked():
    """A seven-joint DH arm held at its last joint, with both sets of
    constants (one Raghavan-Roth tensor serves all 16 locks there)."""
    rng = np.random.default_rng(5)
    arm = random_dh_arm(rng)
    case = jointlock_case(arm, 6, rng, right_parametric_var=1, n_samples=4)
    return Arm(*arm.chain()), case


@pytest.fixture
def restore_cap():
    before = native.get_max_threads()
    yield
    native.set_max_threads(before)


def hp_solve(case, T, limits=NO_LIMITS, args=None, **kw):
    kw.setdefault("q_seed", np.zeros(7))
    return native.jointlock_hp_artifact_solve(*(args or hp_module_args(case)), *limits, T, **kw)


def rr_solve(case, T, limits=NO_LIMITS, args=None, **kw):
    kw.setdefault("q_seed", np.zeros(7))
    return native.jointlock_rr_artifact_solve(*(args or rr_module_args(case)), *limits, T, **kw)


def check(arm, T, result):
    qs, resids, refine = result
    assert qs.shape == (len(resids), 7) and refine.shape == (len(resids),)
    assert qs.dtype == np.float64 and resids.dtype == np.float64 and refine.dtype == np.int32
    for x, r in zip(qs, resids):
        assert pose_error(arm.fk(x), T) <= 1e-5
        assert abs(pose_error(arm.fk(x), T) - r) <= 1e-12
    for i in range(len(qs)):
        for j in range(i):
            assert not same_mod_turns(qs[i], qs[j], 1e-3)
    return qs


def test_round_trip_and_both_variants_agree(locked):
    arm, case = locked
    for q in case["qs"]:
        T = arm.fk(q)
        rr = check(arm, T, rr_solve(case, T))
        hp = check(arm, T, hp_solve(case, T))
        assert contains_mod_turns(rr, q) and contains_mod_turns(hp, q), q
        assert len(rr) == len(hp), q
        assert all(contains_mod_turns(hp, x) for x in rr), q
        # Every solution holds the locked joint at one of the 16 values.
        for x in rr:
            assert np.min(np.abs(np.angle(np.exp(1j * (x[6] - case["q_lock"]))))) < 1e-9


def test_same_result_under_thread_caps_one_and_automatic(locked, restore_cap):
    arm, case = locked
    T = arm.fk(case["qs"][1])
    for solve in (rr_solve, hp_solve):
        native.set_max_threads(1)
        serial = solve(case, T)
        native.set_max_threads(0)
        auto = solve(case, T)
        for a, b in zip(serial, auto):
            np.testing.assert_array_equal(a, b)


def test_seed_with_one_solution_and_limits(locked):
    arm, case = locked
    q = case["qs"][2]
    T = arm.fk(q)
    everything, _, _ = rr_solve(case, T)
    assert len(everything) >= 2
    seed = everything[-1] + 0.01
    qs, _, _ = rr_solve(case, T, has_seed=True, q_seed=seed, max_solutions=1)
    assert len(qs) == 1 and same_mod_turns(qs[0], everything[-1])
    # Limits around q on joint 0 only: q survives, nothing outside comes back.
    lim = (np.full(7, q[0] - 0.5), np.full(7, q[0] + 0.5), np.array([1, 0, 0, 0, 0, 0, 0], np.int32))
    for solve in (rr_solve, hp_solve):
        qs, _, _ = solve(case, T, limits=lim, allow_rescue=False)
        assert contains_mod_turns(qs, q)
        assert np.all(np.abs(qs[:, 0] - q[0]) <= 0.5 + 1e-9)


def test_target_out_of_reach_gives_empty_arrays(locked):
    _, case = locked
    T = np.eye(4)
    T[0, 3] = 100.0
    for solve in (rr_solve, hp_solve):
        qs, resids, refine = solve(case, T)
        assert qs.shape == (0, 7) and resids.shape == (0,) and refine.shape == (0,)


def test_nan_locked_values_give_no_solutions(locked):
    # The locked values are not checked; a NaN one gives a NaN residual on
    # the seven-joint chain, which never passes the residual gate.
    arm, case = locked
    T = arm.fk(case["qs"][0])
    nan_lock = dict(case, q_lock=np.full(16, np.nan))
    for solve in (rr_solve, hp_solve):
        qs, resids, refine = solve(nan_lock, T, allow_rescue=False)
        assert qs.shape == (0, 7) and resids.shape == (0,) and refine.shape == (0,)


# --- argument checks, in the order of the entry points ----------------------

def replaced(args, names, **changes):
    args = list(args)
    for k, v in changes.items():
        args[names.index(k)] = v
    return args


def hp_error(case, **changes):
    args = replaced(hp_module_args(case), HP_NAMES, **changes)
    with pytest.raises(ValueError) as e:
        hp_solve(case, np.eye(4), args=args)
    return str(e.value)


def rr_error(case, **changes):
    args = replaced(rr_module_args(case), RR_NAMES, **changes)
    with pytest.raises(ValueError) as e:
        rr_solve(case, np.eye(4), args=args)
    return str(e.value)


def with_slice(a, i, value):
    a = np.array(a)
    a[i] = value
    return a


@pytest.mark.parametrize("error", [hp_error, rr_error])
def test_lock_checks_first(locked, error):
    _, case = locked
    assert error(case, lock_idx=7) == "lock_idx must be in [0, 7), got 7"
    assert error(case, lock_idx=-1) == "lock_idx must be in [0, 7), got -1"
    assert error(case, q_lock=np.zeros(15)) == "q_lock must have shape (16,), got (15,)"
    # The chain comes before the lock, the lock before the stacked constants.
    assert error(case, axes=np.zeros((6, 3)), lock_idx=7) == \
        "axes must have shape (7, 3), got (6, 3)"
    assert error(case, lock_idx=9, q_lock=np.zeros(3), theta_offset=np.zeros(2)) == \
        "lock_idx must be in [0, 7), got 9"


def test_hp_argument_checks_in_order(locked):
    _, case = locked
    drop = np.full(16, 7, np.int32)
    assert hp_error(case, t_u=np.zeros((16, 4, 8))) == \
        "t_u must have shape (16, 4, 8, 2), got (16, 4, 8)"
    assert hp_error(case, dh_d=np.zeros((16, 5))) == "dh_d must have shape (16, 4), got (16, 5)"
    assert hp_error(case, t_joint6_offset_inv=np.zeros((15, 4, 4))) == \
        "t_joint6_offset_inv must have shape (16, 4, 4), got (15, 4, 4)"
    # A bad drop index of a slice comes after every shape of the constants,
    # before any shape of the sub-chains; the lowest bad slice decides.
    bad = with_slice(with_slice(drop, 3, 8), 5, -1)
    assert hp_error(case, drop_idx=bad, sub_axes=np.zeros(3)) == \
        "drop_idx must be in [0, 8), got 8"
    assert hp_error(case, drop_idx=bad, right_pv=np.zeros(3, np.int32)) == \
        "right_pv must have shape (16,), got (3,)"
    assert hp_error(case, sub_t_right=np.zeros((16, 6, 4))) == \
        "sub_t_right must have shape (16, 6, 4, 4), got (16, 6, 4)"
    assert hp_error(case, sub_types=np.zeros((16, 7), np.int32)) == \
        "sub_types must have shape (16, 6), got (16, 7)"
    # The limits come after every sub-chain shape.
    with pytest.raises(ValueError, match=r"^lo must have shape \(7,\), got \(6,\)$"):
        hp_solve(case, np.eye(4), limits=(np.zeros(6), np.zeros(7), np.zeros(7, np.int32)))


def test_hp_accepts_drop_index_seven_and_any_right_parametric_value(locked):
    arm, case = locked
    args = replaced(hp_module_args(case), HP_NAMES, right_pv=np.full(16, 12345, np.int32))
    qs, _, _ = hp_solve(case, arm.fk(case["qs"][0]), args=args, allow_rescue=False)
    assert qs.shape[1] == 7


def test_rr_argument_checks_in_order(locked):
    _, case = locked
    lists = {k: list(v) for k, v in zip(TENSOR_KEYS, rr_module_args(case)[16:])}
    lin = np.full(16, 2, np.int32)
    assert rr_error(case, alpha=np.zeros((16, 5))) == "RR geometry: bad shape for alpha"
    assert rr_error(case, left_bilinear=np.zeros((16, 3), np.int32)) == \
        "RR geometry: bad shape for left_bilinear"
    assert rr_error(case, drop_joint=np.zeros(15, np.int32), left_bilinear=np.zeros(3)) == \
        "RR geometry: bad shape for drop_joint"
    # Slice 5 with its drop joint equal to its linearity joint, after slices
    # 0 to 4 passed; roles before any list length.
    assert rr_error(case, drop_joint=with_slice(np.full(16, 5, np.int32), 5, 2),
                    p_sin=lists["p_sin"][:3]) == \
        "RR geometry: joint roles must be a permutation of 0..5"
    assert rr_error(case, linearity_joint=with_slice(lin, 0, 6)) == \
        "RR geometry: joint role index out of range"
    # List lengths, the first short list reported, before any entry.
    assert rr_error(case, p_sin=lists["p_sin"][:15]) == \
        "RR geometry: each tensor list must have 16 entries, got 15"
    assert rr_error(case, q_coeff=lists["q_coeff"] + [np.zeros(1)],
                    p_cos=[np.zeros(1)] * 16) == \
        "RR geometry: each tensor list must have 16 entries, got 17"
    assert rr_error(case, p_cos=lists["p_cos"][:15] + [np.zeros((9, 14))]) == \
        "RR geometry: bad shape for p_cos"
    bad_mono = [m.copy() for m in lists["po_mono"]]
    bad_mono[4][0] = len(lists["mono_factors"][4])
    assert rr_error(case, po_mono=bad_mono) == "RR geometry: COO monomial index out of range"


def test_rr_list_entries_converted_like_arrays(locked):
    arm, case = locked
    args = rr_module_args(case)
    # Nested Python lists are array-likes too.
    as_lists = list(args)
    k = RR_NAMES.index("q_coeff")
    as_lists[k] = [list(map(float, x)) for x in args[k]]
    T = arm.fk(case["qs"][0])
    for a, b in zip(rr_solve(case, T, args=as_lists), rr_solve(case, T, args=args)):
        np.testing.assert_array_equal(a, b)
    # An entry NumPy cannot convert raises NumPy's own error.
    bad = list(args)
    bad[k] = list(args[k])
    bad[k][2] = "not a number"
    with pytest.raises(ValueError, match="could not convert"):
        rr_solve(case, T, args=bad)


def test_wrong_kinds_raise_type_error(locked):
    arm, case = locked
    T = arm.fk(case["qs"][0])
    args = list(rr_module_args(case))
    k = RR_NAMES.index("p_sin")
    args[k] = tuple(args[k])
    with pytest.raises(TypeError):
        rr_solve(case, T, args=args)
    with pytest.raises(TypeError):
        rr_solve(case, T, polished=True)
    with pytest.raises(TypeError):
        hp_solve(case, T, polished=False)
    with pytest.raises(TypeError):
        native.jointlock_hp_artifact_solve(*hp_module_args(case), *NO_LIMITS, T)
    with pytest.raises(TypeError):
        native.jointlock_rr_artifact_solve(*rr_module_args(case), *NO_LIMITS, T)


def test_signatures():
    options = ["respect_limits", "has_seed", "q_seed", "seed_metric", "has_seed_tolerance",
               "seed_tolerance", "max_solutions", "allow_rescue", "refinement_max_iters",
               "enumerate_windings"]
    for fn, names, count in ((native.jointlock_hp_artifact_solve, HP_NAMES, 36),
                             (native.jointlock_rr_artifact_solve, RR_NAMES, 39)):
        doc = fn.__doc__.splitlines()[0]
        assert doc.startswith(fn.__name__ + "(axes")
        order = names + ["lo", "hi", "has_limits", "target"] + options
        assert len(order) == count
        pos = [doc.index(f"({n}:") if f"({n}:" in doc else doc.index(f", {n}:") for n in order]
        assert pos == sorted(pos)


# --- values of the Raghavan-Roth slices (after every other check) -----------

JL_BAD_VALUE_CODE = """
import pickle, numpy as np
import _vemo_native as native
with open({path!r}, "rb") as f:
    args = pickle.load(f)
try:
    native.jointlock_rr_artifact_solve(*args, np.zeros(7), np.zeros(7), np.zeros(7, np.int32),
                                       np.eye(4), q_seed=np.zeros(7))
    print("NO ERROR")
except ValueError as e:
    print("ValueError:", e)
"""


def _bad_slice(args, kind):
    args = list(args)
    if kind in ("nan_q", "zero_q"):
        q = [np.array(v, float) for v in args[RR_NAMES.index("q_coeff")]]
        if kind == "nan_q":
            q[3][0] = np.nan
        else:
            q[7] = np.zeros_like(q[7])
        return replaced(args, RR_NAMES, q_coeff=q)
    if kind == "big_sin":
        ps = [np.array(v, float) for v in args[RR_NAMES.index("p_sin")]]
        ps[0] = np.full_like(ps[0], 1e300)
        return replaced(args, RR_NAMES, p_sin=ps)
    al = np.array(args[RR_NAMES.index("alpha")], float)
    al[12, 2] = np.nan
    return replaced(args, RR_NAMES, alpha=al)


@pytest.mark.parametrize("kind,msg", [
    ("nan_q", "RR geometry: q_coeff of lock 3 must be finite"),
    ("zero_q", "RR geometry: q_coeff of lock 7 is all zero: the equations do not involve the "
               "right-bilinear joints"),
    ("big_sin", "RR geometry: p_sin of lock 0 has entries beyond 1e150, which overflow the "
                "elimination"),
    ("nan_alpha", "RR geometry: alpha of lock 12 must be finite"),
])
def test_rr_slice_values_raise_at_once(locked, kind, msg, tmp_path):
    # In a child process with a time limit, so that a crash or a hang fails
    # here; the arguments come from a pickle (the builder stays out of it).
    import pickle
    from child import run_child
    _, case = locked
    path = tmp_path / "args.pkl"
    with open(path, "wb") as f:
        pickle.dump(_bad_slice(rr_module_args(case), kind), f)
    res = run_child(JL_BAD_VALUE_CODE.replace("{path!r}", repr(str(path))), timeout=5.0)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ValueError: " + msg


# --- the research arm with elbow and wrist offsets --------------------------

from arms import multistart_batch  # noqa: E402
from builders.jointlock import locked_chain, panda_like  # noqa: E402
from builders.rr import OUTER_PAIR_INVERSE_ROLES  # noqa: E402

# Locking joint 0 leaves joints 5 and 6 of the arm (skew, offset 0.088) as
# the right pair of the sub-chain's joints 4 and 5; locking joint 6 leaves the
# outer pair of joints 0 and 5. With the default roles both locks put two
# meeting axes (joints 1 and 2, or 0 and 1) on the right.
PANDA_LOCK0_ROLES = dict(linearity_joint=1, left_bilinear=(2, 3), right_bilinear=(4, 5),
                         drop_joint=0)


@pytest.fixture(scope="module")
def panda():
    return panda_like()


@pytest.mark.parametrize("lock,roles", [(0, PANDA_LOCK0_ROLES), (6, OUTER_PAIR_INVERSE_ROLES)],
                         ids=["lock0", "lock6_outer_pair"])
def test_panda_like_arm_is_solved_completely_by_rr_locks(panda, lock, roles):
    # Every solution the search finds at each of the 16 locked values comes
    # back, and every row reaches the target.
    rng = np.random.default_rng(13)
    case = jointlock_case(panda, lock, rng, n_samples=1, rr_roles=roles)
    q = case["qs"][0]
    T = panda.fk(q)
    qs, resids, _ = rr_solve(case, T)
    assert contains_mod_turns(qs, q, 1e-6), q
    for x in qs:
        assert pose_error(panda.fk(x), T) <= 1e-7
    for i, v in enumerate(case["q_lock"]):
        sub = Arm(*locked_chain(*panda.chain(), lock, v))
        for f in multistart_batch(sub, T, starts=24, seed=i):
            assert contains_mod_turns(qs, np.insert(f, lock, v), 1e-5), (i, f.tolist())


@pytest.mark.parametrize("lock", [0, 6])
def test_panda_like_arm_with_default_roles_raises_the_geometry_error(panda, lock):
    rng = np.random.default_rng(14)
    case = jointlock_case(panda, lock, rng, n_samples=1)
    T = panda.fk(case["qs"][0])
    with pytest.raises(ValueError, match="^RR geometry: the elimination of lock 0 is singular"):
        rr_solve(case, T)


# --- a call is a function of its arguments -----------------------------------

from builders.hp import random_arm as hp_random_arm  # noqa: E402


def _repeat_solver(name, locked):
    """(chain, solve(T) -> joint rows) of the entry point `name`."""
    if name == "hp_six_joint":
        arm = hp_random_arm(np.random.default_rng(74), 1)
        return arm.arm, lambda T: native.hp_artifact_solve_test(*arm.arm.args(), *arm.hp_args(),
                                                                T)[0]
    arm, case = locked
    return arm, lambda T: (hp_solve if name == "jointlock_hp" else rr_solve)(case, T)[0]


@pytest.mark.parametrize("name", ["hp_six_joint", "jointlock_hp", "jointlock_rr"])
def test_repeated_calls_give_bit_identical_results(locked, restore_cap, name):
    # Solving a pose, two others, then the first again gives the same bits
    # (the Raghavan-Roth six-joint solve has its own case in
    # test_general_6r.py).
    native.set_max_threads(1)
    arm, solve = _repeat_solver(name, locked)
    rng = np.random.default_rng(75)
    if name == "hp_six_joint":
        poses = [arm.fk(rng.uniform(-np.pi, np.pi, 6)) for _ in range(3)]
    else:
        poses = [arm.fk(q) for q in locked[1]["qs"][:3]]
    first = [solve(T) for T in poses]
    again = [solve(T) for T in poses[::-1]][::-1]
    assert len(first[0]) > 0
    for a, b in zip(first, again):
        assert a.shape == b.shape and np.array_equal(a, b), name
