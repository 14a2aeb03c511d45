// The settings file of the window: round trip of every stored control and the window
// keys, the loading rules, hand-written files, and a save that cannot be written.
#include "app/main_window.h"
#include "app/window_state.h"
#include "broker/broker_output.h"
#include "qt_helpers.h"
#include "util/ini_file.h"

#include <QGuiApplication>
#include <QScreen>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/asio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace pitwire;
using app::TfrmiRacing;
namespace fs = std::filesystem;

namespace {
// Roots a window in `dir`: with the program path there, the tests find its settings in
// dir/pitwire.ini. The process id in the block name keeps test programs running side by side
// apart. With autoStart off, the read-only test has to click btnConnect before it sees the input
// running.
engine::EngineOptions optionsIn(const std::string& dir) {
    engine::EngineOptions o;
    o.programPath = dir + "/pitwire";
    o.blockName = "pw_state_" + std::to_string(::getpid());
    o.autoStart = false;
    return o;
}

// Reads in binary so that the CRLF line ends arrive as they are on disk and two readings can be
// compared byte for byte. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary, closed at the end of the statement, so the whole text is on disk
// before a window is built on it. Any earlier content is replaced.
void writeFile(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
} // namespace

// Sets the controls in one window, closes it, checks the layout of the file and then reads the
// values back through a second window. A value equal to its default would prove nothing, so the
// heartbeat, for example, gets 2000 where LoadingRules shows 1000 as the default.
TEST(WindowState, EveryStoredControlSurvivesARestart) {
    const std::string dir = test::freshDir("state_roundtrip");
    {
        // The inner block destroys this window before the second one opens on the same folder, so
        // the values can only come back through the file.
        TfrmiRacing w(optionsIn(dir));
        w.ckLogging->setChecked(true);
        w.ckUpdateDisplays->setChecked(false);
        w.ckByRank->setChecked(false);
        w.edtERP->setText("51005");
        w.ckeRP->setChecked(false);
        w.ckeRMON->setChecked(false);
        w.edteRMON->setText("51002");
        w.ckLapDistance->setChecked(true);
        w.ckOverRideTOD->setChecked(true);
        w.ckUpdateSessionInfo->setChecked(false);
        w.ckReconnect->setChecked(true);
        w.ckTelemetry->setChecked(false);
        w.edtTelemetry->setText("51006");
        w.edtSeries->setText("Friday Night League");
        w.edtSFT->setText("LINE");
        w.edtSFP->setText("PLINE");
        w.edtPitIn->setText("IN");
        w.edtPitOut->setText("OUT");
        w.edtPILapDistPct->setText("0.85");
        w.edtPOLapDistPct->setText("0.15");
        w.edtTrackLength->setText("2.5");
        w.edtTimeLines->setText("8");
        w.tmrSessionInfo->setInterval(150);
        w.tmrHeartBeat->setInterval(2000);
        w.tmrRefresh->setInterval(45000);
        w.mnuAutoSizeGrid->setChecked(true);
        w.setGeometry(40, 50, 700, 500);
        w.close();
    }
    const std::string text = readFile(dir + "/pitwire.ini");
    // Keys in creation order after the window keys.
    const size_t a = text.find("ckLogging="), b = text.find("edtTimeLines="), c = text.find("mnuAutoSizeGrid=");
    // find returns npos, the largest size_t, for a missing key. Without this stop, a missing
    // ckLogging= would let the comparison with Color= pass for nothing.
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(text.find("Color="), a);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(text.find("[Panel1]"), std::string::npos);
    EXPECT_NE(text.find("[sgdResults]"), std::string::npos);
    EXPECT_NE(text.find("[StringGrid1]"), std::string::npos);
    // The refresh interval belongs to the user's own file: a save does not add it when it was not
    // there. UnknownSectionsAndKeysAreKept covers the case where it was.
    EXPECT_EQ(text.find("RefreshInterval"), std::string::npos);

    // Same options and folder as before, so this constructor loads what the first window stored.
    TfrmiRacing w(optionsIn(dir));
    EXPECT_TRUE(w.ckLogging->isChecked());
    EXPECT_FALSE(w.ckUpdateDisplays->isChecked());
    EXPECT_FALSE(w.ckByRank->isChecked());
    EXPECT_EQ(w.edtERP->text(), "51005");
    EXPECT_FALSE(w.ckeRP->isChecked());
    EXPECT_FALSE(w.ckeRMON->isChecked());
    EXPECT_EQ(w.edteRMON->text(), "51002");
    EXPECT_TRUE(w.ckLapDistance->isChecked());
    EXPECT_TRUE(w.ckOverRideTOD->isChecked());
    EXPECT_FALSE(w.ckUpdateSessionInfo->isChecked());
    EXPECT_TRUE(w.ckReconnect->isChecked()); // saved before the close clears it
    EXPECT_FALSE(w.ckTelemetry->isChecked());
    EXPECT_EQ(w.edtTelemetry->text(), "51006");
    EXPECT_EQ(w.edtSeries->text(), "Friday Night League");
    EXPECT_EQ(w.edtSFT->text(), "LINE");
    EXPECT_EQ(w.edtSFP->text(), "PLINE");
    EXPECT_EQ(w.edtPitIn->text(), "IN");
    EXPECT_EQ(w.edtPitOut->text(), "OUT");
    EXPECT_EQ(w.edtPILapDistPct->text(), "0.85");
    EXPECT_EQ(w.edtPOLapDistPct->text(), "0.15");
    EXPECT_EQ(w.edtTrackLength->text(), "2.5");
    EXPECT_EQ(w.edtTimeLines->text(), "8");
    EXPECT_EQ(w.tmrSessionInfo->interval(), 150);
    EXPECT_EQ(w.tmrHeartBeat->interval(), 2000);
    EXPECT_EQ(w.tmrRefresh->interval(), 45000);
    EXPECT_TRUE(w.mnuAutoSizeGrid->isChecked());
    // Only the size is compared; the position 40, 50 set above is not checked.
    EXPECT_EQ(w.geometry().size(), QSize(700, 500));
    // The colours and the font were never changed above, so these three checks show that the
    // defaults also come through a save and a load unharmed.
    EXPECT_EQ(w.look.color, app::kColorBtnFace);
    EXPECT_EQ(w.look.fontColor, app::kColorWindowText);
    EXPECT_EQ(w.font().family(), "Tahoma");
}

// Each case is a settings file and a check to run on a window that has loaded it. A new rule needs
// only a new entry in the table.
TEST(WindowState, LoadingRules) {
    // The union of all screens, since a window may lie on any of them. A null QRect united with
    // another gives the other, so the empty start adds nothing. On a single screen 1920 wide at 0,
    // right() is 1919: the case beyond the right edge then stores Left=2419 and expects 1919 - 300
    // = 1619.
    const QRect desktop = [] {
        QRect d;
        for (QScreen* s : QGuiApplication::screens()) d = d.united(s->geometry());
        return d;
    }();
    struct Case {
        const char* what;
        std::string file;
        std::function<void(TfrmiRacing&)> check;
    };
    const std::vector<Case> cases = {
        {"maximised restores to the stored normal bounds",
         "[frmiRacing]\r\nTop=10\r\nLeft=20\r\nWidth=640\r\nHeight=480\r\nWindowState=2\r\n",
         [](TfrmiRacing& w) {
             // The stored bounds must be kept as the normal geometry under the maximised state, so
             // the window is put back to normal before its size is compared.
             EXPECT_TRUE(w.windowState() & Qt::WindowMaximized);
             w.setWindowState(Qt::WindowNoState);
             EXPECT_EQ(w.geometry().size(), QSize(640, 480));
         }},
        {"minimised is read as normal", "[frmiRacing]\r\nWindowState=1\r\n",
         [](TfrmiRacing& w) { EXPECT_FALSE(w.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized)); }},
        {"beyond the desktop's right edge",
         "[frmiRacing]\r\nTop=10\r\nLeft=" + std::to_string(desktop.right() + 500) + "\r\nWidth=300\r\nHeight=200\r\n",
         [desktop](TfrmiRacing& w) { EXPECT_EQ(w.geometry().left(), desktop.right() - 300); }},
        {"a negative timer interval ends the pass",
         "[frmiRacing]\r\nckLogging=1\r\ntmrSessionInfo=250\r\ntmrHeartBeat=-5\r\ntmrRefresh=1234\r\nmnuAutoSizeGrid=1\r\n",
         [](TfrmiRacing& w) {
             // Components are read in order and the pass stops at tmrHeartBeat=-5. Logging and the
             // 250 ms before it are applied; the heartbeat keeps its default of 1000, and the
             // later 1234 and the menu switch are not read, leaving 30000 and off.
             EXPECT_TRUE(w.ckLogging->isChecked());
             EXPECT_EQ(w.tmrSessionInfo->interval(), 250);
             EXPECT_EQ(w.tmrHeartBeat->interval(), 1000);
             EXPECT_EQ(w.tmrRefresh->interval(), 30000);
             EXPECT_FALSE(w.mnuAutoSizeGrid->isChecked());
         }},
        {"the window section wins over Menu", "[Menu]\r\nmnuAutoSizeGrid=1\r\n[frmiRacing]\r\nmnuAutoSizeGrid=0\r\n",
         [](TfrmiRacing& w) { EXPECT_FALSE(w.mnuAutoSizeGrid->isChecked()); }},
        {"Menu alone", "[Menu]\r\nmnuAutoSizeGrid=1\r\n", [](TfrmiRacing& w) { EXPECT_TRUE(w.mnuAutoSizeGrid->isChecked()); }},
        {"hexadecimal, padded and quoted values written by hand",
         "[frmiRacing]\r\ntmrHeartBeat=0x7D0\r\ntmrRefresh=$2710\r\nedtSeries=  \"  Club Cup \"  \r\nckLapDistance=7\r\n"
         "ckByRank=maybe\r\n",
         [](TfrmiRacing& w) {
             // Both hexadecimal spellings are accepted: 0x7D0 is 7*256 + 13*16 = 2000, and $2710
             // is 10000.
             EXPECT_EQ(w.tmrHeartBeat->interval(), 2000);
             EXPECT_EQ(w.tmrRefresh->interval(), 10000);
             // Blanks outside the quotes are dropped and the quotes removed, but the blanks inside
             // them belong to the value.
             EXPECT_EQ(w.edtSeries->text(), "  Club Cup ");
             // The file says 7: a non-zero integer other than 1 also counts as checked.
             EXPECT_TRUE(w.ckLapDistance->isChecked());
             EXPECT_TRUE(w.ckByRank->isChecked()); // not an integer: the default
         }},
        {"a bad window-level value keeps the rest of that block",
         "[frmiRacing]\r\nWidth=700\r\nHeight=500\r\nBorderStyle=9\r\nColor=255\r\nckLogging=1\r\n",
         [](TfrmiRacing& w) {
             // Width and Height stand before BorderStyle=9 in the reading order, so they are
             // applied although that value is refused.
             EXPECT_EQ(w.geometry().size(), QSize(700, 500));
             EXPECT_EQ(w.look.color, app::kColorBtnFace); // after the bad value: not read
             EXPECT_TRUE(w.ckLogging->isChecked());       // the component pass still runs
         }},
    };
    for (const Case& c : cases) {
        const std::string dir = test::freshDir("state_rules");
        writeFile(dir + "/pitwire.ini", c.file);
        TfrmiRacing w(optionsIn(dir));
        // The cases share the same lines of code, so a failure would not tell which file caused it
        // without this name.
        SCOPED_TRACE(c.what);
        c.check(w);
    }
}

