#pragma once

#include "backend/database/database.h"

#include <QTemporaryDir>

#include <sqlite3.h>

#include <memory>

namespace tolvic::test {

// A real database file in a fresh temporary directory.
class DatabaseFixture {
public:
    DatabaseFixture();
    ~DatabaseFixture();

    QString directory() const { return m_dir.path(); }
    QString path(const QString &userId = QStringLiteral("u1")) const;
    // Opens (lazily) the database of `userId` with the given migration strategy.
    std::shared_ptr<Database> open(const QString &userId = QStringLiteral("u1"),
                                   MigrationStrategy strategy = Migrations::defaultStrategy());

private:
    QTemporaryDir m_dir;
};

// Direct sqlite3 access to a file, for building old versions and checking what is stored.
class RawFile {
public:
    explicit RawFile(const QString &path);
    ~RawFile();
    void exec(const QString &sql);
    QString text(const QString &sql);
    std::int64_t integer(const QString &sql);
    sqlite3 *handle() const { return m_db; }

private:
    sqlite3 *m_db = nullptr;
};

} // namespace tolvic::test
