#include "app/main_window.h"

#include "app/debug_log.h"
#include "app/feed_control.h"
#include "app/input_control.h"
#include "track/timelines.h"
#include "util/ini_file.h"
#include "util/datetime_format.h"
#include "util/korrin_utils.h"
#include "util/strings.h"

#include <QCloseEvent>
#include <QEvent>

#include <filesystem>
#include <iostream>

namespace pitwire::app {

namespace {
// The parse's calls into the window: records, the timing-line rebuild, the track length box.
class WindowExtractHooks final : public session::ExtractHooks {
public:
    explicit WindowExtractHooks(TfrmiRacing& w) : m_w(w) {}
    void sendPosition(int32_t c) override { m_w.sendPosition(c); }
    void sendCompetitor(int32_t c) override { m_w.sendCompetitor(c); }
    void sendClasses() override { m_w.sendClasses(); }
    void updateTrackConfiguration() override { m_w.updateTrackConfigurationLocked(); }
    void showTrackLength(const std::string& t) override { m_w.edtTrackLength->setText(QString::fromStdString(t)); }
    void debug(const std::string& line) override { m_w.debug(line); }

private:
    TfrmiRacing& m_w;
};

// The results grid as column fitting sees it.
class GridSizer final : public util::SizableGrid {
public:
    explicit GridSizer(QTableWidget& g) : m_g(g) {}
    int columnCount() const override { return m_g.columnCount(); }
    int rowCount() const override { return m_g.rowCount(); }
    int columnWidth(int c) const override { return m_g.isColumnHidden(c) ? 0 : m_g.columnWidth(c); }
    void setColumnWidth(int c, int w) override { m_g.setColumnWidth(c, w); }
    int cellTextWidth(int c, int r) const override {
        const QTableWidgetItem* item = m_g.item(r, c);
        return item ? m_g.fontMetrics().horizontalAdvance(item->text()) : 0;
    }

private:
    QTableWidget& m_g;
};
} // namespace

TfrmiRacing::TfrmiRacing(const AppOptions& options, model::ScoringModel& model, const util::Clock& clock,
                         QWidget* parent)
    : QMainWindow(parent), m_options(withDefaults(options)), m_model(model), m_clock(clock) {
    buildControls();
    mmoDebug->setPlainText(debugMemoOpening().join("\n"));
    m_debugLog = new DebugLog(mmoDebug, m_clock, m_options.headless, this);
    m_input = new InputControl(*this);
    m_monitorSource = std::make_unique<session::SessionTextSource>(makeBlockSource());
    m_extractHooks = std::make_unique<WindowExtractHooks>(*this);
    m_extractor = std::make_unique<session::SessionExtractor>(m_model, *m_extractHooks, m_clock);
    connect(tmrSessionInfo, &QTimer::timeout, this, [this] { updateSessionInfo(); });
    connect(ckByRank, &QCheckBox::clicked, this, [this] { ckByRankClick(); });
    connect(mnuAutoSizeGrid, &QAction::triggered, this, [this] { mnuAutoSizeGridClick(); });
    eRPServer = new feeds::FeedListener("eRP", "Scoreloom Pitwire eRP Data Feed", this);
    rOVURServer = new feeds::FeedListener("rOVUR", "Scoreloom Pitwire rOVUR Data Feed", this);
    TelemetryServer = new feeds::FeedListener("Telemetry", "Scoreloom Pitwire Telemetry data feed", this);
    for (feeds::FeedListener* l : {eRPServer, rOVURServer, TelemetryServer})
        l->debug = [this](const std::string& line) { debug(line); };
    m_senders = std::make_unique<feeds::FeedSenders>(
        m_model, m_switches, feeds::FeedSinks{eRPServer, rOVURServer, TelemetryServer}, m_clock);
    {
        const std::string self = util::currentExecutablePath();
        m_senders->setProgramInfo(util::GetFileVersionString(self),
                                  util::formatDateTime("mmmm d, yyyy, h:nn:ss", util::GetFileModifiedTime(self, m_clock)));
    }
    // The switches as the input thread reads them.
    connect(ckeRP, &QCheckBox::toggled, this, [this](bool on) { m_switches.erp = on; });
    connect(ckeRMON, &QCheckBox::toggled, this, [this](bool on) { m_switches.rovur = on; });
    connect(ckTelemetry, &QCheckBox::toggled, this, [this](bool on) { m_switches.telemetry = on; });
    m_feeds = new FeedControl(*this);
    eRPServer->onClientConnect = [this] { sendRefresh(nullptr); };
    TelemetryServer->onClientConnect = [this] { sendRefresh(nullptr); };
    rOVURServer->onClientConnect = [this] { sendRefresh(nullptr); };
    connect(tmrHeartBeat, &QTimer::timeout, this, [this] { SendHeartBeat(); });
    connect(tmrRefresh, &QTimer::timeout, this, [this] { sendRefresh(tmrRefresh); });
    connect(btnRefresh, &QPushButton::clicked, this, [this] { sendRefresh(btnRefresh); });
    connect(btnResetData, &QPushButton::clicked, this, [this] { ResetData(); });
    connect(ckeRP, &QCheckBox::clicked, this, [this] { toggleeRP(); });
    connect(ckeRMON, &QCheckBox::clicked, this, [this] { toggleeRMON(); });
    connect(ckTelemetry, &QCheckBox::clicked, this, [this] { toggleTelemetryServer(); });
    connect(btnConnect, &QPushButton::clicked, this, [this] { connectToiRacing(btnConnect); });
    connect(btnResetConnection, &QPushButton::clicked, this, [this] { ResetConnection(btnResetConnection); });
    connect(btnResetTrack, &QPushButton::clicked, this, [this] { btnResetTrackClick(); });
    connect(ckLogging, &QCheckBox::clicked, this, [this] { ckLoggingClick(); });
    connect(edtPILapDistPct->edit(), &FocusLineEdit::focusLeft, this,
            [this] { updateTrackConfiguration(edtPILapDistPct); });
    FormCreate();
}

TfrmiRacing::~TfrmiRacing() { FormClose(); }

void TfrmiRacing::debug(const std::string& message) { m_debugLog->post(message); }

QStringList TfrmiRacing::debugMemoOpening() {
    return {"Pitwire: iRacing telemetry to Scoreloom timing and scoring",
            "Generates eRP (MLP+RP) and rOVUR (RMON+linecrossings) messages.",
            "Contact: support@scoreloom.example",
            "Copyright (c) 2020 Scoreloom.",
            "All rights reserved.",
            "Use at your own risk. "};
}

QStringList TfrmiRacing::settingsMemoLines(const std::vector<std::string>& addresses) {
    QStringList lines{"Pitwire for Scoreloom.", "Copyright (c) 2020 Scoreloom. All rights reserved.",
                      "Contact: support@scoreloom.example", "",
                      addresses.size() <= 1 ? "Local IP Address:" : "Local IP Addresses:"};
    for (const std::string& a : addresses) lines << QString::fromStdString(a);
    return lines;
}

std::vector<StoredComponent> TfrmiRacing::storedComponents() const {
    using K = ComponentKind;
    return {{"StatusBar", K::NotStored, StatusBar},
            {"Panel1", K::Panel, Panel1},
            {"btnConnect", K::NotStored, btnConnect},
            {"sgdResults", K::StringGrid, sgdResults},
            {"pgSettings", K::NotStored, pgSettings},
            {"ckLogging", K::CheckBox, ckLogging},
            {"ckUpdateDisplays", K::CheckBox, ckUpdateDisplays},
            {"ckByRank", K::CheckBox, ckByRank},
            {"edtERP", K::Edit, edtERP},
            {"ckeRP", K::CheckBox, ckeRP},
            {"ckeRMON", K::CheckBox, ckeRMON},
            {"edteRMON", K::Edit, edteRMON},
            {"ckLapDistance", K::CheckBox, ckLapDistance},
            {"ckOverRideTOD", K::CheckBox, ckOverRideTOD},
            {"ckUpdateSessionInfo", K::CheckBox, ckUpdateSessionInfo},
            {"ckReconnect", K::CheckBox, ckReconnect},
            {"ckTelemetry", K::CheckBox, ckTelemetry},
            {"edtTelemetry", K::Edit, edtTelemetry},
            {"edtSeries", K::Edit, edtSeries},
            {"edtSFT", K::LabelledEdit, edtSFT},
            {"edtSFP", K::LabelledEdit, edtSFP},
            {"edtPitIn", K::LabelledEdit, edtPitIn},
            {"edtPitOut", K::LabelledEdit, edtPitOut},
            {"edtPILapDistPct", K::LabelledEdit, edtPILapDistPct},
            {"edtPOLapDistPct", K::LabelledEdit, edtPOLapDistPct},
            {"edtTrackLength", K::LabelledEdit, edtTrackLength},
            {"edtTimeLines", K::LabelledEdit, edtTimeLines},
            {"StringGrid1", K::StringGrid, StringGrid1},
            {"tmrSessionInfo", K::Timer, tmrSessionInfo},
            {"tmrHeartBeat", K::Timer, tmrHeartBeat},
            {"tmrRefresh", K::Timer, tmrRefresh},
            {"PopupMenu", K::PopupMenu, PopupMenu},
            {"mnuAutoSizeGrid", K::MenuItem, mnuAutoSizeGrid}};
}

void TfrmiRacing::FormCreate() {
    // Settings file: window state and the sampling interval, which is read and never written.
    util::IniFile ini(m_options.settingsPath);
    LoadFormState(*this, storedComponents(), look, ini, true, false);
    std::error_code ec;
    std::filesystem::create_directories(m_options.logsDir, ec); // a failure shows where logs are written
    refreshinterval = ini.readInteger("iRacingSDK", "RefreshInterval", 8);
    if (refreshinterval < 1) refreshinterval = 1;
    tmrSessionInfo->stop();
    lastupdatecount = 0;
    writeGridHeader();
    lastupdatecount = 0;
    m_switches.erp = ckeRP->isChecked();
    m_switches.rovur = ckeRMON->isChecked();
    m_switches.telemetry = ckTelemetry->isChecked();
    toggleeRP();
    toggleeRMON();
    toggleTelemetryServer();
    mmoSettings->setPlainText(settingsMemoLines(util::GetLocalIPAddresses()).join("\n"));
    tmrHeartBeat->start();
    tmrRefresh->start();
}

void TfrmiRacing::writeGridHeader() {
    static const char* headers[] = {"P",        "Nr",      "Driver",    "Lap",       "LapTime",     "FL",
                                    "FastTime", "Elapsed", "P2P",       "RPM",       "Speed",       "Gear",
                                    "Steer",    "In Pit",  "Elapsed@Line", "Est@Line", "Status",    "EstTime",
                                    "TimeLine", "LapDistance", "liveBL", "liveLTime", "liveBTime",  "liveBL"};
    for (int c = 0; c < 24; ++c) {
        m_grid.setHeader(c, headers[c]);
        setCellText(c, 0, headers[c]);
    }
    // The fixed row and column look like headers.
    const QBrush fixed = palette().brush(QPalette::Button);
    for (int c = 0; c < sgdResults->columnCount(); ++c)
        if (auto* item = sgdResults->item(0, c)) item->setBackground(fixed);
}

QString TfrmiRacing::cellText(int col, int row) const {
    const QTableWidgetItem* item = sgdResults->item(row, col);
    return item ? item->text() : QString();
}

void TfrmiRacing::setCellText(int col, int row, const QString& text) {
    if (row < 0 || row >= sgdResults->rowCount() || col < 0 || col >= sgdResults->columnCount()) return;
    QTableWidgetItem* item = sgdResults->item(row, col);
    if (!item) {
        if (text.isEmpty()) return;
        sgdResults->setItem(row, col, new QTableWidgetItem(text));
    } else if (item->text() != text) {
        item->setText(text);
    }
}

void TfrmiRacing::ToggleListener(feeds::FeedListener& l, QCheckBox* feedSwitch, QLineEdit* portEdit) {
    if (l.isListening()) l.close();
    if (!feedSwitch->isChecked()) return;
    QString error;
    if (!l.listen(portEdit->text(), &error)) {
        debug(l.feedName().toStdString() + " feed off: cannot listen on port " + portEdit->text().toStdString() + " (" +
              error.toStdString() + ").");
        // Clearing the switch runs its handler again, which closes what the attempt left open.
        feedSwitch->setChecked(false);
        ToggleListener(l, feedSwitch, portEdit);
    }
}

void TfrmiRacing::toggleeRP() { ToggleListener(*eRPServer, ckeRP, edtERP); }
void TfrmiRacing::toggleeRMON() { ToggleListener(*rOVURServer, ckeRMON, edteRMON); }
void TfrmiRacing::toggleTelemetryServer() { ToggleListener(*TelemetryServer, ckTelemetry, edtTelemetry); }

telemetry::TiRacingInputThread* TfrmiRacing::InputThread() const { return m_input->InputThread(); }

std::shared_ptr<telemetry::BlockSource> TfrmiRacing::makeBlockSource() const {
    if (!m_options.blockFile.empty()) return telemetry::makeFileImageSource(m_options.blockFile);
    return telemetry::makeSharedMemorySource(m_options.blockName);
}

void TfrmiRacing::connectToiRacing(QObject* sender) { m_input->connectToiRacing(sender); }
void TfrmiRacing::ResetConnection(QObject* sender) { m_input->ResetConnection(sender); }

void TfrmiRacing::updateTrackConfiguration(QObject*) {
    std::lock_guard<std::mutex> g(m_model.lock);
    updateTrackConfigurationLocked();
}

void TfrmiRacing::updateTrackConfigurationLocked() {
    track::TrackSettings in;
    in.timeLines = edtTimeLines->text().toStdString();
    in.sft = edtSFT->text().toStdString();
    in.sfp = edtSFP->text().toStdString();
    in.pitIn = edtPitIn->text().toStdString();
    in.pitOut = edtPitOut->text().toStdString();
    in.piLapDistPct = edtPILapDistPct->text().toStdString();
    in.poLapDistPct = edtPOLapDistPct->text().toStdString();
    const track::TrackCorrections fix = track::rebuildTrack(m_model.track, m_model.session.TrackLength, in);
    if (fix.timeLines) edtTimeLines->setText(QString::fromStdString(*fix.timeLines));
    if (fix.piLapDistPct) edtPILapDistPct->setText(QString::fromStdString(*fix.piLapDistPct));
    if (fix.poLapDistPct) edtPOLapDistPct->setText(QString::fromStdString(*fix.poLapDistPct));
    m_senders->sendTrack();
}

void TfrmiRacing::btnResetTrackClick() { updateTrackConfiguration(nullptr); }

void TfrmiRacing::ckLoggingClick() {
    if (auto* t = InputThread()) t->setLogLive(ckLogging->isChecked());
}

void TfrmiRacing::clearResultRows() {
    std::vector<session::ResultsGrid::Cell> changed;
    m_grid.clearRows(changed);
    applyGridChanges(changed);
}

void TfrmiRacing::applyGridChanges(const std::vector<session::ResultsGrid::Cell>& changed) {
    for (const auto& cell : changed) setCellText(cell.col, cell.row, QString::fromStdString(m_grid.text(cell.col, cell.row)));
}

void TfrmiRacing::refreshGrid() {
    std::vector<session::ResultsGrid::Cell> changed;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        m_grid.refresh(m_model, ckByRank->isChecked(), ckLapDistance->isChecked(), changed);
    }
    applyGridChanges(changed);
}

