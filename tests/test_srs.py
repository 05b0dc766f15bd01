"""SRS entry points: the closed-form solves of shoulder-elbow-wrist arms,
checked with the NumPy forward kinematics of the test-side arms."""

import numpy as np
import pytest

import _vemo_native as native
from arms import pose_error, rot, same_mod_turns
from builders import srs as srs_arms
from builders.srs import unit

CANONICAL = ["iiwa", "tooled"]


def canonical_solve(srs, T):
    return native.srs_canonical_solve(*srs.arm.args(), *srs.canonical_args(), T)


def check_solutions(srs, T, qs, resids, tol=1e-5):
    """Shapes and dtypes; every solution reaches T (residual recomputed here)
    and carries its residual; no two coincide modulo whole turns."""
    assert qs.dtype == np.float64 and resids.dtype == np.float64
    assert qs.shape == (len(resids), 7)
    for x, r in zip(qs, resids):
        e = pose_error(srs.fk(x), T)
        assert e <= tol and abs(e - r) <= 1e-9, x
    d = np.abs(np.angle(np.exp(1j * (qs[:, None, :] - qs[None, :, :])))).max(axis=2)
    assert np.all(d[np.triu_indices(len(qs), 1)] > 1e-3)


def contains(qs, q, tol=1e-6):
    return any(same_mod_turns(x, q, tol) for x in qs)


@pytest.mark.parametrize("name", list(srs_arms.ARMS))
def test_builders_describe_their_chains(name):
    srs_arms.verify(srs_arms.ARMS[name](), np.random.default_rng(1), trials=50)


@pytest.mark.parametrize("field, delta", [("l_se", 1e-6), ("ee_offset", [0, 0, 1e-6]),
                                          ("upper_home", [1e-6, 0, 0])])
def test_builder_check_catches_wrong_constants(field, delta):
    srs = srs_arms.iiwa()
    setattr(srs, field, getattr(srs, field) + np.asarray(delta))
    with pytest.raises(AssertionError):
        srs_arms.verify(srs, trials=5)


@pytest.mark.parametrize("name", CANONICAL)
def test_canonical_round_trips(name):
    # With q2 = 0 the elbow bends in the vertical plane through the wrist
    # centre: swivel angle 0 or -pi, both among the samples (unless the
    # shoulder-wrist axis is within acos(0.99) of z and the swivel is
    # measured from x instead).
    srs = srs_arms.ARMS[name]()
    rng = np.random.default_rng(4)
    tested = 0
    for _ in range(30):
        q = rng.uniform(-np.pi, np.pi, 7)
        q[2] = 0.0
        T = srs.fk(q)
        psi = abs(srs.swivel_angle(q))
        if min(psi, np.pi - psi) > 1e-9:
            continue
        tested += 1
        qs, resids = canonical_solve(srs, T)
        check_solutions(srs, T, qs, resids)
        assert contains(qs, q), q
    assert tested >= 20


@pytest.mark.parametrize("name", CANONICAL)
def test_canonical_generic_target_has_128_solutions(name):
    srs = srs_arms.ARMS[name]()
    q = np.array([0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2])
    T = srs.fk(q)
    qs, resids = canonical_solve(srs, T)
    assert len(qs) == 128
    check_solutions(srs, T, qs, resids)
    # Sixteen swivel samples (fastest in the order), eight solutions each.
    psi = np.array([srs.swivel_angle(x) for x in qs])
    expect = -np.pi + (np.arange(128) % 16) * np.pi / 8
    assert np.max(np.abs(np.angle(np.exp(1j * (psi - expect))))) <= 1e-9


