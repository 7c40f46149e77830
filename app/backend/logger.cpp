/*
 * Filters log events by one process-wide level and hands those that pass to a sink, or to stderr
 * when none is set. The level is atomic and read without a lock; the sink is replaced and called
 * under one mutex, so lines from several threads do not mix.
 */
#include "backend/logger.h"

#include <QDateTime>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tolvic {

namespace {

std::atomic<LogLevel> g_level{LogLevel::trace};
std::mutex g_sinkMutex;

const char *levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::trace:
        return "TRACE";
    case LogLevel::debug:
        return "DEBUG";
    case LogLevel::info:
        return "INFO";
    case LogLevel::warning:
        return "WARNING";
    case LogLevel::error:
        return "ERROR";
    case LogLevel::fatal:
        return "FATAL";
    case LogLevel::off:
        return "OFF";
    }
    return "?";
}

void writeToConsole(const LogEvent &event)
{
    // All three values go into one arg call, so a %1 inside the message stays as it is.
    QString text =
        QStringLiteral("[%1] %2 %3")
            .arg(QString::fromLatin1(levelName(event.level)), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), event.message);
    if (!event.error.isEmpty())
        text += QLatin1Char('\n') + event.error;
    if (!event.stackTrace.isEmpty())
        text += QLatin1Char('\n') + event.stackTrace;
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}

} // namespace

bool TolvicLogFilter::shouldLog(const LogEvent &event) const
{
    const LogLevel current = Logger::level();
    // Levels compare by enum order: at info (2), warning (3) passes and debug (1) does not.
    return current != LogLevel::off && event.level != LogLevel::off && static_cast<int>(event.level) >= static_cast<int>(current);
}

Logger::Logger() = default;

LogLevel Logger::level()
{
    return g_level.load();
}

void Logger::setLevel(LogLevel level)
{
    g_level.store(level);
}

void Logger::log(LogLevel level, const QString &message, const QString &error, const QString &stackTrace)
{
    const LogEvent event{level, message, error, stackTrace};
    if (!m_filter.shouldLog(event))
        return;
    // Held while the sink runs: a sink must not log or call setSink, since std::mutex is not
    // recursive.
    std::lock_guard lock(g_sinkMutex);
    if (m_sink)
        m_sink(event);
    else
        writeToConsole(event);
}

void Logger::setSink(Sink sink)
{
    std::lock_guard lock(g_sinkMutex);
    m_sink = std::move(sink);
}

Logger &logger()
{
    static Logger instance;
    return instance;
}

QString describeException(const std::exception_ptr &error)
{
    if (!error)
        return {};
    // Rethrowing gives access to the exception's type, which an exception_ptr does not expose.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace tolvic
