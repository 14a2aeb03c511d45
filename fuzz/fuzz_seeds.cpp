// Writes the seed corpora of the fuzz targets, made from the stand-in: block images of a few
// races at a few moments, their session texts, and settings files.
//   fuzz_seeds DIR   (makes DIR/block, DIR/session, DIR/settings)
#include "block_writer.h"
#include "catalogue.h"
#include "engine/control_values.h"
#include "util/cp1252.h"
#include "util/ini_file.h"
#include "world.h"

#include <filesystem>
#include <fstream>
#include <iostream>

using namespace pitwire;
namespace fs = std::filesystem;

namespace {
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fuzz_seeds DIR\n";
        return 2;
    }
    const fs::path dir = argv[1];
    for (const char* sub : {"block", "session", "settings"}) fs::create_directories(dir / sub);
    int n = 0;
    for (int cars : {3, 12}) {
        sim::SimConfig cfg;
        cfg.cars = cars;
        cfg.trackMiles = cars == 3 ? 0.4 : 1.2;
        cfg.seed = static_cast<uint32_t>(cars);
        sim::World world(cfg);
        sim::Catalogue cat;
        // A small text area keeps the images small enough for the fuzzer to mutate well.
        const sim::BlockGeometry geo = sim::layoutFor(cat, 64 * 1024);
        auto region = sim::createMemoryRegion(geo.totalSize);
        sim::BlockWriter w(*region, geo);
        w.writeCatalogue(cat, 60);
        std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
        for (int moment : {1, 600, 3600}) {
            while (world.tick() < moment) {
                world.step();
                world.fillSample(sample.data(), cat);
                w.publish(sample.data(), world.tick());
            }
            w.setSessionInfo(world.sessionInfoText());
            w.setConnected(true);
            ++n;
            write(dir / "block" / ("race" + std::to_string(n) + ".bin"),
                  std::string(reinterpret_cast<const char*>(region->data()), region->size()));
            write(dir / "session" / ("text" + std::to_string(n) + ".txt"), util::utf8ToCp1252(world.sessionInfoText()));
        }
    }
    // Settings: the defaults, changed values, and the section of a window's own file.
    util::IniFile defaults;
    engine::writeControlValues(defaults, engine::ControlValues{});
    write(dir / "settings" / "defaults.ini", defaults.text());
    engine::ControlValues changed;
    changed.on(engine::Switch::Erp) = false;
    changed.text(engine::Text::Series) = "Friday \"Night\" League";
    changed.interval(engine::Timer::HeartBeat) = 2000;
    util::IniFile other;
    engine::writeControlValues(other, changed);
    other.writeInteger("iRacingSDK", "RefreshInterval", 20);
    write(dir / "settings" / "changed.ini", other.text());
    write(dir / "settings" / "window.ini",
          "[frmiRacing]\r\nDocked=0\r\nTop=10\r\nLeft=20\r\nWidth=1169\r\nHeight=684\r\nFormStyle=0\r\n"
          "FontName=Tahoma\r\nFontSize=8\r\nColor=-16777201\r\nckLogging=0\r\nedtERP=0x7D0\r\n"
          "tmrRefresh=$2710\r\nedtSeries=  \"Club\"  \r\n[Panel1]\r\nTop=0\r\n; a comment\r\n");
    std::cout << "fuzz_seeds: " << n << " blocks and texts, 3 settings files in " << dir.string() << "\n";
    return 0;
}