def test_canonical_accepts_lists_and_returns_no_unreachable_solution():
    srs = srs_arms.iiwa()
    T = np.eye(4)
    T[:3, 3] = (0.0, 0.0, 0.34 + 0.8 + 0.126 + 1e-3)  # stretched upwards, 1 mm too far
    qs, resids = native.srs_canonical_solve(*[a.tolist() for a in srs.arm.args()],
                                            0.4, 0.4, [0, 0, 0.126], [0, 0, 0.34],
                                            np.eye(3).tolist(), T.tolist())
    assert qs.shape == (0, 7) and resids.shape == (0,)
    assert qs.dtype == np.float64 and resids.dtype == np.float64
    T[2, 3] -= 2e-3
    qs, resids = canonical_solve(srs, T)
    assert len(qs) > 0
    check_solutions(srs, T, qs, resids)


def canonical_kwargs(srs, T):
    a = srs.arm
    return dict(axes=a.axes, t_left=a.t_left, t_right=a.t_right, types=a.types, l_se=srs.l_se,
                l_ew=srs.l_ew, ee_offset=srs.ee_offset, shoulder_pivot=srs.shoulder_pivot,
                r_post_wrist=srs.r_post_wrist, target=T)


@pytest.mark.parametrize(
    "change, message",
    [
        ({"axes": np.zeros((6, 3))}, "axes must have shape (7, 3), got (6, 3)"),
        ({"ee_offset": np.zeros(4)}, "ee_offset_local must have shape (3,), got (4,)"),
        ({"shoulder_pivot": np.zeros((3, 1))},
         "shoulder_pivot must have shape (3,), got (3, 1)"),
        ({"r_post_wrist": np.eye(4)}, "r_post_wrist must have shape (3, 3), got (4, 4)"),
        ({"target": np.eye(3)}, "target must have shape (4, 4), got (3, 3)"),
        ({"target": np.diag([1.0, 1.0, np.inf, 1.0])}, "target must be finite (no NaN or inf)"),
        # The first failing check decides: ee_offset before the target.
        ({"ee_offset": np.zeros(2), "target": np.eye(3)},
         "ee_offset_local must have shape (3,), got (2,)"),
    ],
)
def test_canonical_bad_arguments(change, message):
    srs = srs_arms.iiwa()
    kw = canonical_kwargs(srs, srs.fk(np.full(7, 0.3)))
    kw.update(change)
    with pytest.raises(ValueError) as e:
        native.srs_canonical_solve(**kw)
    assert str(e.value) == message


def test_canonical_takes_no_general_arguments():
    srs = srs_arms.iiwa()
    kw = canonical_kwargs(srs, srs.fk(np.full(7, 0.3)))
    with pytest.raises(TypeError):
        native.srs_canonical_solve(**kw, elbow_index=3)
    assert native.srs_canonical_solve.__doc__.startswith("srs_canonical_solve(")


def general_solve(srs, T):
    return native.srs_general_solve(*srs.arm.args(), *srs.srs_args(), T)


@pytest.mark.parametrize("name", list(srs_arms.ARMS))
def test_general_round_trips(name):
    srs = srs_arms.ARMS[name]()
    rng = np.random.default_rng(8)
    for _ in range(10):
        q = rng.uniform(-np.pi, np.pi, 7)
        T = srs.fk(q)
        qs, resids = general_solve(srs, T)
        assert len(qs) == 128, q
        check_solutions(srs, T, qs, resids)


@pytest.mark.parametrize("name", CANONICAL)
def test_general_path_finds_the_canonical_set(name):
    srs = srs_arms.ARMS[name]()
    T = srs.fk(np.array([0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2]))
    a, _ = canonical_solve(srs, T)
    b, _ = general_solve(srs, T)
    assert len(a) == len(b) == 128
    assert all(contains(b, x, 1e-7) for x in a)


def general_kwargs(srs, T):
    kw = canonical_kwargs(srs, T)
    kw.update(elbow_index=srs.elbow_index, upper_home=srs.upper_home,
              forearm_home=srs.forearm_home)
    return kw


