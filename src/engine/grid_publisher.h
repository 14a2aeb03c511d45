#pragma once
// The results grid as the front ends show it: its texts made from the model only while one
// of them shows it, and the changed cells told to the observers. Engine loop only; it takes
// the model lock to read the model.
#include "engine/control_values.h"
#include "engine/engine_observer.h"
#include "engine/observer_list.h"
#include "model/scoring_model.h"
#include "session/results_grid.h"

#include <vector>

namespace pitwire::engine {

class GridPublisher {
public:
    GridPublisher(model::ScoringModel& model, ObserverList& observers) : m_model(model), m_observers(observers) {}

    // A front end shows the grid from now (on), or no longer. Shown again after nobody
    // did, every cell goes out.
    void setWanted(bool on, const ControlValues& c);
    bool wanted() const { return m_shownBy > 0; }
    // The title row (start-up).
    void writeHeader();
    // Every row but the titles emptied (Start, By Rank).
    void clearRows();
    // The texts from the model, the changed cells told (the monitor's step).
    void refresh(const ControlValues& c);
    // Every cell that holds a text, for an observer's first call.
    std::vector<GridCell> filledCells() const;

private:
    void tell(const std::vector<session::ResultsGrid::Cell>& changed);

    model::ScoringModel& m_model;
    ObserverList& m_observers;
    session::ResultsGrid m_grid;
    int m_shownBy = 0; // the front ends that show the grid
};

} // namespace pitwire::engine
