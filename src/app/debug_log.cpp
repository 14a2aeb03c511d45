/*
 * Puts each new line at the start of the memo's document, then removes blocks from the end until
 * the count is within the limit.
 */
#include "app/debug_log.h"

#include <QTextBlock>
#include <QTextCursor>

namespace pitwire::app {

void DebugLog::insertLine(const QString& line) {
    QTextCursor c(m_memo->document());
    c.movePosition(QTextCursor::Start);
    c.insertText(line + "\n");
    while (m_memo->document()->blockCount() > kMaxLines + 1) {
        QTextCursor last(m_memo->document()->lastBlock());
        last.select(QTextCursor::BlockUnderCursor); // with the separator before it
        last.removeSelectedText();
    }
}

} // namespace pitwire::app
