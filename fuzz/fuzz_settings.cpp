// Fuzz target: bytes as a settings file, through the store and the reading of the controls'
// values; the values written to a new file and read back must be the same, and a file
// written by the store reads back as it was written.
#include "engine/control_values.h"
#include "util/ini_file.h"

#include <cstdlib>

using namespace pitwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const util::IniFile file = util::IniFile::fromText(text);
    const engine::ControlValues values = engine::readControlValues(file);

    util::IniFile out;
    engine::writeControlValues(out, values);
    const util::IniFile back = util::IniFile::fromText(out.text());
    if (!(engine::readControlValues(back) == values)) std::abort();
    // The store's own text is stable: reading it and writing it again changes nothing.
    const std::string once = file.text();
    if (util::IniFile::fromText(once).text() != once) std::abort();
    return 0;
}
