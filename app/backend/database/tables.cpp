// Defines the members of every row and change record (see TOLVIC_TABLE_MEMBERS).
#define TOLVIC_TABLES_DEFINE_MEMBERS
#include "backend/database/tables.h"

namespace tolvic {

// Adds an entry for each given expression. An omitted status or updated_at stays out of the update
// and keeps its stored value.
RawUpdate conversationMembersCustom(std::optional<SqlExpression> status, std::optional<SqlExpression> updatedAt,
                                    std::optional<SqlExpression> deletedAt)
{
    RawUpdate update;
    if (status)
        update.columns.emplace_back(QStringLiteral("status"), std::move(*status));
    if (updatedAt)
        update.columns.emplace_back(QStringLiteral("updated_at"), std::move(*updatedAt));
    // NULL is written as SQL text with no parameters, so the default entry adds nothing to bind.
    update.columns.emplace_back(QStringLiteral("deleted_at"),
                                deletedAt ? std::move(*deletedAt) : SqlExpression{QStringLiteral("NULL"), {}});
    return update;
}

} // namespace tolvic
