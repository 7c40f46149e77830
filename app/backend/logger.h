#pragma once

#include <QString>

#include <exception>
#include <functional>

namespace tolvic {

enum class LogLevel { trace, debug, info, warning, error, fatal, off };

struct LogEvent {
    LogLevel level = LogLevel::info;
    QString message;
    // Text form of the error that came with the line, if any (never a secret).
    QString error;
    QString stackTrace;
};

// An event passes when its level is at or above the logger's current level.
class TolvicLogFilter {
public:
    bool shouldLog(const LogEvent &event) const;
};

class Logger {
public:
    using Sink = std::function<void(const LogEvent &)>;

    Logger();

    static LogLevel level();
    static void setLevel(LogLevel level);

    void t(const QString &message) { log(LogLevel::trace, message); }
    void d(const QString &message) { log(LogLevel::debug, message); }
    void i(const QString &message) { log(LogLevel::info, message); }
    void w(const QString &message, const QString &error = {}) { log(LogLevel::warning, message, error); }
    void e(const QString &message, const QString &error = {}, const QString &stackTrace = {})
    {
        log(LogLevel::error, message, error, stackTrace);
    }
    void f(const QString &message, const QString &error = {}) { log(LogLevel::fatal, message, error); }

    void log(LogLevel level, const QString &message, const QString &error = {}, const QString &stackTrace = {});

    // Replaces the console output (tests capture lines this way); an empty sink restores the console.
    void setSink(Sink sink);

private:
    TolvicLogFilter m_filter;
    Sink m_sink;
};

// The one shared logger of the whole system.
Logger &logger();

// Text form of the exception currently held by `error`, for log lines.
QString describeException(const std::exception_ptr &error);

} // namespace tolvic
