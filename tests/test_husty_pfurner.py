"""Husty-Pfurner solver: the test-side builder of its constants and the
module's stage probes."""

import numpy as np
import pytest

import _vemo_native as native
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
