#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace tolvic {

class Clock;
class TimerHandle;

// The toasts on screen, newest last. The root view owns one host and makes it the active one;
// showErrorToast/showSuccessToast add to the active host. Each toast closes itself after
// `autoCloseMs`; a toast identical to one on screen (same kind and text) is not added again,
// the one on screen stays for another `autoCloseMs` instead.
class ToastHost : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    Q_PROPERTY(int autoCloseMs READ autoCloseMs WRITE setAutoCloseMs NOTIFY autoCloseMsChanged)

public:
    enum Kind { Success, Error };
    Q_ENUM(Kind)

    enum Role {
        TitleRole = Qt::UserRole + 100, /**< "Success" or "Error". */
        MessageRole,                    /**< The toast's text, shown as plain text. */
        KindRole,                       /**< Kind: picks the colours and the icon. */
        IdRole,                         /**< Stable id for dismiss(). */
    };

    explicit ToastHost(QObject *parent = nullptr);
    ~ToastHost() override;

    // The host toasts go to; none until a root view sets one.
    static ToastHost *active();
    Q_INVOKABLE void makeActive();

    // The clock of the closing timers (tests move a manual one); the system clock by default.
    void setClock(Clock &clock);
    int autoCloseMs() const { return m_autoCloseMs; }
    void setAutoCloseMs(int ms);

    void show(Kind kind, const QString &message);
    Q_INVOKABLE void dismiss(int id);
    Q_INVOKABLE QString messageAt(int row) const;
    Q_INVOKABLE QString titleAt(int row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();
    void autoCloseMsChanged();

private:
    struct Toast {
        int id;
        Kind kind;
        QString message;
        std::unique_ptr<TimerHandle> closing;
    };
    std::unique_ptr<TimerHandle> closingTimer(int id);

    std::vector<Toast> m_toasts;
    int m_nextId = 1;
    int m_autoCloseMs = 5000;
    Clock *m_clock;
};

} // namespace tolvic
