/*
 * Steps a simulated world and publishes each tick's sample into a block held in memory, first to
 * fill it during construction, then once per step() call.
 */
#pragma once
// The stand-in's block in memory, a few seconds into a race, for benchmarks.
#include "block_writer.h"
#include "catalogue.h"
#include "world.h"

#include <memory>
#include <vector>

namespace pitwire::bench {

struct SimBlock {
    sim::Catalogue cat;
    sim::World world;
    std::unique_ptr<sim::Region> region;
    // Built on *region, so it is declared after it and destroyed before it.
    std::unique_ptr<sim::BlockWriter> writer;
    std::vector<uint8_t> sample;

    explicit SimBlock(int cars = 64, int ticks = 900) : world(config(cars)) {
        const sim::BlockGeometry geo = sim::layoutFor(cat);
        region = sim::createMemoryRegion(geo.totalSize);
        writer = std::make_unique<sim::BlockWriter>(*region, geo);
        writer->writeCatalogue(cat, 60);
        // Taken before the first tick; step() publishes samples only and leaves this text
        // unchanged.
        writer->setSessionInfo(world.sessionInfoText());
        // Must precede step(), which passes only a raw pointer to these bytes.
        sample.resize(static_cast<size_t>(cat.bufferLength()));
        for (int t = 0; t < ticks; ++t) step();
        writer->setConnected(true);
    }
    void step() {
        world.step();
        world.fillSample(sample.data(), cat);
        writer->publish(sample.data(), world.tick());
    }
    static sim::SimConfig config(int cars) {
        sim::SimConfig c;
        c.cars = cars;
        return c;
    }
};

} // namespace pitwire::bench
