/*
 * Drives the Fortran L-BFGS-B routine by reverse communication. Each setulb_ call returns with a
 * task string: "FG" asks for f and its gradient at x, "NEW_X" reports an accepted iterate, and
 * anything else ends the run. minimize_lbfgsb checks its inputs, turns the bounds into the
 * routine's arrays and sizes its workspace. Its loop then answers FG requests through the
 * objective and applies the limits at each NEW_X.
 */
#include "platform/lbfgsb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/errors.h"

// The Fortran L-BFGS-B 3.0 reverse-communication entry point (Debian liblbfgsb). Character
// arguments carry their lengths as trailing hidden arguments.
extern "C" void setulb_(const int* n, const int* m, double* x, const double* l, const double* u,
                        const int* nbd, double* f, double* g, const double* factr,
                        const double* pgtol, double* wa, int* iwa, char* task, const int* iprint,
                        char* csave, int* lsave, int* isave, double* dsave, std::size_t task_len,
                        std::size_t csave_len);

// The solver reads the process CPU clock (getrusage) about six times an iteration to time its
// phases for its printed summary; with printing off nothing reads those times, yet on a fit of
// 150 bar durations the system calls took about 5% of the time. This definition takes the
// library's place for the process (the library calls it through its PLT).
extern "C" void timer_(double* ttime) {
    *ttime = 0.0;
}

namespace platform {
namespace {

constexpr std::size_t kTaskLen = 60;
// Turns ftol into the routine's factr: the default ftol of 2.220446049250313e-09 gives factr 1e7.
constexpr double kMachineEps = 2.220446049250313e-16;

struct Task {
    char text[kTaskLen];

    // Fortran strings are blank-padded, not NUL-terminated. So the buffer is filled with spaces
    // and the value copied without its terminator, cut at 60 characters.
    void set(const char* value) {
        std::memset(text, ' ', kTaskLen);
        std::memcpy(text, value, std::min(kTaskLen, std::strlen(value)));
    }
    bool starts_with(const char* prefix) const {
        return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
    }
    std::string trimmed() const {
        std::string s(text, kTaskLen);
        // Counts both blanks and NULs as padding (the length 2 takes in the NUL); an all-blank
        // buffer gives an empty string.
        const auto end = s.find_last_not_of(" \0", std::string::npos, 2);
        return end == std::string::npos ? std::string() : s.substr(0, end + 1);
    }
};

// Bound kind per variable: 0 none, 1 lower only, 2 both, 3 upper only.
int bound_kind(const Bound& b) {
    const bool has_lower = std::isfinite(b.lower);
    const bool has_upper = std::isfinite(b.upper);
    if (has_lower && has_upper) return 2;
    if (has_lower) return 1;
    if (has_upper) return 3;
    return 0;
}

void check_inputs(std::size_t n, std::span<const Bound> bounds, const LbfgsbOptions& options) {
    if (n == 0) throw ValueError("minimize_lbfgsb: x0 is empty");
    if (!bounds.empty() && bounds.size() != n) {
        throw ValueError("minimize_lbfgsb: " + std::to_string(bounds.size()) + " bounds for " +
                         std::to_string(n) + " variables");
    }
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (bounds[i].lower > bounds[i].upper) {
            throw ValueError("minimize_lbfgsb: lower bound above upper bound for variable " +
                             std::to_string(i));
        }
    }
    if (options.m < 1 || options.maxiter < 1 || options.maxfun < 1 || options.ftol < 0.0 ||
        options.gtol < 0.0) {
        throw ValueError("minimize_lbfgsb: need m, maxiter, maxfun >= 1 and ftol, gtol >= 0");
    }
}

}  // namespace

LbfgsbResult minimize_lbfgsb(const ObjectiveWithGradient& f, std::vector<double> x0,
                             std::span<const Bound> bounds, const LbfgsbOptions& options) {
    const std::size_t n = x0.size();
    check_inputs(n, bounds, options);

    // Where a side has no bound, its slot holds 0, which the routine ignores because nbd says so.
    // With empty bounds every nbd stays 0.
    std::vector<double> lower(n, 0.0), upper(n, 0.0);
    std::vector<int> nbd(n, 0);
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        nbd[i] = bound_kind(bounds[i]);
        lower[i] = std::isfinite(bounds[i].lower) ? bounds[i].lower : 0.0;
        upper[i] = std::isfinite(bounds[i].upper) ? bounds[i].upper : 0.0;
        x0[i] = std::clamp(x0[i], bounds[i].lower, bounds[i].upper);
    }

    const int n_int = static_cast<int>(n);
    const int m = options.m;
    const double factr = options.ftol / kMachineEps;
    const double pgtol = options.gtol;
    const int iprint = -1;
    const auto mz = static_cast<std::size_t>(m);
    // The routine's workspace is 2mn + 5n + 11m² + 8m doubles. With m 10 and n 150 that is 3000 +
    // 750 + 1100 + 80 = 4930.
    std::vector<double> wa(2 * mz * n + 5 * n + 11 * mz * mz + 8 * mz);
    std::vector<int> iwa(3 * n);
    Task task{};
    Task csave{};
    int lsave[4] = {};
    int isave[44] = {};
    double dsave[29] = {};
    task.set("START");
    csave.set("");

    LbfgsbResult result;
    // x names x0, which the routine updates in place.
    std::vector<double>& x = x0;
    double fx = 0.0;
    std::vector<double> g(n, 0.0);
    // The last evaluated point: a request at the same point is answered without re-evaluating.
    std::vector<double> last_x;
    double last_f = 0.0;
    std::vector<double> last_g(n, 0.0);

    while (true) {
        setulb_(&n_int, &m, x.data(), lower.data(), upper.data(), nbd.data(), &fx, g.data(), &factr,
                &pgtol, wa.data(), iwa.data(), task.text, &iprint, csave.text, lsave, isave, dsave,
                kTaskLen, kTaskLen);
        if (task.starts_with("FG")) {
            // last_x starts empty, so the first request is always evaluated. A repeated point
            // reuses last_f and last_g and adds no evaluation.
            if (last_x != x) {
                last_f = f(x, last_g);
                last_x = x;
                ++result.nfev;
            }
            fx = last_f;
            g = last_g;
        } else if (task.starts_with("NEW_X")) {
            ++result.nit;
            // maxiter uses >=, so maxiter 1 stops at the first accepted iterate. maxfun uses > and
            // is checked only here, so a run can make more evaluations than maxfun.
            if (result.nit >= options.maxiter) {
                task.set("STOP: TOTAL NO. of ITERATIONS REACHED LIMIT");
                break;
            }
            if (result.nfev > options.maxfun) {
                task.set("STOP: TOTAL NO. of f AND g EVALUATIONS EXCEEDS LIMIT");
                break;
            }
        } else {
            break;
        }
    }

    // A CONV task wins. After a limit break, task holds the STOP text, so the counters decide;
    // anything else is abnormal.
    if (task.starts_with("CONV")) {
        result.status = LbfgsbStatus::converged;
    } else if (result.nfev > options.maxfun || result.nit >= options.maxiter) {
        result.status = LbfgsbStatus::limit_reached;
    } else {
        result.status = LbfgsbStatus::abnormal;
    }
    result.success = result.status == LbfgsbStatus::converged;
    result.message = task.trimmed();
    result.x = x;
    result.fun = fx;
    result.jac = g;
    return result;
}

}  // namespace platform
