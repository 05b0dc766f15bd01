"""The fixture files shared with the C++ tests read back bit-identically."""

import numpy as np

from builders.fixture_io import read_fixture, write_fixture


def test_round_trip_keeps_order_shapes_and_bits(tmp_path):
    rng = np.random.default_rng(3)
    arrays = {
        "scalar": np.float64(np.pi),
        "vec": rng.normal(size=5),
        "mat": rng.normal(size=(3, 4)) * 1e-300,
        "cube": rng.normal(size=(2, 4, 4)),
        "special": np.array([np.inf, -np.inf, 0.0, -0.0, 5e-324]),
        "empty": np.zeros((0, 3)),
    }
    path = str(tmp_path / "f.txt")
    write_fixture(path, arrays)
    back = read_fixture(path)
    assert list(back) == list(arrays)
    for k, v in arrays.items():
        v = np.asarray(v, float)
        assert back[k].shape == v.shape
        assert np.array_equal(back[k].view(np.int64), v.view(np.int64)), k
