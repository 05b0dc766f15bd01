"""The examples in examples/ run as written, every solution they print a
summary of reaches its target (measured again by each example with NumPy
forward kinematics), and every Python block of the README is an excerpt of
one of them, so that neither can drift from the library."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))

# "<title>: <n> solutions, worst pose error <e>", one line per solve.
SUMMARY = re.compile(r"^(?P<title>.+): (?P<n>\d+) solutions?, worst pose error (?P<err>\S+)$")


def run_example(path):
    env = dict(os.environ)
    # The examples import the package vemo: the installed one when the import
    # path has it, else the source package, which imports the module found on
    # the same path.
    env["PYTHONPATH"] = os.pathsep.join([p for p in sys.path if p] + [str(ROOT / "python")])
    out = subprocess.run([sys.executable, str(path)], capture_output=True, text=True,
                         timeout=900, env=env, cwd=ROOT)
    assert out.returncode == 0, f"{path.name} failed:\n{out.stderr}"
    return out.stdout


@pytest.mark.parametrize("path", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_example_solutions_reach_their_targets(path):
    stdout = run_example(path)
    summaries = [m for m in map(SUMMARY.match, stdout.splitlines()) if m]
    assert summaries, f"{path.name} printed no solve summary:\n{stdout}"
    for m in summaries:
        assert int(m["n"]) >= 1, m.group(0)
        # Solutions are accepted at a forward-kinematics residual of 1e-7.
        assert float(m["err"]) <= 1e-7, m.group(0)
    assert ": no" not in stdout, stdout


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def is_excerpt(block, source):
    """Whether the lines of `block` occur in `source` one after another, each
    side dedented (an excerpt may come from inside a function)."""
    want = textwrap.dedent(block).splitlines()
    lines = source.splitlines()
    for i in range(len(lines) - len(want) + 1):
        if textwrap.dedent("\n".join(lines[i:i + len(want)])).splitlines() == want:
            return True
    return False


def test_readme_python_blocks_are_excerpts_of_the_examples():
    sources = [p.read_text() for p in EXAMPLES]
    blocks = python_blocks((ROOT / "README.md").read_text())
    assert blocks
    for block in blocks:
        assert any(is_excerpt(block, s) for s in sources), f"not in any example:\n{block}"


def test_readme_names_every_public_module_name():
    import _vemo_native as native

    text = (ROOT / "README.md").read_text()
    missing = [n for n in dir(native) if not n.startswith("_") and f"`{n}" not in text]
    assert not missing, missing
