/*
 * Text helpers that return new strings or views into the caller's text and share no state. Two
 * ways of stepping through UTF-8 coexist: utf8Length and utf8Prefix go by the lead byte alone,
 * while isUtf8 and printable rely on the strict check in utf8SequenceAt. The views from utf8Prefix
 * and utf8First are valid only as long as the text they were given.
 */
#include "util/strings.h"

namespace pitwire::util {

std::string trim(std::string_view s) { return std::string(trimView(s)); }

bool isBlank(std::string_view s) { return trimView(s).empty(); }

std::string upperAscii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

namespace {
// Length in bytes of the UTF-8 sequence that starts with lead byte c (1 for a stray byte).
size_t seqLen(unsigned char c) {
    if (c < 0xC0) return 1;
    if (c < 0xE0) return 2;
    if (c < 0xF0) return 3;
    return 4;
}
} // namespace

size_t utf8Length(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) i += seqLen(static_cast<unsigned char>(s[i]));
    return n;
}

std::string_view utf8Prefix(std::string_view s, size_t n) {
    size_t i = 0;
    while (n > 0 && i < s.size()) {
        i += seqLen(static_cast<unsigned char>(s[i]));
        --n;
    }
    // The last step can carry i past the end when the text stops inside a sequence, hence the
    // clamp.
    return s.substr(0, std::min(i, s.size()));
}

std::string_view utf8First(std::string_view s) { return utf8Prefix(s, 1); }

size_t utf8SequenceAt(std::string_view s, size_t i) {
    // Reads s[i] before any bounds check, so the caller must pass i < s.size().
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so 3 bytes; a continuation byte
    // such as 0x85 matches no case and gives 0.
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // Overlong forms and surrogates are not UTF-8 either.
    if (valid && n == 2) valid = b >= 0xC2;
    if (valid && n == 3) {
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        // E0 followed by less than A0 would encode a value below U+0800, and ED followed by A0 or
        // more a surrogate.
        valid = !(b == 0xE0 && c1 < 0xA0) && !(b == 0xED && c1 >= 0xA0);
    }
    if (valid && n == 4) {
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        valid = b <= 0xF4 && !(b == 0xF0 && c1 < 0x90) && !(b == 0xF4 && c1 >= 0x90);
    }
    return valid ? n : 0;
}

bool isUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8SequenceAt(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string printable(std::string_view s, size_t most) {
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++chars) {
        // Tested before a character is taken, so a text of exactly `most` code points gets no
        // "...".
        if (chars == most) {
            out += "...";
            break;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t n = utf8SequenceAt(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a valid character right after a bad byte is still
            // found.
            ++i;
        } else if (n == 1 && (b < 0x20 || b == 0x7F)) {
            out += ' ';
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string replaceFirst(std::string_view s, std::string_view what, std::string_view with) {
    std::string r(s);
    if (what.empty()) return r;
    size_t p = r.find(what);
    if (p != std::string::npos) r.replace(p, what.size(), with);
    return r;
}

std::string replaceAll(std::string_view s, char what, std::string_view with) {
    std::string r;
    r.reserve(s.size());
    // Inserted text is not scanned again, so `with` may itself contain `what`.
    for (char c : s) {
        if (c == what)
            r.append(with);
        else
            r.push_back(c);
    }
    return r;
}

std::string pauseText(std::chrono::milliseconds pause) {
    const long long ms = pause.count();
    // 5000 gives "5 s", 1500 gives "1500 ms" and 0 gives "0 s".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string csvField(std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
    std::string q = "\"";
    for (char c : s) {
        // For example, a"b becomes "a""b".
        if (c == '"') q += '"';
        q += c;
    }
    return q + '"';
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // A single pass, so the & of an entity just written is not escaped again.
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace pitwire::util
