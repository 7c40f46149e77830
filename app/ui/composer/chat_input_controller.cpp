/*
 * Keeps a copy of the field's text, cursor and selection together with the mention ranges that
 * point into that text, and derives from them the mention overlay, the send icon and the
 * line-breaking mode. Changes made in the field come in through textEdited and cursorMoved;
 * changes made here go out through applyEdit. Where the copy is updated first, m_isApplyingText is
 * raised around the edit so that its echo is ignored. Group members come from a live query,
 * replaced whenever the conversation or its kind changes once the component is complete. A
 * submitted draft stays until sendFinished reports the outcome.
 */
#include "ui/composer/chat_input_controller.h"

#include "backend/logger.h"
#include "backend/models/payload_message.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/service_registry.h"
#include "ui/components/conversation_naming.h"
#include "ui/composer/mention_highlighter.h"

#include <QTextCursor>
#include <QTextDocument>
#include <QVariantMap>

#include <algorithm>

namespace tolvic {

namespace {

// False for an empty text as well as for one made only of spaces and line breaks; this is what
// counts as blank for the send icon and for a submit.
bool hasVisibleCharacter(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return !c.isSpace(); });
}

} // namespace

// The repository may be missing. _subscribeToMembers then leaves the member list empty, and
// without members the overlay never opens.
ChatInputController::ChatInputController(QObject *parent)
    : QObject(parent)
    , m_repository(ServiceRegistry::instance().tryFind<ConversationRepository>())
{
}

ChatInputController::~ChatInputController() = default;

void ChatInputController::componentComplete()
{
    // Raised before subscribing: from now on setConversationId and setGroup subscribe again by
    // themselves. Until here they only store their values, so the initial QML properties, in
    // whatever order they are assigned, lead to a single subscription.
    m_complete = true;
    _subscribeToMembers();
}

void ChatInputController::setConversationId(const QString &id)
{
    if (id == m_conversationId)
        return;
    m_conversationId = id;
    emit conversationChanged();
    _followOtherMembers();
}

void ChatInputController::setGroup(bool group)
{
    if (group == m_isGroup)
        return;
    m_isGroup = group;
    emit conversationChanged();
    _followOtherMembers();
}

void ChatInputController::_followOtherMembers()
{
    if (!m_complete)
        return;
    // Another conversation: its members are other people, so the tracked mentions go; the text stays.
    m_mentions.clear();
    // Must follow the clearing, so that the highlighter drops the ranges of the former
    // conversation from the text that stays.
    _updateMentionsInController();
    _closeOverlay();
    _subscribeToMembers();
}

void ChatInputController::setHasAttachments(bool has)
{
    if (has == m_hasAttachments)
        return;
    const bool before = showSendIcon();
    m_hasAttachments = has;
    if (before != showSendIcon())
        emit showSendIconChanged();
}

void ChatInputController::setFocused(bool focused)
{
    if (focused == m_focused)
        return;
    m_focused = focused;
    emit focusedChanged();
    // Losing focus closes the overlay at once. Gaining it opens nothing here; the next text,
    // cursor or member update decides that.
    if (!focused)
        _closeOverlay();
}

void ChatInputController::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

void ChatInputController::setTextDocument(QQuickTextDocument *document)
{
    if (document == m_textDocument)
        return;
    m_textDocument = document;
    // Deleting the highlighter also nulls the QPointer, so with a null document no stale
    // highlighter is left for the later `if (m_highlighter)` checks.
    delete m_highlighter;
    // Otherwise edits of the former document would go on triggering the line-breaking check.
    QObject::disconnect(m_documentEdits);
    if (document && document->textDocument()) {
        m_highlighter = new MentionHighlighter(document->textDocument());
        // A new highlighter knows nothing yet: colour and mentions set before the document arrived
        // are handed over here.
        m_highlighter->setColor(m_mentionColor);
        m_highlighter->setMentions(m_mentions);
        m_documentEdits = connect(document->textDocument(), &QTextDocument::contentsChange, this, &ChatInputController::updateLineBreaking);
    }
    // Text already in the document announces no change, so the mode is worked out once by hand;
    // this also resets it when the document is null.
    updateLineBreaking();
    emit textDocumentChanged();
}

