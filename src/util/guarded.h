#pragma once
// What keeps one bad piece of work from ending the program: every thread that runs work
// from outside (a request, a message, a settings value, a block, a client's socket) runs it
// through these, so an exception that escapes one unit of work is said once, with what was
// being done, and ends only that unit: the thread goes on with the next.
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace pitwire::util {

// The text of the exception being handled: its what(), or that it was of another kind.
// Only inside a catch block.
std::string currentExceptionText();

// Says each fault once: the same line again (a handler that throws at every sample, say) is
// counted and not said. Any thread.
class FaultNotes {
public:
    explicit FaultNotes(std::function<void(const std::string&)> say) : m_say(std::move(say)) {}
    // "<where>: <what>; <after>" the first time that line comes.
    void caught(std::string_view where, std::string_view what, std::string_view after = "it goes on");
    // Inside a catch block: the exception being handled, as above.
    void caughtCurrent(std::string_view where, std::string_view after = "it goes on") {
        caught(where, currentExceptionText(), after);
    }
    size_t count() const;

private:
    static constexpr size_t kKept = 256; // distinct lines remembered; past that each is said
    std::function<void(const std::string&)> m_say;
    mutable std::mutex m_mutex; // guards the two below
    std::set<std::string> m_said;
    size_t m_count = 0;
};

// Calls run until it returns: an exception that escapes it is said through notes (with
// `where`) and run is called again. For a thread's loop (an io_context's run goes on with
// its next handler, the one that threw having ended).
void runCatching(const std::function<void()>& run, FaultNotes& notes, std::string_view where);

} // namespace pitwire::util
