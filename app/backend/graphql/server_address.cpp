/*
 * Accepts a URL by its scheme, and for clear-text schemes also by its host, which must be this
 * machine.
 */
#include "backend/graphql/server_address.h"

#include <QHostAddress>

namespace tolvic {

namespace {

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    // setAddress parses IP literals only and resolves nothing, so a name other than localhost
    // counts as not loopback.
    if (!address.setAddress(host))
        return false;
    return address.isLoopback();
}

} // namespace

bool isAllowedServerAddress(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return true;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return isLoopbackHost(url.host());
    return false;
}

} // namespace tolvic
