"""Raghavan-Roth description of a six-joint revolute arm for the general
six-joint solver: its DH constants, the fourteen loop-closure equations as a
sparse coefficient tensor in the twelve pose entries, and the matching chain.

The equations come from the loop A0 A1 A2 A3 A4 A5 = t_dh with the last
joint dropped: A2 A3 A4 [z, o] = (A0 A1)^-1 t_dh A5^-1 [z, o], where the z
column and the origin of A5^-1 do not depend on its angle. From the direction
l and the point p of each side the fourteen quantities l, p, p.p, p.l, p x l
and (p.p) l - 2 (p.l) p are formed. The left side is linear in sin and cos of
each of joints 2, 3, 4; the right side is bilinear in joints 0 and 1 with
coefficients that are polynomials of degree at most 3 in the entries of t_dh
(it depends on t_dh only through t_dh applied to two fixed vectors).

Both sides are fitted numerically: the left side exactly on its 27 products
of trigonometric monomials, the right side on the nine monomials of joints 0
and 1 times every monomial of degree at most 3 in the six entries of the two
transformed vectors, which are then expanded into the twelve pose entries.
`verify` checks the result independently against the DH forward kinematics.
"""

import contextlib
import ctypes
import glob
import itertools
import os

import numpy as np


def _openblas_thread_calls():
    """(get, set) of the thread count of the OpenBLAS that NumPy loaded, or
    None where it is not found."""
    d = os.path.join(os.path.dirname(np.__file__), os.pardir, "numpy.libs")
    for path in sorted(glob.glob(os.path.join(d, "*openblas*"))):
        try:
            lib = ctypes.CDLL(path)
            return lib.scipy_openblas_get_num_threads64_, lib.scipy_openblas_set_num_threads64_
        except (OSError, AttributeError):
            continue
    return None


@contextlib.contextmanager
def one_blas_thread():
    """Runs the block with OpenBLAS on one thread: the fits' SVDs of a few
    hundred columns are no faster on more, and on a loaded machine the
    waiting threads cost several times the CPU (16 s against 2.5 s per fit
    measured)."""
    calls = _openblas_thread_calls()
    if calls is None:
        yield
        return
    get, set_ = calls
    before = get()
    set_(1)
    try:
        yield
    finally:
        set_(before)

# Roles the builder supports (see _check_roles): the linearity joint and the
# left pair are three neighbouring joints in any order, the drop joint is the
# joint right after them (drop 3, 4 or 5) or right before them (drop 0, 1 or
# 2), and the right pair is the remaining two in either order. The right pair
# decides whether the elimination works: its two axes must neither meet nor
# be parallel. With drop 4 or drop 1 the right pair is joints 0 and 5, whose
# relation depends on the target, which suits arms whose neighbouring axes all
# meet or are parallel (such as the 60-degree-wrist arms).
DEFAULT_ROLES = dict(linearity_joint=2, left_bilinear=(3, 4), right_bilinear=(0, 1), drop_joint=5)
OUTER_PAIR_ROLES = dict(linearity_joint=1, left_bilinear=(2, 3), right_bilinear=(0, 5),
                        drop_joint=4)
OUTER_PAIR_INVERSE_ROLES = dict(linearity_joint=2, left_bilinear=(3, 4), right_bilinear=(0, 5),
                                drop_joint=1)
# One role set of each form and drop joint, for the builder's tests.
ROLE_SETS = [
    DEFAULT_ROLES,
    dict(linearity_joint=0, left_bilinear=(1, 2), right_bilinear=(4, 5), drop_joint=3),
    OUTER_PAIR_ROLES,
    dict(linearity_joint=1, left_bilinear=(2, 3), right_bilinear=(4, 5), drop_joint=0),
    OUTER_PAIR_INVERSE_ROLES,
    dict(linearity_joint=3, left_bilinear=(4, 5), right_bilinear=(0, 1), drop_joint=2),
]


def dh_matrix(theta, alpha, a, d):
    ct, st, ca, sa = np.cos(theta), np.sin(theta), np.cos(alpha), np.sin(alpha)
    return np.array([[ct, -st * ca, st * sa, a * ct],
                     [st, ct * ca, -ct * sa, a * st],
                     [0.0, sa, ca, d],
                     [0.0, 0.0, 0.0, 1.0]])


