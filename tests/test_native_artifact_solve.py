"""native_artifact_solve: the full six-joint solve with limits, rescue,
seed ordering, windings and the cap."""

import numpy as np
import pytest

import _vemo_native as native
from arms import contains_mod_turns, industrial, pose_error, ur_like, wrap

SPHERICAL = "vemo.spherical_two_parallel"
NO_LIMITS = (np.zeros(6), np.zeros(6), np.zeros(6, np.int32))
Q_UR = np.array([0.4, -1.1, 1.3, -0.7, 0.9, 0.5])
Q_IND = np.array([0.4, 0.3, 0.5, 0.5, 0.9, -0.7])


def solve(family, arm, T, limits=NO_LIMITS, **kw):
    kw.setdefault("q_seed", np.zeros(6))
    return native.native_artifact_solve(family, *arm.args(), *limits, T, **kw)


def check(arm, T, result):
    qs, resids, refine = result
    assert qs.shape == (len(resids), 6) and refine.shape == (len(resids),)
    assert qs.dtype == np.float64 and resids.dtype == np.float64 and refine.dtype == np.int32
    # Fresh arrays of the caller's own, in C order.
    for a in result:
        assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
    for x, r in zip(qs, resids):
        assert pose_error(arm.fk(x), T) <= 1e-7
        assert abs(pose_error(arm.fk(x), T) - r) <= 1e-9
    return qs, resids, refine


@pytest.mark.parametrize("family,arm,q", [
    ("vemo.three_parallel", ur_like(), Q_UR),
    (SPHERICAL, industrial(), Q_IND),
    (SPHERICAL, industrial(0.1), Q_IND),
])
def test_round_trip_without_limits(family, arm, q):
    T = arm.fk(q)
    qs, _, refine = check(arm, T, solve(family, arm, T))
    assert len(qs) == 8 and contains_mod_turns(qs, q)
    assert not refine.any()


def test_family_key_is_exact():
    # The industrial arm has no three parallel axes: only the exact key
    # reaches its solver, any other text gives the three-parallel family.
    arm = industrial()
    T = arm.fk(Q_IND)
    assert len(solve(SPHERICAL, arm, T)[0]) == 8
    spherical = native.spherical_two_parallel_solve(*arm.args(), T)[0]
    for key in ["VEMO.SPHERICAL_TWO_PARALLEL", SPHERICAL + " ", "", "vemo.three_parallel"]:
        qs = check(arm, T, solve(key, arm, T, allow_rescue=False))[0]
        assert len(qs) != 8 or not all(contains_mod_turns(qs, x) for x in spherical)
    ur = ur_like()
    T = ur.fk(Q_UR)
    assert len(solve("anything", ur, T)[0]) == 8


def limits(lo, hi, present=None):
    present = np.ones(6, np.int32) if present is None else np.asarray(present, np.int32)
    return np.asarray(lo, float), np.asarray(hi, float), present


def test_limits_drop_and_wrap_only_keeps():
    arm = ur_like()
    T = arm.fk(Q_UR)
    all_qs = solve("", arm, T)[0]
    # Joint 2 limited around the generating value: fewer solutions, all inside.
    lim = limits([-np.pi] * 6, [np.pi] * 6, [0, 1, 0, 0, 0, 0])
    lim[0][1], lim[1][1] = Q_UR[1] - 0.2, Q_UR[1] + 0.2
    qs = check(arm, T, solve("", arm, T, lim))[0]
    assert 0 < len(qs) < len(all_qs)
    assert np.all((qs[:, 1] >= lim[0][1] - 1e-9) & (qs[:, 1] <= lim[1][1] + 1e-9))
    assert contains_mod_turns(qs, Q_UR)
    # Wrap-only: nothing is dropped.
    qs2 = check(arm, T, solve("", arm, T, lim, respect_limits=2))[0]
    assert len(qs2) == len(all_qs)
    # Limits off: the limit arrays are ignored.
    assert len(solve("", arm, T, lim, respect_limits=False)[0]) == len(all_qs)


