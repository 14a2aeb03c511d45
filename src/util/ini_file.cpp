/*
 * Parses a settings text into one Line per row, answers lookups by scanning those lines, and
 * writes them back out in the same order. Lookups and changes go through findSection and findKey,
 * which return indexes into m_lines; an insert or erase shifts later lines, so an index holds only
 * until the next change. Changes stay in memory until save() puts text() on disk. Nothing here
 * locks, so a store shared between threads needs a lock of the caller's.
 */
#include "util/ini_file.h"

#include "util/atomic_file.h"
#include "util/number_format.h"
#include "util/platform.h"
#include "util/strings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pitwire::util {

namespace {
constexpr size_t npos = static_cast<size_t>(-1);
constexpr size_t kMaxText = 2047;

// Folds only a-z, by subtracting 32 ('k' 107 becomes 'K' 75); other bytes, those of accented UTF-8
// letters included, must match exactly.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}
} // namespace

IniFile::IniFile(std::string path) : m_path(std::move(path)) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path p = pathFromUtf8(m_path);
    const fs::file_status st = fs::status(p, ec);
    if (!fs::exists(st)) {
        m_problem = ReadProblem::Missing;
        return;
    }
    if (fs::is_directory(st)) {
        m_problem = ReadProblem::Unreadable;
        m_reason = "it is a folder";
        return;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        const int err = errno;
        m_problem = ReadProblem::Unreadable;
        m_reason = err ? std::strerror(err) : "it cannot be opened";
        return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        m_problem = ReadProblem::Unreadable;
        m_reason = "reading it failed";
        return;
    }
    parse(ss.str());
}

IniFile IniFile::fromText(std::string_view text, std::string path) {
    IniFile f;
    f.m_path = std::move(path);
    f.parse(text);
    return f;
}

void IniFile::parse(std::string_view text) {
    // A byte-order mark (what Windows Notepad writes at the start of a UTF-8 file) is not
    // part of the first line; it is written back as it was.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom) {
        m_bom = true;
        text.remove_prefix(kBom.size());
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        if (e == std::string_view::npos) e = text.size();
        std::string_view raw = text.substr(pos, e - pos);
        // Only one carriage return, the CRLF's own, is dropped; others stay in the text.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        Line l;
        l.text = std::string(raw);
        std::string_view t = trimView(raw);
        if (!t.empty() && t.front() == '[') {
            // The first ']' ends the name, so "[Feed] x]" gives "Feed"; without one the line is
            // plain text and opens no section.
            size_t close = t.find(']');
            if (close != std::string_view::npos) {
                l.isSection = true;
                l.section = trim(t.substr(1, close - 1));
            }
        } else if (!t.empty() && t.front() != ';') {
            // The first '=' ends the name: "a = b=c" has the key "a", and readRaw later cuts at
            // the same place, returning " b=c".
            size_t eq = t.find('=');
            if (eq != std::string_view::npos) {
                l.isKey = true;
                l.key = trim(t.substr(0, eq));
            }
        }
        m_lines.push_back(std::move(l));
        // For a last line without a newline e is the text's size, so this ends the loop; a final
        // newline adds no empty line.
        pos = e + 1;
    }
}

// The first header of that name wins; lookups do not reach a later section that repeats it.
size_t IniFile::findSection(std::string_view section) const {
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].isSection && equalsNoCase(m_lines[i].section, section)) return i;
    return npos;
}

// sectionLine must be a real index: npos + 1 wraps to 0 and would search the lines before the
// first header. The search stops at the next header.
size_t IniFile::findKey(size_t sectionLine, std::string_view key) const {
    for (size_t i = sectionLine + 1; i < m_lines.size() && !m_lines[i].isSection; ++i)
        if (m_lines[i].isKey && equalsNoCase(m_lines[i].key, key)) return i;
    return npos;
}

std::optional<std::string> IniFile::readRaw(std::string_view section, std::string_view key) const {
    size_t s = findSection(section);
    if (s == npos) return std::nullopt;
    size_t k = findKey(s, key);
    if (k == npos) return std::nullopt;
    const std::string& t = m_lines[k].text;
    return t.substr(t.find('=') + 1);
}

std::string IniFile::readString(std::string_view section, std::string_view key, std::string_view def) const {
    auto raw = readRaw(section, key);
    if (!raw) return std::string(def);
    std::string v = trim(*raw);
    // Trimming comes first, so blanks inside the quotes survive; the size check leaves a lone
    // quote as it is.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // A carriage return inside a line reads as the blank the store writes for it.
    for (char& c : v)
        if (c == '\r') c = ' ';
    return std::string(utf8Prefix(v, kMaxText));
}

