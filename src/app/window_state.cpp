/*
 * Stores a window's placement, look and control values in an ini file and applies them again.
 * Saving and loading walk the same component list and switch on its kind, which alone decides the
 * cast of each object, so kind and object must agree. Loading passes the current value as the
 * default of each read, so a missing key changes nothing. A value out of range throws, and
 * LoadFormState catches it separately for the window block and for the components: what was
 * applied before it stays, what follows in that block is skipped. The window is put back on the
 * screens between the two blocks.
 */
#include "app/window_state.h"

#include "app/labelled_edit.h"

#include <QCheckBox>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTableWidget>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pitwire::app {

namespace {
// Carries the offending setting as "Key=value" up to LoadFormState, which catches it and builds a
// note from it.
struct ApplyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string s(const QString& q) { return q.toStdString(); }

// pointSize() is -1 for a font sized in pixels, as setPoints leaves it; the size is then converted
// at 96 pixels to 72 points, so 16 pixels give 12 points.
int pointsOf(const QFont& f) {
    if (f.pointSize() > 0) return f.pointSize();
    return static_cast<int>(std::lround(f.pixelSize() * 72.0 / 96.0));
}

void setPoints(QFont& f, int points) {
    if (points <= 0 || points > 200) throw ApplyError("FontSize=" + std::to_string(points));
    f.setPixelSize(static_cast<int>(std::lround(points * 96.0 / 72.0)));
}

// The colour comes separately because a QFont has none.
void saveFont(util::IniFile& file, const std::string& section, const QFont& f, int32_t color) {
    file.writeString(section, "FontName", s(f.family()));
    file.writeInteger(section, "FontSize", pointsOf(f));
    file.writeInteger(section, "FontStyle", fontStyleBits(f));
    file.writeInteger(section, "FontColor", color);
}

// Reads the four font keys into a font (current values as defaults).
QFont loadFont(const util::IniFile& file, const std::string& section, QFont f, int32_t& color) {
    f.setFamily(QString::fromStdString(file.readString(section, "FontName", s(f.family()))));
    // This can throw. By then only the copy f has changed and color is still unwritten, so the
    // caller's font and colour stay as they were.
    setPoints(f, file.readInteger(section, "FontSize", pointsOf(f)));
    applyFontStyleBits(f, file.readInteger(section, "FontStyle", fontStyleBits(f)));
    color = file.readInteger(section, "FontColor", color);
    return f;
}

// Both limits are allowed. The name in what appears in the note, as in "BorderStyle=9".
int inRange(int v, int lo, int hi, const char* what) {
    if (v < lo || v > hi) throw ApplyError(std::string(what) + "=" + std::to_string(v));
    return v;
}
} // namespace

// Bold and underlined together give 1 + 4 = 5.
int fontStyleBits(const QFont& f) {
    return (f.bold() ? 1 : 0) | (f.italic() ? 2 : 0) | (f.underline() ? 4 : 0) | (f.strikeOut() ? 8 : 0);
}

// Sets all four styles, so a clear bit switches its style off: 5 turns bold and underline on,
// italic and strike-out off. Higher bits are ignored.
void applyFontStyleBits(QFont& f, int bits) {
    f.setBold(bits & 1);
    f.setItalic(bits & 2);
    f.setUnderline(bits & 4);
    f.setStrikeOut(bits & 8);
}

// The object name is the key, so an action without one writes nothing itself, though a menu
// attached to it is still walked. The two overloads call each other to go down the levels.
void SaveMenuState(const QAction* item, util::IniFile& file, const QString& section) {
    if (!item) return;
    if (!item->objectName().isEmpty()) file.writeBool(s(section), s(item->objectName()), item->isChecked());
    if (item->menu()) SaveMenuState(item->menu(), file, section);
}

// Mirrors the save. setChecked emits toggled when the state changes but not triggered, so handlers
// tied to triggered do not run.
void LoadMenuState(QAction* item, const util::IniFile& file, const QString& section) {
    if (!item) return;
    if (!item->objectName().isEmpty())
        item->setChecked(file.readBool(s(section), s(item->objectName()), item->isChecked()));
    if (item->menu()) LoadMenuState(item->menu(), file, section);
}

