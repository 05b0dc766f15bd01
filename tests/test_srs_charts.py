"""The SrsCharts type: one chart per swivel branch of an SRS arm, checked with
the NumPy forward kinematics of the test-side arms."""

import numpy as np
import pytest

import _vemo_native as native
from arms import pose_error, same_mod_turns
from builders import srs as srs_arms


def charts_kwargs(srs, T, **kw):
    a = srs.arm
    out = dict(axes=a.axes, t_left=a.t_left, t_right=a.t_right, types=a.types, l_se=srs.l_se,
               l_ew=srs.l_ew, ee_offset_local=srs.ee_offset, shoulder_pivot=srs.shoulder_pivot,
               r_post_wrist=srs.r_post_wrist, elbow_index=srs.elbow_index,
               upper_home=srs.upper_home, forearm_home=srs.forearm_home, general_path=False,
               target=T)
    out.update(kw)
    return out


def make(srs, T):
    return native.SrsCharts(*srs.arm.args(), *srs.srs_args(), False, T)


@pytest.mark.parametrize("name", list(srs_arms.ARMS))
def test_charts_reach_the_target(name):
    srs = srs_arms.ARMS[name]()
    rng = np.random.default_rng(5)
    q0 = rng.uniform(-np.pi, np.pi, 7)
    T = srs.fk(q0)
    ch = make(srs, T)
    assert len(ch) == 8
    labels = ch.labels
    assert labels.dtype == np.int32 and labels.shape == (8, 3)
    k = np.arange(8)
    np.testing.assert_array_equal(labels, np.column_stack([k >> 2, 1 - 2 * ((k >> 1) & 1),
                                                           1 - 2 * (k & 1)]))
    psi = rng.uniform(-np.pi, np.pi, 6)
    found_q0 = False
    for c in range(8):
        qs = ch.q(c, psi)
        dq = ch.tangent(c, psi)
        assert qs.shape == (6, 7) and dq.shape == (6, 7)
        assert np.all(dq[:, 3] == 0.0)
        h = 1e-6
        fd = np.angle(np.exp(1j * (ch.q(c, psi + h) - ch.q(c, psi - h)))) / (2 * h)
        np.testing.assert_allclose(dq, fd, atol=1e-6)
        for x, p in zip(qs, psi):
            assert pose_error(srs.fk(x), T) <= 1e-9
            assert abs(np.angle(np.exp(1j * (srs.swivel_angle(x) - p)))) <= 1e-9
            k_found, p_found, dist = ch.locate(x, 1e-9)
            assert 0 <= k_found <= c and dist <= 1e-9
            assert abs(np.angle(np.exp(1j * (p_found - p)))) <= 1e-9
            assert ch.param_of(x) == p_found
        x0 = ch.q(c, np.array([srs.swivel_angle(q0)]))[0]
        found_q0 = found_q0 or same_mod_turns(x0, q0, 1e-7)
    assert found_q0
    # in_limits: free joints give the whole circle; limits around q0 give
    # arcs whose midpoints lie inside them.
    free = ch.in_limits(0, np.full(7, -np.pi), np.full(7, np.pi))
    np.testing.assert_array_equal(free, [[-np.pi, np.pi]])
    lo, hi = q0 - 0.8, q0 + 0.8
    k0 = ch.locate(q0, 1e-7)[0]
    arcs = ch.in_limits(k0, lo, hi)
    assert arcs.shape[1] == 2 and len(arcs) >= 1
    mids = ch.q(k0, arcs.mean(axis=1))
    assert np.all((mids - lo) % (2 * np.pi) <= hi - lo)


def test_unreachable_target_has_no_charts():
    srs = srs_arms.iiwa()
    T = np.eye(4)
    T[:3, 3] = (3.0, 0.0, 0.0)
    ch = make(srs, T)
    assert len(ch) == 0 and ch.labels.shape == (0, 3)
    k, psi, dist = ch.locate(np.zeros(7), 1e-9)
    assert k == -1 and np.isfinite(psi) and np.isnan(dist)
    for call in (lambda: ch.q(0, np.zeros(2)), lambda: ch.tangent(0, np.zeros(2)),
                 lambda: ch.in_limits(0, np.zeros(7), np.zeros(7))):
        with pytest.raises(ValueError, match=r"^chart must be in \[0, 0\), got 0$"):
            call()


