// The composer row of the conversation pane with the recorder and the attachment intake in place,
// driven through the window: the record button, the recorder's send and cancel, the "Add
// attachment" menu into the tray and its place, Remove, drops and the photo dialog; what the user
// prepared across resizes, the field's room at every width, Tab in the field.
#include "held_toasts.h"
#include "audio_fixtures.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "screen_world.h"
#include "started_bridge.h"

#include "backend/face/camera_service.h"
#include "backend/face/file_camera_service.h"
#include "backend/native/native_audio_recorder.h"
#include "backend/native/native_functions.h"
#include "backend/service_registry.h"
#include "ui/components/toast_host.h"
#include "ui/composer/attachment_intake_controller.h"
#include "ui/composer/chat_recorder_view_model.h"
#include "ui/conversation/conversation_messages_view_model.h"
#include "ui/messages/conversations_view_model.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvic::test {
namespace {

const QString kDirect = QStringLiteral("c-ann");
const QString kGroup = QStringLiteral("g-crew");

// A camera that hands out one still picture, or none at all.
class StillCamera : public CameraController {
public:
    explicit StillCamera(QString picture)
        : m_picture(std::move(picture))
    {
    }
    QCoro::Task<> initialize() override { co_return; }
    QCoro::Task<> startImageStream(ImageHandler) override { co_return; }
    QCoro::Task<> stopImageStream() override { co_return; }
    bool isStreamingImages() const override { return false; }
    QCoro::Task<QString> takePicture() override
    {
        // A copy: the dialog removes the camera's file once read.
        const QString copy = QDir::tempPath() + QStringLiteral("/still-under-test.jpg");
        QFile::remove(copy);
        QFile::copy(m_picture, copy);
        co_return copy;
    }
    QCoro::Task<> dispose() override { co_return; }

private:
    QString m_picture;
};

class StillCameras : public CameraService {
public:
    explicit StillCameras(QString picture)
        : m_picture(std::move(picture))
    {
    }
    bool none = false;
    QCoro::Task<std::vector<CameraDescription>> availableCameras() override
    {
        std::vector<CameraDescription> cameras;
        if (!none)
            cameras.push_back(CameraDescription{QStringLiteral("still"), QStringLiteral("Still camera")});
        co_return cameras;
    }
    std::unique_ptr<CameraController> createController(const CameraDescription &, ResolutionPreset, bool) override
    {
        return std::make_unique<StillCamera>(m_picture);
    }

private:
    QString m_picture;
};

class ComposerPaneTest : public ::testing::Test {
protected:
    ComposerPaneTest()
    {
        ensureNativeBridge();
        audio_recorder::setPcmSource(sine.source());
        toasts.makeActive();
        world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
        world.addConversation(kDirect, ConversationType::oneToOne, std::nullopt, {ScreenWorld::kMe, QStringLiteral("ann")},
                              localTime(2026, 3, 9, 8, 0));
        cameras = std::make_shared<StillCameras>(picture(QStringLiteral("still.jpg"), Qt::green));
        ServiceRegistry::instance().put<CameraService>(cameras);
    }
    ~ComposerPaneTest() override
    {
        screen.reset();
        runSync(NativeAudioRecorder().cancel());
        audio_recorder::setPcmSource(nullptr);
        ServiceRegistry::instance().remove<ConversationsViewModel>();
        ServiceRegistry::instance().remove<CameraService>();
    }

    QString picture(const QString &name, Qt::GlobalColor colour)
    {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = files.filePath(name);
        EXPECT_TRUE(image.save(path));
        return path;
    }

