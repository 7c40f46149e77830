#include "backend/platform/method_channel.h"

#include <QHash>
#include <QMutex>

namespace tolvic {

namespace {

QMutex g_handlersMutex;

QHash<QString, MethodChannel::Handler> &handlers()
{
    static QHash<QString, MethodChannel::Handler> map;
    return map;
}

} // namespace

MethodChannel::MethodChannel(QString name)
    : m_name(std::move(name))
{
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) const
{
    Handler handler;
    {
        QMutexLocker lock(&g_handlersMutex);
        handler = handlers().value(m_name);
    }
    if (!handler)
        throw MissingPluginException(QStringLiteral("No implementation found for method %1 on channel %2").arg(method, m_name));
    co_return handler(method, arguments);
}

void MethodChannel::setHostHandler(const QString &channel, Handler handler)
{
    QMutexLocker lock(&g_handlersMutex);
    if (handler)
        handlers().insert(channel, std::move(handler));
    else
        handlers().remove(channel);
}

} // namespace tolvic
