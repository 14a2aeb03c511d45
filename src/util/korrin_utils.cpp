/*
 * Small helpers that hold no state between calls: number-to-time text, padding, field splitting,
 * name clean-up and conversion to Unix seconds. FormatElapsedTime builds its parts with PadLeft,
 * and the time conversion asks the clock it is given when the value is unusable. Conversions to
 * integers go through truncOr and roundOr with a fallback value.
 */
#include "util/korrin_utils.h"
#include "util/checked.h"

#include "util/locale_settings.h"
#include "util/strings.h"

#include <cmath>
#include <stdexcept>

namespace pitwire::util {

// Host-specific part of SetProcessPriority, in the platform file.
void platformSetPriorityClass(int32_t priorityClass);

std::string FormatElapsedTime(double Value, bool Compact, int Decimals) {
    // A value that is not a time at all (NaN, infinite, beyond 30 million years) shows as 0.
    if (!(std::fabs(Value) < 1e15)) Value = 0;
    const bool negative = Value < 0; // -0.0 is not below zero
    double v = std::fabs(Value);
    static const double scales[] = {1, 10, 100, 1000, 10000, 100000};
    const double m = (Decimals >= 1 && Decimals <= 5) ? scales[Decimals] : 1;
    // nearbyint rounds ties to even under the default rounding mode.
    v = std::nearbyint(v * m) / m;
    const auto f = truncOr<int64_t>(std::fmod(std::nearbyint(v * m), m), 0);
    const auto t = truncOr<int64_t>(v, 0);
    const int64_t s = t % 60, n = (t / 60) % 60;
    int64_t h = t / 3600;

    std::string out;
    bool dayPart = false;
    // Strictly more than 24: 86400 seconds show as "24:00:00", 90000 as "1d01:00:00".
    if (h > 24) {
        out += std::to_string(h / 24) + "d";
        h %= 24;
        dayPart = true;
    }
    auto two = [](int64_t x) { return PadLeft(std::to_string(x), 2, "0"); };
    if (!Compact || dayPart)
        out += two(h) + ":" + two(n) + ":" + two(s);
    else if (h > 0)
        out += std::to_string(h) + ":" + two(n) + ":" + two(s);
    else if (n > 0)
        out += std::to_string(n) + ":" + two(s);
    else if (s > 0)
        out += std::to_string(s);
    else
        out += "0";
    if (Decimals > 0) {
        out.push_back(localeSettings().decimalSeparator);
        // With more than 5 decimals the scale is 1 and f is 0, so the places are filled with
        // zeros.
        out += PadLeft(std::to_string(f), Decimals, "0");
    }
    if (negative) out.insert(out.begin(), '-');
    return out;
}

// Adds one whole Pad per missing character and then cuts from the right: "7" to width 3 with "ab"
// gives "abab7", then "aba". A longer S loses its end.
std::string PadLeft(std::string_view S, int Width, std::string_view Pad) {
    if (Width <= 0) return {};
    std::string r;
    const auto len = static_cast<int>(utf8Length(S));
    if (!Pad.empty())
        for (int i = len; i < Width; ++i) r += Pad;
    r += S;
    return std::string(utf8Prefix(r, static_cast<size_t>(Width)));
}

std::string SplitNextField(std::string_view Delim, std::string& S) {
    std::string delim(Delim);
    if (!S.empty() && S.front() == '"') {
        S.erase(0, 1);
        // In a quoted field the delimiter counts only right after the closing quote. With ";" the
        // text "a;b";c gives a;b and leaves c.
        delim.insert(delim.begin(), '"');
    }
    if (!delim.empty()) {
        size_t p = S.find(delim);
        if (p != std::string::npos) {
            std::string field = S.substr(0, p);
            S.erase(0, p + delim.size());
            return field;
        }
    }
    std::string field = S;
    // The last quoted field has no delimiter after it, so its closing quote is dropped here.
    if (delim.size() > 1 && delim.front() == '"' && !field.empty() && field.back() == '"') field.pop_back();
    S.clear();
    return field;
}

std::string MakeSafeName(std::string_view S) {
    std::string r = trim(S);
    for (char& c : r) {
        // As unsigned, bytes of UTF-8 characters lie above 0x20; a signed char would make them
        // negative and turn them into "_".
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
            c == '\\' || c == '|')
            c = '_';
    }
    return r;
}

int64_t DateTimeToUnixSeconds(TDateTime Value, const Clock& clock) {
    // Written as a negated comparison so that NaN also takes the clock's time.
    if (!(Value >= kUnixEpochDays)) Value = clock.now();
    // Beyond any date (or not a number): the clock's own time.
    const int64_t s = roundOr<int64_t>((Value - kUnixEpochDays) * kSecondsPerDay, -1);
    return s >= 0 ? s : roundOr<int64_t>((clock.now() - kUnixEpochDays) * kSecondsPerDay, 0);
}

void SetProcessPriority(int32_t PriorityClass) {
    if (PriorityClass < 0) throw std::out_of_range("SetProcessPriority: negative priority class");
    platformSetPriorityClass(PriorityClass);
}

} // namespace pitwire::util
