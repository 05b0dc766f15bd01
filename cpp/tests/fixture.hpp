// Reads the fixture files that the test-side builders in tests/builders
// write (records `name ndim d1 .. dn values...`), so that the C++ and Python
// tests share one builder per family of caller-supplied constants.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vemo_test {

struct FixtureArray {
  std::vector<long> shape;
  std::vector<double> values;  // row-major

  double operator[](std::size_t i) const { return values.at(i); }
  std::size_t size() const { return values.size(); }
  // Row-major 2-D read as an Eigen matrix of the array's shape.
  Eigen::MatrixXd matrix() const {
    if (shape.size() != 2) throw std::runtime_error("fixture array is not 2-D");
    Eigen::MatrixXd m(shape[0], shape[1]);
    for (long r = 0; r < shape[0]; ++r) {
      for (long c = 0; c < shape[1]; ++c) m(r, c) = values[r * shape[1] + c];
    }
    return m;
  }
};

class Fixture {
 public:
  // Loads `file` from the folder named by VEMO_FIXTURE_DIR (set by ctest).
  explicit Fixture(const std::string& file) {
    const char* dir = std::getenv("VEMO_FIXTURE_DIR");
    if (dir == nullptr) throw std::runtime_error("VEMO_FIXTURE_DIR is not set");
    path_ = std::string(dir) + "/" + file;
    std::ifstream in(path_);
    if (!in) throw std::runtime_error("cannot open fixture " + path_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream is(line);
      std::string name;
      if (!(is >> name)) continue;
      FixtureArray a;
      long ndim = 0;
      is >> ndim;
      long count = 1;
      for (long i = 0; i < ndim; ++i) {
        long d = 0;
        is >> d;
        a.shape.push_back(d);
        count *= d;
      }
      a.values.resize(static_cast<std::size_t>(count));
      for (auto& v : a.values) {
        std::string t;
        is >> t;
        v = std::stod(t);  // handles inf and nan as written by Python
      }
      if (!is) throw std::runtime_error("truncated record " + name + " in " + path_);
      order_.push_back(name);
      arrays_[name] = std::move(a);
    }
  }

  bool has(const std::string& name) const { return arrays_.count(name) != 0; }
  const FixtureArray& operator[](const std::string& name) const {
    auto it = arrays_.find(name);
    if (it == arrays_.end()) throw std::runtime_error("no record " + name + " in " + path_);
    return it->second;
  }
  const std::vector<std::string>& names() const { return order_; }

 private:
  std::string path_;
  std::map<std::string, FixtureArray> arrays_;
  std::vector<std::string> order_;
};

}  // namespace vemo_test
