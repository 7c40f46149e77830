/*
 * Feeds the GIF bubble and the location bubble of a message from live database rows. Each `watch`
 * opens a query on the row of `messageId()` and passes what arrives through `emitState` together
 * with `stateChanged`; the getters then derive their values from `m_state` on demand. A missing
 * row is a normal state, not an error.
 */
#include "ui/conversation/giphy_location_view_models.h"

#include "backend/logger.h"
#include "backend/repository/messages/message_reads.h"
#include "backend/service_endpoints.h"
#include "ui/media/gif_search.h"
#include "ui/location/web_mercator.h"

namespace tolvic {

// ---- GIF ----

GiphyMessageViewModel::GiphyMessageViewModel(QObject *parent)
    : MessageRowViewModel(parent)
    , m_mediaBase(serviceEndpoints().gifMediaBaseUrl)
{
}

GiphyMessageViewModel::~GiphyMessageViewModel() = default;

LiveQuery GiphyMessageViewModel::watch(MessageReads &reads)
{
    return reads.giphyOf(messageId())
        .watchSingleOrNull(
            [this](std::optional<GiphyMessage> row) {
                emitState(this, m_state, GiphyMessageState{std::move(row)}, &GiphyMessageViewModel::stateChanged);
            },
            [](std::exception_ptr error) { logger().e(QStringLiteral("Error while loading giphy message"), describeException(error)); });
}

QUrl GiphyMessageViewModel::mediaUrl() const
{
    // Without a row, or when `gif_search::mediaUrl` gives no address for the id, the result is an
    // empty QUrl, so callers need no separate error case.
    if (!m_state.giphy)
        return QUrl();
    return gif_search::mediaUrl(m_mediaBase, m_state.giphy->giphy).value_or(QUrl());
}

// ---- location ----

LocationMessageViewModel::LocationMessageViewModel(QObject *parent)
    : MessageRowViewModel(parent)
{
}

LocationMessageViewModel::~LocationMessageViewModel() = default;

LiveQuery LocationMessageViewModel::watch(MessageReads &reads)
{
    return reads.locationOf(messageId())
        .watchSingleOrNull(
            [this](std::optional<MyLocationMessage> row) {
                emitState(this, m_state, LocationMessageState{std::move(row)}, &LocationMessageViewModel::stateChanged);
            },
            [](std::exception_ptr error) { logger().e(QStringLiteral("Error while loading location message"), describeException(error)); });
}

bool LocationMessageViewModel::isValid() const
{
    // The null check must come first, as the point is read through the optional. `latitude()` and
    // `longitude()` give 0 while this is false.
    return m_state.location && web_mercator::validPoint(m_state.location->lat, m_state.location->lon).has_value();
}

} // namespace tolvic
