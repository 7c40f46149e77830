/*
 * Presents the sections of the source model as list rows in which a long text takes one row for
 * each piece. m_rows has the row count of each section, m_total their sum, and m_cuts the cut
 * texts by message id. Signals of the source become row ranges through firstRowOf(), data() goes
 * back from a row to its section and piece, and showInPieces() changes the count of one section.
 * Rows run newest first, so a text's last piece has its lowest row and the first piece its
 * highest.
 */
#include "ui/conversation/message_rows_model.h"

#include "ui/conversation/message_list_view_model.h"

#include <QDesktopServices>
#include <QTextBoundaryFinder>
#include <QVariantMap>

#include <algorithm>

namespace tolvic {

using message_list::MessageSection;

namespace {

// The range of `spans` (sorted, disjoint) with `position` strictly inside it; null when none.
const _SpanRange *spanAround(const std::vector<_SpanRange> &spans, int position)
{
    // Only the last range starting at or before the position can hold it, as ranges do not
    // overlap. For a range 10 to 20, position 15 finds it, while 10 and 20 give null, so a cut may
    // fall there.
    auto after = std::upper_bound(spans.begin(), spans.end(), position, [](int p, const _SpanRange &span) { return p < span.start; });
    if (after == spans.begin())
        return nullptr;
    const _SpanRange &span = *std::prev(after);
    return span.start < position && position < span.end ? &span : nullptr;
}

} // namespace

// Ends each piece at the best place in reach: a line break, else a space, else a character
// boundary. Up to one and a half lengths stay whole: at length 1000, 1500 characters are one
// piece, while 1600 plain letters without breaks or ranges become 0 to 1000 and 1000 to 1600.
std::vector<TextPiece> cutIntoPieces(const QString &text, const std::vector<_SpanRange> &spans, int length)
{
    std::vector<TextPiece> pieces;
    const int size = int(text.size());
    // With a length of 1, `lowest` would equal `start`, and a cut after the space before it would
    // leave `start` in place, so the loop would not end.
    length = std::max(length, 2);
    int start = 0;
    while (size - start > length + length / 2) {
        const int lowest = start + length / 2;
        const int target = start + length;
        int end = -1;
        int next = -1;
        // A line break, the last one up to twice the length: a piece laid out on its own ends its
        // last line early, which at a paragraph's end it does anyway.
        for (int i = std::min(start + 2 * length, size - 1); i >= lowest && end < 0; --i) {
            if (text.at(i) == u'\n' && !spanAround(spans, i)) {
                end = i;
                // The line break belongs to neither piece: one at 1800 ends the piece there, and
                // the next begins at 1801.
                next = i + 1;
            }
        }
        // After a space.
        for (int i = target; i >= lowest && end < 0; --i) {
            // The space stays at the end of the earlier piece.
            if (text.at(i - 1) == u' ' && !spanAround(spans, i))
                end = next = i;
        }
        // Between two user-perceived characters, found from a little before the stretch (where a
        // character it begins with may start).
        if (end < 0) {
            const int from = std::max(start, lowest - 32);
            // The stretch includes one character past the target, so that a boundary at the target
            // is judged with what follows it, such as a combining mark. The loop condition keeps
            // the target below the text's size.
            QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text.constData() + from, target + 1 - from);
            graphemes.toEnd();
            // Boundary 0 is merely where the searched stretch begins, perhaps inside a character,
            // and -1 means that none is left.
            for (qsizetype i = graphemes.toPreviousBoundary(); from + i >= lowest && i > 0 && end < 0; i = graphemes.toPreviousBoundary()) {
                if (!spanAround(spans, from + int(i)))
                    end = next = from + int(i);
            }
        }
        if (end < 0) {
            // A range longer than the stretch: the piece ends after it.
            const _SpanRange *span = spanAround(spans, target);
            end = next = span ? span->end : target;
        }
        pieces.push_back(TextPiece{start, end});
        start = next;
    }
    pieces.push_back(TextPiece{start, size});
    return pieces;
}

