#pragma once
// An edit box with its label above it (the "labelled edit" of the Track tab). Focus-out
// is reported, since leaving the pit-in fraction box rebuilds the timing lines.
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

namespace pitwire::app {

class FocusLineEdit : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;
signals:
    void focusLeft();

protected:
    void focusOutEvent(QFocusEvent* e) override;
};

class LabelledEdit : public QWidget {
    Q_OBJECT
public:
    LabelledEdit(const QString& name, const QString& label, const QString& text, QWidget* parent = nullptr);
    FocusLineEdit* edit() const { return m_edit; }
    QLabel* label() const { return m_label; }
    QString text() const { return m_edit->text(); }
    void setText(const QString& t) { m_edit->setText(t); }

private:
    QLabel* m_label;
    FocusLineEdit* m_edit;
};

} // namespace pitwire::app
