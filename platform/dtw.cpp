#include "platform/dtw.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/errors.h"

namespace platform::dsp {

DtwStepSet restricted_steps() {
    return {{{1, 1, 1.0}, {1, 2, 1.0}, {2, 1, 1.0}}, false};
}

DtwStepSet standard_steps() {
    return {{{1, 1, 1.0}, {0, 1, 1.0}, {1, 0, 1.0}}, false};
}

DtwStepSet lead_in_steps() {
    return {{{1, 1, 1.0}, {1, 2, 1.0}, {2, 1, 2.0}, {1, 3, 1.0}, {3, 1, 3.0}}, true};
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kMaxSteps = 7;
constexpr std::size_t kMaxMove = 64;

// A slope dj / di as a fraction; q == 0 stands for +infinity.
struct Slope {
    std::uint64_t p = 0;
    std::uint64_t q = 0;
};

std::uint64_t floor_times(std::uint64_t i, Slope s) {
    return i * s.p / s.q;
}
std::uint64_t ceil_times(std::uint64_t i, Slope s) {
    return (i * s.p + s.q - 1) / s.q;
}

// The columns [lo, hi) of each row that a path from a start cell to (n - 1, m - 1) can visit.
// Along a path every step with di > 0 keeps dj / di between the set's smallest and largest such
// slope, and steps with di == 0 only move right, so the column of row i lies in
// [j0 + ceil(i smin), j0 + floor(i smax)] for a start column j0, and likewise counted back from
// the end cell. Cells of the intervals the steps cannot actually reach stay at infinite cost.
struct Band {
    std::vector<std::size_t> lo, hi;
    std::vector<std::uint64_t> offset;  // first packed cell of each row; offset[n] = cell count
};

Band reachable_band(std::size_t n, std::size_t m, const DtwStepSet& set) {
    Slope smin{1, 0}, smax{0, 1};
    bool any_down = false;
    for (const DtwStep& s : set.steps) {
        if (s.di == 0) {
            smax = {1, 0};
            continue;
        }
        any_down = true;
        const Slope v{std::uint64_t(s.dj), std::uint64_t(s.di)};
        if (smin.q == 0 || v.p * smin.q < smin.p * v.q) smin = v;
        if (smax.q != 0 && v.p * smax.q > smax.p * v.q) smax = v;
    }
    const std::uint64_t last = m - 1;
    const std::uint64_t first_start_max = set.free_start ? last : 0;
    Band band;
    band.lo.resize(n);
    band.hi.resize(n);
    band.offset.resize(n + 1);
    std::uint64_t cells = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r = n - 1 - i;
        std::uint64_t lo = 0, hi = 0;  // empty unless set below
        const bool forward_ok = i == 0 || any_down;
        const bool backward_ok = r == 0 || any_down;
        if (forward_ok && backward_ok) {
            const std::uint64_t lo_f = i == 0 ? 0 : ceil_times(i, smin);
            const std::uint64_t hi_f =
                smax.q == 0 ? last : std::min(last, first_start_max + floor_times(i, smax));
            const std::uint64_t back_min = r == 0 ? 0 : ceil_times(r, smin);
            const std::uint64_t back_max =
                smax.q == 0 ? last : std::min(last, floor_times(r, smax));
            if (back_min <= last) {
                const std::uint64_t lo_b = last - back_max;
                const std::uint64_t hi_b = last - back_min;
                lo = std::max(lo_f, lo_b);
                hi = std::min(hi_f, hi_b) + 1;
                if (lo >= hi) lo = hi = 0;
            }
        }
        band.lo[i] = lo;
        band.hi[i] = hi;
        band.offset[i] = cells;
        cells += hi - lo;
    }
    band.offset[n] = cells;
    return band;
}

// Winning step of each band cell, `bits` bits a cell; the code `none` marks a start cell or a
// cell with no finite predecessor.
class PackedCodes {
  public:
    PackedCodes(std::uint64_t cells, unsigned bits)
        : bits_(bits), words_((cells * bits + 63) / 64 + 1, 0) {}

    void set(std::uint64_t pos, unsigned code) {
        const std::uint64_t bit = pos * bits_;
        const std::uint64_t word = bit / 64;
        const unsigned shift = bit % 64;
        words_[word] |= std::uint64_t(code) << shift;
        if (shift + bits_ > 64) words_[word + 1] |= std::uint64_t(code) >> (64 - shift);
    }

    unsigned get(std::uint64_t pos) const {
        const std::uint64_t bit = pos * bits_;
        const std::uint64_t word = bit / 64;
        const unsigned shift = bit % 64;
        std::uint64_t v = words_[word] >> shift;
        if (shift + bits_ > 64) v |= words_[word + 1] << (64 - shift);
        return unsigned(v & ((std::uint64_t{1} << bits_) - 1));
    }

