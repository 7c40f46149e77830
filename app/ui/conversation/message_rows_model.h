#pragma once

#include "ui/conversation/text_message_view_model.h"
#include "ui/conversation/text_spans.h"

#include <QAbstractListModel>
#include <QHash>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace tolvic {

class MessageSectionsModel;

// Where a long text is cut into the pieces it is shown in: [start, end) of the text for each,
// top to bottom. A piece ends at a line break (left out of both pieces) within about twice
// `length` characters, else after a space, else between two user-perceived characters, within
// about `length`; never inside a range of `spans` (a mention, a link) unless the range itself is
// longer than that. A text no longer than `length` and a half is one piece. (Cut inside a
// paragraph, the line before the cut is shorter than the paragraph laid out whole would have it.)
struct TextPiece {
    int start = 0;
    int end = 0;
    bool operator==(const TextPiece &) const = default;
};
std::vector<TextPiece> cutIntoPieces(const QString &text, const std::vector<_SpanRange> &spans, int length);

// The rows the message list shows: the entries of the message sections, in their order, but a
// long text message's entry as a run of rows, one for each piece of its text (top to bottom: the
// piece at the highest row first, as the list shows the newest entry, row 0, at the bottom). Each
// piece is laid out on its own, so the list scrolls, estimates and lays out a long text's rows as
// it does short messages', and no row is much taller than the view. The rows of one message are
// one message: its bubble drawn across them, its options and its quote header acting for it.
//
// A text is cut once its bubble has read it (`showInPieces`); the entry is one row before that.
class MessageRowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by MessageListViewModel")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // Texts longer than this many characters are shown in pieces.
    Q_PROPERTY(int longText READ longText CONSTANT)

public:
    static constexpr int kLongText = 4000;
    static constexpr int kPieceLength = 800;

    enum Role {
        PieceRole = Qt::UserRole + 100, /**< The piece of the text the row shows, 0 the top one. */
        PiecesRole,                     /**< How many rows the message's entry takes (1: not cut). */
        PieceTextRole,                  /**< The text of the piece (empty when not cut). */
        PieceSpansRole,                 /**< The styled ranges inside the piece, as SpanText takes them. */
        PieceFirstSpanRole,             /**< The index in the message's spans of the piece's first. */
        PieceRightToLeftRole,           /**< The whole text's direction, which every piece is laid out in. */
    };

    explicit MessageRowsModel(MessageSectionsModel *source, QObject *parent = nullptr);
    ~MessageRowsModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return rowCount(); }
    int longText() const { return kLongText; }

    // The text of `text`'s message is long: its entry becomes a row for each piece (again when the
    // text or its ranges changed). The row that was the entry's stays as the top piece's.
    Q_INVOKABLE void showInPieces(tolvic::TextMessageViewModel *text);
    // The row of the entry at `sectionIndex` of the sections model: its top piece's; -1 when none.
    int rowOfSection(int sectionIndex) const;
    // How many rows the entry that row `row` belongs to takes (0 for no such row).
    Q_INVOKABLE int rowsOfEntryAt(int row) const;
    // Opens the address of span `index` of the message's text, cut into pieces.
    Q_INVOKABLE void openLink(const QString &messageId, int index) const;

signals:
    void countChanged();

private:
    struct Cut;

    // The first row of the section's rows (its bottom piece's).
    int firstRowOf(int sectionIndex) const;
    // The section of row `row`, and the row's place among the section's rows from the bottom.
    std::pair<int, int> sectionOf(int row) const;
    // The rows each section takes in the current sections.
    int rowsOfSection(int sectionIndex) const;

    MessageSectionsModel *m_source;
    // Rows per section, in the sections' order.
    std::vector<int> m_rows;
    int m_total = 0;
    // The cut texts, by message id.
    QHash<QString, std::shared_ptr<const Cut>> m_cuts;
};

} // namespace tolvic
