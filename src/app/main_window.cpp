#include "app/main_window.h"

#include "app/debug_log.h"
#include "app/input_control.h"
#include "track/timelines.h"
#include "util/ini_file.h"
#include "util/korrin_utils.h"

#include <QCloseEvent>
#include <QEvent>

#include <filesystem>
#include <iostream>

namespace pitwire::app {

TfrmiRacing::TfrmiRacing(const AppOptions& options, model::ScoringModel& model, const util::Clock& clock,
                         QWidget* parent)
    : QMainWindow(parent), m_options(withDefaults(options)), m_model(model), m_clock(clock) {
    buildControls();
    mmoDebug->setPlainText(debugMemoOpening().join("\n"));
    m_debugLog = new DebugLog(mmoDebug, m_clock, m_options.headless, this);
    m_input = new InputControl(*this);
    eRPServer = new feeds::FeedListener("eRP", "Scoreloom Pitwire eRP Data Feed", this);
    rOVURServer = new feeds::FeedListener("rOVUR", "Scoreloom Pitwire rOVUR Data Feed", this);
    TelemetryServer = new feeds::FeedListener("Telemetry", "Scoreloom Pitwire Telemetry data feed", this);
    for (feeds::FeedListener* l : {eRPServer, rOVURServer, TelemetryServer})
        l->debug = [this](const std::string& line) { debug(line); };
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
    for (int c = 0; c < 24; ++c) setCellText(c, 0, headers[c]);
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
}

void TfrmiRacing::btnResetTrackClick() { updateTrackConfiguration(nullptr); }

void TfrmiRacing::ckLoggingClick() {
    if (auto* t = InputThread()) t->setLogLive(ckLogging->isChecked());
}

void TfrmiRacing::clearResultRows() {
    for (int r = 1; r < sgdResults->rowCount(); ++r)
        for (int c = 0; c < sgdResults->columnCount(); ++c)
            if (QTableWidgetItem* item = sgdResults->item(r, c)) item->setText(QString());
}

void TfrmiRacing::releaseMonitorView() {}

void TfrmiRacing::sendLineCrossing(int32_t) {}

void TfrmiRacing::sendNewSession() {
    // Raised on the input thread: the restart it asks for is carried out on the main thread.
    m_input->requestReset();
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
