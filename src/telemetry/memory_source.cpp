#include "telemetry/block_source.h"

#include <mutex>

namespace pitwire::telemetry {

struct MemoryBlockSource::State {
    mutable std::mutex m;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

namespace {
class MemoryView final : public MappedView {
public:
    explicit MemoryView(std::shared_ptr<const std::vector<uint8_t>> b) : m_bytes(std::move(b)) {}
    ByteView bytes() const override { return {m_bytes->data(), m_bytes->size()}; }

private:
    std::shared_ptr<const std::vector<uint8_t>> m_bytes;
};

class MemoryHandle final : public BlockHandle {
public:
    explicit MemoryHandle(std::shared_ptr<MemoryBlockSource::State> s) : m_state(std::move(s)) {}
    std::unique_ptr<MappedView> map() override;

private:
    std::shared_ptr<MemoryBlockSource::State> m_state;
};
} // namespace

std::unique_ptr<MappedView> MemoryHandle::map() {
    std::lock_guard<std::mutex> g(m_state->m);
    if (!m_state->bytes) return nullptr;
    return std::make_unique<MemoryView>(m_state->bytes);
}

MemoryBlockSource::MemoryBlockSource(std::shared_ptr<const std::vector<uint8_t>> bytes)
    : m_state(std::make_shared<State>()) {
    m_state->bytes = std::move(bytes);
}

void MemoryBlockSource::set(std::shared_ptr<const std::vector<uint8_t>> bytes) {
    std::lock_guard<std::mutex> g(m_state->m);
    m_state->bytes = std::move(bytes);
}

std::shared_ptr<const std::vector<uint8_t>> MemoryBlockSource::current() const {
    std::lock_guard<std::mutex> g(m_state->m);
    return m_state->bytes;
}

std::unique_ptr<BlockHandle> MemoryBlockSource::open() {
    {
        std::lock_guard<std::mutex> g(m_state->m);
        if (!m_state->bytes) return nullptr;
    }
    return std::make_unique<MemoryHandle>(m_state);
}

} // namespace pitwire::telemetry
