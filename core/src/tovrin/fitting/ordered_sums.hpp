// Sums taken point by point in a fixed order over a table of per-value terms: a pass over the points
// adds, for every point in order, the row of the point's value to each column's running sum. The
// beta mixtures use it to evaluate their densities once per distinct share and still sum in cell
// order, as a plain pass over the cells does, bit for bit.
//
// Each column is a chain of dependent additions, so a pass costs at least the latency of one addition
// per point however few columns it sums: independent columns (the sums of every running start of an
// EM) are summed together, 16 to a pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovrin {

class ColumnTable {
public:
    // Room for `columns` columns over `rows` rows (the distinct values). Values are kept when the
    // shape is unchanged; columns beyond `columns` are summed but mean nothing.
    void reset(std::size_t rows, std::size_t columns);

    double& at(std::size_t row, std::size_t column) {
        return values_[(column / width_ * rows_ + row) * width_ + column % width_];
    }

    // Every column's sum over the points in order: point i adds row id[i].
    void sum(const std::vector<std::uint32_t>& id);

    // The sums from column `first` on, after sum().
    [[nodiscard]] const double* sums(std::size_t first) const { return sums_.data() + first; }

    // Columns summed in one pass.
    [[nodiscard]] std::size_t width() const { return width_; }

private:
    // Stored as blocks of width_ columns, each with its rows side by side, so that a pass reads one
    // compact block (the table of a batch's distinct values stays in cache).
    std::size_t width_ = 0, rows_ = 0, blocks_ = 0;
    std::vector<double> values_, sums_;
};

}  // namespace tovrin
