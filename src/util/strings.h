#pragma once
// Small text helpers shared by every module. Texts are UTF-8 std::string; "character"
// below means a code point unless a function says bytes.
#include <chrono>
#include <string>
#include <string_view>

namespace pitwire::util {

// Removes leading and trailing characters whose code is U+0020 or lower (blanks, tabs,
// CR and other control characters). UTF-8 continuation and lead bytes are all above
// 0x7F, so working on bytes is exact. Inline: the session reader trims every key and
// value of a text of thousands of lines.
inline std::string_view trimView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    return s.substr(b, e - b);
}
std::string trim(std::string_view s);

// True when s, trimmed, is empty.
bool isBlank(std::string_view s);

// ASCII upper case; other characters stay as they are.
std::string upperAscii(std::string_view s);

// Number of code points of a UTF-8 text (invalid bytes count one each).
size_t utf8Length(std::string_view s);
// The first n code points of s.
std::string_view utf8Prefix(std::string_view s, size_t n);
// The first code point of s, or an empty view for an empty text.
std::string_view utf8First(std::string_view s);

// The length in bytes of the UTF-8 sequence that begins at byte i of s, or 0 where none
// does (a stray or missing continuation byte, an overlong form, a surrogate, past U+10FFFF).
size_t utf8SequenceAt(std::string_view s, size_t i);
// Whether s is all well-formed UTF-8.
bool isUtf8(std::string_view s);

// Outside text (a settings value, a port edit) as a message may quote it: bytes that are
// not UTF-8 become U+FFFD, control characters a space, and a text longer than `most`
// code points is cut there with "...".
std::string printable(std::string_view s, size_t most = 80);

// Replaces the first occurrence of what by with (nothing when what is absent).
std::string replaceFirst(std::string_view s, std::string_view what, std::string_view with);
// Replaces every occurrence of the single character what by with.
std::string replaceAll(std::string_view s, char what, std::string_view with);
// A pause as the messages say it: "5 s" for whole seconds, else "50 ms".
std::string pauseText(std::chrono::milliseconds pause);
// A field of a CSV line as RFC 4180 has it: quoted when it holds a comma, a quote or a line
// break, its quotes doubled.
std::string csvField(std::string_view s);
// Text for an HTML page: &, <, >, " and ' as entities.
std::string htmlEscape(std::string_view s);

} // namespace pitwire::util
