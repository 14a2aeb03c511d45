#include "feeds/record_format.h"

#include "util/datetime_format.h"

#include <cmath>

namespace pitwire::feeds {

std::string joinBar(std::initializer_list<std::string_view> fields) {
    std::string out;
    bool first = true;
    for (std::string_view f : fields) {
        if (!first) out += kBar;
        // A broken bar inside a field would split it: it goes out as "|".
        for (size_t at; (at = f.find(kBar)) != std::string_view::npos; f.remove_prefix(at + kBar.size())) {
            out.append(f.data(), at);
            out += '|';
        }
        out += f;
        first = false;
    }
    return out;
}

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    // A double quote inside would end the field early: it goes out as "'".
    for (char c : s) out += c == '"' ? '\'' : c;
    out += '"';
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
