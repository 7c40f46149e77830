#pragma once

#include <QByteArray>
#include <QString>

#include <ostream>

// Readable GoogleTest failure output for Qt value types.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &value, std::ostream *os)
{
    *os << '"' << value.toStdString() << '"';
}
inline void PrintTo(const QByteArray &value, std::ostream *os)
{
    *os << "QByteArray(" << value.toHex().toStdString() << ')';
}
QT_END_NAMESPACE
