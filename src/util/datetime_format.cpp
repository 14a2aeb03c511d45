/*
 * Both functions here read a pattern as runs of one repeated letter, ignoring letter case, with
 * runLength measuring each run. formatDateTime decodes the value once and then turns each run,
 * quoted literal or single character into text. parseShortDate goes the other way, but takes just
 * the order of year, month and day from the locale's short date format. Separators and month names
 * come from localeSettings().
 */
#include "util/datetime_format.h"

#include "util/locale_settings.h"
#include "util/number_format.h"
#include "util/strings.h"

#include <cctype>
#include <vector>

namespace pitwire::util {

namespace {
void appendNumber(std::string& out, int v, int width) {
    std::string s = std::to_string(v);
    while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
    out += s;
}

// Needs i < p.size(), since it reads p[i] first. The result is then at least 1, so callers that
// step by it move on.
size_t runLength(std::string_view p, size_t i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(p[i])));
    size_t n = 0;
    while (i + n < p.size() && std::tolower(static_cast<unsigned char>(p[i + n])) == c) ++n;
    return n;
}
} // namespace

std::string formatDateTime(std::string_view p, TDateTime v) {
    const LocaleSettings& loc = localeSettings();
    const DateTimeParts t = decodeDateTime(v);
    std::string out;
    // Set by an hour run and left alone by ":" and other copied characters and by quoted text, so
    // the mm in "hh:mm" means minutes. Any other token clears it.
    bool afterHour = false;
    for (size_t i = 0; i < p.size();) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(p[i])));
        if (c == '"' || c == '\'') {
            // A literal ends at the same quote character that opened it, so the other kind may
            // stand inside. Without a closing quote it runs to the end of the pattern.
            size_t j = p.find(p[i], i + 1);
            if (j == std::string_view::npos) j = p.size();
            out.append(p.substr(i + 1, j - i - 1));
            i = std::min(j + 1, p.size());
            continue;
        }
        size_t n = runLength(p, i);
        switch (c) {
        case 'y':
            if (n >= 3)
                appendNumber(out, t.year, 4);
            else
                appendNumber(out, t.year % 100, 2);
            afterHour = false;
            break;
        case 'm':
            if (afterHour && n <= 2) {
                appendNumber(out, t.minute, n == 2 ? 2 : 1);
            } else if (n >= 4) {
                out += loc.longMonthNames[static_cast<size_t>(t.month - 1)];
                // Uses up at most four letters, so a fifth m starts a new run and adds the month
                // number after the name.
                n = std::min<size_t>(n, 4);
            } else if (n == 3) {
                out += loc.shortMonthNames[static_cast<size_t>(t.month - 1)];
            } else {
                appendNumber(out, t.month, n == 2 ? 2 : 1);
            }
            afterHour = false;
            break;
        case 'd':
            appendNumber(out, t.day, n >= 2 ? 2 : 1);
            afterHour = false;
            break;
        case 'h':
            appendNumber(out, t.hour, n >= 2 ? 2 : 1);
            afterHour = true;
            break;
        case 'n':
            appendNumber(out, t.minute, n >= 2 ? 2 : 1);
            afterHour = false;
            break;
        case 's':
            appendNumber(out, t.second, n >= 2 ? 2 : 1);
            afterHour = false;
            break;
        case 'z':
            appendNumber(out, t.millisecond, n >= 3 ? 3 : 1);
            afterHour = false;
            break;
        case ':':
            out.push_back(loc.timeSeparator);
            n = 1;
            break;
        default:
            out.push_back(p[i]);
            n = 1;
            break;
        }
        i += n;
    }
    return out;
}

std::optional<TDateTime> parseShortDate(std::string_view s) {
    const LocaleSettings& loc = localeSettings();
    // Order of the three fields from the format: the first letter of each run.
    std::vector<char> order;
    for (size_t i = 0; i < loc.shortDateFormat.size();) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(loc.shortDateFormat[i])));
        size_t n = runLength(loc.shortDateFormat, i);
        if (c == 'y' || c == 'm' || c == 'd') order.push_back(c);
        i += n;
    }
    if (order.size() != 3) return std::nullopt;
    s = trimView(s);
    int vals[3] = {0, 0, 0};
    int widths[3] = {0, 0, 0};
    size_t pos = 0;
    for (int f = 0; f < 3; ++f) {
        // The last field takes the whole rest of the text, so a surplus separator lands in it and
        // fails the digit check below.
        size_t end = (f < 2) ? s.find(loc.dateSeparator, pos) : s.size();
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view part = trimView(s.substr(pos, end - pos));
        if (part.empty() || part.size() > 4) return std::nullopt;
        for (char ch : part)
            if (ch < '0' || ch > '9') return std::nullopt;
        auto v = parseInt32(part);
        if (!v) return std::nullopt;
        vals[f] = *v;
        widths[f] = static_cast<int>(part.size());
        pos = end + 1;
    }
    int y = 0, m = 0, d = 0;
    for (int f = 0; f < 3; ++f) {
        if (order[static_cast<size_t>(f)] == 'y') {
            y = vals[f];
            // The typed width decides, not the value: "49" gives 2049 and "50" gives 1950, while
            // "0050" stays year 50.
            if (widths[f] <= 2) y += (y < 50) ? 2000 : 1900;
        } else if (order[static_cast<size_t>(f)] == 'm') {
            m = vals[f];
        } else {
            d = vals[f];
        }
    }
    if (!isValidDate(y, m, d)) return std::nullopt;
    return encodeDate(y, m, d);
}

} // namespace pitwire::util