def dh_matrices(theta, alpha, a, d):
    """dh_matrix at every angle of theta, stacked (n, 4, 4), entry for entry
    the same arithmetic."""
    ct, st = np.cos(theta), np.sin(theta)
    ca, sa = np.cos(alpha), np.sin(alpha)
    M = np.zeros((len(theta), 4, 4))
    M[:, 0, 0], M[:, 0, 1], M[:, 0, 2], M[:, 0, 3] = ct, -st * ca, st * sa, a * ct
    M[:, 1, 0], M[:, 1, 1], M[:, 1, 2], M[:, 1, 3] = st, ct * ca, -ct * sa, a * st
    M[:, 2, 1], M[:, 2, 2], M[:, 2, 3] = sa, ca, d
    M[:, 3, 3] = 1.0
    return M


def _grid_fit(P, F, M):
    """sum over i, j of P[k, i] F[i, j, r] M[m, j], indexed [k, m, r]: the
    two factors' pseudo-inverses applied to samples on a grid. One factor at
    a time: a three-operand einsum runs one loop over all five indices
    (about 1e9 products for the general roles' fit, a second per arm)."""
    return np.matmul(M, np.tensordot(P, F, axes=(1, 0)))


def dh_fk(alpha, a, d, theta):
    T = np.eye(4)
    for i in range(6):
        T = T @ dh_matrix(theta[i], alpha[i], a[i], d[i])
    return T


def _quantities(l, p):
    """The fourteen loop quantities of a direction l and a point p (last axis 3)."""
    pp = np.sum(p * p, axis=-1, keepdims=True)
    pl = np.sum(p * l, axis=-1, keepdims=True)
    return np.concatenate([l, p, pp, pl, np.cross(p, l), pp * l - 2.0 * pl * p], axis=-1)


def _m9(t0, t1):
    s0, c0, s1, c1 = np.sin(t0), np.cos(t0), np.sin(t1), np.cos(t1)
    return np.stack([s0 * s1, s0 * c1, c0 * s1, c0 * c1, s0, c0, s1, c1, np.ones_like(t0)], -1)


def _m8(t0, t1):
    """Right-side monomials: the four products, then sin, cos of each joint."""
    s0, c0, s1, c1 = np.sin(t0), np.cos(t0), np.sin(t1), np.cos(t1)
    return np.stack([s0 * s1, s0 * c1, c0 * s1, c0 * c1, s0, c0, s1, c1], -1)


def _monomials_upto3(nvars):
    """Exponent tuples (sorted variable indices, length 0..3) of every monomial
    of degree at most 3."""
    out = [()]
    for deg in (1, 2, 3):
        out += list(itertools.combinations_with_replacement(range(nvars), deg))
    return out


def _eval_monomials(x, monos):
    cols = []
    for m in monos:
        v = np.ones(x.shape[0])
        for f in m:
            v = v * x[:, f]
        cols.append(v)
    return np.stack(cols, -1)


def _check_roles(roles):
    """(linearity joint, left pair, right pair, form) of supported roles. The
    linearity joint and the left pair are three neighbouring joints L, the
    drop joint D sits next to them and the right pair is the other two:
    "forward" with D right after L (L = A_L0 A_L1 A_L2 applied to the axis of
    D, equal to the joints before L, the target and the joints after D), or
    "inverse" with D right before L (the axis of D seen through the inverse
    of L, equal to the joints after L, the inverse target and the joints
    before D). The default roles are the forward form with D = 5."""
    lin = roles["linearity_joint"]
    lb = tuple(roles["left_bilinear"])
    rb = tuple(roles["right_bilinear"])
    drop = roles["drop_joint"]
    trio = sorted((lin,) + lb)
    if sorted(trio + list(rb) + [drop]) != list(range(6)):
        raise ValueError(f"unsupported joint roles {roles}")
    if trio == [drop - 3, drop - 2, drop - 1]:
        return lin, lb, rb, "forward"
    if trio == [drop + 1, drop + 2, drop + 3]:
        return lin, lb, rb, "inverse"
    raise ValueError(f"unsupported joint roles {roles}")


