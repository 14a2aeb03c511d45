// Logs on a full disk, made by a file-size limit on this test process: a log that cannot be
// written whole leaves no empty or partial file behind (the live-data log keeps its whole
// records). And on a disk that stalls, made by a pipe nobody reads yet: the live-data log
// takes its records at once and writes them all, in order, once it can.
#include "telemetry/session_text_source.h"
#include "telemetry/input_logs.h"
#include "test_dirs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

using namespace pitwire;
namespace fs = std::filesystem;

namespace {
// Files of this process may grow to `bytes` while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead of ending the process
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit l = m_old;
        l.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_old); }

private:
    rlimit m_old{};
};
} // namespace

TEST(FullDisk, NoHalfLogsAreLeft) {
    const std::string dir = test::freshDir("full_disk");
    FileSizeLimit limit(1000);
    // The session-information log: not written, not left.
    std::string error;
    EXPECT_FALSE(telemetry::writeSessionInfoLog(dir, 7, std::string(5000, 'x'), &error));
    EXPECT_FALSE(fs::exists(dir + "/sessioninfo_7.txt"));
    EXPECT_TRUE(telemetry::writeSessionInfoLog(dir, 8, std::string(500, 'x'), &error));
    EXPECT_EQ(fs::file_size(dir + "/sessioninfo_8.txt"), 500u);
    // The catalogue log: removed once a row does not fit.
    telemetry::CatalogueLog cat;
    ASSERT_TRUE(cat.open(dir + "/varHeader.csv"));
    telemetry::TvarHeader h;
    h.varname = std::string(30, 'N');
    h.vardesc = std::string(60, 'D');
    for (int i = 0; i < 40; ++i) cat.writeRow(i, h);
    EXPECT_FALSE(cat.close());
    EXPECT_FALSE(fs::exists(dir + "/varHeader.csv"));
    // The live-data log: cut back to its last whole record.
    // (Its records are written by a thread of its own: a failure shows at the appends after
    // it, and at the close.)
    telemetry::LiveDataLog live;
    ASSERT_TRUE(live.open(dir + "/LiveData.ircdump"));
    const std::vector<uint8_t> record(400, 7);
    for (int i = 0; i < 3; ++i) live.append(record.data(), record.size());
    EXPECT_FALSE(live.close());
    EXPECT_FALSE(live.isOpen());
    EXPECT_FALSE(live.append(record.data(), record.size()));
    EXPECT_EQ(fs::file_size(dir + "/LiveData.ircdump"), 800u);
    // One whose first record does not fit is gone altogether.
    ASSERT_TRUE(live.open(dir + "/LiveData2.ircdump"));
    const std::vector<uint8_t> big(2000, 7);
    live.append(big.data(), big.size());
    EXPECT_FALSE(live.close());
    EXPECT_FALSE(fs::exists(dir + "/LiveData2.ircdump"));
}

TEST(FullDisk, TheLiveDataLogNeverWaitsForADiskThatStalls) {
    const std::string dir = test::freshDir("stalled_disk");
    const std::string path = dir + "/LiveData.ircdump";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The reading end opened first (so the log's open does not wait for one), read only later.
    const int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    telemetry::LiveDataLog live;
    ASSERT_TRUE(live.open(path));
    // 200 samples of 7 KB: twenty times what the pipe holds. Written on the caller's thread
    // they would wait for a reader that is not there.
    constexpr int kRecords = 200;
    constexpr size_t kSize = 7000;
    auto appended = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRecords; ++i) {
            const std::vector<uint8_t> r(kSize, static_cast<uint8_t>(i));
            if (!live.append(r.data(), r.size())) return false;
        }
        return true;
    });
    EXPECT_EQ(appended.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the appends waited for the disk";
    // Now the disk takes them: every record, whole and in order.
    ::fcntl(in, F_SETFL, 0);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t buf[65536];
        for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
    });
    EXPECT_TRUE(appended.get());
    EXPECT_TRUE(live.close());
    reader.join();
    ::close(in);
    ASSERT_EQ(got.size(), kRecords * kSize);
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(got[static_cast<size_t>(i) * kSize], static_cast<uint8_t>(i)) << "record " << i;
}
