"""spherical_shoulder_artifact_solve: the full solve of a seven-joint arm
with a spherical shoulder, from builder coefficients."""

import numpy as np
import pytest

import _vemo_native as native
from arms import contains_mod_turns, pose_error, rot
from builders.spherical_shoulder import ARMS, coef_of

NO_LIMITS = (np.zeros(7), np.zeros(7), np.zeros(7, np.int32))


def elbow_reaches_all_round(arm, T):
    """True when the elbow closes at every angle of joint 7: the distance from
    the shoulder centre (offset 0) to the centre of joints 4 and 5 (where the
    target puts it for that angle) lies strictly inside the range the elbow
    spans."""
    spans = [np.linalg.norm(arm.offsets[3] + rot(arm.axes[3], th) @ arm.offsets[4])
             for th in np.linspace(-np.pi, np.pi, 721)]
    tool_inv = np.linalg.inv(arm.tool)
    for t in np.linspace(-np.pi, np.pi, 90):
        p = tool_inv[:3, :3] @ (rot(arm.axes[6], -t) @ -arm.offsets[6]) + tool_inv[:3, 3]
        d = np.linalg.norm(T[:3, :3] @ p + T[:3, 3] - arm.offsets[0])
        if not min(spans) + 1e-3 < d < max(spans) - 1e-3:
            return False
    return True


def sampled_q(rng, arm):
    """A configuration whose joint 7 is one of the core's 16 samples, for a
    target the elbow reaches at every angle of joint 7 (so that the core
    samples the whole circle)."""
    while True:
        q = rng.uniform(-np.pi, np.pi, 7)
        q[6] = -np.pi + rng.integers(0, 15) * 2 * np.pi / 15
        if elbow_reaches_all_round(arm, arm.fk(q)):
            return q


def solve(arm, T, limits=NO_LIMITS, **kw):
    kw.setdefault("q_seed", np.zeros(7))
    return native.spherical_shoulder_artifact_solve(*arm.chain(), coef_of(arm), *limits, T, **kw)


@pytest.mark.parametrize("name", sorted(ARMS))
@pytest.mark.parametrize("polished", [False, True])
def test_round_trip(name, polished):
    arm = ARMS[name]()
    rng = np.random.default_rng(5)
    for _ in range(4):
        q = sampled_q(rng, arm)
        T = arm.fk(q)
        qs, resids, refine = solve(arm, T, respect_limits=False, polished=polished)
        assert qs.dtype == np.float64 and resids.dtype == np.float64 and refine.dtype == np.int32
        assert qs.shape == (len(resids), 7) and refine.shape == (len(resids),)
        for x, r in zip(qs, resids):
            assert pose_error(arm.fk(x), T) <= 1e-9
            assert abs(pose_error(arm.fk(x), T) - r) <= 1e-12
        assert np.all(refine == (1 if polished else 0))
        assert contains_mod_turns(qs, q, 1e-8)


def test_limits_and_seed_from_python():
    arm = ARMS["offset_wrist"]()
    q = np.array([0.3, -0.6, 0.9, 1.2, -0.5, 0.7, 0.8])
    T = arm.fk(q)
    lo = q - 0.4
    hi = q + 0.4
    lo[6], hi[6] = 0.7, 0.95  # between two of the core's samples
    qs, _, _ = solve(arm, T, (lo, hi, np.ones(7, np.int32)), allow_rescue=False)
    assert len(qs) > 0
    assert np.all(qs >= lo - 1e-9) and np.all(qs <= hi + 1e-9)
    one = solve(arm, T, has_seed=True, q_seed=q + 0.01, max_solutions=1, respect_limits=False)
    assert one[0].shape == (1, 7) and one[2][0] == 1
    assert np.max(np.abs(one[0][0] - q)) < 0.05


def test_unreachable_target_gives_empty_arrays():
    arm = ARMS["spherical_wrist"]()
    T = np.eye(4)
    T[0, 3] = 20.0
    qs, resids, refine = solve(arm, T)
    assert qs.shape == (0, 7) and resids.shape == (0,) and refine.shape == (0,)


