#pragma once
// Pieces shared by the record builders: the broken-bar join of eRP fields, quoted rOVUR
// fields, and the crossing date and time.
#include "util/datetime.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace pitwire::feeds {

// U+00A6, the eRP field separator (the byte 0xA6 on the wire).
inline constexpr std::string_view kBar = "\xC2\xA6";

// Inside every text field of every record a control character (CR, LF, tab, the rest
// below 0x20, DEL) becomes a space, so each record stays one line.
// Fields joined by the broken bar; a broken bar inside a field becomes "|".
std::string joinBar(std::initializer_list<std::string_view> fields);
// A field in double quotes; a double quote inside it becomes "'".
std::string quoted(std::string_view s);
// A rOVUR record (or block) for the clients of the standard RMonitor form, whose decoders
// split on every comma: a comma inside a quoted text field becomes a space.
std::string standardRMonitorText(std::string_view record);
// "mm/dd/yyyy" of a date-time.
std::string crossingDate(util::TDateTime dt);
// "h:nn:ss.zzz" of the time of day of dt + seconds.
std::string crossingTime(util::TDateTime dt, double seconds);

} // namespace pitwire::feeds