class RrArm:
    """A DH arm with its joint roles, a base frame and a tool frame.

    The chain model is fk(q) = t_base . dh_fk(q + theta_offset) . t_tool, so
    t_pre_inv = t_base^-1 and t_post_inv = t_tool^-1."""

    def __init__(self, alpha, a, d, theta_offset=None, t_base=None, t_tool=None, roles=None,
                 rng=None):
        self.alpha = np.asarray(alpha, float)
        self.a = np.asarray(a, float)
        self.d = np.asarray(d, float)
        self.theta_offset = np.zeros(6) if theta_offset is None else np.asarray(theta_offset, float)
        self.t_base = np.eye(4) if t_base is None else np.asarray(t_base, float)
        self.t_tool = np.eye(4) if t_tool is None else np.asarray(t_tool, float)
        self.roles = dict(DEFAULT_ROLES if roles is None else roles)
        self._rng = np.random.default_rng(12345) if rng is None else rng
        self._tensor = None

    # -- chain model -------------------------------------------------------
    def chain(self):
        """(axes, t_left, t_right, types) of the chain model: joint i turns
        about z after Rot_z(theta_offset[i]); the base frame sits in front of
        joint 0 and the tool frame after joint 5."""
        axes = np.tile([0.0, 0.0, 1.0], (6, 1))
        t_left = np.zeros((6, 4, 4))
        t_right = np.zeros((6, 4, 4))
        for i in range(6):
            t_left[i] = dh_matrix(self.theta_offset[i], 0.0, 0.0, 0.0)
            t_right[i] = dh_matrix(0.0, self.alpha[i], self.a[i], self.d[i])
        t_left[0] = self.t_base @ t_left[0]
        t_right[5] = t_right[5] @ self.t_tool
        return axes, t_left, t_right, np.zeros(6, np.int32)

    def fk(self, q):
        return self.t_base @ dh_fk(self.alpha, self.a, self.d, np.asarray(q) + self.theta_offset) @ self.t_tool

    def t_dh(self, T):
        return np.linalg.inv(self.t_base) @ T @ np.linalg.inv(self.t_tool)

    def consts(self):
        """RrConsts arguments, in the order of the loaders."""
        r = self.roles
        return dict(alpha=self.alpha, a=self.a, d=self.d, theta_offset=self.theta_offset,
                    t_pre_inv=np.linalg.inv(self.t_base), t_post_inv=np.linalg.inv(self.t_tool),
                    linearity_joint=int(r["linearity_joint"]),
                    left_bilinear=np.asarray(r["left_bilinear"], np.int32),
                    right_bilinear=np.asarray(r["right_bilinear"], np.int32),
                    drop_joint=int(r["drop_joint"]))

    # -- the two sides of the loop -----------------------------------------
    def _a(self, i, th):
        return dh_matrices(np.asarray(th, float), self.alpha[i], self.a[i], self.d[i])

    def _left(self, th2, th3, th4):
        M = self._a(2, th2) @ self._a(3, th3) @ self._a(4, th4)
        return _quantities(M[:, :3, 2], M[:, :3, 3])

    def _a5_inv_cols(self):
        inv = np.linalg.inv(dh_matrix(0.0, self.alpha[5], self.a[5], self.d[5]))
        return inv[:3, 2], inv[:3, 3]  # direction and point, free of joint 5

    def _right_from_vectors(self, th0, th1, u, w):
        """Right side for transformed direction u and point w (rows)."""
        G = np.linalg.inv(self._a(0, th0) @ self._a(1, th1))
        R, t = G[:, :3, :3], G[:, :3, 3]
        l = np.einsum("nij,nj->ni", R, u)
        p = np.einsum("nij,nj->ni", R, w) + t
        return _quantities(l, p)

    # -- fitting -----------------------------------------------------------
    def tensor(self):
        """Coefficient tensor arguments (p_sin, p_cos, mono_factors, po_rc,
        po_mono, po_coeff, q_rc, q_mono, q_coeff), in the loaders' order."""
        if self._tensor is None:
            with one_blas_thread():
                self._tensor = self._fit()
        return self._tensor

    def _line_of_drop(self):
        """The axis of the drop joint as seen from the frame after it (its
        direction and a point), which its own angle does not move."""
        k = self.roles["drop_joint"]
        inv = np.linalg.inv(dh_matrix(0.0, self.alpha[k], self.a[k], self.d[k]))
        return inv[:3, 2], inv[:3, 3]

    def _chain(self, joints, th):
        """Product of the DH transforms of `joints` (in order) at the angles
        th[:, j], one per sample."""
        M = np.broadcast_to(np.eye(4), (len(th), 4, 4)).copy()
        for j in joints:
            M = M @ self._a(j, th[:, j])
        return M

    def _left_general(self, th, form):
        trio = sorted([self.roles["linearity_joint"], *self.roles["left_bilinear"]])
        M = self._chain(trio, th)
        if form == "forward":
            return _quantities(M[:, :3, 2], M[:, :3, 3])
        l0, p0 = self._line_of_drop()
        Mi = np.linalg.inv(M)
        return _quantities(Mi[:, :3, :3] @ l0, Mi[:, :3, :3] @ p0 + Mi[:, :3, 3])

    def _right_general(self, th, poses, form):
        """Right side at angles th (n, 6) and DH targets poses (n, 4, 4)."""
        drop = self.roles["drop_joint"]
        trio = sorted([self.roles["linearity_joint"], *self.roles["left_bilinear"]])
        before = [j for j in range(6) if j < min(trio) and j != drop]
        after = [j for j in range(6) if j > max(trio) and j != drop]
        pre, post = self._chain(before, th), self._chain(after, th)
        if form == "forward":
            G = np.linalg.inv(pre) @ poses @ np.linalg.inv(post)
            l0, p0 = self._line_of_drop()
        else:
            G = post @ np.linalg.inv(poses) @ pre
            l0, p0 = np.array([0.0, 0.0, 1.0]), np.zeros(3)
        return _quantities(G[:, :3, :3] @ l0, G[:, :3, :3] @ p0 + G[:, :3, 3])

    def _fit(self):
        lin, lb, rb, form = _check_roles(self.roles)
        if self.roles["drop_joint"] != 5:
            return self._fit_general(lin, lb, rb, form)
        rng = self._rng

        # Left side: 27 products (sin, cos, 1 of the linearity joint) x m9.
        n = 120
        th = rng.uniform(-np.pi, np.pi, (n, 6))
        F = self._left(th[:, 2], th[:, 3], th[:, 4])
        m9 = _m9(th[:, lb[0]], th[:, lb[1]])
        tl = th[:, lin]
        X = np.concatenate([np.sin(tl)[:, None] * m9, np.cos(tl)[:, None] * m9, m9], -1)
        C, *_ = np.linalg.lstsq(X, F, rcond=None)
        if np.max(np.abs(X @ C - F)) > 1e-10 * (1 + np.max(np.abs(F))):
            raise ValueError("left side is not linear in the linearity joint for these roles")
        C[np.abs(C) < 1e-13 * np.max(np.abs(C))] = 0.0
        p_sin, p_cos, p_one_left = C[:9].T, C[9:18].T, C[18:].T

        # Right side in the six entries of (u, w) = (R z5, R o5 + t): nine
        # monomials of the right pair times every monomial of degree <= 3.
        # The samples form a grid (every angle pair with every (u, w)), so the
        # fit separates into one small solve per factor.
        monos6 = _monomials_upto3(6)
        th = rng.uniform(-np.pi, np.pi, (24, 2))
        uw = rng.uniform(-1.0, 1.0, (160, 6))
        r0, r1 = (th[:, 0], th[:, 1]) if rb == (0, 1) else (th[:, 1], th[:, 0])
        phi = np.concatenate([_m8(r0, r1), np.ones((len(th), 1))], -1)  # 8 = the constant
        mu = _eval_monomials(uw, monos6)
        ti, wi = np.meshgrid(np.arange(len(th)), np.arange(len(uw)), indexing="ij")
        ti, wi = ti.ravel(), wi.ravel()
        F = self._right_from_vectors(th[ti, 0], th[ti, 1], uw[wi, :3], uw[wi, 3:])
        F = F.reshape(len(th), len(uw), 14)
        # The three-operand einsum keeps these constants bit for bit as they
        # were: at a linearity angle of exactly pi the elimination's root at
        # infinity comes out as infinite only to their rounding, and a test
        # of the elimination asks for exactly that (the fit is small here).
        C = np.einsum("ki,ijr,mj->kmr", np.linalg.pinv(phi), F, np.linalg.pinv(mu))
        fit = np.einsum("ik,kmr,jm->ijr", phi, C, mu)
        if np.max(np.abs(fit - F)) > 1e-9 * (1 + np.max(np.abs(F))):
            raise ValueError("right side does not have the bilinear form")

        # Expand (u, w) into the pose entries f = 4 row + col of t_dh:
        # u_r = sum_c T[r, c] z5[c], w_r = sum_c T[r, c] o5[c] + T[r, 3].
        z5, o5 = self._a5_inv_cols()
        lin_forms = []
        for r in range(3):
            lin_forms.append({4 * r + c: z5[c] for c in range(3) if z5[c] != 0.0})
        for r in range(3):
            form = {4 * r + c: o5[c] for c in range(3) if o5[c] != 0.0}
            form[4 * r + 3] = 1.0
            lin_forms.append(form)

        def expand(mono):
            poly = {(): 1.0}
            for v in mono:
                nxt = {}
                for key, cf in poly.items():
                    for f, g in lin_forms[v].items():
                        k = tuple(sorted(key + (f,)))
                        nxt[k] = nxt.get(k, 0.0) + cf * g
                poly = nxt
            return poly

        pose_monos = _monomials_upto3(12)
        pose_index = {m: i for i, m in enumerate(pose_monos)}
        E = np.zeros((len(monos6), len(pose_monos)))
        for j, m in enumerate(monos6):
            for key, g in expand(m).items():
                E[j, pose_index[key]] += g
        # D[k, m, row]: coefficient of basis k times pose monomial m in row.
        D = np.einsum("kjr,jm->kmr", C, E)
        D[np.abs(D) <= 1e-11 * np.max(np.abs(D))] = 0.0
        mono_index = {}
        po, qq = [], []
        for k, m, row in zip(*np.nonzero(D)):
            key = pose_monos[m]
            mi = mono_index.setdefault(key, len(mono_index))
            if k == 8:  # the constant moves to the left side, column 8
                po.append((int(row), 8, mi, -D[k, m, row]))
            else:
                qq.append((int(row), int(k), mi, D[k, m, row]))
        for row in range(14):
            for col in range(9):
                if p_one_left[row, col] != 0.0:
                    mi = mono_index.setdefault((), len(mono_index))
                    po.append((row, col, mi, p_one_left[row, col]))

        mono_factors = np.full((len(mono_index), 3), -1, np.int32)
        for key, m in mono_index.items():
            mono_factors[m, :len(key)] = key
        po = sorted(po)
        return dict(
            p_sin=p_sin, p_cos=p_cos, mono_factors=mono_factors,
            po_rc=np.array([(r, c) for r, c, _, _ in po], np.int32).reshape(-1, 2),
            po_mono=np.array([m for _, _, m, _ in po], np.int32),
            po_coeff=np.array([v for _, _, _, v in po], float),
            q_rc=np.array([(r, c) for r, c, _, _ in qq], np.int32).reshape(-1, 2),
            q_mono=np.array([m for _, _, m, _ in qq], np.int32),
            q_coeff=np.array([v for _, _, _, v in qq], float))

    def _fit_general(self, lin, lb, rb, form):
        """Fit for roles other than the default: the right side holds the
        target in the middle of the chain (or its inverse), so its entries
        are polynomials of degree at most 3 in the pose entries only on
        rigid motions. It is fitted on rigid targets over every monomial of
        degree at most 3 in the twelve entries (the least-norm fit, exact on
        rigid motions, which is where the solver evaluates it)."""
        rng = self._rng
        n = 160
        th = rng.uniform(-np.pi, np.pi, (n, 6))
        F = self._left_general(th, form)
        m9 = _m9(th[:, lb[0]], th[:, lb[1]])
        tl = th[:, lin]
        X = np.concatenate([np.sin(tl)[:, None] * m9, np.cos(tl)[:, None] * m9, m9], -1)
        C, *_ = np.linalg.lstsq(X, F, rcond=None)
        if np.max(np.abs(X @ C - F)) > 1e-10 * (1 + np.max(np.abs(F))):
            raise ValueError("left side is not linear in the linearity joint for these roles")
        C[np.abs(C) < 1e-13 * np.max(np.abs(C))] = 0.0
        p_sin, p_cos, p_one_left = C[:9].T, C[9:18].T, C[18:].T

        pose_monos = _monomials_upto3(12)
        n_th, n_pose = 24, 900
        tha = rng.uniform(-np.pi, np.pi, (n_th, 6))
        poses = np.stack([random_rigid(rng, 1.0) for _ in range(n_pose)])
        phi = np.concatenate([_m8(tha[:, rb[0]], tha[:, rb[1]]), np.ones((n_th, 1))], -1)
        mu = _eval_monomials(poses[:, :3, :].reshape(n_pose, 12), pose_monos)
        ti, pi_ = np.meshgrid(np.arange(n_th), np.arange(n_pose), indexing="ij")
        F = self._right_general(tha[ti.ravel()], poses[pi_.ravel()], form)
        F = F.reshape(n_th, n_pose, 14)
        D = _grid_fit(np.linalg.pinv(phi), F, np.linalg.pinv(mu, rcond=1e-10))
        D[np.abs(D) <= 1e-13 * np.max(np.abs(D))] = 0.0
        # Exact on fresh rigid targets and angles, not only on the grid.
        thv = rng.uniform(-np.pi, np.pi, (40, 6))
        pv = np.stack([random_rigid(rng, 1.0) for _ in range(40)])
        want = self._right_general(thv, pv, form)
        phv = np.concatenate([_m8(thv[:, rb[0]], thv[:, rb[1]]), np.ones((40, 1))], -1)
        muv = _eval_monomials(pv[:, :3, :].reshape(40, 12), pose_monos)
        got = np.einsum("nk,kmr,nm->nr", phv, D, muv)
        if np.max(np.abs(got - want)) > 1e-9 * (1 + np.max(np.abs(want))):
            raise ValueError("right side does not have the bilinear form for these roles")

        mono_index = {}
        po, qq = [], []
        for k, m, row in zip(*np.nonzero(D)):
            mi = mono_index.setdefault(pose_monos[m], len(mono_index))
            if k == 8:
                po.append((int(row), 8, mi, -D[k, m, row]))
            else:
                qq.append((int(row), int(k), mi, D[k, m, row]))
        for row in range(14):
            for col in range(9):
                if p_one_left[row, col] != 0.0:
                    mi = mono_index.setdefault((), len(mono_index))
                    po.append((row, col, mi, p_one_left[row, col]))
        mono_factors = np.full((len(mono_index), 3), -1, np.int32)
        for key, m in mono_index.items():
            mono_factors[m, :len(key)] = key
        po = sorted(po)
        return dict(
            p_sin=p_sin, p_cos=p_cos, mono_factors=mono_factors,
            po_rc=np.array([(r, c) for r, c, _, _ in po], np.int32).reshape(-1, 2),
            po_mono=np.array([m for _, _, m, _ in po], np.int32),
            po_coeff=np.array([v for _, _, _, v in po], float),
            q_rc=np.array([(r, c) for r, c, _, _ in qq], np.int32).reshape(-1, 2),
            q_mono=np.array([m for _, _, m, _ in qq], np.int32),
            q_coeff=np.array([v for _, _, _, v in qq], float))

    # -- evaluation and verification ----------------------------------------
    def args(self):
        """Every array of the general six-joint entry points but the target:
        chain, RR constants, tensor (a dict in argument order)."""
        axes, t_left, t_right, types = self.chain()
        out = dict(axes=axes, t_left=t_left, t_right=t_right, types=types)
        out.update(self.consts())
        out.update(self.tensor())
        return out

    def residuals(self, q):
        """The fourteen equations at chain joint values q for the target fk(q):
        (p_sin sin + p_cos cos + p_one) m9 - q m8, with m9, m8 from the DH
        angles of q."""
        th = np.asarray(q, float) + self.theta_offset
        pq = eval_coeffs(self.tensor(), t12_of(self.t_dh(self.fk(q))))
        r = self.roles
        lin, lb, rb = r["linearity_joint"], r["left_bilinear"], r["right_bilinear"]
        m9 = _m9(np.array([th[lb[0]]]), np.array([th[lb[1]]]))[0]
        m8 = _m8(np.array([th[rb[0]]]), np.array([th[rb[1]]]))[0]
        left = (pq[0] * np.sin(th[lin]) + pq[1] * np.cos(th[lin]) + pq[2]) @ m9
        return left - pq[3] @ m8


