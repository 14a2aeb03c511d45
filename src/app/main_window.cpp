#include "app/main_window.h"

#include "app/debug_log.h"
#include "app/grid_fit.h"
#include "util/ini_file.h"

#include <QCloseEvent>
#include <QEvent>
#include <QMessageBox>
#include <QSignalBlocker>

#include <optional>

namespace pitwire::app {

using engine::Switch;
using engine::Text;

namespace {
// The results grid as column fitting sees it.
class GridSizer final : public SizableGrid {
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
using Kind = engine::Command::Kind;
} // namespace

TfrmiRacing::TfrmiRacing(const engine::EngineOptions& options, const util::Clock& clock, QWidget* parent)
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
        // A decimal an older build wrote under a comma-decimal locale reads as it meant.
        for (const engine::ControlRow& r : engine::controlTable())
            if (r.kind == engine::ControlRow::Kind::Text && r.form == engine::TextForm::Decimal) {
                QLineEdit* e = textEdit(static_cast<Text>(r.index));
                e->setText(QString::fromStdString(engine::normalizedDecimal(e->text().toStdString())));
            }
        // The controls stored outside the window's section ([Pitwire], [Broker]).
        const engine::ControlValues stored = engine::readControlValues(ini, controlValues(), &notes, true);
        m_numbers = stored.numbers;
        for (const engine::ControlRow& r : engine::controlTable()) {
            if (std::string_view(r.section) == engine::kWindowSection) continue;
            const auto i = static_cast<size_t>(r.index);
            if (r.kind == engine::ControlRow::Kind::Switch)
                switchBox(static_cast<Switch>(r.index))->setChecked(stored.switches[i]);
            else if (r.kind == engine::ControlRow::Kind::Text)
                textEdit(static_cast<Text>(r.index))->setText(QString::fromStdString(stored.texts[i]));
        }
    }
    applyLook();
    // The controls as stored; a --broker on the command line turns the broker on for this
    // run alone (the engine does, and keeps the stored value).
    const engine::ControlValues stored = controlValues();
    if (!o.brokerAddress.empty()) ckBroker->setChecked(true);
    m_engine = engine::makeEngine(o, stored, clock);
    for (const std::string& n : notes) m_engine->debug(n);
    m_engine->addObserver(this);
    command(engine::Command::showGrid(true));
    wireControls();
    m_addresses = GetLocalIPAddresses();
    showSettingsMemo();
    for (QCheckBox* b : {ckStandardRMonitor, ckUtf8}) connect(b, &QCheckBox::toggled, this, [this] { showSettingsMemo(); });
    m_engine->startLoop();
    command(engine::Command::of(Kind::Start));
}

TfrmiRacing::~TfrmiRacing() {
    FormClose();
    delete m_debugLog;
}

engine::ControlValues TfrmiRacing::controlValues() const {
    engine::ControlValues v;
    for (int i = 0; i < engine::kSwitchCount; ++i)
        if (QCheckBox* b = switchBox(static_cast<Switch>(i))) v.on(static_cast<Switch>(i)) = b->isChecked();
    v.on(Switch::AutoSizeGrid) = mnuAutoSizeGrid->isChecked();
    for (int i = 0; i < engine::kTextCount; ++i) v.text(static_cast<Text>(i)) = textEdit(static_cast<Text>(i))->text().toStdString();
    for (int i = 0; i < engine::kTimerCount; ++i) v.timers[static_cast<size_t>(i)] = m_timerSettings[static_cast<size_t>(i)]->interval();
    v.numbers = m_numbers;
    return v;
}