    void open(const QString &conversation = kDirect)
    {
        screenModel = std::make_shared<ConversationsViewModel>(conversation);
        ServiceRegistry::instance().put<ConversationsViewModel>(screenModel);
        screen = std::make_unique<ScreenUnderTest>(QStringLiteral("qrc:/qt/qml/Tolvic/Messages/MessagesRoute.qml"),
                                                   QVariantMap{{QStringLiteral("viewModel"), QVariant::fromValue(screenModel.get())}},
                                                   QSize(1280, 720));
        ASSERT_TRUE(screen->error().isEmpty()) << qPrintable(screen->error());
        ASSERT_TRUE(waitUntil([&] { return named(QStringLiteral("composerField")) != nullptr; }));
        QQuickItem *pane = named(QStringLiteral("conversationPane"));
        ASSERT_NE(pane, nullptr);
        viewModel = pane->property("viewModel").value<ConversationMessagesViewModel *>();
        ASSERT_NE(viewModel, nullptr);
        for (QQuickItem *item : allItems(screen->window()->contentItem())) {
            if (auto *found = item->findChild<AttachmentIntakeController *>(QString(), Qt::FindDirectChildrenOnly))
                intake = found;
        }
        ASSERT_NE(intake, nullptr);
    }

    QQuickItem *named(const QString &name) { return findNamed(screen->window()->contentItem(), name); }
    bool waitUntil(const std::function<bool()> &done)
    {
        return processEventsUntil(
            [&] {
                settle(screen->window());
                return done();
            },
            20000);
    }
    // Clicks once the item is shown and takes clicks (a user waits for a greyed control to come
    // alive).
    void click(QQuickItem *item)
    {
        ASSERT_NE(item, nullptr);
        ASSERT_TRUE(waitUntil([&] { return item->isEnabled() && item->isVisible() && item->width() > 0; }));
        test::click(item);
    }
    // Files dragged from outside and dropped on the middle of the pane.
    // Answers whether the pane took the files.
    bool drop(const QStringList &paths)
    {
        QList<QUrl> urls;
        for (const QString &path : paths)
            urls << QUrl::fromLocalFile(path);
        QMimeData data;
        data.setUrls(urls);
        const QPoint point = named(QStringLiteral("messageList"))->mapToScene(QPointF(200, 100)).toPoint();
        const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
        QDragEnterEvent enter(point, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(screen->window(), &enter);
        QDragMoveEvent move(point, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(screen->window(), &move);
        QDropEvent dropped(point, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(screen->window(), &dropped);
        settle(screen->window());
        return dropped.isAccepted();
    }
    QStringList toastTexts() const
    {
        QStringList texts;
        for (int i = 0; i < toasts.rowCount(); ++i)
            texts << toasts.messageAt(i);
        return texts;
    }
    int tiles() { return int(allNamed(screen->window()->contentItem(), QStringLiteral("tileRemove")).size()); }
    // The popup of that object name, once its opening is over (a user waits for it to settle).
    QObject *openedPopup(const QString &name)
    {
        QObject *popup = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            popup = screen->window()->contentItem()->findChild<QObject *>(name);
            return popup != nullptr && popup->property("opened").toBool();
        })) << qPrintable(name);
        return popup;
    }
    // Typed key by key on the window, as a user types.
    void typeKeys(const QString &text)
    {
        for (QChar c : text)
            QTest::keyClick(screen->window(), c.toLatin1());
        settle(screen->window());
    }
    QString draft()
    {
        QQuickItem *field = named(QStringLiteral("composerField"));
        return field ? field->property("text").toString() : QStringLiteral("(no field)");
    }
    ChatRecorderViewModel *recorder()
    {
        QQuickItem *item = named(QStringLiteral("chatRecorder"));
        return item ? item->property("viewModel").value<ChatRecorderViewModel *>() : nullptr;
    }
    // Presses the empty composer's record button and waits until the recorder records.
    QString startRecording()
    {
        click(named(QStringLiteral("recordOrSendButton")));
        EXPECT_TRUE(waitUntil([&] { return recorder() != nullptr && recorder()->showsPause() && !recorder()->busy(); }));
        EXPECT_EQ(named(QStringLiteral("composerField")), nullptr) << "the recorder takes the text field's place";
        EXPECT_NE(named(QStringLiteral("burnAfterReadingButton")), nullptr) << "the indicator buttons stay";
        EXPECT_EQ(named(QStringLiteral("addAttachmentButton")), nullptr);
        EXPECT_EQ(named(QStringLiteral("takePhotoButton")), nullptr);
        return recorder() ? recorder()->recordingPath() : QString();
    }

