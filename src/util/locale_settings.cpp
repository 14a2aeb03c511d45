/*
 * Builds the one settings object on the first call to localeSettings() and returns that same
 * object from then on; C++ runs the initialisation once even if threads race.
 */
#include "util/locale_settings.h"

namespace pitwire::util {

const LocaleSettings& localeSettings() {
    static const LocaleSettings settings = [] {
        LocaleSettings s;
        s.longMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                            "July",    "August",   "September", "October", "November", "December"};
        s.shortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        return s;
    }();
    return settings;
}

} // namespace pitwire::util