// A text cut into pieces, and the message ranges that fall inside each.
struct MessageRowsModel::Cut {
    // The text and ranges the pieces were made from: positions refer to this copy, and
    // showInPieces() compares with it to skip a needless cut.
    QString text;
    std::vector<_SpanRange> spans;
    std::vector<TextPiece> pieces;
    // The first span of each piece and how many it holds.
    std::vector<std::pair<int, int>> spansOfPiece;
    // Judged on the whole text, since a piece alone could give another direction.
    bool rightToLeft = false;
};

MessageRowsModel::MessageRowsModel(MessageSectionsModel *source, QObject *parent)
    : QAbstractListModel(parent)
    , m_source(source)
{
    m_rows.assign(std::size_t(source->rowCount()), 1);
    m_total = int(m_rows.size());

    connect(source, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int first, int last) {
        // The sections have their new rows already; none of them has been cut yet, unless the
        // message's text was cut while it was shown before.
        std::vector<int> added;
        int rows = 0;
        for (int i = first; i <= last; ++i) {
            added.push_back(rowsOfSection(i));
            rows += added.back();
        }
        // m_rows still lacks the new sections here, so the sum of the counts before `first` is the
        // row where they go.
        const int at = firstRowOf(first);
        beginInsertRows(QModelIndex(), at, at + rows - 1);
        m_rows.insert(m_rows.begin() + first, added.begin(), added.end());
        m_total += rows;
        endInsertRows();
        emit countChanged();
    });
    connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this](const QModelIndex &, int first, int last) {
        const int at = firstRowOf(first);
        int rows = 0;
        for (int i = first; i <= last; ++i) {
            rows += m_rows[std::size_t(i)];
            // The cuts are dropped now because the source can no longer give the ids once its rows
            // are gone.
            const MessageSection &section = m_source->sections()[std::size_t(i)];
            if (section.kind == MessageSection::Kind::message)
                m_cuts.remove(section.row.id);
        }
        beginRemoveRows(QModelIndex(), at, at + rows - 1);
        m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
        m_total -= rows;
    });
    connect(source, &QAbstractItemModel::rowsRemoved, this, [this] {
        endRemoveRows();
        emit countChanged();
    });
    connect(source, &QAbstractItemModel::rowsAboutToBeMoved, this,
            [this](const QModelIndex &, int first, int last, const QModelIndex &, int destination) {
                const int at = firstRowOf(first);
                int rows = 0;
                for (int i = first; i <= last; ++i)
                    rows += m_rows[std::size_t(i)];
                // Both models name the destination by its place before the move, so this sum must
                // be taken before m_rows changes.
                beginMoveRows(QModelIndex(), at, at + rows - 1, QModelIndex(), firstRowOf(destination));
                std::vector<int> moved(m_rows.begin() + first, m_rows.begin() + last + 1);
                m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
                // Erasing the block shifts later sections down: with counts 1, 3, 1, moving
                // section 0 before section 2 inserts at 1 and gives 3, 1, 1.
                const int to = destination > last ? destination - (last - first + 1) : destination;
                m_rows.insert(m_rows.begin() + to, moved.begin(), moved.end());
            });
    connect(source, &QAbstractItemModel::rowsMoved, this, [this] { endMoveRows(); });
    connect(source, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &topLeft, const QModelIndex &bottomRight) {
        const int last = bottomRight.row();
        emit dataChanged(index(firstRowOf(topLeft.row())), index(firstRowOf(last) + m_rows[std::size_t(last)] - 1));
    });
    connect(source, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    connect(source, &QAbstractItemModel::modelReset, this, [this] {
        // Cuts outlive a reset, so a message that is still listed gets all its rows back at once.
        m_rows.assign(std::size_t(m_source->rowCount()), 1);
        for (std::size_t i = 0; i < m_rows.size(); ++i)
            m_rows[i] = rowsOfSection(int(i));
        m_total = 0;
        for (int rows : m_rows)
            m_total += rows;
        endResetModel();
        emit countChanged();
    });
}

MessageRowsModel::~MessageRowsModel() = default;

int MessageRowsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_total;
}

