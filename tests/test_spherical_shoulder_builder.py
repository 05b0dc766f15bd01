"""The spherical-shoulder coefficient builder against forward kinematics."""

import numpy as np
import pytest

from builders.spherical_shoulder import (ARMS, coef_of, eval_coef, reversed_fk,
                                         reversed_geometry, verify)


@pytest.mark.parametrize("name", sorted(ARMS))
def test_reversed_chain_is_the_inverse_pose(name):
    arm = ARMS[name]()
    coef = coef_of(arm)
    assert coef.shape == (3, 48)
    assert verify(arm, coef, np.random.default_rng(3), samples=100) <= 1e-12


@pytest.mark.parametrize("name", sorted(ARMS))
def test_every_column_is_a_sinusoid_of_the_free_joint(name):
    arm = ARMS[name]()
    coef = coef_of(arm)
    for q6 in np.random.default_rng(5).uniform(-10, 10, 30):
        direct = reversed_geometry(arm, q6)
        fitted = coef[0] * np.cos(q6) + coef[1] * np.sin(q6) + coef[2]
        assert np.max(np.abs(direct - fitted)) <= 1e-13, q6


def test_a_wrong_coefficient_is_caught():
    arm = ARMS["offset_wrist"]()
    coef = coef_of(arm)
    coef[1, 20] += 1e-6  # one offset component
    assert verify(arm, coef, np.random.default_rng(6)) > 1e-8


def test_reversed_angles_are_the_arm_joint_values():
    arm = ARMS["spherical_wrist"]()
    q = np.array([0.3, -0.7, 1.1, 0.9, -0.4, 0.8, 2.0])
    rev = reversed_fk(eval_coef(coef_of(arm), q[6]), q[5::-1])
    assert np.linalg.norm(rev @ arm.fk(q) - np.eye(4)) <= 1e-13
