// The stand-in's block on POSIX hosts: a shared-memory object named after the block (the
// simulator's name with a leading "/"), created afresh and removed when the region goes.
#include "block_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pitwire::sim {

namespace {
class ShmRegion final : public Region {
public:
    ShmRegion(std::string name, size_t size) : m_name(std::move(name)), m_size(size) {
        ::shm_unlink(m_name.c_str()); // a stale block of an earlier run
        int fd = ::shm_open(m_name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
        if (fd < 0) throw std::runtime_error("cannot create shared memory " + m_name + ": " + std::strerror(errno));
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


} // namespace

std::unique_ptr<Region> createSharedRegion(const std::string& blockName, size_t size) {
    std::string name = blockName.empty() || blockName.front() != '/' ? "/" + blockName : blockName;
    return std::make_unique<ShmRegion>(name, size);
}

} // namespace pitwire::sim
