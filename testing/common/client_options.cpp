/*
 * Turns the command line and the environment into ClientOptions, driven by one table that ties an
 * option to its environment variable and configuration key. addClientOptions must register the
 * options before the parser runs; readClientOptions then walks the same table to collect the
 * values, and configurationText lays the collected overrides over the configuration asset. The
 * entry arguments are handled apart from the table, as they may repeat and come from the command
 * line alone.
 */
#include "client_options.h"

#include "backend/assets.h"

#include <QDir>

#include <nlohmann/json.hpp>

namespace tolvic::console {

namespace {

struct Setting {
    const char *option;
    const char *environment; // null: the program's own support-directory variable
    const char *configKey;   // empty: not a configuration key
    const char *help;
};

// A row with a configuration key needs no other code. One with an empty key needs its own branch
// in readClientOptions, or its value would land in the overrides under an empty key.
const Setting kSettings[] = {
    {"support-dir", nullptr, "", "Application-support directory of this client (required)."},
    {"poc-url", "TOLVIC_POC_URL", "POC_URL", "Tenant-resolution address; empty turns it off."},
    {"gateway", "TOLVIC_GATEWAY_URL", "GATEWAY_URL", "GraphQL address used without tenant resolution."},
    {"sync", "TOLVIC_SYNC_URL", "SYNC_URL", "Sync address used without tenant resolution."},
    {"ws", "TOLVIC_WS_URL", "WS_URL", "GraphQL websocket address used without tenant resolution."},
    {"new-ws", "TOLVIC_NEW_WS_URL", "NEW_WS_URL", "Realtime websocket address used without tenant resolution."},
    {"map-tiles", "TOLVIC_MAP_TILE_URL", "mapTileBaseUrl", "Map tile server address."},
    {"place-search", "TOLVIC_PLACE_SEARCH_URL", "placeSearchBaseUrl", "Place search address."},
    {"gif-search", "TOLVIC_GIF_SEARCH_URL", "gifSearchBaseUrl", "GIF search address."},
    {"gif-media", "TOLVIC_GIF_MEDIA_URL", "gifMediaBaseUrl", "GIF media address."},
    {"log-level", "TOLVIC_LOG_LEVEL", "", "trace, debug, info, warning, error or off (the default)."},
};

} // namespace

std::optional<LogLevel> logLevelNamed(const QString &name)
{
    // The keys are lower case because the name is lowered before the lookup: "Warning" finds its
    // level, while "warn" finds nothing.
    static const std::map<QString, LogLevel> levels{{"trace", LogLevel::trace},     {"debug", LogLevel::debug}, {"info", LogLevel::info},
                                                    {"warning", LogLevel::warning}, {"error", LogLevel::error}, {"off", LogLevel::off}};
    const auto it = levels.find(name.toLower());
    if (it == levels.end())
        return std::nullopt;
    return it->second;
}

void addClientOptions(QCommandLineParser &parser)
{
    for (const Setting &setting : kSettings)
        parser.addOption(
            QCommandLineOption(QString::fromLatin1(setting.option), QString::fromLatin1(setting.help), QStringLiteral("value")));
    parser.addOption(QCommandLineOption(QStringLiteral("app-argument"), QStringLiteral("One entry argument of the program's start."),
                                        QStringLiteral("argument")));
}

std::optional<ClientOptions> readClientOptions(const QCommandLineParser &parser, const char *supportDirVariable, QString &error)
{
    ClientOptions options;
    for (const Setting &setting : kSettings) {
        // Stays unset only when neither source names the setting. The command line wins over the
        // environment, and an empty value counts as given, so an empty --poc-url still replaces
        // the configured address.
        std::optional<QString> value;
        const QString option = QString::fromLatin1(setting.option);
        const char *variable = setting.environment ? setting.environment : supportDirVariable;
        if (parser.isSet(option))
            value = parser.value(option);
        else if (qEnvironmentVariableIsSet(variable))
            value = qEnvironmentVariable(variable);
        if (!value)
            continue;
        if (option == QLatin1String("support-dir")) {
            // A relative path is resolved against the working directory now, so a later change of
            // directory does not move it.
            options.supportDir = QDir(*value).absolutePath();
        } else if (option == QLatin1String("log-level")) {
            const std::optional<LogLevel> level = logLevelNamed(*value);
            if (!level) {
                error = QStringLiteral("Unknown log level: ") + *value;
                return std::nullopt;
            }
            options.logLevel = *level;
        } else {
            options.overrides[setting.configKey] = *value;
        }
    }
    if (options.supportDir.isEmpty()) {
        error = QStringLiteral("Give the application-support directory (--support-dir or %1)").arg(QString::fromLatin1(supportDirVariable));
        return std::nullopt;
    }
    // values() keeps each occurrence in order, where value() would give only the last.
    options.appArguments = parser.values(QStringLiteral("app-argument"));
    return options;
}

QString configurationText(const ClientOptions &options)
{
    // Parsing throws if the asset is not valid JSON. The ordered type keeps the asset's key order:
    // an override of an existing key stays in its place and a new key goes to the end.
    nlohmann::ordered_json env = nlohmann::ordered_json::parse(loadAssetText(QStringLiteral("env/prod.json")).toStdString());
    for (const auto &[key, value] : options.overrides)
        env[key] = value.toStdString();
    return QString::fromStdString(env.dump());
}

} // namespace tolvic::console
