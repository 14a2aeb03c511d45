#pragma once
// The texts of the results grid: 25 columns by 64 rows, row 0 the header, one row per
// car by rank or by car index. The grid keeps what it shows, so a refresh reports only
// the cells whose text changed and the window writes only those.
#include "model/scoring_model.h"

#include <array>
#include <string>
#include <vector>

namespace pitwire::session {

class ResultsGrid {
public:
    static constexpr int kCols = 25;
    static constexpr int kRows = 64;

    struct Cell {
        int col, row;
    };

    const std::string& text(int col, int row) const { return m_cells[static_cast<size_t>(row)][static_cast<size_t>(col)]; }
    // Rewrites the rows of every car (row = Position by rank, else index + 1); rows
    // without a car keep their texts. The cells that changed are appended to changed.
    void refresh(const model::ScoringModel& m, bool byRank, bool lapDistance, std::vector<Cell>& changed);
    // Empties rows 1 .. 63.
    void clearRows(std::vector<Cell>& changed);
    // Writes the header row (row 0) with the column titles; the cells that changed are
    // appended to changed.
    void writeHeader(std::vector<Cell>& changed);
    static constexpr int kHeaderCols = 24;
    static const std::array<const char*, kHeaderCols>& headers();
    // Every cell that holds a text, in row order.
    std::vector<Cell> filledCells() const;

    // The texts of one car's columns 0 .. 23 (column 18 empty when it is not written).
    static std::array<std::string, 24> carTexts(const model::TCarInfo& c, const model::ScoringModel& m, bool lapDistance,
                                                bool* writeTimeLine);

private:
    void set(int col, int row, std::string&& text, std::vector<Cell>& changed);
    std::array<std::array<std::string, kCols>, kRows> m_cells;
};

} // namespace pitwire::session
