/*
 * Runs the operations that tables have in common from the column tuple in TableTraits<Row>.
 * forEachColumn walks that tuple, and the free functions use the member pointers in it to convert
 * between a row, a change record, bound values, JSON and text. Table<Row> adds names, SQL text,
 * the integrity check and the mapping of results. On a write, a record becomes ColumnAssignment
 * entries, which the check inspects; on a read, map builds a Row from a QueryRow. The tuple's
 * order sets the order of assignments, text parts and failures.
 */
#pragma once

#include "backend/database/column.h"
#include "backend/database/query.h"

#include <QStringList>

#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace tolvic {

// The two forms of the "id" key. createTableStatement adds a PRIMARY KEY clause for text, and
// tables.h pastes the enumerator names into macro names, so renaming one means renaming the
// matching macro.
enum class KeyKind { text, autoIncrement };

// Filled in once per table by the schema (tables.h): SQL name, key form and the columns.
template<typename Row>
struct TableTraits;

// One column of a write: a bound value, or an SQL expression of a raw-expression record.
struct ColumnAssignment {
    // Not owned. companionAssignments points it into the static column tuple, so it stays valid
    // for the whole run.
    const ColumnInfo *column;
    std::variant<SqlValue, SqlExpression> value;
};

// A raw-expression record: columns set to SQL expressions (used as the update part of upserts).
struct RawUpdate {
    std::vector<std::pair<QString, SqlExpression>> columns;
};

// Calls f once per column, left to right in tuple order. The comma fold ignores return values, so
// f cannot stop the walk early; a search for one column goes through columns() instead.
template<typename Row, typename F>
void forEachColumn(F &&f)
{
    std::apply([&](const auto &...column) { (f(column), ...); }, TableTraits<Row>::columns);
}

// ---- Row operations, the same for every table ----

template<typename Row>
std::vector<std::pair<QString, SqlValue>> rowToColumns(const Row &row)
{
    std::vector<std::pair<QString, SqlValue>> out;
    forEachColumn<Row>([&](const auto &c) {
        // The member pointer lets one loop serve fields of different types. Null fields get no
        // entry, so the result can be shorter than the column list.
        const auto &field = row.*(c.rowMember);
        if (!c.isNone(field))
            out.emplace_back(c.info.name(), c.toSql(field));
    });
    return out;
}

// With nullToAbsent, null fields stay absent and a later write leaves those columns out. Without
// it they are present with null, so a write sets them to null.
template<typename Row>
typename Row::Companion rowToCompanion(const Row &row, bool nullToAbsent)
{
    typename Row::Companion companion;
    forEachColumn<Row>([&](const auto &c) {
        const auto &field = row.*(c.rowMember);
        if (!(nullToAbsent && c.isNone(field)))
            companion.*(c.companionMember) = field;
    });
    return companion;
}

// Changes win only where present. A title that is present and null clears the title, while an
// absent one keeps the row's value. The given row is not modified.
template<typename Row>
Row rowCopyWith(const Row &row, const typename Row::Companion &changes)
{
    Row copy = row;
    forEachColumn<Row>([&](const auto &c) {
        const auto &value = changes.*(c.companionMember);
        if (value.present())
            copy.*(c.rowMember) = value.value();
    });
    return copy;
}

template<typename Row>
QString rowToString(const Row &row)
{
    QStringList parts;
    forEachColumn<Row>(
        [&](const auto &c) { parts << c.info.field() + QStringLiteral(": ") + c.text(row.*(c.rowMember), c.info.secret()); });
    return QString::fromLatin1(Row::typeName) + QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// Keys are field names, createdAt and not created_at, and ordered_json keeps them in column order.
template<typename Row>
nlohmann::ordered_json rowToJson(const Row &row)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    forEachColumn<Row>([&](const auto &c) { json[c.info.fieldName] = c.json(row.*(c.rowMember)); });
    return json;
}

template<typename Row>
std::size_t rowHash(const Row &row)
{
    std::size_t seed = 0;
    // Mixing in shifted copies of the seed makes the order count, so swapping the values of two
    // columns usually changes the hash. The first step starts from seed 0 and leaves the column
    // hash plus the constant.
    forEachColumn<Row>([&](const auto &c) { seed ^= c.hash(row.*(c.rowMember)) + 0x9e3779b9u + (seed << 6) + (seed >> 2); });
    return seed;
}

// ---- Change-record operations ----

template<typename Companion>
Companion companionCopyWith(const Companion &base, const Companion &changes)
{
    using Row = typename Companion::Row;
    Companion copy = base;
    forEachColumn<Row>([&](const auto &c) {
        if ((changes.*(c.companionMember)).present())
            copy.*(c.companionMember) = changes.*(c.companionMember);
    });
    // Only records of text-keyed tables have a rowid member, so this must be if constexpr for the
    // others to compile.
    if constexpr (Companion::hasRowid) {
        if (changes.rowid.present())
            copy.rowid = changes.rowid;
    }
    return copy;
}

