// The shared helpers against their tables.
#include "util/cp1252.h"
#include "util/datetime_format.h"
#include "util/ini_file.h"
#include "util/korrin_utils.h"
#include "util/number_format.h"
#include "util/strings.h"

#include "util/checked.h"

#include <gtest/gtest.h>

#include <cmath>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace pitwire::util;

// Tables of inputs and expected results drive the helpers for times, dates, numbers, text
// encodings and settings files, with damaged or out-of-range input next to the ordinary cases.
// Where a helper falls back to the current time, a ManualClock makes that time a known value. Most
// tests stand alone, but the locale and the process priority belong to the whole process, so the
// tests that change them set them back. The number tables run twice, once under the current locale
// and once under one with a decimal comma.
TEST(FormatElapsedTime, Table) {
    struct Case {
        double value;
        // Compact drops leading zero fields: 3725 s is 1:02:05.000 instead of 01:02:05.000, and 7
        // s is just "7".
        bool compact;
        int decimals;
        const char* want;
    } cases[] = {
        {83.4567, true, 4, "1:23.4567"},  {0.5, true, 4, "0.5000"},          {0, true, 4, "0.0000"},
        {0, false, 3, "00:00:00.000"},    {3725, false, 3, "01:02:05.000"},  {3725, true, 3, "1:02:05.000"},
        {59.99996, true, 4, "1:00.0000"}, {600.25, true, 1, "10:00.2"},      {45296.5, true, 1, "12:34:56.5"},
        {86400, true, 0, "24:00:00"},     {90000, false, 3, "1d01:00:00.000"}, {90000, true, 0, "1d01:00:00"},
        {-5.25, true, 2, "-5.25"},        {-0.0001, true, 3, "-0.000"},      {83.456, false, 3, "00:01:23.456"},
        {2710.001, false, 3, "00:45:10.001"}, {7, true, 0, "7"},             {245, true, 0, "4:05"},
        {-0.0, true, 0, "0"},             {1.5, true, 9, "2.000000000"},
        // Not a time at all (from a damaged text or block): shown as 0, never undefined.
        {std::nan(""), true, 3, "0.000"}, {1e300, false, 3, "00:00:00.000"}, {-HUGE_VAL, true, 0, "0"},
    };
    // Rounding carries into the higher fields: 59.99996 at four decimals becomes 1:00.0000, not
    // 60.0000. An exact half goes to the even digit, so 600.25 at one decimal ends in .2. A small
    // negative keeps its sign as "-0.000", while negative zero is plain "0".
    for (const Case& c : cases)
        EXPECT_EQ(FormatElapsedTime(c.value, c.compact, c.decimals), c.want)
            << c.value << " compact " << c.compact << " decimals " << c.decimals;
}

