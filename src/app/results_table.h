#pragma once
// The results grid: a string grid of 25 columns by 64 rows addressed (column, row) as the
// engine's grid texts are, whose row 0 (the column titles) and column 0 (the position) stay
// in view while the rest scrolls. Row 0 is the table's header row and column 0 its row
// header; the title of column 0 sits in the corner between them. The user resizes columns
// by dragging their borders; a text too wide for its cell is clipped, not shortened.
#include <QLabel>
#include <QTableWidget>

namespace pitwire::app {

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
