#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace tolvic {

// Where the screens' picture dialogs start (userFolder), asked each time a dialog opens so that
// a folder made meanwhile is used.
class UserFolders : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit UserFolders(QObject *parent = nullptr);

    // The user's pictures folder, else home.
    Q_INVOKABLE static QUrl pictures();
};

} // namespace tolvic
