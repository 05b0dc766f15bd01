"""Husty-Pfurner solver: the test-side builder of its constants and the
module's stage probes."""

import numpy as np
import pytest

import _vemo_native as native
from arms import contains_mod_turns, multistart_batch, pose_error
from builders.hp import (HpArm, constraint_residual, industrial_offset_wrist, random_arm,
                         spherical_wrist_arm, study)
from child import run_child


def sigma_e(arm, T):
    return study(arm.solver_frame(T))


@pytest.mark.parametrize("rpv", [0, 1])
def test_builder_equations_vanish_only_at_true_configurations(rpv):
    rng = np.random.default_rng(40 + rpv)
    for _ in range(10):
        arm = random_arm(rng, rpv)
        q = rng.uniform(-3, 3, 6)
        assert constraint_residual(arm, q) < 1e-12, q
        # A wrong u does not satisfy the left rows.
        u, _ = arm.uw(q)
        P = study(arm.frame_after_joint3(q))
        wrong = (arm.t_u[..., 0] + (u + 0.2) * arm.t_u[..., 1]) @ P
        assert np.abs(wrong).max() > 1e-4


def eval2d(p, u, w):
    i = np.arange(p.shape[0])[:, None]
    j = np.arange(p.shape[1])[None, :]
    terms = p * u ** i * w ** j
    return terms.sum(), np.abs(terms).sum()


@pytest.mark.parametrize("rpv", [0, 1])
def test_compute_fg_vanishes_and_pencil_finds_u(rpv):
    rng = np.random.default_rng(50 + rpv)
    for _ in range(5):
        arm = random_arm(rng, rpv)
        q = rng.uniform(-2.8, 2.8, 6)
        u, w = arm.uw(q)
        se = sigma_e(arm, arm.fk(q))
        for drop in (7, 4):
            f, g = native.hp_compute_fg_test(arm.t_u, arm.t_w_pre, se, drop)
            assert f.shape == (9, 7) and g.shape == (6, 5)
            for p in (f, g):
                val, scale = eval2d(p, u, w)
                assert abs(val) <= 1e-9 * scale, (q, drop)
            roots = native.hp_pencil_roots_test(f, g)
            assert np.all(np.diff(roots) >= 0)
            assert np.min(np.abs(roots - u)) <= 1e-3 * (1 + abs(u)), (q, drop, u, roots)
            assert len(native.hp_pencil_roots_test(f, g, real_tol=0.1)) >= len(roots)


def test_compute_fg_default_drop_is_seven():
    arm = random_arm(np.random.default_rng(3))
    se = sigma_e(arm, arm.fk(np.full(6, 0.3)))
    f7, g7 = native.hp_compute_fg_test(arm.t_u, arm.t_w_pre, se, 7)
    f, g = native.hp_compute_fg_test(t_u=arm.t_u.tolist(), t_w_pre=arm.t_w_pre, sigma_e=se)
    assert np.array_equal(f, f7) and np.array_equal(g, g7)
    f0, _ = native.hp_compute_fg_test(arm.t_u, arm.t_w_pre, se, 0)
    assert f0.shape == (9, 7)


GOOD = dict(t_u=np.zeros((4, 8, 2)), t_w_pre=np.zeros((4, 8, 2)), sigma_e=np.eye(8)[0])


@pytest.mark.parametrize("change, message", [
    (dict(t_u=np.zeros((4, 8))), "t_u must have shape (4, 8, 2), got (4, 8)"),
    (dict(t_w_pre=np.zeros((8, 4, 2))), "t_w_pre must have shape (4, 8, 2), got (8, 4, 2)"),
    (dict(sigma_e=np.zeros(7)), "sigma_e must have shape (8,), got (7,)"),
    (dict(drop_idx=8), "drop_idx must be in [0, 8), got 8"),
    (dict(drop_idx=-1), "drop_idx must be in [0, 8), got -1"),
    # The first failing check in argument order is reported.
    (dict(t_u=np.zeros(3), sigma_e=np.zeros(2)), "t_u must have shape"),
])
def test_compute_fg_argument_checks(change, message):
    with pytest.raises(ValueError) as e:
        native.hp_compute_fg_test(**{**GOOD, **change})
    assert str(e.value).startswith(message)


