"""Husty-Pfurner solver: the test-side builder of its constants and the
module's stage probes."""

import numpy as np
import pytest

import _vemo_native as native
from arms import contains_mod_turns, multistart_solve, pose_error
from builders.hp import constraint_residual, random_arm, study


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
    found = multistart_solve(arm.arm, T, starts=60)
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
    # All-zero constraint rows: every Cramer block is singular, nothing is kept.
    z = np.zeros((4, 8, 2))
    assert native.hp_eliminate_uw_pairs_test(z, z, se).shape == (0, 2)
    assert native.hp_solve_ik_test(z, z, se, *dh, 0).shape == (0, 6)