    ScreenWorld world;
    test::HeldToasts toasts;
    SineSource sine{48000, 1};
    QTemporaryDir files;
    std::shared_ptr<StillCameras> cameras;
    std::shared_ptr<ConversationsViewModel> screenModel;
    std::unique_ptr<ScreenUnderTest> screen;
    ConversationMessagesViewModel *viewModel = nullptr;
    AttachmentIntakeController *intake = nullptr;
};

TEST_F(ComposerPaneTest, TheRecordButtonOpensTheRecorderAndCancelDiscardsTheRecording)
{
    open();
    EXPECT_NE(named(QStringLiteral("addAttachmentButton")), nullptr);
    EXPECT_NE(named(QStringLiteral("takePhotoButton")), nullptr);
    const QString path = startRecording();
    ASSERT_FALSE(path.isEmpty());
    ASSERT_TRUE(sine.push(300));
    EXPECT_TRUE(QFileInfo::exists(path)) << "the recording is on disk while it runs";

    click(named(QStringLiteral("recorderCancel")));
    ASSERT_TRUE(waitUntil([&] { return named(QStringLiteral("composerField")) != nullptr; })) << "back to the text composer";
    EXPECT_EQ(viewModel->inputModeValue(), int(ConversationMessagesViewModel::NormalInput));
    EXPECT_FALSE(QFileInfo::exists(path)) << "a cancelled recording leaves no file";
    EXPECT_TRUE(world.messages->sent.empty());
}

TEST_F(ComposerPaneTest, SendHandsTheRecordingToThePaneAsAnAudioAttachment)
{
    open();
    const QString path = startRecording();
    ASSERT_TRUE(sine.push(500));
    click(named(QStringLiteral("recorderSend")));
    ASSERT_TRUE(waitUntil([&] { return !world.messages->sent.empty(); }));
    const auto &sent = world.messages->sent.front();
    EXPECT_EQ(sent.kind, QStringLiteral("attachment"));
    ASSERT_TRUE(sent.attachment.has_value());
    EXPECT_EQ(sent.attachment->path, path);
    EXPECT_EQ(sent.attachment->filename, QFileInfo(path).fileName());
    EXPECT_EQ(sent.attachment->type, FileAttachmentType::audio);
    EXPECT_FALSE(sent.attachment->thumbPath.has_value());
    EXPECT_EQ(sent.conversationId, kDirect);
    EXPECT_TRUE(QFileInfo(path).size() > 0) << "the finished m4a is what was handed over";
    ASSERT_TRUE(waitUntil([&] { return named(QStringLiteral("composerField")) != nullptr; })) << "the text composer returns after the send";
    EXPECT_EQ(world.messages->sent.size(), 1u);
    QFile::remove(path);
}

TEST_F(ComposerPaneTest, MenuFilesGoThroughTheIntakeIntoTheTrayAndRemoveTakesOneOut)
{
    open();
    const QString red = picture(QStringLiteral("red.png"), Qt::red);
    const QString blue = picture(QStringLiteral("blue.png"), Qt::blue);
    std::vector<_AttachmentOption> asked;
    intake->setFileChooser([&](_AttachmentOption option) -> QCoro::Task<QStringList> {
        asked.push_back(option);
        co_return QStringList{red, blue};
    });

    // "Document" forces its type on the pictures, which still get their JPEG thumbnails.
    click(named(QStringLiteral("addAttachmentButton")));
    choose(screen->window(), QStringLiteral("Document"), QAccessible::MenuItem);
    ASSERT_TRUE(waitUntil([&] { return tiles() == 2; }));
    ASSERT_EQ(asked, std::vector<_AttachmentOption>{_AttachmentOption::document});
    const auto attachments = viewModel->state().attachments;
    ASSERT_EQ(attachments.size(), 2);
    EXPECT_EQ(attachments[0].path, red);
    EXPECT_EQ(attachments[1].path, blue);
    for (const FileAttachment &attachment : attachments) {
        EXPECT_EQ(attachment.type, FileAttachmentType::document);
        ASSERT_TRUE(attachment.thumbPath.has_value());
        EXPECT_TRUE(QFileInfo::exists(*attachment.thumbPath));
        EXPECT_EQ(QFileInfo(*attachment.thumbPath).absolutePath(), QFileInfo(QDir::tempPath() + QStringLiteral("/x")).absolutePath());
    }

    // Remove takes out its own tile and its thumbnail, never the user's file.
    click(allNamed(screen->window()->contentItem(), QStringLiteral("tileRemove")).value(0));
    ASSERT_TRUE(waitUntil([&] { return tiles() == 1; }));
    ASSERT_EQ(viewModel->state().attachments.size(), 1);
    EXPECT_EQ(viewModel->state().attachments.front().path, blue);
    EXPECT_FALSE(QFileInfo::exists(*attachments[0].thumbPath));
    EXPECT_TRUE(QFileInfo::exists(red));
    EXPECT_TRUE(QFileInfo::exists(*attachments[1].thumbPath));

    // With an attachment pending, the composer's button sends it.
    click(named(QStringLiteral("recordOrSendButton")));
    ASSERT_TRUE(waitUntil([&] { return !world.messages->sent.empty() && tiles() == 0; }));
    EXPECT_EQ(world.messages->sent.front().attachment->path, blue);
    EXPECT_EQ(recorder(), nullptr) << "a pending attachment is sent, no recording starts";
}

TEST_F(ComposerPaneTest, DropsAreCheckedAndTheirSupportedFilesAdded)
{
    open();
    QStringList nine;
    for (int i = 0; i < 9; ++i)
        nine << picture(QStringLiteral("p%1.png").arg(i), Qt::yellow);

    // While recording, a drop is ignored.
    startRecording();
    EXPECT_FALSE(drop({nine[0]}));
    ASSERT_TRUE(waitUntil([&] { return intake->runningBatches() == 0; }));
    EXPECT_EQ(viewModel->attachmentCount(), 0);
    click(named(QStringLiteral("recorderCancel")));
    ASSERT_TRUE(waitUntil([&] { return named(QStringLiteral("composerField")) != nullptr; }));

    // Nine files at once are refused whole.
    EXPECT_TRUE(drop(nine));
    ASSERT_TRUE(
        waitUntil([&] { return toastTexts().contains(QStringLiteral("Cannot upload more than 8 attachments at the same time.")); }));
    ASSERT_TRUE(waitUntil([&] { return intake->runningBatches() == 0; }));
    EXPECT_EQ(viewModel->attachmentCount(), 0);
    EXPECT_EQ(tiles(), 0);

    // An unsupported file is skipped with its toast; the picture is added as an image.
    const QString script = files.filePath(QStringLiteral("tool.sh"));
    QFile out(script);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("echo");
    out.close();
    EXPECT_TRUE(drop({nine[0], script}));
    ASSERT_TRUE(waitUntil([&] { return tiles() == 1; }));
    EXPECT_TRUE(toastTexts().contains(QStringLiteral("Some dropped files are not supported and were skipped.")));
    EXPECT_EQ(viewModel->state().attachments.front().type, FileAttachmentType::image);
    EXPECT_EQ(viewModel->state().attachments.front().path, nine[0]);
}

TEST_F(ComposerPaneTest, TheCameraDialogCapturesOnePhotoIntoTheTray)
{
    open();
    click(named(QStringLiteral("takePhotoButton")));
    chooseNamed(screen->window(), QStringLiteral("cameraCapture"));
    ASSERT_TRUE(waitUntil([&] { return tiles() == 1 && !test::popupShown(screen->window()); }));
    const FileAttachment photo = viewModel->state().attachments.front();
    EXPECT_TRUE(photo.filename.startsWith(QStringLiteral("camera_")) && photo.filename.endsWith(QStringLiteral(".png")));
    EXPECT_EQ(photo.type, FileAttachmentType::image);
    EXPECT_EQ(photo.thumbPath, std::optional<QString>(photo.path));
    QFile stored(photo.path);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    QFile original(files.filePath(QStringLiteral("still.jpg")));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), original.readAll()) << "the camera's bytes, unchanged";
    stored.close();

    // Removing the photo from the tray removes its file.
    click(named(QStringLiteral("tileRemove")));
    ASSERT_TRUE(waitUntil([&] { return tiles() == 0; }));
    EXPECT_FALSE(QFileInfo::exists(photo.path));

    // Without a camera the dialog says so and never enables "Capture".
    cameras->none = true;
    click(named(QStringLiteral("takePhotoButton")));
    QQuickItem *status = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        status = named(QStringLiteral("cameraStatus"));
        return status != nullptr && status->property("text").toString().startsWith(QStringLiteral("Unable to access camera."));
    }));
    EXPECT_FALSE(named(QStringLiteral("cameraCapture"))->isEnabled());
    chooseNamed(screen->window(), QStringLiteral("cameraCancel"));
    ASSERT_TRUE(waitUntil([&] { return !test::popupShown(screen->window()); }));
    EXPECT_EQ(viewModel->attachmentCount(), 0);
}

