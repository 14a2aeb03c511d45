/*
 * Converts numbers to text and back without the C library's locale; the decimal separator comes
 * from localeSettings(). The formatters start from std::to_chars and put in the separator
 * afterwards. The parsers check the text character by character and give nothing for any malformed
 * or out-of-range input, rather than a partial result.
 */
#include "util/number_format.h"

#include "util/locale_settings.h"
#include "util/strings.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace pitwire::util {

namespace {
// Fills the buffer from its end, as the lowest digit comes first. The loop body runs at least
// once, so 0 gives "0"; there are no leading zeros.
std::string hexOf(uint64_t u) {
    static const char digits[] = "0123456789ABCDEF";
    char buf[17];
    int i = 16;
    buf[16] = 0;
    do {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
    } while (u != 0);
    return std::string(buf + i);
}
} // namespace

// Goes through uint32_t first: widened directly, -1 would come out as sixteen F digits instead of
// eight.
std::string hex32(int32_t v) { return hexOf(static_cast<uint32_t>(v)); }
std::string hex64(int64_t v) { return hexOf(static_cast<uint64_t>(v)); }

// Rounds in decimal on twelve significant digits, not on the binary value: 2.675 with two decimals
// gives "2.68", although the nearest double lies slightly below 2.675. Decimals are held to 0..18.
std::string formatFixed(double v, int decimals) {
    const char sep = localeSettings().decimalSeparator;
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
    if (decimals < 0) decimals = 0;
    if (decimals > 18) decimals = 18;

    // Twelve significant digits d[0..11] with d[0] of weight 10^exp. Every number text is
    // made without the C library's locale, which a toolkit may have set from the host.
    char buf[40];
    *std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific, 11).ptr = 0;
    const bool negative = buf[0] == '-';
    const char* p = buf + (negative ? 1 : 0);
    // Twelve digits are filled; the thirteenth slot takes the last one when a carry shifts them
    // all right.
    int digits[13] = {0};
    int nd = 0;
    for (; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') digits[nd++] = *p - '0';
    int exp = (*p == 'e') ? std::atoi(p + 1) : 0;
    if (v == 0.0) exp = 0;

    // Here the decimals argument has no effect: 1e12 gives "1.00000000000E+12".
    if (exp >= 12) {
        // Integer part too long for fixed notation.
        std::string r(buf);
        for (char& c : r) {
            if (c == '.') c = sep;
            if (c == 'e') c = 'E';
        }
        return r;
    }

    // Round half away from zero to `decimals` places: keep the digits whose weight is at
    // least 10^-decimals, that is indexes 0 .. exp + decimals.
    const int keep = exp + decimals + 1;
    // The first digit lies more than one place beyond the last kept one, so nothing can round up:
    // 0.0004 with two decimals has exp -4 and keep -1.
    if (keep < 0) {
        std::fill(std::begin(digits), std::end(digits), 0);
    } else if (keep < 12) {
        // keep may be 0, where the first digit alone decides: 0.006 with two decimals has exp -3,
        // its 6 rounds up, and the carry below makes it 0.01.
        const bool up = digits[keep] >= 5;
        for (int i = keep; i < 12; ++i) digits[i] = 0;
        if (up) {
            int i = keep - 1;
            for (; i >= 0; --i) {
                if (++digits[i] < 10) break;
                digits[i] = 0;
            }
            if (i < 0) { // the carry left the first digit: 9.99 -> 10.0, 0.0006 -> 0.001
                for (int j = 12; j > 0; --j) digits[j] = digits[j - 1];
                digits[0] = 1;
                ++exp;
            }
        }
    }
    // Compose integer and fraction digits. Digit i has weight 10^(exp - i).
    auto digitAt = [&](int weight) -> int {
        // Places outside the array read as 0, which supplies the zeros between the point and a
        // small number's first digit, and those past the digits held.
        int i = exp - weight;
        return (i >= 0 && i < 13) ? digits[i] : 0;
    };
    bool allZero = true;
    std::string intPart;
    for (int w = std::max(exp, 0); w >= 0; --w) {
        int d = digitAt(w);
        if (d) allZero = false;
        // Leading zeros are dropped, but the units place is written even when it is 0, so 0.5
        // keeps its "0".
        if (!intPart.empty() || d != 0 || w == 0) intPart.push_back(static_cast<char>('0' + d));
    }
    std::string frac;
    for (int w = -1; w >= -decimals; --w) {
        int d = digitAt(w);
        if (d) allZero = false;
        frac.push_back(static_cast<char>('0' + d));
    }
    std::string out;
    // The sign is left out when nothing but zeros remains: -0.001 with two decimals gives "0.00".
    if (negative && !allZero) out.push_back('-');
    out += intPart;
    if (decimals > 0) {
        out.push_back(sep);
        out += frac;
    }
    return out;
}

