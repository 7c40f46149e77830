/*
 * Turns a parsed JSON configuration into an Environment, failing on the first key that is absent
 * or of the wrong type. fromEnv checks the outer object, then reads the fields one after another
 * through typed helpers that share a single lookup, so the exception names the first offending key
 * in reading order. Only POC_URL may be missing or null.
 */
#include "backend/environment.h"

#include <nlohmann/json.hpp>

namespace tolvic {

namespace {

// Returns a reference into `json`, not a copy, so it holds only while that object lives unchanged.
// A key with a null value passes here and is refused by the caller's type check.
const nlohmann::ordered_json &require(const nlohmann::ordered_json &json, const char *key)
{
    auto it = json.find(key);
    if (it == json.end())
        throw ConfigurationException(QStringLiteral("The configuration has no \"%1\".").arg(QLatin1String(key)));
    return *it;
}

QString requireText(const nlohmann::ordered_json &json, const char *key)
{
    const auto &value = require(json, key);
    if (!value.is_string())
        throw ConfigurationException(QStringLiteral("The configuration's \"%1\" is not a text.").arg(QLatin1String(key)));
    return QString::fromStdString(value.get<std::string>());
}

// Nothing is converted: 1 or the text "true" is refused, only a JSON true or false is accepted.
bool requireBool(const nlohmann::ordered_json &json, const char *key)
{
    const auto &value = require(json, key);
    if (!value.is_boolean())
        throw ConfigurationException(QStringLiteral("The configuration's \"%1\" is not a boolean.").arg(QLatin1String(key)));
    return value.get<bool>();
}

} // namespace

Environment Environment::fromEnv(const nlohmann::ordered_json &json)
{
    // find() gives end() on a non-object, so without this check an array would be reported as a
    // missing ENV_NAME.
    if (!json.is_object())
        throw ConfigurationException(QStringLiteral("The configuration is not a JSON object."));

    Environment environment;
    environment.name = requireText(json, "ENV_NAME");
    environment.gatewayUrl = requireText(json, "GATEWAY_URL");
    environment.syncUrl = requireText(json, "SYNC_URL");
    environment.wsUrl = requireText(json, "WS_URL");
    environment.newWsUrl = requireText(json, "NEW_WS_URL");
    // An absent key and an explicit null both leave pocUrl without a value; an empty text is kept
    // as a value.
    auto poc = json.find("POC_URL");
    if (poc != json.end() && !poc->is_null()) {
        if (!poc->is_string())
            throw ConfigurationException(QStringLiteral("The configuration's \"POC_URL\" is neither a text nor null."));
        environment.pocUrl = QString::fromStdString(poc->get<std::string>());
    }
    environment.allowScreenshots = requireBool(json, "ALLOW_SCREENSHOTS");
    environment.websocketEnabled = requireBool(json, "WEBSOCKET_ENABLED");
    environment.vodozemacEnabled = requireBool(json, "USE_VODOZEMAC");
    return environment;
}

QString Environment::toString() const
{
    const auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    // The arg() call with many arguments fills all markers in one pass, so a value that itself
    // contains "%1" is not expanded again.
    return QStringLiteral("Environment(name: %1, gatewayUrl: %2, syncUrl: %3, wsUrl: %4, newWsUrl: %5, pocUrl: %6, "
                          "allowScreenshots: %7, websocketEnabled: %8, vodozemacEnabled: %9)")
        .arg(name, gatewayUrl, syncUrl, wsUrl, newWsUrl, pocUrl ? *pocUrl : QStringLiteral("null"), flag(allowScreenshots),
             flag(websocketEnabled), flag(vodozemacEnabled));
}

} // namespace tolvic
