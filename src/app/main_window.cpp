#include "app/main_window.h"

#include "app/debug_log.h"
#include "util/ini_file.h"
#include "util/korrin_utils.h"

#include <QCloseEvent>
#include <QEvent>
#include <QMessageBox>
#include <QSignalBlocker>

#include <iostream>
#include <optional>

namespace pitwire::app {

using engine::Switch;
using engine::Text;

namespace {
// The results grid as column fitting sees it.
class GridSizer final : public util::SizableGrid {
public:
    explicit GridSizer(ResultsTable& g) : m_g(g) {}
    int columnCount() const override { return m_g.gridColumns(); }
    int rowCount() const override { return m_g.gridRows(); }
    int columnWidth(int c) const override { return m_g.gridColumnWidth(c); }
    void setColumnWidth(int c, int w) override { m_g.setGridColumnWidth(c, w); }
    int cellTextWidth(int c, int r) const override { return m_g.cellTextWidth(c, r); }

private:
    ResultsTable& m_g;
};

QString q(const std::string& s) { return QString::fromStdString(s); }
} // namespace

TfrmiRacing::TfrmiRacing(const engine::EngineOptions& options, model::ScoringModel& model, const util::Clock& clock,
                         QWidget* parent)
    : QMainWindow(parent) {
    buildControls();
    mmoDebug->setPlainText(debugMemoOpening().join("\n"));
    m_debugLog = new DebugLog(mmoDebug);
    confirm = [this](const QString& text) {
        return QMessageBox::question(this, "Pitwire", text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    // Start-up: the stored window state and control values, then the engine with them.
    const engine::EngineOptions o = engine::withDefaults(options);
    std::vector<std::string> notes;
    {
        util::IniFile ini(o.settingsPath);
        LoadFormState(*this, storedComponents(), look, ini, true, false, &notes);
        // Pitwire's own options, in their section.
        for (const Switch s : {Switch::StandardRMonitor, Switch::Utf8Text})
            switchBox(s)->setChecked(ini.readBool(engine::controlSection(s), engine::controlName(s), false));
        m_brokerStored = ini.readBool(broker::kBrokerSection, "Enabled", false);
        ckBroker->setChecked(m_brokerStored || !o.brokerAddress.empty());
    }
    applyLook();
    m_engine = std::make_unique<engine::Engine>(o, controlValues(), model, clock);
    for (const std::string& n : notes) m_engine->debug(n);
    m_engine->setObserver(this);
    m_engine->setGridWanted(true);
    m_userSwitch = controlValues().switches;
    wireControls();
    m_addresses = util::GetLocalIPAddresses();
    showSettingsMemo();
    for (QCheckBox* b : {ckStandardRMonitor, ckUtf8}) connect(b, &QCheckBox::toggled, this, [this] { showSettingsMemo(); });
    m_engine->startLoop();
    m_engine->post([e = m_engine.get()] { e->FormCreate(); });
}

TfrmiRacing::~TfrmiRacing() {
    FormClose();
    delete m_debugLog;
}

QCheckBox* TfrmiRacing::switchBox(Switch s) const {
    switch (s) {
    case Switch::Erp: return ckeRP;
    case Switch::Rovur: return ckeRMON;
    case Switch::Telemetry: return ckTelemetry;
    case Switch::UpdateSessionInfo: return ckUpdateSessionInfo;
    case Switch::UpdateDisplays: return ckUpdateDisplays;
    case Switch::ByRank: return ckByRank;
    case Switch::LapDistance: return ckLapDistance;
    case Switch::Logging: return ckLogging;
    case Switch::OverrideTOD: return ckOverRideTOD;
    case Switch::Reconnect: return ckReconnect;
    case Switch::AutoSizeGrid: return nullptr;
    case Switch::StandardRMonitor: return ckStandardRMonitor;
    case Switch::Utf8Text: return ckUtf8;
    }
    return nullptr;
}

QLineEdit* TfrmiRacing::textEdit(Text t) const {
    switch (t) {
    case Text::ErpPort: return edtERP;
    case Text::RovurPort: return edteRMON;
    case Text::TelemetryPort: return edtTelemetry;
    case Text::Series: return edtSeries;
    case Text::TrackLength: return edtTrackLength->edit();
    case Text::TimeLines: return edtTimeLines->edit();
    case Text::SFT: return edtSFT->edit();
    case Text::SFP: return edtSFP->edit();
    case Text::PitIn: return edtPitIn->edit();
    case Text::PitOut: return edtPitOut->edit();
    case Text::PILapDistPct: return edtPILapDistPct->edit();
    case Text::POLapDistPct: return edtPOLapDistPct->edit();
    }
    return nullptr;
}

engine::ControlValues TfrmiRacing::controlValues() const {
    engine::ControlValues v;
    for (int i = 0; i < engine::kSwitchCount; ++i)
        if (QCheckBox* b = switchBox(static_cast<Switch>(i))) v.on(static_cast<Switch>(i)) = b->isChecked();
    v.on(Switch::AutoSizeGrid) = mnuAutoSizeGrid->isChecked();
    for (int i = 0; i < engine::kTextCount; ++i) v.text(static_cast<Text>(i)) = textEdit(static_cast<Text>(i))->text().toStdString();
    v.interval(engine::Timer::SessionInfo) = tmrSessionInfo->interval();
    v.interval(engine::Timer::HeartBeat) = tmrHeartBeat->interval();
    v.interval(engine::Timer::Refresh) = tmrRefresh->interval();
    return v;
}

void TfrmiRacing::wireControls() {
    engine::Engine* e = m_engine.get();
    // Every change of a box or an edit becomes the engine's; changes the engine makes
    // itself come back through controlsChanged with the signals blocked.
    for (int i = 0; i < engine::kSwitchCount; ++i) {
        const auto s = static_cast<Switch>(i);
        if (QCheckBox* b = switchBox(s))
            connect(b, &QCheckBox::toggled, this, [this, e, s](bool on) {
                m_userSwitch[static_cast<size_t>(s)] = on;
                e->post([e, s, on] { e->setSwitch(s, on); });
            });
    }
    connect(mnuAutoSizeGrid, &QAction::toggled, this,
            [e](bool on) { e->post([e, on] { e->setSwitch(Switch::AutoSizeGrid, on); }); });
    connect(mnuAutoSizeGrid, &QAction::triggered, this, [this] { mnuAutoSizeGridClick(); });
    for (int i = 0; i < engine::kTextCount; ++i) {
        const auto t = static_cast<Text>(i);
        connect(textEdit(t), &QLineEdit::textChanged, this, [e, t](const QString& text) {
            e->post([e, t, v = text.toStdString()] { e->setText(t, v); });
        });
    }
    connect(ckBroker, &QCheckBox::toggled, this, [this, e](bool on) {
        m_brokerStored = on;
        e->post([e, on] { e->setBrokerEnabled(on); });
    });
    connect(btnConnect, &QPushButton::clicked, this,
            [e] { e->post([e] { e->connectToiRacing(engine::Origin::User); }); });
    connect(btnResetConnection, &QPushButton::clicked, this, [e] { e->post([e] { e->ResetConnection(); }); });
    connect(btnRefresh, &QPushButton::clicked, this, [e] { e->post([e] { e->sendRefresh(engine::Origin::User); }); });
    connect(btnResetData, &QPushButton::clicked, this, [e] { e->post([e] { e->ResetData(); }); });
    connect(btnResetTrack, &QPushButton::clicked, this, [e] { e->post([e] { e->updateTrackConfiguration(); }); });
    connect(edtPILapDistPct->edit(), &FocusLineEdit::focusLeft, this,
            [e] { e->post([e] { e->updateTrackConfiguration(); }); });
}

QStringList TfrmiRacing::debugMemoOpening() {
    return {"Pitwire: iRacing telemetry to Scoreloom timing and scoring",
            "Generates eRP (MLP+RP) and rOVUR (RMON+linecrossings) messages.",
            "Contact: support@scoreloom.example",
            "Copyright (c) 2020 Scoreloom.",
            "All rights reserved.",
            "Use at your own risk. "};
}

QStringList TfrmiRacing::settingsMemoLines(const std::vector<std::string>& addresses, bool standard, bool utf8) {
    QStringList lines{"Pitwire for Scoreloom.", "Copyright (c) 2020 Scoreloom. All rights reserved.",
                      "Contact: support@scoreloom.example", "",
                      addresses.size() <= 1 ? "Local IP Address:" : "Local IP Addresses:"};
    for (const std::string& a : addresses) lines << QString::fromStdString(a);
    if (standard || utf8) lines << "";
    if (standard) lines << "rOVUR feed: standard RMonitor records (no banner).";
    if (utf8) lines << "Feeds send their text in UTF-8.";
    return lines;
}

void TfrmiRacing::showSettingsMemo() {
    mmoSettings->setPlainText(settingsMemoLines(m_addresses, ckStandardRMonitor->isChecked(), ckUtf8->isChecked()).join("\n"));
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

QString TfrmiRacing::cellText(int col, int row) const { return sgdResults->cell(col, row); }

void TfrmiRacing::setCellText(int col, int row, const QString& text) { sgdResults->setCell(col, row, text); }

void TfrmiRacing::mnuAutoSizeGridClick() {
    GridSizer sizer(*sgdResults);
    util::AutoSizeGridColumns(sizer, 10, true);
}

// ---- From the engine

void TfrmiRacing::stateChanged(const engine::EngineState& state) {
    QMetaObject::invokeMethod(this, [this, state] { showState(state); }, Qt::QueuedConnection);
}

void TfrmiRacing::controlsChanged(const engine::ControlValues& values) {
    QMetaObject::invokeMethod(this, [this, values] { showControls(values); }, Qt::QueuedConnection);
}

void TfrmiRacing::debugLine(const std::string& line) {
    QMetaObject::invokeMethod(this, [this, l = q(line)] { m_debugLog->insertLine(l); }, Qt::QueuedConnection);
}

void TfrmiRacing::gridChanged(const std::vector<engine::GridCell>& cells) {
    QMetaObject::invokeMethod(
        this,
        [this, cells] {
            for (const auto& c : cells) setCellText(c.col, c.row, q(c.text));
        },
        Qt::QueuedConnection);
}

void TfrmiRacing::autoSizeGrid() {
    QMetaObject::invokeMethod(this, [this] { mnuAutoSizeGridClick(); }, Qt::QueuedConnection);
}

void TfrmiRacing::ask(engine::Question question, std::function<void(bool)> answer) {
    QMetaObject::invokeMethod(
        this,
        [this, question, answer] {
            answer(confirm(QString::fromUtf8(engine::questionText(question))));
            // Focus returns to the window from the program's own dialog: an activation,
            // which starts the input if it is stopped.
            if (!m_closed) FormActivate();
        },
        Qt::QueuedConnection);
}

void TfrmiRacing::showState(const engine::EngineState& s) {
    auto set = [](QLabel* l, const std::string& t) {
        if (l->text().toStdString() != t) l->setText(q(t));
    };
    if (btnConnect->text().toStdString() != s.btnConnect) btnConnect->setText(q(s.btnConnect));
    set(labTrack, s.labTrack);
    set(labSession, s.labSession);
    set(labTOD, s.labTOD);
    set(labElaspsedTime, s.labElaspsedTime);
    set(labLaps, s.labLaps);
    set(labWeather, s.labWeather);
    set(labFlag, s.labFlag);
    set(labFuelLevel, s.labFuelLevel);
    for (int i = 0; i < 3; ++i) set(statusPanel[i], s.statusPanel[static_cast<size_t>(i)]);
    ckeRP->setText(q(s.feedCaption[static_cast<size_t>(engine::Feed::Erp)]));
    ckeRMON->setText(q(s.feedCaption[static_cast<size_t>(engine::Feed::Rovur)]));
    ckTelemetry->setText(q(s.feedCaption[static_cast<size_t>(engine::Feed::Telemetry)]));
    edtTimeLines->setEnabled(s.timeLinesEditable);
    if (ckBroker->isChecked() != s.brokerEnabled) {
        const QSignalBlocker block(ckBroker);
        ckBroker->setChecked(s.brokerEnabled);
    }
    set(labBroker, s.brokerState);
}

void TfrmiRacing::showControls(const engine::ControlValues& v) {
    for (int i = 0; i < engine::kSwitchCount; ++i)
        if (QCheckBox* b = switchBox(static_cast<Switch>(i)); b && b->isChecked() != v.on(static_cast<Switch>(i))) {
            const QSignalBlocker block(b);
            b->setChecked(v.on(static_cast<Switch>(i)));
        }
    for (int i = 0; i < engine::kTextCount; ++i) {
        QLineEdit* e = textEdit(static_cast<Text>(i));
        const QString t = q(v.text(static_cast<Text>(i)));
        if (e->text() != t) {
            const QSignalBlocker block(e);
            e->setText(t);
        }
    }
}

// ---- Window events

void TfrmiRacing::FormActivate() {
    m_engine->post([e = m_engine.get()] { e->FormActivate(); });
}

void TfrmiRacing::FormClose() {
    if (m_closed) return;
    m_closed = true;
    // The settings as the user left them; a save that fails leaves the old file as it was
    // and the close goes on.
    util::IniFile ini(m_engine->options().settingsPath);
    SaveFormState(*this, storedComponents(), look, ini, true, false);
    // A feed whose port could not be opened shows off, but is stored as the user set it, so
    // the next start tries the port again.
    for (const Switch s : {Switch::Erp, Switch::Rovur, Switch::Telemetry})
        ini.writeBool(engine::kWindowSection, engine::controlName(s), m_userSwitch[static_cast<size_t>(s)]);
    for (const Switch s : {Switch::StandardRMonitor, Switch::Utf8Text})
        ini.writeBool(engine::controlSection(s), engine::controlName(s), switchBox(s)->isChecked());
    // As the user set it (a --broker on the command line is not stored).
    ini.writeBool(broker::kBrokerSection, "Enabled", m_brokerStored);
    if (auto error = ini.save()) std::cerr << "Pitwire: " << *error << std::endl;
    // Then the engine's close sequence, which waits for the input thread to end.
    m_engine->call([e = m_engine.get()] { e->FormClose(); });
    m_engine->stopLoop();
}

bool TfrmiRacing::event(QEvent* e) {
    // Only the first showing counts as an activation here: switching to another program
    // and back must not undo a Stop. The return from one of the program's own dialogs is
    // the other activation (see ask()).
    if (e->type() == QEvent::WindowActivate && !m_closed && !m_activatedOnce) {
        m_activatedOnce = true;
        FormActivate();
    }
    return QMainWindow::event(e);
}

namespace {
// A stored colour 0x00BBGGRR; a system colour (negative) keeps the platform's own.
std::optional<QColor> storedColor(int32_t v) {
    if (v < 0) return std::nullopt;
    return QColor(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF);
}
} // namespace

void TfrmiRacing::applyLook() {
    // FormStyle 3: the window stays above others.
    setWindowFlag(Qt::WindowStaysOnTopHint, look.formStyle == 3);
    QPalette p = palette();
    if (const auto c = storedColor(look.color)) p.setColor(QPalette::Window, *c);
    if (const auto c = storedColor(look.fontColor)) {
        p.setColor(QPalette::WindowText, *c);
        p.setColor(QPalette::Text, *c);
        p.setColor(QPalette::ButtonText, *c);
    }
    setPalette(p);
}

void TfrmiRacing::closeEvent(QCloseEvent* e) {
    FormClose();
    e->accept();
}

bool TfrmiRacing::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::MouseButtonDblClick &&
        (watched == StatusBar || watched == statusPanel[0] || watched == statusPanel[1] || watched == statusPanel[2]))
        m_engine->post([en = m_engine.get()] { en->StatusBarDblClick(); });
    return QMainWindow::eventFilter(watched, e);
}

} // namespace pitwire::app
