#include "backend/database/database.h"
#include "backend/navigator.h"
#include "backend/repository/conversations/conversation_repository.h"
#include "backend/repository/conversations/unread_counts.h"
#include "backend/service_registry.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "ui/components/avatar_loader.h"
#include "ui/components/bottom_navigation_model.h"
#include "ui/components/master_detail_controller.h"
#include "ui_fakes.h"

#include <QBuffer>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace tolvic {
namespace {

TEST(BottomNavigation, BadgeTextFromTheCount)
{
    const std::pair<int, const char *> cases[] = {{0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {250, "99+"}};
    for (const auto &[count, text] : cases)
        EXPECT_EQ(BottomNavigationModel::badgeTextFor(count), QString::fromLatin1(text)) << count;
}

TEST(BottomNavigation, CountsAreTakenInTurnAndEqualOnesChangeNothing)
{
    BottomNavigationModel model;
    QSignalSpy changed(&model, &BottomNavigationModel::unreadCountChanged);
    EXPECT_FALSE(model.badgeVisible());
    model.acceptCounts({0});
    EXPECT_EQ(changed.count(), 0);
    model.acceptCounts({3, 120});
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(model.badgeText(), QStringLiteral("99+"));
    model.acceptCounts({120});
    EXPECT_EQ(changed.count(), 2);
    model.acceptCounts({0});
    EXPECT_FALSE(model.badgeVisible());
}

TEST(BottomNavigation, TheBadgeFollowsTheStoredUnreadCountOfTheSignedInUser)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto database = std::make_shared<Database>(Database::_openDatabaseConnection(QStringLiteral("test"), QStringLiteral("me"), dir.path()));
    bool signedIn = false;
    ServiceRegistry::instance().put(
        std::make_shared<BottomNavigationModel::CountSource>(BottomNavigationModel::watchingCount([&]() -> std::optional<CountQuery> {
            if (!signedIn)
                return std::nullopt;
            return CountQuery(database, unread_counts::total(), QStringLiteral("unread"));
        })));
    {
        BottomNavigationModel nobody;
        EXPECT_FALSE(nobody.badgeVisible()) << "no sign-in, no count";
    }
    signedIn = true;
    BottomNavigationModel model;
    const auto message = [](const QString &id, const QString &sender) {
        return MessagesCompanion{.id = id,
                                 .senderId = sender,
                                 .senderDeviceId = sender + QStringLiteral("-device"),
                                 .conversationId = QStringLiteral("c1"),
                                 .sentReadReceipt = false,
                                 .channel = MessageChannel::tolvicOn,
                                 .type = MessageType::text};
    };
    test::runSync(database->insert(message(QStringLiteral("m1"), QStringLiteral("peer"))));
    test::runSync(database->insert(message(QStringLiteral("m2"), QStringLiteral("me"))));
    EXPECT_TRUE(test::processEventsUntil([&] { return model.badgeText() == QStringLiteral("1"); }, 5000)) << model.unreadCount();
    test::runSync(database->insert(MessageRecipientsCompanion{.id = QStringLiteral("r1"),
                                                              .messageId = QStringLiteral("m1"),
                                                              .userId = QStringLiteral("me"),
                                                              .deviceId = QStringLiteral("me-device"),
                                                              .status = MessageRecipientStatus::read}));
    EXPECT_TRUE(test::processEventsUntil([&] { return !model.badgeVisible(); }, 5000)) << model.unreadCount();
    ServiceRegistry::instance().remove<BottomNavigationModel::CountSource>();
}

TEST(BottomNavigation, FollowsTheCountSourceUntilDestroyed)
{
    std::function<void(QList<int>)> deliver;
    std::weak_ptr<int> handle;
    ServiceRegistry::instance().put(std::make_shared<BottomNavigationModel::CountSource>([&](std::function<void(QList<int>)> callback) {
        deliver = std::move(callback);
        auto subscription = std::make_shared<int>(1);
        handle = subscription;
        return std::shared_ptr<void>(subscription);
    }));
    {
        BottomNavigationModel model;
        deliver({7});
        EXPECT_EQ(model.badgeText(), QStringLiteral("7"));
        EXPECT_FALSE(handle.expired());
    }
    EXPECT_TRUE(handle.expired());
    ServiceRegistry::instance().remove<BottomNavigationModel::CountSource>();
}

TEST(BottomNavigation, TapsReplaceTheRoutesExceptTheCurrentItem)
{
    auto navigator = std::make_shared<test::RecordingNavigator>();
    BottomNavigationModel model;
    model.setNavigator(navigator);
    model.select(0);
    model.select(3);
    model.select(-1);
    EXPECT_TRUE(navigator->steps.isEmpty());
    model.select(1);
    model.select(2);
    ASSERT_EQ(navigator->steps.size(), 2);
    EXPECT_EQ(navigator->steps[0].kind, QStringLiteral("replaceAll"));
    EXPECT_EQ(navigator->steps[0].route, QStringLiteral("/contacts"));
    EXPECT_EQ(navigator->steps[1].route, QStringLiteral("/settings"));
}

TEST(MasterDetail, ControllerNotifiesOnShowAndClear)
{
    MasterDetailController controller;
    QSignalSpy changed(&controller, &MasterDetailController::detailChanged);
    QObject view;
    controller.showDetail(&view);
    EXPECT_EQ(controller.detail(), &view);
    controller.clearDetail();
    EXPECT_EQ(controller.detail(), nullptr);
    EXPECT_EQ(changed.count(), 2);
}

QByteArray pngBytes(QColor colour)
{
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Pictures by blob id; fetches wait at the gate; an unknown blob id fails.
class AvatarLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServiceRegistry::instance().put(
            std::make_shared<AvatarLoader::Fetch>([this](AvatarLoader::Kind kind, QString owner, QString blob) -> QCoro::Task<QByteArray> {
                requests.append(QStringLiteral("%1/%2/%3").arg(kind == AvatarLoader::User ? "user" : "conversation", owner, blob));
                return answer(blob);
            }));
    }
    void TearDown() override { ServiceRegistry::instance().remove<AvatarLoader::Fetch>(); }

