// Windows side of the host services: the program's path and version (from its own version
// resource), file times, the process priority class, files by UTF-8
// name through the wide-character calls, and the settings file's one-step replace.
#include "util/korrin_utils.h"
#include "util/platform.h"
#include "util/windows_text.h"

#include <windows.h>

#include <shellapi.h>

#include <io.h>
#include <malloc.h>

#include <bit>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace pitwire::util {

namespace {
std::string lastError() {
    const DWORD code = GetLastError();
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string s = text ? narrow(text) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}
} // namespace

std::string currentExecutablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

std::string GetFileVersionString(const std::string& Path) {
    const std::wstring w = widen(Path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(w.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(w.c_str(), 0, size, data.data())) return {};
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info || len < sizeof *info)
        return {};
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
}

TDateTime GetFileModifiedTime(const std::string& Path, const Clock& clock) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExW(widen(Path).c_str(), GetFileExInfoStandard, &a) ||
        (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return clock.now();
    FILETIME local{};
    SYSTEMTIME st{};
    if (!FileTimeToLocalFileTime(&a.ftLastWriteTime, &local) || !FileTimeToSystemTime(&local, &st)) return clock.now();
    // Two-second resolution of the DOS date and time format.
    return encodeDate(st.wYear, st.wMonth, st.wDay) + encodeTime(st.wHour, st.wMinute, st.wSecond & ~1, 0);
}

void platformSetPriorityClass(int32_t priorityClass) {
    SetPriorityClass(GetCurrentProcess(), static_cast<DWORD>(priorityClass));
}

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }

std::string pathToUtf8(const std::filesystem::path& p) { return narrow(p.wstring()); }

std::FILE* openFile(const std::string& utf8Path, const char* mode) {
    return _wfopen(widen(utf8Path).c_str(), widen(mode).c_str());
}

bool syncFile(std::FILE* f) {
    if (std::fflush(f) != 0) return false;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    return h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
}

int64_t fileModifiedUnixMillis(const std::string& utf8Path) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExW(widen(utf8Path).c_str(), GetFileExInfoStandard, &a)) return -1;
    const uint64_t ticks = (static_cast<uint64_t>(a.ftLastWriteTime.dwHighDateTime) << 32) | a.ftLastWriteTime.dwLowDateTime;
    // FILETIME counts 100 ns from 1601-01-01.
    return static_cast<int64_t>(ticks / 10000) - 11644473600000LL;
}

bool fileIsReadOnly(const std::string& utf8Path) {
    const DWORD a = GetFileAttributesW(widen(utf8Path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
}

bool replaceFile(const std::string& from, const std::string& to, std::string* error) {
    // rename() of the C runtime refuses an existing target here.
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (error) *error = lastError();
    return false;
}

bool toLocalTime(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

bool listenerReusesAddress() { return false; }

size_t unsentInSystem(intptr_t) { return 0; }

void releaseFreeMemory() { _heapmin(); }

// Left as it is on Windows: the process already runs in the realtime (or, without the right,
// high) priority class while the input runs, and a thread raised above it made the feeds'
// writers fall behind under Wine (100 clients a feed 0.1-2 s late instead of 30-60 ms).
bool raiseThisThreadPriority() { return false; }

int feedWriterThreads(int) { return 16; }

int usableCores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return std::popcount(static_cast<unsigned long long>(process));
    return 1;
}

std::vector<std::string> commandLineArguments(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wargv) return out;
    for (int i = 1; i < n; ++i) out.push_back(narrow(wargv[i]));
    LocalFree(wargv);
    return out;
}

namespace {
UINT g_consoleOutputCodePage = 0;
void restoreConsoleOutput() { SetConsoleOutputCP(g_consoleOutputCodePage); }
} // namespace

// The console's code page is the console's, not the program's: it goes back as it was when
// the program ends, so the prompt it was started from is left unchanged.
void printUtf8() {
    const UINT before = GetConsoleOutputCP();
    if (before == 0 || before == CP_UTF8 || g_consoleOutputCodePage != 0) return;
    if (!SetConsoleOutputCP(CP_UTF8)) return;
    g_consoleOutputCodePage = before;
    std::atexit(restoreConsoleOutput);
}

bool startedFromDesktop() {
    // A program started from Explorer gets a console of its own; one started from a
    // command prompt shares the prompt's (and one started without a console has none).
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

bool openInDefaultBrowser(const std::string& url, std::string* error) {
    // Only http:// addresses of the program's own are opened; nothing else is run.
    if (url.rfind("http://", 0) != 0) {
        if (error) *error = "not a web address";
        return false;
    }
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return true;
    if (error) *error = "the system could not open it (" + std::to_string(result) + ")";
    return false;
}

} // namespace pitwire::util