def test_pencil_argument_checks_and_empty_result():
    with pytest.raises(ValueError, match=r"^f must have shape \(9, 7\), got \(7, 9\)"):
        native.hp_pencil_roots_test(np.zeros((7, 9)), np.zeros((6, 5)))
    with pytest.raises(ValueError, match=r"^g must have shape \(6, 5\), got \(6,\)"):
        native.hp_pencil_roots_test(np.zeros((9, 7)), np.zeros(6))
    # f = w^6 + 1 and g = w^4 + 2 have no common root for any u.
    f = np.zeros((9, 7))
    f[0, 6] = f[0, 0] = 1
    g = np.zeros((6, 5))
    g[0, 4] = 1
    g[0, 0] = 2
    r = native.hp_pencil_roots_test(f, g)
    assert r.shape == (0,) and r.dtype == np.float64


def random_config(arm, rng, span=2.8):
    """q whose DH angles lie in [-span, span] (bounded tangent half-angles)."""
    return rng.uniform(-span, span, 6) - arm.theta_offset


def full_solve(arm, T, **kw):
    return native.hp_artifact_solve_test(*arm.arm.args(), *arm.hp_args(), T, **kw)


@pytest.mark.parametrize("rpv", [0, 1])
def test_full_solve_round_trip(rpv):
    rng = np.random.default_rng(60 + rpv)
    for _ in range(4):
        arm = random_arm(rng, rpv)
        for _ in range(3):
            q = random_config(arm, rng)
            T = arm.fk(q)
            qs, res = full_solve(arm, T)
            assert qs.shape[1] == 6 and res.shape == (len(qs),)
            assert contains_mod_turns(qs, q, 1e-6), q
            for x, r in zip(qs, res):
                assert pose_error(arm.fk(x), T) <= 1e-7
                assert abs(pose_error(arm.fk(x), T) - r) <= 1e-12


def test_full_solve_finds_what_multistart_finds():
    rng = np.random.default_rng(70)
    arm = random_arm(rng, 0)
    T = arm.fk(random_config(arm, rng, 2.5))
    qs, _ = full_solve(arm, T)
    found = multistart_batch(arm.arm, T, starts=60)
    assert found
    for f in found:
        assert contains_mod_turns(qs, f, 1e-5), f


def test_full_solve_options_and_empty_result():
    rng = np.random.default_rng(71)
    arm = random_arm(rng, 1)
    T = arm.fk(random_config(arm, rng))
    a = full_solve(arm, T, allow_refinement=False)
    b = full_solve(arm, T, allow_refinement=True)
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    far = T.copy()
    far[:3, 3] += 100.0
    qs, res = full_solve(arm, far)
    assert qs.shape == (0, 6) and res.shape == (0,)


def test_full_solve_argument_checks():
    arm = random_arm(np.random.default_rng(72))
    T = arm.fk(np.zeros(6))
    args = list(arm.arm.args()) + list(arm.hp_args()) + [T]
    cases = [
        (15, 8, "drop_idx must be in [0, 8), got 8"),
        (10, np.eye(3), "t_pre_inv must have shape (4, 4), got (3, 3)"),
        (9, np.zeros(5), "theta_offset must have shape (6,), got (5,)"),
        (8, np.zeros(5), "dh_d must have shape (4,), got (5,)"),
        (16, np.full((4, 4), np.nan), "target must be finite"),
        (0, np.zeros((5, 3)), "axes must have shape (6, 3), got (5, 3)"),
    ]
    for index, value, message in cases:
        bad = list(args)
        bad[index] = value
        with pytest.raises(ValueError) as e:
            native.hp_artifact_solve_test(*bad)
        assert str(e.value).startswith(message)
    # The transforms are checked before drop_idx.
    bad = list(args)
    bad[13] = np.eye(2)
    bad[15] = 8
    with pytest.raises(ValueError, match="^t_joint6_offset_inv must have shape"):
        native.hp_artifact_solve_test(*bad)


