/*
 * Converts between calendar parts and a double of days since 1899-12-30. Dates pass through a
 * whole day count relative to 1970-01-01, shifted by 25569 days to the other epoch; times are
 * added as a fraction of a day. Decoding works in whole milliseconds, so that rounding carries
 * into the next day before the value is split. The encoders do not validate, so doubtful dates
 * need isValidDate first.
 */
#include "util/datetime.h"

#include "util/checked.h"
#include "util/platform.h"

#include <cmath>
#include <ctime>

namespace pitwire::util {

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before. 1970-01-01 becomes year 1969, day 306, and the result is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, using the same March-based years and 400-year eras of 146097 days.
void civilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

constexpr int64_t kEpochOffsetDays = 25569; // 1899-12-30 .. 1970-01-01
} // namespace

bool isValidDate(int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    static const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int maxd = dim[month - 1];
    // So 2000 is a leap year and 1900 is not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && leap) maxd = 29;
    return day <= maxd;
}

double encodeDate(int year, int month, int day) {
    return static_cast<double>(daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                               kEpochOffsetDays);
}

double encodeTime(int hour, int minute, int second, int millisecond) {
    // Noon is 43200000 ms, giving 0.5.
    return (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / kMillisPerDay;
}

DateTimeParts decodeDateTime(TDateTime v) {
    DateTimeParts p;
    // Days 0001-01-01 .. 9999-12-31 only: anything else (NaN included) has no parts.
    if (!(v > -693594 && v < 2958466)) return p;
    // Round the whole value to milliseconds first, so 23:59:59.9996 becomes the next day.
    const int64_t total = roundOr<int64_t>(v * kMillisPerDay, 0);
    const int64_t msPerDay = 86400000;
    int64_t days = total / msPerDay; // truncates toward zero, as the date part does
    int64_t ms = total % msPerDay;
    // Before the epoch the fraction still counts forward from the day's start: -1.25 is 1899-12-29
    // 06:00, not 18:00 the day before. timePart follows the same rule.
    if (ms < 0) ms = -ms;
    civilFromDays(days - kEpochOffsetDays, p.year, p.month, p.day);
    p.hour = static_cast<int>(ms / 3600000);
    p.minute = static_cast<int>(ms / 60000 % 60);
    p.second = static_cast<int>(ms / 1000 % 60);
    p.millisecond = static_cast<int>(ms % 1000);
    int64_t dow = (days - kEpochOffsetDays + 4) % 7; // 1970-01-01 was a Thursday
    // Days before 1970 can leave a negative remainder: day 0 gives -1, which becomes 6, a
    // Saturday.
    if (dow < 0) dow += 7;
    p.dayOfWeek = static_cast<int>(dow);
    return p;
}

double timePart(TDateTime v) { return std::fabs(v - std::trunc(v)); }

TDateTime unixMillisToLocalDateTime(int64_t unixMillis) {
    int64_t secs = unixMillis / 1000;
    int64_t ms = unixMillis % 1000;
    // Division truncates toward zero, so a moment before 1970 borrows a second: -1 ms becomes
    // second -1 plus 999 ms.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tmv{};
    toLocalTime(t, tmv);
    return encodeDate(tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday) +
           encodeTime(tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(ms));
}

} // namespace pitwire::util
