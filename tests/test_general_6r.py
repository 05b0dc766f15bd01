"""General six-joint solver from Python: the test-side equation builder, the
tensor probe and the Raghavan-Roth argument checks."""

import numpy as np
import pytest

import _vemo_native as native
from builders.rr import (ARM_SET, OTHER_ROLES, dh_fk, eval_coeffs, offset_wrist_arm, random_arm,
                         t12_of)

TENSOR_KEYS = ("p_sin", "p_cos", "mono_factors", "po_rc", "po_mono", "po_coeff", "q_rc", "q_mono",
               "q_coeff")


def tensor_args(arm):
    t = arm.tensor()
    return [t[k] for k in TENSOR_KEYS]


# ---------------------------------------------------------------------------
# The builder, checked against DH forward kinematics
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name,arm", ARM_SET(), ids=[n for n, _ in ARM_SET()])
def test_builder_equations_vanish_at_the_configuration(name, arm):
    rng = np.random.default_rng(5)
    for _ in range(25):
        q = rng.uniform(-np.pi, np.pi, 6)
        res = arm.residuals(q)
        assert np.max(np.abs(res)) <= 1e-12, (name, q.tolist())


@pytest.mark.parametrize("name,arm", ARM_SET(), ids=[n for n, _ in ARM_SET()])
def test_builder_chain_matches_the_dh_model(name, arm):
    c = arm.consts()
    rng = np.random.default_rng(6)
    from arms import Arm
    chain = Arm(*arm.chain())
    for _ in range(10):
        q = rng.uniform(-np.pi, np.pi, 6)
        t_dh = c["t_pre_inv"] @ chain.fk(q) @ c["t_post_inv"]
        assert np.allclose(t_dh, dh_fk(c["alpha"], c["a"], c["d"], q + c["theta_offset"]),
                           atol=1e-12), (name, q.tolist())


def test_builder_equations_do_not_vanish_elsewhere():
    # The equations are a real test: at another configuration of the same
    # target they fail (here, moving the dropped joint keeps nothing fixed).
    arm = random_arm(1)
    rng = np.random.default_rng(8)
    q = rng.uniform(-np.pi, np.pi, 6)
    th = q + arm.theta_offset
    pq = eval_coeffs(arm.tensor(), t12_of(arm.t_dh(arm.fk(q))))
    th2 = th.copy()
    th2[2] += 0.3  # the linearity joint
    m9 = np.array([np.sin(th2[3]) * np.sin(th2[4]), np.sin(th2[3]) * np.cos(th2[4]),
                   np.cos(th2[3]) * np.sin(th2[4]), np.cos(th2[3]) * np.cos(th2[4]),
                   np.sin(th2[3]), np.cos(th2[3]), np.sin(th2[4]), np.cos(th2[4]), 1.0])
    s0, c0, s1, c1 = np.sin(th2[0]), np.cos(th2[0]), np.sin(th2[1]), np.cos(th2[1])
    m8 = np.array([s0 * s1, s0 * c1, c0 * s1, c0 * c1, s0, c0, s1, c1])
    res = (pq[0] * np.sin(th2[2]) + pq[1] * np.cos(th2[2]) + pq[2]) @ m9 - pq[3] @ m8
    assert np.max(np.abs(res)) > 1e-3


def test_builder_refuses_roles_it_cannot_derive():
    with pytest.raises(ValueError):
        random_arm(1, dict(linearity_joint=0, left_bilinear=(1, 2), right_bilinear=(3, 4),
                           drop_joint=5)).tensor()


# ---------------------------------------------------------------------------
# rr_eval_coeffs_test
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("arm", [random_arm(2), random_arm(4, OTHER_ROLES), offset_wrist_arm()])
def test_probe_reproduces_direct_evaluation(arm):
    rng = np.random.default_rng(9)
    args = tensor_args(arm)
    for _ in range(5):
        t12 = rng.uniform(-1.5, 1.5, 12)  # any entries, not only poses
        got = native.rr_eval_coeffs_test(*args, t12)
        want = eval_coeffs(arm.tensor(), t12)
        assert [g.shape for g in got] == [(14, 9), (14, 9), (14, 9), (14, 8)]
        for g, w in zip(got, want):
            assert np.allclose(g, w, rtol=1e-12, atol=1e-12)


def small_tensor(**over):
    args = dict(p_sin=np.arange(126.0).reshape(14, 9), p_cos=-np.arange(126.0).reshape(14, 9),
                mono_factors=np.array([[-1, -1, -1], [3, 3, -1], [0, 5, 11]], np.int32),
                po_rc=np.array([[2, 4], [2, 4], [13, 8]], np.int32),
                po_mono=np.array([0, 1, 2], np.int32), po_coeff=np.array([1.5, -2.0, 3.0]),
                q_rc=np.array([[0, 7], [0, 7]], np.int32), q_mono=np.array([2, 2], np.int32),
                q_coeff=np.array([1.0, 0.5]), t12=np.arange(1.0, 13.0))
    args.update(over)
    return args


def test_probe_adds_repeated_terms_and_scales_monomials():
    a = small_tensor()
    p_sin, p_cos, p_one, q = native.rr_eval_coeffs_test(**a)
    x = a["t12"]
    assert np.array_equal(p_sin, a["p_sin"]) and np.array_equal(p_cos, a["p_cos"])
    want = np.zeros((14, 9))
    want[2, 4] = 1.5 - 2.0 * x[3] ** 2
    want[13, 8] = 3.0 * x[0] * x[5] * x[11]
    assert np.allclose(p_one, want, rtol=1e-15)
    want_q = np.zeros((14, 8))
    want_q[0, 7] = 1.5 * x[0] * x[5] * x[11]
    assert np.allclose(q, want_q, rtol=1e-15)


def test_probe_with_an_empty_tensor():
    a = small_tensor(mono_factors=np.zeros((0, 3), np.int32), po_rc=np.zeros((0, 2), np.int32),
                     po_mono=np.zeros(0, np.int32), po_coeff=np.zeros(0),
                     q_rc=np.zeros((0, 2), np.int32), q_mono=np.zeros(0, np.int32),
                     q_coeff=np.zeros(0))
    p_sin, _, p_one, q = native.rr_eval_coeffs_test(**a)
    assert np.array_equal(p_sin, a["p_sin"])
    assert not p_one.any() and not q.any()


# ---------------------------------------------------------------------------
# Argument checks of the tensor and the probe
# ---------------------------------------------------------------------------

TENSOR_ERRORS = [
    (dict(p_sin=np.zeros((9, 14))), "RR geometry: bad shape for p_sin"),
    (dict(p_cos=np.zeros(126)), "RR geometry: bad shape for p_cos"),
    (dict(mono_factors=np.zeros((3, 2), np.int32)), "RR geometry: bad shape for mono_factors"),
    (dict(mono_factors=np.array([[-2, -1, -1], [0, 0, 0], [0, 0, 0]], np.int32)),
     "RR geometry: mono_factors index out of range"),
    (dict(mono_factors=np.array([[-1, -1, -1], [0, 12, 0], [0, 0, 0]], np.int32)),
     "RR geometry: mono_factors index out of range"),
    (dict(po_rc=np.zeros((3, 3), np.int32)), "RR geometry: bad shape for COO (row, col)"),
    (dict(po_mono=np.zeros(2, np.int32)), "RR geometry: bad shape for COO monomial"),
    (dict(po_coeff=np.zeros(4)), "RR geometry: bad shape for COO coefficient"),
    (dict(po_rc=np.array([[2, 4], [14, 0], [13, 8]], np.int32)), "RR geometry: COO row index out of range"),
    (dict(po_rc=np.array([[2, 4], [2, 9], [13, 8]], np.int32)), "RR geometry: COO col index out of range"),
    (dict(q_rc=np.array([[0, 8], [0, 7]], np.int32)), "RR geometry: COO col index out of range"),
    (dict(q_rc=np.array([[0, -1], [0, 7]], np.int32)), "RR geometry: COO col index out of range"),
    (dict(q_mono=np.array([2, 3], np.int32)), "RR geometry: COO monomial index out of range"),
    (dict(mono_factors=np.zeros((0, 3), np.int32)), "RR geometry: COO monomial index out of range"),
    (dict(t12=np.zeros((4, 3))), "t12 must have shape (12,), got (4, 3)"),
]


@pytest.mark.parametrize("over,msg", TENSOR_ERRORS)
def test_tensor_argument_errors(over, msg):
    with pytest.raises(ValueError) as e:
        native.rr_eval_coeffs_test(**small_tensor(**over))
    assert str(e.value) == msg


def test_tensor_checks_run_before_the_pose_entries():
    with pytest.raises(ValueError, match="bad shape for p_sin"):
        native.rr_eval_coeffs_test(**small_tensor(p_sin=np.zeros(3), t12=np.zeros(3)))
    with pytest.raises(TypeError):
        native.rr_eval_coeffs_test(*list(small_tensor().values())[:-1])
