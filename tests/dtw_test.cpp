// Banded, compactly traced DTW against a plain dense implementation written here: identical
// paths and costs (compared exactly) on random, tie-heavy and degenerate matrices for every step
// set, plus small cases worked by hand.
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/distance.h"
#include "platform/dtw.h"
#include "platform/errors.h"

namespace {

using platform::dsp::DtwStepSet;
using platform::dsp::WarpPath;
using Cells = std::vector<std::pair<std::size_t, std::size_t>>;

// The textbook algorithm: full n x m accumulated cost and step matrices.
std::optional<WarpPath> dense_dtw(const std::vector<double>& c, std::size_t n, std::size_t m,
                                  const DtwStepSet& set) {
    // Cells are stored row-major at i * m + j. Every cost starts at infinity and every step at -1,
    // so a cell that no step reaches stays infinite and has no predecessor.
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> d(n * m, inf);
    std::vector<int> step(n * m, -1);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < m; ++j) {
            // Start cells take their own cost, unweighted and with no predecessor. These are only
            // (0,0), or every cell of row 0 when free_start is set. Their step stays -1, which is
            // what ends the traceback.
            if (i == 0 && (j == 0 || set.free_start)) {
                d[j] = c[j];
                continue;
            }
            // Steps are tried in set order and replace the best only on a strict improvement. On a
            // tie, the earlier step in the set keeps the cell, and the banded code must make the
            // same choice for the paths to match.
            for (std::size_t s = 0; s < set.steps.size(); ++s) {
                const auto di = std::size_t(set.steps[s].di), dj = std::size_t(set.steps[s].dj);
                // Skips steps that would leave the matrix; testing before subtracting keeps the
                // unsigned index from wrapping.
                if (i < di || j < dj) continue;
                // An infinite predecessor gives an infinite v, which never beats the current
                // infinity, so blocked cells stay blocked.
                const double v = d[(i - di) * m + (j - dj)] + set.steps[s].weight * c[i * m + j];
                if (v < d[i * m + j]) {
                    d[i * m + j] = v;
                    step[i * m + j] = int(s);
                }
            }
        }
    }
    // Written as !(x < inf) so the corner counts as unreached both when it is infinite and when it
    // is NaN.
    if (!(d[n * m - 1] < inf)) return std::nullopt;
    WarpPath p;
    p.cost = d[n * m - 1];
    std::size_t i = n - 1, j = m - 1;
    p.cells.emplace_back(i, j);
    // A finite cell always has a finite predecessor, so the walk ends only at a start cell in row
    // 0. Cells are gathered end first and reversed below.
    while (step[i * m + j] >= 0) {
        const auto& s = set.steps[std::size_t(step[i * m + j])];
        i -= std::size_t(s.di);
        j -= std::size_t(s.dj);
        p.cells.emplace_back(i, j);
    }
    std::reverse(p.cells.begin(), p.cells.end());
    return p;
}

// The name goes into every failure message so a mismatch shows which step set broke.
struct NamedSet {
    const char* name;
    DtwStepSet set;
};

std::vector<NamedSet> all_sets() {
    return {{"restricted", platform::dsp::restricted_steps()},
            {"standard", platform::dsp::standard_steps()},
            {"lead_in", platform::dsp::lead_in_steps()}};
}

// Costs and cells are compared with EXPECT_EQ, not a tolerance, so the compact implementation must
// add the same terms in the same order. A mismatch in whether a path exists fails the ASSERT_EQ,
// which returns only from this helper; the calling loop goes on to the next case.
void expect_same(const std::vector<double>& c, std::size_t n, std::size_t m, const NamedSet& s,
                 const char* what) {
    const auto want = dense_dtw(c, n, m, s.set);
    const auto got = platform::dsp::dtw(c, n, m, s.set);
    ASSERT_EQ(want.has_value(), got.has_value()) << what << " " << s.name << " " << n << "x" << m;
    if (!want) return;
    EXPECT_EQ(got->cost, want->cost) << what << " " << s.name << " " << n << "x" << m;
    EXPECT_EQ(got->cells, want->cells) << what << " " << s.name << " " << n << "x" << m;
}

TEST(Dtw, MatchesDenseOnRandomAndAdversarialMatrices) {
    // A fixed seed makes each failing matrix reproducible.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> real(0.0, 1.0);
    std::uniform_int_distribution<int> small(0, 2);  // many ties
    // The shapes cover single rows and columns and both orientations of each size. They also
    // include long, narrow shapes such as 4 x 13 and 25 x 70, steeper than the 3 x 6 case shown
    // below to have no restricted path, so both the found and not-found branches are compared.
    const std::vector<std::pair<std::size_t, std::size_t>> shapes = {
        {1, 1},   {1, 7},   {7, 1},   {2, 2},   {2, 3},   {3, 2},   {3, 5},  {5, 3},   {5, 9},
        {9, 5},   {6, 6},   {4, 8},   {8, 4},   {4, 9},   {9, 4},   {4, 13}, {13, 20}, {20, 13},
        {31, 40}, {40, 31}, {25, 70}, {70, 25}, {17, 33}, {33, 17}, {50, 50}};
    for (const auto& set : all_sets()) {
        for (const auto& [n, m] : shapes) {
            for (int trial = 0; trial < 4; ++trial) {
                std::vector<double> c(n * m);
                for (double& v : c)
                    v = real(rng);
                expect_same(c, n, m, set, "random");
                for (double& v : c)
                    v = small(rng);
                expect_same(c, n, m, set, "ties");
            }
            std::vector<double> zeros(n * m, 0.0);
            expect_same(zeros, n, m, set, "all zero");
            // Rows valued 0, 1, 2 and columns valued 0, 1 make many paths cost exactly the same,
            // so only the tie rule separates them.
            std::vector<double> rows(n * m);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < m; ++j)
                    rows[i * m + j] = double(i % 3);
            expect_same(rows, n, m, set, "constant rows");
            std::vector<double> cols(n * m);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < m; ++j)
                    cols[i * m + j] = double(j % 2);
            expect_same(cols, n, m, set, "constant columns");
        }
    }
}

