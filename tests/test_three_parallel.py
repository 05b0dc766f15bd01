"""three_parallel_solve: the closed form of arms with three parallel axes."""

import numpy as np
import pytest

import _vemo_native as native
from arms import (UR5E_DH, check_closed_form, contains_mod_turns, dh_arm, multistart_batch,
                  pose_error, rot, ur_like)


def solve(arm, T, **kw):
    return native.three_parallel_solve(*arm.args(), T, **kw)


def check_round_trip(arm, q, **kw):
    return check_closed_form(native.three_parallel_solve, arm, q, **kw)


@pytest.mark.parametrize("reversed_tail", [False, True])
def test_random_joint_vectors_come_back(reversed_tail):
    arm = ur_like(reversed_tail)
    rng = np.random.default_rng(1 if reversed_tail else 0)
    for _ in range(30):
        check_round_trip(arm, rng.uniform(-np.pi, np.pi, 6))


GENERIC_Q = np.array([0.4, -1.1, 1.3, -0.7, 0.9, 0.5])


@pytest.mark.parametrize("reversed_tail", [False, True])
def test_generic_pose_has_eight_solutions(reversed_tail):
    qs = check_round_trip(ur_like(reversed_tail), GENERIC_Q)
    assert len(qs) == 8


def test_multistart_finds_no_solution_the_closed_form_missed():
    arm = ur_like()
    qs = check_round_trip(arm, GENERIC_Q)
    found = multistart_batch(arm, arm.fk(GENERIC_Q), starts=60)
    assert found
    for f in found:
        assert contains_mod_turns(qs, f, 1e-5), f


def test_arguments_as_lists_and_defaults():
    arm = ur_like()
    q = np.array([0.2, -0.5, 0.8, 0.1, -1.2, 2.0])
    T = arm.fk(q)
    args = [a.tolist() for a in arm.args()]
    qs, _, _ = native.three_parallel_solve(*args, T.tolist())
    qs2, _, _ = native.three_parallel_solve(
        *arm.args(), T, allow_refinement=True, refinement_max_iters=15)
    assert contains_mod_turns(qs, q, 1e-6)
    assert len(qs) == len(qs2)


def test_non_unit_axes_give_the_same_solutions():
    arm = ur_like(True)
    T = arm.fk(GENERIC_Q)
    scaled = ur_like(True)
    scaled.axes = scaled.axes * np.array([2.0, 0.5, 3.0, 0.25, 1.7, 10.0])[:, None]
    a, _, _ = solve(arm, T)
    b, _, _ = solve(scaled, T)
    assert len(a) == len(b) == 8
    assert all(contains_mod_turns(b, x, 1e-9) for x in a)


def test_refinement_reaches_an_arm_just_outside_the_family():
    # Joint 3 tilted off the parallel trio: the closed form's candidates miss
    # and only refinement brings them onto the pose.
    arm = ur_like()
    arm.axes[2] = rot([1, 0, 0], 1e-4) @ arm.axes[2]
    q = GENERIC_Q
    T = arm.fk(q)
    qs, resids, is_ls = solve(arm, T)
    assert qs.shape == (0, 6) and is_ls is True
    qs, resids, is_ls = solve(arm, T, allow_refinement=True)
    assert not is_ls
    assert np.all(resids <= 1e-7)
    assert contains_mod_turns(qs, q, 1e-6)


@pytest.mark.parametrize("links_in_left", [False, True])
def test_dh_chains_are_solved_exactly(links_in_left):
    # A UR5e written from its DH table, the link transforms in t_right or in
    # t_left: rotations in every fixed transform.
    arm = dh_arm(UR5E_DH, links_in_left)
    rng = np.random.default_rng(7)
    for _ in range(30):
        check_round_trip(arm, rng.uniform(-np.pi, np.pi, 6))
    qs = check_round_trip(arm, GENERIC_Q)
    assert len(qs) == 8
    for f in multistart_batch(arm, arm.fk(GENERIC_Q), starts=40, seed=8):
        assert contains_mod_turns(qs, f, 1e-5), f


def test_dh_chain_full_solve():
    arm = dh_arm(UR5E_DH)
    T = arm.fk(GENERIC_Q)
    qs, resids, refined = native.native_artifact_solve(
        "vemo.three_parallel", *arm.args(), np.zeros(6), np.zeros(6), np.zeros(6, np.int32), T,
        q_seed=np.zeros(6))
    assert len(qs) == 8 and not refined.any()
    assert contains_mod_turns(qs, GENERIC_Q, 1e-6)
    assert all(pose_error(arm.fk(x), T) <= 1e-7 for x in qs)


def test_unreachable_pose():
    arm = ur_like()
    T = np.eye(4)
    T[:3, 3] = (3.0, 0.0, 0.5)
    qs, resids, is_ls = solve(arm, T, allow_refinement=True)
    assert qs.shape == (0, 6) and qs.dtype == np.float64
    assert resids.shape == (0,)
    assert is_ls is True


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda a: {"target": np.eye(4)[:3]}, "target must have shape (4, 4), got (3, 4)"),
        (lambda a: {"target": np.full((4, 4), np.nan)}, "target must be finite (no NaN or inf)"),
        (lambda a: {"axes": a.axes[:5]}, "axes must have shape (6, 3), got (5, 3)"),
        (lambda a: {"types": np.zeros(7, np.int32)}, "types must have shape (6,), got (7,)"),
    ],
)
def test_bad_arguments(change, message):
    arm = ur_like()
    kw = dict(axes=arm.axes, t_left=arm.t_left, t_right=arm.t_right, types=arm.types,
              target=arm.fk(np.zeros(6)))
    kw.update(change(arm))
    with pytest.raises(ValueError) as e:
        native.three_parallel_solve(**kw)
    assert str(e.value) == message
