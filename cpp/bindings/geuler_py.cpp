// The generalised Euler probe decompose_3axis_test: the angle triples of a
// rotation about three given axes, as a list of (3,) arrays [a, b, c].
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "vemo_cpp/generalized_euler.hpp"

namespace vemo_py {

void bind_decompose_3axis_test(py::module_& m) {
  m.def(
      "decompose_3axis_test",
      [](const F64Array& R, const F64Array& n1, const F64Array& n2, const F64Array& n3) {
        // R is taken as it is (no finiteness test); the axes are checked
        // last to first.
        const vemo::Mat3 rot = make_matrix<3, 3>(R, "R");
        const vemo::Vec3 u3 = make_vec3(n3, "n3");
        const vemo::Vec3 u2 = make_vec3(n2, "n2");
        const vemo::Vec3 u1 = make_vec3(n1, "n1");
        py::list out;
        for (const vemo::geuler::Abc& t : vemo::geuler::decompose_3axis(rot, u1, u2, u3)) {
          py::array_t<double> abc(3);
          auto w = abc.mutable_unchecked<1>();
          w(0) = t.a;
          w(1) = t.b;
          w(2) = t.c;
          out.append(std::move(abc));
        }
        return out;
      },
      py::arg("R"), py::arg("n1"), py::arg("n2"), py::arg("n3"));
}

}  // namespace vemo_py
