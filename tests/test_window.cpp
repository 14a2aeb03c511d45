// The main window on the offscreen platform, as a front end of the engine: its controls
// and defaults, the start-up files, the memos, and the round trips between its controls
// and the engine (a click becomes a command, the engine's state becomes captions).
#include "app/grid_fit.h"
#include "app/main_window.h"
#include "app/results_table.h"
#include "qt_helpers.h"
#include "util/korrin_utils.h"

#include <boost/asio.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace pitwire;
using app::TfrmiRacing;

namespace {
// What the results table shows in its header row and row header.
struct ResultsTableProbe {
    app::ResultsTable& t;
    bool titlesAreHeaders() const { return t.horizontalHeader()->isVisible() && t.verticalHeader()->isVisible(); }
    QString headerText(int gridCol) const { return t.horizontalHeaderItem(gridCol - 1)->text(); }
    QString rowHeaderText(int gridRow) const { return t.verticalHeaderItem(gridRow - 1)->text(); }
};

engine::EngineOptions optionsIn(const std::string& dir) {
    engine::EngineOptions o;
    o.programPath = dir + "/pitwire";
    o.blockName = "pitwire_test_window_" + std::to_string(::getpid());
    o.autoStart = false;
    return o;
}

void quietPorts(const std::string& dir) {
    std::ofstream(dir + "/pitwire.ini") << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
}
} // namespace

