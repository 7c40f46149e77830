// Attachment bubbles on screen: hostile names shown as plain text, the fallbacks, the preview
// dialog of a protected PDF (blur, the list's count of open previews, the page it reopens at), a
// protected picture's preview following the live face check frame by frame, and one verified while
// its dialog fades in.
#include "ui/conversation/attachment_message_view_model.h"
#include "ui/media/attachment_preview.h"
#include "ui/conversation/message_list_controller.h"

#include "backend/util/attachment_storage.h"
#include "push_camera_service.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "screen_world.h"
#include "support/leak_check_pause.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QFile>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QQmlProperty>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvic {
namespace {

using Seeded = test::ScreenWorld::SeededMessage;
using test::ScreenUnderTest;

const QString kConversation = QStringLiteral("c-ann");
const QString kAnn = QStringLiteral("ann");

// Qt 6.4 can leave parts of a protected preview behind when the window goes, whether the test
// waited for frames or not: the blur's layers (their pictures, paint engines and textures, in a
// cycle), the picture's texture, a page image still being read. The tests that open one pause leak
// checking.
using test::LeakCheckPause;

void waitFor(const std::function<bool()> &done, int timeoutMs = 20000)
{
    ASSERT_TRUE(test::processEventsUntil(done, timeoutMs));
}

// Whether a drawn pixel shows `colour`. A shade off counts: Qt 6.4's software renderer can draw a
// dialog's content at 255/256 opacity after the dialog faded in (see the fading-in test below).
bool shows(const QColor &pixel, const QColor &colour)
{
    constexpr int kShade = 2;
    return std::abs(pixel.red() - colour.red()) <= kShade && std::abs(pixel.green() - colour.green()) <= kShade
           && std::abs(pixel.blue() - colour.blue()) <= kShade;
}

// The dialog a preview's content sits in.
QObject *dialogOf(QObject *item)
{
    for (QObject *o = item; o; o = o->parent()) {
        if (o->objectName() == QStringLiteral("attachmentPreviewDialog"))
            return o;
    }
    return nullptr;
}

QCoro::Task<std::optional<QString>> enrolledFace(QString)
{
    co_return QStringLiteral("FACE");
}

class AttachmentBubbleQmlTest : public ::testing::Test {
protected:
    AttachmentBubbleQmlTest()
    {
        world.addUser(kAnn, QStringLiteral("Ann"), QStringLiteral("Lee"));
        world.addConversation(kConversation, ConversationType::oneToOne, std::nullopt, {test::ScreenWorld::kMe, kAnn},
                              localTime(2026, 3, 1, 8, 0));
        PdfAttachmentPageMemory::clear();
    }
    ~AttachmentBubbleQmlTest() override { PdfAttachmentPageMemory::clear(); }

    static QDateTime localTime(int y, int mo, int d, int h, int mi) { return test::localTime(y, mo, d, h, mi); }

    MessageItem addAttachment(const QString &id, const QString &filename, const QString &mime, AttachmentMessageStatus status,
                              const std::optional<QString> &path, MessageChannel channel = MessageChannel::tolvicOff)
    {
        Seeded seeded;
        seeded.id = id;
        seeded.conversationId = kConversation;
        seeded.senderId = kAnn;
        seeded.createdAt = localTime(2026, 3, 1, 9, 0);
        seeded.type = MessageType::attachment;
        seeded.channel = channel;
        seeded.attachmentLocked = false;
        world.addMessage(seeded);
        world.rows(Query(
            QStringLiteral("UPDATE attachment_message SET filename = ?, mime_type = ?, download_status = ?, path = ? WHERE message_id = ?"),
            {filename, mime, qint64(int(status)), path ? SqlValue(*path) : SqlValue(), id}));
        const auto rows = world.rows(Query(QStringLiteral("SELECT * FROM message WHERE id = ?"), id));
        return MessageItem(Table<Message>::map(rows.front()));
    }

