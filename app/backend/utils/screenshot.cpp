/*
 * Sends the screen-capture setting to the host over a method channel and waits for the answer,
 * logging standard exceptions instead of passing them on.
 */
#include "backend/utils/screenshot.h"

#include "backend/logger.h"
#include "backend/platform/method_channel.h"

#include <QVariantMap>

namespace tolvic {

namespace {

const MethodChannel &utilsChannel()
{
    // Built on first use and then shared by later calls.
    static const MethodChannel channel(QStringLiteral("com.mirrowend.tolvicdesktopapp/utils"));
    return channel;
}

QVariantMap enabledArguments(bool enabled)
{
    return QVariantMap{{QStringLiteral("enabled"), enabled}};
}

} // namespace

QCoro::Task<> setScreenshotEnabled(bool enabled)
{
    try {
        co_await utilsChannel().invokeMethod(QStringLiteral("setScreenshotEnabled"), enabledArguments(enabled));
    } catch (const std::exception &e) {
        logger().e(QStringLiteral("Error while setting content protection flag"), QString::fromUtf8(e.what()));
    }
}

} // namespace tolvic