def t12_of(t_dh):
    return np.asarray(t_dh, float)[:3, :].reshape(12)


def eval_coeffs(tensor, t12):
    """Independent NumPy evaluation of a tensor: (p_sin, p_cos, p_one, q)."""
    t12 = np.asarray(t12, float)
    mf = tensor["mono_factors"]
    mv = np.ones(len(mf))
    for k in range(3):
        f = mf[:, k]
        mv = np.where(f >= 0, mv * t12[np.maximum(f, 0)], mv)
    p_one = np.zeros((14, 9))
    q = np.zeros((14, 8))
    np.add.at(p_one, (tensor["po_rc"][:, 0], tensor["po_rc"][:, 1]), mv[tensor["po_mono"]] * tensor["po_coeff"])
    np.add.at(q, (tensor["q_rc"][:, 0], tensor["q_rc"][:, 1]), mv[tensor["q_mono"]] * tensor["q_coeff"])
    return np.array(tensor["p_sin"]), np.array(tensor["p_cos"]), p_one, q


def random_rigid(rng, reach=0.3):
    A = rng.normal(size=(3, 3))
    Q, R = np.linalg.qr(A)
    Q = Q * np.sign(np.diag(R))
    if np.linalg.det(Q) < 0:
        Q[:, 0] = -Q[:, 0]
    T = np.eye(4)
    T[:3, :3] = Q
    T[:3, 3] = rng.uniform(-reach, reach, 3)
    return T