    // A bubble in a window of its own, with the list's controller and a protecting scope.
    std::unique_ptr<ScreenUnderTest> show(const MessageItem &message, bool requiresFaceVerification)
    {
        const QString qml =
            QStringLiteral("import QtQuick\nimport Tolvic.Components\nimport Tolvic.Conversation\n"
                           "Item {\n"
                           "  required property var message\n"
                           "  MessageListController { id: controller; conversationId: \"c-ann\" }\n"
                           "  FaceVerificationScope { id: scope; requiresFaceVerification: %1; isFaceVerified: controller.isFaceVerified;"
                           " previewTracker: controller }\n"
                           "  AttachmentMessageBubble { objectName: \"bubble\"; width: parent.width; message: parent.message;"
                           " faceVerificationScope: scope }\n"
                           "}\n")
                .arg(requiresFaceVerification ? QStringLiteral("true") : QStringLiteral("false"));
        const QString file = qmlDir.filePath(QStringLiteral("Bubble%1.qml").arg(++m_files));
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(qml.toUtf8());
        out.close();
        auto screen = std::make_unique<ScreenUnderTest>(
            QUrl::fromLocalFile(file).toString(), QVariantMap{{QStringLiteral("message"), QVariant::fromValue(message)}}, QSize(800, 700));
        EXPECT_TRUE(screen->error().isEmpty()) << qPrintable(screen->error());
        return screen;
    }

    static AttachmentMessageViewModel *viewModelOf(ScreenUnderTest &screen)
    {
        return qobject_cast<AttachmentMessageViewModel *>(
            qvariant_cast<QObject *>(screen.find(QStringLiteral("bubble"))->property("viewModel")));
    }

    // The list's controller, which the bubble's scope tracks protected previews with.
    static MessageListController *controllerOf(ScreenUnderTest &screen)
    {
        return qobject_cast<MessageListController *>(qvariant_cast<QObject *>(
            QQmlProperty::read(screen.find(QStringLiteral("bubble")), QStringLiteral("faceVerificationScope.previewTracker"))));
    }

    // A plain red picture as a downloaded attachment file.
    static bool writeRedPicture(const QString &storageName)
    {
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(Qt::red);
        return picture.save(attachmentFilePath(test::ScreenWorld::kMe, storageName), "PNG");
    }

    QString writePdf(const QString &storageName, int pages)
    {
        const QString path = attachmentFilePath(test::ScreenWorld::kMe, storageName);
        QPdfWriter writer(path);
        writer.setPageSize(QPageSize(QPageSize::A5));
        QPainter painter(&writer);
        for (int page = 1; page <= pages; ++page) {
            if (page > 1)
                writer.newPage();
            painter.drawText(200, 200, QStringLiteral("Page %1").arg(page));
        }
        return path;
    }

