#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <thread>

namespace tolvic::test {

// The inference layer keeps its library per thread: a test that needs a fresh start runs its
// body on a new thread. Failures inside are rethrown here.
inline void runOnFreshThread(const std::function<void()> &body)
{
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

// Sets (or, with nothing, unsets) an environment variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(const char *name, const std::optional<QByteArray> &value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        set(value);
    }
    ~EnvGuard() { set(m_had ? std::optional<QByteArray>(m_old) : std::nullopt); }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

    void set(const std::optional<QByteArray> &value)
    {
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// The text of the exception of type E that f throws, or "<no error>".
template<typename E, typename F>
QString errorText(F &&f)
{
    try {
        f();
    } catch (const E &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}

} // namespace tolvic::test
