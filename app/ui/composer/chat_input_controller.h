#pragma once

#include "backend/database/live_query.h"
#include "backend/database/tables.h"
#include "backend/models/payload_message.h"
#include "ui/composer/mention_text.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickTextDocument>
#include <QRectF>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

namespace tolvic {

class ConversationRepository;
class MentionHighlighter;

// The logic of the composer's text field: mentions of group members typed as "@" and picked from
// an overlay with the keyboard, tracked as ranges of the text that move with every edit, are
// drawn highlighted and are deleted whole; Enter submits, Shift+Enter breaks the line; Backspace
// and Delete remove whole characters (grapheme clusters).
//
// The field reports each change of its text (`textEdited`) and of its cursor (`cursorMoved`);
// where the composer changes the text itself it asks the field through `editRequested`, and the
// change that comes back is not processed again. A submit hands the text and its mentions out
// through `submitted` and keeps the draft until `sendFinished` says it went out.
class ChatInputController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY conversationChanged)
    Q_PROPERTY(bool isGroup READ isGroup WRITE setGroup NOTIFY conversationChanged)
    Q_PROPERTY(bool hasAttachments READ hasAttachments WRITE setHasAttachments NOTIFY showSendIconChanged)
    Q_PROPERTY(bool focused READ focused WRITE setFocused NOTIFY focusedChanged)
    // A send of this draft runs: the field takes no input and Enter does nothing.
    Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY busyChanged)
    Q_PROPERTY(QQuickTextDocument *textDocument READ textDocument WRITE setTextDocument NOTIFY textDocumentChanged)
    Q_PROPERTY(QColor mentionColor READ mentionColor WRITE setMentionColor NOTIFY mentionColorChanged)
    // The record-or-send button shows the send icon.
    Q_PROPERTY(bool showSendIcon READ showSendIcon NOTIFY showSendIconChanged)
    Q_PROPERTY(bool overlayVisible READ overlayVisible NOTIFY overlayChanged)
    // The overlay's rows: maps {userId, name, profilePicture, hasPicture}.
    Q_PROPERTY(QVariantList candidates READ candidateEntries NOTIFY overlayChanged)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectedIndexChanged)
    Q_PROPERTY(int mentionCount READ mentionCount NOTIFY mentionsChanged)
    // The field breaks lines anywhere while its text holds a word longer than any line (a long
    // unbroken paste): breaking at word boundaries, Qt looks for a boundary through the rest of
    // such a word for every line it lays out, which takes its square. Decided as the document
    // announces an edit, before it lays the new text out.
    Q_PROPERTY(bool breaksAnywhere READ breaksAnywhere NOTIFY breaksAnywhereChanged)