TEST(Window, FirstStartDefaults) {
    const std::string dir = test::freshDir("window_defaults");
    TfrmiRacing w(optionsIn(dir));
    EXPECT_EQ(w.objectName(), "frmiRacing");
    EXPECT_EQ(w.windowTitle(), "Pitwire");
    EXPECT_EQ(w.options().settingsPath, dir + "/pitwire.ini");
    EXPECT_EQ(test::engineOf(w).refreshInterval(), 8);

    struct Check {
        const char* name;
        const char* caption;
        bool checked;
    } checks[] = {{"ckeRP", "eRP", true},
                  {"ckTelemetry", "+ Telemetry", true},
                  {"ckeRMON", "rOVUR", true},
                  {"ckUpdateSessionInfo", "Update Session Info", true},
                  {"ckUpdateDisplays", "Update Scoreboard", true},
                  {"ckByRank", "By Rank", true},
                  {"ckLapDistance", "Lap Distance", false},
                  {"ckLogging", "Logging", false},
                  {"ckOverRideTOD", "Override TOD", false},
                  {"ckReconnect", "Reconnect to iRacing", false}};
    for (const Check& c : checks) {
        auto* box = w.findChild<QCheckBox*>(c.name);
        ASSERT_NE(box, nullptr) << c.name;
        EXPECT_EQ(box->text().toStdString(), c.caption) << c.name;
        EXPECT_EQ(box->isChecked(), c.checked) << c.name;
    }
    struct Text {
        const char* name;
        const char* text;
    } edits[] = {{"edtERP", "50005"}, {"edtTelemetry", "50006"}, {"edteRMON", "50002"}};
    for (const Text& e : edits) EXPECT_EQ(w.findChild<QLineEdit*>(e.name)->text().toStdString(), e.text) << e.name;
    EXPECT_FALSE(w.edtSeries->text().isEmpty());
    Text track[] = {{"edtTrackLength", "1.0"}, {"edtTimeLines", "6"}, {"edtSFT", "SFT"},
                    {"edtSFP", "SFP"},         {"edtPitIn", "PI"},    {"edtPitOut", "PO"},
                    {"edtPILapDistPct", "0.9"}, {"edtPOLapDistPct", "0.1"}};
    for (const Text& e : track) EXPECT_EQ(w.findChild<app::LabelledEdit*>(e.name)->text().toStdString(), e.text) << e.name;
    EXPECT_EQ(w.edtTimeLines->label()->text(), "# Timelines");
    EXPECT_EQ(w.edtPILapDistPct->label()->text(), "LapDistPct");
    Text buttons[] = {{"btnConnect", "Start"}, {"btnResetConnection", "Reset Connection"}, {"btnRefresh", "Send Refresh"},
                      {"btnResetData", "Reset Data"}, {"btnResetTrack", "Reset Sections"}};
    for (const Text& b : buttons) EXPECT_EQ(w.findChild<QPushButton*>(b.name)->text().toStdString(), b.text) << b.name;
    Text labels[] = {{"labTrack", "Track"}, {"labSession", "Session Information"}, {"labTOD", "TOD"},
                     {"labElaspsedTime", "ElapsedTime"}, {"labLaps", "Laps"}, {"labWeather", "Weather"},
                     {"labFlag", "Flag"}, {"labFuelLevel", "FUEL LEVEL"}, {"labSeries", "Series"}};
    for (const Text& l : labels) EXPECT_EQ(w.findChild<QLabel*>(l.name)->text().toStdString(), l.text) << l.name;
    EXPECT_EQ(w.labFuelLevel->font().pixelSize(), 21);

    EXPECT_EQ(w.pgSettings->count(), 3);
    EXPECT_EQ(w.pgSettings->tabText(0), "Settings");
    EXPECT_EQ(w.pgSettings->tabText(1), "Debug Messages");
    EXPECT_EQ(w.pgSettings->tabText(2), "Track");
    EXPECT_EQ(w.pgSettings->currentIndex(), 0);
    EXPECT_EQ(w.statusPanel[0]->text(), "0");
    EXPECT_EQ(w.statusPanel[1]->text(), "0");
    EXPECT_EQ(w.statusPanel[2]->text(), "");
    EXPECT_EQ(w.mnuAutoSizeGrid->text(), "AutoSize Grid");
    EXPECT_TRUE(w.mnuAutoSizeGrid->isCheckable());
    EXPECT_FALSE(w.mnuAutoSizeGrid->isChecked());
    EXPECT_EQ(w.tmrSessionInfo->interval(), 100);
    EXPECT_EQ(w.tmrHeartBeat->interval(), 1000);
    EXPECT_EQ(w.tmrRefresh->interval(), 30000);

    // The engine opens the three listeners on their default ports and creates the logs
    // folder. (This test runs alone: the other tests' ephemeral ports include these.) A
    // default port that another program holds (a Pitwire running beside the tests, another
    // checkout's tests) is said as such, on that port: the default is what is checked.
    const int defaults[3] = {50005, 50002, 50006};
    const auto debugText = [&] {
        std::string lines;
        for (const auto& l : w.engine().debugLines()) lines += l + "\n";
        return lines;
    };
    const auto inUse = [&](int i) {
        return debugText().find("cannot listen on port " + std::to_string(defaults[i]) + " (port in use)") != std::string::npos;
    };
    const auto opened = [&](const engine::EngineState& st, int i) { return st.listening[i] || inUse(i); };
    ASSERT_TRUE(test::waitWithEvents([&] {
        const engine::EngineState st = test::engineOf(w).state();
        return opened(st, 0) && opened(st, 1) && opened(st, 2);
    })) << [&] {
        const engine::EngineState st = test::engineOf(w).state();
        std::string why;
        for (int i = 0; i < 3; ++i) why += std::to_string(st.listening[i]) + " " + st.offBecause[i] + "; ";
        return why;
    }() << debugText();
    const engine::EngineState s = test::engineOf(w).state();
    for (int i = 0; i < 3; ++i) {
        if (s.listening[i]) EXPECT_EQ(s.port[i], defaults[i]) << i;
        else EXPECT_TRUE(inUse(i)) << i;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/logfiles"));

    // Grid: 25 columns, 64 rows, the header row.
    EXPECT_EQ(w.sgdResults->gridColumns(), 25);
    EXPECT_EQ(w.sgdResults->gridRows(), 64);
    const char* headers[] = {"P",       "Nr",    "Driver", "Lap",    "LapTime",      "FL",       "FastTime",
                             "Elapsed", "P2P",   "RPM",    "Speed",  "Gear",         "Steer",    "In Pit",
                             "Elapsed@Line", "Est@Line", "Status", "EstTime", "TimeLine", "LapDistance", "liveBL",
                             "liveLTime", "liveBTime", "liveBL"};
    ASSERT_TRUE(test::waitWithEvents([&] { return w.cellText(23, 0) == "liveBL"; }));
    for (int c = 0; c < 24; ++c) EXPECT_EQ(w.cellText(c, 0).toStdString(), headers[c]) << c;
    EXPECT_EQ(w.cellText(24, 0), "");

    // Memos: the engine's lines above the opening (newest first), the first of them saying
    // that no settings file was there.
    ASSERT_TRUE(test::waitWithEvents([&] { return w.mmoDebug->toPlainText().contains("No settings file at "); }));
    const QStringList debugLines = w.mmoDebug->toPlainText().split('\n');
    ASSERT_GE(debugLines.size(), 7);
    const qsizetype opening = debugLines.size() - 6;
    EXPECT_EQ(debugLines[opening + 1], "Generates eRP (MLP+RP) and rOVUR (RMON+linecrossings) messages.");
    EXPECT_EQ(debugLines[opening + 5], "Use at your own risk. ");
    const auto addrs = app::GetLocalIPAddresses();
    const QStringList settings = w.mmoSettings->toPlainText().split('\n');
    ASSERT_EQ(settings.size(), 5 + static_cast<int>(addrs.size()));
    EXPECT_EQ(settings[0], "Pitwire for Scoreloom.");
    EXPECT_EQ(settings[3], "");
    EXPECT_EQ(settings[4], addrs.size() <= 1 ? "Local IP Address:" : "Local IP Addresses:");
    for (size_t i = 0; i < addrs.size(); ++i) EXPECT_EQ(settings[5 + static_cast<int>(i)].toStdString(), addrs[i]);
}

TEST(Window, MemoTexts) {
    EXPECT_EQ(TfrmiRacing::settingsMemoLines({}).at(4), "Local IP Address:");
    EXPECT_EQ(TfrmiRacing::settingsMemoLines({"10.0.0.5"}).mid(4), (QStringList{"Local IP Address:", "10.0.0.5"}));
    EXPECT_EQ(TfrmiRacing::settingsMemoLines({"10.0.0.5", "192.168.1.2"}).mid(4),
              (QStringList{"Local IP Addresses:", "10.0.0.5", "192.168.1.2"}));
}

// The controls reach the engine and the engine's state and corrections reach the controls.
TEST(Window, ControlsAndEngineStayInStep) {
    const std::string dir = test::freshDir("window_wiring");
    quietPorts(dir);
    util::ManualClock clock(util::encodeDate(2021, 3, 3) + util::encodeTime(9, 5, 7, 0));
    engine::EngineOptions o = optionsIn(dir);
    o.autoStart = true; // activations start a stopped input (this window is never shown)
    TfrmiRacing w(o, clock);
    model::ScoringModel& model = test::engineOf(w).scoringModel();
    int questions = 0;
    w.confirm = [&](const QString& text) {
        ++questions;
        EXPECT_EQ(text, "Disconnected. Disable autoreconnect?");
        EXPECT_FALSE(w.ckReconnect->isChecked()); // cleared while the question is open
        return false;
    };
    // The first activation (the window shown) starts the input: the caption, the disabled
    // "# Timelines" box.
    {
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(&w, &activate);
    }
    ASSERT_TRUE(test::waitWithEvents([&] { return w.btnConnect->text() == "Abort"; }));
    EXPECT_FALSE(w.edtTimeLines->isEnabled());
    // Stop with Reconnect on: the question; No turns it back on. Focus then returns to the
    // window from the program's own dialog, which starts the stopped input again.
    w.ckReconnect->setChecked(true);
    test::pump(20);
    w.btnConnect->click();
    ASSERT_TRUE(test::waitWithEvents([&] { return questions == 1 && w.ckReconnect->isChecked(); }));
    ASSERT_TRUE(test::waitWithEvents([&] { return test::engineOf(w).state().inputRunning; }));
    // Stop again without Reconnect: switching to another program and back (the window
    // activated again) does not undo it.
    w.ckReconnect->setChecked(false);
    test::pump(20);
    w.btnConnect->click();
    ASSERT_TRUE(test::waitWithEvents([&] { return w.btnConnect->text() == "Start"; }));
    EXPECT_TRUE(w.edtTimeLines->isEnabled());
    for (int i = 0; i < 2; ++i) {
        QEvent deactivate(QEvent::WindowDeactivate), activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(&w, &deactivate);
        QCoreApplication::sendEvent(&w, &activate);
    }
    test::pump(100);
    EXPECT_FALSE(test::engineOf(w).state().inputRunning);
    EXPECT_EQ(w.btnConnect->text(), "Start");
    // The track boxes: the engine's corrections come back.
    w.edtTimeLines->setText("4");
    w.edtPILapDistPct->setText("x");
    w.btnResetTrack->click();
    ASSERT_TRUE(test::waitWithEvents([&] { return w.edtPILapDistPct->text() == "0.90"; }));
    {
        std::lock_guard<std::mutex> g(model.lock);
        EXPECT_EQ(model.track.TimeLines.size(), 4u);
    }
    // Debug lines, newest first, stamped by the engine's clock.
    test::engineOf(w).debug("first");
    test::engineOf(w).debug("second");
    ASSERT_TRUE(test::waitWithEvents([&] { return w.mmoDebug->toPlainText().startsWith("9:05:07 second\n9:05:07 first\n"); }));
    // Reset Data asks; No sends nothing.
    QString asked;
    w.confirm = [&](const QString& q) {
        asked = q;
        return false;
    };
    w.btnResetData->click();
    ASSERT_TRUE(test::waitWithEvents([&] { return !asked.isEmpty(); }));
    EXPECT_TRUE(asked.startsWith("WARNING: Send Reset Session to all clients?"));
}

TEST(Window, AutoSizeGridFitsColumns) {
    const std::string dir = test::freshDir("window_autosize");
    quietPorts(dir);
    TfrmiRacing w(optionsIn(dir));
    ASSERT_TRUE(test::waitWithEvents([&] { return w.cellText(2, 0) == "Driver"; }));
    // Column fitting: a column without text shrinks to the margin.
    w.sgdResults->setGridColumnWidth(24, 64);
    w.mnuAutoSizeGrid->trigger();
    EXPECT_TRUE(w.mnuAutoSizeGrid->isChecked());
    EXPECT_EQ(w.sgdResults->gridColumnWidth(24), 10);
    EXPECT_GT(w.sgdResults->gridColumnWidth(2), 10);
    ASSERT_TRUE(test::waitWithEvents([&] { return test::engineOf(w).call([&] { return test::engineOf(w).controls().on(engine::Switch::AutoSizeGrid); }); }));
}

// The titles and the position column stay in view while the grid scrolls, the columns can
// be dragged wider, and a long text is clipped in its cell rather than cut with "...".
TEST(Window, GridKeepsItsTitlesAndFirstColumnInView) {
    const std::string dir = test::freshDir("window_grid");
    quietPorts(dir);
    TfrmiRacing w(optionsIn(dir));
    model::ScoringModel& model = test::engineOf(w).scoringModel();
    w.resize(600, 400);
    w.show();
    ASSERT_TRUE(test::waitWithEvents([&] { return w.cellText(2, 0) == "Driver"; }));
    ResultsTableProbe probe{*w.sgdResults};
    EXPECT_TRUE(probe.titlesAreHeaders());
    EXPECT_EQ(probe.headerText(1), "Nr");
    EXPECT_EQ(w.cellText(0, 0), "P");
    // Rows and columns of cars: column 0 is the row header.
    test::engineOf(w).call([&] {
        std::lock_guard<std::mutex> g(model.lock);
        model.cars.resize(40);
        for (int i = 0; i < 40; ++i) {
            model.cars[static_cast<size_t>(i)].CarIDX = i;
            model.cars[static_cast<size_t>(i)].Position = i + 1;
            model.cars[static_cast<size_t>(i)].CarNumber = std::to_string(i + 1);
            model.cars[static_cast<size_t>(i)].UserName = "Priya Ramaswamy-Whitfield " + std::to_string(i);
        }
        return 0;
    });
    test::engineOf(w).call([&] {
        test::engineOf(w).refreshGrid();
        return 0;
    });
    ASSERT_TRUE(test::waitWithEvents([&] { return w.cellText(1, 40) == "40"; }));
    EXPECT_EQ(probe.rowHeaderText(40), w.cellText(0, 40));
    EXPECT_FALSE(w.cellText(0, 40).isEmpty());
    // Scrolled to the far bottom right, the titles and the position column are still shown.
    w.sgdResults->verticalScrollBar()->setValue(w.sgdResults->verticalScrollBar()->maximum());
    w.sgdResults->horizontalScrollBar()->setValue(w.sgdResults->horizontalScrollBar()->maximum());
    test::pump(20);
    EXPECT_TRUE(w.sgdResults->horizontalHeader()->isVisible());
    EXPECT_TRUE(w.sgdResults->verticalHeader()->isVisible());
    EXPECT_GT(w.sgdResults->verticalScrollBar()->value(), 0);
    EXPECT_EQ(w.sgdResults->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
    EXPECT_EQ(w.sgdResults->textElideMode(), Qt::ElideNone);
}

// The grid's own cell painting (texts laid out once and kept) draws every cell exactly as
// the style's delegate does: texts narrow and too wide for their cells, digits, accents, a
// selected cell and the focused one, in the default font and colour and in a large bold one of another colour.
TEST(Window, GridCellsPaintAsTheStyleDoes) {
    app::ResultsTable t(6, 8);
    t.resize(420, 200);
    t.setGridColumnWidth(2, 30);
    const QStringList texts{"1", "Priya Ramaswamy-Whitfield", "1:23.456", "Zoë Åkesson", "In Pit", "-0.5", "PC"};
    for (int row = 1; row < 8; ++row)
        for (int col = 1; col < 6; ++col) t.setCell(col, row, texts[(row * 3 + col) % texts.size()]);
    t.show();
    t.setCurrentCell(2, 3);
    t.setFocus();
    const auto bothWays = [&] {
        QCoreApplication::processEvents();
        const QImage own = t.grab().toImage();
        QAbstractItemDelegate* mine = t.itemDelegate();
        QStyledItemDelegate plain;
        t.setItemDelegate(&plain);
        const QImage style = t.grab().toImage();
        t.setItemDelegate(mine);
        return std::pair{own, style};
    };
    const auto [own, style] = bothWays();
    EXPECT_EQ(own, style);
    QFont big = t.font();
    big.setPointSize(14);
    big.setBold(true);
    t.setFont(big);
    QPalette coloured = t.palette();
    coloured.setColor(QPalette::Text, QColor(0, 160, 0));
    t.setPalette(coloured);
    t.setCell(1, 1, "Ñandú 42");
    const auto [ownBig, styleBig] = bothWays();
    EXPECT_EQ(ownBig, styleBig);
    EXPECT_NE(own, ownBig);
}

// The stored window style and colours are applied: FormStyle 3 keeps the window on top,
// Color and FontColor are its background and text, the font is its font.
TEST(Window, StoredAppearanceIsApplied) {
    const std::string dir = test::freshDir("window_look");
    std::ofstream(dir + "/pitwire.ini") << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n"
                                        << "FormStyle=3\r\nColor=255\r\nFontColor=65280\r\nFontName=Courier\r\n"
                                        << "FontSize=12\r\nFontStyle=1\r\n";
    TfrmiRacing w(optionsIn(dir));
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(w.palette().color(QPalette::Window), QColor(255, 0, 0));
    EXPECT_EQ(w.palette().color(QPalette::WindowText), QColor(0, 255, 0));
    EXPECT_EQ(w.font().family(), "Courier");
    EXPECT_TRUE(w.font().bold());
    // System colours (negative) keep the platform's own.
    const std::string plain = test::freshDir("window_look_plain");
    quietPorts(plain);
    TfrmiRacing p(optionsIn(plain));
    EXPECT_FALSE(p.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(p.palette().color(QPalette::Window), QApplication::palette().color(QPalette::Window));
}

namespace {
class FakeGrid : public app::SizableGrid {
public:
    std::vector<int> widths{64, 0, 64};
    std::vector<std::vector<int>> textWidths{{30, 50}, {99, 99}, {0, 0}};
    int columnCount() const override { return 3; }
    int rowCount() const override { return 2; }
    int columnWidth(int c) const override { return widths[static_cast<size_t>(c)]; }
    void setColumnWidth(int c, int w) override { widths[static_cast<size_t>(c)] = w; }
    int cellTextWidth(int c, int r) const override { return textWidths[static_cast<size_t>(c)][static_cast<size_t>(r)]; }
};
} // namespace

TEST(AutoSizeGridColumns, FitsVisibleColumns) {
    FakeGrid g;
    app::AutoSizeGridColumns(g, 10, true);
    EXPECT_EQ(g.widths, (std::vector<int>{60, 0, 10})); // hidden column stays hidden; empty column shrinks
    FakeGrid grow;
    app::AutoSizeGridColumns(grow, 10, false);
    EXPECT_EQ(grow.widths, (std::vector<int>{64, 0, 64}));
}
