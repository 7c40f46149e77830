// Attachments and voice notes between windows. Alice in her window drops files on the
// conversation pane and records from a microphone (a private PulseAudio daemon with a sine input);
// bob in his window sees them arrive as a user does: pictures with their thumbnails, the PDF that
// reopens at the page he left, the picture saved once alice allows it, the voice note that plays.
// Files a peer names as it likes (a launcher, a name that climbs out of its folder) are neither
// launched nor saved outside the folder chosen, and a video pauses the voice note that plays.
#include "driver_process.h"
#include "peer_process.h"
#include "shared_server_test.h"
#include "test_video.h"

#include "support/private_pulse_audio.h"
#include "support/run_task.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace tolvic::test {
namespace {

const QString kPassword = QStringLiteral("Attach#pass1");
// Every wait for the other side to catch up is bounded by this.
constexpr int kCatchUpMs = 60000;

QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex();
}

// A PDF of `pages` A5 pages, each with its number written large.
void writePdf(const QString &path, int pages)
{
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A5));
    QPainter painter(&writer);
    QFont font = painter.font();
    font.setPointSize(48);
    painter.setFont(font);
    for (int page = 1; page <= pages; ++page) {
        if (page > 1)
            writer.newPage();
        painter.drawText(QPointF(400, 1200), QStringLiteral("page %1").arg(page));
    }
}

int modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

QString nameOf(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("item")).toObject().value(QStringLiteral("name")).toString();
}

double propertyOf(const QJsonObject &answer, const QString &property)
{
    return answer.value(QStringLiteral("properties")).toObject().value(property).toDouble(-1);
}

// Turns the wheel over the open PDF of `dialog` until it reads "Page `page` of `pages`" as the page
// at its top.
::testing::AssertionResult scrollPdfTo(DriverProcess &window, const QString &dialog, int page, int pages)
{
    const QString view = QStringLiteral("\"Page \" match=contains role=List in=%1").arg(quoted(dialog));
    const QString wanted = QStringLiteral("Page %1 of %2").arg(page).arg(pages);
    static const QRegularExpression shownPage(QStringLiteral("^Page (\\d+) of \\d+$"));
    QString name;
    for (int notch = 0; notch < 300; ++notch) {
        if (::testing::AssertionResult still = window.did(QStringLiteral("wait-property %1 property=moving equals=false").arg(view));
            !still)
            return still;
        name = nameOf(window.lastAnswer());
        if (name == wanted)
            return ::testing::AssertionSuccess();
        const QRegularExpressionMatch match = shownPage.match(name);
        if (!match.hasMatch())
            return ::testing::AssertionFailure() << "the PDF view reads " << name.toStdString();
        // A few notches at a time towards it (a notch moves far less than a page), one at a time
        // back when it went past.
        const int behind = page - match.captured(1).toInt();
        const int steps = behind >= 2 ? 6 : behind == 1 ? 3 : -1;
        if (::testing::AssertionResult turned = window.did(QStringLiteral("scroll %1 steps=%2").arg(view).arg(steps)); !turned)
            return turned;
    }
    window.act(QStringLiteral("read %1 property=contentY property=contentHeight property=height").arg(view));
    return ::testing::AssertionFailure() << "the PDF view never read " << wanted.toStdString() << ", but " << name.toStdString() << ": "
                                         << compactJson(window.lastAnswer()).toStdString();
}

// Chooses `option` from the options of the attachment shown as `name`. The row answers a right
// click once its message has loaded, and its options follow what it knows of the message: like a
// user, the menu is opened again (after Escape) until the option is there.
::testing::AssertionResult chooseOption(DriverProcess &window, const QString &name, const QString &option)
{
    const QString menu = QStringLiteral("in=\"Message options\"");
    ::testing::AssertionResult shown = ::testing::AssertionFailure();
    for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
        if (attempt > 0) {
            window.did(QStringLiteral("key Escape"));
            if (::testing::AssertionResult closed = window.did(QStringLiteral("wait-text \"Message options\" gone=1")); !closed)
                return closed;
        }
        if (::testing::AssertionResult clicked =
                window.did(QStringLiteral("click %1 role=Button in=Messages button=right").arg(quoted(name)));
            !clicked)
            return clicked;
        shown = window.did(QStringLiteral("wait-text %1 role=MenuItem %2 timeout=3000").arg(quoted(option), menu));
    }
    if (!shown)
        return shown;
    return window.did(QStringLiteral("click %1 role=MenuItem %2").arg(quoted(option), menu));
}

