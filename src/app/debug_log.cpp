#include "app/debug_log.h"

#include "util/datetime_format.h"

#include <QTextBlock>
#include <QTextCursor>

#include <cstdio>

namespace pitwire::app {

DebugLog::DebugLog(QPlainTextEdit* memo, const util::Clock& clock, bool echoToStdout, QObject* parent)
    : QObject(parent), m_memo(memo), m_clock(clock), m_echo(echoToStdout) {}

void DebugLog::post(const std::string& message) {
    const QString line = QString::fromStdString(util::formatDateTime("h:mm:ss", m_clock.now()) + " " + message);
    QMetaObject::invokeMethod(this, [this, line] { insertLine(line); }, Qt::QueuedConnection);
}

void DebugLog::insertLine(const QString& line) {
    QTextCursor c(m_memo->document());
    c.movePosition(QTextCursor::Start);
    c.insertText(line + "\n");
    while (m_memo->document()->blockCount() > kMaxLines + 1) {
        QTextCursor last(m_memo->document()->lastBlock());
        last.select(QTextCursor::BlockUnderCursor); // with the separator before it
        last.removeSelectedText();
    }
    if (m_echo) {
        std::fputs(line.toStdString().c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

} // namespace pitwire::app