@pytest.mark.parametrize(
    "change, message",
    [
        ({"elbow_index": 7}, "elbow_index must be in [0, 7), got 7"),
        ({"elbow_index": 7, "ee_offset": np.zeros(4)}, "elbow_index must be in [0, 7), got 7"),
        ({"types": np.zeros(6, np.int32), "elbow_index": 7}, "types must have shape (7,), got (6,)"),
        ({"ee_offset": np.zeros(4), "upper_home": np.zeros(2)},
         "ee_offset_local must have shape (3,), got (4,)"),
        ({"upper_home": np.zeros(2), "r_post_wrist": np.eye(2)},
         "upper_home must have shape (3,), got (2,)"),
        ({"forearm_home": np.zeros(2), "r_post_wrist": np.eye(2)},
         "forearm_home must have shape (3,), got (2,)"),
        ({"r_post_wrist": np.eye(2), "target": np.eye(3)},
         "r_post_wrist must have shape (3, 3), got (2, 2)"),
    ],
)
def test_general_bad_arguments(change, message):
    srs = srs_arms.general()
    kw = general_kwargs(srs, srs.fk(np.full(7, 0.3)))
    kw.update(change)
    with pytest.raises(ValueError) as e:
        native.srs_general_solve(**kw)
    assert str(e.value) == message


def test_general_other_elbow_index_returns_only_reaching_solutions():
    srs = srs_arms.general()
    T = srs.fk(np.array([0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2]))
    for e in (0, 2, 5):
        kw = general_kwargs(srs, T)
        kw["elbow_index"] = e
        qs, resids = native.srs_general_solve(**kw)
        check_solutions(srs, T, qs, resids)


def test_general_unreachable_shapes():
    srs = srs_arms.general()
    T = np.eye(4)
    T[:3, 3] = (3.0, 0.0, 0.0)
    qs, resids = general_solve(srs, T)
    assert qs.shape == (0, 7) and resids.shape == (0,)


def resolve(srs, T, lo, hi, fk_atol=1e-5):
    return native.srs_resolve_in_limits(*srs.arm.args(), *srs.srs_args(), lo, hi, T, fk_atol)


def wrap_into(v, lo, hi):
    """Whether v lies in [lo, hi] modulo whole turns."""
    return (v - lo) % (2 * np.pi) <= hi - lo + 1e-12


@pytest.mark.parametrize("name", list(srs_arms.ARMS))
def test_resolve_round_trips(name):
    srs = srs_arms.ARMS[name]()
    rng = np.random.default_rng(12)
    for _ in range(4):
        q = rng.uniform(-np.pi, np.pi, 7)
        T = srs.fk(q)
        # Free joints: one configuration per branch, each within [-pi, pi].
        free = resolve(srs, T, np.full(7, -np.pi), np.full(7, np.pi))
        assert len(free) == 8
        for x in free:
            assert x.shape == (7,) and x.dtype == np.float64
            assert pose_error(srs.fk(x), T) <= 1e-9
            assert np.all(np.abs(x) <= np.pi)
        # Limits around q: q's arc is among the results, all inside.
        lo, hi = q - 0.6, q + 0.6
        sols = resolve(srs, T, lo, hi)
        assert sols
        for x in sols:
            assert pose_error(srs.fk(x), T) <= 1e-9
            assert np.all((x >= lo) & (x <= hi)), x


def test_resolve_keeps_everything_with_a_huge_tolerance():
    srs = srs_arms.general()
    T = srs.fk(np.array([0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2]))
    args = list(srs.arm.args()) + list(srs.srs_args())
    args[4 + 5] = 2  # elbow_index: the midpoints then miss the target
    lo, hi = np.full(7, -np.pi), np.full(7, np.pi)
    loose = native.srs_resolve_in_limits(*args, lo, hi, T, 1e9)
    strict = native.srs_resolve_in_limits(*args, lo, hi, T, 1e-5)
    assert len(loose) > len(strict)
    assert all(pose_error(srs.fk(x), T) <= 1e-5 for x in strict)