// "Save Media" of the attachment shown as `name`: the save dialog suggests `suggested` as the
// file's name; the file is saved under that name into `folder`.
::testing::AssertionResult saveMedia(DriverProcess &window, const QString &name, const QString &suggested, const QString &folder)
{
    if (::testing::AssertionResult chosen = chooseOption(window, name, QStringLiteral("Save Media")); !chosen)
        return chosen;
    const QString path = QDir(folder).filePath(suggested);
    for (const QString &line : {QStringLiteral("wait-text %1 role=EditableText").arg(quoted(suggested)),
                                QStringLiteral("choose-file ") + quoted(path), QStringLiteral("wait-text \"Media saved successfully\"")}) {
        if (::testing::AssertionResult step = window.did(line); !step)
            return step;
    }
    return ::testing::AssertionSuccess();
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

    // A window for `name`, its temporary directory `temp` when given.
    std::unique_ptr<DriverProcess> window(const QString &name, const QTemporaryDir *temp = nullptr)
    {
        std::vector<std::pair<const char *, QByteArray>> environment;
        if (temp)
            environment.emplace_back("TMPDIR", temp->path().toUtf8());
        return window(name, environment);
    }

    // A window for `name` with these environment variables set for it.
    std::unique_ptr<DriverProcess> window(const QString &name, const std::vector<std::pair<const char *, QByteArray>> &environment)
    {
        std::vector<std::pair<const char *, QByteArray>> previous;
        for (const auto &[variable, value] : environment) {
            previous.emplace_back(variable, qgetenv(variable));
            qputenv(variable, value);
        }
        auto made = std::make_unique<DriverProcess>(name, root.filePath(name), base);
        for (const auto &[variable, value] : previous) {
            if (value.isEmpty())
                qunsetenv(variable);
            else
                qputenv(variable, value);
        }
        return made;
    }

    // Signs the window in once it is ready; room for the whole conversation without scrolling.
    void signIn(DriverProcess &window)
    {
        ASSERT_FALSE(window.waitReady(120000).isEmpty()) << window.output().right(4000).toStdString();
        ASSERT_TRUE(window.signIn(email(window.name()), kPassword));
        ASSERT_TRUE(window.did(QStringLiteral("resize 1280 1040")));
    }

    // Alice's and bob's windows, signed in side by side; alice's temporary directory is aliceTemp.
    void startWindows()
    {
        aliceWindow = window(QStringLiteral("alice"), &aliceTemp);
        bobWindow = window(QStringLiteral("bob"));
        ASSERT_TRUE(aliceWindow->launch() && bobWindow->launch());
        signIn(*aliceWindow);
        ASSERT_FALSE(HasFatalFailure());
        signIn(*bobWindow);
    }

    // Alice writes to bob from her contacts: the conversation opens on her screen.
    void aliceOpensBob()
    {
        DriverProcess &alice = *aliceWindow;
        ASSERT_TRUE(alice.did(QStringLiteral("click Contacts role=PageTab")));
        ASSERT_TRUE(alice.did(QStringLiteral("wait-row Contacts \"Bob Attach\" timeout=%1").arg(kCatchUpMs)));
        ASSERT_TRUE(alice.did(QStringLiteral("click Message role=Button in=\"Bob Attach\"")));
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Bob Attach\" role=Heading")));
    }

    // The thumbnails and recordings alice's window has in its temporary directory.
    QStringList aliceTemporaryMedia() const
    {
        return QDir(aliceTemp.path())
            .entryList({QStringLiteral("*.jpg"), QStringLiteral("*.m4a"), QStringLiteral("camera_*.png")}, QDir::Files);
    }

    QTemporaryDir aliceTemp;
    QTemporaryDir files;
    std::unique_ptr<DriverProcess> aliceWindow;
    std::unique_ptr<DriverProcess> bobWindow;
};

TEST_F(AttachmentsScreenTest, AliceSendsFilesBobSeesThumbnailsReopensThePdfAtItsPageAndSavesThePictureSheAllows)
{
    startWindows();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *aliceWindow;
    DriverProcess &bob = *bobWindow;

    // The files alice drops: a red picture, an eight-page PDF and a dark grey video.
    const QString png = files.filePath(QStringLiteral("sunrise.png"));
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(QColor(200, 40, 40));
    ASSERT_TRUE(picture.save(png));
    const QString pdf = files.filePath(QStringLiteral("plan.pdf"));
    writePdf(pdf, 8);
    const QString mp4 = files.filePath(QStringLiteral("clip.mp4"));
    ASSERT_TRUE(writeSolidVideo(mp4, 320, 240, 10, 60, 128, 128));

    // The three files dropped on alice's pane wait in the tray; the text sends them with it.
    aliceOpensBob();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(alice.did(QStringLiteral("drop Messages role=List file=%1 file=%2 file=%3").arg(quoted(png), quoted(pdf), quoted(mp4))));
    for (const QString &name : {QStringLiteral("clip.mp4"), QStringLiteral("plan.pdf"), QStringLiteral("sunrise.png")})
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1").arg(name)));
    EXPECT_EQ(aliceTemporaryMedia().size(), 2) << "the picture's and the video's thumbnails wait in the temporary directory";
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Enter a message...\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type \"here they are\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("key Return")));

    // Bob's list shows four new messages; opened, the picture and the video show their
    // thumbnails (red, dark grey), the PDF its name.
    ASSERT_TRUE(bob.did(QStringLiteral("click \"Alice Attach, 4 unread\" role=ListItem timeout=%1").arg(kCatchUpMs)));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-row Messages \"here they are\"")));
    EXPECT_TRUE(bob.did(QStringLiteral("color sunrise.png role=Button in=Messages near=#c82828 timeout=%1").arg(kCatchUpMs)));
    EXPECT_TRUE(bob.did(QStringLiteral("color clip.mp4 role=Button in=Messages near=#383838 tolerance=20 timeout=%1").arg(kCatchUpMs)));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text plan.pdf role=Button in=Messages timeout=%1").arg(kCatchUpMs)));
    EXPECT_EQ(aliceTemporaryMedia(), QStringList()) << "sent, the thumbnails left the temporary directory";

    // The PDF opens at its first page; read to page 5 and closed, it opens at page 5 again.
    const QString preview = QStringLiteral("\"plan.pdf Preview\"");
    ASSERT_TRUE(bob.did(QStringLiteral("click plan.pdf role=Button in=Messages")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Page 1 of 8\" role=List in=%1").arg(preview)));
    ASSERT_TRUE(scrollPdfTo(bob, QStringLiteral("plan.pdf Preview"), 5, 8));
    ASSERT_TRUE(bob.did(QStringLiteral("click Close role=Button in=%1").arg(preview)));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text %1 gone=1").arg(preview)));
    ASSERT_TRUE(bob.did(QStringLiteral("click plan.pdf role=Button in=Messages")));
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Page 5 of 8\" role=List in=%1").arg(preview)));
    ASSERT_TRUE(bob.did(QStringLiteral("click Close role=Button in=%1").arg(preview)));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text %1 gone=1").arg(preview)));

    // Alice's picture is hers: bob asks to save it, she accepts, and saved through the save dialog
    // it is hers to the byte.
    ASSERT_TRUE(chooseOption(bob, QStringLiteral("sunrise.png"), QStringLiteral("Request to Save")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Bob Attach requested to save sunrise.png.\" timeout=%1").arg(kCatchUpMs)));
    ASSERT_TRUE(alice.did(QStringLiteral("click Accept role=Button in=Messages")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Save request for sunrise.png approved\" timeout=%1").arg(kCatchUpMs)));
    QTemporaryDir saved;
    ASSERT_TRUE(saveMedia(bob, QStringLiteral("sunrise.png"), QStringLiteral("sunrise.png"), saved.path()));
    EXPECT_EQ(sha256Of(saved.filePath(QStringLiteral("sunrise.png"))), sha256Of(png));

    EXPECT_EQ(alice.quit(60000), 0);
    EXPECT_EQ(bob.quit(60000), 0);
}

