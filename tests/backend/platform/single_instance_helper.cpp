#include "backend/platform/single_instance.h"

#include <QCoreApplication>

// A later start of the program: hands its arguments (after the socket path) to the first instance.
// Exits 0 when they were handed over, 3 when it found no running instance and became the first.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    const QString socketPath = arguments.takeFirst();
    tolvic::SingleInstance instance(socketPath);
    return instance.claimOrHandOver(arguments) ? 3 : 0;
}
