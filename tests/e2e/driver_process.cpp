#include "driver_process.h"

#include <QJsonDocument>

namespace tolvic::test {

namespace {

QProcessEnvironment driverEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The driver starts its own X server and picks the platform for it.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // Qt Quick's software renderer: the same items, input and texts as with OpenGL, without the
    // seconds that Mesa's software OpenGL takes to start and to draw on a loaded machine.
    if (!environment.contains(QStringLiteral("QT_QUICK_BACKEND")))
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    // Leaks inside the system's graphics, font and D-Bus libraries at exit are not the program's.
    const QString sanitizerOptions = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizerOptions.isEmpty() ? QStringLiteral("detect_leaks=0")
                                                                                  : sanitizerOptions + QStringLiteral(":detect_leaks=0"));
    return environment;
}

constexpr int kWaitBudgetMs = 60000;

QString firstWord(const QString &line)
{
    const QStringList words = QProcess::splitCommand(line);
    return words.isEmpty() ? QString() : words.first();
}

} // namespace

DriverProcess::DriverProcess(QString name, QString supportDir, QUrl pocUrl, QStringList extraArguments, bool faceEnrollmentGate)
    : PeerProcess(std::move(name), std::move(supportDir), std::move(pocUrl),
                  // Every wait of the driver that names no time of its own gets a budget that a loaded
                  // machine stays far inside (its own default is for a person at the keyboard).
                  QStringList{QStringLiteral("--xvfb"), QStringLiteral("--timeout"), QString::number(kWaitBudgetMs)}
                      + (faceEnrollmentGate ? QStringList() : QStringList{QStringLiteral("--skip-face-enrollment")}) + extraArguments)
{
    setProgram(QStringLiteral(TOLVIC_DRIVER_PATH));
    setEnvironment(driverEnvironment());
}

QJsonObject DriverProcess::act(const QString &line, int timeoutMs)
{
    m_lastAnswer = command(line, firstWord(line), timeoutMs);
    return m_lastAnswer;
}

::testing::AssertionResult DriverProcess::did(const QString &line, int timeoutMs)
{
    const QJsonObject answer = act(line, timeoutMs);
    if (answer.value(QStringLiteral("ok")).toBool())
        return ::testing::AssertionSuccess();
    // Typed text may be a password: it is not repeated.
    const std::string shown = firstWord(line) == QLatin1String("type") ? std::string("type …") : line.toStdString();
    if (answer.isEmpty())
        return ::testing::AssertionFailure() << name().toStdString() << ": no answer to `" << shown << "`"
                                             << (isRunning() ? "" : " (the driver ended)") << "\n"
                                             << output().right(4000).toStdString();
    return ::testing::AssertionFailure() << name().toStdString() << ": `" << shown << "` answered "
                                         << QJsonDocument(answer).toJson(QJsonDocument::Indented).toStdString();
}

::testing::AssertionResult DriverProcess::signIn(const QString &email, const QString &password)
{
    for (const QString &line : {QStringLiteral("click Email role=EditableText"), QStringLiteral("type ") + quoted(email),
                                QStringLiteral("click Password role=EditableText"), QStringLiteral("type ") + quoted(password),
                                QStringLiteral("click \"Log in\" role=Button"), QStringLiteral("wait-route /messages")}) {
        ::testing::AssertionResult step = did(line);
        if (!step)
            return step;
    }
    return ::testing::AssertionSuccess();
}

} // namespace tolvic::test
