#pragma once
// The window's placement and the values of its controls in the settings file: one set of
// keys per component kind, in the window's section or in a section of the component's
// own, in the order the components were created.
//
// Value encodings: Booleans "1"/"0"; integers decimal; texts as they stand; colours as
// signed 32-bit 0x00BBGGRR, system colours negative (top byte 0xFF); font style as bits
// (1 bold, 2 italic, 4 underline, 8 strike-out); font size in points.
#include "util/ini_file.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QObject>
#include <QRect>
#include <QString>

#include <vector>

namespace pitwire::app {

enum class ComponentKind { NotStored, MenuItem, PopupMenu, CheckBox, Timer, Edit, LabelledEdit, Label, StringGrid, Panel };

// A timer's interval as the settings file stores it ("tmrHeartBeat=1000"); the timer
// itself runs in the engine.
class TimerSetting : public QObject {
public:
    TimerSetting(const QString& name, int intervalMs, QObject* parent) : QObject(parent), m_interval(intervalMs) {
        setObjectName(name);
    }
    int interval() const { return m_interval; }
    void setInterval(int ms) { m_interval = ms; }

private:
    int m_interval;
};

struct StoredComponent {
    QString name;
    ComponentKind kind = ComponentKind::NotStored;
    QObject* object = nullptr;
};

// Window-level values that Qt does not keep in the form the file stores them.
struct WindowLook {
    int formStyle = 0;            // 0 normal
    int borderStyle = 2;          // 2 sizeable
    int borderWidth = 0;
    int32_t color = -16777201;    // the window face colour
    int32_t fontColor = -16777208; // the window-text colour
    int panelAlignment = 2;       // centre
};

constexpr int32_t kColorBtnFace = -16777201;   // system colour 0xFF00000F
constexpr int32_t kColorWindowText = -16777208; // system colour 0xFF000008

// Writes the window-level keys and every stored component into the file (in memory; the
// caller saves the file).
void SaveFormState(QMainWindow& window, const std::vector<StoredComponent>& components, const WindowLook& look,
                   util::IniFile& file, bool WithGeometry, bool WithLabels);
// Reads them back; check box handlers do not run. An error applying a window-level value
// ends the window-level block; one applying a component's value ends the component pass;
// each is said in *notes (lines for the debug memo).
void LoadFormState(QMainWindow& window, const std::vector<StoredComponent>& components, WindowLook& look,
                   const util::IniFile& file, bool CheckPlacement, bool WithLabels,
                   std::vector<std::string>* notes = nullptr);

void SaveMenuState(const QAction* item, util::IniFile& file, const QString& section);
void LoadMenuState(QAction* item, const util::IniFile& file, const QString& section);
void SaveMenuState(const QMenu* menu, util::IniFile& file, const QString& section);
void LoadMenuState(QMenu* menu, const util::IniFile& file, const QString& section);

// Moves the window's top-left corner back onto the desktop (all screens together) and
// shrinks a window larger than the desktop to its size.
void KeepFormOnScreen(QWidget& window);
// The same against a given desktop rectangle.
void KeepFormOnScreen(QWidget& window, const QRect& desktop);

// Font style bits of a font, and a font with those bits applied.
int fontStyleBits(const QFont& f);
void applyFontStyleBits(QFont& f, int bits);

} // namespace pitwire::app
