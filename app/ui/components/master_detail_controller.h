#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace tolvic {

// Holds the view shown in a master-detail layout's detail pane (a QML Component or item);
// none while nothing is selected. Owned by the screen, kept for the screen's life.
class MasterDetailController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *detail READ detail NOTIFY detailChanged)

public:
    explicit MasterDetailController(QObject *parent = nullptr);

    QObject *detail() const { return m_detail; }
    Q_INVOKABLE void showDetail(QObject *view);
    Q_INVOKABLE void clearDetail();

signals:
    void detailChanged();

private:
    QPointer<QObject> m_detail;
};

} // namespace tolvic
