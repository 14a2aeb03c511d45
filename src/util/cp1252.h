#pragma once
// Windows-1252, the single-byte code page the simulator writes its texts in and the feeds
// send their records in.
#include <string>
#include <string_view>

namespace pitwire::util {

// Each byte to its character. The five bytes the code page leaves undefined map to the
// control characters of the same value, as the Windows conversion does.
std::string cp1252ToUtf8(std::string_view bytes);

// Each character to its byte; a character the code page cannot hold, and every invalid
// UTF-8 sequence, becomes "?".
std::string utf8ToCp1252(std::string_view text);
// The same, appending to out (no allocation when out has room).
void appendUtf8AsCp1252(std::string& out, std::string_view text);

} // namespace pitwire::util
