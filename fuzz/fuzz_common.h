#pragma once
// What the fuzz targets share: a feed that takes every line and keeps none.
#include "feeds/line_sink.h"

#include <string_view>

namespace pitwire::fuzz {

struct NullSink final : feeds::LineSink {
    size_t bytes = 0;
    void BroadcastLine(std::string_view text) override { bytes += text.size(); }
};

} // namespace pitwire::fuzz
