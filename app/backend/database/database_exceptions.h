#pragma once

#include "backend/text_exception.h"

namespace tolvic {

// A record failed the integrity check; nothing was written.
class InvalidDataException : public TextException {
public:
    using TextException::TextException;
};

// SQLite refused a statement (constraint, syntax, I/O, ...). The text is SQLite's own and never
// holds a bound value.
class SqliteException : public TextException {
public:
    SqliteException(int code, const QString &text)
        : TextException(text)
        , m_code(code)
    {
    }
    int code() const { return m_code; }
    // Whether SQLite answered about the file or the machine (busy, locked, read-only, I/O, full,
    // damaged, out of memory, …) rather than about the statement (a constraint, a type, SQL).
    bool isStorageFailure() const;

private:
    int m_code;
};

// A stored value could not be turned into a row field (null in a non-null column, ...).
class MappingException : public TextException {
public:
    using TextException::TextException;
};

// An index-coded enum column held a code outside its list.
class RangeException : public MappingException {
public:
    using MappingException::MappingException;
};

// The database cannot be used in its current state (a newer file, a closed connection).
class DatabaseStateException : public TextException {
public:
    using TextException::TextException;
};

// A bad argument: an unknown migration, a user id that cannot name a file.
class DatabaseArgumentException : public TextException {
public:
    using TextException::TextException;
};

} // namespace tolvic