// Counts the current unbroken run in UTF-16 units and stops as soon as it passes the limit. With a
// length of 3, "abc de" has runs of 3 and 2 and gives false, while "abcd" reaches 4 and gives
// true.
bool ChatInputController::holdsWordLongerThan(QStringView text, int length)
{
    int run = 0;
    for (QChar c : text) {
        // No-break spaces join their neighbours into one word.
        const bool breaks = c.isSpace() && c != QChar::Nbsp && c != QChar(0x2007) && c != QChar(0x202F);
        run = breaks ? 0 : run + 1;
        if (run > length)
            return true;
    }
    return false;
}

void ChatInputController::updateLineBreaking()
{
    QTextDocument *document = m_textDocument ? m_textDocument->textDocument() : nullptr;
    // The character count is checked first because it is cheap, whereas toPlainText copies the
    // whole text, and this runs on every edit. The count includes the closing paragraph separator,
    // so a text of exactly kLongWord characters is still scanned, and then found not too long.
    const bool anywhere =
        document != nullptr && document->characterCount() > kLongWord && holdsWordLongerThan(document->toPlainText(), kLongWord);
    if (anywhere == m_breaksAnywhere)
        return;
    m_breaksAnywhere = anywhere;
    emit breaksAnywhereChanged();
}

void ChatInputController::setMentionColor(const QColor &color)
{
    if (color == m_mentionColor)
        return;
    m_mentionColor = color;
    // Without a document there is no highlighter; the stored colour reaches it when
    // setTextDocument creates one.
    if (m_highlighter)
        m_highlighter->setColor(color);
    emit mentionColorChanged();
}

bool ChatInputController::showSendIcon() const
{
    return m_hasVisibleText || m_hasAttachments;
}

// A missing picture becomes an empty string in the map, so hasPicture is the entry that tells
// whether the user has one.
QVariantList ChatInputController::candidateEntries() const
{
    QVariantList entries;
    for (const User &user : m_candidates) {
        entries.append(QVariantMap{{QStringLiteral("userId"), user.id},
                                   {QStringLiteral("name"), fullName(user)},
                                   {QStringLiteral("profilePicture"), user.profilePicture.value_or(QString())},
                                   {QStringLiteral("hasPicture"), user.profilePicture.has_value()}});
    }
    return entries;
}

// ---- members ----

void ChatInputController::_subscribeToMembers()
{
    // Comes before the early return because a switch to a conversation without members to mention
    // must end the former query too; its rows would otherwise fill m_members again.
    m_membersSubscription.cancel();
    if (!m_isGroup || !m_repository || m_conversationId.isEmpty()) {
        setMembers({});
        _closeOverlay();
        return;
    }
    // The callback captures `this`, so the subscription must not outlive the controller; declared
    // last in the class, it is destroyed before the vectors that the callback writes. Each
    // delivery replaces the whole list. An error is only logged, and the members loaded so far
    // stay.
    m_membersSubscription =
        m_repository->fetchConversationMembers(m_conversationId)
            .watch(
                [this](std::vector<ConversationMemberDetails> rows) {
                    std::vector<User> users;
                    users.reserve(rows.size());
                    for (ConversationMemberDetails &row : rows)
                        users.push_back(std::move(row.user));
                    // This order is the order of the overlay's rows, since filtering keeps it. The
                    // comparison goes by character code, so "Zoe" comes before "adam".
                    std::sort(users.begin(), users.end(), [](const User &a, const User &b) { return fullName(a) < fullName(b); });
                    setMembers(std::move(users));
                },
                [](std::exception_ptr error) {
                    logger().e(QStringLiteral("Error while loading conversation members"), describeException(error));
                });
}

void ChatInputController::setMembers(std::vector<User> members)
{
    m_members = std::move(members);
    // The user may have typed "@" before the rows arrived, so the overlay is worked out again with
    // the new list.
    _updateMentionOverlay();
}

