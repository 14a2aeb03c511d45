#include "model/scoring_model.h"

#include "util/strings.h"

namespace pitwire::model {

bool isServiceCar(const TCarInfo& car) {
    return util::upperAscii(car.ClassName).find("SAFETY") != std::string::npos ||
           util::upperAscii(car.UserName) == "PACE CAR";
}

bool sessionPresent(const TSessionInfo& session) { return !util::isBlank(session.preamble); }

size_t entryCount(const ScoringModel& m) {
    size_t n = 0;
    for (size_t i = 0; i < m.cars.size(); ++i)
        n += m.cars[i].CarIDX == static_cast<int32_t>(i) && !m.cars[i].UserName.empty();
    return n;
}

void resetSessionRecord(TSessionInfo& s) {
    const Tirsdk_SessionState state = s.SessionState;
    const TDateTime overrideStart = s.OverRideStart;
    s = TSessionInfo{};
    s.Name = s.SessionType = s.TrackName = s.TrackShortName = s.TrackCity = s.TrackCountry = " ";
    s.TrackStatus = s.preamble = " ";
    s.PitOpen = true;
    s.SessionState = state;
    s.OverRideStart = overrideStart;
}

} // namespace pitwire::model