void TfrmiRacing::ckByRankClick() { clearResultRows(); }

void TfrmiRacing::mnuAutoSizeGridClick() {
    GridSizer sizer(*sgdResults);
    util::AutoSizeGridColumns(sizer, 10, true);
}

void TfrmiRacing::parseSessionInfo(const std::string& text) {
    m_extractor->parse(text, edtSeries->text().toStdString());
}

int32_t TfrmiRacing::getClassIndex(const std::string& name) { return m_extractor->getClassIndex(name); }

void TfrmiRacing::sendPosition(int32_t c) { m_senders->sendPosition(c); }
void TfrmiRacing::sendCompetitor(int32_t c) { m_senders->sendCompetitor(c); }
void TfrmiRacing::sendClasses() { m_senders->sendClasses(); }
void TfrmiRacing::sendTelemetry(int32_t c) { m_senders->sendTelemetry(c); }
void TfrmiRacing::SendHeartBeat() { m_feeds->SendHeartBeat(); }
void TfrmiRacing::sendRefresh(QObject* sender) { m_feeds->sendRefresh(sender); }
void TfrmiRacing::ResetData() { m_feeds->ResetData(); }

void TfrmiRacing::updateSessionInfo() {
    // Step 1: the block and the text.
    const session::SessionTextSource::Poll poll = m_monitorSource->poll(lastupdatecount);
    if (!poll.connected) labSession->setText("No Session available.");
    if (poll.text) {
        if (ckLogging->isChecked()) {
            std::string error;
            if (!session::writeSessionInfoLog(m_options.logsDir, poll.counter, poll.raw, &error))
                debug("Cannot write the session-information log " + error + "; the text is read all the same.");
        }
        ++yamlsamples;
        std::string before, after, track;
        size_t cars = 0;
        {
            std::lock_guard<std::mutex> g(m_model.lock);
            before = m_model.session.preamble;
            parseSessionInfo(*poll.text);
            after = m_model.session.preamble;
            track = m_model.session.TrackName;
            cars = m_model.cars.size();
        }
        if (after != before && !util::isBlank(after))
            debug("Session " + after + " at " + track + ", " + std::to_string(cars) + " cars.");
    }
    // Steps 2 and 3: state, flags and the top panel.
    if (ckUpdateSessionInfo->isChecked()) {
        session::StateDecoding d;
        session::PanelTexts p;
        std::string name;
        {
            std::lock_guard<std::mutex> g(m_model.lock);
            model::TSessionInfo& s = m_model.session;
            d = session::decodeStateAndFlags(s.SessionState, s.SessionFlag, s.TrackStatus);
            s.TrackStatus = d.trackStatus;
            name = s.Name + " - " + s.SessionType + d.stateText;
            p = session::panelTexts(s);
        }
        // Without a live block the label keeps saying so.
        if (poll.connected) labSession->setText(QString::fromStdString(name));
        if (d.flagCaption) labFlag->setText(QString::fromStdString(*d.flagCaption));
        labTrack->setText(QString::fromStdString(p.labTrack));
        labWeather->setText(QString::fromStdString(p.labWeather));
        labTOD->setText(QString::fromStdString(p.labTOD));
        labElaspsedTime->setText(QString::fromStdString(p.labElaspsedTime));
        labLaps->setText(QString::fromStdString(p.labLaps));
        labFuelLevel->setText(QString::fromStdString(p.labFuelLevel));
    }
    // Step 4: the grid.
    if (ckUpdateDisplays->isChecked()) refreshGrid();
    // Step 5: the telemetry records, paced by this timer.
    if (auto* t = InputThread(); ckTelemetry->isChecked() && t && t->IsConnected) {
        std::lock_guard<std::mutex> g(m_model.lock);
        for (size_t i = 0; i < m_model.cars.size(); ++i)
            if (m_model.cars[i].liveRPM > -1.0f) m_senders->sendTelemetry(static_cast<int32_t>(i));
    }
    // Step 6: the rates.
    const double seconds = (m_clock.now() - SampleStartTime) * util::kSecondsPerDay;
    if (auto* t = InputThread(); t && seconds > 0)
        statusPanel[0]->setText(QString::fromStdString(session::samplePanelText(t->livesamples, t->livemissed, seconds)));
    if (seconds > 0) statusPanel[1]->setText(QString::fromStdString(session::sessionInfoPanelText(yamlsamples, seconds)));
}