def test_windings_only_with_limits():
    arm = ur_like()
    T = arm.fk(Q_UR)
    n = len(solve("", arm, T)[0])
    wide = limits([-2 * np.pi] + [-np.pi] * 5, [2 * np.pi] + [np.pi] * 5, [1, 0, 0, 0, 0, 0])
    qs = check(arm, T, solve("", arm, T, wide))[0]
    assert len(qs) == 2 * n  # every solution has two windings of joint 1 in [-2 pi, 2 pi]
    assert np.all(np.abs(qs[:, 0]) <= 2 * np.pi + 1e-9)
    for i in range(len(qs)):
        copies = [x for x in qs if np.allclose(wrap(x - qs[i]), 0, atol=1e-9)]
        assert len(copies) == 2
    assert len(solve("", arm, T, wide, respect_limits=False)[0]) == n
    assert len(solve("", arm, T, wide, enumerate_windings=False)[0]) == n


@pytest.mark.parametrize("metric", ["wrap_linf", "wrap_l2"])
def test_seed_orders_and_caps(metric):
    arm = industrial()
    T = arm.fk(Q_IND)
    seed = Q_IND + 0.05
    qs = check(arm, T, solve(SPHERICAL, arm, T, has_seed=True, q_seed=seed,
                             seed_metric=metric))[0]
    d = wrap(qs - seed)
    dist = np.max(np.abs(d), axis=1) if metric == "wrap_linf" else np.linalg.norm(d, axis=1)
    assert np.all(np.diff(dist) >= -1e-12)
    one = solve(SPHERICAL, arm, T, has_seed=True, q_seed=seed, seed_metric=metric,
                max_solutions=1)[0]
    assert one.shape == (1, 6) and np.allclose(wrap(one[0] - Q_IND), 0, atol=1e-9)
    assert solve(SPHERICAL, arm, T, max_solutions=0)[0].shape == (0, 6)
    tight = solve(SPHERICAL, arm, T, has_seed=True, q_seed=seed, has_seed_tolerance=True,
                  seed_tolerance=0.1)[0]
    assert len(tight) == 1


def test_locked_wrist_free_joint_takes_the_seed_value():
    # With joint 5 at 0 the wrist locks: only q4 + q6 is fixed.
    arm = industrial()
    q = Q_IND.copy()
    q[4] = 0.0
    T = arm.fk(q)
    seed = q.copy()
    seed[3], seed[5] = q[3] + q[5] - 1.0, 1.0  # another member of the same family
    qs = check(arm, T, solve(SPHERICAL, arm, T, has_seed=True, q_seed=seed, max_solutions=1))[0]
    assert qs.shape == (1, 6)
    assert np.allclose(wrap(qs[0] - seed), 0, atol=1e-6)
    # Without a seed the free joint goes to 0.
    qs = check(arm, T, solve(SPHERICAL, arm, T))[0]
    locked = [x for x in qs if abs(np.sin(x[4])) < 1e-6]
    assert locked and all(abs(wrap(x[5])) < 1e-6 for x in locked)


def perturbed_chain(arm, angle):
    """The same arm with a small rotation hidden in t_right[1], which the
    closed form does not read: only refined candidates reach the pose."""
    t_right = arm.t_right.copy()
    c, s = np.cos(angle), np.sin(angle)
    t_right[1, :3, :3] = [[1, 0, 0], [0, c, -s], [0, s, c]]
    return type(arm)(arm.axes, arm.t_left, t_right, arm.types)


def test_refined_solutions_are_marked():
    arm = perturbed_chain(ur_like(), 2e-3)
    T = arm.fk(Q_UR)
    qs, _, refine = check(arm, T, solve("", arm, T))
    assert len(qs) > 0 and np.all(refine == 1) and contains_mod_turns(qs, Q_UR)


def test_no_rescue_when_not_allowed_or_out_of_reach():
    # Candidates that miss by more than the refinement gate are dropped; the
    # rescue's perturbed targets cannot help either, so every path is empty.
    arm = perturbed_chain(ur_like(), 0.15)
    T = arm.fk(Q_UR)
    assert solve("", arm, T, allow_rescue=False)[0].shape == (0, 6)
    far = T.copy()
    far[:3, 3] *= 10
    assert solve("", arm, far)[0].shape == (0, 6)