def test_resolve_unreachable_is_an_empty_list():
    srs = srs_arms.general()
    T = np.eye(4)
    T[:3, 3] = (3.0, 0.0, 0.0)
    assert resolve(srs, T, np.full(7, -np.pi), np.full(7, np.pi)) == []


def resolve_kwargs(srs, T):
    kw = general_kwargs(srs, T)
    kw.update(lo=np.full(7, -np.pi), hi=np.full(7, np.pi), fk_atol=1e-5)
    return kw


@pytest.mark.parametrize(
    "change, message",
    [
        ({"elbow_index": -1, "lo": np.zeros(6)}, "elbow_index must be in [0, 7), got -1"),
        ({"r_post_wrist": np.eye(2), "lo": np.zeros(6)},
         "r_post_wrist must have shape (3, 3), got (2, 2)"),
        ({"lo": np.zeros(6), "hi": np.zeros(5)}, "lo must have shape (7,), got (6,)"),
        ({"hi": np.zeros(5), "target": np.eye(3)}, "hi must have shape (7,), got (5,)"),
        ({"target": np.eye(3)}, "target must have shape (4, 4), got (3, 3)"),
    ],
)
def test_resolve_bad_arguments(change, message):
    srs = srs_arms.general()
    kw = resolve_kwargs(srs, srs.fk(np.full(7, 0.3)))
    kw.update(change)
    with pytest.raises(ValueError) as e:
        native.srs_resolve_in_limits(**kw)
    assert str(e.value) == message


def test_resolve_takes_no_limit_flags_and_unchecked_pairs():
    srs = srs_arms.general()
    kw = resolve_kwargs(srs, srs.fk(np.full(7, 0.3)))
    with pytest.raises(TypeError):
        native.srs_resolve_in_limits(**kw, has_limits=np.ones(7, np.int32))
    # Reversed or non-finite pairs are no error, they just admit nothing.
    kw.update(lo=np.full(7, 1.0), hi=np.full(7, -1.0))
    assert native.srs_resolve_in_limits(**kw) == []
    kw.update(lo=np.full(7, np.nan))
    assert native.srs_resolve_in_limits(**kw) == []


def artifact_kwargs(srs, T, **kw):
    a = srs.arm
    out = dict(axes=a.axes, t_left=a.t_left, t_right=a.t_right, types=a.types, l_se=srs.l_se,
               l_ew=srs.l_ew, ee_offset=srs.ee_offset, shoulder_pivot=srs.shoulder_pivot,
               r_post_wrist=srs.r_post_wrist, elbow_index=srs.elbow_index,
               upper_home=srs.upper_home, forearm_home=srs.forearm_home, lo=np.full(7, -np.pi),
               hi=np.full(7, np.pi), has_limits=np.zeros(7, np.int32), target=T,
               q_seed=np.zeros(7))
    out.update(kw)
    return out


def artifact(srs, T, **kw):
    return native.srs_artifact_solve(**artifact_kwargs(srs, T, **kw))


# (arm, general_path, polished): every combination of the two switches.
COMBINATIONS = [("iiwa", False, False), ("iiwa", False, True), ("general", True, False),
                ("general", True, True), ("tooled", True, False), ("tooled", False, True)]


@pytest.mark.parametrize("name, general, polished", COMBINATIONS)
def test_artifact_round_trips(name, general, polished):
    srs = srs_arms.ARMS[name]()
    rng = np.random.default_rng(21)
    for _ in range(3):
        q = rng.uniform(-np.pi, np.pi, 7)
        T = srs.fk(q)
        qs, resids, refine = artifact(srs, T, general_path=general, polished=polished)
        assert qs.shape == (len(resids), 7) and refine.shape == resids.shape
        assert qs.dtype == np.float64 and refine.dtype == np.int32
        assert len(qs) > 0
        tol = 1e-12 if polished else 1e-5
        for x, r, f in zip(qs, resids, refine):
            e = pose_error(srs.fk(x), T)
            assert e <= tol and abs(e - r) <= 1e-9, x
            assert f == (1 if polished else 0)
        # With limits around q: everything returned lies inside them.
        lo, hi = q - 0.7, q + 0.7
        qs, resids, refine = artifact(srs, T, general_path=general, polished=polished, lo=lo,
                                      hi=hi, has_limits=np.ones(7, np.int32))
        assert len(qs) > 0
        assert np.all((qs >= lo - 1e-9) & (qs <= hi + 1e-9))
        assert all(pose_error(srs.fk(x), T) <= tol for x in qs)