std::vector<User> ChatInputController::_filterMentionableUsers(const std::vector<User> &members, const QString &query)
{
    if (query.isEmpty())
        return members;
    const QString needle = query.toLower();
    std::vector<User> matches;
    for (const User &user : members) {
        if (fullName(user).toLower().contains(needle) || user.email.toLower().contains(needle))
            matches.push_back(user);
    }
    return matches;
}

// ---- the overlay ----

void ChatInputController::_closeOverlay()
{
    // Keeps overlayChanged silent when there is nothing to close, since this runs on nearly every
    // edit and cursor move outside a mention. m_selectedIndex is left alone; the next opening
    // clamps it.
    if (!m_overlayVisible && m_candidates.empty())
        return;
    m_overlayVisible = false;
    m_candidates.clear();
    emit overlayChanged();
}

// Decides afresh from the current text, selection, focus and members whether the overlay shows, so
// it must run after those fields are updated. It either closes the overlay or stores the match
// that _selectMention later replaces.
void ChatInputController::_updateMentionOverlay()
{
    const std::optional<_MentionMatch> match = _MentionMatch::fromText(m_previousText, m_selectionStart, m_selectionEnd);
    const int cursor = m_selectionEnd;
    // The start is exclusive and the end inclusive: for a mention over [5, 9) the cursor counts as
    // inside at 6 to 9 but not at 5. A cursor right behind a finished mention therefore does not
    // open the overlay again for it.
    const bool insideMention = std::any_of(m_mentions.begin(), m_mentions.end(), [cursor](const MentionEntry &mention) {
        return mention.start < cursor && cursor <= mention.end;
    });
    if (!m_isGroup || !m_focused || !match || m_members.empty() || insideMention) {
        _closeOverlay();
        return;
    }
    std::vector<User> candidates = _filterMentionableUsers(m_members, match->query);
    if (candidates.empty()) {
        _closeOverlay();
        return;
    }
    m_mentionStart = match->start;
    m_mentionQuery = match->query;
    m_candidates = std::move(candidates);
    // The list can shrink while a lower row is selected: index 4 with two candidates left becomes
    // 1. The empty case has returned above, which keeps the upper bound from falling below the
    // lower one, as std::clamp requires.
    const int clamped = std::clamp(m_selectedIndex, 0, int(m_candidates.size()) - 1);
    m_overlayVisible = true;
    emit overlayChanged();
    if (clamped != m_selectedIndex) {
        m_selectedIndex = clamped;
        emit selectedIndexChanged();
    }
}

void ChatInputController::_moveMentionSelection(int delta)
{
    if (m_candidates.empty())
        return;
    // The selection stops at the first and last rows instead of wrapping round.
    const int next = std::clamp(m_selectedIndex + delta, 0, int(m_candidates.size()) - 1);
    if (next == m_selectedIndex)
        return;
    m_selectedIndex = next;
    emit selectedIndexChanged();
    // The selected row is scrolled to the top of the list, but no further than the list's end. Six
    // rows take 336, of which 240 are visible, so the largest offset is 96: row 1 scrolls to 56,
    // row 3 to 96 instead of 168.
    const qreal listHeight = std::min<qreal>(kRowHeight * qreal(m_candidates.size()), kMaximumOverlayHeight);
    const qreal largest = std::max<qreal>(0, kRowHeight * qreal(m_candidates.size()) - listHeight);
    emit overlayScrollRequested(std::min<qreal>(next * kRowHeight, largest));
}

QRectF ChatInputController::overlayGeometry(int candidateCount, const QRectF &field)
{
    // The overlay sits 8 above the field but never higher than 8 from the top. Two rows over a
    // field at 600 start at 600 - 112 - 8 = 480; five rows over a field at 100 are capped at 240
    // high and start at 8, covering part of the field.
    const qreal height = std::min<qreal>(kRowHeight * qreal(candidateCount), kMaximumOverlayHeight);
    const qreal width = field.width() > 0 ? field.width() : 320;
    return QRectF(field.left(), std::max<qreal>(8, field.top() - height - 8), width, height);
}

