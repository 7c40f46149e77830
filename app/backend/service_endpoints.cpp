/*
 * Supplies the settings for outside services from the ServiceRegistry. serviceEndpoints prefers
 * registered ServiceEndpoints and otherwise parses the BrandConfig's JSON text through fromConfig,
 * keeping the last result in statics that its callers share under a mutex. The other functions
 * check the form of a GIF key and pick the User-Agent.
 */
#include "backend/service_endpoints.h"

#include "backend/brand_config.h"
#include "backend/service_registry.h"

#include <nlohmann/json.hpp>

#include <QMutex>
#include <QMutexLocker>

namespace tolvic {

namespace {

QString textOf(const nlohmann::ordered_json &json, const char *key)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

} // namespace

ServiceEndpoints ServiceEndpoints::fromConfig(const nlohmann::ordered_json &json)
{
    ServiceEndpoints endpoints;
    if (!json.is_object())
        return endpoints;
    endpoints.mapTileBaseUrl = textOf(json, "mapTileBaseUrl");
    endpoints.placeSearchBaseUrl = textOf(json, "placeSearchBaseUrl");
    endpoints.gifMediaBaseUrl = textOf(json, "gifMediaBaseUrl");
    endpoints.gifSearchBaseUrl = textOf(json, "gifSearchBaseUrl");
    endpoints.gifApiKey = textOf(json, "gifApiKey");
    endpoints.helpCenterBaseUrl = textOf(json, "helpCenterBaseUrl");
    return endpoints;
}

ServiceEndpoints serviceEndpoints()
{
    ServiceRegistry &registry = ServiceRegistry::instance();
    if (const auto registered = registry.tryFind<ServiceEndpoints>())
        return *registered;
    const auto brand = registry.tryFind<BrandConfig>();
    if (!brand)
        return {};
    // Read once per configuration text: the screens ask for it whenever a map or a picker opens.
    static QMutex mutex;
    static QString readText;
    static ServiceEndpoints read;
    QMutexLocker lock(&mutex);
    if (brand->prodEnvJson != readText) {
        // With exceptions turned off, malformed text parses to a discarded value. That is not an
        // object, so fromConfig returns empty endpoints, and as readText is updated all the same,
        // the bad text is not parsed again on the next call.
        const nlohmann::ordered_json json = nlohmann::ordered_json::parse(brand->prodEnvJson.toStdString(), nullptr, false);
        read = ServiceEndpoints::fromConfig(json);
        readText = brand->prodEnvJson;
    }
    // The copy for the caller is made before the lock is released, so a concurrent reload cannot
    // change it halfway.
    return read;
}

bool isValidGifApiKey(const QString &key)
{
    if (key.size() != 32)
        return false;
    for (const QChar c : key) {
        const char16_t u = c.unicode();
        // The ranges are spelled out because QChar's own letter and digit tests also accept
        // characters outside ASCII.
        const bool alphanumeric = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
        if (!alphanumeric)
            return false;
    }
    return true;
}

QString programUserAgent()
{
    if (const auto brand = ServiceRegistry::instance().tryFind<BrandConfig>())
        return brand->userAgent;
    return BrandConfig{}.userAgent;
}

} // namespace tolvic
