// Writes the seed corpora of the fuzz targets, made from the stand-in: block images of a few
// races at a few moments, their session texts, and settings files.
//   fuzz_seeds DIR   (makes DIR/block, DIR/session, DIR/settings)
#include "block_writer.h"
#include "catalogue.h"
#include "ibt_writer.h"
#include "telemetry/block_layout.h"
#include "engine/control_values.h"
#include "util/cp1252.h"
#include "util/ini_file.h"
#include "world.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

using namespace pitwire;
namespace fs = std::filesystem;

namespace {
// Binary mode keeps the CR LF pairs and raw block bytes as given. The directory has to exist
// already, since the stream creates only the file; an existing file of that name is replaced.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fuzz_seeds DIR\n";
        return 2;
    }
    const fs::path dir = argv[1];
    // Made before anything is written, and directories that already exist are accepted, so a
    // second run into the same DIR works.
    for (const char* sub : {"block", "ibt", "session", "settings", "console_access", "console_messages"})
        fs::create_directories(dir / sub);
    int n = 0;
    // Two races at three moments give six images; n runs on across both, so race1 to race3 hold 3
    // cars and race4 to race6 hold 12.
    for (int cars : {3, 12}) {
        sim::SimConfig cfg;
        cfg.cars = cars;
        cfg.trackMiles = cars == 3 ? 0.4 : 1.2;
        // The seed depends on the car count alone, so it is the same on every run.
        cfg.seed = static_cast<uint32_t>(cars);
        sim::World world(cfg);
        sim::Catalogue cat;
        // A small text area keeps the images small enough for the fuzzer to mutate well.
        const sim::BlockGeometry geo = sim::layoutFor(cat, 64 * 1024);
        auto region = sim::createMemoryRegion(geo.totalSize);
        sim::BlockWriter w(*region, geo);
        w.writeCatalogue(cat, 60);
        // fillSample gets a bare pointer and the catalogue, so the buffer must be sized from that
        // same catalogue.
        std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
        for (int moment : {1, 600, 3600}) {
            // The world only steps forward and is not restarted, so the moments must ascend: after
            // tick 1 the loop goes on to 600, then to 3600. Each step is published, not just the
            // last before an image.
            while (world.tick() < moment) {
                world.step();
                world.fillSample(sample.data(), cat);
                w.publish(sample.data(), world.tick());
            }
            // Text and connected state go in before the region is copied, so the image holds both,
            // and the separate text file comes from the same tick.
            w.setSessionInfo(world.sessionInfoText());
            w.setConnected(true);
            ++n;
            write(dir / "block" / ("race" + std::to_string(n) + ".bin"),
                  std::string(reinterpret_cast<const char*>(region->data()), region->size()));
            // The session target decodes its input from Windows-1252, so the text is stored in
            // that encoding.
            write(dir / "session" / ("text" + std::to_string(n) + ".txt"), util::utf8ToCp1252(world.sessionInfoText()));
        }
    }
    // A disk telemetry file of a lap, and its first samples alone (small enough to mutate well).
    {
        sim::SimConfig cfg;
        cfg.cars = 2;
        cfg.trackMiles = 0.2;
        sim::World world(cfg);
        const fs::path lap = dir / "ibt" / "lap.ibt";
        // An empty result means success; otherwise the run ends here, with the block and session
        // seeds already written.
        if (!sim::writeIbt(world, lap.string()).empty()) return 1;
        std::ifstream in(lap, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        int32_t at = 0, len = 0;
        // memcpy reads the two integers without needing the string's bytes to be aligned for them.
        std::memcpy(&at, bytes.data() + telemetry::layout::kSlots + telemetry::layout::kSlotBufOffset, 4);
        std::memcpy(&len, bytes.data() + telemetry::layout::kBufLen, 4);
        // Keeps everything up to the first slot's buffer offset plus eight sample lengths: with at
        // = 10000 and len = 500, the first 14000 bytes. A shorter file is kept whole, as substr
        // stops at the end.
        write(dir / "ibt" / "start.ibt", bytes.substr(0, static_cast<size_t>(at) + 8 * static_cast<size_t>(len)));
        // The full lap served only as the source of the cut.
        fs::remove(lap);
    }
    // Settings: the defaults, changed values, and the section of a window's own file.
    util::IniFile defaults;
    engine::writeControlValues(defaults, engine::ControlValues{});
    write(dir / "settings" / "defaults.ini", defaults.text());
    engine::ControlValues changed;
    changed.on(engine::Switch::Erp) = false;
    // The inner quotes put a value through the writer that itself contains the quoting character.
    changed.text(engine::Text::Series) = "Friday \"Night\" League";
    changed.interval(engine::Timer::HeartBeat) = 2000;
    util::IniFile other;
    engine::writeControlValues(other, changed);
    other.writeInteger("iRacingSDK", "RefreshInterval", 20);
    write(dir / "settings" / "changed.ini", other.text());
    // Written as literal text so the spellings stay exactly as typed: hexadecimal with 0x and with
    // $, blanks around a quoted value, a negative number, a second section and a comment line.
    write(dir / "settings" / "window.ini",
          "[frmiRacing]\r\nDocked=0\r\nTop=10\r\nLeft=20\r\nWidth=1169\r\nHeight=684\r\nFormStyle=0\r\n"
          "FontName=Tahoma\r\nFontSize=8\r\nColor=-16777201\r\nckLogging=0\r\nedtERP=0x7D0\r\n"
          "tmrRefresh=$2710\r\nedtSeries=  \"Club\"  \r\n[Panel1]\r\nTop=0\r\n; a comment\r\n");
    // Request heads as browsers, overlays, scripts and strangers send them.
    const char* heads[] = {
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:50080\r\nUser-Agent: x\r\n\r\n",
        "GET /overlay/tower?rows=10&key=look HTTP/1.1\r\nHost: 192.168.1.5:50080\r\n\r\n",
        ("GET /ws?key=drive HTTP/1.1\r\nHost: racepc:50080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Origin: http://racepc:50080\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"),
        "GET /api/state HTTP/1.1\r\nHost: 192.168.1.5\r\nAuthorization: Basic b3A6ZHJpdmU=\r\n\r\n",
        "GET /?key=%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "POST /api/cars/%31 HTTP/1.0\r\nHost: [::1]:80\r\nContent-Length: 2\r\n\r\nab",
    };
    int k = 0;
    // Two of the heads carry as key= the very passwords the console access target sets, so its
    // password comparison also starts from matching input.
    for (const char* h : heads) write(dir / "console_access" / ("head" + std::to_string(++k) + ".txt"), h);
    // A page's messages, every kind.
    const char* messages[] = {
        "{\"type\":\"command\",\"name\":\"sendRefresh\"}",
        "{\"type\":\"set\",\"id\":\"ckLogging\",\"value\":true}",
        "{\"type\":\"set\",\"id\":\"Console.Port\",\"value\":\"50081\"}",
        "{\"type\":\"set\",\"id\":\"edtTimeLines\",\"value\":\"8\"}",
        "{\"type\":\"answer\",\"id\":1,\"yes\":true}",
        "[[[[{\"type\":null}]]]]",
    };
    // Restarted so that the messages are numbered from 1 too.
    k = 0;
    for (const char* m : messages) write(dir / "console_messages" / ("message" + std::to_string(++k) + ".json"), m);
    // The settings count is a literal, unlike the others, and must be changed by hand when a
    // settings seed is added.
    std::cout << "fuzz_seeds: " << n << " blocks and texts, 3 settings files, " << std::size(heads) << " request heads, "
              << std::size(messages) << " page messages in " << dir.string() << "\n";
    return 0;
}
