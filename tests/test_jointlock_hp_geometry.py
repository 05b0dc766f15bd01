"""jointlock_hp_artifact_solve on arms whose locked sub-chains the
Husty-Pfurner method can or cannot solve, and with constants that cannot
describe an arm."""

import numpy as np
import pytest

import _vemo_native as native
from arms import Arm, contains_mod_turns, multistart_batch, pose_error
from builders.jointlock import hp_module_args, jointlock_case, locked_chain, panda_like
from child import run_child

NO_LIMITS = (np.zeros(7), np.zeros(7), np.zeros(7, np.int32))


def solve(args, T, **kw):
    kw.setdefault("q_seed", np.zeros(7))
    return native.jointlock_hp_artifact_solve(*args, *NO_LIMITS, T, **kw)


@pytest.fixture(scope="module")
def panda():
    return panda_like()


# Locking the third joint leaves joints 2 and 4 of the arm as the left pair
# (skew unless the locked elbow is straight) and the skew wrist pair 6-7
# (offset 0.088) on the right when w is the sub-chain's joint 4. Locking the
# first joint, f and g of the eliminations that drop a right-half row share
# the factor 1 + w^2 for every u (their pencil is singular everywhere) and
# are solved without it. Either way every solution the search finds at each
# of the 16 locked values comes back.
@pytest.mark.parametrize("lock", [0, 2])
def test_panda_like_arm_locked_with_w_on_joint_4_is_complete(panda, lock):
    rng = np.random.default_rng(11)
    case = jointlock_case(panda, lock, rng, right_parametric_var=1, n_samples=2, with_rr=False)
    args = hp_module_args(case)
    q = case["qs"][0]
    T = panda.fk(q)
    qs, resids, _ = solve(args, T)
    assert contains_mod_turns(qs, q, 1e-6), q
    for x, r in zip(qs, resids):
        assert pose_error(panda.fk(x), T) <= 1e-5
    for i, v in enumerate(case["q_lock"]):
        sub = Arm(*locked_chain(*panda.chain(), lock, v))
        for f in multistart_batch(sub, T, starts=24, seed=i):
            assert contains_mod_turns(qs, np.insert(f, lock, v), 1e-5), (i, f.tolist())


@pytest.mark.parametrize("lock,rpv,cause", [
    (0, 0, "lock 0: the axes of joints 4 and 5 meet"),
    (6, 1, "lock 0: the axes of joints 2 and 3 meet"),
    (6, 0, "lock 0: the axes of joints 2 and 3 meet"),
])
def test_panda_like_locks_the_method_cannot_solve_raise(panda, lock, rpv, cause):
    rng = np.random.default_rng(12)
    case = jointlock_case(panda, lock, rng, right_parametric_var=rpv, n_samples=1,
                          with_rr=False)
    T = panda.fk(case["qs"][0])
    with pytest.raises(ValueError, match="^HP geometry: " + cause):
        solve(hp_module_args(case), T)


HOSTILE_PRELUDE = """
import numpy as np
import _vemo_native as native
from builders.jointlock import hp_module_args, jointlock_case, random_dh_arm
rng = np.random.default_rng(5)
arm = random_dh_arm(rng)
case = jointlock_case(arm, 6, rng, right_parametric_var=1, n_samples=1, with_rr=False)
args = list(hp_module_args(case))
T = arm.fk(case["qs"][0])
lim = (np.zeros(7), np.zeros(7), np.zeros(7, np.int32))
def far(d):
    F = T.copy()
    F[:3, 3] += d
    return F
def run(target=T, **slot):
    a = list(args)
    for k, v in slot.items():
        a[int(k[1:])] = v
    return native.jointlock_hp_artifact_solve(*a, *lim, target, q_seed=np.zeros(7))[0]
t_u = args[6]
one = t_u.copy(); one[3] *= 1e300
nan = t_u.copy(); nan[:] = np.nan
try:
    r = CALL
    print("EMPTY" if len(r) == 0 else "FOUND %d" % len(r))
except ValueError as e:
    print("ValueError:", e)
"""

HOSTILE_CASES = [
    ("target 1e3 away", "run(far(1e3))", "EMPTY"),
    ("target 1e70 away", "run(far(1e70))", "EMPTY"),
    ("target 1e100 away", "run(far(1e100))", "EMPTY"),
    ("one slice of t_u at 1e300", "run(s6=one)",
     "ValueError: t_u[3] entries must not exceed 1e20 in magnitude"),
    ("all-zero t_u", "run(s6=0 * t_u)", "ValueError: t_u[0] must not be all zero"),
    ("NaN t_u", "run(s6=nan)", "ValueError: t_u[0] must be finite (no NaN or inf)"),
    ("all-zero t_w_pre", "run(s7=0 * args[7])", "ValueError: t_w_pre[0] must not be all zero"),
    ("NaN dh_l in slice 5", "run(s9=np.where(np.arange(16)[:, None] == 5, np.nan, args[9]))",
     "ValueError: dh_l[5] must be finite (no NaN or inf)"),
    ("valid call still solves", "run()", "FOUND"),
]


@pytest.mark.parametrize("name,call,expected", HOSTILE_CASES, ids=[c[0] for c in HOSTILE_CASES])
def test_hostile_inputs_fail_fast_in_a_child(name, call, expected):
    r = run_child(HOSTILE_PRELUDE.replace("CALL", call), timeout=20.0)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(expected), r.stdout
