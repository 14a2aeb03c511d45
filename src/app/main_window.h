#pragma once
// TfrmiRacing, the main window: a front end of the engine. It shows the engine's state
// (captions, grid, status bar, memos), turns its controls into engine commands, and keeps
// its own placement and control values in the settings file. It holds no timers, sockets
// or supervision: the engine runs those on its loop (engine/front_end.h), and what the
// engine tells the window reaches the window's thread (Qt's main thread, which never
// touches the model) through queued calls.
#include "app/labelled_edit.h"
#include "app/results_table.h"
#include "app/window_state.h"
#include "engine/front_end.h"
#include "util/clock.h"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace pitwire::app {

class DebugLog;

class TfrmiRacing : public QMainWindow, private engine::EngineObserver {
    Q_OBJECT
public:
    explicit TfrmiRacing(const engine::EngineOptions& options, const util::Clock& clock = util::systemClock(),
                         QWidget* parent = nullptr);
    ~TfrmiRacing() override;

    engine::FrontEnd& engine() { return *m_engine; }
    const engine::EngineOptions& options() const { return m_engine->options(); }

    // Controls, named as the settings file and the rest of the program know them.
    QFrame* Panel1 = nullptr;
    QPushButton* btnConnect = nullptr;
    QLabel *labTrack = nullptr, *labSession = nullptr, *labTOD = nullptr, *labElaspsedTime = nullptr,
           *labLaps = nullptr, *labWeather = nullptr, *labFlag = nullptr, *labFuelLevel = nullptr;
    ResultsTable* sgdResults = nullptr;
    QStatusBar* StatusBar = nullptr;
    QLabel* statusPanel[3] = {nullptr, nullptr, nullptr};
    QTabWidget* pgSettings = nullptr;
    QWidget *tabSettings = nullptr, *tabDebug = nullptr, *TabSheet1 = nullptr;
    QCheckBox *ckeRP = nullptr, *ckTelemetry = nullptr, *ckeRMON = nullptr, *ckUpdateSessionInfo = nullptr,
              *ckUpdateDisplays = nullptr, *ckByRank = nullptr, *ckLapDistance = nullptr, *ckLogging = nullptr,
              *ckOverRideTOD = nullptr, *ckReconnect = nullptr;
    // Options of Pitwire's own, stored in the settings file's section [Pitwire].
    QCheckBox *ckStandardRMonitor = nullptr, *ckUtf8 = nullptr;
    // The broker output: its switch ([Broker] Enabled) and its state.
    QCheckBox* ckBroker = nullptr;
    QLabel* labBroker = nullptr;
    // The browser console: its switch ([Console] Enabled), its state, and its settings.
    QCheckBox *ckConsole = nullptr, *ckOpenBrowser = nullptr;
    QLabel* labConsole = nullptr;
    QLineEdit *edtConsolePort = nullptr, *edtConsoleBind = nullptr, *edtViewerPasswordFile = nullptr,
              *edtOperatorPasswordFile = nullptr;
    QLineEdit *edtERP = nullptr, *edtTelemetry = nullptr, *edteRMON = nullptr, *edtSeries = nullptr;
    QLabel* labSeries = nullptr;
    QPushButton *btnResetConnection = nullptr, *btnRefresh = nullptr, *btnResetData = nullptr;
    QPlainTextEdit *mmoSettings = nullptr, *mmoDebug = nullptr;
    LabelledEdit *edtTrackLength = nullptr, *edtTimeLines = nullptr, *edtSFT = nullptr, *edtSFP = nullptr,
                 *edtPitIn = nullptr, *edtPitOut = nullptr, *edtPILapDistPct = nullptr, *edtPOLapDistPct = nullptr;
    QPushButton* btnResetTrack = nullptr;
    QTableWidget* StringGrid1 = nullptr;
    QMenu* PopupMenu = nullptr;
    QAction* mnuAutoSizeGrid = nullptr;
    // The engine's timer intervals as the settings file stores them.
    TimerSetting *tmrSessionInfo = nullptr, *tmrHeartBeat = nullptr, *tmrRefresh = nullptr;

    // Text of one grid cell (column, row), as the string grid addresses it.
    QString cellText(int col, int row) const;

    // Window events.
    void FormActivate();
    void FormClose();
    void mnuAutoSizeGridClick();

    // The Yes/No questions; a test may answer them.
    std::function<bool(const QString& text)> confirm;

    // The components the settings file stores, in creation order.
    std::vector<StoredComponent> storedComponents() const;
    WindowLook look;

    // Lines of the debug memo at start, and of the settings memo.
    static QStringList debugMemoOpening();
    // With standard or utf8, a line says the feeds' form or encoding in use.
    static QStringList settingsMemoLines(const std::vector<std::string>& addresses, bool standard = false,
                                         bool utf8 = false);

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void buildControls();
    void wireControls();
    // The stored window style and colours onto the window.
    void applyLook();
    engine::ControlValues controlValues() const;
    QCheckBox* switchBox(engine::Switch s) const { return m_switchBoxes[static_cast<size_t>(s)]; }
    QLineEdit* textEdit(engine::Text t) const { return m_textEdits[static_cast<size_t>(t)]; }
    void command(engine::Command c) {
        m_engine->command(std::move(c), [this](engine::Question q, std::function<void(bool)> answer) { ask(q, answer); });
    }
    void setCellText(int col, int row, const QString& text);

    // From the engine (its loop thread); each hands its copy to the window's thread.
    void stateChanged(const engine::EngineState& state) override;
    void controlsChanged(const engine::ControlValues& values) override;
    void debugLine(const std::string& line) override;
    void gridChanged(const std::vector<engine::GridCell>& cells) override;
    void autoSizeGrid() override;
    // A question a command of the window raised (on the engine loop).
    void ask(engine::Question q, std::function<void(bool yes)> answer);
    // The same, on the window's thread.
    void showState(const engine::EngineState& state);
    void showControls(const engine::ControlValues& values);
    void showSettingsMemo();
    std::vector<std::string> m_addresses;

    // The widget of each control of the table (nullptr: not a check box, or not an edit).
    std::array<QCheckBox*, engine::kSwitchCount> m_switchBoxes{};
    std::array<QLineEdit*, engine::kTextCount> m_textEdits{};
    std::array<LabelledEdit*, engine::kTextCount> m_trackEdits{};
    std::array<TimerSetting*, engine::kTimerCount> m_timerSettings{};
    std::unique_ptr<engine::FrontEnd> m_engine;
    DebugLog* m_debugLog = nullptr;
    bool m_closed = false;
    bool m_activatedOnce = false;
    // The numbers the settings file gives, which the window has no control for.
    std::array<int32_t, engine::kNumberCount> m_numbers = engine::ControlValues{}.numbers;
};

} // namespace pitwire::app