public:
    // Characters without a space that no line of the field holds.
    static constexpr int kLongWord = 1000;
    // Whether `text` holds more than `length` characters in a row without a space.
    static bool holdsWordLongerThan(QStringView text, int length);

    static constexpr int kRowHeight = 56;
    static constexpr int kMaximumOverlayHeight = 240;

    explicit ChatInputController(QObject *parent = nullptr);
    ~ChatInputController() override;

    void classBegin() override {}
    void componentComplete() override;

    QString conversationId() const { return m_conversationId; }
    void setConversationId(const QString &id);
    bool isGroup() const { return m_isGroup; }
    void setGroup(bool group);
    bool hasAttachments() const { return m_hasAttachments; }
    void setHasAttachments(bool has);
    bool focused() const { return m_focused; }
    void setFocused(bool focused);
    bool busy() const { return m_busy; }
    void setBusy(bool busy);
    QQuickTextDocument *textDocument() const { return m_textDocument; }
    void setTextDocument(QQuickTextDocument *document);
    QColor mentionColor() const { return m_mentionColor; }
    void setMentionColor(const QColor &color);

    bool showSendIcon() const;
    bool overlayVisible() const { return m_overlayVisible; }
    QVariantList candidateEntries() const;
    int selectedIndex() const { return m_selectedIndex; }
    int mentionCount() const { return int(m_mentions.size()); }
    const std::vector<MentionEntry> &mentions() const { return m_mentions; }
    const std::vector<User> &members() const { return m_members; }
    const std::vector<User> &candidates() const { return m_candidates; }
    QString text() const { return m_previousText; }

    // ---- what the field reports ----

    // Every change of the field's text, with the cursor after it (`_handleTextChanged`).
    Q_INVOKABLE void textEdited(const QString &text, int cursorPosition);
    // A cursor move or selection change without a text change.
    Q_INVOKABLE void cursorMoved(int cursorPosition, int selectionStart, int selectionEnd);
    // A key press (not releases); answers whether it was consumed. Repeats of the overlay's keys
    // are not consumed; Backspace and Delete repeat as usual.
    Q_INVOKABLE bool keyPressed(int key, int modifiers, bool isAutoRepeat);
    // The record-or-send button.
    Q_INVOKABLE void submitFromButton() { _submitMessage(false); }
    // The outcome of the send of the submitted text: the draft goes when it was sent.
    Q_INVOKABLE void sendFinished(bool textSent);

    // The emoji picker: its choice replaces the selection; its backspace removes one character.
    Q_INVOKABLE void insertText(const QString &text);
    Q_INVOKABLE void deleteBackward();

    // Where the overlay goes on the window's overlay layer, given the field's rectangle there
    // (no width yet: 320 wide).
    Q_INVOKABLE QRectF overlayGeometry(const QRectF &field) const;
    static QRectF overlayGeometry(int candidateCount, const QRectF &field);

    // ---- the rules, as functions ----
    // Members whose full name or e-mail address contains the query, in any letter case; all for
    // an empty query. In the order of `members`.
    static std::vector<User> _filterMentionableUsers(const std::vector<User> &members, const QString &query);
    // The mentions of a submit: user id, start and the length of the inserted text.
    static QList<UserMention> toUserMentions(const std::vector<MentionEntry> &mentions);
    bool breaksAnywhere() const { return m_breaksAnywhere; }

signals:
    void conversationChanged();
    void focusedChanged();
    void busyChanged();
    void textDocumentChanged();
    void mentionColorChanged();
    void breaksAnywhereChanged();
    void showSendIconChanged();
    void overlayChanged();
    void selectedIndexChanged();
    void mentionsChanged();
    // Without a text document: the field replaces [start, end) of its text by `text` and puts the
    // cursor at `cursor`. With one, the controller edits the document itself.
    void editRequested(int start, int end, const QString &text, int cursor);
    // The highlighted row moved: the overlay's list scrolls to `offset` (120 ms, ease-out).
    void overlayScrollRequested(qreal offset);
    // A submit: `text` null for a blank text from the button; `mentions` maps {userId, startIndex, length}.
    void submitted(const QVariant &text, const QVariantList &mentions);

private:
    // Answers whether the submit was handled.
    bool _submitMessage(bool fromKeyboard);
    void _selectMention(const User &user);
    void _moveMentionSelection(int delta);
    void _updateMentionOverlay();
    void _closeOverlay();
    void _subscribeToMembers();
    // The conversation or its kind changed: mentions and the member list start again.
    void _followOtherMembers();
    void _updateMentionsInController();
    void applyEdit(int start, int end, const QString &text, int cursor);
    void setMembers(std::vector<User> members);
    void updateLineBreaking();

    QString m_conversationId;
    bool m_isGroup = false;
    bool m_hasAttachments = false;
    bool m_focused = false;
    bool m_busy = false;
    bool m_complete = false;
    QPointer<QQuickTextDocument> m_textDocument;
    QPointer<MentionHighlighter> m_highlighter;
    QMetaObject::Connection m_documentEdits;
    bool m_breaksAnywhere = false;
    QColor m_mentionColor = Qt::darkBlue;

    std::vector<MentionEntry> m_mentions;
    std::vector<User> m_members;
    std::vector<User> m_candidates;
    int m_selectedIndex = 0;
    bool m_overlayVisible = false;
    QString m_previousText;
    bool m_hasVisibleText = false;
    int m_cursor = 0;
    int m_selectionStart = 0;
    int m_selectionEnd = 0;
    bool m_isApplyingText = false;
    bool m_isUpdatingMentions = false;
    std::optional<int> m_mentionStart;
    QString m_mentionQuery;
    // A submitted draft waits for its send.
    bool m_awaitingSend = false;

    std::shared_ptr<ConversationRepository> m_repository;
    LiveQuery m_membersSubscription;
};

} // namespace tolvic