@pytest.mark.parametrize("name", list(srs_arms.ARMS))
def test_artifact_switches_pick_the_core_and_the_polish(name):
    # Plain: exactly the chosen closed form's set (wrapped into [-pi, pi]).
    # Polished: refined to 1e-12 and marked.
    srs = srs_arms.ARMS[name]()
    T = srs.fk(np.array([0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2]))
    cores = {False: canonical_solve(srs, T)[0], True: general_solve(srs, T)[0]}
    for general in (False, True):
        qs, _, refine = artifact(srs, T, general_path=general, respect_limits=False,
                                 allow_rescue=False)
        raw = cores[general]
        assert len(qs) == len(raw) and not refine.any()
        assert all(contains(raw, x, 1e-12) for x in qs)
        qs, resids, refine = artifact(srs, T, general_path=general, polished=True,
                                      respect_limits=False, allow_rescue=False)
        assert np.all(refine == 1) and np.all(resids <= 1e-12)
        assert all(pose_error(srs.fk(x), T) <= 1e-12 for x in qs)


def test_artifact_seeded_and_unreachable():
    srs = srs_arms.iiwa()
    q = np.array([0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2])
    T = srs.fk(q)
    qs, resids, refine = artifact(srs, T, has_seed=True, q_seed=q + 0.01, max_solutions=1)
    assert qs.shape == (1, 7) and refine[0] == 1
    assert np.max(np.abs(qs[0] - q)) <= 0.5 and pose_error(srs.fk(qs[0]), T) <= 1e-10
    far = np.eye(4)
    far[:3, 3] = (3.0, 0.0, 0.0)
    qs, resids, refine = artifact(srs, far, allow_rescue=False)
    assert qs.shape == (0, 7) and resids.shape == (0,) and refine.shape == (0,)


def test_artifact_q_seed_is_required():
    srs = srs_arms.iiwa()
    kw = artifact_kwargs(srs, np.eye(4))
    del kw["q_seed"]
    with pytest.raises(TypeError):
        native.srs_artifact_solve(**kw)
    assert native.srs_artifact_solve.__doc__.startswith("srs_artifact_solve(")


@pytest.mark.parametrize(
    "change, message",
    [
        ({"types": np.zeros(6, np.int32), "elbow_index": 7}, "types must have shape (7,), got (6,)"),
        ({"elbow_index": 7, "lo": np.zeros(6)}, "elbow_index must be in [0, 7), got 7"),
        ({"ee_offset": np.zeros(4), "lo": np.zeros(6)},
         "ee_offset_local must have shape (3,), got (4,)"),
        ({"r_post_wrist": np.eye(2), "lo": np.zeros(6)},
         "r_post_wrist must have shape (3, 3), got (2, 2)"),
        ({"lo": np.zeros(6), "has_limits": np.zeros(6, np.int32)},
         "lo must have shape (7,), got (6,)"),
        ({"hi": np.zeros(6), "has_limits": np.zeros(6, np.int32)},
         "hi must have shape (7,), got (6,)"),
        ({"has_limits": np.zeros(6, np.int32), "respect_limits": 3},
         "has_limits must have shape (7,), got (6,)"),
        ({"respect_limits": 3, "target": np.eye(3)}, "respect_limits must be in [0, 3), got 3"),
        ({"has_seed": True, "q_seed": np.zeros(6), "target": np.eye(3)},
         "q_seed must have shape (7,), got (6,)"),
        ({"max_solutions": -2, "target": np.eye(3)},
         "max_solutions must be -1 (no cap) or >= 0, got -2"),
        ({"target": np.eye(3)}, "target must have shape (4, 4), got (3, 3)"),
    ],
)
def test_artifact_bad_arguments(change, message):
    srs = srs_arms.general()
    kw = artifact_kwargs(srs, srs.fk(np.full(7, 0.3)))
    kw.update(change)
    with pytest.raises(ValueError) as e:
        native.srs_artifact_solve(**kw)
    assert str(e.value) == message