@pytest.mark.parametrize("rpv", [0, 1])
def test_stage_probes_recover_the_configuration(rpv):
    rng = np.random.default_rng(80 + rpv)
    arm = random_arm(rng, rpv)
    for _ in range(4):
        q = random_config(arm, rng)
        u, w = arm.uw(q)
        se = sigma_e(arm, arm.fk(q))
        v_true = np.tan(arm.theta(q) / 2)
        v = native.hp_back_substitute_test(arm.t_u, arm.t_w_pre, se, u, w, arm.dh_a, arm.dh_l,
                                           arm.dh_d, rpv)
        assert v.shape == (6,)
        assert np.allclose(v, v_true, rtol=1e-7, atol=1e-7), (q, v, v_true)
        pairs = native.hp_eliminate_uw_pairs_test(arm.t_u, arm.t_w_pre, se)
        assert pairs.shape[1] == 2
        assert np.any(np.all(np.abs(pairs - [u, w]) <= 1e-6 * (1 + np.abs([u, w])), axis=1))
        tuples = native.hp_solve_ik_test(arm.t_u, arm.t_w_pre, se, arm.dh_a, arm.dh_l, arm.dh_d,
                                         rpv)
        assert tuples.shape == (len(pairs), 6)
        assert np.any(np.all(np.abs(tuples - v_true) <= 1e-6 * (1 + np.abs(v_true)), axis=1))


def test_stage_probe_argument_checks_and_empty_pairs():
    arm = random_arm(np.random.default_rng(90))
    se = np.eye(8)[0]
    dh = (arm.dh_a, arm.dh_l, arm.dh_d)
    for drop in (-1, 8):
        with pytest.raises(ValueError, match=r"^drop_idx must be in \[0, 8\)"):
            native.hp_back_substitute_test(arm.t_u, arm.t_w_pre, se, 0.1, 0.2, *dh, 0, drop)
    for drop in (0, 7):
        assert native.hp_back_substitute_test(arm.t_u, arm.t_w_pre, se, 0.1, 0.2, *dh, 0,
                                              drop).shape == (6,)
    with pytest.raises(ValueError, match=r"^dh_l must have shape \(5,\), got \(4,\)"):
        native.hp_solve_ik_test(arm.t_u, arm.t_w_pre, se, arm.dh_a, np.zeros(4), arm.dh_d, 0)
    with pytest.raises(ValueError, match=r"^sigma_e must have shape \(8,\)"):
        native.hp_eliminate_uw_pairs_test(arm.t_u, arm.t_w_pre, np.zeros(9))
    # All-zero constraint rows cannot describe an arm: refused, not solved.
    z = np.zeros((4, 8, 2))
    with pytest.raises(ValueError, match="^t_u must not be all zero"):
        native.hp_eliminate_uw_pairs_test(z, z, se)
    with pytest.raises(ValueError, match="^t_u must not be all zero"):
        native.hp_solve_ik_test(z, z, se, *dh, 0)


# ---------------------------------------------------------------------------
# Agreement with the Raghavan-Roth full solve on the same arms and poses
# ---------------------------------------------------------------------------

RR_KEYS = ("alpha", "a", "d", "theta_offset", "t_pre_inv", "t_post_inv", "linearity_joint",
           "left_bilinear", "right_bilinear", "drop_joint", "p_sin", "p_cos", "mono_factors",
           "po_rc", "po_mono", "po_coeff", "q_rc", "q_mono", "q_coeff")


def rr_solve(arm, T):
    """general_6r_tensor_solve of the same arm, its equations from the
    Raghavan-Roth builder (same DH convention, base and tool frames)."""
    from builders.rr import RrArm
    if not hasattr(arm, "_rr"):
        arm._rr = RrArm(arm.alpha, arm.a, arm.d, arm.theta_offset, arm.t_pre, arm.t_post).args()
    a = arm._rr
    (qs,) = native.general_6r_tensor_solve(*arm.arm.args(), *[a[k] for k in RR_KEYS], T)
    return qs


@pytest.mark.parametrize("rpv", [0, 1])
def test_full_solve_agrees_with_raghavan_roth(rpv):
    rng = np.random.default_rng(80 + rpv)
    for _ in range(3):
        arm = random_arm(rng, rpv)
        for _ in range(4):
            q = random_config(arm, rng)
            T = arm.fk(q)
            hp, _ = full_solve(arm, T)
            rr = rr_solve(arm, T)
            assert contains_mod_turns(rr, q, 1e-6), q
            assert len(hp) == len(rr), (q.tolist(), len(hp), len(rr))
            for x in hp:
                assert contains_mod_turns(rr, x, 1e-6), (q.tolist(), x.tolist())