int32_t IniFile::readInteger(std::string_view section, std::string_view key, int32_t def) const {
    auto raw = readRaw(section, key);
    if (!raw) return def;
    auto v = parseInt32(trimView(*raw));
    return v ? *v : def;
}

bool IniFile::readBool(std::string_view section, std::string_view key, bool def) const {
    // def goes through as 1 or 0, so a missing or non-integer value comes back as def; "2" is
    // true.
    return readInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
    // One line per value: line breaks cannot be stored.
    std::string v(value);
    // Done before the test for blank ends: a value ending in a line break becomes one ending in a
    // blank, and so gets its quotes.
    for (char& c : v)
        if (c == '\r' || c == '\n') c = ' ';
    // What reading would take away (blanks at either end, one pair of enclosing quotes) is
    // kept by enclosing the value in quotes, so it reads back as written.
    const bool blankEnds = !v.empty() && (static_cast<unsigned char>(v.front()) <= 0x20 ||
                                          static_cast<unsigned char>(v.back()) <= 0x20);
    const bool enclosed = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    // A value already in quotes gets a second pair, of which readString removes only the outer
    // one.
    if (blankEnds || enclosed) v = "\"" + v + "\"";
    Line kl;
    kl.isKey = true;
    kl.key = std::string(key);
    kl.text = kl.key + "=" + v;
    size_t s = findSection(section);
    if (s == npos) {
        Line sl;
        sl.isSection = true;
        sl.section = std::string(section);
        sl.text = "[" + sl.section + "]";
        m_lines.push_back(std::move(sl));
        m_lines.push_back(std::move(kl));
        return;
    }
    size_t k = findKey(s, key);
    if (k != npos) {
        // The file's spelling of the name wins: writing 6 to "port" over the line "Port = 5" gives
        // "Port=6", the blanks around '=' going too.
        m_lines[k].text = kl.key == m_lines[k].key ? kl.text : m_lines[k].key + "=" + v;
        return;
    }
    // After the last key line of the section (blank lines at its end stay after it).
    size_t insertAt = s + 1;
    // Comments count as well as keys: with the header at 0, "x=1" at 1, a blank line at 2 and the
    // next header at 3, insertAt ends as 2, before the blank.
    for (size_t i = s + 1; i < m_lines.size() && !m_lines[i].isSection; ++i)
        if (!isBlank(m_lines[i].text)) insertAt = i + 1;
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(kl));
}

void IniFile::writeInteger(std::string_view section, std::string_view key, int64_t value) {
    writeString(section, key, std::to_string(value));
}

void IniFile::writeBool(std::string_view section, std::string_view key, bool value) {
    writeString(section, key, value ? "1" : "0");
}

void IniFile::eraseKey(std::string_view section, std::string_view key) {
    const size_t s = findSection(section);
    if (s == npos) return;
    const size_t k = findKey(s, key);
    if (k != npos) m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(k));
}

std::vector<std::string> IniFile::sectionKeys(std::string_view section) const {
    std::vector<std::string> keys;
    size_t s = findSection(section);
    if (s == npos) return keys;
    for (size_t i = s + 1; i < m_lines.size() && !m_lines[i].isSection; ++i)
        if (m_lines[i].isKey) keys.push_back(m_lines[i].key);
    return keys;
}

std::vector<IniFile::Entry> IniFile::entries() const {
    std::vector<Entry> out;
    // Points into m_lines, which this loop does not change. It is null until the first header, so
    // keys above that are left out.
    const std::string* section = nullptr;
    for (const Line& l : m_lines) {
        if (l.isSection) section = &l.section;
        if (l.isKey && section) out.push_back({*section, l.key, readString(*section, l.key, "")});
    }
    return out;
}

std::string IniFile::text() const {
    std::string out = m_bom ? "\xEF\xBB\xBF" : "";
    for (const Line& l : m_lines) {
        out += l.text;
        // Each line gets CRLF whatever ending it had, the last one too.
        out += "\r\n";
    }
    return out;
}

// nullopt means success. fileIsReadOnly is false for a file that does not exist, so a first save
// passes that check.
std::optional<std::string> IniFile::save() const {
    const auto fail = [&](const std::string& reason) { return std::optional<std::string>("Unable to write to " + m_path + ": " + reason); };
    // A settings file marked read-only is not replaced.
    if (fileIsReadOnly(m_path)) return fail(std::strerror(EACCES));
    if (const std::optional<std::string> why = writeFileAtomically(m_path, text())) return fail(*why);
    return std::nullopt;
}

} // namespace pitwire::util