// Takes the count from the cuts, not from m_rows, because it serves to fill m_rows.
int MessageRowsModel::rowsOfSection(int sectionIndex) const
{
    const MessageSection &section = m_source->sections()[std::size_t(sectionIndex)];
    if (section.kind != MessageSection::Kind::message)
        return 1;
    const auto cut = m_cuts.constFind(section.row.id);
    return cut == m_cuts.constEnd() ? 1 : int((*cut)->pieces.size());
}

// An index equal to the number of sections gives the total, which inserting or moving to the end
// relies on.
int MessageRowsModel::firstRowOf(int sectionIndex) const
{
    int row = 0;
    for (int i = 0; i < sectionIndex && i < int(m_rows.size()); ++i)
        row += m_rows[std::size_t(i)];
    return row;
}

// The second number counts up from the section's lowest row: with counts 1, 3, 1, row 3 gives
// section 1 and 2. A row past the end gives section -1.
std::pair<int, int> MessageRowsModel::sectionOf(int row) const
{
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (row < m_rows[i])
            return {int(i), row};
        row -= m_rows[i];
    }
    return {-1, 0};
}

int MessageRowsModel::rowOfSection(int sectionIndex) const
{
    if (sectionIndex < 0 || sectionIndex >= int(m_rows.size()))
        return -1;
    return firstRowOf(sectionIndex) + m_rows[std::size_t(sectionIndex)] - 1;
}

int MessageRowsModel::rowsOfEntryAt(int row) const
{
    const int section = sectionOf(row).first;
    return section < 0 ? 0 : m_rows[std::size_t(section)];
}