void SaveMenuState(const QMenu* menu, util::IniFile& file, const QString& section) {
    // The items the menu itself owns; items owned by the window are stored in their own right.
    for (QAction* a : menu->actions())
        if (a->parent() == menu) SaveMenuState(a, file, section);
}

// Uses the same ownership test as the save, so both visit the same actions.
void LoadMenuState(QMenu* menu, const util::IniFile& file, const QString& section) {
    for (QAction* a : menu->actions())
        if (a->parent() == menu) LoadMenuState(a, file, section);
}

// The union is the rectangle around all screens, so a gap beside a smaller screen counts as
// desktop. With no screens the window is left alone.
void KeepFormOnScreen(QWidget& window) {
    QRect desktop;
    for (QScreen* sc : QGuiApplication::screens()) desktop = desktop.united(sc->geometry());
    if (!desktop.isEmpty()) KeepFormOnScreen(window, desktop);
}

// Shrinks first, because the position is then worked out from the reduced size. Only the top-left
// corner is tested: on a 1920 by 1080 desktop an 800 pixel wide window at left 1500 stays,
// although it runs past the right edge.
void KeepFormOnScreen(QWidget& window, const QRect& desktop) {
    if (window.width() > desktop.width() || window.height() > desktop.height())
        window.resize(std::min(window.width(), desktop.width()), std::min(window.height(), desktop.height()));
    QRect g = window.geometry();
    int top = g.top(), left = g.left();
    if (top < desktop.top()) top = desktop.top();
    if (top >= desktop.bottom()) top = desktop.bottom() - g.height();
    if (left < desktop.left()) left = desktop.left();
    // On that desktop right() is 1919, so a window 800 wide at left 2500 moves to 1119.
    if (left >= desktop.right()) left = desktop.right() - g.width();
    // A window as large as the desktop goes to its corner.
    top = std::max(top, desktop.top());
    left = std::max(left, desktop.left());
    if (top != g.top() || left != g.left()) window.move(left, top);
}

// Simple controls are keys in the window's section, while labels, grids and panels get a section
// under their own name. Without WithGeometry the placement and style keys already in the file are
// not touched; font and colours are written either way.
void SaveFormState(QMainWindow& w, const std::vector<StoredComponent>& components, const WindowLook& look,
                   util::IniFile& file, bool WithGeometry, bool WithLabels) {
    const std::string sec = s(w.objectName());
    file.writeBool(sec, "Docked", w.parentWidget() != nullptr);
    const int state = w.isMaximized() ? 2 : 0; // a minimised window is stored as normal
    if (WithGeometry) {
        // A maximised or minimised window stores the rectangle it would return to, so the normal
        // size survives next to WindowState.
        const QRect g = (w.isMaximized() || w.isMinimized()) ? w.normalGeometry() : w.geometry();
        file.writeInteger(sec, "Top", g.top());
        file.writeInteger(sec, "Left", g.left());
        file.writeInteger(sec, "Width", g.width());
        file.writeInteger(sec, "Height", g.height());
        file.writeInteger(sec, "FormStyle", look.formStyle);
        file.writeInteger(sec, "BorderStyle", look.borderStyle);
        file.writeInteger(sec, "WindowState", state);
        file.writeInteger(sec, "BorderWidth", look.borderWidth);
    }
    saveFont(file, sec, w.font(), look.fontColor);
    file.writeInteger(sec, "Color", look.color);

    for (const StoredComponent& c : components) {
        const std::string name = s(c.name);
        switch (c.kind) {
        case ComponentKind::MenuItem:
            SaveMenuState(static_cast<QAction*>(c.object), file, w.objectName());
            break;
        case ComponentKind::PopupMenu:
            SaveMenuState(static_cast<QMenu*>(c.object), file, w.objectName());
            break;
        case ComponentKind::CheckBox:
            file.writeBool(sec, name, static_cast<QCheckBox*>(c.object)->isChecked());
            break;
        case ComponentKind::Timer:
            // Loading rejects a negative interval and would skip the components after it, so none
            // is written.
            file.writeInteger(sec, name, std::max(0, static_cast<TimerSetting*>(c.object)->interval()));
            break;
        case ComponentKind::Edit:
            file.writeString(sec, name, s(static_cast<QLineEdit*>(c.object)->text()));
            break;
        case ComponentKind::LabelledEdit:
            file.writeString(sec, name, s(static_cast<LabelledEdit*>(c.object)->text()));
            break;
        case ComponentKind::Label: {
            if (!WithLabels) break;
            auto* l = static_cast<QLabel*>(c.object);
            file.writeInteger(name, "Top", l->y());
            file.writeInteger(name, "Left", l->x());
            file.writeInteger(name, "Width", l->width());
            file.writeInteger(name, "Height", l->height());
            file.writeString(name, "Caption", s(l->text()));
            file.writeInteger(name, "Alignment", 0);
            // Components have no font colour of their own here, so each one's section gets the
            // window's.
            saveFont(file, name, l->font(), look.fontColor);
            break;
        }
        case ComponentKind::StringGrid:
            saveFont(file, name, static_cast<QWidget*>(c.object)->font(), look.fontColor);
            break;
        case ComponentKind::Panel: {
            auto* p = static_cast<QWidget*>(c.object);
            file.writeInteger(name, "Top", p->y());
            file.writeInteger(name, "Left", p->x());
            file.writeInteger(name, "Width", p->width());
            file.writeInteger(name, "Height", p->height());
            file.writeInteger(name, "Alignment", look.panelAlignment);
            saveFont(file, name, p->font(), look.fontColor);
            break;
        }
        case ComponentKind::NotStored:
            break;
        }
    }
}

