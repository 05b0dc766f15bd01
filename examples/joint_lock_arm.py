"""A seven-joint arm with elbow and wrist offsets (no SRS or spherical-
shoulder form) solved by joint locking: one joint is held at 16 values and
the remaining six-joint chain is solved at each by the Husty-Pfurner method.

Per locked value the solver takes that sub-chain's constants, which the
library never derives; this example builds them with the test-side builders
tests/builders/jointlock.py and tests/builders/hp.py (not part of the
installed package), so tests/ goes on the import path.
"""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from builders.hp import HpArm  # noqa: E402
from builders.jointlock import DhArm, locked_chain, locked_dh  # noqa: E402

import vemo  # noqa: E402


def report(title, fk, qs, target):
    worst = max((np.linalg.norm(fk(q) - target) for q in qs), default=np.inf)
    print(f"{title}: {len(qs)} solution{'' if len(qs) == 1 else 's'}, worst pose error {worst:.1e}")


# Standard DH rows: joint j moves as Rz(q_j + theta_offset_j) Tz(d_j) Tx(a_j)
# Rx(alpha_j). Offsets of 0.0825 at the elbow and 0.088 at the wrist.
pi = np.pi
arm = DhArm(alpha=[-pi / 2, pi / 2, pi / 2, -pi / 2, pi / 2, pi / 2, 0.0],
            a=[0.0, 0.0, 0.0825, -0.0825, 0.0, 0.088, 0.0],
            d=[0.333, 0.0, 0.316, 0.0, 0.384, 0.0, 0.107],
            theta_offset=np.zeros(7))
chain = arm.chain()  # axes (7, 3), t_left (7, 4, 4), t_right (7, 4, 4), types (7,)

# The first joint is locked; in each sub-chain w is the half-angle tangent of
# its fourth joint.
LOCK = 0
RIGHT_PARAMETRIC_VAR = 1
q_lock = np.linspace(-pi, pi, 16, endpoint=False)


def hp_lock_args(lock, values, right_parametric_var):
    """The per-lock arguments of jointlock_hp_artifact_solve, stacked along a
    first axis of 16: the Husty-Pfurner constants of each locked sub-chain,
    then the sub-chains themselves."""
    hp, sub = [], []
    for v in values:
        s = locked_dh(arm, lock, v)  # the sub-chain in DH form
        hp.append(HpArm(s["alpha"], s["a"], s["d"], s["theta_offset"], s["pre"], s["post"],
                        right_parametric_var).hp_args())
        sub.append(locked_chain(*chain, lock, v))
    consts = [np.stack([np.asarray(h[k]) for h in hp]) for k in range(12)]
    consts[10] = consts[10].astype(np.int32)  # right_pv (16,)
    consts[11] = consts[11].astype(np.int32)  # drop_idx (16,)
    subs = [np.stack([x[k] for x in sub]) for k in range(4)]
    subs[3] = subs[3].astype(np.int32)  # sub_types (16, 6)
    return consts + subs


lock_args = hp_lock_args(LOCK, q_lock, RIGHT_PARAMETRIC_VAR)

# Solutions exist only where the locked joint takes one of its 16 values, so
# the target comes from such a configuration.
q_true = np.array([q_lock[11], -0.5, 0.4, -1.6, 0.2, 1.4, 0.7])
target = arm.fk(q_true)
no_limits = (np.zeros(7), np.zeros(7), np.zeros(7, np.int32))
qs, resids, refined = vemo.jointlock_hp_artifact_solve(
    *chain, LOCK, q_lock, *lock_args, *no_limits, target, respect_limits=0,
    q_seed=np.zeros(7))
report(f"Joint lock at joint {LOCK}", arm.fk, qs, target)
found = any(np.max(np.abs(np.angle(np.exp(1j * (q - q_true))))) < 1e-6 for q in qs)
print("the configuration behind the target is among them:", "yes" if found else "no")