def test_artifact_thread_caps_give_the_same_result():
    srs = srs_arms.iiwa()
    # The wrist centre just beyond full reach: the plain core finds nothing,
    # the rescue finds the stretched arm from perturbed targets.
    R = rot(unit([0.3, -0.8, 0.5]), 0.7)
    T = np.eye(4)
    T[:3, :3] = R
    T[:3, 3] = srs.shoulder_pivot + (0.8 + 1e-10) * np.array([0.6, 0.0, 0.8]) + R @ srs.ee_offset
    saved = native.get_max_threads()
    try:
        results = []
        for cap in (1, 0):
            native.set_max_threads(cap)
            results.append(artifact(srs, T, respect_limits=False))
    finally:
        native.set_max_threads(saved)
    a, b = results
    assert len(a[0]) > 0 and np.all(a[2] == 1)
    for x, y in zip(a, b):
        assert np.array_equal(x, y)


def alignment_angle(n_first, n_mid, n_last):
    """The middle angle at which the middle axis turns the last axis onto the
    first: the group's outer angles then only fix their sum."""
    a, k, b = unit(n_first), unit(n_mid), unit(n_last)
    bp, ap = b - (b @ k) * k, a - (a @ k) * k
    return float(np.arctan2(k @ np.cross(bp, ap), bp @ ap))


def singular_config(srs, rng, group):
    """A random configuration whose shoulder (group 0) or wrist (group 4) has
    its outer axes in line."""
    q = rng.uniform(-2.5, 2.5, 7)
    axes = srs.arm.axes
    q[group + 1] = alignment_angle(axes[group], axes[group + 1], axes[group + 2])
    return q


MODES = [(False, False), (False, True), (True, False), (True, True)]  # (general_path, polished)


# Next to the singular swivel angle the group's outer joints swing through a
# turn within a few 1e-9, cutting the swivel arcs into slivers whose
# midpoints can lie on the swing: each case below met such a sliver before
# the midpoints were slid into the limits.
@pytest.mark.parametrize("name", ["iiwa", "general"])
@pytest.mark.parametrize("group", [0, 4])
def test_singular_shoulder_and_wrist_find_the_split_inside_the_limits(name, group):
    # Oracle: the generating configuration lies inside boxes drawn around it,
    # so every mode must return an in-limit configuration reaching T.
    srs = srs_arms.ARMS[name]()
    rng = np.random.default_rng(70 + group)
    for trial in range(12):
        q = singular_config(srs, rng, group)
        T = srs.fk(q)
        width = rng.uniform(0.02, 0.3, 7)
        lo, hi = q - width, q + width
        if trial % 2:  # only the two outer joints of the group limited
            free = np.ones(7, bool)
            free[[group, group + 2]] = False
            lo[free], hi[free] = -np.pi, np.pi
        has = np.ones(7, np.int32)
        for general, polished in MODES:
            qs, resids, _ = artifact(srs, T, lo=lo, hi=hi, has_limits=has, general_path=general,
                                     polished=polished)
            assert len(qs) > 0, (name, group, general, polished, q)
            tol = 1e-12 if polished else 1e-5
            for x in qs:
                assert pose_error(srs.fk(x), T) <= tol
                assert np.all((x >= lo - 1e-9) & (x <= hi + 1e-9)), (x, q)
        found = resolve(srs, T, lo, hi)
        assert found, (name, group, q)
        for x in found:
            assert pose_error(srs.fk(x), T) <= 1e-5
            assert wrap_into(x, lo, hi).all()
        # Free joints: one configuration for every branch, each on the target,
        # although the middle of the free arc is the singular swivel angle.
        free = resolve(srs, T, np.full(7, -np.pi), np.full(7, np.pi))
        assert len(free) == 8
        assert all(pose_error(srs.fk(x), T) <= 1e-7 for x in free)


