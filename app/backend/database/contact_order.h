#pragma once

#include "backend/database/sql_executor.h"

#include <QCollator>
#include <QLocale>
#include <QString>
#include <QStringView>

struct sqlite3;

namespace tolvic {

// The order contacts are listed in: by section (the first character a reader sees in the full
// name), sections in the collation order of the current locale, then by full name in that order.
// The same rules order the list in memory and, as the SQLite collation "contact_order", the
// index that gives the first rows of the list without reading all of them.
class ContactOrder {
public:
    // The collation's name in SQL.
    static constexpr const char *collationName = "contact_order";

    ContactOrder();

    // The locale the order follows: the default one, with the C locale read as English (it
    // collates by code point: every capital before every small letter, accents after "z").
    static QLocale locale();
    // What the stored index was built with; a different value rebuilds it.
    static QString rulesName();
    // The section of a name: its first user-perceived character (a whole grapheme cluster,
    // never half of a surrogate pair), upper-cased, leading blanks skipped; "" for a blank name.
    static QString sectionOf(QStringView fullName);
    // Sections the locale does not tell apart stay apart (by code unit), so each stays whole.
    int compareSections(QStringView a, QStringView b) const;
    // Negative, zero or positive as full name `a` comes before, with or after `b`.
    int compareNames(QStringView a, QStringView b) const;

    const QCollator &collator() const { return m_collator; }

    // Registers the collation on a connection (each connection gets its own collator: it is
    // used on that connection's thread only). Every connection that writes "user" needs it.
    static void registerCollation(sqlite3 *db);
    // The contacts' index in this order, outside the versioned schema, rebuilt when the rules it
    // was built with differ from the current ones or its first entries are out of their order.
    static void createIndex(SqlExecutor &executor);
    // The contacts' full name as SQL, in the form the index holds.
    static QString fullNameSql();

private:
    QCollator m_collator;
};

// Code point order (UTF-8 byte order, as SQLite compares text without a collation).
int compareCodePoints(QStringView a, QStringView b);

} // namespace tolvic
