/*
 * Translates three enums to and from their own integer codes through one array per enum. An
 * entry's index is the enumerator's value, so writing indexes the array, reading searches it, and
 * both orders must match.
 */
#include "backend/database/stored_enums.h"

namespace tolvic {

namespace {

constexpr std::array<std::int64_t, 9> kContactStatusCodes{99, -3, -2, -1, 0, 1, 2, 3, 4};
constexpr std::array<std::int64_t, 4> kRecipientStatusCodes{-1, 0, 1, 2};
constexpr std::array<std::int64_t, 4> kRequestTypeCodes{0, 1, 2, -3};

template<typename E, std::size_t N>
E lookup(const std::array<std::int64_t, N> &codes, std::int64_t code, E fallback)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (codes[i] == code)
            return static_cast<E>(i);
    }
    // An unlisted code is not an error: 7 read as a contact status gives unknown.
    return fallback;
}

} // namespace

// blockedAbuse has index 1 and gives -3. A value beyond the array makes at() throw.
std::int64_t code(ContactStatus value)
{
    return kContactStatusCodes.at(static_cast<std::size_t>(value));
}
std::int64_t code(MessageRecipientStatus value)
{
    return kRecipientStatusCodes.at(static_cast<std::size_t>(value));
}
std::int64_t code(RequestMessageType value)
{
    return kRequestTypeCodes.at(static_cast<std::size_t>(value));
}

ContactStatus contactStatusFromInt(std::int64_t code)
{
    return lookup(kContactStatusCodes, code, ContactStatus::unknown);
}

MessageRecipientStatus messageRecipientStatusFrom(std::int64_t code)
{
    return lookup(kRecipientStatusCodes, code, MessageRecipientStatus::idle);
}

RequestMessageType requestMessageTypeFrom(std::int64_t code)
{
    return lookup(kRequestTypeCodes, code, RequestMessageType::declined);
}

} // namespace tolvic