def test_singular_split_follows_the_seed_without_limits():
    srs = srs_arms.iiwa()
    q = np.array([0.5, 0.0, 0.4, 1.2, 0.5, 0.6, 0.7])  # upper arm along the first axis
    T = srs.fk(q)
    qs, _, _ = artifact(srs, T, respect_limits=False, has_seed=True, q_seed=q, max_solutions=3,
                        allow_rescue=False)
    assert np.max(np.abs(qs[0] - q)) <= 1e-6


def test_issue_shoulder_example_in_every_mode():
    srs = srs_arms.iiwa()
    q = np.array([0.5, 0.0, 0.4, 1.2, 0.5, 0.6, 0.7])
    T = srs.fk(q)
    lo, hi = np.full(7, -np.pi), np.full(7, np.pi)
    lo[[0, 2]], hi[[0, 2]] = (0.3, 0.2), (0.7, 0.6)
    for general, polished in MODES:
        qs, _, _ = artifact(srs, T, lo=lo, hi=hi, has_limits=np.ones(7, np.int32),
                            general_path=general, polished=polished)
        assert len(qs) > 0
        assert np.all((qs >= lo - 1e-9) & (qs <= hi + 1e-9))


def home_cases():
    srs = srs_arms.general()
    up, fo = srs.upper_home, srs.forearm_home
    turned = rot([0.3, 0.2, 0.9], 0.4)
    return [
        ({"upper_home": np.zeros(3)}, "upper_home must have the length l_se"),
        ({"upper_home": 1.01 * up}, "upper_home must have the length l_se"),
        ({"upper_home": turned @ up},
         "upper_home must point from the shoulder pivot to the elbow axis at zero joint angles"),
        ({"upper_home": np.zeros(2)}, "upper_home must have shape (3,), got (2,)"),
        ({"forearm_home": np.zeros(3)}, "forearm_home must have the length l_ew"),
        ({"forearm_home": 0.9 * fo}, "forearm_home must have the length l_ew"),
        ({"forearm_home": turned @ fo},
         "forearm_home must point from the elbow to the wrist centre at zero joint angles"),
        # The first failing one decides.
        ({"upper_home": np.zeros(3), "forearm_home": np.zeros(3)},
         "upper_home must have the length l_se"),
    ]


def home_reading_calls(srs, T):
    """(function, keyword arguments) of every call that reads the home vectors."""
    chart_kw = general_kwargs(srs, T)
    chart_kw["ee_offset_local"] = chart_kw.pop("ee_offset")
    return [
        (native.srs_general_solve, general_kwargs(srs, T)),
        (native.srs_resolve_in_limits, resolve_kwargs(srs, T)),
        (native.srs_artifact_solve, artifact_kwargs(srs, T)),  # limits: the swivel search
        (native.srs_artifact_solve, artifact_kwargs(srs, T, general_path=True, respect_limits=0)),
        (native.srs_artifact_solve, artifact_kwargs(srs, T, polished=True)),
        (native.SrsCharts, dict(chart_kw, general_path=False)),
    ]


@pytest.mark.parametrize("change, message", home_cases())
def test_home_vectors_are_checked_where_they_are_used(change, message):
    srs = srs_arms.general()
    T = srs.fk(np.full(7, 0.3))
    for fn, kw in home_reading_calls(srs, T):
        kw.update(change)
        with pytest.raises(ValueError) as e:
            fn(**kw)
        assert str(e.value) == message


