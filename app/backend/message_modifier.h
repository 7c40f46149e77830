#pragma once

#include <QDateTime>

#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace tolvic {

// Burn timer or read-once bar of a bubble.
struct BarModifier {
    std::optional<QDateTime> burnAt;
    bool isReadOnce = false;
    bool operator==(const BarModifier &) const = default;
};

// The message carries a geofence.
struct GeofenceModifier {
    bool operator==(const GeofenceModifier &) const = default;
};

// The message is on the face-verified channel.
struct FRModifier {
    bool operator==(const FRModifier &) const = default;
};

// The indicators a message bubble shows.
using MessageModifier = std::variant<BarModifier, GeofenceModifier, FRModifier>;

// Bar, geofence, face verification: always in this order. Works on any message row with
// `burnDuration`, `burnAt`, `geofenceLat` and `channel`.
template<typename MessageRow>
std::vector<MessageModifier> buildMessageModifiers(const MessageRow &message)
{
    std::vector<MessageModifier> modifiers;
    if (message.burnDuration.has_value())
        modifiers.emplace_back(BarModifier{message.burnAt, *message.burnDuration == 0});
    if (message.geofenceLat.has_value())
        modifiers.emplace_back(GeofenceModifier{});
    // The row's own channel enum (MessageChannel for stored messages): the core does not name it.
    using Channel = std::remove_cvref_t<decltype(message.channel)>;
    if (message.channel == Channel::tolvicOn)
        modifiers.emplace_back(FRModifier{});
    return modifiers;
}

} // namespace tolvic
