#pragma once
// Column fitting of a string grid (the AutoSize Grid choice) and the host's own addresses
// for the settings memo: the window's helpers.
#include <string>
#include <vector>

namespace pitwire::app {

// The grid operations column fitting needs; the window adapts its grid widget to it.
class SizableGrid {
public:
    virtual ~SizableGrid() = default;
    virtual int columnCount() const = 0;
    virtual int rowCount() const = 0;
    virtual int columnWidth(int col) const = 0;
    virtual void setColumnWidth(int col, int width) = 0;
    // Pixel width of the text of one cell in the grid's font.
    virtual int cellTextWidth(int col, int row) const = 0;
};

// Sets every visible column (width > 0) to its widest cell text plus Margin; with
// FitToText false a column only grows.
void AutoSizeGridColumns(SizableGrid& Grid, int Margin, bool FitToText);

// The host's IPv4 addresses in dotted-decimal form, as the resolver gives them for the
// host's own name; empty when the name cannot be resolved.
std::vector<std::string> GetLocalIPAddresses();

} // namespace pitwire::app