def random_arm(seed, roles=None, frames=True):
    """A general DH arm: random twists, lengths and offsets, optionally random
    base and tool frames."""
    rng = np.random.default_rng(seed)
    alpha = rng.uniform(-np.pi, np.pi, 6)
    a = rng.uniform(0.05, 0.5, 6)
    d = rng.uniform(-0.3, 0.3, 6)
    off = rng.uniform(-np.pi, np.pi, 6)
    tb = random_rigid(rng) if frames else None
    tt = random_rigid(rng, 0.1) if frames else None
    return RrArm(alpha, a, d, off, tb, tt, roles, rng=np.random.default_rng(seed + 1000))


def offset_wrist_arm():
    """A real-world style arm without a closed form: a vertical shoulder, an
    upper arm and forearm with an elbow offset, and a non-spherical wrist
    whose axes meet at 60 degrees with offsets between them (the geometry of
    a 60-degree-wrist assistive arm). Its first two axes are 0.1 apart: with
    the builder's roles (joints 0 and 1 on the right side) intersecting first
    axes make the eliminated twelve-by-twelve system singular for every value
    of the linearity joint, which the elimination cannot solve."""
    alpha = np.array([np.pi / 2, np.pi, np.pi / 2, np.pi / 3, np.pi / 3, np.pi])
    a = np.array([0.1, 0.41, 0.0, 0.0, 0.0, 0.0])
    d = np.array([0.2755, 0.0, -0.0098, -0.2502, -0.0858, -0.2116])
    off = np.array([0.0, -np.pi / 2, np.pi / 2, 0.0, np.pi, -np.pi / 2])
    return RrArm(alpha, a, d, off, rng=np.random.default_rng(77))