def shared_angle_pair(arm, qa, qb, joint):
    """qa and qb moved by minimum-norm Gauss-Newton steps (numerical Jacobian)
    until both reach one pose and share the angle of `joint`; with the final
    residual."""
    def residual(z):
        gap = np.remainder(z[joint] - z[6 + joint] + np.pi, 2 * np.pi) - np.pi
        return np.concatenate([(arm.fk(z[:6]) - arm.fk(z[6:]))[:3].ravel(), [gap]])
    z = np.concatenate([qa, qb])
    for _ in range(60):
        f = residual(z)
        if np.linalg.norm(f) < 1e-14:
            break
        J = np.stack([(residual(z + h) - residual(z - h)) / 2e-7 for h in np.eye(12) * 1e-7], 1)
        z = z - np.linalg.lstsq(J, f, rcond=1e-10)[0]
    return z[:6], z[6:], np.linalg.norm(residual(z))


def test_two_solutions_sharing_joint_one():
    # The Husty-Pfurner solve takes one w for each u (the half-angle tangent
    # of joint 1): when two solutions share the angle of joint 1 it may
    # return only one of them, while the Raghavan-Roth solve returns both.
    # Everything the Husty-Pfurner solve returns is still a Raghavan-Roth
    # solution.
    rng = np.random.default_rng(90)
    cases = 0
    while cases < 3:
        arm = random_arm(rng, 0)
        sols = rr_solve(arm, arm.fk(random_config(arm, rng)))
        pairs = [(abs(np.remainder(x[0] - y[0] + np.pi, 2 * np.pi) - np.pi), i, j)
                 for i, x in enumerate(sols) for j, y in enumerate(sols) if i < j]
        if not pairs:
            continue
        _, i, j = min(pairs)
        qa, qb, r = shared_angle_pair(arm, sols[i], sols[j], 0)
        if r > 1e-12 or not np.abs(np.remainder(qa - qb + np.pi, 2 * np.pi) - np.pi).max() > 0.1:
            continue  # the pair collapsed into one configuration
        cases += 1
        T = arm.fk(qa)
        hp, _ = full_solve(arm, T)
        rr = rr_solve(arm, T)
        assert contains_mod_turns(rr, qa, 1e-6) and contains_mod_turns(rr, qb, 1e-6)
        assert contains_mod_turns(hp, qa, 1e-6) or contains_mod_turns(hp, qb, 1e-6)
        assert len(hp) >= len(rr) - 1
        for x in hp:
            assert contains_mod_turns(rr, x, 1e-6), x


# ---------------------------------------------------------------------------
# Arms the method cannot solve: a geometry error, never a silent subset
# ---------------------------------------------------------------------------

SIXTY_DEGREE_WRIST = dict(alpha=(np.pi / 2, np.pi, np.pi / 2, np.pi / 3, np.pi / 3, np.pi),
                          a=(0, 0.29, 0, 0, 0, 0),
                          d=(0.2755, 0, -0.007, -0.1661, -0.0856, -0.2028),
                          theta_offset=(0, -np.pi / 2, np.pi / 2, 0, np.pi, -np.pi / 2))


def nearly(alpha_eps=0.0, a4=0.0):
    """The industrial layout with joints 2 and 3 tilted by alpha_eps and the
    wrist axes 4 and 5 pushed apart by a4 (w on joint 6)."""
    g = dict(alpha=(-np.pi / 2, alpha_eps, -np.pi / 2, np.pi / 2, -np.pi / 2, 0.0),
             a=(0.15, 0.6, 0.12, a4, 0.0, 0.0), d=(0.45, 0.0, 0.0, 0.65, 0.09, 0.1),
             theta_offset=(0.0, -np.pi / 2, 0.0, 0.0, 0.0, 0.0))
    return HpArm(g["alpha"], g["a"], g["d"], g["theta_offset"], right_parametric_var=0)


