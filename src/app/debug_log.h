#pragma once
// The debug memo: time-stamped lines inserted at the top, newest first, at most kMaxLines.
// Window thread only.
#include <QPlainTextEdit>
#include <QString>

namespace pitwire::app {

class DebugLog {
public:
    explicit DebugLog(QPlainTextEdit* memo) : m_memo(memo) {}
    void insertLine(const QString& line);

    // The memo keeps at most this many lines; the oldest go first.
    static constexpr int kMaxLines = 5000;

private:
    QPlainTextEdit* m_memo;
};

} // namespace pitwire::app
