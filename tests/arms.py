"""Test-side arms, forward kinematics and a numerical multi-start solver in
NumPy, independent of the native module."""

import numpy as np


def rot(axis, angle):
    axis = np.asarray(axis, float)
    n = np.linalg.norm(axis)
    if n > 0:
        axis = axis / n
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def trans(x, y, z):
    T = np.eye(4)
    T[:3, 3] = (x, y, z)
    return T


class Arm:
    """A six- or seven-joint chain: axes (N, 3), t_left and t_right (N, 4, 4),
    joint types (N,) with 0 revolute and 1 prismatic."""

    def __init__(self, axes, t_left, t_right, types=None):
        self.axes = np.asarray(axes, float)
        self.t_left = np.asarray(t_left, float)
        self.t_right = np.asarray(t_right, float)
        n = len(self.axes)
        self.types = np.zeros(n, np.int32) if types is None else np.asarray(types, np.int32)

    @property
    def n(self):
        return len(self.axes)

    def args(self):
        return self.axes, self.t_left, self.t_right, self.types

    def fk(self, q):
        T = np.eye(4)
        for a, tl, tr, ty, x in zip(self.axes, self.t_left, self.t_right, self.types, q):
            M = np.eye(4)
            if ty == 0:
                M[:3, :3] = rot(a, x)
            else:
                M[:3, 3] = x * a / np.linalg.norm(a)
            T = T @ tl @ M @ tr
        return T


def poe_arm(axes, offsets, tool):
    n = len(axes)
    t_left = np.stack([trans(*o) for o in offsets])
    t_right = np.repeat(np.eye(4)[None], n, axis=0)
    t_right[-1] = tool
    return Arm(axes, t_left, t_right)


def ur_like(reverse_trio_tail=False):
    """UR-like arm: joints 2, 3 and 4 parallel."""
    s = -1.0 if reverse_trio_tail else 1.0
    d1, a2, a3, d4, d5, d6 = 0.1625, 0.425, 0.3922, 0.1333, 0.0997, 0.0996
    tool = trans(0, d6, 0)
    tool[:3, :3] = rot([1, 0, 0], -np.pi / 2)
    return poe_arm(
        [[0, 0, 1], [0, 1, 0], [0, s, 0], [0, s, 0], [0, 0, -1], [0, 1, 0]],
        [(0, 0, 0), (0, 0, d1), (a2, 0, 0), (a3, 0, 0), (0, d4, 0), (0, 0, -d5)],
        tool,
    )


def industrial(lateral=0.0):
    """Vertical base axis, joints 2 and 3 parallel, spherical wrist, shoulder
    and elbow offsets; `lateral` offsets along the parallel axes."""
    tool = trans(0.1, 0, 0)
    tool[:3, :3] = rot([0, 1, 0], np.pi / 2)
    return poe_arm(
        [[0, 0, 1], [0, 1, 0], [0, 1, 0], [1, 0, 0], [0, 1, 0], [1, 0, 0]],
        [(0, 0, 0.1), (0.15, lateral, 0.35), (0, 0, 0.6), (0.3, 0, 0.12), (0.34, 0, 0), (0, 0, 0)],
        tool,
    )


def dh_link(d, a, alpha, theta_offset=0.0):
    """Standard Denavit-Hartenberg link transform Rz(offset) Tz(d) Tx(a) Rx(alpha)."""
    R = np.eye(4)
    R[:3, :3] = rot([0, 0, 1], theta_offset)
    A = np.eye(4)
    A[:3, :3] = rot([1, 0, 0], alpha)
    return R @ trans(0, 0, d) @ trans(a, 0, 0) @ A


def dh_arm(table, links_in_left=False):
    """A six-joint arm from a DH table of (d, a, alpha, theta_offset) rows,
    every joint turning about z. The link transforms go into t_right (the
    usual way), or with `links_in_left` link i into t_left of joint i + 1 and
    the last one into t_right of the last joint."""
    n = len(table)
    links = [dh_link(*row) for row in table]
    t_left = np.repeat(np.eye(4)[None], n, axis=0)
    t_right = np.repeat(np.eye(4)[None], n, axis=0)
    if links_in_left:
        t_left[1:] = links[:-1]
        t_right[-1] = links[-1]
    else:
        t_right[:] = links
    return Arm(np.tile([0.0, 0.0, 1.0], (n, 1)), t_left, t_right)


