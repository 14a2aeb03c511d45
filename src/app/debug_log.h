#pragma once
// The debug memo's feed: time-stamped lines inserted at the top, newest first. Lines may
// come from any thread; they reach the memo on the main thread in the order they were
// posted. In headless runs each line is also written to standard output.
#include "util/clock.h"

#include <QObject>
#include <QPlainTextEdit>

#include <string>

namespace pitwire::app {

class DebugLog : public QObject {
    Q_OBJECT
public:
    DebugLog(QPlainTextEdit* memo, const util::Clock& clock, bool echoToStdout, QObject* parent = nullptr);

    // Prefixes the time of day ("h:mm:ss") and a blank, then inserts the line. Thread-safe.
    void post(const std::string& message);
    // Inserts a line as it stands (main thread only).
    void insertLine(const QString& line);

    // The memo keeps at most this many lines; the oldest go first.
    static constexpr int kMaxLines = 5000;

private:
    QPlainTextEdit* m_memo;
    const util::Clock& m_clock;
    bool m_echo;
};

} // namespace pitwire::app
