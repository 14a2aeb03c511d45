/*
 * Shows a string grid through a QTableWidget, with the two header strips standing in for grid row
 * 0 and grid column 0. Reads and writes by (column, row) therefore go to a header item, to the
 * corner label or to a table item one lower in both indexes. Painting goes through the delegate,
 * which keeps finished text layouts and draws plain cells from them. The corner label is no part
 * of the table's own layout, so resizes, layout requests and width changes each put it back in
 * place.
 */
#include "app/results_table.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QPainter>

namespace pitwire::app {

namespace {
// Texts kept at most; past it the cache starts again (a grid of 25 by 64 shows fewer).
constexpr qsizetype kKeptTexts = 8192;
} // namespace

// The cache is keyed by text alone, so a change of font has to empty it first. The returned
// reference holds until the next call that clears the cache; paint uses it up before asking again.
const QTextLayout& CellDelegate::laidOut(const QString& text, const QFont& font) const {
    if (font != m_font) {
        m_texts.clear();
        m_font = font;
    }
    auto it = m_texts.find(text);
    if (it != m_texts.end()) return **it;
    if (m_texts.size() >= kKeptTexts) m_texts.clear();
    // Held by pointer because a QTextLayout cannot be copied, which also keeps its address steady
    // when the hash grows.
    auto layout = std::make_shared<QTextLayout>(text, font);
    QTextOption o;
    o.setWrapMode(QTextOption::ManualWrap);
    o.setTextDirection(Qt::LeftToRight);
    layout->setTextOption(o);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    line.setLineWidth(1e6); // one line, as wide as its text: the cell clips it
    line.setPosition(QPointF(0, 0));
    layout->endLayout();
    return **m_texts.insert(text, std::move(layout));
}

void CellDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The quick path below draws text only, with the view's font and palette; it does not read an
    // item's own font, colour, icon or alignment roles.
    if (option.state & (QStyle::State_Selected | QStyle::State_HasFocus) || option.direction != Qt::LeftToRight) {
        QStyledItemDelegate::paint(p, option, index);
        return;
    }
    const QString text = index.data(Qt::DisplayRole).toString();
    if (text.isEmpty()) return;
    const QWidget* w = option.widget;
    const QStyle* style = w ? w->style() : QApplication::style();
    // As the style lays out one line: a margin either side, the line's box rounded to whole
    // pixels and centred in the cell, clipped to the cell.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, w) + 1;
    // With a style metric of 2 the margin is 3, so a cell 64 pixels wide leaves 58 for the text.
    const QRect textRect = option.rect.adjusted(margin, 0, -margin, 0);
    const QTextLayout& layout = laidOut(text, option.font);
    const QRect box = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignLeft | Qt::AlignVCenter,
                                          layout.boundingRect().size().toSize(), textRect);
    // Disabled is tested first, so a disabled cell looks disabled in an active window too.
    const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (option.state & QStyle::State_Active) ? QPalette::Normal
                                                                                : QPalette::Inactive;
    // One painter serves many cells, so clip, font and pen must not carry over to the next.
    p->save();
    p->setClipRect(option.rect);
    p->setFont(option.font);
    p->setPen(option.palette.color(group, QPalette::Text));
    layout.lineAt(0).draw(p, box.topLeft());
    p->restore();
}

// The counts include the header strips: 25 by 64 makes a table of 24 columns and 63 rows.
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
    // setCell uses the header items without a null check and relies on these two loops having made
    // one for each section.
    for (int r = 0; r < rowCount(); ++r) setVerticalHeaderItem(r, new QTableWidgetItem(QString()));
    // The view does not take ownership of a delegate; the parent given here frees it.
    setItemDelegate(new CellDelegate(this));
    m_corner->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_corner->setIndent(3);
    placeCorner();
}

// Grid cell (3, 5) is table item (4, 2). A position outside the grid and a cell that has no item
// both read as empty.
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
        // Items are made on the first text that is not empty, so blank cells cost nothing.
        if (text.isEmpty()) return;
        setItem(row - 1, col - 1, new QTableWidgetItem(text));
    } else if (item->text() != text) {
        // An item once made stays; clearing its cell only blanks the text.
        item->setText(text);
    }
}

int ResultsTable::gridColumnWidth(int col) const {
    if (col == 0) return verticalHeader()->width();
    return isColumnHidden(col - 1) ? 0 : columnWidth(col - 1);
}

void ResultsTable::setGridColumnWidth(int col, int width) {
    if (col == 0) {
        // Equal minimum and maximum pin the width, as the row header has no column section to
        // resize.
        verticalHeader()->setMinimumWidth(width);
        verticalHeader()->setMaximumWidth(width);
        placeCorner();
        return;
    }
    setColumnWidth(col - 1, width);
}

// This is the bare text advance; the margins paint leaves on either side are not in it.
int ResultsTable::cellTextWidth(int col, int row) const { return fontMetrics().horizontalAdvance(cell(col, row)); }

void ResultsTable::resizeEvent(QResizeEvent* e) {
    QTableWidget::resizeEvent(e);
    placeCorner();
}

bool ResultsTable::viewportEvent(QEvent* e) {
    // The base class goes first, so that the headers have their new sizes when placeCorner reads
    // them.
    const bool done = QTableWidget::viewportEvent(e);
    if (e->type() == QEvent::LayoutRequest || e->type() == QEvent::Resize) placeCorner();
    return done;
}

void ResultsTable::placeCorner() {
    const int f = frameWidth();
    m_corner->setGeometry(f, f, verticalHeader()->width(), horizontalHeader()->height());
    // The headers are children of the same table and could otherwise cover the label.
    m_corner->raise();
}

} // namespace pitwire::app