// Loads the form a second time with a handler attached, to show that the loader sets a check box
// without acting as a user's click.
TEST(WindowState, LoadingRunsNoCheckBoxHandler) {
    const std::string dir = test::freshDir("state_handlers");
    writeFile(dir + "/pitwire.ini", "[frmiRacing]\r\nckLogging=1\r\n");
    TfrmiRacing w(optionsIn(dir));
    int clicks = 0;
    // Connected after the constructor's own load, so only the explicit load below is counted. Qt
    // emits clicked for a user's click or click(), not for setChecked(), so a loader that called
    // click() would be caught here.
    QObject::connect(w.ckLogging, &QCheckBox::clicked, [&] { ++clicks; });
    util::IniFile ini(dir + "/pitwire.ini");
    // The box was loaded as checked; the opposite value makes the second load really change it, so
    // that a count of zero means something.
    ini.writeBool("frmiRacing", "ckLogging", false);
    LoadFormState(w, w.storedComponents(), w.look, ini, false, false);
    EXPECT_FALSE(w.ckLogging->isChecked());
    EXPECT_EQ(clicks, 0);
}

TEST(WindowState, UnknownSectionsAndKeysAreKept) {
    const std::string dir = test::freshDir("state_keep");
    writeFile(dir + "/pitwire.ini",
              "[iRacingSDK]\r\nRefreshInterval=20\r\n[frmiRacing]\r\nSomethingElse=kept\r\n[Plugins]\r\nx=1\r\n");
    {
        TfrmiRacing w(optionsIn(dir));
        // The 20 from the file has reached the engine; HostileValuesStayInRange shows 8 as the
        // default.
        EXPECT_EQ(test::engineOf(w).refreshInterval(), 20);
    }
    util::IniFile back(dir + "/pitwire.ini");
    EXPECT_EQ(back.readInteger("iRacingSDK", "RefreshInterval", 0), 20);
    EXPECT_EQ(back.readString("frmiRacing", "SomethingElse", ""), "kept");
    EXPECT_EQ(back.readInteger("Plugins", "x", 0), 1);
    // The file written above had no ckeRP key, so finding it proves that a save took place and
    // that the other keys survived a rewrite, not merely an untouched file.
    EXPECT_TRUE(back.readBool("frmiRacing", "ckeRP", false));
}

