/*
 * Each function turns one car or class into a single line of text, without changing the model or
 * keeping state. The fields have no names, so their order is the format. The eRP record writes its
 * numbers in hex between bars; the rOVUR ones write them in decimal between commas and quote only
 * the text.
 */
#include "feeds/competitor_records.h"

#include "feeds/record_format.h"
#include "util/number_format.h"

namespace pitwire::feeds {

using util::hex32;

std::string erpCompetitor(int32_t c, const model::TCarInfo& car, const std::string& preamble) {
    const std::string idx = hex32(c);
    // The car index goes out four times and the team name twice; dropping a repeat would shift
    // every field after it.
    return "$E" + std::string(kBar) + "U" + std::string(kBar) +
           joinBar({idx, preamble, car.CarNumber, idx, car.UserName, hex32(car.StartPosition), "C", car.TeamName, idx, idx,
                    car.Equipment, car.License, car.TeamName, car.TeamID, car.Engine, car.EntryID, car.PointsEligible,
                    car.HomeTown, hex32(car.CompetitorID)});
}

std::string rovurCompetitor(int32_t c, const model::TCarInfo& car) {
    return "$A," + quoted(car.CarNumber) + "," + quoted(car.CarNumber) + "," + std::to_string(c) + "," +
           quoted(car.FirstName) + "," + quoted(car.LastName) + "," + quoted(car.CarName) + "," + quoted(car.TeamName) +
           "," + std::to_string(car.ClassIDX);
}

std::string rovurCompetitorStandard(int32_t c, const model::TCarInfo& car) {
    // The empty quoted field holds the nationality's place, so that the class stays the seventh
    // field.
    return "$A," + quoted(car.CarNumber) + "," + quoted(car.CarNumber) + "," + std::to_string(c) + "," +
           quoted(car.FirstName) + "," + quoted(car.LastName) + "," + quoted("") + "," + std::to_string(car.ClassIDX);
}

std::string rovurComp(const model::TCarInfo& car) {
    return "$COMP," + quoted(car.CarNumber) + "," + quoted(car.CarNumber) + "," + std::to_string(car.ClassIDX) + "," +
           quoted(car.FirstName) + "," + quoted(car.LastName) + "," + quoted(car.CarName) + "," + quoted(car.TeamName);
}

std::string classRecord(int32_t index, const std::string& className) {
    return "$C," + std::to_string(index) + "," + quoted(className);
}

} // namespace pitwire::feeds
