/*
 * Turns the engine's values into the JSON that pages and the API read. The functions keep no
 * state: they walk the engine's fixed tables of feeds, controls and commands and pair each row
 * with the value passed in. The id built by controlId ties things together: controlsJson keys its
 * values by it, schemaJson describes the same rows under it, and the hub looks a row up by it when
 * a page sets a control. carJson lays two broker documents over each other and adds fields of its
 * own.
 */
#include "console/console_docs.h"

#include "feeds/feed_table.h"

namespace pitwire::console {

using engine::ControlRow;

namespace {
const char* kindName(ControlRow::Kind k) {
    switch (k) {
    case ControlRow::Kind::Switch: return "switch";
    case ControlRow::Kind::Text: return "text";
    case ControlRow::Kind::Timer: return "timer";
    case ControlRow::Kind::Number: return "number";
    }
    return "";
}

// Says where a control is shown, not what it is: both settings widgets give "settings", and the
// kind tells a switch from a text.
const char* widgetName(engine::Widget w) {
    switch (w) {
    case engine::Widget::SettingsSwitch: return "settings";
    case engine::Widget::SettingsEdit: return "settings";
    case engine::Widget::TrackEdit: return "track";
    case engine::Widget::MenuItem: return "grid";
    case engine::Widget::Hidden: return "hidden";
    }
    return "";
}

// An index has meaning only together with its kind: index 2 reads texts[2] for a text but
// timers[2] for a timer. It is not range-checked here, so the table's indexes must fit the arrays.
Json controlValue(const ControlRow& r, const engine::ControlValues& v) {
    const auto i = static_cast<size_t>(r.index);
    switch (r.kind) {
    case ControlRow::Kind::Switch: return v.switches[i];
    case ControlRow::Kind::Text: return v.texts[i];
    case ControlRow::Kind::Timer: return v.timers[i];
    case ControlRow::Kind::Number: return v.numbers[i];
    }
    return nullptr;
}
} // namespace

Json stateJson(const engine::EngineState& s) {
    Json feeds = Json::array();
    for (const feeds::FeedRow& r : feeds::kFeeds) {
        // The state's arrays are indexed by the feed's id, not by the row's place in kFeeds.
        const auto i = static_cast<size_t>(r.id);
        feeds.push_back({{"name", r.name},
                         {"caption", s.feedCaption[i]},
                         {"switch", r.switchKey},
                         {"portEdit", r.portKey},
                         {"listening", s.listening[i]},
                         {"port", s.port[i]},
                         {"offBecause", s.offBecause[i]},
                         {"clients", s.clients[i]},
                         {"closedForNotReading", s.closedForNotReading[i]}});
    }
    return {{"button", s.btnConnect},
            {"inputRunning", s.inputRunning},
            {"timeLinesEditable", s.timeLinesEditable},
            {"captions",
             {{"labTrack", s.labTrack},
              {"labSession", s.labSession},
              {"labTOD", s.labTOD},
              {"labElaspsedTime", s.labElaspsedTime},
              {"labLaps", s.labLaps},
              {"labWeather", s.labWeather},
              {"labFlag", s.labFlag},
              {"labFuelLevel", s.labFuelLevel}}},
            {"statusPanels", s.statusPanel},
            {"input",
             {{"pacing", s.input.onSignal ? "signal" : "poll"},
              {"pollMs", s.input.pollMs},
              {"ticksRead", s.input.ticksRead},
              {"ticksSkipped", s.input.ticksSkipped},
              {"lateWakes", s.input.lateWakes}}},
            {"feeds", std::move(feeds)},
            {"broker", {{"enabled", s.brokerEnabled}, {"state", s.brokerState}}},
            {"console", s.consoleState}};
}

Json controlsJson(const engine::ControlValues& v) {
    Json out = Json::object();
    for (const ControlRow& r : engine::controlTable()) out[controlId(r)] = controlValue(r, v);
    return out;
}

// The commands a page may give, with the buttons that give them (docs/CONSOLE.md).
Json commandsJson() {
    Json out = Json::array();
    for (const engine::NamedCommand& c : engine::namedCommands())
        out.push_back({{"name", c.name}, {"button", c.button}, {"caption", c.caption}, {"place", c.place}});
    return out;
}

Json schemaJson() {
    Json rows = Json::array();
    for (const ControlRow& r : engine::controlTable())
        rows.push_back({{"id", controlId(r)},
                        {"kind", kindName(r.kind)},
                        {"place", widgetName(r.widget)},
                        {"caption", r.caption},
                        {"help", r.help},
                        {"port", r.form == engine::TextForm::Port}});
    return rows;
}

// A car's document for the live views: the broker's competitor and position documents in
// one, and its live place on the lap.
Json carJson(const model::CarView& c) {
    Json doc = broker::competitorDoc(c);
    const Json position = broker::positionDoc(c);
    // Where both documents have a key, the position document's value replaces the competitor's,
    // and the fields set below replace either.
    for (auto it = position.begin(); it != position.end(); ++it) doc[it.key()] = it.value();
    doc["pitRoad"] = c.pitRoad;
    doc["lapFraction"] = broker::jsonNumber(c.lapFraction);
    // Null means there is no reading, which keeps a real 0 distinct from it.
    doc["speed"] = c.speed ? broker::jsonNumber(*c.speed) : Json(nullptr);
    doc["rpm"] = c.rpm ? broker::jsonNumber(*c.rpm) : Json(nullptr);
    doc["gear"] = c.gear;
    doc["lastLine"] = c.lastLine;
    // The gap is held in ten-thousandths, and the floating divisor keeps the fraction: 15000 goes
    // out as 1.5.
    doc["classGapToLeader"] = broker::jsonNumber(c.classGapToLeader / 10000.0);
    doc["classLapsToLeader"] = c.classLapsToLeader;
    doc["classGapToNext"] = broker::jsonNumber(c.classGapToNext / 10000.0);
    doc["classLapsToNext"] = c.classLapsToNext;
    return doc;
}

std::string controlId(const ControlRow& r) {
    // Compared as a string_view so that the characters count, not the pointers.
    if (std::string_view(r.section) == engine::kWindowSection) return r.key;
    return std::string(r.section) + "." + r.key;
}

} // namespace pitwire::console