# UR5e (joints 2, 3 and 4 parallel) and an IRB2400-like arm (joints 2 and 3
# parallel, spherical wrist) as DH tables.
UR5E_DH = [(0.1625, 0, np.pi / 2, 0), (0, -0.425, 0, 0), (0, -0.3922, 0, 0),
           (0.1333, 0, np.pi / 2, 0), (0.0997, 0, -np.pi / 2, 0), (0.0996, 0, 0, 0)]
IRB2400_LIKE_DH = [(0.615, 0.1, -np.pi / 2, 0), (0, 0.705, 0, -np.pi / 2),
                   (0, 0.135, -np.pi / 2, 0), (0.755, 0, np.pi / 2, 0),
                   (0, 0, -np.pi / 2, 0), (0.085, 0, 0, 0)]


def wrap(a):
    return (np.asarray(a) + np.pi) % (2 * np.pi) - np.pi


def same_mod_turns(a, b, tol=1e-6):
    return np.max(np.abs(wrap(np.asarray(a) - np.asarray(b)))) <= tol


def contains_mod_turns(qs, q, tol=1e-6):
    return any(same_mod_turns(x, q, tol) for x in qs)


def pose_error(A, B):
    return float(np.linalg.norm(A - B))


def jacobian(arm, q, h=1e-7):
    """Spatial Jacobian by central differences of dT * T^-1."""
    T = arm.fk(q)
    Ti = np.linalg.inv(T)
    J = np.zeros((6, arm.n))
    for i in range(arm.n):
        dq = np.zeros(arm.n)
        dq[i] = h
        D = (arm.fk(q + dq) - arm.fk(q - dq)) / (2 * h) @ Ti
        J[:3, i] = D[:3, 3]
        J[3:, i] = (D[2, 1], D[0, 2], D[1, 0])
    return J


def multistart_solve(arm, T, starts=200, seed=0, tol=1e-9):
    """Every distinct solution that damped least squares reaches from random
    starts, wrapped into [-pi, pi)."""
    rng = np.random.default_rng(seed)
    found = []
    for _ in range(starts):
        q = rng.uniform(-np.pi, np.pi, arm.n)
        for it in range(100):
            F = arm.fk(q)
            if pose_error(F, T) <= tol:
                break
            dR = T[:3, :3] @ F[:3, :3].T
            ang = np.arccos(np.clip((np.trace(dR) - 1) / 2, -1, 1))
            if ang < 1e-12:
                w = np.zeros(3)
            elif ang > np.pi - 1e-6:
                w = np.zeros(3) + 1e-3
            else:
                w = ang / (2 * np.sin(ang)) * np.array(
                    [dR[2, 1] - dR[1, 2], dR[0, 2] - dR[2, 0], dR[1, 0] - dR[0, 1]])
            p = F[:3, 3]
            e = np.concatenate([(T[:3, 3] - p) - np.cross(w, p), w])
            J = jacobian(arm, q)
            lam = 1e-4 if it < 15 else 1e-12
            dq = J.T @ np.linalg.solve(J @ J.T + lam * np.eye(6), e)
            n = np.linalg.norm(dq)
            if n > 0.5:
                dq *= 0.5 / n
            q = q + dq
        if pose_error(arm.fk(q), T) <= tol:
            q = wrap(q)
            if not contains_mod_turns(found, q, 1e-5):
                found.append(q)
    return found


def _chain_fk_batch(arm, q):
    """Forward kinematics of an Arm at every row of q (S, n) and the spatial
    Jacobians (the columns of multistart_solve's central differences, here
    exact): (S, 4, 4) and (S, 6, n)."""
    S = len(q)
    T = np.broadcast_to(np.eye(4), (S, 4, 4)).copy()
    J = np.zeros((S, 6, arm.n))
    for i, (a, tl, tr, ty) in enumerate(zip(arm.axes, arm.t_left, arm.t_right, arm.types)):
        F = T @ tl
        u = a / np.linalg.norm(a)
        w = F[:, :3, :3] @ u
        M = np.broadcast_to(np.eye(4), (S, 4, 4)).copy()
        if ty == 0:
            J[:, :3, i] = np.cross(F[:, :3, 3], w)
            J[:, 3:, i] = w
            k = np.array([[0, -u[2], u[1]], [u[2], 0, -u[0]], [-u[1], u[0], 0]])
            s, c = np.sin(q[:, i])[:, None, None], np.cos(q[:, i])[:, None, None]
            M[:, :3, :3] = np.eye(3) + s * k + (1 - c) * (k @ k)
        else:
            J[:, :3, i] = w
            M[:, :3, 3] = q[:, i, None] * u
        T = F @ M @ tr
    return T, J


