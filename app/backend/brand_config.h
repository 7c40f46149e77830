#pragma once

#include <QColor>
#include <QString>

namespace tolvic {

// The fixed brand facts and the two configuration asset texts, built once at start-up by the
// program and registered for the configuration to read.
struct BrandConfig {
    QString appName = QStringLiteral("Tolvic Desktop");
    QString appTitle = QStringLiteral("Tolvic Desktop");
    QString welcomeText = QStringLiteral("Welcome to Tolvic Desktop");
    QString companyName = QStringLiteral("Tolvic Messaging");
    QString userAgent = QStringLiteral("Tolvic Desktop/1.0");
    QColor seedColor = QColor::fromRgb(46, 113, 242);
    QString prodEnvJson;
    QString stageEnvJson;
};

} // namespace tolvic