// The tray above alice's composer shows each pending file as what it is: a picture picked through
// "Add attachment" → "Image" and a video, a PDF and a text file dropped on the pane. Each tile is
// as wide as its thumbnail's shape asks (72 high), the PDF's first page is drawn on white paper,
// and a tap opens what the file is: the picture, the playing video, the PDF at its first page, the
// text file in the system's application. (Audio files do not reach the tray this way: none of the
// intake's types is audio.)
TEST_F(AttachmentsScreenTest, EachPendingFileShowsAndOpensAsWhatItIs)
{
    aliceWindow = window(QStringLiteral("alice"), &aliceTemp);
    ASSERT_TRUE(aliceWindow->launch());
    signIn(*aliceWindow);
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *aliceWindow;

    const QString jpg = files.filePath(QStringLiteral("photo.jpg"));
    QImage picture(320, 180, QImage::Format_RGB32); // 16:9
    picture.fill(QColor(200, 40, 40));
    ASSERT_TRUE(picture.save(jpg, "JPEG", 95));
    const QString mp4 = files.filePath(QStringLiteral("clip.mp4"));
    ASSERT_TRUE(writeSolidVideo(mp4, 320, 240, 100, 60, 128, 128)); // 4:3, four seconds
    const QString pdf = files.filePath(QStringLiteral("plan.pdf"));
    writePdf(pdf, 3); // A5 upright
    const QString notes = files.filePath(QStringLiteral("notes.txt"));
    {
        QFile file(notes);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("notes\n") == 6);
    }

    aliceOpensBob();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Add attachment\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click Image role=MenuItem")));
    ASSERT_TRUE(alice.did(QStringLiteral("choose-file ") + quoted(jpg)));
    ASSERT_TRUE(alice.did(QStringLiteral("drop Messages role=List file=%1 file=%2 file=%3").arg(quoted(mp4), quoted(pdf), quoted(notes))));
    // The picked file and the dropped ones join the tray in two batches, and the tray makes every
    // tile again at each (at 72 until its thumbnail has loaded): the widths are read once both
    // batches are in.
    for (const QString &name : {QStringLiteral("photo.jpg"), QStringLiteral("notes.txt")})
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1 role=Button in=Attachments").arg(name))) << name.toStdString();

    // Each tile's width: 72 times its thumbnail's width over its height.
    const struct {
        QString name;
        double width;
    } tiles[] = {{QStringLiteral("photo.jpg"), 128},
                 {QStringLiteral("clip.mp4"), 96},
                 {QStringLiteral("plan.pdf"), 72 * 419.53 / 595.28},
                 {QStringLiteral("notes.txt"), 72}};
    for (const auto &tile : tiles) {
        const QString thumbnail = quoted(tile.name) + QStringLiteral(" role=Button in=Attachments");
        // 72 until the thumbnail has loaded.
        if (tile.width != 72)
            EXPECT_TRUE(alice.did(QStringLiteral("wait-property %1 property=width not=72").arg(thumbnail))) << tile.name.toStdString();
        ASSERT_TRUE(alice.did(QStringLiteral("read %1 property=width").arg(thumbnail)));
        EXPECT_NEAR(propertyOf(alice.lastAnswer(), QStringLiteral("width")), tile.width, 0.5) << tile.name.toStdString();
    }
    // The picture and the video show their thumbnails, the PDF its page on white; the text file
    // its type.
    EXPECT_TRUE(alice.did(QStringLiteral("color photo.jpg role=Button in=Attachments near=#c82828 tolerance=20")));
    EXPECT_TRUE(alice.did(QStringLiteral("color clip.mp4 role=Button in=Attachments near=#383838 tolerance=20")));
    EXPECT_TRUE(alice.did(QStringLiteral("color plan.pdf role=Button in=Attachments near=#ffffff tolerance=16")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text Document in=Attachments")));
    for (const QString &fallback : {QStringLiteral("Image"), QStringLiteral("Video")})
        EXPECT_TRUE(alice.did(QStringLiteral("wait-text %1 in=Attachments gone=1").arg(fallback))) << fallback.toStdString();

    // A tap on each: the picture itself, the video playing, the PDF at its first page.
    const QString photoPreview = QStringLiteral("\"photo.jpg Preview\"");
    ASSERT_TRUE(alice.did(QStringLiteral("click photo.jpg role=Button in=Attachments")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1").arg(photoPreview)));
    EXPECT_TRUE(alice.did(QStringLiteral("color photo.jpg role=Graphic in=%1 near=#c82828 tolerance=20").arg(photoPreview)));
    ASSERT_TRUE(alice.did(QStringLiteral("click Close role=Button in=%1").arg(photoPreview)));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1 gone=1").arg(photoPreview)));

    const QString player = QStringLiteral("\"clip.mp4 Preview\"");
    ASSERT_TRUE(alice.did(QStringLiteral("click clip.mp4 role=Button in=Attachments")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text Pause role=Button in=%1 timeout=%2").arg(player).arg(kCatchUpMs))) << "the video plays";
    ASSERT_TRUE(alice.did(QStringLiteral("click Close role=Button in=%1").arg(player)));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1 gone=1").arg(player)));

    const QString pdfPreview = QStringLiteral("\"plan.pdf Preview\"");
    ASSERT_TRUE(alice.did(QStringLiteral("click plan.pdf role=Button in=Attachments")));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"Page 1 of 3\" role=List in=%1").arg(pdfPreview)));
    ASSERT_TRUE(alice.did(QStringLiteral("click Close role=Button in=%1").arg(pdfPreview)));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1 gone=1").arg(pdfPreview)));

    // Only the text file went to the system's application.
    ASSERT_TRUE(alice.did(QStringLiteral("opened-urls")));
    EXPECT_EQ(alice.lastAnswer().value(QStringLiteral("urls")).toArray(), QJsonArray());
    const qsizetype mark = alice.events().size();
    ASSERT_TRUE(alice.did(QStringLiteral("click notes.txt role=Button in=Attachments")));
    EXPECT_FALSE(alice.seenFrom(mark, PeerProcess::named(QStringLiteral("openUrl"))).isEmpty());
    ASSERT_TRUE(alice.did(QStringLiteral("opened-urls")));
    const QJsonArray urls = alice.lastAnswer().value(QStringLiteral("urls")).toArray();
    ASSERT_EQ(urls.size(), 1);
    EXPECT_EQ(QUrl(urls.at(0).toString()).toLocalFile(), notes);

    EXPECT_EQ(alice.quit(60000), 0);
}

// The largest file the upload can carry (its encrypted blob just fits the store) is the intake's
// limit: one byte more is refused with the toast, while the limit and one byte less reach bob.
// A file that passed the intake and grew before it was sent is refused by the upload: alice's
// bubble says "Not sent", never a tick.
TEST_F(AttachmentsScreenTest, TheLargestFileTheUploadCarriesArrivesAndAnythingLargerIsNeverShownAsSent)
{
    startWindows();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *aliceWindow;
    DriverProcess &bob = *bobWindow;
    constexpr qint64 kLimit = 104857551;
    // Sparse files of zeroes, as large as asked.
    const auto sized = [this](const QString &name, qint64 size) {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(size));
        return path;
    };
    const QString below = sized(QStringLiteral("below.txt"), kLimit - 1);
    const QString at = sized(QStringLiteral("at.txt"), kLimit);
    const QString above = sized(QStringLiteral("above.txt"), kLimit + 1);
    const QString small = sized(QStringLiteral("small.txt"), 10);

    aliceOpensBob();
    ASSERT_FALSE(HasFatalFailure());
    // One byte over the limit refuses the whole batch.
    ASSERT_TRUE(alice.did(QStringLiteral("drop Messages role=List file=%1 file=%2").arg(quoted(small), quoted(above))));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text \"Each file to upload must not be more than 100MB\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text small.txt gone=1"))) << "nothing of the batch waits in the tray";

    // The limit and one byte less are taken and arrive.
    ASSERT_TRUE(alice.did(QStringLiteral("drop Messages role=List file=%1 file=%2").arg(quoted(below), quoted(at))));
    for (const QString &name : {QStringLiteral("below.txt"), QStringLiteral("at.txt")})
        ASSERT_TRUE(alice.did(QStringLiteral("wait-text %1 role=Button in=Attachments").arg(name)));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Enter a message...\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type \"two large files\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("key Return")));
    ASSERT_TRUE(bob.did(QStringLiteral("click \"Alice Attach, 3 unread\" role=ListItem timeout=%1").arg(kCatchUpMs)));
    for (const QString &name : {QStringLiteral("below.txt"), QStringLiteral("at.txt")})
        EXPECT_TRUE(bob.did(QStringLiteral("wait-text %1 role=Button in=Messages timeout=300000").arg(name)))
            << "downloaded: " << name.toStdString();
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"Not sent\" role=StaticText in=Messages gone=1")));

    // Taken at the limit, then one byte longer by the time it is sent: the upload refuses it and
    // alice's bubble shows that it failed.
    const QString growing = sized(QStringLiteral("growing.txt"), kLimit);
    ASSERT_TRUE(alice.did(QStringLiteral("drop Messages role=List file=%1").arg(quoted(growing))));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text growing.txt role=Button in=Attachments")));
    {
        QFile file(growing);
        ASSERT_TRUE(file.resize(kLimit + 1));
    }
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Enter a message...\" role=EditableText")));
    ASSERT_TRUE(alice.did(QStringLiteral("type \"one more\"")));
    ASSERT_TRUE(alice.did(QStringLiteral("key Return")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-row Messages \"one more\" timeout=%1").arg(kCatchUpMs)));
    EXPECT_TRUE(alice.did(QStringLiteral("wait-text \"Not sent\" role=StaticText in=Messages timeout=%1").arg(kCatchUpMs)));

    EXPECT_EQ(alice.quit(60000), 0);
    EXPECT_EQ(bob.quit(60000), 0);
}