def batch_lm_step(F, J, T, it):
    """The damped least-squares step of multistart_solve for every row: poses
    F (S, 4, 4), spatial Jacobians J (S, 6, n), target T, iteration it; the
    step is at most 0.5 long."""
    dR = T[:3, :3] @ np.swapaxes(F[:, :3, :3], 1, 2)
    ang = np.arccos(np.clip((np.trace(dR, axis1=1, axis2=2) - 1) / 2, -1, 1))
    vee = np.stack([dR[:, 2, 1] - dR[:, 1, 2], dR[:, 0, 2] - dR[:, 2, 0],
                    dR[:, 1, 0] - dR[:, 0, 1]], -1)
    mid = (ang >= 1e-12) & (ang <= np.pi - 1e-6)
    scale = np.where(mid, ang / (2 * np.sin(np.where(mid, ang, 1.0))), 0.0)
    w = vee * scale[:, None] + np.where(ang > np.pi - 1e-6, 1e-3, 0.0)[:, None]
    p = F[:, :3, 3]
    e = np.concatenate([(T[:3, 3] - p) - np.cross(w, p), w], -1)
    lam = 1e-4 if it < 15 else 1e-12
    step = np.linalg.solve(J @ np.swapaxes(J, 1, 2) + lam * np.eye(6), e[..., None])[..., 0]
    dq = np.einsum("sji,sj->si", J, step)
    n = np.linalg.norm(dq, axis=1, keepdims=True)
    return dq * np.minimum(1.0, 0.5 / np.maximum(n, 1e-300))


def multistart_batch(arm, T, starts=200, seed=0, tol=1e-9):
    """multistart_solve for an Arm, every start at once: the same starts,
    damped least-squares steps, step bound and stopping rule per start (a
    start stops moving once it reaches the pose), with exact Jacobians in
    place of the central differences."""
    rng = np.random.default_rng(seed)
    q = np.stack([rng.uniform(-np.pi, np.pi, arm.n) for _ in range(starts)])
    live = np.ones(starts, bool)
    for it in range(100):
        F, J = _chain_fk_batch(arm, q[live])
        done = np.linalg.norm(F - T, axis=(1, 2)) <= tol
        idx = np.nonzero(live)[0]
        live[idx[done]] = False
        F, J = F[~done], J[~done]
        if not live.any():
            break
        q[live] += batch_lm_step(F, J, T, it)
    F, _ = _chain_fk_batch(arm, q)
    found = []
    for k in np.nonzero(np.linalg.norm(F - T, axis=(1, 2)) <= tol)[0]:
        x = wrap(q[k])
        if not contains_mod_turns(found, x, 1e-5):
            found.append(x)
    return found


def check_closed_form(solve, arm, q, **kw):
    """Runs a closed-form entry point on fk(q) and checks its result: shapes
    and dtypes, every solution reaches the pose (residuals recomputed here),
    no two solutions coincide, and q is among them. Returns the solutions."""
    T = arm.fk(q)
    qs, resids, is_ls = solve(*arm.args(), T, **kw)
    assert qs.dtype == np.float64 and resids.dtype == np.float64
    assert qs.shape == (len(resids), arm.n)
    assert is_ls is False
    for x, r in zip(qs, resids):
        assert pose_error(arm.fk(x), T) <= 1e-7
        assert abs(pose_error(arm.fk(x), T) - r) <= 1e-9
    for i in range(len(qs)):
        for j in range(i):
            assert not same_mod_turns(qs[i], qs[j], 1e-3)
    assert contains_mod_turns(qs, q, 1e-6), q
    return qs