    test::ScreenWorld world;
    QTemporaryDir qmlDir;
    int m_files = 0;
};

TEST_F(AttachmentBubbleQmlTest, HostileNamesAndFallbacksShowAsPlainText)
{
    const QString hostile = QStringLiteral("<b>bold</b><img src=\"http://x/y.png\">\u202Efdp.exe");
    QFile file(attachmentFilePath(test::ScreenWorld::kMe, QStringLiteral("doc-1")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("data");
    file.close();
    const struct {
        const char *what;
        QString filename;
        QString mime;
        AttachmentMessageStatus status;
        std::optional<QString> path;
        QString objectName;
        QString shown;
    } cases[] = {
        // Its right-to-left override is shown, and the name set apart (an isolate).
        {"document with markup in its name", hostile, QStringLiteral("application/octet-stream"), AttachmentMessageStatus::success,
         QStringLiteral("doc-1"), QStringLiteral("attachmentFilename"),
         QChar(0x2068) + QString(hostile).replace(QChar(0x202e), QChar(0xfffd)) + QChar(0x2069)},
        // Marks beside the dots would read "pdf.invoice.exe" as "exe.invoice.pdf": a name shows them too.
        {"document with a mark beside each dot",
         QString(QChar(0x200f)) + QStringLiteral("pdf") + QChar(0x200f) + QStringLiteral(".invoice") + QChar(0x200f)
             + QStringLiteral(".exe"),
         QStringLiteral("application/octet-stream"), AttachmentMessageStatus::success, QStringLiteral("doc-1"),
         QStringLiteral("attachmentFilename"),
         QChar(0x2068) + QString(QChar(0xfffd)) + QStringLiteral("pdf") + QChar(0xfffd) + QStringLiteral(".invoice") + QChar(0xfffd)
             + QStringLiteral(".exe") + QChar(0x2069)},
        {"failed image", QStringLiteral("a.png"), QStringLiteral("image/png"), AttachmentMessageStatus::failed, std::nullopt,
         QStringLiteral("attachmentFallback"), QStringLiteral("Attachment failed")},
        {"image outside the support directory", QStringLiteral("a.png"), QStringLiteral("image/png"), AttachmentMessageStatus::success,
         QStringLiteral("/etc/hostname"), QStringLiteral("attachmentFallback"), QStringLiteral("Attachment failed")},
        {"unreadable image", QStringLiteral("a.png"), QStringLiteral("image/png"), AttachmentMessageStatus::success,
         QStringLiteral("doc-1"), QStringLiteral("attachmentFallback"), QStringLiteral("Image unavailable")},
        {"video without thumbnail", QStringLiteral("v.mp4"), QStringLiteral("video/mp4"), AttachmentMessageStatus::success,
         QStringLiteral("doc-1"), QStringLiteral("attachmentFallback"), QStringLiteral("Video preview")},
        {"failed audio", hostile + QStringLiteral(".m4a"), QStringLiteral("audio/mp4"), AttachmentMessageStatus::failed, std::nullopt,
         QStringLiteral("audioFailed"), QStringLiteral("Audio failed")},
        {"audio without a file", QStringLiteral("v.m4a"), QStringLiteral("audio/mp4"), AttachmentMessageStatus::success, std::nullopt,
         QStringLiteral("audioUnavailable"), QStringLiteral("Audio unavailable")},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::QtWarningCapture warnings;
        const MessageItem message = addAttachment(QStringLiteral("h%1").arg(n++), c.filename, c.mime, c.status, c.path);
        auto screen = show(message, false);
        waitFor([&] {
            QQuickItem *item = test::findNamed(screen->root(), c.objectName);
            return item && item->property("text").toString() == c.shown;
        });
        test::settle(screen->window());
        EXPECT_TRUE(test::richTextItems(screen->root()).isEmpty()) << qPrintable(test::richTextItems(screen->root()).join(u'\n'));
        EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
    }
}

// A right-to-left override in a file's name does not make "photo<RLO>gpj.exe" read "photoexe.jpg":
// the name as drawn has the shape of the name with the override shown, not of the disguise.
TEST_F(AttachmentBubbleQmlTest, AFileNameReadsAsItIsWhateverControlsItHolds)
{
    QFile file(attachmentFilePath(test::ScreenWorld::kMe, QStringLiteral("doc-1")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("data");
    file.close();
    const QString name = QStringLiteral("photo") + QChar(0x202e) + QStringLiteral("gpj.exe");
    const MessageItem message = addAttachment(QStringLiteral("d1"), name, QStringLiteral("application/octet-stream"),
                                              AttachmentMessageStatus::success, QStringLiteral("doc-1"));
    auto screen = show(message, false);
    QQuickItem *label = nullptr;
    waitFor([&] {
        label = test::findNamed(screen->root(), QStringLiteral("attachmentFilename"));
        return label && label->isVisible() && !label->property("text").toString().isEmpty();
    });
    test::settle(screen->window());
    // What the label draws, and what the same label draws of each reading on its own.
    const auto drawn = [&] {
        const QRect area = label->mapRectToScene(QRectF(0, 0, label->width(), label->height())).toAlignedRect();
        const QImage window = screen->window()->grabWindow();
        const int paper = qGray(test::mostCommonColour(window, area).rgb());
        return test::inkMask(window, area, [paper](QRgb pixel) { return std::abs(qGray(pixel) - paper) > 80; });
    };
    const auto reading = [&](const QString &text) {
        label->setProperty("text", text);
        test::settle(screen->window());
        return drawn();
    };
    const QImage shown = drawn();
    const double asName = test::maskOverlap(shown, reading(QStringLiteral("photo") + QChar(0xfffd) + QStringLiteral("gpj.exe")));
    const double asDisguise = test::maskOverlap(shown, reading(QStringLiteral("photoexe.jpg")));
    EXPECT_GT(asName, 0.8) << "against the disguise " << asDisguise;
    EXPECT_GT(asName, asDisguise + 0.1);
}

TEST_F(AttachmentBubbleQmlTest, AProtectedPdfBlursCountsAsOpenAndReopensAtThePageLeft)
{
    // Opens a protected preview: what it allocates is not leak-checked (see above).
    const LeakCheckPause pause;
    writePdf(QStringLiteral("pdf-1"), 12);
    const MessageItem message = addAttachment(QStringLiteral("p1"), QStringLiteral("report.pdf"), QStringLiteral("application/pdf"),
                                              AttachmentMessageStatus::success, QStringLiteral("pdf-1"), MessageChannel::tolvicOn);
    test::QtWarningCapture warnings;
    auto screen = show(message, true);
    MessageListController *controller = controllerOf(*screen);
    ASSERT_NE(controller, nullptr);
    controller->setFaceVerified(true);
    AttachmentMessageViewModel *model = viewModelOf(*screen);
    ASSERT_NE(model, nullptr);
    waitFor([&] { return model->hasPath(); });
    QQuickItem *overlay = screen->window()->contentItem();

    const auto openPreview = [&] {
        QQuickItem *document = nullptr;
        waitFor([&] { return (document = test::findNamed(screen->root(), QStringLiteral("attachmentDocument"))) != nullptr; });
        test::click(document, Qt::LeftButton, QPointF(10, 10));
        QQuickItem *pages = nullptr;
        waitFor([&] {
            pages = test::findNamed(overlay, QStringLiteral("pdfPages"));
            return pages && pages->property("count").toInt() == 12 && test::findNamed(overlay, QStringLiteral("pdfPage"));
        });
        return pages;
    };

    QQuickItem *pages = openPreview();
    EXPECT_EQ(controller->protectedPreviewCount(), 1);
    QQuickItem *preview = test::findNamed(overlay, QStringLiteral("protectedPreview"));
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->property("blurSigma").toDouble(), 0.0);
    EXPECT_TRUE(test::findNamed(overlay, QStringLiteral("previewTitle"))->property("text").toString()
                == QStringLiteral("report.pdf Preview"));

    // Read on to page 5.
    QMetaObject::invokeMethod(pages, "positionViewAtIndex", Q_ARG(int, 4), Q_ARG(int, 1 /* ListView.Beginning */));
    waitFor([&] { return PdfAttachmentPageMemory::initialPageFor(QStringLiteral("p1")) == 5; });

    // The face check fails: blurred and cut off from input (the software renderer of these tests
    // draws no blur, so nothing of the white page shows); it passes again: the page is back.
    const QPoint middle = pages->mapToScene(QPointF(pages->width() / 2, pages->height() / 2)).toPoint();
    const auto pageShows = [&] { return shows(screen->window()->grabWindow().pixelColor(middle), Qt::white); };
    // The pages scrolled to are drawn as their pictures arrive.
    waitFor(pageShows);
    controller->setFaceVerified(false);
    waitFor([&] { return preview->property("blurSigma").toDouble() == 32.0 && !pageShows(); });
    EXPECT_FALSE(test::findNamed(overlay, QStringLiteral("protectedPreviewContent"))->isEnabled());
    EXPECT_TRUE(test::findNamed(overlay, QStringLiteral("previewInputBlocker")) != nullptr);
    controller->setFaceVerified(true);
    waitFor([&] { return preview->property("blurSigma").toDouble() == 0.0 && pageShows(); });

    // Escape closes it, and the list hears that it is gone.
    QTest::keyClick(screen->window(), Qt::Key_Escape);
    waitFor([&] { return controller->protectedPreviewCount() == 0 && !test::findNamed(overlay, QStringLiteral("pdfPages")); });

    // Opened again: at page 5.
    pages = openPreview();
    EXPECT_EQ(pages->parentItem()->property("currentPage").toInt(), 5);
    EXPECT_EQ(controller->protectedPreviewCount(), 1);
    QQuickItem *close = test::findNamed(overlay, QStringLiteral("previewClose"));
    ASSERT_NE(close, nullptr);
    test::click(close, Qt::LeftButton, QPointF(5, 5));
    waitFor([&] { return controller->protectedPreviewCount() == 0; });
    // Nothing is posted to an object that is not there, opening or closing.
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
}

// Nothing protected is on screen in the list: the open preview alone keeps the camera running, and
// each verified frame decides whether the picture is blurred and cut off from input.
TEST_F(AttachmentBubbleQmlTest, AProtectedPicturesPreviewFollowsTheLiveFaceCheckFrameByFrame)
{
    // Opens a protected preview: what it allocates is not leak-checked (see above).
    const LeakCheckPause pause;
    // The live check with a camera whose frames the test sends and a face service that answers as told.
    test::ScriptedFace face;
    face.gate.open();
    auto cameras = std::make_shared<test::PushCameraService>();
    ASSERT_TRUE(writeRedPicture(QStringLiteral("img-1")));
    const MessageItem message = addAttachment(QStringLiteral("i1"), QStringLiteral("secret.png"), QStringLiteral("image/png"),
                                              AttachmentMessageStatus::success, QStringLiteral("img-1"), MessageChannel::tolvicOn);
    test::QtWarningCapture warnings;
    auto screen = show(message, true);
    MessageListController *controller = controllerOf(*screen);
    ASSERT_NE(controller, nullptr);
    LiveFaceCheck::Dependencies deps;
    deps.face = face.operations();
    deps.signedInUserId = [] { return QStringLiteral("me"); };
    deps.readFaceData = &enrolledFace;
    deps.cameras = [cameras] { return std::static_pointer_cast<CameraService>(cameras); };
    controller->setFaceCheck(std::make_unique<LiveFaceCheck>(std::move(deps)));
    AttachmentMessageViewModel *model = viewModelOf(*screen);
    ASSERT_NE(model, nullptr);
    waitFor([&] { return model->hasPath(); });
    test::drainEvents();
    EXPECT_FALSE(cameras->streaming()) << "nothing protected is on screen";
    QQuickItem *overlay = screen->window()->contentItem();

    const auto open = [&] {
        QQuickItem *image = nullptr;
        waitFor([&] { return (image = test::findNamed(screen->root(), QStringLiteral("attachmentImage"))) != nullptr; });
        test::click(image, Qt::LeftButton, QPointF(10, 10));
        QQuickItem *preview = nullptr;
        waitFor([&] {
            return (preview = test::findNamed(overlay, QStringLiteral("protectedPreview")))
                   && test::findNamed(overlay, QStringLiteral("previewImage"));
        });
        return preview;
    };
    // Verified: the (red) picture shows, unblurred and taking input. Not: blurred and cut off from
    // input; the software renderer of these tests draws no blur, so nothing of the picture shows.
    const auto previewShows = [&](QQuickItem *preview, bool verified) {
        QQuickItem *content = test::findNamed(overlay, QStringLiteral("protectedPreviewContent"));
        if (!(preview->property("blurSigma").toDouble() == (verified ? 0.0 : 32.0) && content && content->isEnabled() == verified
              && (test::findNamed(overlay, QStringLiteral("previewInputBlocker")) != nullptr) == !verified))
            return false;
        const QPoint middle = preview->mapToScene(QPointF(preview->width() / 2, preview->height() / 2)).toPoint();
        return shows(screen->window()->grabWindow().pixelColor(middle), Qt::red) == verified;
    };

    // A camera sends frames all along: another goes whenever none is being verified, until the
    // check's verdict is the one expected (a single frame can come while the camera is starting).
    const auto frameUntil = [&](FaceVerificationStatus status, bool verified) {
        face.verifyResults = {status};
        cameras->send();
        waitFor(
            [&] {
                if (controller->faceCheck()->isVerifyingFrame())
                    return false;
                if (controller->isFaceVerified() == verified)
                    return true;
                face.verifyResults = {status};
                cameras->send();
                return false;
            },
            30000);
    };

    QQuickItem *preview = open();
    EXPECT_EQ(controller->protectedPreviewCount(), 1);
    waitFor([&] { return cameras->streaming(); });
    EXPECT_TRUE(previewShows(preview, false)) << "blurred until a frame shows the enrolled user";

    const struct {
        FaceVerificationStatus status;
        bool verified;
    } frames[] = {
        {FaceVerificationStatus::noFace, false}, {FaceVerificationStatus::match, true},    {FaceVerificationStatus::match, true},
        {FaceVerificationStatus::noFace, false}, {FaceVerificationStatus::match, true},    {FaceVerificationStatus::multipleFaces, false},
        {FaceVerificationStatus::match, true},   {FaceVerificationStatus::noMatch, false},
    };
    for (const auto &f : frames) {
        SCOPED_TRACE(int(f.status));
        frameUntil(f.status, f.verified);
        waitFor([&] { return previewShows(preview, f.verified); });
    }

    // Closed while the user was verified: the camera goes and the check fails; opened again, the
    // picture is blurred until the next matching frame.
    frameUntil(FaceVerificationStatus::match, true);
    waitFor([&] { return previewShows(preview, true); });
    QTest::keyClick(screen->window(), Qt::Key_Escape);
    waitFor([&] {
        return controller->protectedPreviewCount() == 0 && !cameras->streaming()
               && !test::findNamed(overlay, QStringLiteral("protectedPreview"));
    });
    EXPECT_FALSE(controller->isFaceVerified());
    preview = open();
    waitFor([&] { return cameras->streaming(); });
    EXPECT_TRUE(previewShows(preview, false));
    frameUntil(FaceVerificationStatus::match, true);
    waitFor([&] { return previewShows(preview, true); });
    QTest::keyClick(screen->window(), Qt::Key_Escape);
    waitFor([&] { return controller->protectedPreviewCount() == 0 && !cameras->streaming(); });
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
}

// The verdict can come while the preview's dialog is still fading in. When the fade's last step
// before fully opaque is within 1e-5 of it, Qt 6.4's software renderer takes the step to 1 for no
// change and keeps drawing what showed during that step at 255/256 opacity: the picture is there, a
// shade off its colour, until something else changes (an exact colour check failed now and then on
// a loaded machine). Here that step is set, not waited for.
TEST_F(AttachmentBubbleQmlTest, AProtectedPictureVerifiedWhileItsPreviewFadesInShows)
{
    // Opens a protected preview: what it allocates is not leak-checked (see above).
    const LeakCheckPause pause;
    ASSERT_TRUE(writeRedPicture(QStringLiteral("img-2")));
    const MessageItem message = addAttachment(QStringLiteral("i2"), QStringLiteral("secret.png"), QStringLiteral("image/png"),
                                              AttachmentMessageStatus::success, QStringLiteral("img-2"), MessageChannel::tolvicOn);
    test::QtWarningCapture warnings;
    auto screen = show(message, true);
    MessageListController *controller = controllerOf(*screen);
    ASSERT_NE(controller, nullptr);
    AttachmentMessageViewModel *model = viewModelOf(*screen);
    ASSERT_NE(model, nullptr);
    waitFor([&] { return model->hasPath(); });
    QQuickItem *overlay = screen->window()->contentItem();
    QQuickItem *image = nullptr;
    waitFor([&] { return (image = test::findNamed(screen->root(), QStringLiteral("attachmentImage"))) != nullptr; });
    test::click(image, Qt::LeftButton, QPointF(10, 10));
    QQuickItem *preview = nullptr;
    waitFor([&] {
        return (preview = test::findNamed(overlay, QStringLiteral("protectedPreview")))
               && test::findNamed(overlay, QStringLiteral("previewImage"));
    });
    QObject *dialog = dialogOf(preview);
    ASSERT_NE(dialog, nullptr);
    waitFor([&] { return dialog->property("opacity").toDouble() == 1.0; });
    const QPoint middle = preview->mapToScene(QPointF(preview->width() / 2, preview->height() / 2)).toPoint();
    const auto pictureShows = [&] { return shows(screen->window()->grabWindow().pixelColor(middle), Qt::red); };

    dialog->setProperty("opacity", 0.999992);
    EXPECT_FALSE(pictureShows()) << "blurred while fading in";
    controller->setFaceVerified(true);
    waitFor([&] { return preview->property("blurSigma").toDouble() == 0.0 && pictureShows(); });
    dialog->setProperty("opacity", 1.0);
    test::settle(screen->window());
    EXPECT_TRUE(pictureShows()) << "once the dialog is in";
    controller->setFaceVerified(false);
    waitFor([&] { return !pictureShows(); });
    controller->setFaceVerified(true);
    waitFor([&] { return pictureShows(); });
    QTest::keyClick(screen->window(), Qt::Key_Escape);
    waitFor([&] { return controller->protectedPreviewCount() == 0; });
    EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
}

} // namespace
} // namespace tolvic
