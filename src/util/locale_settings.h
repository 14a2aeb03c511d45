#pragma once
// The one source of the number and date forms used for formatting and parsing. The values
// are fixed to what the simulator writes and timing clients read, whatever the host's
// locale: a full stop as decimal separator, ":" between time parts, yyyy-mm-dd as the
// short date, English month names. (A comma separator, as many hosts would give, would
// break the parse of every number in the simulator's session text.)
#include <array>
#include <string>

namespace pitwire::util {

struct LocaleSettings {
    char decimalSeparator = '.';
    char timeSeparator = ':';
    char dateSeparator = '-';
    std::string shortDateFormat = "yyyy-mm-dd";
    std::array<std::string, 12> longMonthNames{};
    std::array<std::string, 12> shortMonthNames{};
};

// The program-wide settings; never changes after start.
const LocaleSettings& localeSettings();

} // namespace pitwire::util
