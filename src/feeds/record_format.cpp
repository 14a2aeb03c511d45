#include "feeds/record_format.h"

#include "util/datetime_format.h"

#include <cmath>

namespace pitwire::feeds {

namespace {
// A control character (CR, LF, tab and the rest below 0x20, and DEL) inside a field would
// break "one record a line" for a client that splits on any of them: it goes out as a space.
char fieldChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F ? ' ' : c;
}
} // namespace

std::string joinBar(std::initializer_list<std::string_view> fields) {
    std::string out;
    bool first = true;
    for (std::string_view f : fields) {
        if (!first) out += kBar;
        // A broken bar inside a field would split it: it goes out as "|".
        for (size_t i = 0; i < f.size(); ++i) {
            if (f.compare(i, kBar.size(), kBar) == 0) {
                out += '|';
                i += kBar.size() - 1;
            } else {
                out += fieldChar(f[i]);
            }
        }
        first = false;
    }
    return out;
}

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    // A double quote inside would end the field early: it goes out as "'".
    for (char c : s) out += c == '"' ? '\'' : fieldChar(c);
    out += '"';
    return out;
}

std::string standardRMonitorText(std::string_view record) {
    // quoted() leaves no double quote inside a field, so the quotes pair up.
    std::string out(record);
    bool inside = false;
    for (char& c : out) {
        if (c == '"')
            inside = !inside;
        else if (inside && c == ',')
            c = ' ';
    }
    return out;
}

std::string crossingDate(util::TDateTime dt) {
    const util::DateTimeParts p = util::decodeDateTime(std::trunc(dt));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", p.month, p.day, p.year);
    return buf;
}

std::string crossingTime(util::TDateTime dt, double seconds) {
    return util::formatDateTime("h:nn:ss.zzz", dt + seconds / util::kSecondsPerDay);
}

} // namespace pitwire::feeds
