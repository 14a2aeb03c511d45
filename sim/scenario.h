#pragma once
// What happens in a stand-in run and when: a list of events at exact simulated times,
// built in by name or read from a small text file. One event a line:
//
//   SECONDS EVENT [ARGUMENTS]      # a comment
//
// SECONDS is simulated time since the stand-in started (it goes on through pauses and new
// sessions). The events:
//
//   session practice|qualify|race [laps N] [time SECONDS] [warmup SECONDS] [track MILES]
//                        the next session of the weekend starts (results so far are kept);
//                        with track, on another track of that length
//   flag green|yellow|caution|red|crossed|white|checkered
//                        race control shows that flag until the next flag event; green
//                        hands the flags back to the race (cars slow under caution and red)
//   spin CAR             the car spins: it slides backwards, stands, then drives on
//   leave CAR            the car leaves the world (lap fraction -1, surface "not in world")
//   return CAR           the car comes back, in its pit box
//   tow CAR              leave, then return in the pit box 8 s later
//                        (spin, leave, tow and drop take "at FRACTION": when the car next
//                        passes that lap fraction)
//   pit CAR              the car enters pit road the next time it passes the pit entry
//   join                 a driver joins: a new car in its pit box, a new text version
//   drop CAR             the driver leaves: out of the world and out of the text
//   pause SECONDS        the session clock stands still (steps with no time passing)
//   rewind SECONDS       the session clock steps back once, as a replay jumping back does
//   status-drop SECONDS  the block's status drops to 0, then comes back
//   invalid SECONDS      the session state reads 0 (invalid), then comes back
//
// CAR is a car index as the block and the text number the cars.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pitwire::sim {

// A number as a scenario or the command line writes it ("12", "0.5", "1e3"), read without
// throwing; nothing for any other text, or one not finite.
std::optional<double> parseNumber(std::string_view text);
// The number of a text checked before (a scenario's parse checks every argument): 0 for one
// that is none.
inline double numberOf(std::string_view text) { return parseNumber(text).value_or(0); }

struct ScenarioEvent {
    double at = 0;                  // simulated seconds since the start of the run
    std::string what;               // the event's word
    std::vector<std::string> args;  // its arguments as written
    int line = 0;                   // line in the file (0: built in)
};

struct Scenario {
    std::string name = "race";
    std::vector<ScenarioEvent> events; // in time order (stable for equal times)
    // Team cars: each car has 2 to teamDrivers drivers who take turns at each swap (car i has
    // 2 + i % (teamDrivers - 1)); 0: a swap brings a new driver every time.
    int teamDrivers = 0;
    int cars = 0;                      // the field it is made for, when --cars does not say (0: the default)
};

// The built-in scenarios: race, weekend, timed, caution, chaos, incidents, endurance. Their
// times are set in laps of the pace car's reference lap (paceLap seconds), so they fit any
// track length; endurance's in hours, for a field of `cars` (0: its own, 40).
std::vector<std::string> builtInScenarioNames();
std::optional<Scenario> builtInScenario(const std::string& name, double paceLap, int cars = 0);

// Reads a scenario text; on a bad line gives nothing and sets error to a message that names
// the line.
std::optional<Scenario> parseScenario(const std::string& text, const std::string& name, std::string& error);

} // namespace pitwire::sim
