"""SRS entry points: the closed-form solves of shoulder-elbow-wrist arms,
checked with the NumPy forward kinematics of the test-side arms."""

import numpy as np
import pytest

import _vemo_native as native
from arms import pose_error, same_mod_turns
from builders import srs as srs_arms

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