void TfrmiRacing::releaseMonitorView() { m_monitorSource->release(); }

void TfrmiRacing::sendLineCrossing(int32_t carIDX) { m_senders->sendLineCrossing(carIDX); }

void TfrmiRacing::SendGreeting() { m_senders->SendGreeting(); }

void TfrmiRacing::sendNewSession() {
    // Raised on the input thread inside its sample step: the restart it asks for is
    // carried out on the main thread once the step is over.
    m_feeds->sendNewSession(true);
}

void TfrmiRacing::FormActivate() {
    if (!InputThread() && m_options.autoStart) connectToiRacing(nullptr);
}

void TfrmiRacing::StatusBarDblClick() {
    yamlsamples = 0;
    SampleStartTime = m_clock.now();
}

void TfrmiRacing::FormClose() {
    if (m_closed) return;
    m_closed = true;
    // The settings as the user left them; a save that fails leaves the old file as it was
    // and the close goes on.
    util::IniFile ini(m_options.settingsPath);
    SaveFormState(*this, storedComponents(), look, ini, true, false);
    if (auto error = ini.save()) std::cerr << "Pitwire: " << *error << std::endl;
    tmrSessionInfo->stop();
    tmrHeartBeat->stop();
    tmrRefresh->stop();
    ckReconnect->setChecked(false);
    m_input->shutdown();
    for (feeds::FeedListener* l : {eRPServer, rOVURServer, TelemetryServer}) l->shutdown();
    releaseMonitorView();
}

bool TfrmiRacing::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate && !m_closed) FormActivate();
    return QMainWindow::event(e);
}

void TfrmiRacing::closeEvent(QCloseEvent* e) {
    FormClose();
    e->accept();
}

bool TfrmiRacing::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::MouseButtonDblClick &&
        (watched == StatusBar || watched == statusPanel[0] || watched == statusPanel[1] || watched == statusPanel[2]))
        StatusBarDblClick();
    return QMainWindow::eventFilter(watched, e);
}

} // namespace pitwire::app
