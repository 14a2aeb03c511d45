#include "app/results_table.h"

#include <QEvent>
#include <QHeaderView>

namespace pitwire::app {

ResultsTable::ResultsTable(int cols, int rows, QWidget* parent)
    : QTableWidget(rows - 1, cols - 1, parent), m_corner(new QLabel(this)) {
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setDefaultSectionSize(64);
    horizontalHeader()->setMinimumSectionSize(0); // column fitting sets exact widths
    horizontalHeader()->setHighlightSections(false);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(18);
    verticalHeader()->setMinimumWidth(64);
    verticalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    verticalHeader()->setHighlightSections(false);
    setTextElideMode(Qt::ElideNone);
    setWordWrap(false);
    setSelectionMode(QAbstractItemView::ContiguousSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setCornerButtonEnabled(false);
    // Empty headers read as numbers otherwise.
    for (int c = 0; c < columnCount(); ++c) setHorizontalHeaderItem(c, new QTableWidgetItem(QString()));
    for (int r = 0; r < rowCount(); ++r) setVerticalHeaderItem(r, new QTableWidgetItem(QString()));
    m_corner->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_corner->setIndent(3);
    placeCorner();
}

QString ResultsTable::cell(int col, int row) const {
    if (col < 0 || row < 0 || col >= gridColumns() || row >= gridRows()) return {};
    if (row == 0 && col == 0) return m_corner->text();
    const QTableWidgetItem* item = row == 0   ? horizontalHeaderItem(col - 1)
                                   : col == 0 ? verticalHeaderItem(row - 1)
                                              : this->item(row - 1, col - 1);
    return item ? item->text() : QString();
}

void ResultsTable::setCell(int col, int row, const QString& text) {
    if (col < 0 || row < 0 || col >= gridColumns() || row >= gridRows()) return;
    if (row == 0 && col == 0) {
        m_corner->setText(text);
        return;
    }
    if (row == 0) {
        horizontalHeaderItem(col - 1)->setText(text);
        return;
    }
    if (col == 0) {
        verticalHeaderItem(row - 1)->setText(text);
        return;
    }
    QTableWidgetItem* item = this->item(row - 1, col - 1);
    if (!item) {
        if (text.isEmpty()) return;
        setItem(row - 1, col - 1, new QTableWidgetItem(text));
    } else if (item->text() != text) {
        item->setText(text);
    }
}

int ResultsTable::gridColumnWidth(int col) const {
    if (col == 0) return verticalHeader()->width();
    return isColumnHidden(col - 1) ? 0 : columnWidth(col - 1);
}

void ResultsTable::setGridColumnWidth(int col, int width) {
    if (col == 0) {
        verticalHeader()->setMinimumWidth(width);
        verticalHeader()->setMaximumWidth(width);
        placeCorner();
        return;
    }
    setColumnWidth(col - 1, width);
}

int ResultsTable::cellTextWidth(int col, int row) const { return fontMetrics().horizontalAdvance(cell(col, row)); }

void ResultsTable::resizeEvent(QResizeEvent* e) {
    QTableWidget::resizeEvent(e);
    placeCorner();
}

bool ResultsTable::viewportEvent(QEvent* e) {
    const bool done = QTableWidget::viewportEvent(e);
    if (e->type() == QEvent::LayoutRequest || e->type() == QEvent::Resize) placeCorner();
    return done;
}

void ResultsTable::placeCorner() {
    const int f = frameWidth();
    m_corner->setGeometry(f, f, verticalHeader()->width(), horizontalHeader()->height());
    m_corner->raise();
}

} // namespace pitwire::app