QRectF ChatInputController::overlayGeometry(const QRectF &field) const
{
    return overlayGeometry(int(m_candidates.size()), field);
}

// ---- edits ----

void ChatInputController::applyEdit(int start, int end, const QString &text, int cursor)
{
    // `start` and `end` are positions in the text the field holds now, which can differ from
    // m_previousText. `cursor` matters only without a document.
    QTextDocument *document = m_textDocument ? m_textDocument->textDocument() : nullptr;
    if (!document) {
        emit editRequested(start, end, text, cursor);
        return;
    }
    // One edit of the document: one change and one undo step; the field's cursor follows it.
    QTextCursor edit(document);
    edit.beginEditBlock();
    edit.setPosition(start);
    edit.setPosition(end, QTextCursor::KeepAnchor);
    // Replaces the selected range: an empty `text` makes this a deletion, and equal ends make it a
    // plain insertion.
    edit.insertText(text);
    edit.endEditBlock();
}

void ChatInputController::_updateMentionsInController()
{
    // Highlighting works on the field's own document; should the field report that as a text
    // change, textEdited ignores it while this flag is up.
    m_isUpdatingMentions = true;
    if (m_highlighter)
        m_highlighter->setMentions(m_mentions);
    m_isUpdatingMentions = false;
    emit mentionsChanged();
}

void ChatInputController::textEdited(const QString &text, int cursorPosition)
{
    // Whoever raised the flag has already brought m_previousText and the mentions up to date;
    // processing the echo would shift the mentions a second time.
    if (m_isApplyingText || m_isUpdatingMentions)
        return;
    m_cursor = m_selectionStart = m_selectionEnd = std::clamp(cursorPosition, 0, int(text.size()));
    if (text == m_previousText) {
        _updateMentionOverlay();
        return;
    }
    const QString oldText = m_previousText;
    // Equal texts have returned above, and the range is dereferenced below without a further
    // check.
    const std::optional<_TextChangeRange> range = _TextChangeRange::from(oldText, text);
    const bool hadMentions = !m_mentions.empty();
    // hadMentions is read before this clearing, so that the update further down still tells the
    // highlighter and mentionCount that the mentions are gone.
    if (text.isEmpty() && hadMentions)
        m_mentions.clear();
    // Must be read before m_hasVisibleText changes, or the comparison at the end would never see a
    // difference.
    const bool visibleBefore = showSendIcon();

    if (const auto whole = mention_edit::maybeDeleteWholeMentions(oldText, text, *range, m_mentions)) {
        // The deletion grows to whole mentions: the old text without [a, b). The field holds
        // `text`, in which that range now ends d further.
        const int delta = int(text.size() - oldText.size());
        QString next = oldText;
        next.remove(whole->start, whole->end - whole->start);
        m_mentions = whole->kept;
        m_previousText = next;
        m_hasVisibleText = hasVisibleCharacter(next);
        m_cursor = m_selectionStart = m_selectionEnd = std::min(whole->start, int(next.size()));
        m_isApplyingText = true;
        // Say "Hi @Ann!" has a mention over [3, 7) and the last "n" was deleted. The field holds
        // "Hi @An!", delta is -1, and removing [3, 6) from it gives "Hi !", the same as removing
        // [3, 7) from the old text.
        applyEdit(whole->start, whole->end + delta, QString(), m_cursor);
        m_isApplyingText = false;
        _updateMentionsInController();
        if (visibleBefore != showSendIcon())
            emit showSendIconChanged();
        return;
    }

    m_mentions = mention_edit::syncMentionsForChange(oldText, text, *range, m_mentions);
    m_previousText = text;
    // Stops at the first character that is not white space: cheap for any real text.
    m_hasVisibleText = hasVisibleCharacter(text);
    // A text without mentions before and after the edit skips the highlighter. hadMentions covers
    // the edit that removed the last one.
    if (hadMentions || !m_mentions.empty())
        _updateMentionsInController();
    if (visibleBefore != showSendIcon())
        emit showSendIconChanged();
    _updateMentionOverlay();
}