TEST_F(ComposerPaneTest, TheCameraDialogShowsTheLivePictureAndStillCaptures)
{
    // The tests' file camera: a red picture, thirty times a second.
    auto fileCameras =
        std::make_shared<FileCameraService>(FileCameraService::framesFromImages({picture(QStringLiteral("red.png"), Qt::red)}), 30);
    ServiceRegistry::instance().put<CameraService>(fileCameras);
    open();
    click(named(QStringLiteral("takePhotoButton")));
    QQuickItem *preview = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (preview = named(QStringLiteral("cameraPreview"))) != nullptr; }));
    // The colour painted in the middle of the dialog's picture box (the renderer may blend it by a unit).
    const auto shown = [&]() -> QColor {
        const QImage shot = screen->window()->grabWindow();
        const QPointF centre =
            preview->mapToScene(QPointF(preview->width() / 2, preview->height() / 2)) * screen->window()->devicePixelRatio();
        return shot.pixelColor(centre.toPoint());
    };
    const auto isRed = [](const QColor &colour) { return colour.red() > 230 && colour.green() < 25 && colour.blue() < 25; };
    ASSERT_TRUE(waitUntil([&] { return isRed(shown()); })) << qPrintable(shown().name());
    EXPECT_EQ(named(QStringLiteral("cameraStatus")), nullptr) << "the picture takes the status's place";
    // Live: new pictures keep coming while the dialog is open.
    QSignalSpy pictures(preview, SIGNAL(imageChanged()));
    ASSERT_TRUE(waitUntil([&] { return pictures.count() >= 5; }));
    EXPECT_EQ(fileCameras->openControllers(), 1);

    // "Capture" takes the camera's picture while it streams; the dialog goes and the camera is released.
    chooseNamed(screen->window(), QStringLiteral("cameraCapture"));
    ASSERT_TRUE(waitUntil([&] { return tiles() == 1 && !test::popupShown(screen->window()) && fileCameras->openControllers() == 0; }));
    const QImage photo(viewModel->state().attachments.front().path);
    ASSERT_FALSE(photo.isNull());
    const QColor middle = photo.pixelColor(photo.width() / 2, photo.height() / 2);
    EXPECT_TRUE(middle.red() > 200 && middle.green() < 60 && middle.blue() < 60)
        << qPrintable(middle.name()) << " (a JPEG of the red picture)";
}