TEST_F(AttachmentsScreenTest, AliceRecordsAVoiceNoteFromHerMicrophoneBobSeesItsLengthAndPlaysIt)
{
    PrivatePulseAudio pulse;
    if (!pulse.start())
        GTEST_SKIP() << "PulseAudio is not installed here (scripts/install-deps installs it): no microphone";
    startWindows();
    ASSERT_FALSE(HasFatalFailure());
    DriverProcess &alice = *aliceWindow;
    DriverProcess &bob = *bobWindow;

    // A voice note of three seconds from alice's microphone.
    aliceOpensBob();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Record voice message\" role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("wait-text 00:03 timeout=30000")));
    ASSERT_TRUE(alice.did(QStringLiteral("click Send role=Button")));
    ASSERT_TRUE(alice.did(QStringLiteral("click \"Enter a message...\" role=EditableText timeout=30000"))) << "the text composer returns";

    // Bob's row shows its length before it plays; played, the position moves on.
    ASSERT_TRUE(bob.did(QStringLiteral("click \"Alice Attach, 1 unread\" role=ListItem timeout=%1").arg(kCatchUpMs)));
    const QString slider = QStringLiteral("\"Audio position\" role=Slider in=Messages");
    ASSERT_TRUE(bob.did(QStringLiteral("wait-property %1 property=to above=999 timeout=%2").arg(slider).arg(kCatchUpMs)));
    const double durationMs = bob.lastAnswer().value(QStringLiteral("value")).toDouble();
    // Three seconds of wall time; the sine source hands its samples over in bursts of about two.
    EXPECT_GE(durationMs, 1000);
    EXPECT_LE(durationMs, 8000);
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"00:00 / \" role=StaticText in=Messages match=contains")));
    const QString shownLength = nameOf(bob.lastAnswer()).section(QStringLiteral(" / "), 1);
    EXPECT_EQ(shownLength, QStringLiteral("00:%1").arg(int(durationMs / 1000), 2, 10, QLatin1Char('0')));
    ASSERT_TRUE(bob.did(QStringLiteral("click Play role=Button in=Messages")));
    EXPECT_TRUE(bob.did(QStringLiteral("wait-property %1 property=value above=0").arg(slider)));
    // (The player's own length may differ from the file's by a few milliseconds.)
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"00:01 / \" role=StaticText in=Messages match=contains")));
    EXPECT_EQ(aliceTemporaryMedia(), QStringList()) << "sent, the recording left the temporary directory";

    EXPECT_EQ(alice.quit(60000), 0);
    EXPECT_EQ(bob.quit(60000), 0);
}

