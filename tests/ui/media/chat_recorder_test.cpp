// The voice recorder over the real native recorder, fed by a test PCM source, on a manual clock.
#include "ui/composer/chat_recorder_view_model.h"

#include "audio_fixtures.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "started_bridge.h"

#include "backend/async/clock.h"
#include "backend/native/native_audio_recorder.h"
#include "backend/native/native_functions.h"
#include "ui/components/toast_host.h"

#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tolvic::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ChatRecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureNativeBridge();
        audio_recorder::setPcmSource(m_sine.source());
        m_toasts.makeActive();
    }
    void TearDown() override
    {
        runSync(NativeAudioRecorder().cancel());
        audio_recorder::setPcmSource(nullptr);
        for (const QString &path : std::as_const(m_files))
            QFile::remove(path);
    }

    std::unique_ptr<ChatRecorderViewModel> recorder()
    {
        auto model = std::make_unique<ChatRecorderViewModel>();
        model->setClock(m_clock);
        return model;
    }
    // Starts recording and waits until it runs.
    std::unique_ptr<ChatRecorderViewModel> recording()
    {
        auto model = recorder();
        model->startRecording();
        EXPECT_TRUE(processEventsUntil([&] { return model->showsPause() && !model->busy(); }));
        m_files << model->recordingPath();
        return model;
    }

    ManualClock m_clock;
    ToastHost m_toasts;
    SineSource m_sine{48000, 1};
    QStringList m_files;
};

TEST_F(ChatRecorderTest, TheTimeRunsOnlyWhileRecordingAndTheSentFileIsTheRecording)
{
    const auto model = recording();
    EXPECT_EQ(model->elapsedText(), QStringLiteral("00:00"));
    EXPECT_TRUE(model->recordingPath().startsWith(QDir::tempPath() + QLatin1Char('/')));
    EXPECT_TRUE(model->recordingPath().endsWith(QStringLiteral(".m4a")));
    ASSERT_TRUE(m_sine.push(1000));
    m_clock.advance(milliseconds(1000));
    EXPECT_EQ(model->elapsedText(), QStringLiteral("00:01"));
    m_clock.advance(milliseconds(2500));
    EXPECT_EQ(model->elapsedText(), QStringLiteral("00:03"));

    model->pauseRecording();
    ASSERT_TRUE(processEventsUntil([&] { return model->showsRecord() && !model->busy(); }));
    m_clock.advance(seconds(10));
    EXPECT_EQ(model->elapsedText(), QStringLiteral("00:03"));
    model->resumeRecording();
    ASSERT_TRUE(processEventsUntil([&] { return model->showsPause() && !model->busy(); }));
    m_clock.advance(milliseconds(600));
    // The shown time moves with the ticker, once a second.
    EXPECT_EQ(model->elapsedText(), QStringLiteral("00:03"));
    m_clock.advance(milliseconds(400));
    // 3.5 s before the pause and 1 s after it.
    EXPECT_EQ(model->elapsedText(), QStringLiteral("00:04"));
    ASSERT_TRUE(m_sine.push(500));

    QSignalSpy sent(model.get(), &ChatRecorderViewModel::sent);
    model->sendRecording();
    EXPECT_TRUE(model->isFinishing());
    EXPECT_FALSE(model->canSend());
    ASSERT_TRUE(processEventsUntil([&] { return sent.size() == 1; }));
    EXPECT_EQ(sent.at(0).at(0).toString(), model->recordingPath());
    EXPECT_EQ(model->state().recordState, NativeRecordState::stop);
    EXPECT_FALSE(model->isFinishing());
    const DecodedAudio audio = decodeAudio(model->recordingPath());
    ASSERT_TRUE(audio.opened);
    EXPECT_EQ(audio.codec, AV_CODEC_ID_AAC);

    // Closing after the send cancels nothing that the pane still needs.
    model->close();
    runSync(NativeAudioRecorder().cancel());
    EXPECT_TRUE(QFileInfo::exists(model->recordingPath()));
}

TEST_F(ChatRecorderTest, WhileStartingEveryButtonIsDisabledAndNeitherPauseNorRecordShows)
{
    const auto model = recorder();
    model->startRecording();
    EXPECT_TRUE(model->busy());
    EXPECT_FALSE(model->showsPause());
    EXPECT_FALSE(model->showsRecord());
    EXPECT_FALSE(model->canSend());
    // Ignored while busy.
    model->sendRecording();
    model->cancelRecording();
    ASSERT_TRUE(processEventsUntil([&] { return !model->busy(); }));
    m_files << model->recordingPath();
    EXPECT_TRUE(model->showsPause());
    EXPECT_TRUE(m_sine.running());
}

