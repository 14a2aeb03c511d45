// The window's controls with their names, captions and defaults, in creation order.
#include "app/main_window.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace pitwire::app {

namespace {
// The parent owns the new box and deletes it, so the window's members are plain pointers that must
// not be deleted by hand. The object name is set along with the caption so that the box can be
// found by name as well as through its pointer.
QCheckBox* checkBox(QWidget* parent, const char* name, const char* caption, bool checked) {
    auto* c = new QCheckBox(QString::fromUtf8(caption), parent);
    c->setObjectName(name);
    c->setChecked(checked);
    return c;
}

// The text goes in at construction, before anything can be connected to the edit, so setting a
// default raises no change signal that a handler could see.
QLineEdit* edit(QWidget* parent, const char* name, const char* text) {
    auto* e = new QLineEdit(QString::fromUtf8(text), parent);
    e->setObjectName(name);
    return e;
}

QPushButton* button(QWidget* parent, const char* name, const char* caption) {
    auto* b = new QPushButton(QString::fromUtf8(caption), parent);
    b->setObjectName(name);
    return b;
}

QLabel* label(QWidget* parent, const char* name, const char* caption) {
    auto* l = new QLabel(QString::fromUtf8(caption), parent);
    l->setObjectName(name);
    return l;
}


// A string grid: rows and columns addressed (col, row); row 0 and column 0 fixed.
QTableWidget* stringGrid(QWidget* parent, const char* name, int cols, int rows) {
    // The helper takes columns first, to match (col, row) addressing, while QTableWidget takes
    // rows first, hence the swap. With 5 and 5 a mistake here would not show.
    auto* g = new QTableWidget(rows, cols, parent);
    g->setObjectName(name);
    // With both headers hidden, titles have to be ordinary cells, so row 0 and column 0 count in
    // every cell address.
    g->horizontalHeader()->hide();
    g->verticalHeader()->hide();
    g->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    g->verticalHeader()->setDefaultSectionSize(18);
    g->horizontalHeader()->setDefaultSectionSize(64);
    g->horizontalHeader()->setMinimumSectionSize(0); // column fitting sets exact widths
    g->setSelectionMode(QAbstractItemView::ContiguousSelection);
    // This stops typing by the user only; the program can still set the text of a cell.
    g->setEditTriggers(QAbstractItemView::NoEditTriggers);
    g->setShowGrid(true);
    return g;
}
} // namespace

