// The stand-in's block on POSIX hosts: a shared-memory object named after the block (the
// simulator's name with a leading "/"), created afresh and removed when the region goes.
#include "block_writer.h"

#include "telemetry/block_layout.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace pitwire::sim {

namespace {
// Owns both the mapping and the name. A constructor that throws gets no destructor call, so each
// failure after shm_open() removes the name itself.
class ShmRegion final : public Region {
public:
    ShmRegion(std::string name, size_t size) : m_name(std::move(name)), m_size(size) {
        ::shm_unlink(m_name.c_str()); // a stale block of an earlier run
        // O_EXCL makes this fail if another process has created the name since the unlink, rather
        // than share its object. Mode 0644 lets other users read the block but not write it.
        int fd = ::shm_open(m_name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
        if (fd < 0) throw std::runtime_error("cannot create shared memory " + m_name + ": " + std::strerror(errno));
        // A new object has length zero; this gives it its size, filled with zeros. Touching the
        // mapping without it would raise SIGBUS.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            ::shm_unlink(m_name.c_str());
            throw std::runtime_error("cannot size shared memory " + m_name);
        }
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) {
            ::shm_unlink(m_name.c_str());
            throw std::runtime_error("cannot map shared memory " + m_name);
        }
        m_p = static_cast<uint8_t*>(p);
    }
    // Unlinking removes only the name: a reader that has the block mapped keeps its memory until
    // it unmaps it.
    ~ShmRegion() override {
        ::munmap(m_p, m_size);
        ::shm_unlink(m_name.c_str());
    }
    uint8_t* data() override { return m_p; }
    size_t size() const override { return m_size; }

private:
    std::string m_name;
    size_t m_size;
    uint8_t* m_p = nullptr;
};


// A 32-bit tick counter in a shared object of its own, which readers in other processes can sleep
// on as a futex.
class FutexSignal final : public TickSignal {
public:
    explicit FutexSignal(std::string name) : m_name(std::move(name)) {
        ::shm_unlink(m_name.c_str());
        const int fd = ::shm_open(m_name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
        if (fd < 0) throw std::runtime_error("cannot create shared memory " + m_name + ": " + std::strerror(errno));
        // A failed ftruncate() is turned into MAP_FAILED, so both failures share the clean-up
        // below.
        void* p = ::ftruncate(fd, sizeof(uint32_t)) == 0
                      ? ::mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                      : MAP_FAILED;
        ::close(fd);
        if (p == MAP_FAILED) {
            ::shm_unlink(m_name.c_str());
            throw std::runtime_error("cannot map shared memory " + m_name);
        }
        m_word = static_cast<uint32_t*>(p);
    }
    ~FutexSignal() override {
        ::munmap(m_word, sizeof(uint32_t));
        ::shm_unlink(m_name.c_str());
    }
    void raise() override {
        // The count must change before the wake: a reader about to wait on the old value then
        // finds it different and returns at once, so the tick is not missed. Release order makes
        // the published sample visible to a reader that loads the new count with acquire.
        __atomic_add_fetch(m_word, 1, __ATOMIC_RELEASE);
        ::syscall(SYS_futex, m_word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }

private:
    std::string m_name;
    uint32_t* m_word = nullptr;
};

// "race" becomes "/race", while "/race" stays as it is; the empty() test keeps front() off an
// empty string.
std::string shmName(const std::string& blockName) {
    return blockName.empty() || blockName.front() != '/' ? "/" + blockName : blockName;
}
} // namespace

std::unique_ptr<TickSignal> createTickSignal(const std::string& blockName) {
    return std::make_unique<FutexSignal>(shmName(blockName + telemetry::layout::kDataValidSuffix));
}

int64_t tickClockNanos() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    // Widened before multiplying, so the nanoseconds do not overflow where time_t is 32 bits.
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::unique_ptr<Region> createSharedRegion(const std::string& blockName, size_t size) {
    return std::make_unique<ShmRegion>(shmName(blockName), size);
}

} // namespace pitwire::sim
