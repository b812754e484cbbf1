// Golden vectors made once by tests/data/golden/make_golden.py with numpy/scipy.
#pragma once

#include <cmath>
#include <cstddef>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace golden {

inline nlohmann::json load(const char* name) {
    std::ifstream in(std::string(QUENFOLD_TEST_DATA) + "/golden/" + name);
    return nlohmann::json::parse(in);
}

// Same formula as test_signal() in make_golden.py.
inline std::vector<double> test_signal(std::size_t n) {
    std::vector<double> x(n);
    const double pi = std::numbers::pi;
    for (std::size_t i = 0; i < n; ++i) {
        const double k = double(i);
        x[i] = std::sin(2 * pi * 0.01 * k) + 0.5 * std::sin(2 * pi * 0.23 * k + 0.3) +
               0.25 * std::cos(2 * pi * 0.002 * k * k / double(n));
    }
    return x;
}

}  // namespace golden
