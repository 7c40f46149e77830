/*
 * Builds the timestamps and id queries that repositories share. Ids are bound as values, never
 * spliced into the SQL text, and unparsable server times become an empty optional.
 */
#include "backend/repository/row_helpers.h"

#include "backend/async/clock.h"

namespace tolvic {

Timestamp nowOf(const Clock &clock)
{
    return Timestamp::fromDateTime(clock.nowUtc()).toUtc();
}

std::optional<Timestamp> serverTime(const QString &text)
{
    try {
        return Timestamp::fromSql(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

Query byId(const QString &id)
{
    return Query(QStringLiteral("\"id\" = ?"), id);
}

Query messageById(const QString &messageId)
{
    return Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), messageId);
}

} // namespace tolvic
