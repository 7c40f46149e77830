/*
 * Sends a method call to the host as encoded bytes and resumes the calling coroutine with the
 * decoded answer. The pending reply travels through the messenger's user pointer as a
 * heap-allocated promise: invokeMethod gives it up, and onReply takes it back, fulfils it and
 * frees it. One messenger pointer serves the channels of the whole process; it is not owned here.
 */
#include "backend/platform/method_channel.h"

#include "backend/platform/encodable_conversion.h"
#include "tolvic_engine/standard_codec.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <atomic>
#include <memory>

namespace tolvic {

namespace {

std::atomic<TolvicMessenger *> g_messenger{nullptr};

using ReplyPromise = QPromise<QByteArray>;

void onReply(const uint8_t *data, size_t size, void *userData)
{
    std::unique_ptr<ReplyPromise> promise(static_cast<ReplyPromise *>(userData));
    // This constructor copies the bytes, so the answer does not depend on the messenger's buffer
    // once the callback has returned.
    promise->addResult(QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    promise->finish();
}

MissingPluginException missingPlugin(const QString &method, const QString &channel)
{
    return MissingPluginException(QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel));
}

} // namespace

MethodChannel::MethodChannel(QString name)
    : m_name(std::move(name))
{
}

void MethodChannel::setMessenger(TolvicMessenger *messenger)
{
    g_messenger = messenger;
}

TolvicMessenger *MethodChannel::messenger()
{
    return g_messenger;
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) const
{
    // Copied before the coroutine suspends: the channel object may be gone when it resumes, so
    // nothing after co_await reads m_name.
    const QString channel = m_name;
    // Read once, so that the null check and the send see the same messenger even if setMessenger
    // runs in between.
    TolvicMessenger *target = g_messenger;
    if (!target)
        throw missingPlugin(method, channel);
    const engine::Bytes message =
        engine::standard_method_codec::encodeMethodCall(engine::MethodCall{method.toStdString(), toEncodable(arguments)});

    auto promise = std::make_unique<ReplyPromise>();
    promise->start();
    // Taken while the promise is still owned here; after the send, onReply may already have
    // deleted it.
    QFuture<QByteArray> future = promise->future();
    const QByteArray channelName = channel.toUtf8();
    // The messenger answers exactly once, possibly before send returns; the promise is freed there.
    target->send(target, channelName.constData(), message.data(), message.size(), &onReply, promise.release());
    const QByteArray reply = co_await future;

    auto decoded = engine::standard_method_codec::decodeResponse(reinterpret_cast<const uint8_t *>(reply.constData()),
                                                                 static_cast<size_t>(reply.size()));
    if (const auto *malformed = std::get_if<engine::DecodeError>(&decoded))
        throw PlatformException(QStringLiteral("BAD_ANSWER"), QStringLiteral("The host's answer could not be read"),
                                QString::fromStdString(malformed->reason));
    const auto &response = std::get<engine::MethodResponse>(decoded);
    if (std::holds_alternative<engine::NotImplemented>(response))
        throw missingPlugin(method, channel);
    if (const auto *error = std::get_if<engine::MethodError>(&response))
        throw PlatformException(QString::fromStdString(error->code), error->message ? QString::fromStdString(*error->message) : QString(),
                                fromEncodable(error->details));
    QVariant result = fromEncodable(std::get<engine::EncodableValue>(response));
    co_return result;
}

} // namespace tolvic