// Alice's phone (a peer program) sends bob what a peer can: a long voice note, a video, a
// launcher named "x.desktop", a text file, a file named "../../x" and one whose name hides ".exe".
TEST_F(AttachmentsScreenTest, FilesFromAPeerAreNotLaunchedAndAVideoPausesTheVoiceNote)
{
    PrivatePulseAudio pulse;
    pulse.start(); // without it the players play into no sound card
    // Bob's downloads folder, two levels inside a folder of the test's own: where the save dialog
    // starts (the desktop's user folders as its configuration gives them).
    QTemporaryDir home;
    const QString downloads = home.filePath(QStringLiteral("bob/Downloads"));
    ASSERT_TRUE(QDir().mkpath(downloads) && QDir().mkpath(home.filePath(QStringLiteral("config"))));
    {
        QFile userDirs(home.filePath(QStringLiteral("config/user-dirs.dirs")));
        ASSERT_TRUE(userDirs.open(QIODevice::WriteOnly));
        userDirs.write(QStringLiteral("XDG_DOWNLOAD_DIR=\"%1\"\n").arg(downloads).toUtf8());
    }
    std::unique_ptr<DriverProcess> bobWindow =
        window(QStringLiteral("bob"), {{"XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8()}});
    auto phone = std::make_unique<PeerProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base);
    ASSERT_TRUE(bobWindow->launch() && phone->launch());
    DriverProcess &bob = *bobWindow;
    ASSERT_FALSE(phone->waitReady(120000).isEmpty()) << phone->output().right(2000).toStdString();
    phone->send(QStringLiteral("sign-in %1 %2").arg(email(QStringLiteral("alice")), quoted(kPassword)));
    signIn(bob);
    ASSERT_FALSE(HasFatalFailure());
    const QJsonObject signedIn = phone->waitFor(PeerProcess::named(QStringLiteral("signIn")), kCatchUpMs);
    ASSERT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << compactJson(signedIn).toStdString();

    const QString voice = files.filePath(QStringLiteral("voice.wav"));
    ASSERT_TRUE(writeToneWave(voice, 20000));
    const QString mp4 = files.filePath(QStringLiteral("clip.mp4"));
    ASSERT_TRUE(writeSolidVideo(mp4, 320, 240, 100, 60, 128, 128)); // four seconds
    const QString launcher = files.filePath(QStringLiteral("x.desktop"));
    const QString notes = files.filePath(QStringLiteral("notes.txt"));
    const QString climbing = files.filePath(QStringLiteral("climbing"));
    for (const auto &[path, content] : {std::pair{launcher, QByteArray("[Desktop Entry]\nType=Application\nExec=false\n")},
                                        std::pair{notes, QByteArray("notes\n")}, std::pair{climbing, QByteArray("not for ../..\n")}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }

    const QJsonObject made = phone->command(QStringLiteral("one-to-one %1").arg(id(QStringLiteral("bob"))), QStringLiteral("one-to-one"));
    ASSERT_TRUE(made.value(QStringLiteral("ok")).toBool()) << compactJson(made).toStdString();
    const QString direct = made.value(QStringLiteral("conversationId")).toString();
    for (const QString &path : {voice, mp4, launcher, notes}) {
        const QJsonObject sent = phone->command(QStringLiteral("send-file %1 %2").arg(direct, quoted(path)), QStringLiteral("send-file"));
        ASSERT_TRUE(sent.value(QStringLiteral("ok")).toBool()) << compactJson(sent).toStdString();
    }
    const QJsonObject named =
        phone->command(QStringLiteral("send-file-named %1 %2 ../../x").arg(direct, quoted(climbing)), QStringLiteral("send-file-named"));
    ASSERT_TRUE(named.value(QStringLiteral("ok")).toBool()) << compactJson(named).toStdString();

    ASSERT_TRUE(bob.did(QStringLiteral("click \"Alice Attach, 5 unread\" role=ListItem timeout=%1").arg(kCatchUpMs)));
    for (const QString &name : {QStringLiteral("x.desktop"), QStringLiteral("notes.txt"), QStringLiteral("../../x")})
        ASSERT_TRUE(bob.did(QStringLiteral("wait-text %1 role=Button in=Messages timeout=%2").arg(quoted(name)).arg(kCatchUpMs)));

    // The voice note plays; the video, started meanwhile, pauses it where it was.
    const QString slider = QStringLiteral("\"Audio position\" role=Slider in=Messages");
    ASSERT_TRUE(bob.did(QStringLiteral("wait-property %1 property=to above=19000 timeout=%2").arg(slider).arg(kCatchUpMs)));
    ASSERT_TRUE(bob.did(QStringLiteral("click Play role=Button in=Messages")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text Pause role=Button in=Messages")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-property %1 property=value above=0").arg(slider)));
    ASSERT_TRUE(bob.did(QStringLiteral("click clip.mp4 role=Button in=Messages")));
    const QString player = QStringLiteral("\"clip.mp4 Preview\"");
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text Pause role=Button in=%1 timeout=%2").arg(player).arg(kCatchUpMs))) << "the video plays";
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text Play role=Button in=Messages"))) << "the voice note pauses";
    ASSERT_TRUE(bob.did(QStringLiteral("read %1 property=value property=to").arg(slider)));
    const double pausedAt = propertyOf(bob.lastAnswer(), QStringLiteral("value"));
    EXPECT_GT(pausedAt, 0);
    EXPECT_LT(pausedAt, propertyOf(bob.lastAnswer(), QStringLiteral("to"))) << "paused on its way, not at its end";
    // The video plays to its end (four seconds); the voice note stays where it paused (its last
    // position may still come in just after the pause).
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text Play role=Button in=%1 timeout=%2").arg(player).arg(kCatchUpMs)));
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text Play role=Button in=Messages")));
    EXPECT_TRUE(bob.did(QStringLiteral("read %1 property=value").arg(slider)));
    EXPECT_NEAR(propertyOf(bob.lastAnswer(), QStringLiteral("value")), pausedAt, 500);
    ASSERT_TRUE(bob.did(QStringLiteral("click Close role=Button in=%1").arg(player)));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text %1 gone=1").arg(player)));

    // The launcher is refused, and nothing reaches the URL handler.
    ASSERT_TRUE(bob.did(QStringLiteral("click x.desktop role=Button in=Messages")));
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text \"Unable to open x.desktop.\"")));
    ASSERT_TRUE(bob.did(QStringLiteral("opened-urls")));
    EXPECT_EQ(bob.lastAnswer().value(QStringLiteral("urls")).toArray(), QJsonArray());
    // So is a program whose name reverses its end to pass for a PDF ("invoice.exe.pdf" once the
    // override acts): the toast shows the override, as the bubble does, and so shows ".exe".
    const QString disguised = QStringLiteral("invoice") + QChar(0x202e) + QStringLiteral("fdp.exe");
    const QJsonObject program = phone->command(QStringLiteral("send-file-named %1 %2 %3").arg(direct, quoted(notes), quoted(disguised)),
                                               QStringLiteral("send-file-named"));
    ASSERT_TRUE(program.value(QStringLiteral("ok")).toBool()) << compactJson(program).toStdString();
    ASSERT_TRUE(bob.did(QStringLiteral("click Close role=Button in=\"Error: Unable to open x.desktop.\"")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Unable to open x.desktop.\" gone=1")));
    ASSERT_TRUE(bob.did(QStringLiteral("click %1 role=Button in=Messages timeout=%2").arg(quoted(disguised)).arg(kCatchUpMs)));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Unable to open \" role=StaticText match=contains")));
    const QString shown = QChar(0x2068) + QStringLiteral("invoice") + QChar(0xfffd) + QStringLiteral("fdp.exe") + QChar(0x2069);
    EXPECT_EQ(nameOf(bob.lastAnswer()), QStringLiteral("Unable to open ") + shown + QStringLiteral("."));
    ASSERT_TRUE(bob.did(QStringLiteral("opened-urls")));
    EXPECT_EQ(bob.lastAnswer().value(QStringLiteral("urls")).toArray(), QJsonArray());
    // A text file goes to the system's application: the handler records that.
    const qsizetype mark = bob.events().size();
    ASSERT_TRUE(bob.did(QStringLiteral("click notes.txt role=Button in=Messages")));
    const QJsonObject opened = bob.seenFrom(mark, PeerProcess::named(QStringLiteral("openUrl")));
    ASSERT_FALSE(opened.isEmpty());
    ASSERT_TRUE(bob.did(QStringLiteral("opened-urls")));
    const QJsonArray urls = bob.lastAnswer().value(QStringLiteral("urls")).toArray();
    ASSERT_EQ(urls.size(), 1);
    const QUrl notesUrl(urls.at(0).toString());
    EXPECT_TRUE(notesUrl.isLocalFile()) << notesUrl.toString().toStdString();
    EXPECT_EQ(sha256Of(notesUrl.toLocalFile()), sha256Of(notes));
    // It gets a copy of its own under the name alice gave, in a folder of the program's that only
    // bob may enter, readable by him alone.
    const QFileInfo handedOver(notesUrl.toLocalFile());
    EXPECT_EQ(handedOver.fileName(), QStringLiteral("notes.txt"));
    EXPECT_TRUE(handedOver.absoluteFilePath().startsWith(QDir(root.filePath(QStringLiteral("bob"))).canonicalPath() + QLatin1Char('/')))
        << handedOver.absoluteFilePath().toStdString();
    EXPECT_EQ(modeOf(handedOver.absoluteFilePath()), 0600);
    EXPECT_EQ(modeOf(handedOver.absolutePath()), 0700);
    // Opened again, the same copy is handed over.
    ASSERT_TRUE(bob.did(QStringLiteral("opened-urls clear=1")));
    const qsizetype again = bob.events().size();
    ASSERT_TRUE(bob.did(QStringLiteral("click notes.txt role=Button in=Messages")));
    ASSERT_FALSE(bob.seenFrom(again, PeerProcess::named(QStringLiteral("openUrl"))).isEmpty());
    ASSERT_TRUE(bob.did(QStringLiteral("opened-urls")));
    EXPECT_EQ(bob.lastAnswer().value(QStringLiteral("urls")).toArray(), urls);

    // The name that climbs out of its folder is suggested as its last part only: saved as the dialog
    // suggests, it lands in the downloads folder as "x", and nothing climbed out of it.
    ASSERT_TRUE(chooseOption(bob, QStringLiteral("../../x"), QStringLiteral("Save Media")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text x role=EditableText")));
    ASSERT_TRUE(bob.did(QStringLiteral("click Save role=Button")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Media saved successfully\"")));
    EXPECT_EQ(sha256Of(QDir(downloads).filePath(QStringLiteral("x"))), sha256Of(climbing));
    EXPECT_EQ(QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{QStringLiteral("x")});
    EXPECT_FALSE(QFile::exists(home.filePath(QStringLiteral("x"))));
    EXPECT_FALSE(QFile::exists(home.filePath(QStringLiteral("bob/x"))));

    EXPECT_EQ(bob.quit(60000), 0);
    EXPECT_EQ(phone->quit(), 0);
}

