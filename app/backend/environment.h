#pragma once

#include "backend/text_exception.h"

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace tolvic {

// The configuration asset is missing a key, holds a value of another type, or is no JSON object.
class ConfigurationException : public TextException {
public:
    using TextException::TextException;
};

// The typed form of the configuration asset "env/prod.json".
struct Environment {
    QString name;
    QString gatewayUrl;
    QString syncUrl;
    QString wsUrl;
    QString newWsUrl;
    std::optional<QString> pocUrl;
    bool allowScreenshots = false;
    bool websocketEnabled = false;
    bool vodozemacEnabled = false;

    // Every required key must be present with its own type; nothing is defaulted, trimmed or checked
    // for URL form. Fails with ConfigurationException.
    static Environment fromEnv(const nlohmann::ordered_json &json);

    QString toString() const;
    bool operator==(const Environment &other) const = default;
};

} // namespace tolvic
