// Dynamic time warping over a cost matrix given row by row, with a configurable step set, in
// memory far below rows x columns: only the cells the step set's slope limits let a path from
// the start to the end visit are computed (the reachable band), only the rows the steps look back
// on are kept, and the traceback keeps each band cell's winning step in 2 or 3 bits. The path and
// its cost are exactly those of the plain dense algorithm.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/distance.h"

namespace platform::dsp {

// One step: the path moves from (i - di, j - dj) to (i, j), adding weight * C(i, j).
struct DtwStep {
    int di = 1;
    int dj = 1;
    double weight = 1.0;
};

struct DtwStepSet {
    std::vector<DtwStep> steps;  // in tie order: the earlier step wins a tie
    bool free_start = false;     // every cell of row 0 starts a path, not only (0, 0)
};

// (1,1), (1,2), (2,1), weights 1: slope between 1/2 and 2, both coordinates strictly increase.
DtwStepSet restricted_steps();
// (1,1), (0,1), (1,0), weights 1.
DtwStepSet standard_steps();
// (1,1), (1,2), (2,1), (1,3), (3,1), weights 1, 1, 2, 1, 3, a path may start anywhere in row 0.
DtwStepSet lead_in_steps();

struct WarpPath {
    std::vector<std::pair<std::size_t, std::size_t>> cells;  // forward order, ends at (n-1, m-1)
    double cost = 0.0;                                       // accumulated cost at the end cell
};

// Fills out[j - j_lo] = C(i, j) for j in [j_lo, j_hi). Rows are asked for in increasing order,
// each once, each for the band of that row only.
using DtwRowCost =
    std::function<void(std::size_t i, std::size_t j_lo, std::size_t j_hi, double* out)>;

// Accumulated cost D(i, j) = min over steps of D(i - di, j - dj) + weight * C(i, j) (strictly
// smaller wins, so ties go to the earlier step), D(0, 0) = C(0, 0) (with free_start every
// D(0, j) = C(0, j)); the path is traced back from (n - 1, m - 1) to the start. nullopt when no
// path reaches the end cell with a finite cost. Throws platform::ValueError on an empty matrix or
// a step set that is empty, has more than 7 steps, a step with a negative or zero move, or a
// step of more than 64 cells.
std::optional<WarpPath> dtw(std::size_t n, std::size_t m, const DtwRowCost& cost,
                            const DtwStepSet& steps);

// Over a dense row-major n x m cost matrix.
std::optional<WarpPath> dtw(std::span<const double> cost, std::size_t n, std::size_t m,
                            const DtwStepSet& steps);

// Over the distances between the frames of x (rows) and y (columns), computed band row by row.
std::optional<WarpPath> dtw(const FeatureMatrix& x, const FeatureMatrix& y, Metric metric,
                            const DtwStepSet& steps);

}  // namespace platform::dsp
