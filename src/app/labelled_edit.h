#pragma once
// An edit box with its label above it (the "labelled edit" of the Track tab). Leaving a box
// commits its text (QLineEdit::editingFinished), which rebuilds the timing lines.
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

namespace pitwire::app {

class LabelledEdit : public QWidget {
    Q_OBJECT
public:
    LabelledEdit(const QString& name, const QString& label, const QString& text, QWidget* parent = nullptr);
    QLineEdit* edit() const { return m_edit; }
    QLabel* label() const { return m_label; }
    QString text() const { return m_edit->text(); }
    void setText(const QString& t) { m_edit->setText(t); }

private:
    QLabel* m_label;
    QLineEdit* m_edit;
};

} // namespace pitwire::app
