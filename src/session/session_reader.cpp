/*
 * Turns indented text into entry and pair events while carrying the block path from line to line.
 * Each line first adjusts the path by comparing its indentation with the previous line's, then
 * leaves its key as the name of a possible deeper block, and last delivers its pair. Lines must
 * therefore be read in document order, with a fresh state for each text.
 */
#include "session/session_reader.h"

#include "util/strings.h"

#include <cstring>

namespace pitwire::session {

int getIndent(std::string_view line) {
    const int L = static_cast<int>(line.size());
    int pos = 1;
    while (pos < L && (line[static_cast<size_t>(pos - 1)] == ' ' || line[static_cast<size_t>(pos - 1)] == '-')) ++pos;
    return pos;
}

namespace {
// The key and value rules with the first colon already found.
std::string_view keyAt(std::string_view line, size_t colon, bool* entryStart) {
    *entryStart = false;
    // A line such as "---" has no colon, so it gives no key and no entry start despite its
    // hyphens.
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string_view key = util::trimView(line.substr(0, colon));
    if (!key.empty() && key.front() == '-') {
        key = util::trimView(key.substr(1));
        *entryStart = true;
    }
    return key;
}

std::string_view valueAt(std::string_view line, size_t colon) {
    if (colon == std::string_view::npos) return util::trimView(line);
    return util::trimView(line.substr(colon + 1));
}
} // namespace

std::string_view getKey(std::string_view line, bool* entryStart) { return keyAt(line, line.find(':'), entryStart); }

std::string_view getValue(std::string_view line) { return valueAt(line, line.find(':')); }

namespace {
void removeComponents(std::string& path, int n) {
    // Asking for more components than the path has leaves it empty.
    for (int i = 0; i < n && !path.empty(); ++i) {
        const size_t slash = path.rfind('/');
        path.resize(slash == std::string::npos ? 0 : slash);
    }
}
} // namespace

void readLine(std::string_view line, ReaderState& st, SessionEvents& events) {
    const int I = getIndent(line);
    const int P = st.previousIndent;
    if (I < P) {
        const int D = P - I;
        // A jump of two or more columns counted as a list but added only one path component, so
        // leaving it removes one less than the drop. From "/SessionInfo/Sessions" at indent 4 down
        // to indent 1, D is 3 and two components go.
        if (D >= 2 && st.openLists >= 1) {
            --st.openLists;
            removeComponents(st.path, D - 1);
        } else {
            removeComponents(st.path, D);
        }
    } else if (I > P) {
        if (I - P >= 2) ++st.openLists;
        // The state starts at indent 0, so the first line always comes here and adds a nameless
        // component. For "---" (indent 3) a list opens too, and a next line at indent 1 undoes
        // both.
        st.path += '/';
        st.path += st.previousKey;
    }
    st.previousIndent = I;
    bool entry = false;
    const size_t colon = line.find(':');
    const std::string_view key = keyAt(line, colon, &entry);
    if (entry) events.entryStart();
    // Stored even when empty, since a deeper next line appends it to the path; it still points
    // into this line's text.
    st.previousKey = key;
    if (key.empty()) return; // no pair without a key, whatever the value
    const std::string_view value = valueAt(line, colon);
    if (!value.empty()) events.pair(st.path, key, value);
}

void readSessionText(std::string_view text, SessionEvents& events) {
    ReaderState st;
    size_t pos = 0;
    while (pos < text.size()) {
        const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
        if (!nl) {
            readLine(text.substr(pos), st, events);
            return;
        }
        const size_t e = static_cast<size_t>(static_cast<const char*>(nl) - text.data());
        readLine(text.substr(pos, e - pos), st, events);
        pos = e + 1;
    }
    // A text that ends with LF has a final empty line.
    if (!text.empty() && text.back() == '\n') readLine({}, st, events);
}

} // namespace pitwire::session