// A selection may be reported from either end: dragged from 8 back to 3 it is stored as 3 to 8, so
// later code can rely on start <= end. Clamping to m_previousText keeps the positions valid for
// indexing it.
void ChatInputController::cursorMoved(int cursorPosition, int selectionStart, int selectionEnd)
{
    const int length = int(m_previousText.size());
    m_cursor = std::clamp(cursorPosition, 0, length);
    m_selectionStart = std::clamp(std::min(selectionStart, selectionEnd), 0, length);
    m_selectionEnd = std::clamp(std::max(selectionStart, selectionEnd), 0, length);
    _updateMentionOverlay();
}

// Replaces the text from the "@" up to the cursor by the full name and records it as a mention.
// `user` usually refers into m_candidates, which a cursor report during applyEdit or the final
// _closeOverlay can change, so it must not be read after the edit.
void ChatInputController::_selectMention(const User &user)
{
    if (!m_mentionStart || m_selectionStart != m_selectionEnd)
        return;
    const int start = *m_mentionStart;
    const int cursor = m_selectionEnd;
    if (cursor < start || cursor > m_previousText.size())
        return;
    const QString mentionText = QLatin1Char('@') + fullName(user);
    const int mentionEnd = start + int(mentionText.size());
    const bool spaceFollows = cursor < m_previousText.size() && m_previousText.at(cursor).isSpace();
    const QString replacement = spaceFollows ? mentionText : mentionText + QLatin1Char(' ');
    // For "Hi @an" with the cursor at 6 and the user "Ann Lee", start is 3 and mentionEnd 11. The
    // replacement with its added space is 9 long, so delta is 9 - 3 = 6 and the cursor ends at 12.
    // The added space is not part of the mention.
    const int delta = int(replacement.size()) - (cursor - start);

    std::vector<MentionEntry> mentions;
    for (const MentionEntry &mention : m_mentions) {
        // Mentions that overlap the replaced part are dropped; one that only touches either end is
        // kept.
        if (mention.start < cursor && start < mention.end)
            continue;
        MentionEntry kept = mention;
        // Mentions after the replaced part move with the text.
        if (kept.start >= cursor) {
            kept.start += delta;
            kept.end += delta;
        }
        mentions.push_back(kept);
    }
    mentions.push_back(MentionEntry{user.id, mentionText, start, mentionEnd});
    std::sort(mentions.begin(), mentions.end(), [](const MentionEntry &a, const MentionEntry &b) { return a.start < b.start; });

    const bool visibleBefore = showSendIcon();
    QString next = m_previousText;
    next.replace(start, cursor - start, replacement);
    m_mentions = std::move(mentions);
    m_previousText = next;
    m_hasVisibleText = true;
    // Behind the added space, or directly before the space that was already there.
    m_cursor = m_selectionStart = m_selectionEnd = spaceFollows ? mentionEnd : mentionEnd + 1;
    m_isApplyingText = true;
    applyEdit(start, cursor, replacement, m_cursor);
    m_isApplyingText = false;
    _updateMentionsInController();
    if (visibleBefore != showSendIcon())
        emit showSendIconChanged();
    _closeOverlay();
}

void ChatInputController::insertText(const QString &text)
{
    if (m_busy || text.isEmpty())
        return;
    // The copy is left untouched and m_isApplyingText stays down, so the field's report passes
    // through textEdited like typing and moves or removes mentions there.
    applyEdit(m_selectionStart, m_selectionEnd, text, m_selectionStart + int(text.size()));
}

void ChatInputController::deleteBackward()
{
    if (m_busy)
        return;
    if (m_selectionStart != m_selectionEnd) {
        applyEdit(m_selectionStart, m_selectionEnd, QString(), m_selectionStart);
        return;
    }
    if (m_cursor == 0)
        return;
    // Steps back over a whole character, which may span several QChars. As with insertText,
    // textEdited processes the result, so a deletion inside a mention can grow to the whole
    // mention.
    const int start = characterStartBefore(m_previousText, m_cursor);
    applyEdit(start, m_cursor, QString(), start);
}

// ---- keys and submit ----

