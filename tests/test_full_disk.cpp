// Logs on a full disk, made by a file-size limit on this test process: a log that cannot be
// written whole leaves no empty or partial file behind (the live-data log keeps its whole
// records).
#include "telemetry/session_text_source.h"
#include "telemetry/input_logs.h"
#include "test_dirs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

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
    telemetry::LiveDataLog live;
    ASSERT_TRUE(live.open(dir + "/LiveData.ircdump"));
    const std::vector<uint8_t> record(400, 7);
    EXPECT_TRUE(live.append(record.data(), record.size()));
    EXPECT_TRUE(live.append(record.data(), record.size()));
    EXPECT_FALSE(live.append(record.data(), record.size()));
    EXPECT_FALSE(live.isOpen());
    EXPECT_EQ(fs::file_size(dir + "/LiveData.ircdump"), 800u);
    // One whose first record does not fit is gone altogether.
    ASSERT_TRUE(live.open(dir + "/LiveData2.ircdump"));
    const std::vector<uint8_t> big(2000, 7);
    EXPECT_FALSE(live.append(big.data(), big.size()));
    EXPECT_FALSE(fs::exists(dir + "/LiveData2.ircdump"));
}
