// L-BFGS-B driver against scipy 1.10.1's minimize(method='L-BFGS-B') (Fortran L-BFGS-B 3.0 core)
// on bounded and unbounded test problems (tests/data/golden/make_golden.py).
//
// Tolerances:
// | quantity    | tolerance                 | reason |
// |-------------|---------------------------|------------------------------------------------------|
// | x           | 1e-10 absolute            | same Fortran core; only f/g rounding can differ | |
// |                           | (agreement seen: better than 1e-12)                   | | fun |
// 1e-12 relative, floor 1   | as x (agreement seen: better than 1e-14)              | | nit, nfev
// | exact                     | same iteration and evaluation counting rules          | | status |
// exact                     | same stopping tests                                   |
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/lbfgsb.h"
#include "tests/golden.h"

namespace {

using nlohmann::json;
using platform::Bound;
using platform::LbfgsbOptions;

// Chained Rosenbrock sum over neighbouring pairs. Each pair adds into two gradient entries, so g
// is zeroed first. At all ones every term and every gradient entry is 0, the minimum that the
// start-at-optimum test relies on.
double rosenbrock(std::span<const double> x, std::span<double> g) {
    double f = 0.0;
    std::fill(g.begin(), g.end(), 0.0);
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        const double r = x[i + 1] - x[i] * x[i];
        f += 100.0 * r * r + (1.0 - x[i]) * (1.0 - x[i]);
        g[i] += -400.0 * x[i] * r - 2.0 * (1.0 - x[i]);
        g[i + 1] += 200.0 * r;
    }
    return f;
}

// 0.5 x'Ax - b'x with the matrix of make_golden.py.
double quadratic(std::span<const double> x, std::span<double> g) {
    // a is symmetric, so the gradient of 0.5 x'Ax - b'x is Ax - b. Both f and g are built row by
    // row from the same product ax, and only the first three entries of x and g are used.
    const double a[3][3] = {{4.0, 1.0, 0.0}, {1.0, 3.0, 0.5}, {0.0, 0.5, 2.0}};
    const double b[3] = {1.0, -2.0, 3.0};
    double f = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
        double ax = 0.0;
        for (std::size_t j = 0; j < 3; ++j)
            ax += a[i][j] * x[j];
        g[i] = ax - b[i];
        f += 0.5 * x[i] * ax - b[i] * x[i];
    }
    return f;
}

// A null value means no bounds at all and gives an empty list. Otherwise each entry is a pair, and
// a null side leaves that limit at the Bound default.
std::vector<Bound> bounds_from(const json& j) {
    std::vector<Bound> out;
    if (j.is_null()) return out;
    for (const json& b : j) {
        Bound bound;
        if (!b[0].is_null()) bound.lower = b[0];
        if (!b[1].is_null()) bound.upper = b[1];
        out.push_back(bound);
    }
    return out;
}

// Only keys present in the case replace the LbfgsbOptions defaults; every other option keeps its
// default.
LbfgsbOptions options_from(const json& j) {
    LbfgsbOptions o;
    if (j.contains("ftol")) o.ftol = j["ftol"];
    if (j.contains("gtol")) o.gtol = j["gtol"];
    if (j.contains("maxiter")) o.maxiter = j["maxiter"];
    return o;
}

TEST(Lbfgsb, MatchesReferenceOptimaIterationsAndStatus) {
    const json golden = golden::load("lbfgsb.json");
    for (const json& c : golden["cases"]) {
        const std::string name = c["name"];
        // Any problem name other than "quad" runs the chained Rosenbrock function.
        const auto objective = c["problem"] == "quad" ? platform::ObjectiveWithGradient(quadratic)
                                                      : platform::ObjectiveWithGradient(rosenbrock);
        const std::vector<Bound> bounds = bounds_from(c["bounds"]);
        const auto r =
            platform::minimize_lbfgsb(objective, c["x0"], bounds, options_from(c["options"]));
        const std::vector<double> want_x = c["x"];
        ASSERT_EQ(r.x.size(), want_x.size()) << name;
        for (std::size_t i = 0; i < want_x.size(); ++i)
            EXPECT_NEAR(r.x[i], want_x[i], 1e-10) << name << " x" << i;
        const double want_f = c["fun"];
        // The tolerance is relative with a floor of 1: want_f = 500 allows 5e-10, while want_f =
        // 1e-20 still allows 1e-12 absolute.
        EXPECT_NEAR(r.fun, want_f, 1e-12 * std::max(1.0, std::abs(want_f))) << name;
        EXPECT_EQ(r.nit, int(c["nit"])) << name;
        EXPECT_EQ(r.nfev, int(c["nfev"])) << name;
        EXPECT_EQ(int(r.status), int(c["status"])) << name << ": " << r.message;
        EXPECT_EQ(r.success, bool(c["success"])) << name;
        // Every returned point must lie inside its bounds; unbounded cases have an empty list and
        // skip this check.
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            EXPECT_GE(r.x[i], bounds[i].lower) << name;
            EXPECT_LE(r.x[i], bounds[i].upper) << name;
        }
    }
}

