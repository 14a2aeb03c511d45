// The telemetry block on POSIX hosts: the shared-memory object named after the block
// (the simulator's name with a leading "/"), or a captured image file, both read through
// their descriptors (never mapped: either may be cut short under the reader).
#include "telemetry/block_source.h"

#include "telemetry/block_layout.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h> // shm_open
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pitwire::telemetry {

namespace {
namespace L = layout;

// Reads n bytes at off through the descriptor: a shared-memory object cut short meanwhile
// gives a short read, never the SIGBUS that touching a mapping past its end raises.
size_t preadAll(int fd, void* dst, size_t n, size_t off) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, static_cast<uint8_t*>(dst) + got, n - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

int32_t intAt(const uint8_t* b, size_t size, size_t off) {
    int32_t v = 0;
    if (off + 4 <= size) std::memcpy(&v, b + off, 4);
    return v;
}

// A shared-memory object, read through its descriptor rather than mapped, since its
// writer may shrink it at any moment. bytes() copies what a sampling step reads: the
// header and every sample buffer the header names (the variable catalogue once, when the
// view is made); the rest of the copy stays zero. A part that can no longer be read ends
// the view there, so the reader finds the block not whole.
class PosixView final : public MappedView {
public:
    explicit PosixView(int fd) : m_fd(fd) { refresh(true); }
    ByteView bytes() const override {
        refresh(false);
        return {m_copy.get(), m_valid};
    }
    size_t readUpTo(size_t offset, void* dst, size_t n) const override { return preadAll(m_fd, dst, n, offset); }
    bool usable() const { return m_valid > 0; }

private:
    // Copies [off, off + n) of the object, shortening the view where the object ends.
    void copy(size_t off, size_t n) const {
        if (off >= m_valid) return;
        n = std::min(n, m_valid - off);
        const size_t got = preadAll(m_fd, m_copy.get() + off, n, off);
        if (got < n) m_valid = off + got;
    }
    void refresh(bool catalogue) const {
        struct stat st {};
        m_valid = 0;
        if (::fstat(m_fd, &st) != 0 || st.st_size <= 0 || S_ISDIR(st.st_mode)) return;
        const auto size = static_cast<size_t>(st.st_size);
        if (m_size != size) {
            catalogue = true; // a new copy: every part again
            m_copy.reset(static_cast<uint8_t*>(std::calloc(size, 1)));
            m_size = m_copy ? size : 0;
            if (!m_copy) return;
        }
        m_valid = size;
        copy(0, L::kHeaderSize);
        if (m_valid < L::kHeaderSize) return;
        if (catalogue) {
            const int32_t n = intAt(m_copy.get(), m_valid, L::kNumVars);
            const int32_t off = intAt(m_copy.get(), m_valid, L::kVarHeaderOffset);
            if (n > 0 && off >= 0) copy(static_cast<size_t>(off), static_cast<size_t>(n) * L::kVarHeaderSize);
        }
        const int32_t slots = intAt(m_copy.get(), m_valid, L::kNumBuf), len = intAt(m_copy.get(), m_valid, L::kBufLen);
        if (len <= 0) return;
        for (int k = 0; k < std::min(slots, L::kNumSlots); ++k) {
            const size_t slot = L::kSlots + L::kSlotSize * static_cast<size_t>(k) + L::kSlotBufOffset;
            const int32_t off = intAt(m_copy.get(), m_valid, slot);
            if (off >= 0) copy(static_cast<size_t>(off), static_cast<size_t>(len));
        }
    }

    int m_fd; // the handle's descriptor; the handle outlives its views
    // calloc'd: the pages of the parts never copied (the session text's room) stay untouched
    // and cost no memory.
    mutable std::unique_ptr<uint8_t, decltype(&std::free)> m_copy{nullptr, &std::free};
    mutable size_t m_size = 0;  // bytes m_copy holds
    mutable size_t m_valid = 0; // bytes of the view now
};

std::unique_ptr<MappedView> viewOf(int fd) {
    auto v = std::make_unique<PosixView>(fd);
    if (!v->usable()) return nullptr;
    return v;
}

// A captured image file, read into memory rather than mapped: a file can be cut short or
// copied over at any moment, and a mapping of it would then crash the reader. The copy is
// read again whenever the file's size or modification time changes.
class FileView final : public MappedView {
public:
    explicit FileView(int fd) : m_fd(fd) { reload(); }
    ByteView bytes() const override {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0) return {};
        if (st.st_size != m_size || st.st_mtim.tv_sec != m_mtime.tv_sec || st.st_mtim.tv_nsec != m_mtime.tv_nsec)
            reload();
        return {m_bytes->data(), m_bytes->size()};
    }
    bool empty() const { return m_bytes->empty(); }

private:
    void reload() const {
        struct stat st {};
        auto fresh = std::make_shared<std::vector<uint8_t>>();
        if (::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            fresh->resize(static_cast<size_t>(st.st_size));
            size_t got = 0;
            while (got < fresh->size()) {
                const ssize_t n = ::pread(m_fd, fresh->data() + got, fresh->size() - got, static_cast<off_t>(got));
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            fresh->resize(got);
            m_size = st.st_size;
            m_mtime = st.st_mtim;
        }
        // The copy handed out last stays alive until the one after it, so a reader still
        // holding its bytes between two calls never reads freed memory.
        m_previous = std::move(m_bytes);
        m_bytes = std::move(fresh);
    }
    int m_fd;
    mutable std::shared_ptr<std::vector<uint8_t>> m_bytes, m_previous;
    mutable off_t m_size = -1;
    mutable timespec m_mtime{};
};

std::string shmName(const std::string& blockName) {
    return blockName.empty() || blockName.front() != '/' ? "/" + blockName : blockName;
}

// A handle on the shared-memory object. A named Windows mapping lives on while anyone
// holds a handle, so a restarted simulator reuses it; a POSIX object that the simulator
// unlinked and created anew is a different object. map() therefore moves the handle to
// the object that now carries the name, so a re-attach finds the live block, and gives no
// view while no object carries the name (the simulator has gone).
class ShmHandle final : public BlockHandle {
public:
    ShmHandle(std::string name, int fd) : m_name(std::move(name)), m_fd(fd) {}
    ~ShmHandle() override { ::close(m_fd); }

    std::unique_ptr<MappedView> map() override {
        int fresh = ::shm_open(m_name.c_str(), O_RDONLY, 0);
        if (fresh < 0) return nullptr;
        {
            struct stat a {}, b {};
            if (::fstat(fresh, &a) == 0 && ::fstat(m_fd, &b) == 0 && (a.st_ino != b.st_ino || a.st_dev != b.st_dev)) {
                ::close(m_fd);
                m_fd = fresh;
            } else {
                ::close(fresh);
            }
        }
        return viewOf(m_fd);
    }

    bool replaced() const override {
        const int now = ::shm_open(m_name.c_str(), O_RDONLY, 0);
        if (now < 0) return false; // gone: nobody replaced it (yet)
        struct stat a {}, b {};
        const bool other = ::fstat(now, &a) == 0 && ::fstat(m_fd, &b) == 0 && (a.st_ino != b.st_ino || a.st_dev != b.st_dev);
        ::close(now);
        return other;
    }

private:
    std::string m_name;
    int m_fd;
};

// The stand-in's tick signal: a count of the ticks written in a shared-memory object of its
// own, which the publisher raises and wakes its waiters on (a futex, shared between the
// processes that map it).
class FutexSignal final : public TickSignal {
public:
    FutexSignal(void* p) : m_word(static_cast<const uint32_t*>(p)), m_seen(load()) {}
    ~FutexSignal() override { ::munmap(const_cast<uint32_t*>(m_word), sizeof(uint32_t)); }
    bool waitUntil(std::chrono::steady_clock::time_point until) override {
        for (;;) {
            const uint32_t now = load();
            if (now != m_seen) {
                m_seen = now;
                return true;
            }
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            // Returns at a wake, at the time, or at once when the count has moved already.
            ::syscall(SYS_futex, m_word, FUTEX_WAIT, m_seen, &t, nullptr, 0);
        }
    }

private:
    uint32_t load() const { return __atomic_load_n(m_word, __ATOMIC_ACQUIRE); }
    const uint32_t* m_word;
    uint32_t m_seen;
};

class ShmSource final : public BlockSource {
public:
    explicit ShmSource(std::string blockName)
        : m_name(shmName(blockName)), m_signal(shmName(blockName + layout::kDataValidSuffix)) {}
    std::unique_ptr<BlockHandle> open() override {
        int fd = ::shm_open(m_name.c_str(), O_RDONLY, 0);
        if (fd < 0) return nullptr;
        return std::make_unique<ShmHandle>(m_name, fd);
    }
    std::unique_ptr<TickSignal> tickSignal() override {
        const int fd = ::shm_open(m_signal.c_str(), O_RDONLY, 0);
        if (fd < 0) return nullptr;
        struct stat st {};
        void* p = ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(uint32_t))
                      ? ::mmap(nullptr, sizeof(uint32_t), PROT_READ, MAP_SHARED, fd, 0)
                      : MAP_FAILED;
        ::close(fd);
        if (p == MAP_FAILED) return nullptr;
        return std::make_unique<FutexSignal>(p);
    }
    std::string describe() const override { return "shared memory " + m_name; }

private:
    std::string m_name, m_signal;
};

class FileHandle final : public BlockHandle {
public:
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle() override { ::close(m_fd); }
    std::unique_ptr<MappedView> map() override {
        auto v = std::make_unique<FileView>(m_fd);
        if (v->empty()) return nullptr;
        return v;
    }

private:
    int m_fd;
};

class FileSource final : public BlockSource {
public:
    explicit FileSource(std::string path) : m_path(std::move(path)) {}
    std::unique_ptr<BlockHandle> open() override {
        int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<FileHandle>(fd);
    }
    std::string describe() const override { return "image file " + m_path; }

private:
    std::string m_path;
};
} // namespace

std::unique_ptr<BlockSource> makeSharedMemorySource(const std::string& blockName) {
    return std::make_unique<ShmSource>(blockName);
}

std::unique_ptr<BlockSource> makeFileImageSource(const std::string& path) {
    return std::make_unique<FileSource>(path);
}

} // namespace pitwire::telemetry
