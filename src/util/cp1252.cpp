/*
 * Converts between Windows-1252 and UTF-8 in both directions. Both loops alternate between copying
 * a whole run of ASCII, which is the same in both encodings, and handling one other character by
 * itself. One table serves both ways: indexed by byte when decoding, searched by code point when
 * encoding. Bad input does not stop a conversion; it leaves "?" in the output.
 */
#include "util/cp1252.h"

#include <cstdint>
#include <cstring>

namespace pitwire::util {

namespace {
// Code points of the bytes 0x80 .. 0x9F.
constexpr char32_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The ranges choose 1 to 4 bytes, the lead byte taking the top bits and each further byte six
// more: 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the run of ASCII bytes at the start of s, 32 bytes at a time, then eight.
size_t asciiRun(const char* s, size_t n) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t w[4];
        std::memcpy(w, s + i, 32);
        // Leaves i at the start of the block with the high bit in it; the narrower loops below
        // then close in on the exact byte.
        if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
    }
    for (; i + 8 <= n; i += 8) {
        // Copied out rather than read through a cast pointer, since s + i need not be aligned for
        // a 64-bit read.
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ull) break;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

char toCp1252(char32_t cp) {
    // Code points 0x80 to 0x9F are left to the table: 0x81 is in it and keeps its value, while
    // 0x85 is not and becomes "?".
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] == cp) return static_cast<char>(0x80 + i);
    return '?';
}
} // namespace

std::string cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    // Session texts are nearly all ASCII: whole runs are copied at once.
    for (size_t i = 0; i < bytes.size();) {
        const size_t run = asciiRun(bytes.data() + i, bytes.size() - i);
        out.append(bytes.data() + i, run);
        i += run;
        if (i >= bytes.size()) break;
        const auto b = static_cast<unsigned char>(bytes[i++]);
        // The run stopped at this byte, so it is at least 0x80 and the table index cannot go below
        // zero: 0x80 takes entry 0, 0x20AC.
        appendUtf8(out, b < 0xA0 ? kHigh[b - 0x80] : char32_t(b));
    }
    return out;
}

void appendUtf8AsCp1252(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t run = asciiRun(s.data() + i, s.size() - i);
        if (run > 0) {
            out.append(s.data() + i, run);
            i += run;
            continue;
        }
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte tells the sequence length; 0 marks a continuation byte with no lead before
        // it.
        int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        // The length is checked against the end of s before the loop below reads the continuation
        // bytes.
        if (len == 0 || b >= 0xF8 || i + static_cast<size_t>(len) > s.size()) {
            out.push_back('?');
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4
        // bytes.
        char32_t cp = b & (0x7F >> len);
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            out.push_back('?');
            ++i;
            continue;
        }
        out.push_back(toCp1252(cp));
        i += static_cast<size_t>(len);
    }
}

std::string utf8ToCp1252(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendUtf8AsCp1252(out, text);
    return out;
}

} // namespace pitwire::util
