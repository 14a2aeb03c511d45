#pragma once
// The date-time value used across the model and the feeds: a double counting days since
// 1899-12-30 00:00 in local time; its fraction is the time of day.
#include <cstdint>

namespace pitwire::util {

using TDateTime = double;

constexpr double kSecondsPerDay = 86400.0;
constexpr double kMillisPerDay = 86400000.0;
// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

struct DateTimeParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    int dayOfWeek = 0; // 0 = Sunday
};

bool isValidDate(int year, int month, int day);
// Days since 1899-12-30 of a calendar date (no validation).
double encodeDate(int year, int month, int day);
// Fraction of a day of a time of day.
double encodeTime(int hour, int minute, int second, int millisecond);
// Splits a date-time into its parts, rounding to the nearest millisecond.
DateTimeParts decodeDateTime(TDateTime v);

// The time-of-day part (the fraction of its day), as the date-time arithmetic of the model
// uses it.
double timePart(TDateTime v);

// Local date-time of a moment given as milliseconds since the Unix epoch (UTC).
TDateTime unixMillisToLocalDateTime(int64_t unixMillis);

} // namespace pitwire::util
