/*
 * Serves a telemetry block from a byte image held in memory, through the same open, map and read
 * path as the other block sources. The source, its handles and its views share one State, whose
 * mutex guards the pointer to the current image. Replacing that image therefore reaches views that
 * already exist: they switch at their next bytes() call.
 */
#include "telemetry/block_source.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace pitwire::telemetry {

// The early return keeps v.size - offset from wrapping below zero. With 100 bytes in view, offset
// 90 and n 20, it copies 10 and returns 10; offset 100 returns 0.
size_t MappedView::readUpTo(size_t offset, void* dst, size_t n) const {
    const ByteView v = bytes();
    if (!v.data || offset >= v.size) return 0;
    n = std::min(n, v.size - offset);
    std::memcpy(dst, v.data + offset, n);
    return n;
}

struct MemoryBlockSource::State {
    mutable std::mutex m;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

namespace {
class MemoryView final : public MappedView {
public:
    explicit MemoryView(std::shared_ptr<MemoryBlockSource::State> s) : m_state(std::move(s)) {}
    ByteView bytes() const override {
        std::lock_guard<std::mutex> g(m_state->m);
        // An image is added only when it differs from the last one kept. After set(nullptr)
        // nothing is added and the view goes on showing its last image.
        if (m_state->bytes && (m_kept.empty() || m_kept.back() != m_state->bytes)) m_kept.push_back(m_state->bytes);
        const auto& b = m_kept.back();
        return {b->data(), b->size()};
    }

private:
    std::shared_ptr<MemoryBlockSource::State> m_state;
    // Grows by one for each change of image seen and is released with the view, so pointers handed
    // out by earlier bytes() calls stay valid until then.
    mutable std::vector<std::shared_ptr<const std::vector<uint8_t>>> m_kept;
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
    {
        // The lock must end with this block: bytes() below takes the same non-recursive mutex, and
        // holding it here would deadlock.
        std::lock_guard<std::mutex> g(m_state->m);
        if (!m_state->bytes) return nullptr;
    }
    auto v = std::make_unique<MemoryView>(m_state);
    v->bytes(); // keeps the image of this moment
    return v;
}

MemoryBlockSource::MemoryBlockSource(std::shared_ptr<const std::vector<uint8_t>> bytes)
    : m_state(std::make_shared<State>()) {
    m_state->bytes = std::move(bytes);
}

// A null image means there is no block: open() and map() then return nullptr until another image
// is set.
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
