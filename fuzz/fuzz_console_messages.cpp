// Fuzz target: bytes as a message from a page's WebSocket, through the console's hub to the
// engine's commands, against a front end of the target's own that checks every command it
// is given: a control that exists, of the kind it is set as, and none at all from a page
// opened with the viewers' password. The same bytes reach a viewer's page and an
// operator's; nothing may throw or crash.
#include "console/console_hub.h"

#include <boost/asio/io_context.hpp>

#include <cstdlib>

using namespace pitwire;

namespace {
struct CheckingFrontEnd final : engine::FrontEnd {
    boost::asio::io_context io;
    engine::EngineOptions opts;
    bool fromViewer = false;
    void command(engine::Command c, engine::Asker) override {
        if (fromViewer && c.kind != engine::Command::Kind::ShowGrid) std::abort();
        switch (c.kind) {
        case engine::Command::Kind::SetSwitch:
            if (static_cast<int>(c.sw) < 0 || static_cast<int>(c.sw) >= engine::kSwitchCount) std::abort();
            break;
        case engine::Command::Kind::SetText:
            if (static_cast<int>(c.edit) < 0 || static_cast<int>(c.edit) >= engine::kTextCount || !c.commit) std::abort();
            break;
        case engine::Command::Kind::Start:
        case engine::Command::Kind::Activate:
        case engine::Command::Kind::Close:
        case engine::Command::Kind::ConsoleState:
        case engine::Command::Kind::StoreWindowState:
            std::abort(); // never a page's
        default:
            break;
        }
    }
    engine::EngineState state() const override { return {}; }
    engine::ControlValues controls() const override { return {}; }
    std::vector<std::string> debugLines() const override { return {}; }
    const engine::EngineOptions& options() const override { return opts; }
    void debug(const std::string&) override {}
    engine::TimingSnapshot timing() const override { return {}; }
    boost::asio::io_context& loopContext() override { return io; }
    bool onLoop() const override { return true; }
    void addObserver(engine::EngineObserver*) override {}
    void removeObserver(engine::EngineObserver*) override {}
    void startLoop() override {}
    void runLoop() override {}
    void stopLoop() override {}
};

struct NullPage final : console::Page {
    explicit NullPage(console::Role role) : m_role(role) {}
    console::Role m_role;
    size_t bytes = 0;
    void send(const console::Message& m) override { bytes += m->size(); }
    console::Role role() const override { return m_role; }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CheckingFrontEnd fe;
    static console::ConsoleHub hub(fe);
    static NullPage viewer(console::Role::Viewer), op(console::Role::Operator);
    static const bool opened = [] {
        hub.open(&viewer);
        hub.open(&op);
        return true;
    }();
    (void)opened;
    const std::string text(reinterpret_cast<const char*>(data), size);
    fe.fromViewer = true;
    hub.received(&viewer, text);
    fe.fromViewer = false;
    hub.received(&op, text);
    return 0;
}
