/*
 * Turns an exception that escapes a unit of work into a line of text and keeps the loop alive:
 * runCatching catches it, and FaultNotes builds the line from currentExceptionText and passes it
 * to m_say unless it was said before.
 */
#include "util/guarded.h"

#include <exception>
#include <new>

namespace pitwire::util {

std::string currentExceptionText() {
    try {
        // With no exception being handled this calls std::terminate.
        throw;
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an error of an unknown kind";
    }
}

void FaultNotes::caught(std::string_view where, std::string_view what, std::string_view after) {
    std::string line = std::string(where) + ": " + std::string(what) + "; " + std::string(after) + ".";
    {
        std::lock_guard<std::mutex> g(m_mutex);
        ++m_count;
        if (m_said.count(line)) return;
        if (m_said.size() < kKept) m_said.insert(line);
    }
    // Called after the lock is released, so m_say may itself call caught or count without
    // deadlock.
    if (m_say) m_say(line);
}

size_t FaultNotes::count() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_count;
}

void runCatching(const std::function<void()>& run, FaultNotes& notes, std::string_view where) {
    for (;;) {
        try {
            run();
            return;
        } catch (...) {
            notes.caughtCurrent(where, "that piece of work was dropped and the rest goes on");
        }
    }
}

} // namespace pitwire::util
