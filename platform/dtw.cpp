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

    unsigned bits() const { return bits_; }
    void or_word(std::uint64_t word, std::uint64_t value) { words_[word] |= value; }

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

// Writes the codes of consecutive cells from `pos` on, a 64-bit word at a time.
class CodeWriter {
  public:
    CodeWriter(PackedCodes& codes, std::uint64_t pos)
        : codes_(codes),
          word_(pos * codes.bits() / 64),
          shift_(unsigned(pos * codes.bits() % 64)) {}

    void put(unsigned code) {
        acc_ |= std::uint64_t(code) << shift_;
        shift_ += codes_.bits();
        if (shift_ >= 64) {
            codes_.or_word(word_++, acc_);
            shift_ -= 64;
            // The part of the code that did not fit (none when it ended the word exactly).
            acc_ = shift_ == 0 ? 0 : std::uint64_t(code) >> (codes_.bits() - shift_);
        }
    }

    void flush() {
        if (shift_ > 0) codes_.or_word(word_, acc_);
    }

  private:
    PackedCodes& codes_;
    std::uint64_t word_;
    unsigned shift_;
    std::uint64_t acc_ = 0;
};

// One cell: the best predecessor over the steps in order, strictly smaller winning.
template <std::size_t K, bool AllUsable>
[[gnu::always_inline]] inline double cell(const std::array<DtwStep, K>& steps,
                                          const std::array<const double*, K>& pred,
                                          const std::array<bool, K>& usable, double cost,
                                          std::size_t j, CodeWriter& writer, unsigned none) {
    double best = kInf;
    unsigned code = none;
    for (std::size_t s = 0; s < K; ++s) {
        if (!AllUsable && !usable[s]) continue;
        const double v = pred[s][j] + steps[s].weight * cost;
        if (v < best) {
            best = v;
            code = unsigned(s);
        }
    }
    writer.put(code);
    return best;
}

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

// Costs of rows [i0, i0 + rows): row i0 + r for columns [lo[r], hi[r]) into
// out[r * width + (j - first)], where [first, first + width) covers every one of those bands.
using BlockCost =
    std::function<void(std::size_t i0, std::size_t rows, const std::size_t* lo,
                       const std::size_t* hi, std::size_t first, std::size_t width, double* out)>;
constexpr std::size_t kBlockRows = 8;

// The accumulation for K steps: rows of D are kept in a ring of max_di + 1 buffers, each
// padded by max_dj infinite cells on the left so that every predecessor read is in range.
template <std::size_t K>
std::optional<WarpPath> accumulate(std::size_t n, std::size_t m, const BlockCost& cost,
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
    // Costs are asked for kBlockRows rows at a time, over the union of their bands.
    std::vector<double> block(kBlockRows * m);
    std::size_t block_lo = 0, block_width = 0;

    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t slot = i % slots;
        std::vector<double>& row = rows[slot];
        std::fill(row.begin() + long(pad + slot_lo[slot]), row.begin() + long(pad + slot_hi[slot]),
                  kInf);
        const std::size_t lo = band.lo[i], hi = band.hi[i];
        slot_lo[slot] = lo;
        slot_hi[slot] = hi;
        if (lo == hi) continue;
        if (i % kBlockRows == 0) {
            const std::size_t block_rows = std::min(kBlockRows, n - i);
            block_lo = m;
            std::size_t block_hi = 0;
            for (std::size_t r = i; r < i + block_rows; ++r) {
                if (band.lo[r] == band.hi[r]) continue;
                block_lo = std::min(block_lo, band.lo[r]);
                block_hi = std::max(block_hi, band.hi[r]);
            }
            block_width = block_hi - block_lo;
            cost(i, block_rows, band.lo.data() + i, band.hi.data() + i, block_lo, block_width,
                 block.data());
        }
        const double* c = block.data() + (i % kBlockRows) * block_width + (lo - block_lo);

        // Predecessor pointers, shifted so that pred[s][j] is D(i - di, j - dj).
        std::array<const double*, K> pred{};
        std::array<bool, K> usable{};
        for (std::size_t s = 0; s < K; ++s) {
            const auto di = std::size_t(steps[s].di);
            usable[s] = i >= di;
            if (usable[s]) pred[s] = rows[(i - di) % slots].data() + pad - std::size_t(steps[s].dj);
        }
        double* out = row.data() + pad;
        CodeWriter writer(codes, band.offset[i]);
        std::size_t j = lo;
        if (i == 0) {
            // Start cells: (0, 0), or every cell of row 0 with a free start.
            const std::size_t starts = set.free_start ? hi : std::min(hi, lo + (lo == 0 ? 1 : 0));
            for (; j < starts; ++j) {
                out[j] = c[j - lo];
                writer.put(none);
            }
        }
        const bool all_usable = std::all_of(usable.begin(), usable.end(), [](bool u) { return u; });
        if (all_usable) {
            for (; j < hi; ++j)
                out[j] = cell<K, true>(steps, pred, usable, c[j - lo], j, writer, none);
        } else {
            for (; j < hi; ++j)
                out[j] = cell<K, false>(steps, pred, usable, c[j - lo], j, writer, none);
        }
        writer.flush();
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

namespace {

std::optional<WarpPath> run(std::size_t n, std::size_t m, const BlockCost& cost,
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

}  // namespace

std::optional<WarpPath> dtw(std::size_t n, std::size_t m, const DtwRowCost& cost,
                            const DtwStepSet& steps) {
    return run(
        n, m,
        [&](std::size_t i0, std::size_t rows, const std::size_t* lo, const std::size_t* hi,
            std::size_t first, std::size_t width, double* out) {
            for (std::size_t r = 0; r < rows; ++r) {
                if (lo[r] < hi[r]) cost(i0 + r, lo[r], hi[r], out + r * width + (lo[r] - first));
            }
        },
        steps);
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
    return run(
        x.frames, y.frames,
        [&](std::size_t i0, std::size_t rows, const std::size_t*, const std::size_t*,
            std::size_t first, std::size_t width,
            double* out) { dist.rows(i0, rows, first, first + width, out); },
        steps);
}

}  // namespace platform::dsp