TEST(Dtw, InfiniteCellsBlockPathsLikeTheDenseAlgorithm) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> real(0.0, 1.0);
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& set : all_sets()) {
        for (int trial = 0; trial < 30; ++trial) {
            const std::size_t n = 12, m = 15;
            std::vector<double> c(n * m);
            // About 30 % of cells become infinite walls; the wall test and the finite value are
            // two separate draws.
            for (double& v : c)
                v = real(rng) < 0.3 ? inf : real(rng);
            expect_same(c, n, m, set, "walls");
        }
    }
}

TEST(Dtw, WorkedExamplesShowTieOrderAndSkippedCells) {
    // All costs equal: the diagonal comes first and wins every tie.
    const std::vector<double> flat(9, 1.0);
    auto p = platform::dsp::dtw(flat, 3, 3, platform::dsp::standard_steps());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->cells, (Cells{{0, 0}, {1, 1}, {2, 2}}));
    // Three unit cells, with the start counted once, give the cost 3.0.
    EXPECT_EQ(p->cost, 3.0);

    // 3 x 5 with the restricted set: only (1,2) steps fit, each skipping one real frame.
    const std::vector<double> zeros(15, 0.0);
    p = platform::dsp::dtw(zeros, 3, 5, platform::dsp::restricted_steps());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->cells, (Cells{{0, 0}, {1, 2}, {2, 4}}));

    // Beyond slope 2 the restricted set has no path: 3 x 6 needs 5 columns in 2 steps.
    EXPECT_FALSE(
        platform::dsp::dtw(std::vector<double>(18, 0.0), 3, 6, platform::dsp::restricted_steps()));

    // Lead-in: the path may start anywhere in row 0; the cheapest start wins.
    //   row 0: 5 5 0 5 5 5
    //   row 1: 5 5 5 0 5 5  -> (0,2) -> (1,3) -> (2,5) via (1,2): total 0
    //   row 2: 5 5 5 5 5 0
    std::vector<double> c = {5, 5, 0, 5, 5, 5, 5, 5, 5, 0, 5, 5, 5, 5, 5, 5, 5, 0};
    p = platform::dsp::dtw(c, 3, 6, platform::dsp::lead_in_steps());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->cells, (Cells{{0, 2}, {1, 3}, {2, 5}}));
    EXPECT_EQ(p->cost, 0.0);
}

// The feature overload of dtw must give the same path and cost as the dense algorithm run on the
// matrix cdist builds, for both metrics and every step set. The matrix is read with the 40 x 55
// shape given to dense_dtw.
TEST(Dtw, FeatureMatricesGiveTheSamePathAsTheirDenseDistances) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> real(0.0, 1.0);
    auto x = platform::dsp::zero_features(12, 40);
    auto y = platform::dsp::zero_features(12, 55);
    for (double& v : x.values)
        v = real(rng);
    for (double& v : y.values)
        v = real(rng);
    for (const auto metric : {platform::dsp::Metric::euclidean, platform::dsp::Metric::cosine}) {
        const std::vector<double> c = platform::dsp::cdist(x, y, metric);
        for (const auto& set : all_sets()) {
            const auto want = dense_dtw(c, 40, 55, set.set);
            const auto got = platform::dsp::dtw(x, y, metric, set.set);
            ASSERT_TRUE(want && got) << set.name;
            EXPECT_EQ(got->cells, want->cells) << set.name;
            EXPECT_EQ(got->cost, want->cost) << set.name;
        }
    }
}

// Four refusals: no rows, a cost vector whose length is not n * m, a (0, 0) step that would make a
// cell its own predecessor, and a set with no steps.
TEST(Dtw, RejectsEmptyMatricesAndBadStepSets) {
    const std::vector<double> one(1, 0.0);
    EXPECT_THROW(platform::dsp::dtw(std::vector<double>{}, 0, 3, platform::dsp::standard_steps()),
                 platform::ValueError);
    EXPECT_THROW(platform::dsp::dtw(one, 1, 2, platform::dsp::standard_steps()),
                 platform::ValueError);  // size mismatch
    EXPECT_THROW(platform::dsp::dtw(one, 1, 1, DtwStepSet{{{0, 0, 1.0}}, false}),
                 platform::ValueError);
    EXPECT_THROW(platform::dsp::dtw(one, 1, 1, DtwStepSet{{}, false}), platform::ValueError);
}

}  // namespace