// Works in stages that depend on each other: the loop over the control table makes the check boxes
// and edits, the named members are then pointed at them, and only then are they laid out. It must
// run once, before any code that follows the control pointers, which are null until here.
void TfrmiRacing::buildControls() {
    using engine::Switch;
    using engine::Text;
    const engine::ControlValues d; // the defaults
    setObjectName("frmiRacing");
    setWindowTitle("Pitwire");
    QFont f("Tahoma");
    // The font is set on the window so that the child widgets inherit it. A size in pixels, unlike
    // one in points, does not follow the screen's DPI.
    f.setPixelSize(11);
    setFont(f);
    resize(1169, 684);

    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    pgSettings = new QTabWidget(central);
    pgSettings->setObjectName("pgSettings");
    // The pages are made without a parent; each belongs to the tab widget only once addTab takes
    // it further down.
    tabSettings = new QWidget();
    tabSettings->setObjectName("tabSettings");
    TabSheet1 = new QWidget();
    TabSheet1->setObjectName("TabSheet1");
    // Every check box and edit of the control table, with its name, caption and default,
    // in the table's order.
    for (const engine::ControlRow& r : engine::controlTable()) {
        // The index counts within the row's own kind, so the same number may occur for a switch
        // and for a text. The widget kind decides which array it addresses, and it has to equal
        // the enum value, because switchBox and textEdit look the widget up by that value.
        const auto i = static_cast<size_t>(r.index);
        switch (r.widget) {
        case engine::Widget::SettingsSwitch:
            m_switchBoxes[i] = checkBox(tabSettings, r.key, r.caption, d.switches[i]);
            break;
        case engine::Widget::SettingsEdit:
            m_textEdits[i] = edit(tabSettings, r.key, d.texts[i].c_str());
            break;
        // A track edit is recorded twice: the labelled whole for the layout, and the bare line
        // edit inside it, so that textEdit serves both kinds of edit alike. The braces are needed
        // because a jump to a later case label may not pass the initialisation of a variable in
        // scope.
        case engine::Widget::TrackEdit: {
            auto* e = new LabelledEdit(r.key, r.caption, QString::fromStdString(d.texts[i]), TabSheet1);
            m_trackEdits[i] = e;
            m_textEdits[i] = e->edit();
            break;
        }
        // Nothing is made for these rows, so their slots stay null and switchBox or textEdit
        // returns nullptr for them. Code that walks all the switches or texts has to check for
        // that.
        case engine::Widget::MenuItem:
        case engine::Widget::Hidden:
            break;
        }
    }
    // From here the named members become second pointers to widgets the loop has made; they own
    // nothing. Moving one of these lines above the loop would store a null pointer.
    ckLogging = switchBox(Switch::Logging);
    ckUpdateDisplays = switchBox(Switch::UpdateDisplays);
    ckByRank = switchBox(Switch::ByRank);
    edtERP = textEdit(Text::ErpPort);
    ckeRP = switchBox(Switch::Erp);
    ckeRMON = switchBox(Switch::Rovur);
    edteRMON = textEdit(Text::RovurPort);
    ckLapDistance = switchBox(Switch::LapDistance);
    ckOverRideTOD = switchBox(Switch::OverrideTOD);
    ckUpdateSessionInfo = switchBox(Switch::UpdateSessionInfo);
    ckReconnect = switchBox(Switch::Reconnect);
    ckStandardRMonitor = switchBox(Switch::StandardRMonitor);
    ckUtf8 = switchBox(Switch::Utf8Text);
    ckBroker = switchBox(Switch::Broker);
    // State labels have no row in the control table, so they are made by hand among the aliases.
    labBroker = label(tabSettings, "labBroker", "off");
    ckConsole = switchBox(Switch::Console);
    ckOpenBrowser = switchBox(Switch::OpenBrowser);
    labConsole = label(tabSettings, "labConsole", "off");
    edtConsolePort = textEdit(Text::ConsolePort);
    edtConsoleBind = textEdit(Text::ConsoleBind);
    edtViewerPasswordFile = textEdit(Text::ViewerPasswordFile);
    edtOperatorPasswordFile = textEdit(Text::OperatorPasswordFile);
    ckTelemetry = switchBox(Switch::Telemetry);
    edtTelemetry = textEdit(Text::TelemetryPort);
    labSeries = label(tabSettings, "labSeries", engine::controlRow(Text::Series).caption);
    edtSeries = textEdit(Text::Series);
    btnResetConnection = button(tabSettings, "btnResetConnection", "Reset Connection");
    btnRefresh = button(tabSettings, "btnRefresh", "Send Refresh");
    btnResetData = button(tabSettings, "btnResetData", "Reset Data");
    mmoSettings = new QPlainTextEdit(tabSettings);
    mmoSettings->setObjectName("mmoSettings");
    mmoSettings->setReadOnly(true);
    {
        // Constructing the layout with the page as its argument installs it there. Columns 0 and 1
        // pair switches with their edits, 2 and 3 hold options, 4 the buttons and broker, 5 the
        // memo and 6 the console.
        auto* g = new QGridLayout(tabSettings);
        g->addWidget(ckeRP, 0, 0);
        g->addWidget(edtERP, 0, 1);
        g->addWidget(ckTelemetry, 1, 0);
        g->addWidget(edtTelemetry, 1, 1);
        g->addWidget(ckeRMON, 2, 0);
        g->addWidget(edteRMON, 2, 1);
        g->addWidget(labSeries, 3, 0);
        g->addWidget(edtSeries, 3, 1);
        g->addWidget(ckUpdateSessionInfo, 0, 2);
        g->addWidget(ckUpdateDisplays, 1, 2);
        g->addWidget(ckByRank, 2, 2);
        g->addWidget(ckLapDistance, 3, 2);
        g->addWidget(ckLogging, 0, 3);
        g->addWidget(ckOverRideTOD, 1, 3);
        g->addWidget(ckReconnect, 2, 3);
        g->addWidget(ckStandardRMonitor, 3, 3);
        g->addWidget(ckUtf8, 4, 3);
        g->addWidget(ckBroker, 3, 4);
        g->addWidget(labBroker, 4, 4);
        // The console: its switch and state, its port and address, its password files.
        auto* console = new QGridLayout();
        console->addWidget(ckConsole, 0, 0);
        console->addWidget(labConsole, 0, 1);
        console->addWidget(ckOpenBrowser, 0, 2);
        const Text consoleEdits[] = {Text::ConsolePort, Text::ConsoleBind, Text::ViewerPasswordFile,
                                     Text::OperatorPasswordFile};
        // Row 0 holds the switch, state and browser option, so the edits fill rows 1 to 4. The
        // label uses the row first and the increment comes with the edit, which keeps the two side
        // by side; the edit spans columns 1 and 2.
        int row = 1;
        for (const Text t : consoleEdits) {
            console->addWidget(label(tabSettings, (std::string("lab") + engine::controlName(t)).c_str(),
                                     engine::controlRow(t).caption),
                               row, 0);
            console->addWidget(textEdit(t), row++, 1, 1, 2);
        }
        // The console block and the memo both span rows 0 to 4, the full height of the grid, so
        // neither stretches a single row of check boxes.
        g->addLayout(console, 0, 6, 5, 1);
        g->addWidget(btnResetConnection, 0, 4);
        g->addWidget(btnRefresh, 1, 4);
        g->addWidget(btnResetData, 2, 4);
        g->addWidget(mmoSettings, 0, 5, 5, 1);
        // Only the memo's column stretches, so it takes the spare width when the window grows.
        g->setColumnStretch(5, 1);
    }
    pgSettings->addTab(tabSettings, "Settings");

    tabDebug = new QWidget();
    tabDebug->setObjectName("tabDebug");
    mmoDebug = new QPlainTextEdit(tabDebug);
    mmoDebug->setObjectName("mmoDebug");
    mmoDebug->setReadOnly(true);
    (new QVBoxLayout(tabDebug))->addWidget(mmoDebug);
    pgSettings->addTab(tabDebug, "Debug Messages");

    // Gives the labelled whole, which the layout needs, where textEdit would give just the inner
    // edit. The result is null for a text whose row is not a track edit.
    auto track = [this](Text t) { return m_trackEdits[static_cast<size_t>(t)]; };
    edtSFT = track(Text::SFT);
    edtSFP = track(Text::SFP);
    edtPitIn = track(Text::PitIn);
    edtPitOut = track(Text::PitOut);
    edtPILapDistPct = track(Text::PILapDistPct);
    edtPOLapDistPct = track(Text::POLapDistPct);
    edtTrackLength = track(Text::TrackLength);
    edtTimeLines = track(Text::TimeLines);
    StringGrid1 = stringGrid(TabSheet1, "StringGrid1", 5, 5);
    btnResetTrack = button(TabSheet1, "btnResetTrack", "Reset Sections");
    {
        auto* g = new QGridLayout(TabSheet1);
        g->addWidget(edtTrackLength, 0, 0);
        g->addWidget(edtTimeLines, 1, 0);
        g->addWidget(edtSFT, 0, 1);
        g->addWidget(edtSFP, 1, 1);
        g->addWidget(edtPitIn, 0, 2);
        g->addWidget(edtPILapDistPct, 1, 2);
        g->addWidget(edtPitOut, 0, 3);
        g->addWidget(edtPOLapDistPct, 1, 3);
        g->addWidget(btnResetTrack, 0, 4);
        // The grid spans three rows though the edits use two; the third gives it height without
        // pushing the edits apart.
        g->addWidget(StringGrid1, 0, 5, 3, 1);
        g->setColumnStretch(5, 1);
    }
    pgSettings->addTab(TabSheet1, "Track");
    pgSettings->setCurrentIndex(0);
    // The fixed height leaves the results table as the part that grows when the window gets
    // taller.
    pgSettings->setFixedHeight(190);

    // Status bar: rates, then the input thread's state.
    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName("StatusBar");
    setStatusBar(StatusBar);
    const int widths[3] = {150, 150, 50};
    const char* initial[3] = {"0", "0", ""};
    for (int i = 0; i < 3; ++i) {
        statusPanel[i] = new QLabel(initial[i], StatusBar);
        statusPanel[i]->setObjectName(QString("StatusPanel%1").arg(i));
        statusPanel[i]->setMinimumWidth(widths[i]);
        // Panels 0 and 1 are pinned at 150 pixels, so changing figures do not shift their
        // neighbours. Panel 2 keeps only its minimum of 50 and, with stretch 1, takes the rest of
        // the bar.
        if (i < 2) statusPanel[i]->setFixedWidth(widths[i]);
        StatusBar->addWidget(statusPanel[i], i == 2 ? 1 : 0);
    }
    StatusBar->installEventFilter(this);
    // A filter sees only events delivered to the object it is installed on, so the labels covering
    // the bar need it as well as the bar itself.
    for (QLabel* p : statusPanel) p->installEventFilter(this);

    // Top panel.
    Panel1 = new QFrame(central);
    Panel1->setObjectName("Panel1");
    Panel1->setFrameShape(QFrame::StyledPanel);
    btnConnect = button(Panel1, "btnConnect", "Start");
    btnConnect->setMinimumSize(90, 60);
    labTrack = label(Panel1, "labTrack", "Track");
    labSession = label(Panel1, "labSession", "Session Information");
    labTOD = label(Panel1, "labTOD", "TOD");
    labElaspsedTime = label(Panel1, "labElaspsedTime", "ElapsedTime");
    labLaps = label(Panel1, "labLaps", "Laps");
    labWeather = label(Panel1, "labWeather", "Weather");
    labFlag = label(Panel1, "labFlag", "Flag");
    labFuelLevel = label(Panel1, "labFuelLevel", "FUEL LEVEL");
    {
        // Starting from the label's own font keeps the family inherited from the window and
        // changes the size alone.
        QFont big = labFuelLevel->font();
        big.setPixelSize(21);
        labFuelLevel->setFont(big);
        auto* h = new QHBoxLayout(Panel1);
        h->addWidget(btnConnect);
        auto* g = new QGridLayout();
        g->addWidget(labTrack, 0, 0);
        g->addWidget(labSession, 1, 0);
        g->addWidget(labWeather, 2, 0);
        g->addWidget(labTOD, 0, 1);
        g->addWidget(labElaspsedTime, 1, 1);
        g->addWidget(labLaps, 2, 1);
        g->addWidget(labFlag, 0, 2);
        g->addWidget(labFuelLevel, 1, 2, 2, 1);
        // Spare width is shared 3:2:2, so 700 pixels come out at about 300, 200 and 200 when no
        // label needs more.
        g->setColumnStretch(0, 3);
        g->setColumnStretch(1, 2);
        g->setColumnStretch(2, 2);
        h->addLayout(g, 1);
    }

    sgdResults = new ResultsTable(25, 64, central);
    sgdResults->setObjectName("sgdResults");
    // The order of these calls, not the order of creation, sets the arrangement from top to
    // bottom. Only the results table has a stretch factor.
    outer->addWidget(Panel1);
    outer->addWidget(sgdResults, 1);
    outer->addWidget(pgSettings);

    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName("PopupMenu");
    mnuAutoSizeGrid = PopupMenu->addAction(engine::controlRow(Switch::AutoSizeGrid).caption);
    mnuAutoSizeGrid->setObjectName("mnuAutoSizeGrid");
    mnuAutoSizeGrid->setCheckable(true);
    mnuAutoSizeGrid->setChecked(d.on(Switch::AutoSizeGrid));
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { PopupMenu->popup(mapToGlobal(p)); });
    // The table needs its own policy and handler, because the position arrives relative to the
    // widget that sends it. For a table starting 100 pixels down the window, mapping through the
    // window would open the menu 100 pixels too high.
    sgdResults->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(sgdResults, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { PopupMenu->popup(sgdResults->mapToGlobal(p)); });

    using engine::Timer;
    tmrSessionInfo = new TimerSetting(engine::controlName(Timer::SessionInfo), d.interval(Timer::SessionInfo), this);
    tmrHeartBeat = new TimerSetting(engine::controlName(Timer::HeartBeat), d.interval(Timer::HeartBeat), this);
    tmrRefresh = new TimerSetting(engine::controlName(Timer::Refresh), d.interval(Timer::Refresh), this);
    // Slots are filled by position, so the order here must stay that of the Timer values for
    // lookups by timer to work. A timer added without an entry here would leave a null slot and
    // still compile.
    m_timerSettings = {tmrSessionInfo, tmrHeartBeat, tmrRefresh};
}

} // namespace pitwire::app