    QCoro::Task<QByteArray> answer(QString blob)
    {
        co_await gate.wait();
        const auto it = pictures.find(blob);
        if (it == pictures.end())
            throw std::runtime_error("Failed to download image: HTTP 404");
        co_return it->second;
    }

    QStringList requests;
    std::map<QString, QByteArray> pictures = {{QStringLiteral("b1"), pngBytes(Qt::red)}, {QStringLiteral("b2"), pngBytes(Qt::blue)}};
    test::Gate gate;
};

TEST_F(AvatarLoaderTest, LoadsOncePerPairAndReloadsOnANewBlobId)
{
    AvatarLoader loader;
    loader.setOwnerId(QStringLiteral("u1"));
    loader.setBlobId(QStringLiteral("b1"));
    EXPECT_TRUE(loader.isLoading());
    test::drainEvents();
    EXPECT_EQ(requests, QStringList{QStringLiteral("user/u1/b1")});
    EXPECT_FALSE(loader.isLoading());
    EXPECT_FALSE(loader.hasError());
    EXPECT_EQ(loader.image().pixelColor(0, 0), QColor(Qt::red));

    gate.close();
    loader.setBlobId(QStringLiteral("b2"));
    EXPECT_TRUE(loader.isLoading());
    EXPECT_FALSE(loader.hasImage());
    test::drainEvents();
    gate.open();
    EXPECT_EQ(loader.image().pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_EQ(requests.size(), 2);
}

TEST_F(AvatarLoaderTest, AFailedFetchShowsTheFallbackAndLogsForUsersOnly)
{
    struct Case {
        AvatarLoader::Kind kind;
        bool logged;
    };
    for (const Case c : {Case{AvatarLoader::User, true}, Case{AvatarLoader::Conversation, false}}) {
        test::LogCapture log;
        AvatarLoader loader;
        loader.setKind(c.kind);
        loader.setOwnerId(QStringLiteral("o1"));
        loader.setBlobId(QStringLiteral("missing"));
        test::drainEvents();
        EXPECT_FALSE(loader.isLoading());
        EXPECT_TRUE(loader.hasError());
        EXPECT_FALSE(loader.hasImage());
        EXPECT_EQ(log.contains(QStringLiteral("Error while loading image")), c.logged);
    }
}

TEST_F(AvatarLoaderTest, ASupersededFetchNeverOverwritesTheNewerOne)
{
    AvatarLoader loader;
    gate.close();
    loader.setOwnerId(QStringLiteral("u1"));
    loader.setBlobId(QStringLiteral("b1"));
    test::drainEvents();
    loader.setBlobId(QStringLiteral("b2"));
    test::drainEvents();
    ASSERT_EQ(requests.size(), 2);
    gate.open();
    EXPECT_EQ(loader.image().pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_FALSE(loader.hasError());
}

TEST_F(AvatarLoaderTest, AnAvatarGoneBeforeItsFetchEndsIsNotTouched)
{
    gate.close();
    {
        AvatarLoader loader;
        loader.setOwnerId(QStringLiteral("u1"));
        loader.setBlobId(QStringLiteral("b1"));
        test::drainEvents();
    }
    gate.open();
    EXPECT_EQ(requests.size(), 1);
}

} // namespace
} // namespace tolvic
