// The telemetry block on POSIX hosts: the shared-memory object named after the block
// (the simulator's name with a leading "/"), or a captured image file, mapped read-only.
#include "telemetry/block_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace pitwire::telemetry {

namespace {
// A mapping of a shared-memory object. Touching a page past the object's end raises
// SIGBUS, and a writer may shrink the object while it is mapped: each bytes() gives only
// the part the object still holds (one fstat, cheap beside a sampling step).
class PosixView final : public MappedView {
public:
    PosixView(int fd, void* p, size_t n) : m_fd(fd), m_p(p), m_n(n) {}
    ~PosixView() override { ::munmap(m_p, m_n); }
    ByteView bytes() const override {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0 || st.st_size <= 0) return {};
        return {static_cast<const uint8_t*>(m_p), std::min(m_n, static_cast<size_t>(st.st_size))};
    }

private:
    int m_fd; // the handle's descriptor; the handle outlives its views
    void* m_p;
    size_t m_n;
};

std::unique_ptr<MappedView> mapFd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0 || S_ISDIR(st.st_mode)) return nullptr;
    auto n = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    return std::make_unique<PosixView>(fd, p, n);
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
        return mapFd(m_fd);
    }

private:
    std::string m_name;
    int m_fd;
};

class ShmSource final : public BlockSource {
public:
    explicit ShmSource(std::string blockName) : m_name(shmName(blockName)) {}
    std::unique_ptr<BlockHandle> open() override {
        int fd = ::shm_open(m_name.c_str(), O_RDONLY, 0);
        if (fd < 0) return nullptr;
        return std::make_unique<ShmHandle>(m_name, fd);
    }
    std::string describe() const override { return "shared memory " + m_name; }

private:
    std::string m_name;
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