def test_unreachable_target_gives_empty_arrays():
    arm = industrial()
    T = np.eye(4)
    T[:3, 3] = (0.0, 0.0, 5.0)
    qs, resids, refine = solve(SPHERICAL, arm, T)
    assert qs.shape == (0, 6) and resids.shape == (0,) and refine.shape == (0,)


def test_q_seed_is_required():
    arm = ur_like()
    with pytest.raises(TypeError):
        native.native_artifact_solve("", *arm.args(), *NO_LIMITS, arm.fk(Q_UR))


BAD_INPUTS = [
    (dict(axes=np.zeros((5, 3))), r"axes must have shape \(6, 3\), got \(5, 3\)"),
    (dict(lo=np.zeros(7)), r"lo must have shape \(6,\), got \(7,\)"),
    (dict(respect_limits=3), r"respect_limits must be in \[0, 3\), got 3"),
    (dict(has_seed=True, seed_metric="L2"), r"seed_metric must be 'wrap_l2' or 'wrap_linf', got 'L2'"),
    (dict(max_solutions=-2), r"max_solutions must be -1 \(no cap\) or >= 0, got -2"),
    (dict(has_seed=True, q_seed=np.full(6, np.inf)), r"q_seed must be finite \(no NaN or inf\)"),
    (dict(target=np.full((4, 4), np.nan)), r"target must be finite \(no NaN or inf\)"),
    # The first failing check wins: the chain before the target.
    (dict(t_left=np.zeros((6, 4)), target=np.zeros((3, 3))),
     r"t_left must have shape \(6, 4, 4\), got \(6, 4\)"),
]


def as_lists(kw):
    """The same arguments as nested lists, which take the converting path."""
    return {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in kw.items()}


@pytest.mark.parametrize("form", [dict, as_lists])
@pytest.mark.parametrize("bad,message", BAD_INPUTS)
def test_bad_inputs_raise_value_error_with_exact_messages(bad, message, form):
    arm = ur_like()
    kw = dict(family="", axes=arm.axes, t_left=arm.t_left, t_right=arm.t_right, types=arm.types,
              lo=np.zeros(6), hi=np.zeros(6), has_limits=np.zeros(6, np.int32),
              target=arm.fk(Q_UR), q_seed=np.zeros(6))
    kw.update(bad)
    with pytest.raises(ValueError, match="^" + message + "$"):
        native.native_artifact_solve(**form(kw))


NAMES = ["family", "axes", "t_left", "t_right", "types", "lo", "hi", "has_limits", "target",
         "respect_limits", "has_seed", "q_seed", "seed_metric", "has_seed_tolerance",
         "seed_tolerance", "max_solutions", "allow_rescue", "refinement_max_iters",
         "enumerate_windings"]


def full_call(arm, T):
    lo = np.array([-2 * np.pi] + [-3.0] * 5)
    return dict(family=SPHERICAL, axes=arm.axes, t_left=arm.t_left, t_right=arm.t_right,
                types=arm.types, lo=lo, hi=-lo, has_limits=np.ones(6, np.int32), target=T,
                respect_limits=True, has_seed=True, q_seed=Q_IND + 0.05, seed_metric="wrap_l2",
                has_seed_tolerance=False, seed_tolerance=0.0, max_solutions=5,
                allow_rescue=True, refinement_max_iters=15, enumerate_windings=True)


class StrKey(str):
    pass


def misaligned(a):
    buf = np.zeros(a.size * a.itemsize + 1, np.uint8)
    out = np.frombuffer(buf.data, a.dtype, a.size, 1).reshape(a.shape)
    out[...] = a
    return out


