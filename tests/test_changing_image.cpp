// A block image that changes under the reader: a captured image file cut short or copied
// over, and a shared-memory object that its writer shrinks, while the input thread and the
// status monitor read them. Nothing may crash; the input says it waits and attaches again
// once the block is whole.
#include "block_writer.h"
#include "catalogue.h"
#include "session/status_monitor.h"
#include "telemetry/session_text_source.h"
#include "telemetry/input_thread.h"
#include "test_dirs.h"
#include "wait.h"
#include "world.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <mutex>

using namespace pitwire;
namespace fs = std::filesystem;

namespace {
struct Lines {
    std::mutex m;
    std::vector<std::string> all;
    int count(const std::string& what) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& l : all) n += l.find(what) != std::string::npos;
        return n;
    }
};

telemetry::InputThreadEnv envFor(model::ScoringModel& m, std::shared_ptr<telemetry::BlockSource> src,
                                 const std::string& logs, Lines& lines) {
    telemetry::InputThreadEnv env;
    env.model = &m;
    env.source = std::move(src);
    env.logsDir = logs;
    env.debug = [&lines](const std::string& l) {
        std::lock_guard<std::mutex> g(lines.m);
        lines.all.push_back(l);
    };
    return env;
}

// A live block of the stand-in's race, written into a region.
struct Race {
    sim::World world{sim::SimConfig{}};
    sim::Catalogue cat;
    sim::BlockGeometry geo = sim::layoutFor(cat, 64 * 1024);
    std::vector<uint8_t> sample = std::vector<uint8_t>(static_cast<size_t>(cat.bufferLength()));
    void writeInto(sim::Region& region, int ticks) {
        sim::BlockWriter w(region, geo);
        w.writeCatalogue(cat, 60);
        for (int t = 0; t < ticks; ++t) {
            world.step();
            world.fillSample(sample.data(), cat);
            w.publish(sample.data(), world.tick());
        }
        w.setSessionInfo(world.sessionInfoText());
        w.setConnected(true);
    }
};
} // namespace

TEST(ChangingImage, AnImageFileCutShortAndCopiedBack) {
    const std::string dir = test::freshDir("changing_file");
    Race race;
    auto mem = sim::createMemoryRegion(race.geo.totalSize);
    race.writeInto(*mem, 120);
    const std::string whole(reinterpret_cast<const char*>(mem->data()), mem->size());
    const std::string path = dir + "/block.bin";
    std::ofstream(path, std::ios::binary) << whole;

    model::ScoringModel m;
    Lines lines;
    auto source = std::shared_ptr<telemetry::BlockSource>(telemetry::makeFileImageSource(path));
    telemetry::SessionTextSource monitor(source);
    telemetry::TiRacingInputThread t(false, 8, false, envFor(m, source, dir, lines));
    ASSERT_TRUE(test::waitUntil([&] { return t.attaches == 1; }));
    int32_t last = -1;
    monitor.poll(last);
    EXPECT_TRUE(monitor.poll(last).text.has_value());
    // Cut short, then emptied: the readers see a block that is not there, and say so.
    fs::resize_file(path, 100);
    ASSERT_TRUE(test::waitUntil([&] { return lines.count("Telemetry input waiting:") >= 1; }));
    for (int i = 0; i < 20; ++i) monitor.poll(last);
    fs::resize_file(path, 0);
    ASSERT_TRUE(test::waitUntil([&] { return lines.count("Telemetry input waiting:") >= 2; })); // empty now
    for (int i = 0; i < 20; ++i) monitor.poll(last);
    // Another image copied over it: whole again, attached again.
    const int32_t attaches = t.attaches;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << whole;
    ASSERT_TRUE(test::waitUntil([&] { return t.attaches > attaches && t.IsConnected; }));
    EXPECT_EQ(lines.count("is not whole: it holds 100 bytes, less than its header"), 1);
    last = -1;
    monitor.poll(last);
    EXPECT_TRUE(monitor.poll(last).text.has_value());
}

