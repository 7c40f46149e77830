// Inline audio rows over the one voice-note player, headless and in QML.
#include "fake_media_player.h"

#include "ui/media/audio_view_model.h"

#include "backend/service_registry.h"

#include "qml_harness.h"
#include "user_actions.h"

#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QQmlProperty>

#include <gtest/gtest.h>

#include <memory>

namespace tolvic::test {
namespace {

using std::chrono::milliseconds;

const QString kFirst = QStringLiteral("/attachments/first.m4a");
const QString kSecond = QStringLiteral("/attachments/second.m4a");
const QString kUnreadable = QStringLiteral("/attachments/broken.m4a");

void settleEvents()
{
    processEventsUntil([] { return false; }, 0);
}

class AudioViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServiceRegistry::instance().put(std::make_shared<AudioViewModel::DurationReader>([](const QString &path) -> milliseconds {
            if (path == kUnreadable)
                throw TextException(QStringLiteral("not a media file"));
            return path == kFirst ? milliseconds(61000) : milliseconds(4500);
        }));
    }
    void TearDown() override { ServiceRegistry::instance().remove<AudioViewModel::DurationReader>(); }

    std::unique_ptr<AudioViewModel> row(const QString &path)
    {
        auto view = std::make_unique<AudioViewModel>();
        view->setPath(path);
        view->start();
        return view;
    }

    FakePlayers m_players;
};

TEST_F(AudioViewTest, ARowNeverPlayedShowsItsOwnDurationAndADisabledSlider)
{
    struct Case {
        QString path;
        QString text;
        int sliderMaximum;
    };
    LogCapture log;
    for (const Case &c : {Case{kFirst, QStringLiteral("00:00 / 01:01"), 61000}, Case{kUnreadable, QStringLiteral("00:00 / 00:00"), 1}}) {
        SCOPED_TRACE(qPrintable(c.path));
        const auto view = row(c.path);
        EXPECT_EQ(view->timeText(), c.text);
        EXPECT_EQ(view->sliderMaximum(), c.sliderMaximum);
        EXPECT_EQ(view->sliderValue(), 0);
        EXPECT_FALSE(view->sliderEnabled());
        EXPECT_FALSE(view->showsPause());
    }
    EXPECT_TRUE(log.contains(QStringLiteral("Error while loading audio duration")));
}

TEST_F(AudioViewTest, OnlyTheRowOfThePlayingFileShowsProgress)
{
    const auto first = row(kFirst);
    const auto second = row(kSecond);
    first->toggle();
    ASSERT_TRUE(processEventsUntil([&] { return first->showsPause(); }));
    m_players.audio()->advance(milliseconds(12400));
    EXPECT_EQ(first->timeText(), QStringLiteral("00:12 / 01:01"));
    EXPECT_TRUE(first->sliderEnabled());
    EXPECT_EQ(first->sliderValue(), 12400);
    EXPECT_EQ(second->timeText(), QStringLiteral("00:00 / 00:04"));
    EXPECT_FALSE(second->showsPause());

    second->toggle();
    ASSERT_TRUE(processEventsUntil([&] { return second->showsPause(); }));
    // The player reports the loaded file's own duration (61 s in the fake) over the metadata's.
    EXPECT_EQ(second->timeText(), QStringLiteral("00:00 / 01:01"));
    EXPECT_FALSE(first->isCurrent());
    EXPECT_FALSE(first->showsPause());
    EXPECT_EQ(first->timeText(), QStringLiteral("00:00 / 01:01"));
    EXPECT_FALSE(first->sliderEnabled());
}

TEST_F(AudioViewTest, ACompletedFileShowsPlayAtTheEndAndPlaysAgainFromTheStart)
{
    const auto view = row(kFirst);
    view->toggle();
    ASSERT_TRUE(processEventsUntil([&] { return view->showsPause(); }));
    m_players.audio()->finish();
    EXPECT_FALSE(view->showsPause());
    EXPECT_EQ(view->timeText(), QStringLiteral("01:01 / 01:01"));
    EXPECT_EQ(view->sliderValue(), view->sliderMaximum());

    view->toggle();
    ASSERT_TRUE(processEventsUntil([&] { return view->showsPause(); }));
    EXPECT_EQ(view->timeText(), QStringLiteral("00:00 / 01:01"));
}

