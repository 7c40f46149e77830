#include "backend/logger.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tolvic Desktop"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    std::printf("Tolvic Desktop %s: the application core is built; the window comes with the screens.\n",
                qPrintable(QCoreApplication::applicationVersion()));
    return 0;
}
