// Attachments and voice notes sent from the window: alice (the screen driver) drops files on the
// conversation pane and records from a microphone (a private PulseAudio daemon with a sine
// input); bob, a peer program, receives them through the local server.
#include "driver_process.h"
#include "peer_process.h"
#include "shared_server_test.h"
#include "test_video.h"

#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tolvic::test {
namespace {

const QString kPassword = QStringLiteral("Attach#pass1");

// A PulseAudio daemon of the test's own whose only input is a 440 Hz sine; PULSE_SERVER points at
// it for the processes started afterwards.
class PrivatePulseAudio {
public:
    bool start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty())
            return false;
        const QString config = m_dir.filePath(QStringLiteral("daemon.pa"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                                  "load-module module-null-sink sink_name=nullsink\n"
                                  "load-module module-sine-source source_name=tone frequency=440 rate=48000\n"
                                  "set-default-source tone\n")
                       .arg(m_dir.filePath(QStringLiteral("native")))
                       .toUtf8());
        file.close();
        m_daemon.setProgram(QStringLiteral("pulseaudio"));
        m_daemon.setArguments({QStringLiteral("-n"), QStringLiteral("-F"), config, QStringLiteral("--exit-idle-time=-1"),
                               QStringLiteral("--daemonize=no"), QStringLiteral("--use-pid-file=no"),
                               QStringLiteral("--log-target=file:") + m_dir.filePath(QStringLiteral("log"))});
        m_daemon.start();
        if (!m_daemon.waitForStarted())
            return false;
        m_previous = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", ("unix:" + m_dir.filePath(QStringLiteral("native"))).toUtf8());
        return processEventsUntil(
            [] {
                QProcess info;
                info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
                return info.waitForFinished(2000) && info.exitCode() == 0;
            },
            20000);
    }
    ~PrivatePulseAudio()
    {
        if (m_daemon.state() == QProcess::NotRunning)
            return;
        if (m_previous.isEmpty())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", m_previous);
        m_daemon.terminate();
        m_daemon.waitForFinished(3000);
    }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QByteArray m_previous;
};

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class AttachmentsScreenTest : public SharedServerTest {
protected:
    void SetUp() override
    {
        SharedServerTest::SetUp();
        if (HasFatalFailure())
            return;
        seedCompany({QStringLiteral("alice"), QStringLiteral("bob")}, QStringLiteral("Attach"), kPassword);
    }

    // Alice in the window (with a temporary directory of her own), bob as a peer, both signed in.
    void startBoth()
    {
        const QByteArray previous = qgetenv("TMPDIR");
        qputenv("TMPDIR", aliceTemp.path().toUtf8());
        window = std::make_unique<DriverProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base);
        if (previous.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", previous);
        ASSERT_TRUE(window->launch());
        bob = std::make_unique<PeerProcess>(QStringLiteral("bob"), root.filePath(QStringLiteral("bob")), base);
        ASSERT_TRUE(bob->launch());
        ASSERT_FALSE(bob->waitReady(120000).isEmpty()) << bob->output().right(2000).toStdString();
        bob->send(QStringLiteral("sign-in %1 %2").arg(email(QStringLiteral("bob")), quoted(kPassword)));
        ASSERT_FALSE(window->waitReady(120000).isEmpty()) << window->output().right(4000).toStdString();
        ASSERT_TRUE(window->signIn(email(QStringLiteral("alice")), kPassword));
        const QJsonObject signedIn = bob->waitFor(PeerProcess::named(QStringLiteral("signIn")), 60000);
        ASSERT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << compactJson(signedIn).toStdString();
    }

    // Bob's attachments once `count` of them are stored.
    QJsonArray bobsAttachments(int count)
    {
        const QJsonObject listed =
            bob->command(QStringLiteral("attachments %1 120000").arg(count), QStringLiteral("attachments"), 130000);
        EXPECT_TRUE(listed.value(QStringLiteral("ok")).toBool()) << compactJson(listed).toStdString();
        return listed.value(QStringLiteral("attachments")).toArray();
    }

    QJsonObject attachmentNamed(const QJsonArray &attachments, const QString &filename)
    {
        for (const auto &value : attachments) {
            if (value.toObject().value(QStringLiteral("filename")).toString() == filename)
                return value.toObject();
        }
        return {};
    }

    // The thumbnails and recordings the window has in its temporary directory.
    QStringList aliceTemporaryMedia() const
    {
        return QDir(aliceTemp.path()).entryList({QStringLiteral("*.jpg"), QStringLiteral("*.m4a"), QStringLiteral("camera_*.png")}, QDir::Files);
    }

    QTemporaryDir aliceTemp;
    std::unique_ptr<DriverProcess> window;
    std::unique_ptr<PeerProcess> bob;
};

