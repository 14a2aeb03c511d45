/*
 * Keeps the grid's texts and sends them to the observers as cells of column, row and text. The
 * grid reports which cells changed, and their texts are looked up afterwards, so the model lock
 * taken here is released before an observer is called. Nothing is sent while the count of front
 * ends showing the grid is 0.
 */
#include "engine/grid_publisher.h"

#include <algorithm>

namespace pitwire::engine {

// An "off" without its "on" leaves the count at 0. Only the step from 0 to 1 sends cells; a second
// front end (1 to 2) causes no sending here.
void GridPublisher::setWanted(bool on, const ControlValues& c) {
    const bool was = m_shownBy > 0;
    m_shownBy = std::max(0, m_shownBy + (on ? 1 : -1));
    if (was || m_shownBy == 0) return;
    // Shown again after a time nobody showed it: the rows as they are now, and every cell,
    // since a front end's copy is as old as that time.
    std::vector<session::ResultsGrid::Cell> changed;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        // The list of changes is not used: every cell goes out below.
        m_grid.refresh(m_model, c.on(Switch::ByRank), c.on(Switch::LapDistance), changed);
    }
    std::vector<GridCell> cells;
    cells.reserve(session::ResultsGrid::kRows * session::ResultsGrid::kCols);
    for (int r = 0; r < session::ResultsGrid::kRows; ++r)
        for (int col = 0; col < session::ResultsGrid::kCols; ++col) cells.push_back({col, r, m_grid.text(col, r)});
    m_observers.each([&](EngineObserver& o) { o.gridChanged(cells); });
}

void GridPublisher::writeHeader() {
    std::vector<session::ResultsGrid::Cell> changed;
    m_grid.writeHeader(changed);
    tell(changed);
}

void GridPublisher::clearRows() {
    std::vector<session::ResultsGrid::Cell> changed;
    m_grid.clearRows(changed);
    tell(changed);
}

void GridPublisher::refresh(const ControlValues& c) {
    // With nobody showing the grid, the model lock is not taken at all.
    if (m_shownBy == 0) return;
    std::vector<session::ResultsGrid::Cell> changed;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        m_grid.refresh(m_model, c.on(Switch::ByRank), c.on(Switch::LapDistance), changed);
    }
    tell(changed);
}

std::vector<GridCell> GridPublisher::filledCells() const {
    std::vector<GridCell> out;
    for (const auto& c : m_grid.filledCells()) out.push_back({c.col, c.row, m_grid.text(c.col, c.row)});
    return out;
}

void GridPublisher::tell(const std::vector<session::ResultsGrid::Cell>& changed) {
    if (m_shownBy == 0 || changed.empty()) return;
    std::vector<GridCell> cells;
    cells.reserve(changed.size());
    for (const auto& c : changed) cells.push_back({c.col, c.row, m_grid.text(c.col, c.row)});
    m_observers.each([&](EngineObserver& o) { o.gridChanged(cells); });
}

} // namespace pitwire::engine