TEST_F(AudioViewTest, MovingTheSliderShowsThePositionAtOnceAndSeeks)
{
    const auto view = row(kFirst);
    view->seek(3000);
    EXPECT_EQ(view->sliderValue(), 0) << "a row that is not current takes no seek";
    view->toggle();
    ASSERT_TRUE(processEventsUntil([&] { return view->showsPause(); }));
    view->seek(30500.7);
    EXPECT_EQ(view->sliderValue(), 30500);
    EXPECT_TRUE(processEventsUntil([&] { return m_players.log().calls.contains(QStringLiteral("seek 30500")); }));
    EXPECT_EQ(MediaPlaybackCoordinator::audioPosition(), milliseconds(30500));
}

TEST_F(AudioViewTest, ARowGoingAwayStopsThePlayerOnlyWhenItHoldsItsFile)
{
    auto playing = row(kFirst);
    auto other = row(kSecond);
    playing->toggle();
    ASSERT_TRUE(processEventsUntil([&] { return playing->showsPause(); }));
    other.reset();
    settleEvents();
    EXPECT_TRUE(MediaPlaybackCoordinator::isAudioPlaying());
    playing.reset();
    EXPECT_TRUE(processEventsUntil([] { return MediaPlaybackCoordinator::currentAudioSource().isNull(); }));
    EXPECT_FALSE(MediaPlaybackCoordinator::isAudioPlaying());
}

TEST(AudioViewFormatTest, MinutesHaveTwoDigitsAtLeastAndNoHours)
{
    const std::vector<std::pair<long long, QString>> cases = {
        {0, QStringLiteral("00:00")},      {999, QStringLiteral("00:00")},     {61000, QStringLiteral("01:01")},
        {599999, QStringLiteral("09:59")}, {4503000, QStringLiteral("75:03")}, {7200000, QStringLiteral("120:00")},
    };
    for (const auto &[millis, text] : cases)
        EXPECT_EQ(AudioViewModel::formatDuration(milliseconds(millis)), text) << millis;
}

TEST_F(AudioViewTest, TheQmlRowPlaysAndShowsTheTimes)
{
    QtWarningCapture warnings;
    ScreenUnderTest screen(QByteArray("import QtQuick\nimport Tolvic.Media\nAudioView { path: \"") + kFirst.toUtf8() + "\" }",
                           QSize(320, 40));
    ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
    settle(screen.window());
    EXPECT_TRUE(shows(screen.root(), QStringLiteral("00:00 / 01:01")));
    EXPECT_EQ(screen.root()->width(), 320);
    EXPECT_EQ(screen.root()->height(), 40);
    QQuickItem *button = screen.find(QStringLiteral("audioPlayButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(accessibleName(button), QStringLiteral("Play"));
    click(button);
    ASSERT_TRUE(processEventsUntil([] { return MediaPlaybackCoordinator::isAudioPlaying(); }));
    m_players.audio()->advance(milliseconds(2000));
    settle(screen.window());
    EXPECT_TRUE(shows(screen.root(), QStringLiteral("00:02 / 01:01")));
    EXPECT_EQ(accessibleName(button), QStringLiteral("Pause"));
    EXPECT_TRUE(QQmlProperty::read(screen.find(QStringLiteral("audioSlider")), QStringLiteral("enabled")).toBool());
    EXPECT_TRUE(controlsWithoutAccessibleName(screen.root()).isEmpty())
        << qPrintable(controlsWithoutAccessibleName(screen.root()).join(", "));
    EXPECT_TRUE(richTextItems(screen.root()).isEmpty());
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join("\n"));
}

} // namespace
} // namespace tolvic::test
