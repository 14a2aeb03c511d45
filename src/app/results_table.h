#pragma once
// The results grid: a string grid of 25 columns by 64 rows addressed (column, row) as the
// engine's grid texts are, whose row 0 (the column titles) and column 0 (the position) stay
// in view while the rest scrolls. Row 0 is the table's header row and column 0 its row
// header; the title of column 0 sits in the corner between them. The user resizes columns
// by dragging their borders; a text too wide for its cell is clipped, not shortened.
#include <QHash>
#include <QLabel>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTextLayout>

#include <memory>

namespace pitwire::app {

// Paints a plain cell (not selected, no focus) as the style's delegate paints a left-aligned
// text that is neither elided nor wrapped, from texts laid out once and kept: most cells
// show the same texts tick after tick (names, numbers, statuses), and laying each one out
// again for every repaint was most of a grid tick. Other cells are the style's.
class CellDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    const QTextLayout& laidOut(const QString& text, const QFont& font) const;
    mutable QHash<QString, std::shared_ptr<QTextLayout>> m_texts;
    mutable QFont m_font;
};

class ResultsTable : public QTableWidget {
public:
    ResultsTable(int cols, int rows, QWidget* parent = nullptr);

    int gridColumns() const { return columnCount() + 1; }
    int gridRows() const { return rowCount() + 1; }
    QString cell(int col, int row) const;
    void setCell(int col, int row, const QString& text);
    // Width of a grid column in pixels (column 0 is the row header); 0 when hidden.
    int gridColumnWidth(int col) const;
    void setGridColumnWidth(int col, int width);
    // Pixel width of a cell's text in the grid's font.
    int cellTextWidth(int col, int row) const;

protected:
    void resizeEvent(QResizeEvent* e) override;
    bool viewportEvent(QEvent* e) override;

private:
    void placeCorner();
    QLabel* m_corner;
};

} // namespace pitwire::app