// What the user prepared in a group conversation (a draft, a picture in the tray, a quote) and
// its open Group Info stay while the window is narrowed to one pane and widened again, in both
// directions and more than once: the pane and its view model are the same throughout.
TEST_F(ComposerPaneTest, WhatTheUserPreparedOutlivesResizesAcrossTheOnePaneWidth)
{
    world.addConversation(kGroup, ConversationType::group, QStringLiteral("Crew"), {ScreenWorld::kMe, QStringLiteral("ann")},
                          localTime(2026, 3, 9, 8, 0));
    ScreenWorld::SeededMessage question;
    question.id = QStringLiteral("question");
    question.conversationId = kGroup;
    question.senderId = QStringLiteral("ann");
    question.createdAt = localTime(2026, 3, 9, 9, 0);
    question.text = QStringLiteral("which colour?");
    world.addMessage(question);
    open(kGroup);
    const QPointer<ConversationMessagesViewModel> model = viewModel;

    click(named(QStringLiteral("composerField")));
    typeKeys(QStringLiteral("half a thought"));
    const QString red = picture(QStringLiteral("red.png"), Qt::red);
    intake->setFileChooser([&](_AttachmentOption) -> QCoro::Task<QStringList> { co_return QStringList{red}; });
    click(named(QStringLiteral("addAttachmentButton")));
    choose(screen->window(), QStringLiteral("Image"), QAccessible::MenuItem);
    ASSERT_TRUE(waitUntil([&] { return tiles() == 1; }));
    QQuickItem *text = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        text = findNamed(screen->window()->contentItem(), QStringLiteral("messageText"),
                         [](QQuickItem *item) { return item->property("text").toString() == QStringLiteral("which colour?"); });
        return text != nullptr && restsAtEnd(named(QStringLiteral("messageList")));
    }));
    test::click(text, Qt::RightButton, QPointF(4, 4));
    choose(screen->window(), QStringLiteral("Reply"), QAccessible::MenuItem);
    ASSERT_TRUE(waitUntil([&] { return named(QStringLiteral("replyPreview")) != nullptr; }));
    ASSERT_EQ(draft(), QStringLiteral("half a thought"));
    click(named(QStringLiteral("conversationOptionsButton")));
    choose(screen->window(), QStringLiteral("Group Info"), QAccessible::MenuItem);
    ASSERT_TRUE(waitUntil([&] { return named(QStringLiteral("groupInfoTitle")) != nullptr; }));
    QPointer<QObject> groupInfo;
    for (QObject *object : screen->window()->contentItem()->findChildren<QObject *>()) {
        if (object->inherits("QQuickDialog") && object->property("title").toString() == QStringLiteral("Group Info"))
            groupInfo = object;
    }
    ASSERT_NE(groupInfo, nullptr);
    ASSERT_TRUE(waitUntil([&] { return groupInfo->property("opened").toBool(); }));

    for (QSize size : {QSize(600, 720), QSize(1280, 720), QSize(601, 720), QSize(600, 720), QSize(1280, 720)}) {
        const QString what = QStringLiteral("at %1x%2").arg(size.width()).arg(size.height());
        screen->resize(size);
        // What the window let go of is gone, as after any turn of its event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        settle(screen->window());
        ASSERT_TRUE(waitUntil([&] { return named(QStringLiteral("conversationPane")) != nullptr; })) << qPrintable(what);
        EXPECT_TRUE(groupInfo && groupInfo->property("opened").toBool()) << "Group Info stays open " << qPrintable(what);
        EXPECT_NE(named(QStringLiteral("groupInfoTitle")), nullptr) << qPrintable(what);
        ASSERT_TRUE(model) << "the conversation's view model is kept " << qPrintable(what);
        EXPECT_EQ(named(QStringLiteral("conversationPane"))->property("viewModel").value<ConversationMessagesViewModel *>(), model.data())
            << qPrintable(what);
        EXPECT_EQ(draft(), QStringLiteral("half a thought")) << qPrintable(what);
        EXPECT_EQ(tiles(), 1) << qPrintable(what);
        EXPECT_NE(named(QStringLiteral("replyPreview")), nullptr) << qPrintable(what);
        EXPECT_EQ(model->state().quotedMessageId, std::optional<QString>(QStringLiteral("question"))) << qPrintable(what);
    }
}

