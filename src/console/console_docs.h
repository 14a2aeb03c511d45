#pragma once
// The console's JSON documents that depend on nothing but what they are given: the engine's
// state, the controls and their table, the commands, a car (docs/CONSOLE.md has their
// fields). The hub adds what it keeps itself (the timing, the crossings, the laps).
#include "broker/state_json.h"
#include "engine/front_end.h"

#include <string>

namespace pitwire::console {

using broker::Json;

// A control's id in the console's messages and API: its key, or "Section.Key" outside the
// window's own section ("ckeRP", "Console.Port").
std::string controlId(const engine::ControlRow& r);

Json stateJson(const engine::EngineState& s);
// Every control's value by its id.
Json controlsJson(const engine::ControlValues& v);
// Every control: id, kind, place, caption, help, whether a port.
Json schemaJson();
// Every command a page may give, with its button.
Json commandsJson();
// A car for the live views: the broker's competitor and position documents in one, and its
// live place on the lap.
Json carJson(const model::CarView& c);

} // namespace pitwire::console