// The order of reads matters, since a bad value drops those after it in its block. With
// BorderStyle=9, position, size and FormStyle are already applied, while state, font and colours
// keep their current values.
void LoadFormState(QMainWindow& w, const std::vector<StoredComponent>& components, WindowLook& look,
                   const util::IniFile& file, bool CheckPlacement, bool WithLabels, std::vector<std::string>* notes) {
    // Without a notes list the message is dropped, but the block still ends.
    auto note = [notes](const ApplyError& e, const char* rest) {
        if (notes) notes->push_back(std::string("Settings: ") + e.what() + " is out of range; " + rest);
    };
    const std::string sec = s(w.objectName());
    bool maximise = false;
    try {
        QRect g = w.geometry();
        const int top = file.readInteger(sec, "Top", g.top());
        const int left = file.readInteger(sec, "Left", g.left());
        const int width = file.readInteger(sec, "Width", g.width());
        const int height = file.readInteger(sec, "Height", g.height());
        // Checked before setGeometry, so a bad size leaves the window's position alone too.
        if (width <= 0 || height <= 0) throw ApplyError("Width=" + std::to_string(width) + ", Height=" + std::to_string(height));
        // Far beyond any desktop, and within what a rectangle can hold (KeepFormOnScreen
        // then brings the window onto the screens).
        w.setGeometry(std::clamp(left, -1000000, 1000000), std::clamp(top, -1000000, 1000000), std::min(width, 1000000),
                      std::min(height, 1000000));
        look.formStyle = inRange(file.readInteger(sec, "FormStyle", look.formStyle), 0, 3, "FormStyle");
        look.borderStyle = inRange(file.readInteger(sec, "BorderStyle", look.borderStyle), 0, 5, "BorderStyle");
        int state = inRange(file.readInteger(sec, "WindowState", w.isMaximized() ? 2 : 0), 0, 2, "WindowState");
        if (state == 1) state = 0; // never start minimised
        // Only remembered here; the window is maximised after it has been placed.
        maximise = state == 2;
        look.borderWidth = inRange(file.readInteger(sec, "BorderWidth", look.borderWidth), 0, 1 << 20, "BorderWidth");
        // A local copy, so that the window's font and look.fontColor change only once loadFont has
        // succeeded.
        int32_t fontColor = look.fontColor;
        QFont f = loadFont(file, sec, w.font(), fontColor);
        w.setFont(f);
        look.fontColor = fontColor;
        look.color = file.readInteger(sec, "Color", look.color);
    } catch (const ApplyError& e) {
        // the rest of the window-level block keeps its current values
        note(e, "it and the window's values after it keep their defaults.");
    }
    // Runs even when the block above failed, and before maximising, so that the rectangle the
    // window later returns to is the corrected one.
    if (CheckPlacement) KeepFormOnScreen(w);
    // Adds the flag to the current state. A stored state of 0 does not bring an already maximised
    // window back to normal.
    if (maximise) w.setWindowState(w.windowState() | Qt::WindowMaximized);

    // A second try block, so a bad window value does not stop the controls from loading.
    try {
        for (const StoredComponent& c : components) {
            const std::string name = s(c.name);
            switch (c.kind) {
            case ComponentKind::MenuItem:
                // Two passes, and the later one wins: the state read from "Menu" is the default
                // for the window's own section. An item stored as 1 there and 0 in the window's
                // section ends unchecked.
                LoadMenuState(static_cast<QAction*>(c.object), file, "Menu");
                LoadMenuState(static_cast<QAction*>(c.object), file, w.objectName());
                break;
            case ComponentKind::PopupMenu:
                LoadMenuState(static_cast<QMenu*>(c.object), file, "Menu");
                LoadMenuState(static_cast<QMenu*>(c.object), file, w.objectName());
                break;
            case ComponentKind::CheckBox: {
                // setChecked does not run the click handler.
                auto* b = static_cast<QCheckBox*>(c.object);
                b->setChecked(file.readBool(sec, name, b->isChecked()));
                break;
            }
            case ComponentKind::Timer: {
                auto* t = static_cast<TimerSetting*>(c.object);
                const int v = file.readInteger(sec, name, t->interval());
                // Zero is accepted. A negative value throws before the timer is changed and ends
                // the pass over the components.
                if (v < 0) throw ApplyError(name + "=" + std::to_string(v));
                t->setInterval(v);
                break;
            }
            case ComponentKind::Edit: {
                auto* e = static_cast<QLineEdit*>(c.object);
                e->setText(QString::fromStdString(file.readString(sec, name, s(e->text()))));
                break;
            }
            case ComponentKind::LabelledEdit: {
                auto* e = static_cast<LabelledEdit*>(c.object);
                e->setText(QString::fromStdString(file.readString(sec, name, s(e->text()))));
                break;
            }
            case ComponentKind::Label: {
                if (!WithLabels) break;
                auto* l = static_cast<QLabel*>(c.object);
                // The caption is applied before the font is read, so it stays even if FontSize is
                // then refused.
                l->setText(QString::fromStdString(file.readString(name, "Caption", s(l->text()))));
                // loadFont needs somewhere to put the colour. A local takes it, so a component's
                // FontColor does not replace the window's; grids and panels do the same.
                int32_t color = look.fontColor;
                l->setFont(loadFont(file, name, l->font(), color));
                break;
            }
            case ComponentKind::StringGrid: {
                auto* g = static_cast<QWidget*>(c.object);
                int32_t color = look.fontColor;
                g->setFont(loadFont(file, name, g->font(), color));
                break;
            }
            case ComponentKind::Panel: {
                auto* p = static_cast<QWidget*>(c.object);
                // One value serves all panels, so the last panel read decides: 0 followed by 2
                // leaves 2, and the next save writes 2 for each panel.
                look.panelAlignment = inRange(file.readInteger(name, "Alignment", look.panelAlignment), 0, 2, "Alignment");
                int32_t color = look.fontColor;
                p->setFont(loadFont(file, name, p->font(), color));
                break;
            }
            case ComponentKind::NotStored:
                break;
            }
        }
    } catch (const ApplyError& e) {
        // the components after this one keep their current values
        note(e, "it and the controls after it keep their defaults.");
    }
}

} // namespace pitwire::app
