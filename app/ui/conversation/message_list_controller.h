#pragma once

#include "ui/face/live_face_check.h"
#include "ui/conversation/message_list_view_model.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tolvic {

// The message list's own state: it makes the list's view model, counts as an open view of its
// conversation for read-once messages (which burn once the last such view closes), decides when
// a new newest message scrolls the list to the bottom, finds a quoted message's entry, and holds
// whether the live face check currently passes (false until the check reports the user), which
// it runs while a protected message is on screen or a protected preview is open.
class MessageListController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY conversationIdChanged)
    Q_PROPERTY(tolvic::MessageListViewModel *viewModel READ viewModel NOTIFY viewModelChanged)
    Q_PROPERTY(bool isFaceVerified READ isFaceVerified WRITE setFaceVerified NOTIFY faceVerificationChanged)
    Q_PROPERTY(bool latestVisible READ latestVisible WRITE setLatestVisible NOTIFY latestVisibleChanged)
    // A protected message is on screen (the list works it out after every layout change).
    Q_PROPERTY(
        bool protectedMessageVisible READ protectedMessageVisible WRITE setProtectedMessageVisible NOTIFY protectedMessageVisibleChanged)
    // Open protected previews (full-size views of protected attachments); never below 0.
    Q_PROPERTY(int protectedPreviewCount READ protectedPreviewCount NOTIFY protectedPreviewCountChanged)

public:
    explicit MessageListController(QObject *parent = nullptr);
    ~MessageListController() override;

    void classBegin() override {}
    void componentComplete() override;

    QString conversationId() const { return m_conversationId; }
    void setConversationId(const QString &id);
    MessageListViewModel *viewModel() const { return m_viewModel; }
    bool isFaceVerified() const { return m_isFaceVerified; }
    // Set by the live face check.
    void setFaceVerified(bool verified);
    bool latestVisible() const { return m_isLatestVisible; }
    void setLatestVisible(bool visible);

    int protectedPreviewCount() const { return m_protectedPreviewCount; }
    // A protected preview opened (true) or closed (false).
    Q_INVOKABLE void _onProtectedPreviewVisibilityChanged(bool visible);

    // Asks the list to scroll to the quoted message's entry, once the list holds it: a message
    // older than the loaded ones is loaded first.
    Q_INVOKABLE void navigateToQuote(const QString &messageId);

    bool protectedMessageVisible() const { return m_protectedMessageVisible; }
    void setProtectedMessageVisible(bool visible);
    // The live face check, made with the list (none before it is complete); tests give their own.
    LiveFaceCheck *faceCheck() const { return m_faceCheck.get(); }
    void setFaceCheck(std::unique_ptr<LiveFaceCheck> check);

signals:
    void conversationIdChanged();
    void viewModelChanged();
    void faceVerificationChanged(bool verified);
    void latestVisibleChanged();
    void protectedMessageVisibleChanged();
    void protectedPreviewCountChanged();
    // Scroll to the newest entry (index 0), animated over 220 ms.
    void scrollToLatestRequested();
    // Scroll to `index` (the entry of message `messageId`) with its leading edge at a fifth of the
    // view, animated over 280 ms.
    void scrollToIndexRequested(int index, const QString &messageId);

private:
    void _maybeAutoScrollToLatest();
    void _burnReadOnceBarMessagesAfterClose(const QString &conversationId);

    QString m_conversationId;
    QPointer<MessageListViewModel> m_viewModel;
    bool m_complete = false;
    bool m_isFaceVerified = false;
    bool m_isLatestVisible = true;
    bool m_protectedMessageVisible = false;
    std::unique_ptr<LiveFaceCheck> m_faceCheck;
    int m_protectedPreviewCount = 0;
    std::optional<QString> m_latestMessageId;
};

} // namespace tolvic
