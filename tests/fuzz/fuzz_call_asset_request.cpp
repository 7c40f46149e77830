#include "ui/call/call_asset_server.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// A request head to the call page's loopback server: every input gets an HTTP answer, and only
// the token path with one of the three names may be served (here the page files are not built
// in, so that answer is the 500 of a missing file).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const QString token = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QByteArray head(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QByteArray answer = tolvic::CallAssetServer::_handleRequest(head, token);
    if (!answer.startsWith("HTTP/1.1 "))
        __builtin_trap();
    if (answer.startsWith("HTTP/1.1 200") || (answer.startsWith("HTTP/1.1 500") && !head.contains(token.toLatin1())))
        __builtin_trap();
    return 0;
}
