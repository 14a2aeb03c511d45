/*
 * Fits grid columns to their text through the SizableGrid interface, and lists the host's own IPv4
 * addresses without duplicates.
 */
#include "app/grid_fit.h"

#include <QHostAddress>
#include <QHostInfo>

#include <algorithm>

namespace pitwire::app {

void AutoSizeGridColumns(SizableGrid& Grid, int Margin, bool FitToText) {
    for (int c = 0; c < Grid.columnCount(); ++c) {
        const int width = Grid.columnWidth(c);
        if (width <= 0) continue;
        // Growing only starts from the present width: at width 80 and Margin 10, a widest text of
        // 60 keeps 80 and one of 90 gives 100.
        int widest = FitToText ? 0 : width - Margin;
        for (int r = 0; r < Grid.rowCount(); ++r)
            widest = std::max(widest, Grid.cellTextWidth(c, r));
        Grid.setColumnWidth(c, widest + Margin);
    }
}

std::vector<std::string> GetLocalIPAddresses() {
    std::vector<std::string> out;
    const QHostInfo info = QHostInfo::fromName(QHostInfo::localHostName());
    for (const QHostAddress& a : info.addresses()) {
        if (a.protocol() != QAbstractSocket::IPv4Protocol) continue;
        const std::string s = a.toString().toStdString();
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    return out;
}

} // namespace pitwire::app
