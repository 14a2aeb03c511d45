#pragma once
// The console's page, its scripts, styles and libraries, compiled into the program: a single
// program serves the whole console, and no request reaches the file system. Made at build
// time (cmake/embed_assets.cmake) from src/console/web/ and the npm libraries.
#include <cstddef>
#include <string_view>

namespace pitwire::console {

struct Asset {
    const char* path; // the URL path it is served at ("/", "/console.js")
    const char* type; // its Content-Type
    const char* data;
    size_t size;
};

// The asset served at a path, or nullptr.
const Asset* findAsset(std::string_view path);

} // namespace pitwire::console
