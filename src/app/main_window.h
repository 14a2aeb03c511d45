#pragma once
// TfrmiRacing, the main window: it owns the controls, the timers and the feed listeners,
// and wires their events to the modules that hold the behaviour.
#include "app/app_options.h"
#include "app/labelled_edit.h"
#include "app/window_state.h"
#include "feeds/feed_listener.h"
#include "feeds/senders.h"
#include "session/results_grid.h"
#include "session/session_extract.h"
#include "session/status_monitor.h"
#include "model/scoring_model.h"
#include "telemetry/block_source.h"
#include "telemetry/input_thread.h"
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
#include <QTimer>

#include <memory>
#include <vector>

namespace pitwire::app {

class DebugLog;
class FeedControl;
class InputControl;

class TfrmiRacing : public QMainWindow {
    Q_OBJECT
public:
    explicit TfrmiRacing(const AppOptions& options, model::ScoringModel& model = model::programModel(),
                         const util::Clock& clock = util::systemClock(), QWidget* parent = nullptr);
    ~TfrmiRacing() override;

    // Inserts a time-stamped line at the top of the debug memo; callable from any thread.
    void debug(const std::string& message);

    const AppOptions& options() const { return m_options; }
    model::ScoringModel& scoringModel() { return m_model; }
    const util::Clock& clock() const { return m_clock; }
    InputControl& input() { return *m_input; }
    FeedControl& feedControl() { return *m_feeds; }
    // The running input thread, or nullptr while the input is stopped.
    telemetry::TiRacingInputThread* InputThread() const;
    // A source of the block the options name (live shared memory or an image file).
    std::shared_ptr<telemetry::BlockSource> makeBlockSource() const;

    // Fields of the window that outlive a handler.
    int32_t refreshinterval = 8;      // sampling interval of the input thread, ms
    int32_t lastupdatecount = 0;      // update counter of the last session text parsed
    int32_t yamlsamples = 0;          // session texts parsed since SampleStartTime
    util::TDateTime SampleStartTime = 0;

    // Controls, named as the settings file and the rest of the program know them.
    QFrame* Panel1 = nullptr;
    QPushButton* btnConnect = nullptr;
    QLabel *labTrack = nullptr, *labSession = nullptr, *labTOD = nullptr, *labElaspsedTime = nullptr,
           *labLaps = nullptr, *labWeather = nullptr, *labFlag = nullptr, *labFuelLevel = nullptr;
    QTableWidget* sgdResults = nullptr;
    QStatusBar* StatusBar = nullptr;
    QLabel* statusPanel[3] = {nullptr, nullptr, nullptr};
    QTabWidget* pgSettings = nullptr;
    QWidget *tabSettings = nullptr, *tabDebug = nullptr, *TabSheet1 = nullptr;
    QCheckBox *ckeRP = nullptr, *ckTelemetry = nullptr, *ckeRMON = nullptr, *ckUpdateSessionInfo = nullptr,
              *ckUpdateDisplays = nullptr, *ckByRank = nullptr, *ckLapDistance = nullptr, *ckLogging = nullptr,
              *ckOverRideTOD = nullptr, *ckReconnect = nullptr;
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
    QTimer *tmrSessionInfo = nullptr, *tmrHeartBeat = nullptr, *tmrRefresh = nullptr;
    feeds::FeedListener *eRPServer = nullptr, *rOVURServer = nullptr, *TelemetryServer = nullptr;

    // Opens or closes a feed's listener from its switch and port; a port that cannot be
    // opened clears the switch and says why in the debug memo.
    void ToggleListener(feeds::FeedListener& listener, QCheckBox* feedSwitch, QLineEdit* portEdit);
    void toggleeRP();
    void toggleeRMON();
    void toggleTelemetryServer();

    // Text of one grid cell (column, row), as the string grid addresses it.
    QString cellText(int col, int row) const;
    void setCellText(int col, int row, const QString& text);

    // Input control (main thread).
    void connectToiRacing(QObject* sender);
    void ResetConnection(QObject* sender);
    // Rebuilds the timing lines and sections from the Track tab and the track length.
    void updateTrackConfiguration(QObject* sender);
    // The same for a caller that holds the model lock already.
    void updateTrackConfigurationLocked();
    void btnResetTrackClick();
    void ckLoggingClick();
    // Empties the car rows of the results grid.
    void clearResultRows();
    // Releases the status monitor's view of the block.
    void releaseMonitorView();

    // The session status monitor's tick (tmrSessionInfo).
    void updateSessionInfo();
    // Reads a session-information text into the model; the caller holds the model lock.
    void parseSessionInfo(const std::string& text);
    int32_t getClassIndex(const std::string& name);
    // The results grid from the model (model lock held by the caller for the texts).
    void refreshGrid();
    void ckByRankClick();
    void mnuAutoSizeGridClick();
    const session::ResultsGrid& resultsGrid() const { return m_grid; }

    // Feed records of the session side (model lock held by the caller).
    void sendPosition(int32_t carIdx);
    void sendCompetitor(int32_t carIdx);
    void sendClasses();

    // The greeting to the eRP and telemetry feeds (model lock held by the caller).
    void SendGreeting();
    void sendTelemetry(int32_t carIdx);
    // Heartbeat, refresh and reset (main thread).
    void SendHeartBeat();
    void sendRefresh(QObject* sender);
    void ResetData();
    feeds::FeedSenders& senders() { return *m_senders; }
    const feeds::FeedSwitches& feedSwitches() const { return m_switches; }

    // Input thread events; both run with the model lock held.
    void sendLineCrossing(int32_t carIDX);
    void sendNewSession();

    // Window events.
    void FormCreate();
    void FormActivate();
    void FormClose();
    void StatusBarDblClick();

    // The components the settings file stores, in creation order.
    std::vector<StoredComponent> storedComponents() const;
    WindowLook look;

    // Lines of the debug memo at start, and of the settings memo.
    static QStringList debugMemoOpening();
    static QStringList settingsMemoLines(const std::vector<std::string>& addresses);

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void buildControls();
    void writeGridHeader();
    void applyGridChanges(const std::vector<session::ResultsGrid::Cell>& changed);

    AppOptions m_options;
    model::ScoringModel& m_model;
    const util::Clock& m_clock;
    DebugLog* m_debugLog = nullptr;
    InputControl* m_input = nullptr;
    FeedControl* m_feeds = nullptr;
    std::unique_ptr<session::SessionTextSource> m_monitorSource;
    std::unique_ptr<session::ExtractHooks> m_extractHooks;
    std::unique_ptr<session::SessionExtractor> m_extractor;
    session::ResultsGrid m_grid;
    feeds::FeedSwitches m_switches;
    std::unique_ptr<feeds::FeedSenders> m_senders;
    bool m_closed = false;
};

} // namespace pitwire::app
