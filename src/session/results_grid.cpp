/*
 * Turns car records into grid texts and keeps the text of each cell, so that a write can be
 * compared with what is already there. A refresh picks a row for each car, formats its texts and
 * passes them to one setter, which adds a cell to the caller's list only when the text differs.
 * The header and the clearing of rows go through the same setter, so stored texts and reported
 * changes stay in step. The model is read here without locking, so the caller must hold its lock.
 */
#include "session/results_grid.h"

#include "util/korrin_utils.h"
#include "util/number_format.h"

namespace pitwire::session {

namespace {
std::string duration(double seconds) { return util::FormatElapsedTime(seconds, true, 3); }
std::string n(int32_t v) { return std::to_string(v); }
} // namespace

std::array<std::string, 24> ResultsGrid::carTexts(const model::TCarInfo& c, const model::ScoringModel& m,
                                                  bool lapDistance, bool* writeTimeLine) {
    std::array<std::string, 24> t;
    t[0] = n(c.Position) + "/" + n(c.ClassPosition) + "/" + n(c.livePosition);
    t[1] = c.CarNumber;
    t[2] = c.UserName;
    t[3] = n(c.Lap) + "/" + n(c.liveLap) + "/" + n(c.liveLapsComplete);
    t[4] = duration(c.LapTime / 10000.0);
    t[5] = n(c.FastLap);
    t[6] = duration(c.FastLapTime / 10000.0);
    t[7] = duration(c.ElapsedTime / 10000.0);
    t[8] = n(c.liveP2PCount);
    t[9] = util::formatFixed(c.liveRPM, 0);
    t[10] = c.liveSamples < 2 ? std::string() : util::formatFixed(c.liveSpeed, 3); // no speed before two samples
    t[11] = n(c.liveGear);
    t[12] = util::formatFixed(c.liveSteering, 4);
    t[13] = c.liveOnPitRoad ? "True" : "False";
    t[14] = duration(c.ElapsedTimeAtLine);
    t[15] = duration(c.LaptimeAtLine);
    t[16] = c.Status;
    t[17] = util::formatFixed(c.liveEstTime, 4);
    // A LastLineID of -1, or one beyond the line table, has no name; the flag then makes refresh
    // leave the text already in column 18.
    const auto& lines = m.track.TimeLines;
    *writeTimeLine = c.LastLineID >= 0 && static_cast<size_t>(c.LastLineID) < lines.size();
    if (*writeTimeLine) t[18] = lines[static_cast<size_t>(c.LastLineID)].name + " (" + n(c.LastLineID) + ")";
    const double tl = m.session.TrackLength;
    // Metres when asked for and the track length is known: 0.5 of a 2 mile lap gives 0.5 * 2 *
    // 1609.344 = 1609.344. Otherwise the bare lap fraction is shown.
    t[19] = util::formatFixed(lapDistance && tl > 0 ? c.liveLapDistPct * tl * 1609.344 : c.liveLapDistPct, 6);
    t[20] = duration(c.liveBehindLeader);
    t[21] = duration(c.liveLastLapTime);
    t[22] = duration(c.liveBestLapTime);
    t[23] = n(c.liveBestLapNum);
    return t;
}

const std::array<const char*, ResultsGrid::kHeaderCols>& ResultsGrid::headers() {
    static const std::array<const char*, kHeaderCols> titles = {
        "P",        "Nr",      "Driver", "Lap",         "LapTime",      "FL",       "FastTime", "Elapsed",
        "P2P",      "RPM",     "Speed",  "Gear",        "Steer",        "In Pit",   "Elapsed@Line", "Est@Line",
        "Status",   "EstTime", "TimeLine", "LapDistance", "liveBL",     "liveLTime", "liveBTime", "liveBL"};
    return titles;
}

void ResultsGrid::writeHeader(std::vector<Cell>& changed) {
    for (int c = 0; c < kHeaderCols; ++c) set(c, 0, headers()[static_cast<size_t>(c)], changed);
}

std::vector<ResultsGrid::Cell> ResultsGrid::filledCells() const {
    std::vector<Cell> out;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c)
            if (!m_cells[static_cast<size_t>(r)][static_cast<size_t>(c)].empty()) out.push_back({c, r});
    return out;
}

void ResultsGrid::set(int col, int row, std::string&& text, std::vector<Cell>& changed) {
    std::string& cell = m_cells[static_cast<size_t>(row)][static_cast<size_t>(col)];
    if (cell == text) return;
    cell = std::move(text);
    changed.push_back({col, row});
}

void ResultsGrid::refresh(const model::ScoringModel& m, bool byRank, bool lapDistance, std::vector<Cell>& changed) {
    for (size_t i = 0; i < m.cars.size(); ++i) {
        const model::TCarInfo& c = m.cars[i];
        // By rank, a car without a position (0) gets no row. By index, car 0 goes to row 1 because
        // row 0 is the header, and car 62 is the last that fits.
        const int64_t row = byRank ? c.Position : static_cast<int64_t>(i) + 1;
        if (row <= 0 || row >= kRows) continue; // rows past the grid are not shown
        bool timeLine = false;
        auto texts = carTexts(c, m, lapDistance, &timeLine);
        for (int col = 0; col < 24; ++col) {
            if (col == 18 && !timeLine) continue;
            set(col, static_cast<int>(row), std::move(texts[static_cast<size_t>(col)]), changed);
        }
    }
}

void ResultsGrid::clearRows(std::vector<Cell>& changed) {
    // Cells that are already empty are not reported, and row 0 keeps its titles.
    for (int r = 1; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) set(c, r, std::string(), changed);
}

} // namespace pitwire::session
