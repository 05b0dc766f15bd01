"""The test-side builder of locked seven-joint DH arms: both descriptions of
a locked sub-chain reproduce the seven-joint forward kinematics."""

import numpy as np
import pytest

from arms import Arm
from builders.jointlock import (dh, dh_fk, dh_of_transform, drop, locked_chain, locked_dh,
                                random_dh_arm, rx, rz, tx, tz)


@pytest.mark.parametrize("seed", range(4))
def test_locked_descriptions_reproduce_the_arm(seed):
    rng = np.random.default_rng(seed)
    arm = random_dh_arm(rng)
    chain = arm.chain()
    seven = Arm(*chain)
    for _ in range(5):
        q = rng.uniform(-np.pi, np.pi, 7)
        assert np.allclose(seven.fk(q), arm.fk(q), atol=1e-12)
        for lock in range(7):
            q6 = drop(q, lock)
            s = locked_dh(arm, lock, q[lock])
            T = s["pre"] @ dh_fk(s, q6 + s["theta_offset"]) @ s["post"]
            assert np.allclose(T, arm.fk(q), atol=1e-12), (seed, lock, q)
            sub = Arm(*locked_chain(*chain, lock, q[lock]))
            assert np.allclose(sub.fk(q6), arm.fk(q), atol=1e-12), (seed, lock, q)


def test_locked_chain_of_a_prismatic_joint():
    rng = np.random.default_rng(9)
    axes, t_left, t_right, types = random_dh_arm(rng).chain()
    types = types.copy()
    types[2] = 1
    seven = Arm(axes, t_left, t_right, types)
    q = rng.uniform(-1, 1, 7)
    sub = Arm(*locked_chain(axes, t_left, t_right, types, 2, q[2]))
    assert np.allclose(sub.fk(drop(q, 2)), seven.fk(q), atol=1e-12)


def test_common_normal_decomposition_and_parallel_axes():
    F = dh(0.3, 0.8, 0.2, -0.1) @ dh(1.1, -0.4, 0.0, 0.3)
    gamma, d, a, alpha, delta, e = dh_of_transform(F)
    assert a >= 0
    G = rz(gamma) @ tz(d) @ tx(a) @ rx(alpha) @ rz(delta) @ tz(e)
    assert np.allclose(G, F, atol=1e-12)
    with pytest.raises(ValueError):
        dh_of_transform(dh(0.3, 0.0, 0.2, 0.1))
