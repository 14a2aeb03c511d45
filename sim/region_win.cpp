// The stand-in's block on Windows, as the simulator publishes it: a named file mapping
// backed by the page file. The name lives while any process holds a handle on it, so a
// reader that keeps its handle sees a restarted stand-in's block under the same name.
#include "block_writer.h"

#include "telemetry/block_layout.h"

#include <windows.h>

#include <stdexcept>
#include "util/windows_text.h"

namespace pitwire::sim {

namespace {
class MappingRegion final : public Region {
public:
    MappingRegion(const std::string& name, size_t size) : m_size(size) {
        const auto size64 = static_cast<unsigned long long>(size);
        m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size64 >> 32),
                                       static_cast<DWORD>(size64 & 0xFFFFFFFFu), util::widen(name).c_str());
        if (!m_mapping) throw std::runtime_error("cannot create the file mapping " + name);
        void* p = MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
        if (!p) {
            CloseHandle(m_mapping);
            throw std::runtime_error("cannot map the file mapping " + name);
        }
        m_p = static_cast<uint8_t*>(p);
        // A mapping that outlived an earlier run keeps its old bytes: start from zero.
        ZeroMemory(m_p, size);
    }
    ~MappingRegion() override {
        UnmapViewOfFile(m_p);
        CloseHandle(m_mapping);
    }
    uint8_t* data() override { return m_p; }
    size_t size() const override { return m_size; }

private:
    HANDLE m_mapping = nullptr;
    size_t m_size;
    uint8_t* m_p = nullptr;
};
class EventSignal final : public TickSignal {
public:
    explicit EventSignal(const std::string& name) {
        // Auto-reset: a tick set while the bridge is busy reading wakes its next wait at once.
        m_event = CreateEventW(nullptr, FALSE, FALSE, util::widen(name).c_str());
        if (!m_event) throw std::runtime_error("cannot create the event " + name);
    }
    ~EventSignal() override { CloseHandle(m_event); }
    void raise() override { SetEvent(m_event); }

private:
    HANDLE m_event = nullptr;
};
} // namespace

std::unique_ptr<TickSignal> createTickSignal(const std::string& blockName) {
    return std::make_unique<EventSignal>(blockName == telemetry::layout::kDefaultBlockName
                                             ? std::string(telemetry::layout::kDefaultDataValidEvent)
                                             : blockName + telemetry::layout::kDataValidSuffix);
}

int64_t tickClockNanos() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    const int64_t f = frequency.QuadPart;
    return count.QuadPart / f * 1000000000 + count.QuadPart % f * 1000000000 / f;
}

std::unique_ptr<Region> createSharedRegion(const std::string& blockName, size_t size) {
    return std::make_unique<MappingRegion>(blockName, size);
}

} // namespace pitwire::sim
