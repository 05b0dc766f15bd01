"""Writes jointlock.txt: a seven-joint DH arm locked at joint 0, 3 and 6,
with the Raghavan-Roth and Husty-Pfurner constants of its 16 locked
sub-chains, for the C++ tests and benchmarks of the joint-lock solves.

Records: `axes`, `t_left`, `t_right` (the seven-joint chain), `n_cfg`; per
configuration c the prefix `cfgC_`: `lock_idx`, `q_lock` (16,), `n_tensor`
and `tensor_of` (16,: which distinct tensor lock i uses), `qs` (sample
configurations whose locked joint is one of the locked values); per lock i
the prefix `cfgC_lockI_hp_` with the sub-chain and the HP constants (the
records of builders.hp.arm_records), `cfgC_lockI_rr_` with the RR constants
(builders.rr.consts_records); per distinct tensor t the prefix
`cfgC_tensorT_` and the tensor arrays. A locked sub-chain at joint 0 or 6 has the same DH rows
for every locked value, so one tensor serves all 16 locks; at joint 3 the
held joint changes the neighbouring DH rows, so the 16 locks take three
distinct values (repeats give duplicate roots to merge) and three tensors."""

import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from builders.fixture_io import out_dir, write_fixture  # noqa: E402
from builders.hp import arm_records as hp_records  # noqa: E402
from builders.jointlock import jointlock_case, random_dh_arm  # noqa: E402
from builders.rr import consts_records, tensor_records  # noqa: E402

import numpy as np  # noqa: E402

CONFIGS = [
    # (lock_idx, right parametric joint, distinct locked values or None for 16)
    (0, 0, None),
    (6, 1, None),
    (3, 0, 3),
]


def main():
    rng = np.random.default_rng(20261216)
    arm = random_dh_arm(rng)
    axes, t_left, t_right, _ = arm.chain()
    recs = [("axes", axes), ("t_left", t_left), ("t_right", t_right), ("n_cfg", [len(CONFIGS)])]
    for ci, (lock, rpv, distinct) in enumerate(CONFIGS):
        case = jointlock_case(arm, lock, rng, right_parametric_var=rpv, distinct=distinct)
        p = f"cfg{ci}_"
        recs += [(p + "lock_idx", [lock]), (p + "q_lock", case["q_lock"]),
                 (p + "n_tensor", [len(case["tensors"])]), (p + "tensor_of", case["tensor_of"]),
                 (p + "qs", case["qs"])]
        for i, lk in enumerate(case["locks"]):
            recs += hp_records(f"{p}lock{i}_hp_", lk["hp"], chain=lk["sub"])
            recs += consts_records(f"{p}lock{i}_rr_", lk["rr"])
        for t, tensor in enumerate(case["tensors"]):
            recs += tensor_records(f"{p}tensor{t}_", tensor)
    write_fixture(os.path.join(out_dir(), "jointlock.txt"), recs)


if __name__ == "__main__":
    main()
