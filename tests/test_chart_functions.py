"""The chart functions chart_tangent and chart_frame from Python."""

import numpy as np
import pytest

import _vemo_native as native


def test_docstrings():
    assert native.chart_tangent.__doc__.splitlines()[-1] == (
        "Unit directions and rates from raw tangents (N, 7).")
    assert native.chart_frame.__doc__.splitlines()[-1] == (
        "Unit tangents and metric-orthogonal complements from raw tangents (N, 7).")


def test_chart_tangent_rows():
    rng = np.random.default_rng(33)
    t = rng.normal(size=(20, 7))
    t[3] = 0.0
    dirs, rates = native.chart_tangent(t)
    assert dirs.shape == (20, 7) and rates.shape == (20,)
    ok = np.arange(20) != 3
    np.testing.assert_allclose(rates[ok], np.linalg.norm(t[ok], axis=1), rtol=1e-15)
    np.testing.assert_allclose(dirs[ok], t[ok] / rates[ok, None], rtol=1e-15)
    # A zero row is no error: rate 0 and a NaN direction.
    assert rates[3] == 0.0 and np.isnan(dirs[3]).all()
    d0, r0 = native.chart_tangent(np.zeros((0, 7)))
    assert d0.shape == (0, 7) and r0.shape == (0,)


def test_chart_frame_orthonormal_and_metric_orthogonal():
    rng = np.random.default_rng(34)
    t = rng.normal(size=(30, 7))
    A = rng.normal(size=(7, 7))
    M = A @ A.T + 0.1 * np.eye(7)
    d, V = native.chart_frame(t)
    dm, Vm = native.chart_frame(t, M)
    assert d.shape == (30, 7) and V.shape == (30, 7, 6)
    for i in range(30):
        B = np.column_stack([d[i], V[i]])
        np.testing.assert_allclose(B.T @ B, np.eye(7), atol=1e-13)
        np.testing.assert_allclose(dm[i], d[i], rtol=0, atol=0)
        assert np.abs(dm[i] @ M @ Vm[i]).max() < 1e-12 * np.linalg.norm(M)
    # The identity metric equals no metric; any array-like is accepted.
    di, Vi = native.chart_frame(t, np.eye(7).tolist())
    np.testing.assert_array_equal(di, d)
    np.testing.assert_array_equal(Vi, V)
    # Keyword arguments and a non-contiguous metric.
    big = np.zeros((14, 14))
    big[::2, ::2] = M
    dk, Vk = native.chart_frame(tangent=t, metric=big[::2, ::2])
    np.testing.assert_array_equal(Vk, Vm)


def test_chart_frame_failures_are_nan_rows():
    t = np.array([[0.0] * 7, [1.0, 0, 0, 0, 0, 0, 0], [-2.0, 0, 0, 0, 0, 0, 0]])
    d, V = native.chart_frame(t)
    assert np.isnan(d[0]).all() and np.isnan(V[0]).all()
    np.testing.assert_array_equal(d[1], np.eye(7)[0])
    np.testing.assert_allclose(V[1], np.eye(7)[:, 1:], atol=1e-15)
    np.testing.assert_allclose(V[2], np.eye(7)[:, 1:], atol=1e-15)
    # A metric that maps the tangent to zero.
    M = np.eye(7)
    M[0, 0] = 0.0
    d, V = native.chart_frame(t[1:2], M)
    assert np.isnan(d).all() and np.isnan(V).all()


@pytest.mark.parametrize("metric", [np.eye(6), np.eye(7)[None], np.eye(7).ravel(), 3.0])
def test_metric_shape(metric):
    with pytest.raises(ValueError, match=r"^metric must be \(7, 7\)$"):
        native.chart_frame(np.ones((2, 7)), metric)


def test_argument_errors():
    with pytest.raises(ValueError, match=r"^tangent must have shape \(any, 7\), got \(3, 6\)$"):
        native.chart_tangent(np.ones((3, 6)))
    with pytest.raises(ValueError, match=r"^tangent must have shape \(any, 7\), got \(7,\)$"):
        native.chart_frame(np.ones(7))
    # The tangent is checked before the metric.
    with pytest.raises(ValueError, match="^tangent"):
        native.chart_frame(np.ones((3, 6)), np.eye(6))
    # A metric NumPy cannot convert raises NumPy's own error.
    with pytest.raises(ValueError):
        native.chart_frame(np.ones((1, 7)), "not a matrix")
    with pytest.raises(TypeError):
        native.chart_tangent()
