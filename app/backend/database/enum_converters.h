#pragma once

#include "backend/database/database_exceptions.h"
#include "backend/database/stored_enums.h"

#include <cstdint>

namespace tolvic {

// Stores an enum by its position in the value list; a position outside the list cannot be read.
template<typename E>
struct IndexConverter {
    static constexpr bool hasJsonForm = true;
    static std::int64_t toSql(E value) { return static_cast<std::int64_t>(value); }
    static E fromSql(std::int64_t code)
    {
        if (code < 0 || code >= static_cast<std::int64_t>(enumValueCount<E>())) {
            throw RangeException(QStringLiteral("RangeError: index %1 is out of range for %2 (0..%3)")
                                     .arg(code)
                                     .arg(QString::fromLatin1(EnumNames<E>::enumName.data(), qsizetype(EnumNames<E>::enumName.size())))
                                     .arg(enumValueCount<E>() - 1));
        }
        return static_cast<E>(code);
    }
};

// Own-code converters: store the value's code; an unknown code reads as the fallback.
struct ContactStatusConverter {
    static constexpr bool hasJsonForm = false;
    static std::int64_t toSql(ContactStatus value) { return code(value); }
    static ContactStatus fromSql(std::int64_t c) { return contactStatusFromInt(c); }
};

struct MessageRecipientStatusConverter {
    static constexpr bool hasJsonForm = false;
    static std::int64_t toSql(MessageRecipientStatus value) { return code(value); }
    static MessageRecipientStatus fromSql(std::int64_t c) { return messageRecipientStatusFrom(c); }
};

struct RequestMessageTypeConverter {
    static constexpr bool hasJsonForm = false;
    static std::int64_t toSql(RequestMessageType value) { return code(value); }
    static RequestMessageType fromSql(std::int64_t c) { return requestMessageTypeFrom(c); }
};

} // namespace tolvic
