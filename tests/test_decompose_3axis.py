"""The generalised Euler probe decompose_3axis_test from Python."""

import numpy as np
import pytest

import _vemo_native as native
from arms import rot


def _turn_dist(x, y):
    return abs((x - y + np.pi) % (2 * np.pi) - np.pi)


def test_random_axes_round_trip():
    rng = np.random.default_rng(19)
    for _ in range(60):
        n1, n2, n3 = (rng.normal(size=3) * rng.uniform(0.5, 2.0) for _ in range(3))
        u1, u2, u3 = (n / np.linalg.norm(n) for n in (n1, n2, n3))
        if np.linalg.norm(np.cross(u1, u2)) < 0.1 or np.linalg.norm(np.cross(u2, u3)) < 0.1:
            continue
        abc = rng.uniform(-np.pi, np.pi, size=3)
        R = rot(u1, abc[0]) @ rot(u2, abc[1]) @ rot(u3, abc[2])
        got = native.decompose_3axis_test(R, n1, n2, n3)
        assert isinstance(got, list) and 1 <= len(got) <= 2, (n1, n2, n3, abc)
        for t in got:
            assert t.shape == (3,) and t.dtype == np.float64
            back = rot(u1, t[0]) @ rot(u2, t[1]) @ rot(u3, t[2])
            assert np.abs(back - R).max() < 1e-12, (n1, n2, n3, abc, t)
        assert any(max(_turn_dist(a, b) for a, b in zip(t, abc)) < 1e-6 for t in got), (
            n1, n2, n3, abc, got)


def test_zyz_and_degenerate_axes():
    z, y = np.array([0.0, 0, 1]), np.array([0.0, 1, 0])
    R = rot(z, 0.3) @ rot(y, 0.5) @ rot(z, -0.2)
    got = native.decompose_3axis_test(R, z, y, z)
    assert len(got) == 2
    np.testing.assert_allclose(got[0], [0.3, 0.5, -0.2], atol=1e-12)
    # Identity: one triple from the gimbal branch.
    (only,) = native.decompose_3axis_test(np.eye(3), z, y, z)
    np.testing.assert_allclose(only, [0, 0, 0], atol=1e-15)
    # u2 parallel to u1: no decomposition.
    assert native.decompose_3axis_test(R, z, 2 * z, y) == []
    # Values are taken as they are: a NaN rotation is no error.
    native.decompose_3axis_test(np.full((3, 3), np.nan), z, y, z)


@pytest.mark.parametrize(
    "args, name",
    [
        ((np.eye(4)[:3], [0, 0, 1], [0, 1, 0], [0, 0, 1]), "R"),
        ((np.eye(3), [0, 0, 1], [0, 1], [0, 0, 1, 0]), "n3"),
        ((np.eye(3), [0, 0], [0, 1], [0, 0, 1]), "n2"),
        ((np.eye(3), [0, 0], [0, 1, 0], [0, 0, 1]), "n1"),
        ((np.eye(3).ravel(), [0], [0], [0]), "R"),
    ],
)
def test_argument_checks_in_order(args, name):
    with pytest.raises(ValueError) as err:
        native.decompose_3axis_test(*args)
    assert str(err.value).startswith(name + " must have shape ")


def test_shape_message():
    with pytest.raises(ValueError, match=r"^R must have shape \(3, 3\), got \(3, 4\)$"):
        native.decompose_3axis_test(np.zeros((3, 4)), [0, 0, 1], [0, 1, 0], [0, 0, 1])
    with pytest.raises(ValueError, match=r"^n3 must have shape \(3,\), got \(2,\)$"):
        native.decompose_3axis_test(np.eye(3), [0, 0, 1], [0, 1, 0], [0, 1])


def test_keywords_and_missing_arguments():
    z, y = [0.0, 0, 1], [0.0, 1, 0]
    got = native.decompose_3axis_test(R=np.eye(3), n1=z, n2=y, n3=z)
    assert len(got) == 1
    with pytest.raises(TypeError):
        native.decompose_3axis_test(np.eye(3), z, y)