def test_argument_checks_in_order():
    arm = ARMS["spherical_wrist"]()
    axes, t_left, t_right, types = arm.chain()
    coef = coef_of(arm)
    T = arm.fk(np.zeros(7))
    lo, hi, has = NO_LIMITS

    def call(**over):
        a = dict(axes=axes, t_left=t_left, t_right=t_right, types=types, coef=coef, lo=lo, hi=hi,
                 has_limits=has, target=T, q_seed=np.zeros(7))
        a.update(over)
        return native.spherical_shoulder_artifact_solve(**a)

    with pytest.raises(ValueError, match=r"^coef must have shape \(3, 48\), got \(48, 3\)$"):
        call(coef=coef.T)
    # Chain constants come first, then coef, limits, options and the target.
    with pytest.raises(ValueError, match="^axes must have shape"):
        call(axes=axes[:6], coef=coef.T)
    with pytest.raises(ValueError, match="^coef must have shape"):
        call(coef=coef[:, :47], lo=np.zeros(6))
    with pytest.raises(ValueError, match="^lo must have shape"):
        call(lo=np.zeros(6), target=np.full((4, 4), np.nan))
    with pytest.raises(ValueError, match="^target must"):
        call(target=np.full((4, 4), np.nan))
    with pytest.raises(TypeError):
        native.spherical_shoulder_artifact_solve(axes, t_left, t_right, types, coef, lo, hi, has, T)


@pytest.mark.parametrize("what, edit, message", [
    ("nan", lambda c: c.__setitem__((0, 9), np.nan), r"^coef must be finite \(no NaN or inf\)$"),
    ("inf", lambda c: c.__setitem__((2, 40), -np.inf), r"^coef must be finite \(no NaN or inf\)$"),
    ("zero", lambda c: c.__imul__(0.0), r"^coef must not be all zero$"),
    ("huge", lambda c: c.__setitem__((1, 20), 1e300), r"^coef entries must be at most 1e150 in magnitude, got 1e\+300$"),
])
def test_coefficients_that_cannot_describe_an_arm(what, edit, message):
    arm = ARMS["spherical_wrist"]()
    coef = coef_of(arm)
    edit(coef)
    T = arm.fk(np.zeros(7))
    with pytest.raises(ValueError, match=message):
        solve_coef(arm, coef, T)
    # Checked after every existing check: a bad target is reported first.
    with pytest.raises(ValueError, match="^target must"):
        solve_coef(arm, coef, np.full((4, 4), np.nan))


def solve_coef(arm, coef, T, **kw):
    kw.setdefault("q_seed", np.zeros(7))
    return native.spherical_shoulder_artifact_solve(*arm.chain(), coef, *NO_LIMITS, T, **kw)


def test_no_two_rows_are_the_same_configuration():
    q = np.array([0.3, -0.6, 0.9, 1.2, -0.5, 0.7, 0.8])
    for name in sorted(ARMS):
        arm = ARMS[name]()
        T = arm.fk(q)
        lims = [NO_LIMITS, (np.full(7, -np.pi), np.full(7, np.pi), np.ones(7, np.int32))]
        for limits in lims:
            for polished in (False, True):
                qs, _, _ = solve(arm, T, limits, polished=polished, enumerate_windings=False)
                assert len(qs) > 0
                for i in range(len(qs)):
                    for j in range(i):
                        d = np.remainder(qs[i] - qs[j] + np.pi, 2 * np.pi) - np.pi
                        assert np.max(np.abs(d)) > 1e-6, (name, polished, i, j)


def test_folded_elbow_returns_verified_rows_in_a_child():
    # The equal-link arm with the elbow folded back puts the wrist centre on the
    # shoulder; a valid call must return its rows quickly, never raise.
    code = """
import numpy as np
import _vemo_native as native
from arms import pose_error
from builders.spherical_shoulder import ARMS, coef_of
arm = ARMS["spherical_wrist"]()
coef = coef_of(arm)
rng = np.random.default_rng(4)
lo, hi = np.full(7, -2.9), np.full(7, 2.9)
for k in range(20):
    q = rng.uniform(-2.8, 2.8, 7)
    q[3] = np.pi if k % 2 else -np.pi
    T = arm.fk(q)
    for polished in (False, True):
        qs, r, _ = native.spherical_shoulder_artifact_solve(
            *arm.chain(), coef, lo, hi, np.ones(7, np.int32), T, q_seed=np.zeros(7),
            polished=polished)
        for x in qs:
            assert pose_error(arm.fk(x), T) <= 1e-8
            assert np.all(x >= lo - 1e-9) and np.all(x <= hi + 1e-9)
print("ok")
"""
    from child import run_child
    out = run_child(code, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr
