"""General six-joint solver from Python: the test-side equation builder, the
tensor probe and the Raghavan-Roth argument checks."""

import numpy as np
import pytest

import _vemo_native as native
from builders.rr import (ARM_SET, RrArm, OTHER_ROLES, OUTER_PAIR_INVERSE_ROLES, OUTER_PAIR_ROLES,
                         ROLE_SETS, dh_fk, eval_coeffs, offset_wrist_arm, random_arm, t12_of)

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


@pytest.mark.parametrize("roles", ROLE_SETS, ids=lambda r: "drop%d" % r["drop_joint"])
def test_builder_role_sets_equations_vanish(roles):
    # Every supported role set gives equations that hold at the configuration
    # of the target and fail at another one.
    arm = random_arm(7, roles)
    rng = np.random.default_rng(10)
    for _ in range(10):
        q = rng.uniform(-np.pi, np.pi, 6)
        assert np.max(np.abs(arm.residuals(q))) <= 1e-11, q.tolist()
    q = rng.uniform(-np.pi, np.pi, 6)
    pq = eval_coeffs(arm.tensor(), t12_of(arm.t_dh(arm.fk(q))))
    th = q + arm.theta_offset
    th[roles["linearity_joint"]] += 0.3
    lb, rb = roles["left_bilinear"], roles["right_bilinear"]
    s0, c0, s1, c1 = np.sin(th[lb[0]]), np.cos(th[lb[0]]), np.sin(th[lb[1]]), np.cos(th[lb[1]])
    m9 = np.array([s0 * s1, s0 * c1, c0 * s1, c0 * c1, s0, c0, s1, c1, 1.0])
    r0, r1 = th[rb[0]], th[rb[1]]
    m8 = np.array([np.sin(r0) * np.sin(r1), np.sin(r0) * np.cos(r1), np.cos(r0) * np.sin(r1),
                   np.cos(r0) * np.cos(r1), np.sin(r0), np.cos(r0), np.sin(r1), np.cos(r1)])
    lin = th[roles["linearity_joint"]]
    res = (pq[0] * np.sin(lin) + pq[1] * np.cos(lin) + pq[2]) @ m9 - pq[3] @ m8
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


# ---------------------------------------------------------------------------
# The full solve from Python
# ---------------------------------------------------------------------------

from arms import Arm, batch_lm_step, contains_mod_turns, pose_error, same_mod_turns  # noqa: E402

CONSTS_KEYS = ("alpha", "a", "d", "theta_offset", "t_pre_inv", "t_post_inv", "linearity_joint",
               "left_bilinear", "right_bilinear", "drop_joint")
NO_LIMITS = (np.zeros(6), np.zeros(6), np.zeros(6, np.int32))


def solve_args(arm, **over):
    a = arm.args()
    a.update(over)
    chain = [a[k] for k in ("axes", "t_left", "t_right", "types")]
    return chain, [a[k] for k in CONSTS_KEYS], [a[k] for k in TENSOR_KEYS]


def artifact(arm, T, lo=None, hi=None, has=None, respect_limits=1, has_seed=False, q_seed=None,
             seed_metric="wrap_linf", max_solutions=-1, allow_rescue=True, **over):
    chain, consts, tensor = solve_args(arm, **over)
    lo = np.zeros(6) if lo is None else lo
    hi = np.zeros(6) if hi is None else hi
    has = np.zeros(6, np.int32) if has is None else has
    q_seed = np.zeros(6) if q_seed is None else q_seed
    return native.general_6r_tensor_artifact_solve(
        *chain, lo, hi, has, *consts, *tensor, T, respect_limits, has_seed, q_seed, seed_metric,
        False, 0.0, max_solutions, allow_rescue, 15)


SOLVE_ARMS = [(n, a) for n, a in ARM_SET() if n != "random3"]


# 25 poses on each of four arms: 100 random configurations.
@pytest.mark.parametrize("name,arm", SOLVE_ARMS, ids=[n for n, _ in SOLVE_ARMS])
def test_random_configurations_come_back(name, arm):
    chain = Arm(*arm.chain())
    rng = np.random.default_rng(31)
    for _ in range(25):
        q = rng.uniform(-np.pi, np.pi, 6)
        T = chain.fk(q)
        chain_args, consts, tensor = solve_args(arm)
        (qs,) = native.general_6r_tensor_solve(*chain_args, *consts, *tensor, T)
        assert qs.shape[1] == 6 and qs.dtype == np.float64
        assert contains_mod_turns(qs, q, 1e-6), (name, q.tolist())
        for x in qs:
            assert pose_error(chain.fk(x), T) <= 1e-7, (name, q.tolist(), x.tolist())
        for i in range(len(qs)):
            for j in range(i):
                assert not same_mod_turns(qs[i], qs[j], 1e-3), (name, q.tolist())


def multistart_dh(arm, T, starts=400, seed=0, iters=80):
    """Every distinct solution that damped least squares reaches from random
    starts, all starts at once in the DH model of the builder (the test-side
    counterpart of arms.multistart_solve, vectorised so that tens of poses
    stay affordable). Chain joint values, wrapped into [-pi, pi)."""
    rng = np.random.default_rng(seed)
    target = arm.t_dh(T)
    th = rng.uniform(-np.pi, np.pi, (starts, 6))

    def frames(th):
        M = np.broadcast_to(np.eye(4), (len(th), 4, 4)).copy()
        J = np.zeros((len(th), 6, 6))
        for i in range(6):
            z, p = M[:, :3, 2], M[:, :3, 3]
            J[:, :3, i] = np.cross(p, z)
            J[:, 3:, i] = z
            ct, st = np.cos(th[:, i]), np.sin(th[:, i])
            ca, sa = np.cos(arm.alpha[i]), np.sin(arm.alpha[i])
            A = np.zeros((len(th), 4, 4))
            A[:, 0] = np.stack([ct, -st * ca, st * sa, arm.a[i] * ct], -1)
            A[:, 1] = np.stack([st, ct * ca, -ct * sa, arm.a[i] * st], -1)
            A[:, 2, 1:] = [sa, ca, arm.d[i]]
            A[:, 3, 3] = 1.0
            M = M @ A
        return M, J

    for it in range(iters):
        M, J = frames(th)
        th = th + batch_lm_step(M, J, target, it)
    M, _ = frames(th)
    found = []
    for k in np.nonzero(np.linalg.norm(M - target, axis=(1, 2)) <= 1e-9)[0]:
        q = np.remainder(th[k] - arm.theta_offset + np.pi, 2 * np.pi) - np.pi
        if not contains_mod_turns(found, q, 1e-5):
            found.append(q)
    return found


@pytest.mark.parametrize("name,arm", SOLVE_ARMS, ids=[n for n, _ in SOLVE_ARMS])
def test_solution_count_matches_multistart(name, arm):
    chain = Arm(*arm.chain())
    rng = np.random.default_rng(32)
    for k in range(5):
        q = rng.uniform(-np.pi, np.pi, 6)
        T = chain.fk(q)
        chain_args, consts, tensor = solve_args(arm)
        (qs,) = native.general_6r_tensor_solve(*chain_args, *consts, *tensor, T)
        found = multistart_dh(arm, T, seed=k)
        for f in found:
            assert pose_error(chain.fk(f), T) <= 1e-8
            assert contains_mod_turns(qs, f, 1e-5), (name, q.tolist(), f.tolist())
        assert len(qs) == len(found), (name, q.tolist())


def test_artifact_result_tuple_and_residuals():
    arm = random_arm(2)
    chain = Arm(*arm.chain())
    q = np.array([0.3, -1.0, 2.0, 0.5, -0.7, 1.2])
    T = chain.fk(q)
    qs, resids, refine = artifact(arm, T, respect_limits=0)
    assert qs.shape == (len(resids), 6) and refine.shape == resids.shape
    assert resids.dtype == np.float64 and refine.dtype == np.int32
    for x, r in zip(qs, resids):
        assert abs(pose_error(chain.fk(x), T) - r) <= 1e-9
    # An unreachable target: empty arrays of the right shapes.
    far = T.copy()
    far[:3, 3] += 50.0
    qs, resids, refine = artifact(arm, far, respect_limits=0)
    assert qs.shape == (0, 6) and resids.shape == (0,) and refine.shape == (0,)
    chain_args, consts, tensor = solve_args(arm)
    (qs,) = native.general_6r_tensor_solve(*chain_args, *consts, *tensor, far)
    assert qs.shape == (0, 6)


def test_limits_and_wrapping():
    arm = random_arm(1)
    chain = Arm(*arm.chain())
    q = np.array([0.4, 0.9, -1.3, 2.2, -0.4, 0.8])
    T = chain.fk(q)
    all_qs, _, _ = artifact(arm, T, respect_limits=0)
    lo = q - 0.5
    hi = q + 0.5
    has = np.ones(6, np.int32)
    qs, _, _ = artifact(arm, T, lo, hi, has, respect_limits=1)
    assert contains_mod_turns(qs, q, 1e-6)
    assert all(np.all(x >= lo - 1e-9) and np.all(x <= hi + 1e-9) for x in qs)
    assert len(qs) <= len(all_qs)
    # Wrap-only keeps every solution, moved by whole turns only.
    wrapped, _, _ = artifact(arm, T, lo + 4 * np.pi, hi + 4 * np.pi, has, respect_limits=2)
    assert len(wrapped) >= len(all_qs)
    for x in wrapped:
        assert contains_mod_turns(all_qs, x, 1e-6)


def test_seed_orders_and_caps():
    arm = random_arm(2)
    chain = Arm(*arm.chain())
    q = np.array([-0.4, 0.6, 1.1, -2.0, 0.9, -0.3])
    T = chain.fk(q)
    all_qs, _, _ = artifact(arm, T, respect_limits=0)
    assert len(all_qs) >= 2
    for target in all_qs[:3]:
        seed = target + 0.01
        qs, _, _ = artifact(arm, T, respect_limits=0, has_seed=True, q_seed=seed)
        assert same_mod_turns(qs[0], target, 1e-6)
        one, _, _ = artifact(arm, T, respect_limits=0, has_seed=True, q_seed=seed,
                             max_solutions=1)
        assert len(one) == 1 and same_mod_turns(one[0], target, 1e-6)


@pytest.fixture
def restore_cap():
    before = native.get_max_threads()
    yield
    native.set_max_threads(before)


def test_rescue_runs_alike_under_every_thread_cap(restore_cap):
    # Limits that exclude every solution: the rescue runs on perturbed targets
    # (in parallel within the cap) and finds nothing either; the result does
    # not depend on the cap.
    arm = random_arm(1)
    chain = Arm(*arm.chain())
    q = np.array([0.4, 0.9, -1.3, 2.2, -0.4, 0.8])
    T = chain.fk(q)
    all_qs, _, _ = artifact(arm, T, respect_limits=0)
    lo = np.full(6, 3.0)
    hi = np.full(6, 3.1)
    has = np.ones(6, np.int32)
    out = []
    for cap in (1, 4, 0):
        native.set_max_threads(cap)
        out.append(artifact(arm, T, lo, hi, has, respect_limits=1))
    for r in out[1:]:
        assert all(np.array_equal(a, b) for a, b in zip(out[0], r))
    for x in out[0][0]:
        assert np.all(x >= lo - 1e-9) and np.all(x <= hi + 1e-9)
    no_rescue = artifact(arm, T, lo, hi, has, respect_limits=1, allow_rescue=False)
    assert no_rescue[0].shape == (0, 6)


def test_solve_argument_errors():
    arm = random_arm(1)
    T = np.eye(4)
    bad = [
        (dict(alpha=np.zeros((6, 1))), "RR geometry: bad shape for alpha"),
        (dict(drop_joint=4), "RR geometry: joint roles must be a permutation of 0..5"),
        (dict(left_bilinear=np.array([3, 6], np.int32)), "RR geometry: joint role index out of range"),
        (dict(po_rc=np.zeros((1, 2), np.int32)), "RR geometry: bad shape for COO monomial"),
        # Chain errors come first, then the constants, then the tensor.
        (dict(axes=np.zeros((5, 3)), alpha=np.zeros(3)), "axes must have shape (6, 3), got (5, 3)"),
        (dict(alpha=np.zeros(3), p_sin=np.zeros(3)), "RR geometry: bad shape for alpha"),
    ]
    for over, msg in bad:
        chain, consts, tensor = solve_args(arm, **over)
        with pytest.raises(ValueError) as e:
            native.general_6r_tensor_solve(*chain, *consts, *tensor, T)
        assert str(e.value) == msg
        with pytest.raises(ValueError) as e:
            native.general_6r_tensor_artifact_solve(*chain, *NO_LIMITS, *consts, *tensor, T, 1,
                                                    False, np.zeros(6), "wrap_linf", False, 0.0,
                                                    -1, True, 15)
        assert str(e.value) == msg
    chain, consts, tensor = solve_args(arm)
    # Limits before the target, options before the target.
    with pytest.raises(ValueError, match="^lo must have shape"):
        native.general_6r_tensor_artifact_solve(*chain, np.zeros(5), np.zeros(6),
                                                np.zeros(6, np.int32), *consts, *tensor,
                                                np.zeros(3), 1, False, np.zeros(6), "wrap_linf",
                                                False, 0.0, -1, True, 15)
    with pytest.raises(ValueError, match="^respect_limits"):
        native.general_6r_tensor_artifact_solve(*chain, *NO_LIMITS, *consts, *tensor, T, 3, False,
                                                np.zeros(6), "wrap_linf", False, 0.0, -1, True, 15)
    with pytest.raises(ValueError, match="^target"):
        native.general_6r_tensor_solve(*chain, *consts, *tensor, np.full((4, 4), np.nan))
    # Every option but enumerate_windings is required.
    with pytest.raises(TypeError):
        native.general_6r_tensor_artifact_solve(*chain, *NO_LIMITS, *consts, *tensor, T)
    with pytest.raises(TypeError):
        native.general_6r_tensor_solve(*chain, *consts, *tensor)


# ---------------------------------------------------------------------------
# Arms the elimination cannot solve with their roles, and constants that
# cannot describe an arm: a clear error at once
# ---------------------------------------------------------------------------

from builders.rr import meeting_axes_arm  # noqa: E402
from child import run_child  # noqa: E402

SINGULAR_MESSAGE = ("RR geometry: the elimination is singular for every angle of the linearity "
                    "joint (the axes of the right-bilinear joints meet or are parallel); choose "
                    "other joint roles")


def test_meeting_first_axes_raise_the_geometry_error():
    # Joints 0 and 1 are the right pair and their axes meet: the elimination
    # is singular for every x. Both entry points say so rather than return
    # the random subset that refinement and rescue made of noise roots.
    arm = meeting_axes_arm()
    chain = Arm(*arm.chain())
    rng = np.random.default_rng(41)
    for _ in range(5):
        T = chain.fk(rng.uniform(-np.pi, np.pi, 6))
        chain_args, consts, tensor = solve_args(arm)
        with pytest.raises(ValueError) as e:
            native.general_6r_tensor_solve(*chain_args, *consts, *tensor, T)
        assert str(e.value) == SINGULAR_MESSAGE
        with pytest.raises(ValueError) as e:
            artifact(arm, T, respect_limits=0)
        assert str(e.value) == SINGULAR_MESSAGE


def test_general_arms_are_not_refused():
    # The detection threshold leaves every arm of the shared set alone, at
    # random poses and at poses with joint 0 or 2 close to pi.
    for name, arm in ARM_SET():
        chain = Arm(*arm.chain())
        rng = np.random.default_rng(42)
        for k in range(6):
            q = rng.uniform(-np.pi, np.pi, 6)
            if k >= 2:
                q[0 if k % 2 else 2] = np.pi - 10.0 ** -(k + 1)
            chain_args, consts, tensor = solve_args(arm)
            (qs,) = native.general_6r_tensor_solve(*chain_args, *consts, *tensor, chain.fk(q))
            assert len(qs) > 0, (name, q.tolist())


def repeat_outputs(arm, poses):
    chain_args, consts, tensor = solve_args(arm)
    return [native.general_6r_tensor_solve(*chain_args, *consts, *tensor, T)[0] for T in poses]


def test_repeated_calls_give_bit_identical_results(restore_cap):
    # A call is a function of its arguments alone: solving a pose, other
    # poses, then the first pose again gives the same bits.
    native.set_max_threads(1)
    for name, arm in ARM_SET():
        chain = Arm(*arm.chain())
        rng = np.random.default_rng(43)
        poses = [chain.fk(rng.uniform(-np.pi, np.pi, 6)) for _ in range(3)]
        first = repeat_outputs(arm, poses)
        again = repeat_outputs(arm, poses[::-1])[::-1]
        for a, b in zip(first, again):
            assert a.shape == b.shape and np.array_equal(a, b), name


def _bad_values():
    t = random_arm(1).tensor()
    nan_q = t["q_coeff"].copy()
    nan_q[3] = np.nan
    inf_sin = t["p_sin"].copy()
    inf_sin[2, 2] = np.inf
    big_po = t["po_coeff"].copy()
    big_po[0] = 1e300
    return [
        (dict(q_coeff=nan_q), "RR geometry: q_coeff must be finite"),
        (dict(p_sin=inf_sin), "RR geometry: p_sin must be finite"),
        (dict(po_coeff=big_po),
         "RR geometry: po_coeff has entries beyond 1e150, which overflow the elimination"),
        (dict(q_coeff=np.zeros_like(t["q_coeff"])),
         "RR geometry: q_coeff is all zero: the equations do not involve the right-bilinear "
         "joints"),
        (dict(p_sin=np.zeros((14, 9)), p_cos=np.zeros((14, 9))),
         "RR geometry: p_sin and p_cos are all zero: the equations do not involve the "
         "linearity joint"),
        (dict(alpha=np.array([0.1, np.nan, 0.0, 0.0, 0.0, 0.0])),
         "RR geometry: alpha must be finite"),
        (dict(t_post_inv=np.full((4, 4), np.inf)), "RR geometry: t_post_inv must be finite"),
    ]


# The child gets its arguments from a pickle, so that its time limit covers
# the import and the call only, not the builder's fit.
BAD_VALUE_CODE = """
import pickle, numpy as np
import _vemo_native as native
with open({path!r}, "rb") as f:
    entry, good, bad = pickle.load(f)
native.general_6r_tensor_solve(*good)
try:
    if entry == 0:
        native.general_6r_tensor_solve(*bad)
    else:
        native.general_6r_tensor_artifact_solve(*bad[:4], np.zeros(6), np.zeros(6),
                                                np.zeros(6, np.int32), *bad[4:], 1, False,
                                                np.zeros(6), "wrap_linf", False, 0.0, -1, True, 15)
    print("NO ERROR")
except ValueError as e:
    print("ValueError:", e)
"""


@pytest.mark.parametrize("entry", [0, 1], ids=["solve", "artifact_solve"])
@pytest.mark.parametrize("k", range(7))
def test_bad_constant_values_raise_at_once(k, entry, tmp_path):
    # In a fresh process after one valid call (where a NaN coefficient used
    # to crash or hang): ValueError naming the argument, well within 5 s.
    import pickle
    over, msg = _bad_values()[k]
    arm = random_arm(1)
    T = Arm(*arm.chain()).fk(np.array([0.3, -1.0, 2.0, 0.5, -0.7, 1.2]))
    flat = lambda parts: [x for part in parts for x in part] + [T]  # noqa: E731
    path = tmp_path / "args.pkl"
    with open(path, "wb") as f:
        pickle.dump((entry, flat(solve_args(arm)), flat(solve_args(arm, **over))), f)
    res = run_child(BAD_VALUE_CODE.replace("{path!r}", repr(str(path))), timeout=5.0)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ValueError: " + msg


def test_value_checks_come_after_the_target():
    # The new checks follow every existing one: a bad target is reported
    # before a non-finite coefficient.
    arm = random_arm(1)
    nan_q = arm.tensor()["q_coeff"].copy()
    nan_q[0] = np.nan
    chain, consts, tensor = solve_args(arm, q_coeff=nan_q)
    with pytest.raises(ValueError, match="^target"):
        native.general_6r_tensor_solve(*chain, *consts, *tensor, np.full((4, 4), np.nan))


@pytest.mark.parametrize("roles", [OUTER_PAIR_ROLES, OUTER_PAIR_INVERSE_ROLES],
                         ids=["drop4", "drop1"])
def test_meeting_first_axes_solve_with_joints_0_and_5_as_the_right_pair(roles):
    # The arm every default-role solve refuses: with joints 0 and 5 as the
    # right pair nothing the multi-start search finds is missing.
    arm = meeting_axes_arm(roles)
    chain = Arm(*arm.chain())
    rng = np.random.default_rng(44)
    for k in range(4):
        q = rng.uniform(-np.pi, np.pi, 6)
        T = chain.fk(q)
        chain_args, consts, tensor = solve_args(arm)
        (qs,) = native.general_6r_tensor_solve(*chain_args, *consts, *tensor, T)
        assert contains_mod_turns(qs, q, 1e-6), q.tolist()
        for x in qs:
            assert pose_error(chain.fk(x), T) <= 1e-7


def spherical_wrist_arm(roles):
    alpha = np.array([-1.2, 0.7, 1.1, -np.pi / 2, np.pi / 2, 0.3])
    a = np.array([0.12, 0.45, 0.08, 0.0, 0.0, 0.0])
    d = np.array([0.3, 0.05, -0.07, 0.4, 0.0, 0.1])
    return RrArm(alpha, a, d, rng=np.random.default_rng(5), roles=roles)


# Spherical wrist (axes 3, 4, 5 meet): roles whose right pair or left pair is
# two wrist joints raise the geometry error; the others solve completely,
# also with joint 0 or 2 within 1e-9 to 1e-2 of pi.
@pytest.mark.parametrize("roles,works", [
    (ROLE_SETS[0], False), (ROLE_SETS[1], False), (ROLE_SETS[2], True), (ROLE_SETS[3], False),
    (ROLE_SETS[4], True), (ROLE_SETS[5], True), (OTHER_ROLES, True)],
    ids=["drop5", "drop3", "drop4", "drop0", "drop1", "drop2", "drop5_lin4"])
def test_spherical_wrist_is_solved_or_refused(roles, works):
    arm = spherical_wrist_arm(roles)
    chain = Arm(*arm.chain())
    rng = np.random.default_rng(45)
    for k in range(4):
        q = rng.uniform(-np.pi, np.pi, 6)
        q[2 if k % 2 else 0] = np.pi - 10.0 ** -(2 + 2 * k)
        T = chain.fk(q)
        chain_args, consts, tensor = solve_args(arm)
        if not works:
            with pytest.raises(ValueError, match="^RR geometry: the elimination is singular"):
                native.general_6r_tensor_solve(*chain_args, *consts, *tensor, T)
            continue
        (qs,) = native.general_6r_tensor_solve(*chain_args, *consts, *tensor, T)
        assert contains_mod_turns(qs, q, 1e-6), q.tolist()
        for f in multistart_dh(arm, T, seed=k):
            assert contains_mod_turns(qs, f, 1e-5), (q.tolist(), f.tolist())


from builders.rr import spherical_wrist_random_arm  # noqa: E402

# A pose whose linearity joint is 6e-7 from pi: two rows used to come back
# refined only to 8.5e-6 and 6.8e-6, each about 1e-3 from a solution that
# was returned as well.
NEAR_PI_POSE = [0.5973427097692019, 2.4145334325096313, 2.416607212873549, 2.990818404380744,
                2.8978304458894995, 1.7671872558251547]


@pytest.mark.parametrize("roles", [ROLE_SETS[2], ROLE_SETS[4], ROLE_SETS[5]],
                         ids=["drop4", "drop1", "drop2"])
def test_spherical_wrist_with_the_linearity_joint_near_pi_returns_converged_rows(roles):
    # Random spherical-wrist arms, the linearity joint within 1e-9 to 1e-2 of
    # pi: nothing the search finds is missing, every row reaches the target
    # to 1e-7 and no two rows are one solution. (With the middle wrist joint
    # as the linearity joint, near pi is near the wrist singularity, where
    # the solutions crowd towards a continuum: not covered here.)
    arm = spherical_wrist_random_arm(0, roles)
    chain = Arm(*arm.chain())
    lin = roles["linearity_joint"]
    rng = np.random.default_rng(46)
    poses = [np.array(NEAR_PI_POSE)] if roles is ROLE_SETS[4] else []
    for k in range(4):
        q = rng.uniform(-np.pi, np.pi, 6)
        q[lin] = np.pi - (-1) ** k * 10.0 ** -(2 + 2 * k) - arm.theta_offset[lin]
        poses.append(q)
    for k, q in enumerate(poses):
        check_complete_and_converged(arm, chain, q, k)


def check_complete_and_converged(arm, chain, q, seed):
    """The solve at fk(q) returns q, every row reaches the target to 1e-7,
    no two rows are one solution and nothing the search finds is missing."""
    chain_args, consts, tensor = solve_args(arm)
    T = chain.fk(q)
    (qs,) = native.general_6r_tensor_solve(*chain_args, *consts, *tensor, T)
    assert contains_mod_turns(qs, q, 1e-6), q.tolist()
    for x in qs:
        assert pose_error(chain.fk(x), T) <= 1e-7, (q.tolist(), x.tolist())
    for i in range(len(qs)):
        for j in range(i):
            assert not same_mod_turns(qs[i], qs[j], 1e-3), q.tolist()
    for f in multistart_dh(arm, T, seed=seed):
        assert contains_mod_turns(qs, f, 1e-5), (q.tolist(), f.tolist())


from builders.rr import random_rigid  # noqa: E402


def general_arm(seed):
    """A random general arm: twists 0.3 to 2.8 rad from 0 and pi either way,
    link lengths 0.05 to 0.5, offsets within 0.3, random base and tool."""
    rng = np.random.default_rng(seed)
    alpha = rng.choice([-1, 1], 6) * rng.uniform(0.3, 2.8, 6)
    return RrArm(alpha, rng.uniform(0.05, 0.5, 6), rng.uniform(-0.3, 0.3, 6),
                 rng.uniform(-np.pi, np.pi, 6), random_rigid(rng), random_rigid(rng, 0.1),
                 rng=np.random.default_rng(seed + 100))


@pytest.mark.parametrize("seed", range(700, 706))
def test_general_arms_with_joint_1_or_3_near_pi_miss_nothing(seed):
    # Joint 0 or joint 2 (the default linearity joint) within 1e-2 to 1e-9
    # of pi, from either side: nothing the search finds is missing, every
    # row reaches the target to 1e-7, no two rows are one solution. (Swept
    # over 16 arms and both sides, 256 poses, before it was cut to this.)
    arm = general_arm(seed)
    chain = Arm(*arm.chain())
    rng = np.random.default_rng(seed)
    for j in (0, 2):
        for k, e in enumerate((1e-2, 1e-4, 1e-6, 1e-9)):
            q = rng.uniform(-np.pi, np.pi, 6)
            q[j] = np.pi - (-1) ** k * e - arm.theta_offset[j]
            check_complete_and_converged(arm, chain, q, k)
