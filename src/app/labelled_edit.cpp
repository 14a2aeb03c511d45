/*
 * Stacks a caption over a one-line edit; as Qt parent, the widget deletes both with itself.
 */
#include "app/labelled_edit.h"

#include <QVBoxLayout>

namespace pitwire::app {

LabelledEdit::LabelledEdit(const QString& name, const QString& label, const QString& text, QWidget* parent)
    : QWidget(parent), m_label(new QLabel(label, this)), m_edit(new QLineEdit(text, this)) {
    setObjectName(name);
    // The suffix keeps the two names distinct: "edtSFT" gives "edtSFT_edit".
    m_edit->setObjectName(name + "_edit");
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(2, 2, 2, 2);
    l->setSpacing(1);
    l->addWidget(m_label);
    l->addWidget(m_edit);
}

} // namespace pitwire::app
