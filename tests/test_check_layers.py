"""The include check of scripts/check_layers.py: every header reaches the
standard and Eigen headers whose names it uses."""

import importlib.util
import pathlib

import pytest

_SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "check_layers.py"
_spec = importlib.util.spec_from_file_location("check_layers", _SCRIPT)
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)


# Each case: the headers of a small tree (name -> text), the header whose
# errors are looked at, and the external header it should be told to include
# (None: no error).
CASES = {
    "included itself": ({"a.hpp": "#include <optional>\nstd::optional<int> f();\n"}, "a.hpp", None),
    "not included": ({"a.hpp": "#include <vector>\nstd::optional<int> f();\n"}, "a.hpp", "optional"),
    "through a library header": (
        {"a.hpp": '#include "vemo_cpp/b.hpp"\nstd::optional<int> f();\n',
         "b.hpp": "#include <optional>\n"}, "a.hpp", None),
    "through two library headers": (
        {"a.hpp": '#include "vemo_cpp/b.hpp"\nstd::vector<int> f();\n',
         "b.hpp": '#include "vemo_cpp/c.hpp"\n', "c.hpp": "#include <vector>\n"}, "a.hpp", None),
    "an Eigen module through another": (
        {"a.hpp": "#include <Eigen/Dense>\nEigen::JacobiSVD<Eigen::MatrixXd> svd;\n"}, "a.hpp", None),
    "an Eigen module missing": (
        {"a.hpp": "#include <Eigen/Core>\nEigen::JacobiSVD<Eigen::MatrixXd> svd;\n"}, "a.hpp",
        "Eigen/SVD"),
    "a member that needs a module": (
        {"a.hpp": "#include <Eigen/Core>\ninline double f(const Eigen::Matrix3d& m) {\n"
                  "  return m.determinant();\n}\n"}, "a.hpp", "Eigen/LU"),
    "names in comments and strings": (
        {"a.hpp": '// std::optional\n/* std::thread */\nconst char* s = "std::mutex";\n'}, "a.hpp",
        None),
    "an include cycle": (
        {"a.hpp": '#include "vemo_cpp/b.hpp"\nstd::array<int, 2> f();\n',
         "b.hpp": '#include "vemo_cpp/a.hpp"\n#include <array>\n'}, "a.hpp", None),
}


@pytest.mark.parametrize("name", list(CASES))
def test_external_includes(tmp_path, name):
    tree, header, missing = CASES[name]
    for rel, text in tree.items():
        (tmp_path / rel).write_text(text, encoding="utf-8")
    errors = [e for e in check_layers.external_include_errors(tmp_path, sorted(tree))
              if e.startswith(f"vemo_cpp/{header}:")]
    if missing is None:
        assert errors == []
    else:
        assert len(errors) == 1 and f"<{missing}>" in errors[0], errors