// A feed whose port cannot be opened shows off and says why, but is stored as the user set
// it, so the next start tries the port again.
TEST(WindowState, AFeedWhosePortFailedIsStoredAsTheUserSetIt) {
    const std::string dir = test::freshDir("state_portfail");
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor stays open while the first window
    // runs, so the eRP feed cannot listen there.
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::any(), 0});
    const std::string port = std::to_string(taken.local_endpoint().port());
    // eRP on a port that is taken; rOVUR and telemetry on one free port, twice.
    std::string twice;
    {
        // Opened only to learn a free port number. It must be closed again before the window
        // starts, or the eRMON feed could not open the port either and the check that it stays on
        // would fail.
        asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::any(), 0});
        twice = std::to_string(probe.local_endpoint().port());
    }
    writeFile(dir + "/pitwire.ini", "[frmiRacing]\r\nedtERP=" + port + "\r\nedteRMON=" + twice +
                                        "\r\nedtTelemetry=" + twice + "\r\n");
    {
        TfrmiRacing w(optionsIn(dir));
        // The file has no switch keys, so the feeds start switched on and go off only when
        // listening fails. That news reaches the check boxes later, so the test processes events
        // while it waits.
        ASSERT_TRUE(test::waitWithEvents([&] { return !w.ckeRP->isChecked() && !w.ckTelemetry->isChecked(); }));
        EXPECT_FALSE(test::engineOf(w).state().listening[0]);
        EXPECT_TRUE(w.ckeRMON->isChecked()); // opened first
        // The memo text can arrive after the check boxes have changed, so it gets a wait of its
        // own before it is read.
        ASSERT_TRUE(test::waitWithEvents([&] { return w.mmoDebug->toPlainText().contains("Telemetry feed off"); }));
        const QString memo = w.mmoDebug->toPlainText();
        EXPECT_TRUE(memo.contains(QString::fromStdString("eRP feed off: cannot listen on port " + port))) << memo.toStdString();
        EXPECT_TRUE(memo.contains(QString::fromStdString("Telemetry feed off: cannot listen on port " + twice)));
        w.close();
    }
    util::IniFile back(dir + "/pitwire.ini");
    // The boxes for eRP and telemetry showed off at the close, yet all three feeds are stored as
    // on. The default of false makes a missing key fail too.
    EXPECT_TRUE(back.readBool("frmiRacing", "ckeRP", false));
    EXPECT_TRUE(back.readBool("frmiRacing", "ckeRMON", false));
    EXPECT_TRUE(back.readBool("frmiRacing", "ckTelemetry", false));
    // The port is free now: the next start listens on it.
    taken.close();
    TfrmiRacing again(optionsIn(dir));
    ASSERT_TRUE(test::waitWithEvents([&] { return test::engineOf(again).state().listening[0]; }));
    EXPECT_TRUE(again.ckeRP->isChecked());
    // The port is the one in the file, not a substitute: eRP is entry 0 in both the listening and
    // the port arrays.
    EXPECT_EQ(test::engineOf(again).state().port[0], std::stoi(port));
}

