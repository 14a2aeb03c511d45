// The telemetry block on Windows: the simulator's named file mapping, opened and mapped
// read-only; a captured image file through a file mapping of its own.
#include "telemetry/block_source.h"

#include "telemetry/block_layout.h"

#include <windows.h>
#include "util/windows_text.h"

namespace pitwire::telemetry {

namespace {
// Owns one mapped view for as long as it lives. The bytes it hands out point straight into the
// mapping, so they must not be used after the object is destroyed.
class WinView final : public MappedView {
public:
    WinView(const void* p, size_t n) : m_p(p), m_n(n) {}
    ~WinView() override { UnmapViewOfFile(m_p); }
    ByteView bytes() const override { return {static_cast<const uint8_t*>(m_p), m_n}; }

private:
    const void* m_p;
    size_t m_n;
};

// Length 0 maps the whole object, but the call returns no size, so VirtualQuery supplies it.
// RegionSize counts whole pages: with 4096-byte pages a 5000-byte image gives 8192, so the size is
// an upper bound on the data, not its exact length.
std::unique_ptr<MappedView> mapHandle(HANDLE h) {
    const void* p = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
    if (!p) return nullptr;
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(p, &info, sizeof info);
    return std::make_unique<WinView>(p, info.RegionSize);
}

// Owns the mapping handle and, for an image file, the file handle under it. A mapped view keeps
// the mapping alive by itself, so closing these handles does not invalidate a view already taken.
class WinHandle final : public BlockHandle {
public:
    explicit WinHandle(HANDLE h, HANDLE file = INVALID_HANDLE_VALUE) : m_h(h), m_file(file) {}
    ~WinHandle() override {
        CloseHandle(m_h);
        if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    }
    std::unique_ptr<MappedView> map() override { return mapHandle(m_h); }

private:
    HANDLE m_h;
    HANDLE m_file;
};

// The simulator's data-valid event, which it sets at every tick it writes.
class EventSignal final : public TickSignal {
public:
    explicit EventSignal(HANDLE h) : m_h(h) {}
    ~EventSignal() override { CloseHandle(m_h); }
    bool waitUntil(std::chrono::steady_clock::time_point until) override {
        // Rounded up, so 0.4 ms left waits 1 ms instead of returning early. A deadline already
        // past gives a wait of 0, which only tests the event.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        return WaitForSingleObject(m_h, left > 0 ? static_cast<DWORD>(left) : 0) == WAIT_OBJECT_0;
    }

private:
    HANDLE m_h;
};

// m_event is built from m_name, so m_name must stay declared first. The default block has a fixed
// event name; any other block's event is its own name plus the suffix.
class NamedSource final : public BlockSource {
public:
    explicit NamedSource(std::string name)
        : m_name(std::move(name)),
          m_event(m_name == layout::kDefaultBlockName ? std::string(layout::kDefaultDataValidEvent)
                                                      : m_name + layout::kDataValidSuffix) {}
    std::unique_ptr<BlockHandle> open() override {
        HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, util::widen(m_name).c_str());
        // A failed open here is null, unlike CreateFileW below, which reports
        // INVALID_HANDLE_VALUE.
        if (!h) return nullptr;
        return std::make_unique<WinHandle>(h);
    }
    std::unique_ptr<TickSignal> tickSignal() override {
        HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, util::widen(m_event).c_str());
        if (!h) return nullptr;
        return std::make_unique<EventSignal>(h);
    }
    std::string describe() const override { return "named mapping " + m_name; }

private:
    std::string m_name, m_event;
};

class FileSource final : public BlockSource {
public:
    explicit FileSource(std::string path) : m_path(std::move(path)) {}
    std::unique_ptr<BlockHandle> open() override {
        HANDLE f = CreateFileW(util::widen(m_path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return nullptr;
        HANDLE h = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
        // Also taken for an empty file, which Windows refuses to map. No WinHandle owns f yet, so
        // it is closed here.
        if (!h) {
            CloseHandle(f);
            return nullptr;
        }
        return std::make_unique<WinHandle>(h, f);
    }
    std::string describe() const override { return "image file " + m_path; }

private:
    std::string m_path;
};
} // namespace

// Nothing is opened yet; a missing block shows only as null from open(), which can be called again
// later.
std::unique_ptr<BlockSource> makeSharedMemorySource(const std::string& blockName) {
    return std::make_unique<NamedSource>(blockName);
}

std::unique_ptr<BlockSource> makeFileImageSource(const std::string& path) {
    return std::make_unique<FileSource>(path);
}

} // namespace pitwire::telemetry
