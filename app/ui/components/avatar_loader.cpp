#include "ui/components/avatar_loader.h"

#include "backend/async/detached.h"
#include "backend/cache/profile_picture_cache.h"
#include "backend/logger.h"
#include "backend/service_registry.h"
#include "backend/utils/bounded_image.h"

#include <QTimer>

namespace tolvic {

namespace {

// Avatars are drawn in circles of at most 84 pixels: a stored picture of any size is decoded no
// larger than this on its longer side (a JPEG at that size directly), never as a whole.
constexpr int kMaxDecodedSide = 512;

QCoro::Task<QByteArray> fetchFromCache(AvatarLoader::Kind kind, QString ownerId, QString blobId)
{
    auto &cache = ProfilePictureCache::instance();
    if (kind == AvatarLoader::User)
        co_return co_await cache.fetchUserProfilePicture(std::move(ownerId), std::move(blobId));
    co_return co_await cache.fetchConversationImage(std::move(ownerId), std::move(blobId));
}

// The image's bytes, or nothing when the fetch failed (logged here, even when the avatar left
// the screen meanwhile).
QCoro::Task<std::optional<QByteArray>> runFetch(AvatarLoader::Fetch fetch, AvatarLoader::Kind kind, QString ownerId, QString blobId)
{
    std::optional<QByteArray> bytes;
    try {
        auto task = fetch(kind, ownerId, blobId);
        bytes = co_await std::move(task);
    } catch (...) {
        const auto error = std::current_exception();
        if (kind == AvatarLoader::User)
            logger().e(QStringLiteral("Error while loading image"), describeException(error));
    }
    co_return bytes;
}

AvatarLoader::Fetch registeredFetch()
{
    const std::shared_ptr<AvatarLoader::Fetch> registered = ServiceRegistry::instance().tryFind<AvatarLoader::Fetch>();
    return registered && *registered ? *registered : AvatarLoader::Fetch(&fetchFromCache);
}

} // namespace

AvatarLoader::AvatarLoader(QObject *parent)
    : QObject(parent)
    , m_fetch(registeredFetch())
{
}

void AvatarLoader::setKind(Kind kind)
{
    if (kind == m_kind)
        return;
    m_kind = kind;
    emit kindChanged();
    reload();
}

void AvatarLoader::setOwnerId(const QString &id)
{
    if (id == m_ownerId)
        return;
    m_ownerId = id;
    emit ownerIdChanged();
    reload();
}

void AvatarLoader::setBlobId(const QString &id)
{
    if (id == m_blobId)
        return;
    m_blobId = id;
    emit blobIdChanged();
    reload();
}

void AvatarLoader::reload()
{
    // Owner and blob id are usually set one after the other: fetch once for the pair.
    if (m_reloadQueued)
        return;
    m_reloadQueued = true;
    const int generation = ++m_generation;
    m_isLoading = true;
    m_hasError = false;
    m_image = {};
    emit changed();
    QTimer::singleShot(0, this, [this, generation] {
        m_reloadQueued = false;
        if (generation != m_generation)
            return;
        if (m_blobId.isEmpty() || m_ownerId.isEmpty()) {
            apply(generation, false, {});
            return;
        }
        ++m_fetches;
        // An avatar that left the screen meanwhile ignores the result.
        startDetached(
            this,
            [this, generation, fetch = m_fetch, kind = m_kind, ownerId = m_ownerId, blobId = m_blobId]() -> GuardedTask {
                const std::optional<QByteArray> bytes = co_await runFetch(fetch, kind, ownerId, blobId);
                apply(generation, bytes.has_value(), bytes.value_or(QByteArray()));
            },
            QStringLiteral("Error while loading image"));
    });
}

void AvatarLoader::apply(int generation, bool ok, QByteArray bytes)
{
    // A superseded fetch never overwrites the newer one.
    if (generation != m_generation)
        return;
    QImage image;
    if (ok)
        image = decodeBoundedImage(bytes, kMaxDecodedSide);
    m_isLoading = false;
    m_hasError = image.isNull();
    m_image = image;
    emit changed();
}

} // namespace tolvic