QVariant MessageRowsModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const auto [section, fromBottom] = sectionOf(index.row());
    if (section < 0)
        return {};
    const int pieces = m_rows[std::size_t(section)];
    // The source answers its own roles alike for each piece, except the key: three pieces of key k
    // have k, k#1 and k#2, from the bottom up.
    if (role < PieceRole) {
        const QVariant value = m_source->data(m_source->index(section), role);
        // Each piece's row has a key of its own.
        if (role == MessageSectionsModel::KeyRole && fromBottom > 0)
            return value.toString() + QStringLiteral("#") + QString::number(fromBottom);
        return value;
    }
    // Pieces count from the top and rows from the bottom: of three pieces, the lowest row shows
    // piece 2.
    const int piece = pieces - 1 - fromBottom;
    if (role == PieceRole)
        return piece;
    if (role == PiecesRole)
        return pieces;
    std::shared_ptr<const Cut> cut;
    // A text in one piece has no stored cut, so the roles below then answer with empty text, no
    // ranges, 0 or false.
    if (pieces > 1) {
        const MessageSection &entry = m_source->sections()[std::size_t(section)];
        cut = m_cuts.value(entry.row.id);
    }
    switch (role) {
    case PieceTextRole: {
        if (!cut)
            return QString();
        const TextPiece &shown = cut->pieces[std::size_t(piece)];
        return cut->text.mid(shown.start, shown.end - shown.start);
    }
    case PieceSpansRole: {
        QVariantList list;
        if (!cut)
            return list;
        const TextPiece &shown = cut->pieces[std::size_t(piece)];
        const auto [first, count] = cut->spansOfPiece[std::size_t(piece)];
        for (int i = first; i < first + count; ++i) {
            const _SpanRange &span = cut->spans[std::size_t(i)];
            // Positions become relative to the piece: a range 1010 to 1020 in a piece starting at
            // 1000 gives 10 to 20.
            list.append(
                QVariantMap{{QStringLiteral("start"), std::max(span.start, shown.start) - shown.start},
                            {QStringLiteral("end"), std::min(span.end, shown.end) - shown.start},
                            {QStringLiteral("kind"), span.type == _SpanType::link ? QStringLiteral("link") : QStringLiteral("mention")}});
        }
        return list;
    }
    case PieceFirstSpanRole:
        // Added to a range's place in this piece's list, it gives the index openLink() takes: 4
        // and place 1 make 5.
        return cut ? cut->spansOfPiece[std::size_t(piece)].first : 0;
    case PieceRightToLeftRole:
        return cut ? cut->rightToLeft : false;
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageRowsModel::roleNames() const
{
    QHash<int, QByteArray> names = m_source->roleNames();
    names.insert({{PieceRole, "piece"},
                  {PiecesRole, "pieces"},
                  {PieceTextRole, "pieceText"},
                  {PieceSpansRole, "pieceSpans"},
                  {PieceFirstSpanRole, "pieceFirstSpan"},
                  {PieceRightToLeftRole, "pieceRightToLeft"}});
    return names;
}

void MessageRowsModel::showInPieces(TextMessageViewModel *text)
{
    if (!text || !text->hasText())
        return;
    const QString messageId = text->messageId();
    const auto &sections = m_source->sections();
    int section = -1;
    for (std::size_t i = 0; i < sections.size() && section < 0; ++i) {
        if (sections[i].kind == MessageSection::Kind::message && sections[i].row.id == messageId)
            section = int(i);
    }
    if (section < 0)
        return;
    const std::shared_ptr<const Cut> before = m_cuts.value(messageId);
    if (before && before->text == text->text() && before->spans == text->spanRanges())
        return;
    auto cut = std::make_shared<Cut>();
    cut->text = text->text();
    cut->spans = text->spanRanges();
    cut->rightToLeft = cut->text.isRightToLeft();
    cut->pieces = cut->text.size() > kLongText ? cutIntoPieces(cut->text, cut->spans, kPieceLength)
                                               : std::vector<TextPiece>{TextPiece{0, int(cut->text.size())}};
    std::size_t span = 0;
    for (const TextPiece &piece : cut->pieces) {
        // Ranges and pieces are both in text order, so one pass suffices: ranges 10 to 20 and 1200
        // to 1210 over pieces 0 to 1000 and 1000 to 1800 give (0, 1) and (1, 1).
        while (span < cut->spans.size() && cut->spans[span].end <= piece.start)
            ++span;
        std::size_t end = span;
        while (end < cut->spans.size() && cut->spans[end].start < piece.end)
            ++end;
        cut->spansOfPiece.emplace_back(int(span), int(end - span));
        span = end;
    }
    const int oldRows = m_rows[std::size_t(section)];
    // Taken before `cut` is moved into m_cuts, after which it is null.
    const int newRows = int(cut->pieces.size());
    const int at = firstRowOf(section);
    // The rows below the top piece's are made again; the top one stays, with its new piece.
    if (oldRows > 1) {
        // The top piece has the section's last row, which is left out: three rows from row 5 lose
        // 5 and 6, and the top one becomes row 5.
        beginRemoveRows(QModelIndex(), at, at + oldRows - 2);
        m_cuts.remove(messageId);
        m_rows[std::size_t(section)] = 1;
        m_total -= oldRows - 1;
        endRemoveRows();
    }
    if (newRows > 1) {
        beginInsertRows(QModelIndex(), at, at + newRows - 2);
        // The cut and the counts change together between begin and end, so that data() finds a cut
        // wherever a section has several rows.
        m_cuts.insert(messageId, std::move(cut));
        m_rows[std::size_t(section)] = newRows;
        m_total += newRows - 1;
        endInsertRows();
    } else {
        m_cuts.remove(messageId);
    }
    // The other rows were just inserted and are read afresh; only the surviving top row needs
    // announcing.
    emit dataChanged(index(at + newRows - 1), index(at + newRows - 1));
    if (oldRows != newRows)
        emit countChanged();
}

void MessageRowsModel::openLink(const QString &messageId, int index) const
{
    // The index counts through the whole message, not one piece, and a message without a stored
    // cut opens nothing.
    const std::shared_ptr<const Cut> cut = m_cuts.value(messageId);
    if (!cut || index < 0 || index >= int(cut->spans.size()))
        return;
    const _SpanRange &span = cut->spans[std::size_t(index)];
    // Mentions share the numbering with links, so an index may land on one.
    if (span.type != _SpanType::link)
        return;
    if (const std::optional<QUrl> url = _normalizeUrl(span.url))
        QDesktopServices::openUrl(*url);
}

} // namespace tolvic