# Argument forms that already are what the solve reads, and forms that must
# be converted first (other dtypes, layouts, array-likes, scalar types).
FORMS = [
    ("as given", lambda kw: kw),
    ("lists", as_lists),
    ("int64 codes", lambda kw: {**kw, "types": kw["types"].astype(np.int64),
                                "has_limits": kw["has_limits"].astype(np.int64)}),
    ("float32 axes", lambda kw: {**kw, "axes": kw["axes"].astype(np.float32)}),
    ("fortran order", lambda kw: {**kw, "t_left": np.asfortranarray(kw["t_left"])}),
    ("strided", lambda kw: {**kw, "q_seed": np.repeat(kw["q_seed"], 2)[::2]}),
    ("misaligned", lambda kw: {**kw, "target": misaligned(kw["target"])}),
    ("byte-swapped", lambda kw: {**kw, "lo": kw["lo"].astype(">f8")}),
    ("byte-swapped codes", lambda kw: {**kw, "types": kw["types"].astype(">i4")}),
    ("unsigned codes", lambda kw: {**kw, "has_limits": kw["has_limits"].astype(np.uint32)}),
    ("numpy scalars", lambda kw: {**kw, "respect_limits": np.int64(1), "has_seed": np.bool_(True),
                                  "max_solutions": np.int32(5)}),
    ("int tolerance", lambda kw: {**kw, "seed_tolerance": 0}),
    ("str subclass", lambda kw: {**kw, "family": StrKey(SPHERICAL)}),
]


@pytest.mark.parametrize("name,form", FORMS, ids=[f[0] for f in FORMS])
def test_argument_forms_give_the_same_result(name, form):
    arm = industrial()
    kw = full_call(arm, arm.fk(Q_IND))
    expected = native.native_artifact_solve(**kw)
    assert len(expected[0]) == 5
    converted = form(kw)
    for got in (native.native_artifact_solve(**converted),
                native.native_artifact_solve(*[converted[n] for n in NAMES])):
        for e, g in zip(expected, got):
            assert e.dtype == g.dtype and np.array_equal(e, g)


def test_keywords_in_any_order_and_defaults():
    arm = industrial()
    kw = full_call(arm, arm.fk(Q_IND))
    expected = native.native_artifact_solve(**kw)
    lead = [kw[n] for n in NAMES[:9]]
    options = {n: kw[n] for n in reversed(NAMES[9:])}
    for got in (native.native_artifact_solve(*lead, **options),
                native.native_artifact_solve(*lead, kw["respect_limits"], kw["has_seed"],
                                             **{n: kw[n] for n in NAMES[11:]})):
        assert all(np.array_equal(e, g) for e, g in zip(expected, got))
    # Omitted options take their defaults.
    default = native.native_artifact_solve(*lead, q_seed=kw["q_seed"])
    spelled = native.native_artifact_solve(
        *lead, True, False, kw["q_seed"], "wrap_linf", False, 0.0, -1, True, 15, True)
    assert all(np.array_equal(e, g) for e, g in zip(default, spelled))


@pytest.mark.parametrize("call", [
    lambda kw: native.native_artifact_solve(**kw, unknown=1),
    lambda kw: native.native_artifact_solve(*[kw[n] for n in NAMES[:9]], family=kw["family"],
                                            q_seed=kw["q_seed"]),
    lambda kw: native.native_artifact_solve(**{k: v for k, v in kw.items() if k != "target"}),
    lambda kw: native.native_artifact_solve(*[kw[n] for n in NAMES], True),
    lambda kw: native.native_artifact_solve(**{**kw, "max_solutions": 2 ** 40}),
    lambda kw: native.native_artifact_solve(**{**kw, "refinement_max_iters": 1.5}),
], ids=["unknown keyword", "given twice", "missing target", "too many",
        "int overflow", "float for int"])
def test_calls_the_binding_layer_refuses_raise_type_error(call):
    arm = industrial()
    with pytest.raises(TypeError):
        call(full_call(arm, arm.fk(Q_IND)))


def test_docstring_is_the_signature_line():
    doc = native.native_artifact_solve.__doc__
    assert doc.startswith("native_artifact_solve(family: str, axes: ")
    order = [doc.index(n + ":") for n in NAMES]
    assert order == sorted(order)
    assert "enumerate_windings: bool = True" in doc and "q_seed: " in doc