// The message field keeps room for a line of words at every width of the two-pane form (and at the
// one-pane 600): the action icons move to a line of their own before the field gives way, none of
// them squeezed or drawn over the field. The recorder keeps its room the same way.
TEST_F(ComposerPaneTest, TheMessageFieldStaysUsableAtEveryWindowWidth)
{
    open();
    const QStringList actions = {QStringLiteral("addAttachmentButton"), QStringLiteral("takePhotoButton"),
                                 QStringLiteral("burnAfterReadingButton"), QStringLiteral("geofenceButton"),
                                 QStringLiteral("frModeButton")};
    const auto sceneRect = [](QQuickItem *item) { return item->mapRectToScene(QRectF(QPointF(0, 0), item->size())); };
    // The composer's own part (field or recorder) and the action icons shown: each icon whole,
    // inside the pane and clear of the field and of each other.
    const auto expectClearOfTheIcons = [&](QQuickItem *composer, const QStringList &icons, const QString &what) {
        QQuickItem *pane = named(QStringLiteral("conversationPane"));
        const QRectF paneRect = sceneRect(pane);
        std::vector<QRectF> taken{sceneRect(composer)};
        for (const QString &name : icons) {
            QQuickItem *icon = named(name);
            ASSERT_NE(icon, nullptr) << qPrintable(what + u' ' + name);
            const QRectF box = sceneRect(icon);
            EXPECT_GE(box.width(), icon->implicitWidth()) << qPrintable(what + u' ' + name);
            EXPECT_TRUE(paneRect.contains(box)) << qPrintable(what + u' ' + name);
            for (const QRectF &other : taken)
                EXPECT_FALSE(box.intersects(other)) << qPrintable(what + u' ' + name);
            taken.push_back(box);
        }
    };
    for (int width : {600, 601, 640, 700, 760, 800, 1280}) {
        const QString what = QStringLiteral("at %1 wide").arg(width);
        screen->resize(QSize(width, 720));
        ASSERT_TRUE(waitUntil([&] { return named(QStringLiteral("composerField")) != nullptr; })) << qPrintable(what);
        QQuickItem *field = named(QStringLiteral("composerField"));
        QQuickItem *input = named(QStringLiteral("chatInput"));
        expectClearOfTheIcons(input, actions, what);
        // The text's line: all that is left of the 200-wide pane at 601 (the field's own emoji and
        // send buttons beside it), and from 640 on, a few words on one line.
        EXPECT_GE(field->width(), 80) << qPrintable(what);
        field->forceActiveFocus();
        field->setProperty("text", QString());
        typeKeys(QStringLiteral("see you at ten"));
        EXPECT_EQ(draft(), QStringLiteral("see you at ten")) << qPrintable(what);
        if (width == 600 || width >= 640)
            EXPECT_EQ(field->property("lineCount").toInt(), 1) << qPrintable(what) << ", field " << field->width() << " wide";
        field->setProperty("text", QString());
    }

    // The recorder in the field's place: its controls whole and apart, clear of the indicators.
    screen->resize(QSize(601, 720));
    startRecording();
    for (int width : {601, 640, 700, 760, 800, 1280}) {
        const QString what = QStringLiteral("recording at %1 wide").arg(width);
        screen->resize(QSize(width, 720));
        QQuickItem *recorderItem = named(QStringLiteral("chatRecorder"));
        ASSERT_NE(recorderItem, nullptr) << qPrintable(what);
        const QRectF recorderRect = sceneRect(recorderItem);
        std::vector<QRectF> controls;
        for (const char *name : {"recorderCancel", "recorderTime", "recorderPause", "recorderSend"}) {
            QQuickItem *control = named(QString::fromLatin1(name));
            ASSERT_NE(control, nullptr) << qPrintable(what) << ' ' << name;
            const QRectF box = sceneRect(control);
            EXPECT_TRUE(recorderRect.contains(box)) << qPrintable(what) << ' ' << name;
            for (const QRectF &other : controls)
                EXPECT_FALSE(box.intersects(other)) << qPrintable(what) << ' ' << name;
            controls.push_back(box);
        }
        expectClearOfTheIcons(recorderItem,
                              {QStringLiteral("burnAfterReadingButton"), QStringLiteral("geofenceButton"), QStringLiteral("frModeButton")},
                              what);
    }
    click(named(QStringLiteral("recorderCancel")));
    ASSERT_TRUE(waitUntil([&] { return named(QStringLiteral("composerField")) != nullptr; }));
}

