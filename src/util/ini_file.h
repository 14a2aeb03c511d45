#pragma once
// A settings file in INI syntax, as the host's profile-string functions read and write it:
// "[Section]" lines, then "key=value" lines. Section and key names compare without regard
// to ASCII letter case. The whole file is held in memory; save() replaces the file in one
// step (a temporary file beside it, then a rename), so a crash or a full disk during the
// save never leaves a half-written settings file. Lines it does not know (other sections,
// other keys, comments) are kept as they stand.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pitwire::util {

class IniFile {
public:
    IniFile() = default;
    // Reads the file; a missing or unreadable file gives an empty store (problem() says
    // which). A byte-order mark at its start is skipped, and kept when the file is saved.
    explicit IniFile(std::string path);
    // A store read from a text (saved, it would go to path).
    static IniFile fromText(std::string_view text, std::string path = {});

    const std::string& path() const { return m_path; }

    // Why the file could not be read: it is not there, or it is there but cannot be read
    // (a folder, no permission: problemReason() says which).
    enum class ReadProblem { None, Missing, Unreadable };
    ReadProblem problem() const { return m_problem; }
    const std::string& problemReason() const { return m_reason; }

    // Raw value (text after "=", as written) or nothing when the section or key is missing.
    std::optional<std::string> readRaw(std::string_view section, std::string_view key) const;
    // Text: trimmed, one pair of enclosing double quotes removed, cut to 2047 characters.
    std::string readString(std::string_view section, std::string_view key, std::string_view def) const;
    // Decimal, or hexadecimal after "0x" or "$"; anything else gives def.
    int32_t readInteger(std::string_view section, std::string_view key, int32_t def) const;
    // An integer; any value other than 0 is true; a non-integer gives def.
    bool readBool(std::string_view section, std::string_view key, bool def) const;

    void writeString(std::string_view section, std::string_view key, std::string_view value);
    void writeInteger(std::string_view section, std::string_view key, int64_t value);
    void writeBool(std::string_view section, std::string_view key, bool value);
    void eraseKey(std::string_view section, std::string_view key);
    // Names of the keys of a section in file order.
    std::vector<std::string> sectionKeys(std::string_view section) const;
    // Every key of the file in file order, with its value as readString gives it.
    struct Entry {
        std::string section, key, value;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entries() const;

    // The file's text as save() would write it.
    std::string text() const;
    // Writes the file; on failure returns "Unable to write to <file>: <reason>" and leaves
    // the previous file as it was.
    std::optional<std::string> save() const;

private:
    struct Line {
        std::string text;    // the line as it stands in the file
        std::string section; // for a section header: its name
        std::string key;     // for a key line: its name (untrimmed form trimmed)
        bool isSection = false;
        bool isKey = false;
    };
    // Index of the section header line, or npos.
    size_t findSection(std::string_view section) const;
    size_t findKey(size_t sectionLine, std::string_view key) const;
    void parse(std::string_view text);

    std::string m_path;
    std::vector<Line> m_lines;
    bool m_bom = false;
    ReadProblem m_problem = ReadProblem::None;
    std::string m_reason;
};

} // namespace pitwire::util