void TfrmiRacing::wireControls() {
    // Every change of a box or an edit becomes a command to the engine; the values the
    // engine holds come back through controlsChanged with the signals blocked. An edit's
    // text goes at every change, and is committed (its effects carried out) when the
    // editing is finished.
    for (int i = 0; i < engine::kSwitchCount; ++i) {
        const auto s = static_cast<Switch>(i);
        if (QCheckBox* b = switchBox(s))
            connect(b, &QCheckBox::toggled, this, [this, s](bool on) { command(engine::Command::setSwitch(s, on)); });
    }
    connect(mnuAutoSizeGrid, &QAction::toggled, this,
            [this](bool on) { command(engine::Command::setSwitch(Switch::AutoSizeGrid, on)); });
    connect(mnuAutoSizeGrid, &QAction::triggered, this, [this] { mnuAutoSizeGridClick(); });
    for (int i = 0; i < engine::kTextCount; ++i) {
        const auto t = static_cast<Text>(i);
        QLineEdit* e = textEdit(t);
        connect(e, &QLineEdit::textChanged, this,
                [this, t](const QString& text) { command(engine::Command::setText(t, text.toStdString())); });
        connect(e, &QLineEdit::editingFinished, this,
                [this, t, e] { command(engine::Command::commitText(t, e->text().toStdString())); });
    }
    connect(btnConnect, &QPushButton::clicked, this, [this] { command(engine::Command::of(Kind::Connect)); });
    connect(btnResetConnection, &QPushButton::clicked, this,
            [this] { command(engine::Command::of(Kind::ResetConnection)); });
    connect(btnRefresh, &QPushButton::clicked, this, [this] { command(engine::Command::of(Kind::SendRefresh)); });
    connect(btnResetData, &QPushButton::clicked, this, [this] { command(engine::Command::of(Kind::ResetData)); });
    connect(btnResetTrack, &QPushButton::clicked, this, [this] { command(engine::Command::of(Kind::ResetSections)); });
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
    std::vector<StoredComponent> out = {{"StatusBar", K::NotStored, StatusBar},
                                        {"Panel1", K::Panel, Panel1},
                                        {"btnConnect", K::NotStored, btnConnect},
                                        {"sgdResults", K::StringGrid, sgdResults},
                                        {"pgSettings", K::NotStored, pgSettings}};
    // The controls the window's section holds, in the table's order; the Track tab's grid
    // after its edits, the pop-up menu before its item.
    const auto& table = engine::controlTable();
    for (size_t n = 0; n < table.size(); ++n) {
        const engine::ControlRow& r = table[n];
        if (std::string_view(r.section) != engine::kWindowSection) continue;
        const auto i = static_cast<size_t>(r.index);
        switch (r.kind) {
        case engine::ControlRow::Kind::Switch:
            if (r.widget == engine::Widget::MenuItem) {
                out.push_back({"PopupMenu", K::PopupMenu, PopupMenu});
                out.push_back({r.key, K::MenuItem, mnuAutoSizeGrid});
            } else {
                out.push_back({r.key, K::CheckBox, m_switchBoxes[i]});
            }
            break;
        case engine::ControlRow::Kind::Text:
            if (r.widget == engine::Widget::TrackEdit) {
                out.push_back({r.key, K::LabelledEdit, m_trackEdits[i]});
                if (n + 1 == table.size() || table[n + 1].widget != engine::Widget::TrackEdit)
                    out.push_back({"StringGrid1", K::StringGrid, StringGrid1});
            } else {
                out.push_back({r.key, K::Edit, m_textEdits[i]});
            }
            break;
        case engine::ControlRow::Kind::Timer:
            out.push_back({r.key, K::Timer, m_timerSettings[i]});
            break;
        case engine::ControlRow::Kind::Number:
            break; // not the window's: read at start in its own section
        }
    }
    return out;
}

QString TfrmiRacing::cellText(int col, int row) const { return sgdResults->cell(col, row); }

void TfrmiRacing::setCellText(int col, int row, const QString& text) { sgdResults->setCell(col, row, text); }

void TfrmiRacing::mnuAutoSizeGridClick() {
    GridSizer sizer(*sgdResults);
    AutoSizeGridColumns(sizer, 10, true);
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
    for (const feeds::FeedRow& r : feeds::kFeeds)
        switchBox(engine::feedSwitch(r.id))->setText(q(s.feedCaption[static_cast<size_t>(r.id)]));
    edtTimeLines->setEnabled(s.timeLinesEditable);
    set(labBroker, s.brokerState);
    set(labConsole, s.consoleState);
}

void TfrmiRacing::showControls(const engine::ControlValues& v) {
    for (int i = 0; i < engine::kSwitchCount; ++i)
        if (QCheckBox* b = switchBox(static_cast<Switch>(i)); b && b->isChecked() != v.on(static_cast<Switch>(i))) {
            const QSignalBlocker block(b);
            b->setChecked(v.on(static_cast<Switch>(i)));
        }
    if (mnuAutoSizeGrid->isChecked() != v.on(Switch::AutoSizeGrid)) {
        const QSignalBlocker block(mnuAutoSizeGrid);
        mnuAutoSizeGrid->setChecked(v.on(Switch::AutoSizeGrid));
    }
    for (int i = 0; i < engine::kTextCount; ++i) {
        QLineEdit* e = textEdit(static_cast<Text>(i));
        const QString t = q(v.text(static_cast<Text>(i)));
        // An edit being typed in keeps what is typed: its own changes come back late.
        if (e->text() != t && !e->hasFocus()) {
            const QSignalBlocker block(e);
            e->setText(t);
        }
    }
}

// ---- Window events

void TfrmiRacing::FormActivate() { command(engine::Command::of(Kind::Activate)); }

void TfrmiRacing::FormClose() {
    if (m_closed) return;
    m_closed = true;
    // The window's own state (placement, fonts, the timers' intervals) goes to the engine,
    // which stores it with every control as it holds them: the controls are the engine's,
    // so a change made in a browser while the window ran is kept. A save that fails leaves
    // the old file as it was, and the close goes on.
    util::IniFile own;
    std::vector<StoredComponent> components;
    for (const StoredComponent& c : storedComponents())
        if (c.kind == ComponentKind::Timer || c.kind == ComponentKind::Panel || c.kind == ComponentKind::StringGrid ||
            c.kind == ComponentKind::Label || c.kind == ComponentKind::NotStored)
            components.push_back(c);
    SaveFormState(*this, components, look, own, true, false);
    engine::Command store = engine::Command::of(Kind::StoreWindowState);
    store.entries = own.entries();
    // Then the engine's close sequence, which waits for the input thread to end; the window
    // hears nothing more of it.
    m_engine->removeObserver(this);
    m_engine->command(std::move(store));
    m_engine->command(engine::Command::of(Kind::Close));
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
        command(engine::Command::of(Kind::ResetRates));
    return QMainWindow::eventFilter(watched, e);
}

} // namespace pitwire::app
