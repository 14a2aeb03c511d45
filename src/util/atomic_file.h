#pragma once
// A file written whole or not at all: the text goes to "<path>.tmp", is flushed to the disk
// and then put in the place of `path` in one step, so a reader (or a crash) never sees half
// of it. The folder is made when missing.
#include <optional>
#include <string>
#include <string_view>

namespace pitwire::util {

// The reason it could not be written (the old file, if any, left as it was), or none.
std::optional<std::string> writeFileAtomically(const std::string& utf8Path, std::string_view data);

// A file's bytes, read whole; none when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& utf8Path);

} // namespace pitwire::util
