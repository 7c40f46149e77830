/*
 * Starts real programs as child processes from a temporary folder that lacks the native library,
 * and checks how they end. A helper copies the program there, gives it its own environment, waits
 * for it and returns its exit state and output. One test then judges the exit code and the error
 * text, the other also the startup steps printed as JSON lines and the files left behind. The
 * temporary folder must outlive the child and the checks that look into it.
 */
#include "support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The defaults describe a failed run, so a result that was never filled in cannot pass for a
// normal end. The fields are filled by position, so their order matters.
struct Ended {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
};

// Runs a copy of `program` from a directory without tolvic_native, with its own data directories.
Ended runWithoutNativeLibrary(const QString &program, const QStringList &arguments, const QTemporaryDir &dir)
{
    // Only the program itself goes into the new folder, so whatever lay beside the original stays
    // behind.
    const QString copy = dir.filePath(QFileInfo(program).fileName());
    EXPECT_TRUE(QFile::copy(program, copy));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("tolvic_native.so"))));
    QProcess process;
    // Starts from the inherited environment, so settings the program needs to run remain, and
    // replaces only those that lead to user data or a display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(copy, arguments);
    // EXPECT is used because ASSERT needs a function that returns nothing. After a minute without
    // an end the check fails and the function goes on.
    EXPECT_TRUE(process.waitForFinished(60000));
    return Ended{process.exitCode(), process.exitStatus(), process.readAllStandardOutput(), process.readAllStandardError()};
}

TEST(MissingNativeLibrary, TheProgramEndsWithAMessageAndAnErrorCode)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const Ended ended = runWithoutNativeLibrary(QStringLiteral(TOLVIC_DESKTOP_PATH), {}, dir);
    // The exit code means something only after a normal end, so the status is checked too.
    EXPECT_EQ(ended.status, QProcess::NormalExit) << "ended, not crashed";
    EXPECT_EQ(ended.exitCode, 1);
    EXPECT_TRUE(ended.err.contains("Tolvic Desktop could not start: tolvic_native not found")) << ended.err.toStdString();
}

TEST(MissingNativeLibrary, NoStepAfterTheNativeLibraryRuns)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The support folder lies inside the temporary one, so that the last check can list what the
    // start created.
    const Ended ended = runWithoutNativeLibrary(QStringLiteral(TOLVIC_PEER_PATH),
                                                {QStringLiteral("--support-dir"), dir.filePath(QStringLiteral("support")),
                                                 QStringLiteral("--poc-url"), QString(), QStringLiteral("--app-start")},
                                                dir);
    EXPECT_EQ(ended.status, QProcess::NormalExit);
    EXPECT_EQ(ended.exitCode, 1);
    EXPECT_TRUE(ended.err.contains("tolvic_native not found")) << ended.err.toStdString();
    QStringList steps;
    for (const QByteArray &line : ended.out.split('\n')) {
        // A line that is not JSON, such as the empty piece after the last newline, becomes an
        // empty object and is passed over.
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("startup"))
            steps.append(event.value(QStringLiteral("step")).toString());
    }
    // The list is compared whole and in order, so a step that ran after NativeBridge.init would
    // show as an extra entry.
    EXPECT_EQ(steps, (QStringList{"binding", "mediaLibrary", "temporaryDirectory", "BrandConfig", "NativeBridge.init"}));
    // Nothing but the running instance's lock file was made there (its socket went with the
    // process): no box, no preferences, no key.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("support"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              QStringList{QStringLiteral("instance.socket.lock")});
}

} // namespace
