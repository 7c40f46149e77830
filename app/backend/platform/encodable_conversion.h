#pragma once

#include "tolvic_engine/encodable_value.h"

#include <QVariant>

#include <stdexcept>

namespace tolvic {

// A QVariant the standard codec has no form for (a QDateTime, a QObject pointer, an unsigned
// number past the 64-bit signed range).
class UnsupportedValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Qt values to codec values: integers as 32-bit when they fit, else 64-bit; texts as UTF-8;
// QByteArray as a byte list; lists and string-keyed maps (QVariantMap, QVariantHash) nested.
engine::EncodableValue toEncodable(const QVariant &value);

// Codec values to Qt values: int32 → int, int64 → qlonglong, byte list → QByteArray, number lists
// and lists → QVariantList, maps → QVariantMap (a key that is not a string is keyed by its text form).
QVariant fromEncodable(const engine::EncodableValue &value);

} // namespace tolvic