// A settings file of hostile values: the window stays within the screens, a timer set to 0
// does not run, and every value out of range says so once in the debug memo and falls back.
TEST(WindowState, HostileValuesStayInRange) {
    const std::string dir = test::freshDir("state_hostile");
    // 2147483647 is the largest 32-bit int, so adding a width to such a Left without a limit would
    // overflow, and 99999999999 does not fit in one at all. Port 0 is no error for a feed: the
    // system picks the port.
    writeFile(dir + "/pitwire.ini",
              "[iRacingSDK]\r\nRefreshInterval=0\r\n[frmiRacing]\r\nTop=-99999999\r\nLeft=2147483647\r\n"
              "Width=2147483647\r\nHeight=2147483647\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n"
              "tmrHeartBeat=0\r\ntmrRefresh=0\r\ntmrSessionInfo=99999999999\r\n");
    TfrmiRacing w(optionsIn(dir));
    QRect desktop;
    for (QScreen* s : QGuiApplication::screens()) desktop = desktop.united(s->geometry());
    // Size and corner are checked apart: a window no larger than the desktop could still lie
    // outside it.
    EXPECT_LE(w.width(), desktop.width());
    EXPECT_LE(w.height(), desktop.height());
    EXPECT_TRUE(desktop.contains(w.geometry().topLeft()));
    EXPECT_EQ(test::engineOf(w).refreshInterval(), 8);
    // Waits until a feed listens, so the timers are asked about only once the engine is up. Asked
    // sooner, they might be idle merely because nothing had started.
    ASSERT_TRUE(test::waitWithEvents([&] { return test::engineOf(w).state().listening[2]; }));
    EXPECT_FALSE(test::engineOf(w).call([&] { return test::engineOf(w).timer(engine::Timer::HeartBeat).isActive(); }));
    EXPECT_FALSE(test::engineOf(w).call([&] { return test::engineOf(w).timer(engine::Timer::Refresh).isActive(); }));
    // The memo's lines come from the engine's thread, each in its own time.
    ASSERT_TRUE(test::waitWithEvents([&] {
        const QString text = w.mmoDebug->toPlainText();
        return text.contains("tmrRefresh=0") && text.contains("feed listening on port");
    }));
    const QString memo = w.mmoDebug->toPlainText();
    EXPECT_TRUE(memo.contains("RefreshInterval=0 is not a number of milliseconds from 1 to 1000; the default of 8 ms is used.")) << memo.toStdString();
    EXPECT_TRUE(memo.contains("tmrHeartBeat=0: no heartbeat is sent.")) << memo.toStdString();
    // One complaint for each bad value, however often the value is used.
    EXPECT_EQ(memo.count("tmrHeartBeat=0"), 1);
    EXPECT_TRUE(memo.contains("feed listening on port")) << memo.toStdString(); // port 0 said
}

