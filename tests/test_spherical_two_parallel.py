"""spherical_two_parallel_solve: the closed form of arms with a spherical
wrist and two parallel axes."""

import numpy as np
import pytest

import _vemo_native as native
from arms import (IRB2400_LIKE_DH, check_closed_form, contains_mod_turns, dh_arm, industrial,
                  multistart_batch, pose_error)


def solve(arm, T, **kw):
    return native.spherical_two_parallel_solve(*arm.args(), T, **kw)


def check_round_trip(arm, q, **kw):
    return check_closed_form(native.spherical_two_parallel_solve, arm, q, **kw)


@pytest.mark.parametrize("lateral", [0.0, 0.1])
def test_random_joint_vectors_come_back(lateral):
    arm = industrial(lateral)
    rng = np.random.default_rng(5)
    for _ in range(30):
        check_round_trip(arm, rng.uniform(-np.pi, np.pi, 6))


GENERIC_Q = np.array([0.4, 0.3, 0.5, 0.5, 0.9, -0.7])


def test_generic_pose_has_eight_solutions_and_multistart_finds_no_more():
    arm = industrial(0.1)
    qs = check_round_trip(arm, GENERIC_Q)
    assert len(qs) == 8
    for f in multistart_batch(arm, arm.fk(GENERIC_Q), starts=60, seed=3):
        assert contains_mod_turns(qs, f, 1e-6), f


@pytest.mark.parametrize("links_in_left", [False, True])
def test_dh_chains_are_solved_exactly(links_in_left):
    arm = dh_arm(IRB2400_LIKE_DH, links_in_left)
    rng = np.random.default_rng(9)
    for _ in range(30):
        check_round_trip(arm, rng.uniform(-np.pi, np.pi, 6))
    qs = check_round_trip(arm, GENERIC_Q)
    assert len(qs) == 8
    T = arm.fk(GENERIC_Q)
    qs, resids, refined = native.native_artifact_solve(
        "vemo.spherical_two_parallel", *arm.args(), np.zeros(6), np.zeros(6),
        np.zeros(6, np.int32), T, q_seed=np.zeros(6))
    assert len(qs) == 8 and not refined.any()


def test_locked_wrist_starts_the_free_joint_at_zero():
    arm = industrial()
    q = GENERIC_Q.copy()
    q[4] = 0.0
    T = arm.fk(q)
    qs, resids, _ = solve(arm, T)
    assert len(qs) > 0
    assert all(pose_error(arm.fk(x), T) <= 1e-7 for x in qs)
    locked = [x for x in qs if abs(np.sin(x[4])) < 1e-9]
    assert locked and all(abs(x[5]) < 1e-9 for x in locked)


def test_unreachable_target_returns_empty_arrays_and_is_ls():
    arm = industrial()
    T = np.eye(4)
    T[:3, 3] = (5.0, 0.0, 0.0)
    qs, resids, is_ls = solve(arm, T, allow_refinement=True)
    assert qs.shape == (0, 6) and resids.shape == (0,)
    assert is_ls is True


def test_bad_target_is_refused_before_solving():
    arm = industrial()
    with pytest.raises(ValueError, match=r"^target must have shape \(4, 4\), got \(3, 4\)$"):
        solve(arm, np.eye(4)[:3])
