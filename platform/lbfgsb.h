// Bound-constrained limited-memory quasi-Newton minimisation (L-BFGS-B 3.0) with the usual
// driver rules: iterations counted per accepted iterate, the iteration and evaluation limits
// checked there, and convergence by relative reduction of f or by the projected gradient.
#pragma once

#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Writes the gradient at x into grad (same size as x) and returns f(x).
using ObjectiveWithGradient =
    std::function<double(std::span<const double> x, std::span<double> grad)>;

struct Bound {
    double lower = -std::numeric_limits<double>::infinity();  // -inf: no lower bound
    double upper = std::numeric_limits<double>::infinity();   // +inf: no upper bound
};

struct LbfgsbOptions {
    int m = 10;  // stored correction pairs
    double ftol =
        2.220446049250313e-09;  // stop when (f_old - f_new) <= ftol * max(|f_old|, |f_new|, 1)
    double gtol = 1e-5;         // stop when max |projected gradient| <= gtol
    int maxiter = 15000;        // accepted iterates
    int maxfun = 15000;         // objective evaluations (checked after each iterate)
};

enum class LbfgsbStatus {
    converged = 0,      // one of the two convergence tests held
    limit_reached = 1,  // maxiter or maxfun
    abnormal = 2,       // e.g. the line search failed with no curvature information left
};

struct LbfgsbResult {
    std::vector<double> x;    // the last accepted iterate
    double fun = 0.0;         // f(x)
    std::vector<double> jac;  // gradient at x
    int nit = 0;              // accepted iterates
    int nfev = 0;             // objective evaluations (a repeated point is not evaluated twice)
    LbfgsbStatus status = LbfgsbStatus::abnormal;
    bool success = false;  // status == converged
    std::string message;   // the solver's stop reason, for logs only
};

// Minimises f from x0 (clipped into the bounds first). The solver keeps no state between calls,
// so separate solves may run on separate threads. `bounds` is empty (no bounds) or has one
// entry per variable. Throws platform::ValueError on mismatched sizes, lower > upper or bad
// options.
LbfgsbResult minimize_lbfgsb(const ObjectiveWithGradient& f, std::vector<double> x0,
                             std::span<const Bound> bounds = {}, const LbfgsbOptions& options = {});

}  // namespace platform