TEST(WindowState, ReadOnlySettingsFileAtClose) {
    const std::string dir = test::freshDir("state_readonly");
    const std::string path = dir + "/pitwire.ini";
    writeFile(path, "[frmiRacing]\r\nedtSeries=Old\r\n");
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = readFile(path);
    engine::EngineOptions o = optionsIn(dir);
    // Held by pointer and kept after close(), because the checks below still ask its engine about
    // the thread and the timers.
    auto w = std::make_unique<TfrmiRacing>(o);
    // Makes the save differ from the file, so that unchanged content afterwards shows the write
    // did not happen.
    w->edtSeries->setText("New");
    w->btnConnect->click();
    // The input thread must be running before the close; otherwise finding none afterwards would
    // prove nothing.
    ASSERT_TRUE(test::waitWithEvents([&] { return test::engineOf(*w).state().inputRunning; }));
    // Captured only around the close, where the failed save is reported; reading the captured text
    // ends the capture.
    testing::internal::CaptureStderr();
    w->close();
    const std::string err = testing::internal::GetCapturedStderr();
    // The close went on: timers stopped, the input thread ended; the old file is untouched.
    EXPECT_EQ(test::engineOf(*w).InputThread(), nullptr);
    EXPECT_FALSE(test::engineOf(*w).timer(engine::Timer::HeartBeat).isActive());
    EXPECT_EQ(readFile(path), before);
    EXPECT_NE(err.find("Unable to write to " + path), std::string::npos) << err;
    // A failed save must not leave its temporary file beside the settings.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    fs::permissions(path, fs::perms::owner_all);
}