// Bob's home folder has a pictures folder but no documents or downloads folder. The attachment
// menu's dialogs start in the folder of their kind, or at home where there is none; "Save Media"
// shows a save dialog (its button "Save") that starts at home and saves there, and replaces a file
// that is there only when asked to.
TEST_F(AttachmentsScreenTest, TheFileDialogsStartInTheUsersFoldersAndTheSaveDialogSaves)
{
    QTemporaryDir folders;
    const QString home = folders.filePath(QStringLiteral("bob"));
    const QString config = folders.filePath(QStringLiteral("config"));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/Pictures")) && QDir().mkpath(config));
    for (const auto &[path, content] : {std::pair{home + QStringLiteral("/Pictures/holiday.png"), QByteArray("not really a picture")},
                                        std::pair{home + QStringLiteral("/at-home.txt"), QByteArray("at home\n")}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }
    std::unique_ptr<DriverProcess> bobWindow =
        window(QStringLiteral("bob"), {{"HOME", home.toUtf8()}, {"XDG_CONFIG_HOME", config.toUtf8()}});
    auto phone = std::make_unique<PeerProcess>(QStringLiteral("alice"), root.filePath(QStringLiteral("alice")), base);
    ASSERT_TRUE(bobWindow->launch() && phone->launch());
    DriverProcess &bob = *bobWindow;
    ASSERT_FALSE(phone->waitReady(120000).isEmpty()) << phone->output().right(2000).toStdString();
    phone->send(QStringLiteral("sign-in %1 %2").arg(email(QStringLiteral("alice")), quoted(kPassword)));
    signIn(bob);
    ASSERT_FALSE(HasFatalFailure());
    const QJsonObject signedIn = phone->waitFor(PeerProcess::named(QStringLiteral("signIn")), kCatchUpMs);
    ASSERT_TRUE(signedIn.value(QStringLiteral("ok")).toBool()) << compactJson(signedIn).toStdString();

    const QString notes = files.filePath(QStringLiteral("minutes.txt"));
    {
        QFile file(notes);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("minutes\n") == 8);
    }
    const QJsonObject made = phone->command(QStringLiteral("one-to-one %1").arg(id(QStringLiteral("bob"))), QStringLiteral("one-to-one"));
    ASSERT_TRUE(made.value(QStringLiteral("ok")).toBool()) << compactJson(made).toStdString();
    const QJsonObject sent =
        phone->command(QStringLiteral("send-file %1 %2").arg(made.value(QStringLiteral("conversationId")).toString(), quoted(notes)),
                       QStringLiteral("send-file"));
    ASSERT_TRUE(sent.value(QStringLiteral("ok")).toBool()) << compactJson(sent).toStdString();
    ASSERT_TRUE(bob.did(QStringLiteral("click \"Alice Attach, 1 unread\" role=ListItem timeout=%1").arg(kCatchUpMs)));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text minutes.txt role=Button in=Messages timeout=%1").arg(kCatchUpMs)));

    // "Image" lists the pictures folder; "Document", with no documents folder, the home folder.
    for (const auto &[option, shown, other] :
         {std::tuple{QStringLiteral("Image"), QStringLiteral("holiday.png"), QStringLiteral("at-home.txt")},
          std::tuple{QStringLiteral("Document"), QStringLiteral("at-home.txt"), QStringLiteral("holiday.png")}}) {
        ASSERT_TRUE(bob.did(QStringLiteral("click \"Add attachment\" role=Button")));
        ASSERT_TRUE(bob.did(QStringLiteral("click %1 role=MenuItem").arg(option)));
        EXPECT_TRUE(bob.did(QStringLiteral("wait-text %1 in=%2").arg(shown, option))) << option.toStdString();
        EXPECT_TRUE(bob.did(QStringLiteral("wait-text %1 in=%2 gone=1 timeout=1000").arg(other, option))) << option.toStdString();
        ASSERT_TRUE(bob.did(QStringLiteral("click Cancel role=Button in=%1").arg(option)));
        ASSERT_TRUE(bob.did(QStringLiteral("wait-text %1 gone=1").arg(shown)));
    }

    // The save dialog suggests the file's name at home (there is no downloads folder), says "Save"
    // and saves there.
    ASSERT_TRUE(chooseOption(bob, QStringLiteral("minutes.txt"), QStringLiteral("Save Media")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text minutes.txt role=EditableText")));
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text at-home.txt")));
    EXPECT_TRUE(bob.did(QStringLiteral("wait-text Open role=Button gone=1 timeout=1000")));
    ASSERT_TRUE(bob.did(QStringLiteral("click Save role=Button")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Media saved successfully\"")));
    const QString saved = home + QStringLiteral("/minutes.txt");
    EXPECT_EQ(sha256Of(saved), sha256Of(notes));

    // Saved again where a file of that name is now, it is replaced only when bob says so: "Cancel"
    // keeps the file as it is and says nothing, "Replace" writes the attachment over it.
    ASSERT_TRUE(bob.did(QStringLiteral("click Close role=Button in=\"Success: Media saved successfully\"")));
    ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Media saved successfully\" gone=1")));
    {
        QFile file(saved);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write("bob's own notes\n") == 16);
    }
    const QByteArray own = sha256Of(saved);
    for (const auto &[answer, expected] :
         {std::pair{QStringLiteral("Cancel"), own}, std::pair{QStringLiteral("Replace"), sha256Of(notes)}}) {
        ASSERT_TRUE(chooseOption(bob, QStringLiteral("minutes.txt"), QStringLiteral("Save Media")));
        ASSERT_TRUE(bob.did(QStringLiteral("wait-text minutes.txt role=EditableText")));
        ASSERT_TRUE(bob.did(QStringLiteral("click Save role=Button")));
        ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"minutes.txt already exists. Do you want to replace it?\"")))
            << answer.toStdString();
        EXPECT_EQ(sha256Of(saved), own) << "nothing is written while bob is asked";
        ASSERT_TRUE(bob.did(QStringLiteral("click %1 role=Button in=\"Replace File\"").arg(answer)));
        ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Replace File\" gone=1")));
        if (answer == QLatin1String("Replace"))
            ASSERT_TRUE(bob.did(QStringLiteral("wait-text \"Media saved successfully\"")));
        EXPECT_EQ(sha256Of(saved), expected) << answer.toStdString();
    }

    EXPECT_EQ(bob.quit(60000), 0);
    EXPECT_EQ(phone->quit(), 0);
}

} // namespace
} // namespace tolvic::test
