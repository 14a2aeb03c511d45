#pragma once
// The session-information reader: an indented, YAML-like text read line by line into two
// kinds of events, in document order: the start of a list entry, and a pair (path, key,
// value) for a line with a non-empty key and value. It is not a YAML parser: it knows no
// quoting, flow style or multi-line values, and keeps exactly the state below, so texts
// that general parsers reject (a value starting with "- " or a comma) read as they stand.
//
// Indentation counts leading blanks and hyphens, one level per column; the path is the
// keys of the enclosing blocks, each after a "/", e.g. "/SessionInfo/Sessions".
#include <string>
#include <string_view>

namespace pitwire::session {

class SessionEvents {
public:
    virtual ~SessionEvents() = default;
    // A line begins a new list entry ("- key: value"); runs before that line's pair.
    virtual void entryStart() = 0;
    virtual void pair(std::string_view path, std::string_view key, std::string_view value) = 0;
};

// Indentation of one line: one more than its leading blanks and hyphens, its last
// character never counted (an empty or one-character line has 1).
int getIndent(std::string_view line);
// The key (text before the first colon, trimmed; a leading "-" marks an entry start and is
// dropped), and whether the line starts a list entry.
std::string_view getKey(std::string_view line, bool* entryStart);
// Everything after the first colon, trimmed; the whole line trimmed when it has none.
std::string_view getValue(std::string_view line);

// Reader state across the lines of one text.
struct ReaderState {
    std::string path;
    int previousIndent = 0;
    int openLists = 0;
    std::string_view previousKey; // in the line read last
};

// Reads one line: updates the state and delivers its events. The line's text must stay
// until the next line is read (the state keeps its key).
void readLine(std::string_view line, ReaderState& st, SessionEvents& events);
// Reads a whole text, cut at every LF.
void readSessionText(std::string_view text, SessionEvents& events);

} // namespace pitwire::session
