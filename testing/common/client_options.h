#pragma once

#include "backend/logger.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <string>

namespace tolvic::console {

// Where a client of the local API server keeps its data and which server it talks to, as the
// console programs of testing/ take it:
//   --support-dir DIR   (required; also from the environment variable the program names)
//   --poc-url URL  --gateway URL  --sync URL  --ws URL  --new-ws URL
//                       addresses replacing those of the application's configuration (also
//                       TOLVIC_POC_URL, TOLVIC_GATEWAY_URL, TOLVIC_SYNC_URL, TOLVIC_WS_URL,
//                       TOLVIC_NEW_WS_URL); an empty --poc-url turns tenant resolution off
//   --map-tiles URL  --place-search URL  --gif-search URL  --gif-media URL
//                       the outside services' addresses (also TOLVIC_MAP_TILE_URL,
//                       TOLVIC_PLACE_SEARCH_URL, TOLVIC_GIF_SEARCH_URL, TOLVIC_GIF_MEDIA_URL)
//   --log-level LEVEL   trace, debug, info, warning, error or off (the default; TOLVIC_LOG_LEVEL)
//   --app-argument ARG  one entry argument of the program's start (repeatable)
struct ClientOptions {
    QString supportDir;
    // Configuration keys replaced in the application's own configuration.
    std::map<std::string, QString> overrides;
    LogLevel logLevel = LogLevel::off;
    QStringList appArguments;
};

// Adds the options above to `parser`.
void addClientOptions(QCommandLineParser &parser);
// Reads them from a parsed command line and the environment; none (with the reason in `error`)
// when they do not fit. `supportDirVariable` is the environment variable of the support directory.
std::optional<ClientOptions> readClientOptions(const QCommandLineParser &parser, const char *supportDirVariable, QString &error);

std::optional<LogLevel> logLevelNamed(const QString &name);

// The application's configuration asset ("env/prod.json") with the replaced addresses.
QString configurationText(const ClientOptions &options);

} // namespace tolvic::console