TEST_F(AttachmentsScreenTest, DroppedFilesWithATextAndARecordedVoiceNoteReachThePeer)
{
    PrivatePulseAudio pulse;
    const bool microphone = pulse.start();
    startBoth();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *window;

    // The files alice drops: a picture, a two-page PDF and a short video.
    QTemporaryDir files;
    const QString png = files.filePath(QStringLiteral("sunrise.png"));
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(QColor(200, 40, 40));
    ASSERT_TRUE(picture.save(png));
    const QString pdf = files.filePath(QStringLiteral("plan.pdf"));
    {
        QPdfWriter writer(pdf);
        writer.setPageSize(QPageSize(QPageSize::A5));
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("page one"));
        writer.newPage();
        painter.drawText(QPointF(100, 100), QStringLiteral("page two"));
    }
    const QString mp4 = files.filePath(QStringLiteral("clip.mp4"));
    ASSERT_TRUE(writeSolidVideo(mp4, 320, 240, 10, 120, 60, 200));

    const QJsonObject made = bob->command(QStringLiteral("one-to-one %1").arg(id(QStringLiteral("alice"))), QStringLiteral("one-to-one"));
    ASSERT_TRUE(made.value(QStringLiteral("ok")).toBool()) << compactJson(made).toStdString();
    const QString direct = made.value(QStringLiteral("conversationId")).toString();
    const QJsonObject hello = bob->command(QStringLiteral("send %1 %2").arg(direct, quoted(QStringLiteral("{\"text\":\"send me the files\"}"))),
                                           QStringLiteral("send"));
    ASSERT_TRUE(hello.value(QStringLiteral("ok")).toBool()) << compactJson(hello).toStdString();
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Bob Attach, 1 unread\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-row Messages \"send me the files\"")));

    // Dropped on the pane, the three files wait in the tray; the text sends them with it.
    ASSERT_TRUE(alice.did(QStringLiteral("drop Messages file=%1 file=%2 file=%3").arg(quoted(png), quoted(pdf), quoted(mp4))));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text clip.mp4")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text plan.pdf")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text sunrise.png")));
    EXPECT_EQ(aliceTemporaryMedia().size(), 2) << "the picture's and the video's thumbnails wait in the temporary directory";
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Enter a message...\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type \"here they are\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("key Return")));

    const QJsonObject received =
        bob->command(QStringLiteral("receive %1 5 120000").arg(direct), QStringLiteral("receive"), 130000);
    ASSERT_TRUE(received.value(QStringLiteral("ok")).toBool()) << compactJson(received).toStdString();
    bool textArrived = false;
    for (const auto &message : received.value(QStringLiteral("messages")).toArray())
        textArrived = textArrived || message.toObject().value(QStringLiteral("text")).toString() == QLatin1String("here they are");
    EXPECT_TRUE(textArrived) << compactJson(received).toStdString();

    const QJsonArray attachments = bobsAttachments(3);
    ASSERT_EQ(attachments.size(), 3) << compactJson(QJsonObject{{"attachments", attachments}}).toStdString();
    for (const auto &[name, original] : {std::pair{QStringLiteral("sunrise.png"), png}, std::pair{QStringLiteral("plan.pdf"), pdf},
                                         std::pair{QStringLiteral("clip.mp4"), mp4}}) {
        const QJsonObject attachment = attachmentNamed(attachments, name);
        ASSERT_FALSE(attachment.isEmpty()) << name.toStdString();
        EXPECT_EQ(attachment.value(QStringLiteral("downloadStatus")).toInt(), 1) << name.toStdString() << " stored";
        EXPECT_EQ(contentOf(attachment.value(QStringLiteral("file")).toString()), contentOf(original)) << name.toStdString();
    }
    // Pictures and videos come with a JPEG thumbnail; documents have none.
    for (const QString &name : {QStringLiteral("sunrise.png"), QStringLiteral("clip.mp4")}) {
        const QImage thumb(attachmentNamed(attachments, name).value(QStringLiteral("thumbFile")).toString());
        EXPECT_FALSE(thumb.isNull()) << name.toStdString();
        EXPECT_LE(std::max(thumb.width(), thumb.height()), 400) << name.toStdString();
    }
    EXPECT_FALSE(attachmentNamed(attachments, QStringLiteral("plan.pdf")).contains(QStringLiteral("thumbFile")));
    EXPECT_EQ(aliceTemporaryMedia(), QStringList()) << "sent, the thumbnails left the temporary directory";

    if (!microphone)
        GTEST_SKIP() << "PulseAudio is not installed here (scripts/install-deps installs it): no voice note";

    // A voice note of three seconds from the microphone.
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Record voice message\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text 00:03 timeout=30000")));
    ASSERT_TRUE(alice.did(QStringLiteral("click Send role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Enter a message...\" role=EditableText timeout=30000"))) << "the text composer returns";

    const QJsonArray withVoice = bobsAttachments(4);
    QJsonObject voice;
    for (const auto &value : withVoice) {
        if (value.toObject().value(QStringLiteral("mimeType")).toString().startsWith(QLatin1String("audio/")))
            voice = value.toObject();
    }
    ASSERT_FALSE(voice.isEmpty()) << compactJson(QJsonObject{{"attachments", withVoice}}).toStdString();
    EXPECT_TRUE(voice.value(QStringLiteral("filename")).toString().endsWith(QLatin1String(".m4a")));
    EXPECT_EQ(voice.value(QStringLiteral("downloadStatus")).toInt(), 1);
    const qint64 duration = voice.value(QStringLiteral("durationMs")).toInteger();
    // Three seconds of wall time; the sine source hands its samples over in bursts of about two.
    EXPECT_GE(duration, 1000) << compactJson(voice).toStdString();
    EXPECT_LE(duration, 8000) << compactJson(voice).toStdString();
    EXPECT_EQ(aliceTemporaryMedia(), QStringList()) << "sent, the recording left the temporary directory";

    EXPECT_EQ(alice.quit(60000), 0);
}

} // namespace
} // namespace tolvic::test
