#pragma once

#include "ui/components/view_model.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace tolvic {

class MessageRepository;

// The unopened burn-after-reading card's view model: opening the message starts its countdown.
class BarMessageViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY messageIdChanged)
    Q_PROPERTY(bool opening READ opening NOTIFY openingChanged)

public:
    explicit BarMessageViewModel(QObject *parent = nullptr);

    QString messageId() const { return m_messageId; }
    void setMessageId(const QString &id);
    bool opening() const { return m_opening; }

    // Opens the message once at a time; a failure is logged and the card can be clicked again.
    Q_INVOKABLE void openBarMessage();

signals:
    void messageIdChanged();
    void openingChanged();

private:
    void setOpening(bool opening);

    QString m_messageId;
    bool m_opening = false;
    std::shared_ptr<MessageRepository> m_repository;
};

} // namespace tolvic
