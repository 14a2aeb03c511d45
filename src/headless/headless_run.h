#pragma once
// The engine alone, without any toolkit: debug lines and a status line every 10 s on
// standard output, the settings file ("pitwire.ini" beside the program, the one the window
// keeps) read at start (the engine stores what an operator changes from the console), the
// input kept running by itself until an operator stops it, and the close sequence on every
// way of ending (see util/shutdown_signals.h).
#include "console/console_server.h"
#include "engine/front_end.h"

#include <mutex>
#include <ostream>
#include <string>

namespace pitwire::headless {

// A front end that prints what the engine says (its debug and status lines), one line at
// a time, on a stream.
class LinePrinter final : public engine::EngineObserver {
public:
    explicit LinePrinter(std::ostream& out) : m_out(out) {}
    void debugLine(const std::string& line) override { print(line); }
    void statusLine(const std::string& line) override { print(line); }

private:
    void print(const std::string& line);
    std::ostream& m_out;
    std::mutex m_mutex;
};

// Runs until a shutdown signal; returns the exit code.
int runHeadless(engine::EngineOptions options, std::ostream& out, console::ConsoleOptions console = {});

} // namespace pitwire::headless