GEOMETRY_CASES = [
    ("industrial, w joint 6", lambda: industrial_offset_wrist(0),
     "joints 2 and 3 have parallel axes"),
    ("industrial, w joint 4", lambda: industrial_offset_wrist(1),
     "joints 2 and 3 have parallel axes"),
    ("spherical wrist, w joint 6", lambda: spherical_wrist_arm(np.random.default_rng(1), 0),
     "the axes of joints 4 and 5 meet"),
    ("spherical wrist, w joint 4", lambda: spherical_wrist_arm(np.random.default_rng(2), 1),
     "the axes of joints 5 and 6 meet"),
    ("60-degree wrist", lambda: HpArm(*SIXTY_DEGREE_WRIST.values()),
     "joints 2 and 3 have parallel axes"),
    ("skew shoulder, parallel wrist 4-5", lambda: HpArm(
        (-np.pi / 2, 0.4, -np.pi / 2, 0.0, -np.pi / 2, 0.0), (0.15, 0.6, 0.12, 0.05, 0.0, 0.0),
        (0.45, 0.0, 0.0, 0.65, 0.09, 0.1)), "joints 4 and 5 have parallel axes"),
]


@pytest.mark.parametrize("name,make,cause", GEOMETRY_CASES, ids=[c[0] for c in GEOMETRY_CASES])
def test_geometry_error_instead_of_silent_subset(name, make, cause):
    arm = make()
    rng = np.random.default_rng(7)
    q = random_config(arm, rng, 2.5)
    T = arm.fk(q)
    se = sigma_e(arm, T)
    message = "^HP geometry: " + cause
    with pytest.raises(ValueError, match=message):
        full_solve(arm, T)
    with pytest.raises(ValueError, match=message):
        native.hp_solve_ik_test(arm.t_u, arm.t_w_pre, se, arm.dh_a, arm.dh_l, arm.dh_d,
                                arm.right_parametric_var)
    # This probe takes no right parametric joint (w on joint 6), so only the
    # kind of error is fixed.
    with pytest.raises(ValueError, match="^HP geometry: "):
        native.hp_eliminate_uw_pairs_test(arm.t_u, arm.t_w_pre, se)
    # The stage probes that do no elimination still run.
    f, g = native.hp_compute_fg_test(arm.t_u, arm.t_w_pre, se)
    assert f.shape == (9, 7)


@pytest.mark.parametrize("eps", [1e-6, 1e-4])
def test_nearly_degenerate_arms_raise_too(eps):
    # So close to parallel and meeting axes the elimination loses most
    # solutions: refused like the exact layout.
    arm = nearly(eps, eps)
    T = arm.fk(np.full(6, 0.4))
    with pytest.raises(ValueError, match="^HP geometry: joints 2 and 3 have parallel axes"):
        full_solve(arm, T)


@pytest.mark.parametrize("eps", [0.03, 0.1])
def test_nearly_degenerate_arms_are_solved_completely(eps):
    # Tilting the parallel pair and separating the meeting pair by eps makes
    # the arm general again: no error, and every multi-start solution found.
    arm = nearly(eps, eps)
    rng = np.random.default_rng(int(1 / eps))
    q = random_config(arm, rng, 2.5)
    T = arm.fk(q)
    qs, _ = full_solve(arm, T)
    assert contains_mod_turns(qs, q, 1e-6), q
    for f in multistart_batch(arm.arm, T, starts=40):
        assert contains_mod_turns(qs, f, 1e-5), f


# ---------------------------------------------------------------------------
# Joint 1 or joint 3 near a half turn (|u| large)
# ---------------------------------------------------------------------------

def explained(missing, sols, arm, u_limit):
    """A solution the method may miss: its u beyond what the pencil resolves,
    or another solution with the same u (one w per u)."""
    u = np.tan(arm.theta(missing)[0] / 2)
    if abs(u) > u_limit:
        return True
    for y in sols:
        if not same_q(y, missing):
            uy = np.tan(arm.theta(y)[0] / 2)
            if abs(uy - u) <= 1e-4 * (1 + abs(u)):
                return True
    return False


def same_q(a, b, tol=1e-6):
    return contains_mod_turns([a], b, tol)