TEST_F(ChatRecorderTest, PressingSendTwiceStopsOnce)
{
    const auto model = recording();
    QSignalSpy sent(model.get(), &ChatRecorderViewModel::sent);
    LogCapture log;
    model->sendRecording();
    model->sendRecording();
    ASSERT_TRUE(processEventsUntil([&] { return sent.size() == 1; }));
    processEventsUntil([] { return false; }, 50);
    EXPECT_EQ(sent.size(), 1);
    EXPECT_FALSE(log.contains(QStringLiteral("Failed to stop recording:")));
}

TEST_F(ChatRecorderTest, WithoutAnAudioInputTheRecorderTellsTheUserAndCloses)
{
    audio_recorder::setPcmSource(nullptr);
    LogCapture log;
    const auto model = recorder();
    QSignalSpy cancelled(model.get(), &ChatRecorderViewModel::cancelled);
    model->startRecording();
    ASSERT_TRUE(processEventsUntil([&] { return cancelled.size() == 1; }));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to start recording:")));
    ASSERT_EQ(m_toasts.rowCount(), 1);
    EXPECT_EQ(m_toasts.titleAt(0), QStringLiteral("Error"));
    EXPECT_EQ(m_toasts.messageAt(0), QStringLiteral("Unable to start recording."));
    EXPECT_FALSE(model->busy());
}

TEST_F(ChatRecorderTest, ClosingDuringTheStartCancelsTheRecordingThatStarted)
{
    auto model = recorder();
    model->startRecording();
    const QString path = model->recordingPath();
    model->close();
    model.reset();
    EXPECT_TRUE(processEventsUntil([&] { return m_sine.starts() == 1 && !m_sine.running(); }));
    // The native recorder is free again and the dropped file is gone: its cancel stops the input
    // first and deletes the file after, on the recorder's own thread.
    EXPECT_TRUE(processEventsUntil([&] { return !QFileInfo::exists(path); })) << qPrintable(path);
    auto next = recording();
    EXPECT_TRUE(next->showsPause());
}

TEST_F(ChatRecorderTest, AFailedStopLeavesTheRecorderAsItWasWithSendEnabledAgain)
{
    const auto model = recording();
    // The native recording ends behind the recorder's back: stopping now fails.
    runSync(NativeAudioRecorder().cancel());
    LogCapture log;
    QSignalSpy sent(model.get(), &ChatRecorderViewModel::sent);
    model->sendRecording();
    ASSERT_TRUE(processEventsUntil([&] { return !model->busy(); }));
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to stop recording:")));
    ASSERT_EQ(m_toasts.rowCount(), 1);
    EXPECT_EQ(m_toasts.messageAt(0), QStringLiteral("Unable to stop recording."));
    EXPECT_EQ(model->state().recordState, NativeRecordState::record);
    EXPECT_TRUE(model->canSend());
    m_clock.advance(seconds(2));
    EXPECT_EQ(model->elapsedText(), QStringLiteral("00:02"));
}

TEST(ChatRecorderFormatTest, MinutesAndSecondsWithoutHours)
{
    const std::vector<std::pair<long long, QString>> cases = {
        {0, QStringLiteral("00:00")},       {999, QStringLiteral("00:00")},     {61000, QStringLiteral("01:01")},
        {3599000, QStringLiteral("59:59")}, {3602000, QStringLiteral("00:02")},
    };
    for (const auto &[millis, text] : cases)
        EXPECT_EQ(ChatRecorderViewModel::formatElapsed(milliseconds(millis)), text) << millis;
}

} // namespace
} // namespace tolvic::test

namespace tolvic::test {
namespace {

TEST_F(ChatRecorderTest, TheQmlRecorderRecordsWhenShownAndOffersPauseAndSend)
{
    QtWarningCapture warnings;
    auto screen = std::make_unique<ScreenUnderTest>(QByteArray("import QtQuick\nimport Tolvic.Composer\nChatRecorder { width: 400 }"),
                                                    QSize(400, 56));
    ASSERT_TRUE(screen->error().isEmpty()) << qPrintable(screen->error());
    auto *model = qvariant_cast<ChatRecorderViewModel *>(screen->root()->property("viewModel"));
    ASSERT_NE(model, nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return model->showsPause() && !model->busy(); }));
    settle(screen->window());
    EXPECT_TRUE(screen->find(QStringLiteral("recorderPause"))->isVisible());
    EXPECT_FALSE(screen->find(QStringLiteral("recorderRecord"))->isVisible());
    EXPECT_TRUE(screen->find(QStringLiteral("recorderSend"))->isEnabled());
    EXPECT_TRUE(shows(screen->root(), QStringLiteral("00:00")));
    EXPECT_TRUE(controlsWithoutAccessibleName(screen->root()).isEmpty());
    EXPECT_TRUE(m_sine.running());
    // The recorder leaving the composer row cancels the recording.
    screen.reset();
    EXPECT_TRUE(processEventsUntil([&] { return !m_sine.running(); }));
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join("\n"));
}

} // namespace
} // namespace tolvic::test
