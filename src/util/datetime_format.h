#pragma once
// Date and time patterns, in the notation the window and the feeds use:
//   yyyy yy     year, four or two digits
//   mmmm mmm    month name, long or short (locale)
//   mm m        month, two digits or without leading zero; right after an hour token
//               they mean minutes instead
//   dd d        day
//   hh h        hour of the 24-hour clock
//   nn n        minutes
//   ss s        seconds
//   zzz z       milliseconds
//   :           the locale's time separator
//   "..." '...' literal text
// Every other character is copied as it stands.
#include "util/datetime.h"

#include <optional>
#include <string>
#include <string_view>

namespace pitwire::util {

std::string formatDateTime(std::string_view pattern, TDateTime v);

// A date in the locale's short date format (yyyy-mm-dd): three numbers separated by the
// locale's date separator, in the format's order; surrounding blanks are ignored; a
// two-digit year means 19xx from 50 and 20xx below. Gives the date (time part 0), or
// nothing when the text is not a valid date.
std::optional<TDateTime> parseShortDate(std::string_view s);

} // namespace pitwire::util
