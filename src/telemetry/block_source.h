#pragma once
// Where the telemetry block comes from. The input thread and the status monitor each
// open a handle on the block by name and map read-only views of it; the view's bytes are
// all the reader ever looks at. Implementations: the host's named shared memory (POSIX
// shm object of the same name on Linux, a named file mapping on Windows), a captured
// image file, and bytes held in memory for tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pitwire::telemetry {

struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// A read-only view; released when destroyed. bytes() is asked again before each sampling
// attempt: it gives the block's header, variable catalogue and sample buffers as they are
// now (a view may give a copy of those parts only, the rest zero). read() copies any part
// of the block, the session-information text among them.
//
// Neither ever faults, whatever the block's writer does meanwhile: a block cut short gives
// fewer bytes (bytes() a shorter view, read() false).
class MappedView {
public:
    virtual ~MappedView() = default;
    virtual ByteView bytes() const = 0;
    // Copies up to n bytes at offset into dst; returns how many the block holds now.
    virtual size_t readUpTo(size_t offset, void* dst, size_t n) const;
    // The same, true when all n were there.
    bool read(size_t offset, void* dst, size_t n) const { return readUpTo(offset, dst, n) == n; }
};

// An open handle on the block; closed when destroyed.
class BlockHandle {
public:
    virtual ~BlockHandle() = default;
    // A view of the whole block, or nullptr when none can be had now.
    virtual std::unique_ptr<MappedView> map() = 0;
    // Whether the block's name now belongs to another object than the one this handle
    // holds (its publisher made it anew): the handle should be opened again. A host whose
    // named blocks live on while a handle is held (Windows) never sees one replaced.
    virtual bool replaced() const { return false; }
};

// The publisher's signal that it has written a new tick (block_layout.h names it), for a
// reader that would rather wait for it than poll. Input thread only.
class TickSignal {
public:
    virtual ~TickSignal() = default;
    // Returns once the publisher has signalled a tick since the last return (or since the
    // signal was opened), or at `until`: true when it signalled.
    virtual bool waitUntil(std::chrono::steady_clock::time_point until) = 0;
};

class BlockSource {
public:
    virtual ~BlockSource() = default;
    // A handle, or nullptr while the block does not exist.
    virtual std::unique_ptr<BlockHandle> open() = 0;
    // The publisher's tick signal, or nullptr where there is none (yet): an image file,
    // a publisher that gives none. Asked again at every attach.
    virtual std::unique_ptr<TickSignal> tickSignal() { return nullptr; }
    // For messages: what the source reads, e.g. the block name or file path.
    virtual std::string describe() const = 0;
};

// The simulator's live block under its name (shared memory of the host).
std::unique_ptr<BlockSource> makeSharedMemorySource(const std::string& blockName);
// A captured image of the block in a file.
std::unique_ptr<BlockSource> makeFileImageSource(const std::string& path);

// Bytes held in memory, for tests. set() swaps in a new image, which every view gives from
// its next bytes() on (images once given stay alive as long as the view); set(nullptr)
// makes the block disappear for new handles and views.
class MemoryBlockSource final : public BlockSource {
public:
    explicit MemoryBlockSource(std::shared_ptr<const std::vector<uint8_t>> bytes = nullptr);
    void set(std::shared_ptr<const std::vector<uint8_t>> bytes);
    std::unique_ptr<BlockHandle> open() override;
    std::string describe() const override { return "memory image"; }
    std::shared_ptr<const std::vector<uint8_t>> current() const;

    struct State; // shared with the handles it gives out

private:
    std::shared_ptr<State> m_state;
};

} // namespace pitwire::telemetry