TEST(ChangingImage, ASharedMemoryObjectItsWriterShrinks) {
    const std::string dir = test::freshDir("changing_shm");
    const std::string name = "pw_shrink_" + std::to_string(::getpid());
    Race race;
    auto region = sim::createSharedRegion(name, race.geo.totalSize);
    race.writeInto(*region, 120);
    model::ScoringModel m;
    Lines lines;
    auto source = std::shared_ptr<telemetry::BlockSource>(telemetry::makeSharedMemorySource(name));
    telemetry::SessionTextSource monitor(source);
    telemetry::TiRacingInputThread t(false, 8, false, envFor(m, source, dir, lines));
    ASSERT_TRUE(test::waitUntil([&] { return t.attaches == 1 && t.livesamples > 0; }));
    int32_t last = -1;
    monitor.poll(last);
    // The writer shrinks the object to less than its header: reading past the end of a
    // mapped object would raise SIGBUS.
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64), 0);
    ASSERT_TRUE(test::waitUntil([&] { return !t.IsConnected; }));
    for (int i = 0; i < 20; ++i) monitor.poll(last);
    ASSERT_TRUE(test::waitUntil([&] { return lines.count("is not whole: it holds 64 bytes") >= 1; }));
    // Grown back and written again: attached again.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(race.geo.totalSize)), 0);
    ::close(fd);
    race.writeInto(*region, 60);
    ASSERT_TRUE(test::waitUntil([&] { return t.attaches == 2; }));
    const int32_t samples = t.livesamples;
    race.writeInto(*region, 30);
    ASSERT_TRUE(test::waitUntil([&] { return t.livesamples > samples; }));
}

// A writer that cuts its object short and restores it a hundred times a second, for 30 s,
// while the input thread samples it and the monitor reads its text: a reader that touched
// the object past its end would die of SIGBUS. Each change of state is said once at most.
TEST(ChangingImage, ASharedMemoryObjectCutAndRestoredAHundredTimesASecond) {
    const std::string dir = test::freshDir("changing_shm_storm");
    const std::string name = "pw_storm_" + std::to_string(::getpid());
    Race race;
    auto region = sim::createSharedRegion(name, race.geo.totalSize);
    race.writeInto(*region, 60);
    model::ScoringModel m;
    Lines lines;
    auto source = std::shared_ptr<telemetry::BlockSource>(telemetry::makeSharedMemorySource(name));
    telemetry::SessionTextSource monitor(source);
    telemetry::TiRacingInputThread t(false, 8, false, envFor(m, source, dir, lines));
    ASSERT_TRUE(test::waitUntil([&] { return t.attaches == 1 && t.livesamples > 0; }));
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    std::atomic<bool> storming{true};
    std::atomic<int> cuts{0};
    std::thread writer([&] {
        // Cut to a size that keeps the header but not the buffers or the text, then back.
        const auto full = static_cast<off_t>(race.geo.totalSize);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            ASSERT_EQ(::ftruncate(fd, cuts % 2 ? 200 : full / 2), 0);
            ++cuts;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(::ftruncate(fd, full), 0);
            race.writeInto(*region, 1); // growing gives zeros: the writer writes the block again
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        storming = false;
    });
    int32_t last = -1;
    int texts = 0;
    while (storming) {
        const auto p = monitor.poll(last);
        if (p.text) {
            ++texts;
            last = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    ::close(fd);
    EXPECT_GT(texts, 0);
    // Whole again: sampled again.
    const int32_t samples = t.livesamples;
    race.writeInto(*region, 30);
    ASSERT_TRUE(test::waitUntil([&] { return t.IsConnected && t.livesamples > samples; }));
    EXPECT_LE(lines.count("Telemetry input waiting:"), cuts.load() + 1);
    EXPECT_EQ(lines.count("Attached to "), 1);
}