def test_home_vectors_are_ignored_where_nothing_uses_them():
    # The canonical solve has no home vectors; the full solve with the
    # canonical core needs them only for the search along the swivel, so
    # without limits or in wrap-only mode zero vectors change nothing.
    srs = srs_arms.iiwa()
    T = srs.fk(np.array([0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2]))
    for mode in (0, 2):
        good = artifact(srs, T, respect_limits=mode)
        zero = artifact(srs, T, respect_limits=mode, upper_home=np.zeros(3),
                        forearm_home=np.zeros(3))
        for a, b in zip(good, zero):
            assert np.array_equal(a, b)


@pytest.mark.parametrize("name", list(srs_arms.ARMS))
def test_consistent_home_vectors_leave_results_unchanged(name):
    # Slightly rounded vectors (1e-9) are still accepted and solve alike.
    srs = srs_arms.ARMS[name]()
    T = srs.fk(np.array([0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2]))
    a = artifact(srs, T, general_path=True)
    b = artifact(srs, T, general_path=True, upper_home=srs.upper_home * (1 + 1e-9))
    assert len(a[0]) == len(b[0]) > 0
    np.testing.assert_allclose(a[0], b[0], atol=1e-6)


def test_wrap_only_mode_never_searches_along_the_swivel():
    # Limits that no sample meets: the limits mode searches the swivel and
    # returns in-limit configurations; wrap-only keeps every core solution,
    # moved by whole turns only, and never searches.
    srs = srs_arms.iiwa()
    q = np.array([0.3, -0.7, 1.1, 1.4, -0.5, 0.9, 0.2])
    T = srs.fk(q)
    raw, _ = canonical_solve(srs, T)
    lo, hi = q - 0.05, q + 0.05
    has = np.ones(7, np.int32)
    limited, _, _ = artifact(srs, T, lo=lo, hi=hi, has_limits=has, allow_rescue=False)
    assert len(limited) > 0 and np.all((limited >= lo - 1e-9) & (limited <= hi + 1e-9))
    wrapped, _, refine = artifact(srs, T, lo=lo, hi=hi, has_limits=has, respect_limits=2,
                                  allow_rescue=False, enumerate_windings=False)
    assert len(wrapped) == len(raw) == 128 and not refine.any()
    assert all(contains(raw, x, 1e-12) for x in wrapped)
    assert not any(contains(wrapped, x, 1e-6) for x in limited)


def nonfinite_cases():
    return [
        ({"l_se": np.nan}, "l_se must be finite"),
        ({"l_ew": np.inf}, "l_ew must be finite"),
        ({"ee_offset": np.array([0.0, np.nan, 0.0])}, "ee_offset_local must be finite"),
        ({"shoulder_pivot": np.array([np.inf, 0.0, 0.0])}, "shoulder_pivot must be finite"),
        ({"r_post_wrist": np.full((3, 3), np.nan)}, "r_post_wrist must be finite"),
        ({"upper_home": np.array([np.nan, 0.0, 0.0])}, "upper_home must be finite"),
        ({"forearm_home": np.array([0.0, 0.0, -np.inf])}, "forearm_home must be finite"),
        # Shape checks and the target come first.
        ({"l_se": np.nan, "target": np.eye(3)}, "target must have shape (4, 4), got (3, 3)"),
    ]


@pytest.mark.parametrize("change, message", nonfinite_cases())
def test_non_finite_arm_constants_are_refused(change, message):
    srs = srs_arms.general()
    T = srs.fk(np.full(7, 0.3))
    calls = home_reading_calls(srs, T)
    if "upper_home" not in change and "forearm_home" not in change:
        kw = canonical_kwargs(srs, T)
        calls.append((native.srs_canonical_solve, kw))
    for fn, kw in calls:
        for k, v in change.items():
            # The charts name the tool offset ee_offset_local.
            kw["ee_offset_local" if k == "ee_offset" and "ee_offset_local" in kw else k] = v
        with pytest.raises(ValueError) as e:
            fn(**kw)
        assert str(e.value) == message, fn