// Gives at most 15 significant digits, which hides binary noise: 0.1 + 0.2 shows as "0.3". The
// text may therefore not read back as the identical double.
std::string formatGeneral(double v) {
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
    char buf[40];
    std::string r(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15).ptr);
    const char sep = localeSettings().decimalSeparator;
    for (char& c : r) {
        if (c == '.') c = sep;
        if (c == 'e') c = 'E';
    }
    return r;
}

// Skips leading spaces only; a trailing one is an error, so callers trim first. The sign stands
// before the base prefix, as in "-$10" for -16.
std::optional<int32_t> parseInt32(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size()) return std::nullopt;
    uint64_t acc = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Checked after each digit, so acc stays far below the 64-bit limit however long the text
        // is.
        if (acc > 0xFFFFFFFFull) return std::nullopt;
    }
    if (base == 16) {
        // Hexadecimal texts may give the full 32-bit pattern, as the records write it.
        int32_t v = static_cast<int32_t>(static_cast<uint32_t>(acc));
        // "$FFFFFFFF" gives -1. The negation is done in 64 bits because the lowest int32_t has no
        // positive counterpart in 32.
        return neg ? static_cast<int32_t>(-static_cast<int64_t>(v)) : v;
    }
    if (neg) {
        // The negative side reaches one further than the positive: -2147483648 is accepted,
        // 2147483648 is not.
        if (acc > 2147483648ull) return std::nullopt;
        return static_cast<int32_t>(-static_cast<int64_t>(acc));
    }
    if (acc > 2147483647ull) return std::nullopt;
    return static_cast<int32_t>(acc);
}

// Copies the text into buf while checking its form, with "." for the locale's separator, then lets
// std::from_chars compute the value. Words such as "inf" and "nan", which from_chars would take,
// fail the digit check.
std::optional<double> parseDouble(std::string_view s) {
    s = trimView(s);
    const char sep = localeSettings().decimalSeparator;
    char buf[128];
    // Each character is copied at most once, so this length limit also keeps the writes inside
    // buf.
    if (s.empty() || s.size() >= sizeof buf) return std::nullopt;
    size_t n = 0, i = 0;
    if (s[i] == '+' || s[i] == '-') {
        // A plus sign is dropped because from_chars rejects one at the start; in the exponent it
        // may stay.
        if (s[i] == '-') buf[n++] = '-';
        ++i;
    }
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        buf[n++] = s[i++];
        ++digits;
    }
    if (i < s.size() && s[i] == sep) {
        buf[n++] = '.';
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            buf[n++] = s[i++];
            ++digits;
        }
    }
    // One digit on either side of the separator is enough: "5." and ".5" pass, "." alone does not.
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        buf[n++] = 'e';
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) buf[n++] = s[i++];
        size_t ed = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            buf[n++] = s[i++];
            ++ed;
        }
        if (ed == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    double v = 0;
    auto res = std::from_chars(buf, buf + n, v);
    // A number too large for a double, such as 1e999, is reported through res.ec and gives
    // nothing.
    if (res.ec != std::errc() || res.ptr != buf + n || !std::isfinite(v)) return std::nullopt;
    return v;
}

} // namespace pitwire::util