bool ChatInputController::keyPressed(int key, int modifiers, bool isAutoRepeat)
{
    // Handled ahead of the auto-repeat check, so that holding the key goes on deleting.
    if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
        // Consumed without effect: passing the key on would let the field delete from a draft that
        // is being sent.
        if (m_busy)
            return true;
        // A selection is removed by the field; its ends lie between characters already.
        if (m_selectionStart != m_selectionEnd || (modifiers & (Qt::ControlModifier | Qt::AltModifier)))
            return false;
        if (key == Qt::Key_Backspace) {
            if (m_cursor == 0)
                return false;
            deleteBackward();
            return true;
        }
        if (m_cursor >= m_previousText.size())
            return false;
        const int end = characterEndAfter(m_previousText, m_cursor);
        applyEdit(m_cursor, end, QString(), m_cursor);
        return true;
    }
    if (isAutoRepeat)
        return false;
    const bool overlay = m_overlayVisible && !m_candidates.empty();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    switch (key) {
    case Qt::Key_Down:
        if (!overlay)
            return false;
        _moveMentionSelection(1);
        return true;
    case Qt::Key_Up:
        if (!overlay)
            return false;
        _moveMentionSelection(-1);
        return true;
    case Qt::Key_Escape:
        if (!overlay)
            return false;
        _closeOverlay();
        return true;
    case Qt::Key_Tab:
        if (!overlay)
            return false;
        // The index is in range: `overlay` implies candidates, and both _updateMentionOverlay and
        // _moveMentionSelection clamp it to them.
        _selectMention(m_candidates[std::size_t(m_selectedIndex)]);
        return true;
    default:
        break;
    }
    if (!enter)
        return false;
    // Checked before Shift and before submitting: while the overlay is open, Enter picks the row,
    // with or without Shift.
    if (overlay) {
        _selectMention(m_candidates[std::size_t(m_selectedIndex)]);
        return true;
    }
    if (modifiers & Qt::ShiftModifier)
        return false;
    return _submitMessage(true);
}

QList<UserMention> ChatInputController::toUserMentions(const std::vector<MentionEntry> &mentions)
{
    QList<UserMention> result;
    for (const MentionEntry &mention : mentions)
        result.append(UserMention{mention.userId, mention.start, int(mention.text.size())});
    return result;
}

// m_busy is set from outside, not here. Enter on a blank draft is left to the field, while the
// button submits a null text; that submit does not raise m_awaitingSend, so sendFinished then
// leaves the draft as it is.
bool ChatInputController::_submitMessage(bool fromKeyboard)
{
    // The draft being sent is not sent twice.
    if (m_busy)
        return true;
    const bool blank = !m_hasVisibleText;
    if (blank && fromKeyboard)
        return false;
    if (blank) {
        emit submitted(QVariant(), QVariantList());
        return true;
    }
    QVariantList mentions;
    for (const UserMention &mention : toUserMentions(m_mentions)) {
        mentions.append(QVariantMap{{QStringLiteral("userId"), mention.userId},
                                    {QStringLiteral("startIndex"), mention.startIndex},
                                    {QStringLiteral("length"), mention.length}});
    }
    // Raised before the signal, because a receiver may call sendFinished while still handling it.
    m_awaitingSend = true;
    emit submitted(m_previousText, mentions);
    return true;
}

void ChatInputController::sendFinished(bool textSent)
{
    if (!m_awaitingSend)
        return;
    m_awaitingSend = false;
    // A failed send keeps text and mentions for another try, which raises the flag again.
    if (!textSent)
        return;
    const bool visibleBefore = showSendIcon();
    // Taken before the text is cleared; applyEdit needs the old length to empty the field.
    const int length = int(m_previousText.size());
    m_previousText.clear();
    m_hasVisibleText = false;
    m_mentions.clear();
    m_cursor = m_selectionStart = m_selectionEnd = 0;
    m_isApplyingText = true;
    applyEdit(0, length, QString(), 0);
    m_isApplyingText = false;
    _updateMentionsInController();
    if (visibleBefore != showSendIcon())
        emit showSendIconChanged();
    _closeOverlay();
}

} // namespace tolvic