// Tab in the message field moves the focus on to the next control (Shift+Tab back to it): the
// field takes no tab character.
TEST_F(ComposerPaneTest, TabInTheMessageFieldMovesTheFocus)
{
    open();
    QQuickItem *field = named(QStringLiteral("composerField"));
    click(field);
    typeKeys(QStringLiteral("one"));
    QTest::keyClick(screen->window(), Qt::Key_Tab);
    settle(screen->window());
    EXPECT_EQ(draft(), QStringLiteral("one"));
    EXPECT_FALSE(field->hasActiveFocus());
    ASSERT_NE(screen->window()->activeFocusItem(), nullptr);
    EXPECT_EQ(screen->window()->activeFocusItem()->objectName(), QStringLiteral("emojiButton"));
    QTest::keyClick(screen->window(), Qt::Key_Backtab, Qt::ShiftModifier);
    settle(screen->window());
    EXPECT_TRUE(field->hasActiveFocus());
    typeKeys(QStringLiteral(" two"));
    EXPECT_EQ(draft(), QStringLiteral("one two"));
}

// The "Add attachment" menu opens clear of its paper clip, each time: a second click on the clip
// closes the menu and chooses nothing.
TEST_F(ComposerPaneTest, TheAttachmentMenuOpensClearOfItsButtonAndASecondClickChoosesNothing)
{
    int asked = 0;
    for (QSize size : {QSize(1280, 720), QSize(600, 600)}) {
        const QString what = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        screen.reset();
        open();
        screen->resize(size);
        intake->setFileChooser([&](_AttachmentOption) -> QCoro::Task<QStringList> {
            ++asked;
            co_return QStringList{};
        });
        for (int round = 0; round < 2; ++round) {
            QQuickItem *button = named(QStringLiteral("addAttachmentButton"));
            ASSERT_NE(button, nullptr);
            const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
            click(button);
            QObject *menu = openedPopup(QStringLiteral("attachmentMenu"));
            ASSERT_NE(menu, nullptr);
            auto *surface = menu->property("background").value<QQuickItem *>();
            ASSERT_NE(surface, nullptr);
            const QRectF menuRect = surface->mapRectToScene(QRectF(QPointF(0, 0), surface->size()));
            const QRectF buttonRect = button->mapRectToScene(QRectF(QPointF(0, 0), button->size()));
            EXPECT_FALSE(menuRect.intersects(buttonRect))
                << qPrintable(what) << " round " << round << ": menu " << menuRect.top() << ".." << menuRect.bottom() << ", button "
                << buttonRect.top() << ".." << buttonRect.bottom();
            EXPECT_GE(menuRect.top(), 0) << qPrintable(what);
            // The clip again, where it was.
            QTest::mouseClick(screen->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
            ASSERT_TRUE(waitUntil([&] { return !menu->property("visible").toBool(); })) << qPrintable(what);
            settle(screen->window());
            EXPECT_EQ(asked, 0) << qPrintable(what);
            QObject *gifs = screen->window()->contentItem()->findChild<QObject *>(QStringLiteral("gifPicker"));
            EXPECT_TRUE(gifs == nullptr || !gifs->property("visible").toBool()) << qPrintable(what);
        }
    }
}

} // namespace
} // namespace tolvic::test