def meeting_axes_arm(roles=None):
    """The 60-degree-wrist layout of offset_wrist_arm with its first two axes
    meeting (a0 = 0) and the link lengths of a smaller arm of that family.
    Every pair of neighbouring axes meets or is parallel, so with joints 0
    and 1 as the right pair the eliminated system is singular for every
    value of the linearity joint."""
    alpha = np.array([np.pi / 2, np.pi, np.pi / 2, np.pi / 3, np.pi / 3, np.pi])
    a = np.array([0.0, 0.29, 0.0, 0.0, 0.0, 0.0])
    d = np.array([0.2755, 0.0, -0.007, -0.1661, -0.0856, -0.2028])
    off = np.array([0.0, -np.pi / 2, np.pi / 2, 0.0, np.pi, -np.pi / 2])
    return RrArm(alpha, a, d, off, roles=roles, rng=np.random.default_rng(78))


def spherical_wrist_random_arm(seed, roles):
    """A random arm whose last three axes meet (a3 = a4 = a5 = 0, d4 = 0,
    wrist twists of +-pi/2), with random twists, lengths and offsets
    before the wrist, for role sets that put at most one wrist joint on
    either side."""
    rng = np.random.default_rng(seed)
    alpha = rng.choice([-1, 1], 6) * rng.uniform(0.3, 2.8, 6)
    alpha[3] = rng.choice([-1, 1]) * np.pi / 2
    alpha[4] = rng.choice([-1, 1]) * np.pi / 2
    a = rng.uniform(0.05, 0.5, 6)
    a[3] = a[4] = a[5] = 0.0
    d = rng.uniform(-0.3, 0.3, 6)
    d[4] = 0.0
    off = rng.uniform(-np.pi, np.pi, 6)
    return RrArm(alpha, a, d, off, roles=roles, rng=np.random.default_rng(seed + 500))


