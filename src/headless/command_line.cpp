/*
 * Turns the argument list into a CommandLine and supplies the matching help text. parseCommandLine
 * walks the arguments once, storing each option as it is met, and stops at the first error, which
 * it leaves as text in the result. It neither prints nor exits: acting on error, help and version
 * is left to the caller. The usage text is written by hand, so a new option has to be added in
 * both functions.
 */
#include "headless/command_line.h"

#include "broker/broker_settings.h"

#include <charconv>

namespace pitwire::headless {

// When an option is repeated the last value wins. On an error, the options read before it remain
// set, so error has to be looked at first.
CommandLine parseCommandLine(const std::vector<std::string>& args, bool withHeadlessFlag) {
    CommandLine c;
    for (size_t i = 0; i < args.size() && c.error.empty(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument whatever it looks like, even one starting with dashes, and moves
        // the loop's own index past it so that it is not read as an option.
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size())
                c.error = a + " needs a value";
            else
                into = args[++i];
        };
        if (a == "--block-name")
            value(c.options.blockName);
        else if (a == "--block-file")
            value(c.options.blockFile);
        else if (a == "--settings")
            value(c.options.settingsPath);
        else if (a == "--logs")
            value(c.options.logsDir);
        else if (a == "--import-track")
            value(c.options.importTrack);
        else if (a == "--broker") {
            value(c.options.brokerAddress);
            // A scratch object, used just to test the address; the options keep the text as typed.
            broker::BrokerSettings check;
            if (c.error.empty() && !broker::applyBrokerAddress(check, c.options.brokerAddress))
                c.error = "--broker needs HOST or HOST:PORT (a port from 1 to 65535), not \"" + c.options.brokerAddress + "\"";
        }
        else if (a == "--console") {
            std::string port;
            value(port);
            unsigned n = 0;
            const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
            // The error test comes first so that "needs a value" is not overwritten. The whole
            // text must be digits: "80x" stops at the x and is refused, "-1" does not parse as
            // unsigned, and 70000 is over the limit. The range check also makes the cast to 16
            // bits lossless.
            if (c.error.empty() && (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535))
                c.error = "--console needs a port from 0 to 65535, not \"" + port + "\"";
            else
                c.console.port = static_cast<uint16_t>(n);
        } else if (a == "--status-every") {
            std::string text;
            value(text);
            int n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // Here the number is signed, so "-5" parses and is then refused by the lower bound; 1
            // and 3600 are both accepted.
            if (c.error.empty() && (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 3600))
                c.error = "--status-every needs a number of seconds from 1 to 3600, not \"" + text + "\"";
            else
                c.options.statusLineSeconds = n;
        } else if (a == "--no-console")
            c.console.disabled = true;
        else if (a == "--version")
            c.version = true;
        else if (a == "--help" || a == "-h")
            c.help = true;
        else if (withHeadlessFlag && a == "--headless")
            c.headless = true;
        else if (withHeadlessFlag && (a.rfind("-platform", 0) == 0 || a.rfind("--platform", 0) == 0))
            ++i; // the toolkit's own option
        else
            c.error = "unknown option " + a;
    }
    return c;
}

// The defaults named in this text are only words: changing one here changes no behaviour.
std::string usage(const std::string& program, bool withHeadlessFlag) {
    return "usage: " + program + (withHeadlessFlag ? " [--headless]" : "") +
           " [--block-name NAME] [--block-file FILE] [--settings FILE] [--logs DIR] [--broker HOST[:PORT]]\n"
           "       [--console PORT | --no-console] [--status-every SECONDS] [--import-track FILE] [--version]\n"
           "  --block-name NAME  the simulator's live block (default IRSDKMemMapFileName)\n"
           "  --block-file FILE  a captured image of the block instead\n"
           "  --settings FILE    the settings file (default: pitwire.ini beside the program)\n"
           "  --logs DIR         the logs folder (default: logfiles beside the program)\n"
           "  --broker HOST[:PORT]  publish to this MQTT broker too (port 1883 when none is given)\n"
           "  --console PORT     serve the browser console on this port for this run (0: any free port)\n"
           "  --no-console       no browser console for this run\n"
           "  --status-every SECONDS  a status line this often (default 10; the headless program)\n"
           "  --import-track FILE  a disk telemetry file (.ibt) of a lap: its track's shape for the map\n" +
           (withHeadlessFlag ? "  --headless         run without a window, as pitwire-headless does\n" : "");
}

} // namespace pitwire::headless
