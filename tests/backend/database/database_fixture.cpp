/*
 * Gives the database tests a real file to work on and two ways into it: through Database, as the
 * application does, and through plain sqlite3 calls. Both can be used on the same file, which lets
 * a test prepare or check what is stored independently of the typed layer. Failures of the raw
 * calls are thrown as std::runtime_error.
 */
#include "database_fixture.h"

#include "backend/database/contact_order.h"

#include <QDir>

#include <stdexcept>

namespace tolvic::test {

DatabaseFixture::DatabaseFixture() = default;
DatabaseFixture::~DatabaseFixture() = default;

QString DatabaseFixture::path(const QString &userId) const
{
    // This must be the name _openDatabaseConnection gives the file for "TEST" and the user id.
    // Otherwise a RawFile on this path would create a new, empty database.
    return QDir(m_dir.path()).filePath(QStringLiteral("TEST-USER-") + userId + QStringLiteral(".db"));
}

std::shared_ptr<Database> DatabaseFixture::open(const QString &userId, MigrationStrategy strategy)
{
    return std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("TEST"), userId, m_dir.path()), std::move(strategy));
}

RawFile::RawFile(const QString &path)
{
    if (sqlite3_open(path.toUtf8().constData(), &m_db) != SQLITE_OK)
        throw std::runtime_error("cannot open test file");
    // As every connection of the application: writes to "user" need the contacts' collation.
    ContactOrder::registerCollation(m_db);
}

RawFile::~RawFile()
{
    sqlite3_close(m_db);
}

void RawFile::exec(const QString &sql)
{
    char *error = nullptr;
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The text is copied before SQLite's own buffer is freed.
        const std::string text = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

QString RawFile::text(const QString &sql)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(m_db));
    QString out;
    // No row and a NULL value both leave the result a null QString.
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        out = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
}

std::int64_t RawFile::integer(const QString &sql)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(m_db));
    // -1 stands for no row at all, while a NULL value reads as 0.
    std::int64_t out = -1;
    if (sqlite3_step(st) == SQLITE_ROW)
        out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return out;
}

} // namespace tolvic::test
