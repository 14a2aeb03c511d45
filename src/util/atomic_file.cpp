// Whole-file writes by temporary file and one-step replace.
#include "util/atomic_file.h"

#include "util/platform.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pitwire::util {

std::optional<std::string> readWholeFile(const std::string& utf8Path) {
    std::ifstream in(pathFromUtf8(utf8Path), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file passes and gives an empty string, not none.
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

std::optional<std::string> writeFileAtomically(const std::string& utf8Path, std::string_view data) {
    const std::filesystem::path path = pathFromUtf8(utf8Path);
    std::error_code ec;
    // The error is not checked here: if the folder is still missing, opening the temporary file
    // fails and gives the reason.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    const std::string tmp = utf8Path + ".tmp";
    // Each failure after this point removes the temporary file; the target is untouched until
    // replaceFile.
    const auto fail = [&](const std::string& reason) {
        std::error_code ignored;
        std::filesystem::remove(pathFromUtf8(tmp), ignored);
        return std::optional<std::string>(reason);
    };
    std::FILE* f = openFile(tmp, "wb");
    if (!f) return fail(std::strerror(errno));
    const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Saved at once, since the later calls may overwrite errno.
    const int err = errno;
    const bool synced = written && syncFile(f);
    // fclose stands first so that it runs even after a failed write or sync, and the file is
    // closed before it is moved.
    if (std::fclose(f) != 0 || !written || !synced) return fail(std::strerror(written ? errno : err));
    std::string reason;
    if (!replaceFile(tmp, utf8Path, &reason)) return fail(reason);
    return std::nullopt;
}

} // namespace pitwire::util