// Every float-to-integer conversion of outside values goes through these: a value that is
// not finite or does not fit gives the none value.
TEST(CheckedConversions, Table) {
    struct Case {
        double v;
        // The result has to fit, not the input: 2147483647.9 truncates to 2147483647, which fits,
        // but rounds to 2147483648, which does not and gives -1. The lowest value is spelled
        // -2147483647 - 1 because 2147483648 is no int literal.
        int32_t trunc32, round32;
        // 9.3e18 lies above the 64-bit maximum of about 9.22e18, so even this width gives -1.
        int64_t trunc64;
    } cases[] = {
        {2.7, 2, 3, 2},
        {-2.7, -2, -3, -2},
        {2.5, 2, 2, 2}, // ties to even
        {2147483647.9, 2147483647, -1, 2147483647},
        {-2147483648.9, -2147483647 - 1, -1, -2147483648LL},
        {2147483648.0, -1, -1, 2147483648LL},
        {9.3e18, -1, -1, -1},
        {std::nan(""), -1, -1, -1},
        {HUGE_VAL, -1, -1, -1},
        {-HUGE_VAL, -1, -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(truncOr<int32_t>(c.v, -1), c.trunc32) << c.v;
        EXPECT_EQ(roundOr<int32_t>(c.v, -1), c.round32) << c.v;
        EXPECT_EQ(truncOr<int64_t>(c.v, -1), c.trunc64) << c.v;
    }
    // The clock is fixed so that the fallback for an unusable date can be compared exactly.
    ManualClock clock(encodeDate(2021, 6, 1));
    const int64_t now = DateTimeToUnixSeconds(clock.now(), clock);
    EXPECT_EQ(DateTimeToUnixSeconds(1e300, clock), now);
    EXPECT_EQ(DateTimeToUnixSeconds(std::nan(""), clock), now);
    // Decoding has no clock to fall back on, so an impossible value gives the default parts.
    EXPECT_EQ(decodeDateTime(1e300).year, DateTimeParts{}.year);
}

TEST(PadLeftAndSplit, Tables) {
    EXPECT_EQ(PadLeft("7", 2, "0"), "07");
    // The width is also a maximum: a longer text keeps its left part.
    EXPECT_EQ(PadLeft("123", 2, "0"), "12");
    EXPECT_EQ(PadLeft("5", 4, "ab"), "abab"); // the pad overshoots and is cut
    // é takes two bytes in UTF-8 but counts as one character, so two spaces are added.
    EXPECT_EQ(PadLeft("é", 3, " "), "  é");
    struct Case {
        const char* before;
        const char* field;
        const char* after;
    } cases[] = {{"a,b,c", "a", "b,c"}, {"\"x,y\",z", "x,y", "z"}, {"\"abc\"", "abc", ""}, {"\"abc", "abc", ""},
                 {"", "", ""}};
    for (const Case& c : cases) {
        // A copy is needed because SplitNextField takes the field and its separator off the text
        // it is given. A separator inside quotes does not split, the quotes are dropped, and a
        // quote left open runs to the end.
        std::string s = c.before;
        EXPECT_EQ(SplitNextField(",", s), c.field) << c.before;
        EXPECT_EQ(s, c.after) << c.before;
    }
    std::string name = "Ann Lee Smith";
    EXPECT_EQ(SplitNextField(" ", name), "Ann");
    EXPECT_EQ(name, "Lee Smith");
    // Outer spaces are trimmed and inner ones stay; the slash and the colon each become an
    // underscore.
    EXPECT_EQ(MakeSafeName("  A/B: C  "), "A_B_ C");
    // Nine forbidden characters give nine underscores, and the control character gives one more.
    // The literal is split after \x01 because the hex escape would otherwise swallow the c.
    EXPECT_EQ(MakeSafeName("a\"*/:<>?\\|b\x01" "c"), "a_________b_c");
    EXPECT_EQ(MakeSafeName("Équipe"), "Équipe");
}

TEST(DateTime, UnixSecondsAndParts) {
    ManualClock clock(encodeDate(2021, 3, 3) + encodeTime(14, 5, 9, 0));
    EXPECT_EQ(DateTimeToUnixSeconds(encodeDate(1970, 1, 2), clock), 86400);
    // Dates before 1970 have no usable Unix time here and give the clock's current time.
    EXPECT_EQ(DateTimeToUnixSeconds(encodeDate(1960, 1, 1), clock), DateTimeToUnixSeconds(clock.now(), clock));
    // 0x5ED1A200 is 1590796800, which is 18412 days of 86400 seconds.
    EXPECT_EQ(DateTimeToUnixSeconds(encodeDate(2020, 5, 30), clock), 0x5ED1A200);
    // 23:59:59.9996 rounds to the next day's midnight.
    DateTimeParts p = decodeDateTime(encodeDate(2020, 12, 31) + (86400 - 0.0004) / 86400);
    // The carry has to run through day, month and year, not just the time fields.
    EXPECT_EQ(p.year, 2021);
    EXPECT_EQ(p.month, 1);
    EXPECT_EQ(p.day, 1);
    EXPECT_EQ(p.hour, 0);
    EXPECT_TRUE(isValidDate(2024, 2, 29));
    EXPECT_FALSE(isValidDate(2023, 2, 29));
}

TEST(DateTimePatterns, Table) {
    const TDateTime t = encodeDate(2021, 3, 3) + encodeTime(14, 5, 9, 250);
    // A one-digit hour, minute and millisecond show the padding: h gives 9, hh gives 09 and zzz
    // gives 003.
    const TDateTime early = encodeDate(2020, 5, 28) + encodeTime(9, 5, 0, 3);
    struct Case {
        // mm has two meanings: right after the hour it is minutes, so h:mm:ss gives 9:05:00, and
        // elsewhere it is the month, as in mm/dd/yyyy. nn is minutes in either place.
        const char* pattern;
        TDateTime v;
        const char* want;
    } cases[] = {
        {"h:nn:ss.zzz", t, "14:05:09.250"},
        {"h:nn:ss.zzz", early, "9:05:00.003"},
        {"h:mm:ss", early, "9:05:00"},
        {"hh:nn:ss.zzz", early, "09:05:00.003"},
        {"mmmm d, yyyy, h:nn:ss", t, "March 3, 2021, 14:05:09"},
        {"d mmm yy", early, "28 May 20"},
        {"yyyy-mm-dd_hhnnss", early, "2020-05-28_090500"},
        {"yyyy-mm-dd_hhnnss_zzz", early, "2020-05-28_090500_003"},
        {"mm/dd/yyyy", early, "05/28/2020"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatDateTime(c.pattern, c.v), c.want) << c.pattern;
    EXPECT_EQ(parseShortDate("2020-01-31"), encodeDate(2020, 1, 31));
    EXPECT_EQ(parseShortDate(" 2020-1-5 "), encodeDate(2020, 1, 5));
    // The whole text must be a date that exists: February 30 has the right form but is refused,
    // and so is anything left over after the day.
    for (const char* bad : {"2020-02-30", "31/01/2020", "2020-01", "x", "", "2020-01-31x"})
        EXPECT_FALSE(parseShortDate(bad).has_value()) << bad;
}


namespace {
// The fixed and general number texts, checked under whatever locale the C library has.
void expectNumberTexts() {
    // Halves round away from zero here, so 0.125 gives 0.13, and a value that rounds to zero loses
    // its minus sign, unlike in FormatElapsedTime. Only 12 significant digits are kept:
    // 123456789.123456 at six decimals is filled up with zeros after .123, and 1e13 switches to
    // exponent form.
    struct Case {
        double v;
        int d;
        const char* want;
    } fixed[] = {{2.5, 3, "2.500"},      {0, 3, "0.000"},         {7450.6, 0, "7451"},       {7450.4, 0, "7450"},
                 {-0.2, 3, "-0.200"},    {101.25, 3, "101.250"},  {2011.68, 1, "2011.7"},    {965.6064, 6, "965.606400"},
                 {0.125, 2, "0.13"},     {-0.0001, 3, "0.000"},   {9.9996, 3, "10.000"},     {0.0006, 3, "0.001"},
                 {12.5, 4, "12.5000"},   {123456789.123456, 6, "123456789.123000"}, {1e13, 2, "1.00000000000E+13"}};
    for (const Case& c : fixed) EXPECT_EQ(formatFixed(c.v, c.d), c.want) << c.v << " " << c.d;
    // No decimal count is given, so the text has only the digits the value needs, up to the 15 of
    // 2.34256939473475. Very large and very small values use an exponent.
    struct General {
        double v;
        const char* want;
    } general[] = {{2.29907, "2.29907"}, {1.2, "1.2"}, {2.34256939473475, "2.34256939473475"}, {1e20, "1E+20"},
                   {-0.000012345, "-1.2345E-05"}, {100, "100"}};
    for (const General& g : general) EXPECT_EQ(formatGeneral(g.v), g.want) << g.v;
}
} // namespace

TEST(NumberTexts, HexFixedAndParse) {
    EXPECT_EQ(hex32(0), "0");
    EXPECT_EQ(hex32(4001), "FA1");
    // Negative values print as their two's complement bits at full width; positive ones get no
    // leading zeros.
    EXPECT_EQ(hex32(-1), "FFFFFFFF");
    EXPECT_EQ(hex64(-1), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(hex64(8325000), "7F0788");
    expectNumberTexts();

    EXPECT_EQ(parseInt32("42"), 42);
    EXPECT_EQ(parseInt32("-7"), -7);
    EXPECT_EQ(parseInt32("$1F"), 31);
    EXPECT_EQ(parseInt32("0x10"), 16);
    EXPECT_EQ(parseInt32("2147483647"), 2147483647);
    // A value one above the maximum is refused, not wrapped, and a prefix or sign without digits
    // is no number.
    for (const char* bad : {"", "12a", "2147483648", "1.5", "-", "0x"})
        EXPECT_FALSE(parseInt32(bad).has_value()) << bad;
    EXPECT_DOUBLE_EQ(*parseDouble("3.70"), 3.70);
    EXPECT_DOUBLE_EQ(*parseDouble(" -1.0000 "), -1.0);
    EXPECT_DOUBLE_EQ(*parseDouble("+5e2"), 500);
    EXPECT_DOUBLE_EQ(*parseDouble(".5"), 0.5);
    // The point is the only decimal separator, and nan and inf are refused although the C
    // library's own parser accepts them.
    for (const char* bad : {"", "unlimited", "1,5", "1.2.3", "nan", "inf", "1e", "e5"})
        EXPECT_FALSE(parseDouble(bad).has_value()) << bad;
}

TEST(Cp1252, BothDirections) {
    EXPECT_EQ(utf8ToCp1252("a¦b"), "a\xA6" "b");
    EXPECT_EQ(utf8ToCp1252("©€"), "\xA9\x80");
    // Each character without a Windows-1252 code becomes one question mark, whatever its UTF-8
    // length.
    EXPECT_EQ(utf8ToCp1252("日本"), "??");
    EXPECT_EQ(utf8ToCp1252("x\xC3"), "x?"); // cut-off sequence
    EXPECT_EQ(cp1252ToUtf8("\xA6\x80\xE9"), "¦€é");
    // Windows-1252 leaves a few codes such as 0x81 unassigned. They must survive the round trip
    // too, so that no byte of a text is lost.
    for (int b = 0; b < 256; ++b) {
        std::string one(1, static_cast<char>(b));
        EXPECT_EQ(utf8ToCp1252(cp1252ToUtf8(one)), one) << b;
    }
}

TEST(SystemHelpers, VersionTimesPriority) {
    const std::string self = currentExecutablePath();
    const std::string version = GetFileVersionString(self);
    // Four numbers separated by dots.
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
    EXPECT_EQ(GetFileVersionString("/bin/sh"), "");
    ManualClock clock(encodeDate(2022, 1, 1));
    // A missing file gives the clock's time, and so does a directory below.
    EXPECT_EQ(GetFileModifiedTime("/no/such/file", clock), clock.now());
    EXPECT_EQ(GetFileModifiedTime("/tmp", clock), clock.now());
    const DateTimeParts p = decodeDateTime(GetFileModifiedTime(self, clock));
    // File times come back in steps of two seconds, without milliseconds.
    EXPECT_EQ(p.second % 2, 0);
    EXPECT_EQ(p.millisecond, 0);
    EXPECT_THROW(SetProcessPriority(-1), std::out_of_range);
    EXPECT_NO_THROW(SetProcessPriority(kRealtimePriorityClass));
    // Priority applies to the whole process, so it is put back for the tests that follow.
    EXPECT_NO_THROW(SetProcessPriority(kNormalPriorityClass));
}

TEST(IniFile, ReadRulesAndRoundTrip) {
    namespace fs = std::filesystem;
    // Opening an output file does not create its folder.
    fs::create_directories(PITWIRE_TEST_TMP);
    const std::string path = std::string(PITWIRE_TEST_TMP) + "/ini_rules.ini";
    {
        // The enclosing block closes the stream, so the text is on disk before IniFile reads it.
        std::ofstream out(path, std::ios::trunc);
        out << "; comment\r\n[Other]\r\nkeep=this\r\n[frmiRacing]\r\nhex=0x1F\r\ndollar=$10\r\nbad=12x\r\n"
               "quoted=  \"  padded \"  \r\nneg=-5\r\nflag=2\r\n";
    }
    IniFile ini(path);
    EXPECT_EQ(ini.readInteger("frmiRacing", "hex", 0), 31);
    // Section and key names match in any letter case, and $10 is hexadecimal, so 16.
    EXPECT_EQ(ini.readInteger("FRMIRACING", "Dollar", 0), 16);
    // A value that is only partly a number gives the default, not 12.
    EXPECT_EQ(ini.readInteger("frmiRacing", "bad", 7), 7);
    EXPECT_EQ(ini.readInteger("frmiRacing", "neg", 0), -5);
    // Blanks outside the quotes are dropped, those inside are kept, and the quotes themselves go.
    EXPECT_EQ(ini.readString("frmiRacing", "quoted", ""), "  padded ");
    EXPECT_TRUE(ini.readBool("frmiRacing", "flag", false));
    EXPECT_EQ(ini.readString("frmiRacing", "missing", "def"), "def");
    EXPECT_EQ(ini.readString("Nowhere", "keep", "def"), "def");
    ini.writeString("frmiRacing", "hex", "1");
    ini.writeBool("frmiRacing", "newkey", true);
    ini.writeInteger("New", "n", -3);
    // save returns an error if there is one, so an empty result means success.
    ASSERT_FALSE(ini.save().has_value());
    // A second object reads the file again, so the checks below see what was saved and not what
    // the first one held in memory. The untouched section must have survived.
    IniFile back(path);
    EXPECT_EQ(back.readString("Other", "keep", ""), "this");
    EXPECT_EQ(back.readInteger("frmiRacing", "hex", 0), 1);
    EXPECT_TRUE(back.readBool("frmiRacing", "newkey", false));
    EXPECT_EQ(back.readInteger("New", "n", 0), -3);
    EXPECT_EQ(back.sectionKeys("frmiRacing").back(), "newkey");
    std::string longText(3000, 'x');
    back.writeString("S", "long", longText);
    // Reading returns at most 2047 characters of a longer value.
    EXPECT_EQ(back.readString("S", "long", "").size(), 2047u);
    // Every text reads back as it was written, also what reading would otherwise change.
    for (const std::string v : {"  padded ", "\"quoted\"", "\"", "a\"", "\tTab", "two\rlines", "plain"}) {
        // This round trip stays in memory, through text and fromText, without a file.
        IniFile f;
        f.writeString("S", "k", v);
        const std::string want = v == "two\rlines" ? "two lines" : v; // a line break cannot be stored
        EXPECT_EQ(IniFile::fromText(f.text()).readString("S", "k", "?"), want) << v;
    }
}

// Under a comma-decimal locale (German, as many league hosts have) every number text is
// the same as under C.
TEST(NumberFormat, TheHostLocaleChangesNoNumber) {
    // Copied into a string because a later setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const char* got = nullptr;
    // Platforms name the same locale differently; the first name accepted stays in force.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "German_Germany.1252", "de-DE"})
        if ((got = std::setlocale(LC_ALL, name))) break;
#ifdef _WIN32
    if (!got) GTEST_SKIP() << "no German locale in this Windows";
#else
    ASSERT_TRUE(got) << "the de_DE.UTF-8 locale is missing (scripts/setup.sh generates it)";
#endif
    char probe[16];
    // Shows that the C library really prints a comma now. Without this the checks below could pass
    // under a locale that changes nothing.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5"); // the locale does what it says
    expectNumberTexts();
    EXPECT_EQ(parseDouble("2.5"), 2.5);
    // The locale is process-wide and would reach later tests. The skip and the assertion above
    // leave only when no locale was set, so they have nothing to restore.
    std::setlocale(LC_ALL, before.c_str());
}

TEST(Strings, PrintableQuotesOutsideTextSafely) {
    const std::vector<std::pair<std::string, std::string>> cases = {{"plain", "plain"},
                 {"Jos\xC3\xA9", "Jos\xC3\xA9"},
                 {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
                 {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong NUL
                 {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
                 {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // cut short
                 {"line\r\nnext\t", "line  next "}};
    // Each byte that is not part of valid UTF-8 becomes its own replacement character (EF BF BD),
    // so the three bytes of a surrogate give three. Line breaks and tabs become one space each.
    for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << in;
    // A long text is cut, and says so.
    const std::string cut = printable(std::string(100, 'x'));
    // 80 characters are kept and three dots added, so position 78 starts with the last two x.
    EXPECT_EQ(cut.size(), 83u);
    EXPECT_EQ(cut.substr(78), "xx...");
}
