#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>

namespace tolvic {

// The outside services the screens use besides the API server, as the configuration names them:
// map tiles ("mapTileBaseUrl"), place search ("placeSearchBaseUrl"), GIF media ("gifMediaBaseUrl"),
// GIF search ("gifSearchBaseUrl" with its API key "gifApiKey") and the help pages
// ("helpCenterBaseUrl"). A key that is missing, or not a text, reads as empty: the feature that
// needs it then reports that it cannot work, the program still starts. Whether an address may be
// used is checked where it is used.
struct ServiceEndpoints {
    QString mapTileBaseUrl;
    QString placeSearchBaseUrl;
    QString gifMediaBaseUrl;
    QString gifSearchBaseUrl;
    QString gifApiKey;
    QString helpCenterBaseUrl;

    static ServiceEndpoints fromConfig(const nlohmann::ordered_json &json);
    bool operator==(const ServiceEndpoints &) const = default;
};

// The registered ServiceEndpoints when there is one (tests register theirs), else those of the
// registered BrandConfig's configuration text; empty ones when neither gives any.
ServiceEndpoints serviceEndpoints();

// The User-Agent the program sends to outside services: the registered BrandConfig's, else the
// default brand's.
QString programUserAgent();

// A GIF service API key is 32 letters and digits (ASCII).
bool isValidGifApiKey(const QString &key);

} // namespace tolvic