def test_method_arguments():
    srs = srs_arms.general()
    ch = make(srs, srs.fk(np.full(7, 0.3)))
    with pytest.raises(ValueError, match=r"^chart must be in \[0, 8\), got 8$"):
        ch.q(8, np.zeros(1))
    with pytest.raises(ValueError, match=r"^chart must be in \[0, 8\), got -1$"):
        ch.tangent(-1, np.zeros(1))
    assert ch.q(0, np.zeros(0)).shape == (0, 7)
    with pytest.raises(ValueError):
        ch.q(0, np.zeros((3, 1)))
    # Indices beyond 32 bits are range errors too, in every checked method.
    for bad in (2**31, -2**31 - 1, 2**62):
        for call in (lambda: ch.q(bad, np.zeros(1)), lambda: ch.tangent(bad, np.zeros(1)),
                     lambda: ch.in_limits(bad, np.zeros(7), np.zeros(7))):
            with pytest.raises(ValueError, match=rf"^chart must be in \[0, 8\), got {bad}$"):
                call()
    # The chart is checked before the limits, lo before hi.
    with pytest.raises(ValueError, match=r"^chart must be in"):
        ch.in_limits(9, np.zeros(6), np.zeros(6))
    with pytest.raises(ValueError, match=r"^lo must have shape \(7,\), got \(6,\)$"):
        ch.in_limits(0, np.zeros(6), np.zeros(6))
    with pytest.raises(ValueError, match=r"^hi must have shape \(7,\), got \(6,\)$"):
        ch.in_limits(0, np.zeros(7), np.zeros(6))
    with pytest.raises(ValueError, match=r"^q must have shape \(7,\), got \(6,\)$"):
        ch.param_of(np.zeros(6))
    with pytest.raises(ValueError, match=r"^q must have shape \(7,\), got \(6,\)$"):
        ch.locate(np.zeros(6), 1e-9)
    # Methods take their arguments by position only.
    with pytest.raises(TypeError):
        ch.q(chart=0, psi=np.zeros(1))
    with pytest.raises(TypeError):
        ch.locate(np.zeros(7), tol=1e-9)
    with pytest.raises(AttributeError):
        ch.labels = np.zeros((8, 3))


@pytest.mark.parametrize(
    "change, message",
    [
        ({"axes": np.zeros((6, 3))}, "axes must have shape (7, 3), got (6, 3)"),
        ({"elbow_index": 7, "ee_offset_local": np.zeros(4)},
         "elbow_index must be in [0, 7), got 7"),
        ({"ee_offset_local": np.zeros(4), "target": np.eye(3)},
         "ee_offset_local must have shape (3,), got (4,)"),
        ({"forearm_home": np.zeros(2), "target": np.eye(3)},
         "forearm_home must have shape (3,), got (2,)"),
        ({"target": np.eye(3)}, "target must have shape (4, 4), got (3, 3)"),
        ({"target": np.full((4, 4), np.nan)}, "target must be finite (no NaN or inf)"),
    ],
)
def test_constructor_errors(change, message):
    srs = srs_arms.iiwa()
    with pytest.raises(ValueError) as e:
        native.SrsCharts(**charts_kwargs(srs, srs.fk(np.full(7, 0.3)), **change))
    assert str(e.value) == message


def test_failed_constructor_leaves_no_object():
    srs = srs_arms.iiwa()
    ch = None
    with pytest.raises(ValueError):
        ch = native.SrsCharts(**charts_kwargs(srs, np.eye(3)))
    assert ch is None
    # A wrong argument type is refused before anything is built.
    with pytest.raises(TypeError):
        native.SrsCharts(**charts_kwargs(srs, srs.fk(np.full(7, 0.3)), l_se="x"))
    ch = native.SrsCharts(**charts_kwargs(srs, srs.fk(np.full(7, 0.3))))
    assert len(ch) == 8
    # Not copyable from Python.
    import copy
    with pytest.raises(TypeError):
        copy.copy(ch)


def test_charts_of_an_arm_that_cannot_reach_every_swivel_angle():
    # Oracle: a dense scan of the swivel angle with the NumPy forward
    # kinematics. Where a chart has no configuration it gives NaN rows; every
    # other row reaches the target, and the arcs of free limits hold exactly
    # the reachable stretches.
    srs = srs_arms.verify(srs_arms.skewed())
    q0 = np.array([0.4, 2.6, 0.3, 1.0, 0.5, 0.8, 0.2])
    T = srs.fk(q0)
    ch = make(srs, T)
    assert len(ch) == 8
    psi = np.linspace(-np.pi, np.pi, 3601)
    saw_gap = False
    for c in range(len(ch)):
        qs = ch.q(c, psi)
        dq = ch.tangent(c, psi)
        nan = np.isnan(qs).any(axis=1)
        assert np.array_equal(nan, np.isnan(qs).all(axis=1))
        assert np.array_equal(nan, np.isnan(dq).all(axis=1))
        saw_gap = saw_gap or nan.any()
        reach = np.array([not n and pose_error(srs.fk(x), T) <= 1e-6 for x, n in zip(qs, nan)])
        assert np.array_equal(reach, ~nan), c
        arcs = ch.in_limits(c, np.full(7, -np.pi), np.full(7, np.pi))
        inside = np.zeros(len(psi), bool)
        near_end = np.zeros(len(psi), bool)
        for a, b in arcs:
            inside |= (psi >= a) & (psi <= b)
            near_end |= (np.abs(psi - a) < 1e-6) | (np.abs(psi - b) < 1e-6)
        assert np.array_equal(inside[~near_end], reach[~near_end]), (c, arcs)
        for x in qs[~nan][:3]:
            k, _, dist = ch.locate(x, 1e-7)
            assert k >= 0 and dist <= 1e-7
    assert saw_gap


def test_locate_finds_a_configuration_on_a_singular_shoulder():
    # Upper arm along the first shoulder axis: q0 and q2 only fix their sum,
    # and the chart's own split at that swivel angle is another one.
    srs = srs_arms.iiwa()
    q = np.array([0.5, 0.0, 0.4, 1.2, 0.5, 0.6, 0.7])
    ch = make(srs, srs.fk(q))
    k, psi, dist = ch.locate(q, 1e-7)
    assert k >= 0 and dist <= 1e-7
    for c in range(len(ch)):
        x = ch.q(c, np.array([psi]))[0]
        assert pose_error(srs.fk(x), srs.fk(q)) <= 1e-7