  private:
    unsigned bits_;
    std::vector<std::uint64_t> words_;
};

void check_steps(const DtwStepSet& set) {
    if (set.steps.empty() || set.steps.size() > kMaxSteps) {
        throw ValueError("dtw: a step set needs 1 to 7 steps, got " +
                         std::to_string(set.steps.size()));
    }
    for (const DtwStep& s : set.steps) {
        if (s.di < 0 || s.dj < 0 || (s.di == 0 && s.dj == 0) || std::size_t(s.di) > kMaxMove ||
            std::size_t(s.dj) > kMaxMove) {
            throw ValueError("dtw: invalid step (" + std::to_string(s.di) + ", " +
                             std::to_string(s.dj) + ")");
        }
    }
}

// The accumulation for K steps: rows of D are kept in a ring of max_di + 1 buffers, each
// padded by max_dj infinite cells on the left so that every predecessor read is in range.
template <std::size_t K>
std::optional<WarpPath> accumulate(std::size_t n, std::size_t m, const DtwRowCost& cost,
                                   const DtwStepSet& set) {
    std::array<DtwStep, K> steps;
    std::copy_n(set.steps.begin(), K, steps.begin());
    std::size_t max_di = 0, max_dj = 0;
    for (const DtwStep& s : steps) {
        max_di = std::max(max_di, std::size_t(s.di));
        max_dj = std::max(max_dj, std::size_t(s.dj));
    }
    const Band band = reachable_band(n, m, set);
    if (band.hi[n - 1] != m) return std::nullopt;  // the end cell lies outside every path

    const unsigned none = K;
    const unsigned bits = K + 1 <= 4 ? 2 : 3;
    PackedCodes codes(band.offset[n], bits);

    const std::size_t slots = max_di + 1;
    const std::size_t pad = max_dj;
    std::vector<std::vector<double>> rows(slots, std::vector<double>(m + pad, kInf));
    std::vector<std::size_t> slot_lo(slots, 0), slot_hi(slots, 0);
    std::vector<double> c(m);

    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t slot = i % slots;
        std::vector<double>& row = rows[slot];
        std::fill(row.begin() + long(pad + slot_lo[slot]), row.begin() + long(pad + slot_hi[slot]),
                  kInf);
        const std::size_t lo = band.lo[i], hi = band.hi[i];
        slot_lo[slot] = lo;
        slot_hi[slot] = hi;
        if (lo == hi) continue;
        cost(i, lo, hi, c.data());

        // Predecessor pointers, shifted so that pred[s][j] is D(i - di, j - dj).
        std::array<const double*, K> pred{};
        std::array<bool, K> usable{};
        for (std::size_t s = 0; s < K; ++s) {
            const auto di = std::size_t(steps[s].di);
            usable[s] = i >= di;
            if (usable[s]) pred[s] = rows[(i - di) % slots].data() + pad - std::size_t(steps[s].dj);
        }
        double* out = row.data() + pad;
        const bool start_row = i == 0;
        const std::uint64_t base = band.offset[i];
        for (std::size_t j = lo; j < hi; ++j) {
            const double cj = c[j - lo];
            double best = kInf;
            unsigned code = none;
            if (start_row && (j == 0 || set.free_start)) {
                best = cj;
            } else {
                for (std::size_t s = 0; s < K; ++s) {
                    if (!usable[s]) continue;
                    const double v = pred[s][j] + steps[s].weight * cj;
                    if (v < best) {
                        best = v;
                        code = unsigned(s);
                    }
                }
            }
            out[j] = best;
            codes.set(base + (j - lo), code);
        }
    }

    const double total = rows[(n - 1) % slots][pad + m - 1];
    if (!(total < kInf)) return std::nullopt;
    WarpPath path;
    path.cost = total;
    std::size_t i = n - 1, j = m - 1;
    path.cells.emplace_back(i, j);
    for (;;) {
        const unsigned code = codes.get(band.offset[i] + (j - band.lo[i]));
        if (code == none) break;  // a start cell
        i -= std::size_t(steps[code].di);
        j -= std::size_t(steps[code].dj);
        path.cells.emplace_back(i, j);
    }
    std::reverse(path.cells.begin(), path.cells.end());
    return path;
}

}  // namespace

std::optional<WarpPath> dtw(std::size_t n, std::size_t m, const DtwRowCost& cost,
                            const DtwStepSet& steps) {
    if (n == 0 || m == 0) {
        throw ValueError("dtw: empty cost matrix (" + std::to_string(n) + " x " +
                         std::to_string(m) + ")");
    }
    check_steps(steps);
    switch (steps.steps.size()) {
        case 1:
            return accumulate<1>(n, m, cost, steps);
        case 2:
            return accumulate<2>(n, m, cost, steps);
        case 3:
            return accumulate<3>(n, m, cost, steps);
        case 4:
            return accumulate<4>(n, m, cost, steps);
        case 5:
            return accumulate<5>(n, m, cost, steps);
        case 6:
            return accumulate<6>(n, m, cost, steps);
        default:
            return accumulate<7>(n, m, cost, steps);
    }
}

std::optional<WarpPath> dtw(std::span<const double> cost, std::size_t n, std::size_t m,
                            const DtwStepSet& steps) {
    if (cost.size() != n * m) {
        throw ValueError("dtw: cost matrix has " + std::to_string(cost.size()) +
                         " values, expected " + std::to_string(n) + " x " + std::to_string(m));
    }
    return dtw(
        n, m,
        [&](std::size_t i, std::size_t j_lo, std::size_t j_hi, double* out) {
            std::copy(cost.begin() + long(i * m + j_lo), cost.begin() + long(i * m + j_hi), out);
        },
        steps);
}

std::optional<WarpPath> dtw(const FeatureMatrix& x, const FeatureMatrix& y, Metric metric,
                            const DtwStepSet& steps) {
    const PairwiseDistance dist(x, y, metric);
    return dtw(
        x.frames, y.frames,
        [&](std::size_t i, std::size_t j_lo, std::size_t j_hi, double* out) {
            dist.row(i, j_lo, j_hi, out);
        },
        steps);
}

}  // namespace platform::dsp
