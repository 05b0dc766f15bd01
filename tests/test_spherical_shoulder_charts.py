"""SphericalShoulderCharts: the charts of a spherical-shoulder arm's
self-motion, from builder coefficients."""

import numpy as np
import pytest

import _vemo_native as native
from arms import pose_error
from builders.spherical_shoulder import ARMS, coef_of


def charts(arm, T, **kw):
    return native.SphericalShoulderCharts(*arm.chain(), coef_of(arm), T, **kw)


def target(arm, seed):
    rng = np.random.default_rng(seed)
    q = rng.uniform(-np.pi, np.pi, 7)
    return q, arm.fk(q)


@pytest.mark.parametrize("name", sorted(ARMS))
def test_charts_reach_the_target_and_locate_round_trips(name):
    arm = ARMS[name]()
    q0, T = target(arm, 3)
    ch = charts(arm, T)
    n = len(ch)
    assert n == 8 * len(ch.arcs) and n > 0
    assert ch.arcs.shape == (n // 8, 2)
    assert np.all(ch.arcs[:, 0] <= ch.arcs[:, 1])
    labels = ch.labels
    assert labels.dtype == np.int32 and labels.shape == (n, 4)
    i = np.arange(n)
    assert np.array_equal(labels, np.stack([(i >> 2) & 1, (i >> 1) & 1, i & 1, i >> 3], 1))

    k, t, dist = ch.locate(q0, 1e-8)
    assert k >= 0 and t == pytest.approx(np.remainder(q0[6] + np.pi, 2 * np.pi) - np.pi)
    assert dist <= 1e-8
    checked = 0
    for chart in range(n):
        dom = ch.domain(chart)
        assert dom.shape[1] == 2
        assert ch.nonempty(chart) == (len(dom) > 0)
        for lo, hi in dom:
            ts = np.linspace(lo, hi, 5)
            qs = ch.q(chart, ts)
            assert qs.shape == (5, 7) and np.array_equal(qs[:, 6], ts)
            for j, (x, tx) in enumerate(zip(qs, ts)):
                # At the domain ends a closed form turns least-squares within
                # the feasibility tolerance.
                assert pose_error(arm.fk(x), T) <= (1e-7 if j in (0, 4) else 1e-9)
                found, t_found, d = ch.locate(x, 1e-9)
                assert 0 <= found <= chart and abs(np.remainder(t_found - tx + np.pi, 2 * np.pi) - np.pi) <= 1e-12 and d <= 1e-9
                x_turned = x.copy()
                x_turned[6] += 2 * np.pi
                assert ch.locate(x_turned, 1e-9)[0] == found
                checked += 1
            tan = ch.tangent(chart, ts[1:-1])
            ok = ~np.isnan(tan[:, 0])
            assert np.all(tan[ok, 6] == 1.0)
    assert checked >= 20


def test_outside_the_arcs_q_is_nan_but_slot_eval_still_answers():
    arm = ARMS["offset_wrist"]()
    rng = np.random.default_rng(8)
    for _ in range(50):
        q = rng.uniform(-np.pi, np.pi, 7)
        ch = charts(arm, arm.fk(q))
        if len(ch) == 8 and ch.arcs[0, 1] - ch.arcs[0, 0] < 6.0:
            break
    else:
        pytest.fail("no target with a partial elbow range")
    lo, hi = ch.arcs[0]
    ts = np.array([hi + 0.05, lo - 0.05, 0.5 * (lo + hi)])
    qs = ch.q(0, ts)
    assert np.all(np.isnan(qs[:2])) and np.all(np.isnan(ch.tangent(0, ts)[:2]))
    vecs, valid = ch.slot_eval(ts)
    assert vecs.shape == (8, 3, 7) and vecs.dtype == np.float64
    assert valid.shape == (8, 3) and valid.dtype == np.bool_
    assert np.all(np.isfinite(vecs[:, :2, :6]))
    assert np.array_equal(vecs[:, :, 6], np.tile(ts, (8, 1)))
    if not np.isnan(qs[2, 0]):
        assert valid[0, 2] and np.array_equal(vecs[0, 2], qs[2])


def test_in_limits_intervals_and_contacts():
    arm = ARMS["spherical_wrist"]()
    q0, T = target(arm, 4)
    ch = charts(arm, T)
    k, t0, _ = ch.locate(q0, 1e-8)
    wide = ch.in_limits(k, np.full(7, -np.pi), np.full(7, np.pi))
    dom = ch.domain(k)
    assert np.allclose(wide, dom[dom[:, 1] - dom[:, 0] > 1e-9], atol=1e-12)
    lo, hi = q0 - 0.3, q0 + 0.3
    lo[6], hi[6] = t0 - 0.2, t0 + 0.2
    ivs = ch.in_limits(k, lo, hi)
    assert len(ivs) > 0 and np.any((ivs[:, 0] <= t0) & (t0 <= ivs[:, 1]))
    for a, b in ivs:
        for x in ch.q(k, np.linspace(a, b, 5)):
            # Inside the limits modulo whole turns.
            off = np.remainder(x - 0.5 * (lo + hi) + np.pi, 2 * np.pi) - np.pi
            assert np.all(np.abs(off) <= 0.5 * (hi - lo) + 1e-7)


def test_argument_checks_and_messages():
    arm = ARMS["spherical_wrist"]()
    axes, t_left, t_right, types = arm.chain()
    coef = coef_of(arm)
    T = arm.fk(np.zeros(7))
    with pytest.raises(ValueError, match=r"^coef must have shape \(3, 48\), got \(48, 3\)$"):
        native.SphericalShoulderCharts(axes, t_left, t_right, types, coef.T, T)
    # The chain comes first, then coef, then the target.
    with pytest.raises(ValueError, match="^axes must have shape"):
        native.SphericalShoulderCharts(axes[:6], t_left, t_right, types, coef.T, T)
    with pytest.raises(ValueError, match="^coef must have shape"):
        native.SphericalShoulderCharts(axes, t_left, t_right, types, coef.T, np.full((4, 4), np.nan))
    with pytest.raises(ValueError, match="^target must"):
        native.SphericalShoulderCharts(axes, t_left, t_right, types, coef, np.full((4, 4), np.nan))
    ch = native.SphericalShoulderCharts(axes=axes, t_left=t_left, t_right=t_right, types=types,
                                        coef=coef, target=T, feasibility=1e-9, degeneracy=1e-12)
    n = len(ch)
    with pytest.raises(ValueError, match=rf"^chart must be in \[0, {n}\), got {n}$"):
        ch.q(n, np.zeros(1))
    with pytest.raises(ValueError, match=r"^chart must be in \[0, \d+\), got -1$"):
        ch.domain(-1)
    for method in (ch.nonempty, ch.domain):
        with pytest.raises(ValueError, match="^chart must be in"):
            method(n)
    with pytest.raises(ValueError, match=r"^hi must have shape \(7,\), got \(6,\)$"):
        ch.in_limits(0, np.zeros(7), np.zeros(6))
    with pytest.raises(ValueError, match=r"^lo must have shape \(7,\), got \(6,\)$"):
        ch.in_limits(0, np.zeros(6), np.zeros(6))
    with pytest.raises(ValueError, match=r"^q must have shape \(7,\), got \(6,\)$"):
        ch.locate(np.zeros(6), 1e-6)
    with pytest.raises(ValueError, match=r"^q must have shape \(7,\)"):
        ch.param_of(np.zeros((7, 1)))
    assert ch.param_of(np.r_[np.zeros(6), 3 * np.pi + 0.5]) == pytest.approx(-np.pi + 0.5)
    # Parameter arrays must be one-dimensional; an empty one gives no rows.
    for method in (ch.q, ch.tangent):
        with pytest.raises(ValueError):
            method(0, np.zeros((3, 1)))
        assert method(0, np.zeros(0)).shape == (0, 7)
    with pytest.raises(ValueError):
        ch.slot_eval(np.zeros((3, 1)))
    # Methods take their arguments by position only.
    with pytest.raises(TypeError):
        ch.q(chart=0, ts=np.zeros(1))
    with pytest.raises(TypeError):
        ch.q(0.5, np.zeros(1))


def test_unreachable_target_has_no_charts():
    arm = ARMS["offset_wrist"]()
    T = np.eye(4)
    T[0, 3] = 20.0
    ch = charts(arm, T)
    assert len(ch) == 0 and ch.labels.shape == (0, 4) and ch.arcs.shape == (0, 2)
    with pytest.raises(ValueError, match=r"^chart must be in \[0, 0\), got 0$"):
        ch.q(0, np.zeros(1))
    k, t, dist = ch.locate(np.r_[np.zeros(6), 4.0], 1e-6)
    assert k == -1 and t == pytest.approx(4.0 - 2 * np.pi) and np.isnan(dist)


def test_coefficients_of_another_arm_are_refused():
    a, b = ARMS["spherical_wrist"](), ARMS["offset_wrist"]()
    T = a.fk(np.zeros(7))
    with pytest.raises(ValueError, match=r"^coef does not describe the chain: "):
        native.SphericalShoulderCharts(*a.chain(), coef_of(b), T)
    bad = coef_of(a)
    bad[0, 3] = np.nan
    with pytest.raises(ValueError, match=r"^coef must be finite \(no NaN or inf\)$"):
        native.SphericalShoulderCharts(*a.chain(), bad, T)
    # The target is converted before the coefficients are checked.
    with pytest.raises(ValueError, match="^target must"):
        native.SphericalShoulderCharts(*a.chain(), coef_of(b), np.full((4, 4), np.nan))
    assert len(native.SphericalShoulderCharts(*a.chain(), coef_of(a), T)) > 0