// The broker switch: its state shown beside it, stored in [Broker] as the user set it (a
// --broker given on the command line turns it on for that run only).
TEST(WindowState, BrokerSwitchShowsItsStateAndIsStoredAsTheUserSetIt) {
    const std::string dir = test::freshDir("window_broker");
    asio::io_context io;
    std::string closedPort;
    {
        // Binds a loopback port only to learn its number and lets it go, so that connections to it
        // find no listener.
        asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
        closedPort = std::to_string(probe.local_endpoint().port());
    }
    // There is no Enabled key, so the switch starts off. The feeds get port 0 to stay clear of
    // fixed ports.
    writeFile(dir + "/pitwire.ini", "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n[Broker]\r\nHost=127.0.0.1\r\nPort=" +
                                        closedPort + "\r\nUser=timing\r\n");
    // A build without the MQTT client is a valid one: the label then says so instead of
    // "connecting", and the rest of the test holds for both.
    const bool mqtt = broker::BrokerOutput::available();
    {
        TfrmiRacing w(optionsIn(dir));
        EXPECT_FALSE(w.ckBroker->isChecked());
        EXPECT_EQ(w.labBroker->text(), "off");
        w.ckBroker->setChecked(true);
        // Nobody listens there: it keeps trying, and says so.
        ASSERT_TRUE(test::waitWithEvents([&] {
            return w.labBroker->text() == (mqtt ? "connecting" : "off (no MQTT client in this build)");
        }));
        w.close();
    }
    util::IniFile back(dir + "/pitwire.ini");
    // The wish is stored, not the result: the broker was never reached, yet the switch is saved as
    // on.
    EXPECT_TRUE(back.readBool("Broker", "Enabled", false));
    EXPECT_EQ(back.readString("Broker", "User", ""), "timing"); // the section's other keys kept
    {
        TfrmiRacing w(optionsIn(dir));
        EXPECT_TRUE(w.ckBroker->isChecked());
        ASSERT_TRUE(test::waitWithEvents([&] { return test::engineOf(w).state().brokerEnabled; }));
        w.ckBroker->setChecked(false);
        ASSERT_TRUE(test::waitWithEvents([&] { return w.labBroker->text() == "off"; }));
        w.close();
    }
    // The default is the opposite of the expected value, so a missing Enabled key fails instead of
    // passing as off.
    EXPECT_FALSE(util::IniFile(dir + "/pitwire.ini").readBool("Broker", "Enabled", true));
    {
        engine::EngineOptions o = optionsIn(dir);
        // The file now says off, and the address alone turns the broker on. The last check finds
        // Enabled still off, so this run's switch did not leak into the settings.
        o.brokerAddress = "127.0.0.1:" + closedPort;
        TfrmiRacing w(o);
        EXPECT_TRUE(w.ckBroker->isChecked());
        w.close();
    }
    EXPECT_FALSE(util::IniFile(dir + "/pitwire.ini").readBool("Broker", "Enabled", true));
}

// The engine holds the controls: what a browser changed while the window ran is what the
// window's close stores, whichever changed a control last, and a feed turned off from a
// browser stays off at the next start.
TEST(WindowState, ABrowsersChangesSurviveTheWindowsClose) {
    const std::string dir = test::freshDir("state_browser");
    writeFile(dir + "/pitwire.ini", "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n");
    {
        TfrmiRacing w(optionsIn(dir));
        engine::FrontEnd& browser = w.engine(); // the console's way in
        w.ckByRank->setChecked(false);          // the window first, then the browser
        browser.command(engine::Command::setSwitch(engine::Switch::ByRank, true));
        browser.command(engine::Command::setSwitch(engine::Switch::Erp, false));
        browser.command(engine::Command::commitText(engine::Text::Series, "From A Browser"));
        // The commands reach the widgets through the event loop. Closing before they arrive would
        // test the timing and not the rule.
        ASSERT_TRUE(test::waitWithEvents([&] { return w.edtSeries->text() == "From A Browser" && !w.ckeRP->isChecked(); }));
        // The browser first, then the window.
        browser.command(engine::Command::setSwitch(engine::Switch::Logging, true));
        // The window must have seen the browser's change first. On a box still unchecked,
        // setChecked(false) changes nothing and emits no signal, so the browser's value would
        // stand.
        ASSERT_TRUE(test::waitWithEvents([&] { return w.ckLogging->isChecked(); }));
        w.ckLogging->setChecked(false);
        w.close();
    }
    const util::IniFile back(dir + "/pitwire.ini");
    // Each default is the opposite of the expected value, so the keys must really be there. ByRank
    // ends on because the browser came last, Logging off because the window did.
    EXPECT_TRUE(back.readBool("frmiRacing", "ckByRank", false));
    EXPECT_FALSE(back.readBool("frmiRacing", "ckeRP", true));
    EXPECT_FALSE(back.readBool("frmiRacing", "ckLogging", true));
    EXPECT_EQ(back.readString("frmiRacing", "edtSeries", ""), "From A Browser");
    TfrmiRacing again(optionsIn(dir));
    EXPECT_FALSE(again.ckeRP->isChecked());
    EXPECT_TRUE(again.ckByRank->isChecked());
}
