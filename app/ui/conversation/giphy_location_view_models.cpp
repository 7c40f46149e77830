#include "ui/conversation/giphy_location_view_models.h"

#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/repository/messages/message_reads.h"
#include "backend/repository/messages/message_repository.h"
#include "backend/service_endpoints.h"
#include "backend/service_registry.h"
#include "ui/media/gif_search.h"
#include "ui/location/web_mercator.h"

#include <QCoreApplication>

namespace tolvic {

namespace {

void burn(const std::shared_ptr<MessageRepository> &messages, const QString &messageId)
{
    if (!messages)
        return;
    // The burn runs to its end when the message leaves the screen: it belongs to the application.
    startDetached(
        QCoreApplication::instance(), [messages, messageId]() -> GuardedTask { co_await messages->burnMessage(messageId); },
        QStringLiteral("Error while burning the message"));
}

} // namespace

// ---- GIF ----

GiphyMessageViewModel::GiphyMessageViewModel(QObject *parent)
    : ViewModel(parent)
{
    auto &registry = ServiceRegistry::instance();
    m_reads = MessageReads::ofSignedInUser();
    m_messages = registry.tryFind<MessageRepository>();
    m_mediaBase = serviceEndpoints().gifMediaBaseUrl;
}

GiphyMessageViewModel::~GiphyMessageViewModel() = default;

void GiphyMessageViewModel::onClose()
{
    m_query.cancel();
}

void GiphyMessageViewModel::setMessageId(const QString &id)
{
    if (m_started || id == m_messageId)
        return;
    m_messageId = id;
    emit messageIdChanged();
}

void GiphyMessageViewModel::start()
{
    if (m_started || isClosed() || !m_reads || m_messageId.isEmpty())
        return;
    m_started = true;
    m_query = m_reads->giphyOf(m_messageId)
                  .watchSingleOrNull(
                      [this](std::optional<GiphyMessage> row) {
                          emitState(this, m_state, GiphyMessageState{std::move(row)}, &GiphyMessageViewModel::stateChanged);
                      },
                      [](std::exception_ptr error) {
                          logger().e(QStringLiteral("Error while loading giphy message"), describeException(error));
                      });
}

QUrl GiphyMessageViewModel::mediaUrl() const
{
    if (!m_state.giphy)
        return QUrl();
    return gif_search::mediaUrl(m_mediaBase, m_state.giphy->giphy).value_or(QUrl());
}

void GiphyMessageViewModel::onExpired()
{
    if (!isClosed())
        burn(m_messages, m_messageId);
}

// ---- location ----

LocationMessageViewModel::LocationMessageViewModel(QObject *parent)
    : ViewModel(parent)
{
    auto &registry = ServiceRegistry::instance();
    m_reads = MessageReads::ofSignedInUser();
    m_messages = registry.tryFind<MessageRepository>();
}

LocationMessageViewModel::~LocationMessageViewModel() = default;

void LocationMessageViewModel::onClose()
{
    m_query.cancel();
}

void LocationMessageViewModel::setMessageId(const QString &id)
{
    if (m_started || id == m_messageId)
        return;
    m_messageId = id;
    emit messageIdChanged();
}

void LocationMessageViewModel::start()
{
    if (m_started || isClosed() || !m_reads || m_messageId.isEmpty())
        return;
    m_started = true;
    m_query = m_reads->locationOf(m_messageId)
                  .watchSingleOrNull(
                      [this](std::optional<MyLocationMessage> row) {
                          emitState(this, m_state, LocationMessageState{std::move(row)}, &LocationMessageViewModel::stateChanged);
                      },
                      [](std::exception_ptr error) {
                          logger().e(QStringLiteral("Error while loading location message"), describeException(error));
                      });
}

bool LocationMessageViewModel::isValid() const
{
    return m_state.location && web_mercator::validPoint(m_state.location->lat, m_state.location->lon).has_value();
}

void LocationMessageViewModel::onExpired()
{
    if (!isClosed())
        burn(m_messages, m_messageId);
}

} // namespace tolvic