template<typename Companion>
QString companionToString(const Companion &companion)
{
    using Row = typename Companion::Row;
    QStringList parts;
    forEachColumn<Row>([&](const auto &c) {
        const auto &value = companion.*(c.companionMember);
        const QString text = value.present() ? QStringLiteral("Value(") + c.text(value.value(), c.info.secret()) + QLatin1Char(')')
                                             : QStringLiteral("Value.absent()");
        parts << c.info.field() + QStringLiteral(": ") + text;
    });
    if constexpr (Companion::hasRowid) {
        parts << QStringLiteral("rowid: ")
                     + (companion.rowid.present() ? QStringLiteral("Value(%1)").arg(companion.rowid.value())
                                                  : QStringLiteral("Value.absent()"));
    }
    return QString::fromLatin1(Companion::typeName) + QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// The present fields as bound values, in column order (enums through their converters).
template<typename Companion>
std::vector<ColumnAssignment> companionAssignments(const Companion &companion)
{
    using Row = typename Companion::Row;
    // rowid is not a listed column, so a record holding only a rowid gives an empty list.
    std::vector<ColumnAssignment> out;
    forEachColumn<Row>([&](const auto &c) {
        const auto &value = companion.*(c.companionMember);
        if (value.present())
            out.push_back({&c.info, c.toSql(value.value())});
    });
    return out;
}

// ---- The table object ----

// Knows the table's name, columns, key, integrity check and row mapper.
template<typename Row>
class Table {
public:
    using RowType = Row;
    using Companion = typename Row::Companion;
    using Traits = TableTraits<Row>;

    Table() = default;

    QString entityName() const { return QString::fromLatin1(Traits::sqlName); }
    QString aliasedName() const { return m_alias.value_or(entityName()); }
    std::optional<QString> alias() const { return m_alias; }
    // Starts from a fresh table, so the new alias replaces an earlier one. entityName() keeps the
    // real name, which fromClause() needs: alias "m" on message gives "message" AS "m".
    Table createAlias(const QString &alias) const
    {
        Table t;
        t.m_alias = alias;
        return t;
    }
    static constexpr KeyKind keyKind() { return Traits::key; }
    static QStringList primaryKey() { return {QStringLiteral("id")}; }

    // The column objects in column order.
    static std::vector<const ColumnInfo *> columns()
    {
        std::vector<const ColumnInfo *> out;
        forEachColumn<Row>([&](const auto &c) { out.push_back(&c.info); });
        return out;
    }
    // Compares full SQL names such as "created_at". An unknown name gives nullptr, so callers must
    // test the result.
    static const ColumnInfo *column(const QString &sqlName)
    {
        for (const ColumnInfo *c : columns()) {
            if (c->name() == sqlName)
                return c;
        }
        return nullptr;
    }

    QString quotedName() const { return QLatin1Char('"') + aliasedName() + QLatin1Char('"'); }
    // "name"."column" qualified, for conditions of joins.
    QString col(const char *sqlName) const
    {
        return quotedName() + QStringLiteral(".\"") + QString::fromLatin1(sqlName) + QLatin1Char('"');
    }

    // Result columns of a join: each column under "<alias>.<column>", for map(row, alias).
    QString selectColumns() const
    {
        // For alias "m" the id column is labelled "m.id". The dotted label keeps equal column
        // names of joined tables apart, and map finds it again when given the same prefix.
        QStringList parts;
        for (const ColumnInfo *c : columns())
            parts << quotedName() + QLatin1Char('.') + c->quotedName() + QStringLiteral(" AS \"") + aliasedName() + QLatin1Char('.')
                         + c->name() + QLatin1Char('"');
        return parts.join(QStringLiteral(", "));
    }
    // The FROM part: "table" or "table" AS "alias".
    QString fromClause() const
    {
        const QString base = QLatin1Char('"') + entityName() + QLatin1Char('"');
        return m_alias ? base + QStringLiteral(" AS ") + quotedName() : base;
    }

    static QString createTableStatement(const std::vector<const ColumnInfo *> &cols)
    {
        QStringList parts;
        for (const ColumnInfo *c : cols)
            parts << c->declaration();
        QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS \"") + QString::fromLatin1(Traits::sqlName) + QStringLiteral("\" (")
                      + parts.join(QStringLiteral(", "));
        // A text key is declared as a table clause, so cols must contain "id". For autoIncrement
        // nothing is added here, which leaves the key to the id column's own declaration.
        if (Traits::key == KeyKind::text)
            sql += QStringLiteral(", PRIMARY KEY (\"id\")");
        return sql + QStringLiteral(");");
    }
    static QString createTableStatement() { return createTableStatement(columns()); }

    // Failures as (field name, message) in column order; empty when the record passes.
    static std::vector<std::pair<QString, QString>> integrityFailures(const std::vector<ColumnAssignment> &record, bool isInserting)
    {
        std::vector<std::pair<QString, QString>> failures;
        for (const ColumnInfo *c : columns()) {
            if (c->isEnum)
                continue;
            const ColumnAssignment *given = nullptr;
            // A match by address or by SQL name counts. Without a break, the last of several
            // assignments to one column is the one checked.
            for (const ColumnAssignment &a : record) {
                if (a.column == c || QLatin1String(a.column->sqlName) == QLatin1String(c->sqlName))
                    given = &a;
            }
            if (given) {
                // get_if gives a null pointer for an SqlExpression, whose result is not known
                // before the statement runs, so only bound values are tested for null.
                const auto *bound = std::get_if<SqlValue>(&given->value);
                if (bound && isNull(*bound) && !c->nullable())
                    failures.emplace_back(
                        c->field(),
                        QStringLiteral(
                            "This column is not nullable and doesn't have a default value. Null fields thus can't be inserted."));
            } else if (isInserting && c->requiredOnInsert()) {
                failures.emplace_back(c->field(), QStringLiteral("This value was required, but isn't present"));
            }
        }
        return failures;
    }

    // Throws InvalidDataException with the failure text when the record does not pass. The
    // record's text form is only made for that text.
    template<typename RecordText>
    static void validateIntegrity(const std::vector<ColumnAssignment> &record, bool isInserting, RecordText &&recordText)
    {
        const auto failures = integrityFailures(record, isInserting);
        if (failures.empty())
            return;
        QString text = QStringLiteral("Sorry, ") + QString(recordText()) + QStringLiteral(" cannot be used for that because: \n");
        for (const auto &[field, message] : failures)
            text += QStringLiteral("• ") + field + QStringLiteral(": ") + message + QLatin1Char('\n');
        throw InvalidDataException(text);
    }
    static void validateIntegrity(const Companion &record, bool isInserting)
    {
        validateIntegrity(companionAssignments(record), isInserting, [&] { return record.toString(); });
    }
    static void validateIntegrity(const Row &row, bool isInserting)
    {
        // Null fields become absent first, so they can only fail as missing on an insert, not as
        // null.
        const Companion record = row.toCompanion(true);
        validateIntegrity(companionAssignments(record), isInserting, [&] { return row.toString(); });
    }

    // Reads one row; with a prefix the columns are looked up as "<prefix>.<column>".
    static Row map(const QueryRow &result, const std::optional<QString> &tablePrefix = std::nullopt)
    {
        const QString prefix = tablePrefix ? *tablePrefix + QLatin1Char('.') : QString();
        Row row;
        forEachColumn<Row>([&](const auto &c) {
            using C = std::decay_t<decltype(c)>;
            // A missing column and a null value are different cases: the first throws, the second
            // becomes nullopt if the column is nullable and throws otherwise.
            const SqlValue *value = result.find(prefix + c.info.name());
            if (!value)
                throw MappingException(QStringLiteral("No column ") + prefix + c.info.name() + QStringLiteral(" in the result"));
            if (isNull(*value)) {
                if constexpr (C::nullable)
                    row.*(c.rowMember) = std::nullopt;
                else
                    throw MappingException(QStringLiteral("Null value in the non-nullable column ") + c.info.name() + QStringLiteral(" of ")
                                           + QString::fromLatin1(Traits::sqlName));
            } else {
                row.*(c.rowMember) = C::K::fromSql(*value);
            }
        });
        return row;
    }
    // For a join: null when every column under the prefix is null (an unmatched outer join).
    static std::optional<Row> mapOrNull(const QueryRow &result, const QString &tablePrefix)
    {
        // A column missing from the result counts as null here, so a prefix that matches nothing
        // also gives nullopt. One non-null value is enough to go on to map, which then throws if
        // another column is missing or wrongly null.
        bool anyValue = false;
        for (const ColumnInfo *c : columns()) {
            const SqlValue *value = result.find(tablePrefix + QLatin1Char('.') + c->name());
            if (value && !isNull(*value))
                anyValue = true;
        }
        if (!anyValue)
            return std::nullopt;
        return map(result, tablePrefix);
    }

    // Compares the names used in SQL, so a table and its alias "m" are different, as a join of a
    // table with itself needs.
    friend bool operator==(const Table &a, const Table &b) { return a.aliasedName() == b.aliasedName(); }

private:
    std::optional<QString> m_alias;
};

template<typename Row>
std::size_t qHash(const Table<Row> &table, std::size_t seed = 0)
{
    return ::qHash(table.aliasedName(), seed) ^ ::qHash(table.entityName(), seed);
}

} // namespace tolvic