TEST(Lbfgsb, ReturnsGradientOfTheReturnedPoint) {
    // maxiter 7 stops the run early. r.fun and r.jac must equal, bit for bit, a fresh evaluation
    // at r.x, so they belong to the returned point and not to a later trial point.
    const auto r = platform::minimize_lbfgsb(rosenbrock, {-1.2, 1.0, 0.5, 2.0}, {},
                                             {.ftol = 1e-12, .gtol = 1e-10, .maxiter = 7});
    std::vector<double> g(4);
    EXPECT_EQ(r.fun, rosenbrock(r.x, g));
    EXPECT_EQ(r.jac, g);
    EXPECT_EQ(r.nit, 7);
    EXPECT_EQ(r.status, platform::LbfgsbStatus::limit_reached);
}

TEST(Lbfgsb, EvaluationLimitIsCheckedAfterAnIterate) {
    // maxfun is tested only at accepted iterates, as nfev > maxfun.
    const auto r = platform::minimize_lbfgsb(rosenbrock, {-1.2, 1.0}, {}, {.maxfun = 3});
    EXPECT_EQ(r.status, platform::LbfgsbStatus::limit_reached);
    EXPECT_FALSE(r.success);
    EXPECT_GT(r.nfev, 3);
    EXPECT_GE(r.nit, 1);
}

TEST(Lbfgsb, StartAtOptimumConvergesWithoutIterating) {
    int calls = 0;
    auto counted = [&](std::span<const double> x, std::span<double> g) {
        ++calls;
        return rosenbrock(x, g);
    };
    // At (1, 1, 1) the gradient is already zero at the first evaluation, so the solver stops after
    // one call and no iterations.
    const auto r = platform::minimize_lbfgsb(counted, {1.0, 1.0, 1.0});
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.nit, 0);
    EXPECT_EQ(r.nfev, 1);
    EXPECT_EQ(calls, 1);
}

TEST(Lbfgsb, ConcurrentSolvesGiveTheSequentialResults) {
    const platform::LbfgsbOptions options{.ftol = 1e-12, .gtol = 1e-10, .maxiter = 200};
    const std::vector<Bound> bounds{{-2.0, 0.5}, {-1.0, 2.0}, {-1.0, 2.0}};
    const auto alone = platform::minimize_lbfgsb(rosenbrock, {-1.2, 1.0, 0.3}, bounds, options);
    // Each thread writes only its own slot of results and only reads the shared bounds and
    // options. Exact equality with the sequential run would fail if the concurrent solves
    // disturbed each other.
    std::vector<platform::LbfgsbResult> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        threads.emplace_back([&r, &bounds, &options] {
            r = platform::minimize_lbfgsb(rosenbrock, {-1.2, 1.0, 0.3}, bounds, options);
        });
    }
    for (auto& t : threads)
        t.join();
    for (const auto& r : results) {
        EXPECT_EQ(r.x, alone.x);
        EXPECT_EQ(r.nit, alone.nit);
    }
}

TEST(Lbfgsb, RejectsInconsistentInput) {
    using platform::ValueError;
    // Four inputs are rejected: two bounds for three variables, a lower limit above its upper
    // limit, an empty start point, and maxiter of zero.
    const std::vector<Bound> two{{0.0, 1.0}, {0.0, 1.0}};
    EXPECT_THROW(platform::minimize_lbfgsb(rosenbrock, {0.0, 0.0, 0.0}, two), ValueError);
    const std::vector<Bound> crossed{{1.0, 0.0}, {0.0, 1.0}};
    EXPECT_THROW(platform::minimize_lbfgsb(rosenbrock, {0.0, 0.0}, crossed), ValueError);
    EXPECT_THROW(platform::minimize_lbfgsb(rosenbrock, {}), ValueError);
    EXPECT_THROW(platform::minimize_lbfgsb(rosenbrock, {0.0, 0.0}, {}, {.maxiter = 0}), ValueError);
}

}  // namespace