@pytest.mark.parametrize("joint", [0, 2])
def test_joint_near_half_turn_loses_only_explained_solutions(joint):
    rng = np.random.default_rng(100 + joint)
    for k in range(6):
        arm = random_arm(rng, k % 2) if k % 3 else spherical_wrist_arm(rng, k % 2)
        for gap in (1e-2, 1e-4, 1e-6, 1e-9):
            q = random_config(arm, rng, 2.5)
            q[joint] = np.pi * rng.choice([-1, 1]) - rng.choice([-1, 1]) * gap - arm.theta_offset[joint]
            T = arm.fk(q)
            try:
                hp, _ = full_solve(arm, T)
            except ValueError as e:
                assert str(e).startswith("HP geometry: ")
                continue
            oracle = list(rr_solve(arm, T))
            if not contains_mod_turns(oracle, q, 1e-6):
                oracle.append(q)
            for x in hp:
                assert pose_error(arm.fk(x), T) <= 1e-7
            for x in oracle:
                if not contains_mod_turns(hp, x, 1e-5):
                    assert explained(x, oracle, arm, 1e4), (k, gap, x.tolist())


# ---------------------------------------------------------------------------
# Bad constants and absurd targets: an error or an empty result at once
# ---------------------------------------------------------------------------

HOSTILE_PRELUDE = """
import numpy as np
import _vemo_native as native
from builders.hp import random_arm, study
arm = random_arm(np.random.default_rng(72))
T = arm.fk(np.full(6, 0.3))
se = study(arm.solver_frame(T))
chain = arm.arm.args()
(t_u, t_w_pre, dh_a, dh_l, dh_d, off, pre, post, zd1, j6, rpv, drop) = arm.hp_args()
def far(d):
    F = T.copy()
    F[:3, 3] += d
    return F
def full(t_u=t_u, t_w_pre=t_w_pre, target=T):
    return native.hp_artifact_solve_test(*chain, t_u, t_w_pre, dh_a, dh_l, dh_d, off, pre, post,
                                         zd1, j6, rpv, drop, target)[0]
nan_t_u = t_u.copy(); nan_t_u[1, 2, 0] = np.nan
try:
    r = CALL
    print("EMPTY" if len(r) == 0 else "FOUND %d" % len(r))
except ValueError as e:
    print("ValueError:", e)
"""

HOSTILE_CASES = [
    ("target 1e3 away", "full(target=far(1e3))", "EMPTY"),
    ("target 1e70 away", "full(target=far(1e70))", "EMPTY"),
    ("target 1e100 away", "full(target=far(1e100))", "EMPTY"),
    ("t_w_pre of 1e300", "full(t_w_pre=t_w_pre * 1e300)",
     "ValueError: t_w_pre entries must not exceed 1e20 in magnitude"),
    ("eliminate with NaN t_u", "native.hp_eliminate_uw_pairs_test(nan_t_u, t_w_pre, se)",
     "ValueError: t_u must be finite (no NaN or inf)"),
    ("solve_ik with zero t_u",
     "native.hp_solve_ik_test(0 * t_u, t_w_pre, se, dh_a, dh_l, dh_d, rpv)",
     "ValueError: t_u must not be all zero"),
    ("full solve with inf dh_d", "native.hp_artifact_solve_test(*chain, t_u, t_w_pre, dh_a, dh_l,"
     " dh_d + np.inf, off, pre, post, zd1, j6, rpv, drop, T)[0]",
     "ValueError: dh_d must be finite (no NaN or inf)"),
    ("full solve with NaN t_pre_inv", "native.hp_artifact_solve_test(*chain, t_u, t_w_pre, dh_a,"
     " dh_l, dh_d, off, pre * np.nan, post, zd1, j6, rpv, drop, T)[0]",
     "ValueError: t_pre_inv must be finite (no NaN or inf)"),
    ("valid call still solves", "full()", "FOUND"),
]


@pytest.mark.parametrize("name,call,expected", HOSTILE_CASES, ids=[c[0] for c in HOSTILE_CASES])
def test_hostile_inputs_fail_fast_in_a_child(name, call, expected):
    r = run_child(HOSTILE_PRELUDE.replace("CALL", call), timeout=5.0)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(expected), r.stdout


def test_valid_constants_keep_solving_after_the_checks():
    # The entry checks accept the builder's constants unchanged, also
    # rescaled by 1e10 (still far from overflowing).
    rng = np.random.default_rng(73)
    arm = random_arm(rng, 1)
    q = random_config(arm, rng)
    T = arm.fk(q)
    qs, _ = full_solve(arm, T)
    args = list(arm.hp_args())
    args[0] = args[0] * 1e10
    big, _ = native.hp_artifact_solve_test(*arm.arm.args(), *args, T)
    assert contains_mod_turns(qs, q, 1e-6) and contains_mod_turns(big, q, 1e-6)