OTHER_ROLES = dict(linearity_joint=4, left_bilinear=(3, 2), right_bilinear=(1, 0), drop_joint=5)

_ARM_SET = None


def ARM_SET():
    """The arms shared by the C++ and Python tests, as (name, RrArm) pairs:
    random general arms with the default roles, one with other roles, and the
    offset-wrist arm. Built once per process. A spherical wrist is not among
    them: its wrist joints form the left pair, and the eliminated system is
    then singular for every value of the linearity joint (such arms have
    closed forms of their own)."""
    global _ARM_SET
    if _ARM_SET is None:
        _ARM_SET = [
            ("random1", random_arm(1)),
            ("random2", random_arm(2)),
            ("random3", random_arm(3, frames=False)),
            ("random4_roles", random_arm(4, OTHER_ROLES)),
            ("offset_wrist", offset_wrist_arm()),
        ]
    return _ARM_SET


def SPECIAL_ARMS():
    """Arms the C++ tests load by name rather than by index: the meeting-axes
    arm with the default roles (a singular elimination) and with joints 0
    and 5 as the right pair."""
    return [("meet", meeting_axes_arm()), ("meet_outer", meeting_axes_arm(OUTER_PAIR_ROLES))]


def consts_records(prefix, arm):
    """Fixture records of the RR constants of an arm (roles in loader order
    linearity, left pair, right pair, drop)."""
    c = arm.consts()
    roles = [c["linearity_joint"], *c["left_bilinear"], *c["right_bilinear"], c["drop_joint"]]
    out = [(prefix + k, c[k]) for k in ("alpha", "a", "d", "theta_offset", "t_pre_inv",
                                         "t_post_inv")]
    out.append((prefix + "roles", roles))
    return out


def tensor_records(prefix, tensor):
    return [(prefix + k, v) for k, v in tensor.items()]


def arm_records(prefix, arm):
    """Fixture records of one arm: chain, RR constants and the tensor arrays."""
    axes, t_left, t_right, types = arm.chain()
    out = [(prefix + "axes", axes), (prefix + "t_left", t_left), (prefix + "t_right", t_right),
           (prefix + "types", types)]
    return out + consts_records(prefix, arm) + tensor_records(prefix, arm.tensor())
