#include "backend/platform/single_instance.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

// A start of the program, for the single-instance tests.
//
//   single_instance_helper SOCKET [--timeout MS] ARGUMENTS...
//     a later start: exits 0 when the arguments were handed over, 3 when it found no running
//     instance and became the first, 4 when the running one did not take them (the reason on
//     standard error).
//   single_instance_helper --serve SOCKET
//     the first start: prints "first" once it listens, then one JSON line per later start's
//     arguments, until it is killed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    if (arguments.value(0) == QLatin1String("--serve")) {
        tolvic::SingleInstance instance(arguments.value(1));
        if (!instance.claimOrHandOver({}))
            return 5;
        QObject::connect(&instance, &tolvic::SingleInstance::argumentsReceived, [](const QStringList &received) {
            std::printf("%s\n", QJsonDocument(QJsonArray::fromStringList(received)).toJson(QJsonDocument::Compact).constData());
            std::fflush(stdout);
        });
        std::printf("first\n");
        std::fflush(stdout);
        return app.exec();
    }
    const QString socketPath = arguments.takeFirst();
    int timeoutMs = tolvic::SingleInstance::kHandOverTimeoutMs;
    if (arguments.value(0) == QLatin1String("--timeout")) {
        timeoutMs = arguments.value(1).toInt();
        arguments = arguments.mid(2);
    }
    tolvic::SingleInstance instance(socketPath);
    try {
        return instance.claimOrHandOver(arguments, timeoutMs) ? 3 : 0;
    } catch (const tolvic::SingleInstanceError &error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.text()));
        return 4;
    }
}
