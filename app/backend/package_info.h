#pragma once

#include <QString>

namespace tolvic {

// The installed application's version ("1.0.0") and build number, registered at start-up.
struct PackageInfo {
    QString version;
    QString buildNumber;

    // From a version text of the form "<version>[+<build number>]".
    static PackageInfo fromVersionText(const QString &text)
    {
        const qsizetype plus = text.indexOf(QLatin1Char('+'));
        if (plus < 0)
            return PackageInfo{text, QString()};
        return PackageInfo{text.left(plus), text.mid(plus + 1)};
    }
};

} // namespace tolvic
