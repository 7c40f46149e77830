#include "backend/database/contact_order.h"

#include "backend/database/query.h"

#include <QTextBoundaryFinder>

#include <algorithm>

#include <sqlite3.h>

namespace tolvic {

namespace {

int sign(int value)
{
    return (value > 0) - (value < 0);
}

int collate(void *order, int lengthA, const void *a, int lengthB, const void *b)
{
    // Registered for native-endian UTF-16: the bytes are QChars.
    const QStringView x(static_cast<const QChar *>(a), lengthA / 2);
    const QStringView y(static_cast<const QChar *>(b), lengthB / 2);
    return static_cast<const ContactOrder *>(order)->compareNames(x, y);
}

void destroyOrder(void *order)
{
    delete static_cast<ContactOrder *>(order);
}

// One row: what the index was built with.
constexpr const char *kRulesTable = "contact_order_rules";
constexpr const char *kIndex = "user_contact_order";

} // namespace

ContactOrder::ContactOrder()
    : m_collator(locale())
{
    m_collator.setNumericMode(true);
}

QLocale ContactOrder::locale()
{
    QLocale current;
    if (current.language() == QLocale::C)
        return QLocale(QLocale::English, QLocale::UnitedStates);
    return current;
}

QString ContactOrder::rulesName()
{
    // The collation rules come with the locale and the Qt build (its collation library).
    return locale().name() + QLatin1Char('/') + QString::fromLatin1(qVersion()) + QStringLiteral("/numeric");
}

QString ContactOrder::sectionOf(QStringView fullName)
{
    qsizetype start = 0;
    while (start < fullName.size() && fullName.at(start).isSpace())
        ++start;
    if (start == fullName.size())
        return QString();
    // Common case first: a letter of ASCII followed by ASCII (or nothing) is a character of its
    // own (carriage return and line feed, the only pair of ASCII that stays together, is blank).
    const char16_t first = fullName.at(start).unicode();
    if (first < 0x80 && first != u'\r' && (start + 1 == fullName.size() || fullName.at(start + 1).unicode() < 0x80))
        return QString(QChar(first).toUpper());
    const QString rest = fullName.mid(start).toString();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, rest);
    const qsizetype end = graphemes.toNextBoundary();
    const QString cluster = rest.left(end > 0 ? end : rest.size());
    return cluster.toUpper().normalized(QString::NormalizationForm_C);
}

int ContactOrder::compareSections(QStringView a, QStringView b) const
{
    if (a == b)
        return 0;
    const int order = sign(m_collator.compare(a, b));
    if (order != 0)
        return order;
    return sign(a.compare(b));
}

int ContactOrder::compareNames(QStringView a, QStringView b) const
{
    const int bySection = compareSections(sectionOf(a), sectionOf(b));
    if (bySection != 0)
        return bySection;
    return sign(m_collator.compare(a, b));
}

void ContactOrder::registerCollation(sqlite3 *db)
{
    auto *order = new ContactOrder;
    // On failure SQLite calls the destructor itself.
    sqlite3_create_collation_v2(db, collationName, SQLITE_UTF16_ALIGNED, order, &collate, &destroyOrder);
}

QString ContactOrder::fullNameSql()
{
    return QStringLiteral("(\"first_name\" || ' ' || \"last_name\")");
}

void ContactOrder::createIndex(SqlExecutor &executor)
{
    const QString rules = rulesName();
    executor.executeScript(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (rules TEXT NOT NULL);").arg(QLatin1String(kRulesTable)));
    const SelectResult stored = executor.select(Query(QStringLiteral("SELECT rules FROM %1").arg(QLatin1String(kRulesTable))));
    const QString create = QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON \"user\" (%2 COLLATE %3, \"id\") "
                                          "WHERE \"deleted_at\" IS NULL AND \"contact_status_id\" = 3;")
                               .arg(QLatin1String(kIndex), fullNameSql(), QLatin1String(collationName));
    if (stored.rows.size() == 1 && stored.rows.front().toText(QStringLiteral("rules")) == rules) {
        // Made again if something dropped it.
        executor.executeScript(create);
        // The rules' name does not tell every change (the collation library's own version): the
        // head of the index, read as it is stored, must be in the current order.
        const SelectResult head = executor.select(
            Query(QStringLiteral(
                      "SELECT \"id\", %1 AS name FROM \"user\" INDEXED BY %2 WHERE \"deleted_at\" IS NULL AND \"contact_status_id\" = 3 "
                      "ORDER BY %1 COLLATE %3, \"id\" LIMIT 100")
                      .arg(fullNameSql(), QLatin1String(kIndex), QLatin1String(collationName))));
        const ContactOrder order;
        bool inOrder = true;
        for (std::size_t i = 1; i < head.rows.size() && inOrder; ++i) {
            const QueryRow &a = head.rows[i - 1];
            const QueryRow &b = head.rows[i];
            const int byName = order.compareNames(a.toText(QStringLiteral("name")), b.toText(QStringLiteral("name")));
            inOrder = byName < 0 || (byName == 0 && compareCodePoints(a.toText(QStringLiteral("id")), b.toText(QStringLiteral("id"))) < 0);
        }
        if (inOrder)
            return;
    }
    // Another locale or collation library orders names differently: an index built under the old
    // rules would hand out rows in the wrong order. (REINDEX by the collation's name would pass
    // over it: it is an index on an expression.)
    executor.transaction([&] {
        executor.executeScript(QStringLiteral("DROP INDEX IF EXISTS %1;").arg(QLatin1String(kIndex)) + create);
        executor.executeScript(QStringLiteral("DELETE FROM %1;").arg(QLatin1String(kRulesTable)));
        executor.execute(Query(QStringLiteral("INSERT INTO %1 (rules) VALUES (?)").arg(QLatin1String(kRulesTable)), {rules}));
    });
}

int compareCodePoints(QStringView a, QStringView b)
{
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        const char16_t x = a.at(i).unicode();
        const char16_t y = b.at(i).unicode();
        if (x == y)
            continue;
        // Surrogates (code points above U+FFFF) come after every other code unit in code point
        // order, though U+E000..U+FFFF are larger code units.
        const bool xs = QChar::isSurrogate(x);
        const bool ys = QChar::isSurrogate(y);
        if (xs != ys)
            return xs ? 1 : -1;
        return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

} // namespace tolvic
