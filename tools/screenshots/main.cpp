// Renders every account screen, the messages screen (no conversations, the list with badges, an
// open conversation with every form of message, a screenful at a time, and its tray with one
// pending file of each kind), the contacts screen, the conversation dialogs
// (new conversation, group creation, group information), the settings screen and the update
// layers at 600x600 and 1280x720, light and dark, into the directory given as the first argument:
// each screen as it opens, with a request under way (busy), with an error toast, and a control
// with keyboard focus (a contact's row, a contact of the group being made, reached with the arrow keys
// below the fold, a settings entry and card). The open conversation
// also at the narrow two-pane widths 640, 700 and 760, with a draft, its earlier messages also at
// 640, and a one-to-one conversation (its header has the call buttons) at 640 and 700.
#include "backend/async/clock.h"
#include "backend/database/tables.h"
#include "backend/native/native_bridge.h"
#include "backend/server_exceptions.h"
#include "backend/service_endpoints.h"
#include "backend/repository/sync/network_listener_repository.h"
#include "backend/service_registry.h"
#include "ui/components/toast_host.h"
#include "ui/components/toasts.h"
#include "ui/account/forgot_password_view_model.h"
#include "ui/account/login_view_model.h"
#include "ui/conversation/conversation_messages_view_model.h"
#include "ui/messages/conversations_view_model.h"
#include "ui/routes/app_router.h"
#include "ui/screens.h"
#include "ui/update/update_view_model.h"
#include "screen_world.h"
#include "support/fake_http_server.h"
#include "support/run_task.h"
#include "ui_fakes.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPageSize>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// The screens follow the system's palette: a dark one, or the platform's own (light) one.
void useDarkPalette(bool dark)
{
    static const QPalette original = QGuiApplication::palette();
    QPalette palette = original;
    if (dark) {
        palette.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
        palette.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
    }
    QGuiApplication::setPalette(palette);
}

using namespace tolvic;

// The connectivity flag while there is no network (the messages screen's offline line).
class NoNetwork final : public NetworkListenerRepository {
public:
    QCoro::Task<> start() override { co_return; }
    void stop() override {}
    bool isNetworkAvailable() const override { return false; }
};

struct Updates : UpdateRepository {
    std::optional<UpdateInfo> next;
    QCoro::Task<std::optional<UpdateInfo>> checkForUpdate() override { return answer(next); }
    static QCoro::Task<std::optional<UpdateInfo>> answer(std::optional<UpdateInfo> info) { co_return info; }
};

void settle(int ms = 150)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

using Spec = test::ScreenWorld::SeededMessage;

QByteArray pngBytes(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A photo of colour swatches, larger than the list draws it.
QImage palettePicture()
{
    QImage image(720, 480, QImage::Format_RGB32);
    image.fill(QColor(0xF4, 0xF1, 0xEA));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor swatches[] = {QColor(0x2E, 0x71, 0xF2), QColor(0x1B, 0x4F, 0xB8), QColor(0x8E, 0xB4, 0xFF),
                               QColor(0xF2, 0xA9, 0x2E), QColor(0x3C, 0xB3, 0x71), QColor(0xE5, 0x48, 0x4D)};
    for (int i = 0; i < 6; ++i) {
        painter.setBrush(swatches[i]);
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(40 + (i % 3) * 220, 40 + (i / 3) * 210, 200, 190), 18, 18);
    }
    return image;
}

// A video's first frame, as the sender's program stores it beside the video.
QImage videoFrame()
{
    QImage image(400, 400, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 400);
    sky.setColorAt(0, QColor(0x1B, 0x2A, 0x4A));
    sky.setColorAt(1, QColor(0x5B, 0x7D, 0xB8));
    painter.fillRect(image.rect(), sky);
    painter.fillRect(QRect(60, 180, 280, 160), QColor(0xE8, 0xE4, 0xD8));
    painter.fillRect(QRect(90, 210, 100, 70), QColor(0x2E, 0x71, 0xF2));
    return image;
}

// Three seconds of a soft tone, 8 kHz mono 16-bit WAV.
QByteArray voiceNote()
{
    const int rate = 8000;
    const int samples = rate * 3;
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + samples * 2);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(samples * 2);
    for (int i = 0; i < samples; ++i)
        out << qint16(3000 * std::sin(2 * M_PI * 440 * i / rate));
    return data;
}

// A one-page PDF.
QByteArray reportPdf()
{
    QByteArray body = "%PDF-1.4\n";
    QList<int> offsets;
    const char *objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"};
    for (int i = 0; i < 3; ++i) {
        offsets.append(int(body.size()));
        body += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const int xref = int(body.size());
    body += "xref\n0 4\n0000000000 65535 f \n";
    for (int offset : offsets)
        body += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    body += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return body;
}

// One pending file of each kind for the tray above the composer, written into `dir`: a wide
// picture, a video (its thumbnail only; the tile draws that), a PDF, a voice recording and a text
// file.
QList<FileAttachment> trayFiles(const QDir &dir)
{
    const auto picture = [&dir](const QString &name, QSize size, QColor from, QColor to) {
        QImage image(size, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, size.width(), size.height());
        gradient.setColorAt(0, from);
        gradient.setColorAt(1, to);
        painter.fillRect(image.rect(), gradient);
        painter.end();
        const QString path = dir.filePath(name);
        image.save(path, "JPEG", 90);
        return path;
    };
    const QString photo = picture(QStringLiteral("sunset.jpg"), QSize(640, 360), QColor(0xF5, 0x9E, 0x42), QColor(0x7A, 0x2E, 0x8C));
    const QString videoThumb =
        picture(QStringLiteral("clip-thumb.jpg"), QSize(400, 300), QColor(0x1E, 0x5A, 0x78), QColor(0x8F, 0xD3, 0xE8));
    const QString pdf = dir.filePath(QStringLiteral("minutes.pdf"));
    {
        QPdfWriter writer(pdf);
        writer.setPageSize(QPageSize(QPageSize::A5));
        QPainter painter(&writer);
        QFont font = painter.font();
        font.setPointSize(28);
        painter.setFont(font);
        painter.drawText(QPointF(300, 700), QStringLiteral("Minutes"));
        font.setPointSize(12);
        painter.setFont(font);
        for (int line = 0; line < 12; ++line)
            painter.drawText(QPointF(300, 1100 + line * 260), QStringLiteral("%1. An item that was agreed on.").arg(line + 1));
    }
    const QString notes = dir.filePath(QStringLiteral("notes.txt"));
    if (QFile file(notes); file.open(QIODevice::WriteOnly))
        file.write("notes\n");
    return {
        FileAttachment{QStringLiteral("sunset.jpg"), photo, photo, FileAttachmentType::image},
        FileAttachment{QStringLiteral("clip.mp4"), dir.filePath(QStringLiteral("clip.mp4")), videoThumb, FileAttachmentType::video},
        FileAttachment{QStringLiteral("minutes.pdf"), pdf, std::nullopt, FileAttachmentType::document},
        FileAttachment{QStringLiteral("voice.m4a"), dir.filePath(QStringLiteral("voice.m4a")), std::nullopt, FileAttachmentType::audio},
        FileAttachment{QStringLiteral("notes.txt"), notes, std::nullopt, FileAttachmentType::document},
    };
}

// A map tile: land, a park and roads, the same for the same tile.
QByteArray mapTile(int z, int x, int y)
{
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(QColor(0xF2, 0xEF, 0xE9));
    QPainter painter(&image);
    const int seed = (z * 131 + x * 31 + y * 17) & 0xff;
    painter.fillRect(QRect(20 + seed % 80, 30 + seed % 60, 90, 70), QColor(0xC8, 0xE6, 0xC0));
    painter.setPen(QPen(Qt::white, 10));
    painter.drawLine(0, 60 + seed % 100, 256, 120 + seed % 90);
    painter.drawLine(80 + seed % 90, 0, 140 + seed % 70, 256);
    painter.setPen(QPen(QColor(0xFC, 0xD8, 0x8A), 6));
    painter.drawLine(0, 200 - seed % 50, 256, 180 - seed % 40);
    painter.end();
    return pngBytes(image);
}

// A signed-in user's conversations for the messages screen: unread badges, my sent and read
// messages, and one group conversation with every form of message a user can meet.
void populate(test::ScreenWorld &world)
{
    const QString me = test::ScreenWorld::kMe;
    const QDateTime now = world.clock.nowUtc().toLocalTime();
    const QDateTime yesterday = now.addDays(-1);
    const struct {
        const char *id;
        const char *first;
        const char *last;
    } users[] = {{"ann", "Ann", "Lee"},    {"bob", "Bob", "Brown"},   {"carol", "Carol", "Diaz"},
                 {"dan", "Dan", "Evans"},  {"eve", "Eve", "Fischer"}, {"emile", "Émile", "Roux"},
                 {"oyku", "Öykü", "Kaya"}, {"zoe", "Zoë", "Wright"},  {"sun", "🌞❤️‍🔥 Sunny", "Day"},
                 {"ben", "Ben", "Adler"}};
    for (const auto &u : users)
        world.addUser(QString::fromLatin1(u.id), QString::fromUtf8(u.first), QString::fromUtf8(u.last));
    world.addConversation(QStringLiteral("g-design"), ConversationType::group, QStringLiteral("Design team"),
                          {me, QStringLiteral("ann"), QStringLiteral("bob")}, yesterday);
    // I am the group's admin: its information offers the admin's actions and dialogs.
    world.rows(Query(QStringLiteral("UPDATE conversation_member SET status = 1 WHERE conversation_id = 'g-design' AND user_id = ?"), me));
    // Ann is an admin too: her row shows the badge beside "Remove admin" and "Remove".
    world.rows(Query(QStringLiteral("UPDATE conversation_member SET status = 1 WHERE conversation_id = 'g-design' AND user_id = 'ann'")));
    std::vector<Spec> specs;
    int n = 0;
    const auto add = [&](const QString &conversation, const QString &sender, const QDateTime &at, const QString &text) -> Spec & {
        Spec spec;
        spec.id = QStringLiteral("m%1").arg(++n);
        spec.conversationId = conversation;
        spec.senderId = sender;
        spec.createdAt = at;
        spec.text = text;
        specs.push_back(spec);
        return specs.back();
    };
    for (const char *id : {"bob", "carol", "dan", "eve"})
        world.addConversation(QStringLiteral("c-") + QString::fromLatin1(id), ConversationType::oneToOne, std::nullopt,
                              {me, QString::fromLatin1(id)}, yesterday);
    add(QStringLiteral("c-eve"), QStringLiteral("eve"), now.addSecs(-7200), QStringLiteral("See you tomorrow"));
    add(QStringLiteral("c-dan"), me, now.addSecs(-5400), QStringLiteral("Sent the draft")).recipients = {
        {QStringLiteral("dan"), MessageRecipientStatus::delivered}};
    add(QStringLiteral("c-carol"), me, now.addSecs(-3600), QStringLiteral("Thanks!")).recipients = {
        {QStringLiteral("carol"), MessageRecipientStatus::read}};
    for (int i = 0; i < 3; ++i)
        add(QStringLiteral("c-bob"), QStringLiteral("bob"), now.addSecs(-1800 + i * 60), QStringLiteral("Ping %1").arg(i + 1));
    for (int i = 0; i < 120; ++i)
        add(QStringLiteral("g-design"), i % 2 ? QStringLiteral("ann") : QStringLiteral("bob"), yesterday.addSecs(i * 30),
            QStringLiteral("Earlier note %1").arg(i + 1))
            .sentReadReceipt = true;
    world.markReadByMe(QStringLiteral("m1"));

    // The open conversation: yesterday and today, every form of message.
    add(QStringLiteral("g-design"), QStringLiteral("ann"), yesterday.addSecs(3600 * 4), QStringLiteral("Can we settle the colours today?"));
    add(QStringLiteral("g-design"), QStringLiteral("bob"), yesterday.addSecs(3600 * 4 + 60), QStringLiteral("gone")).deletedAt = yesterday;
    // Files as they arrive once downloaded (mine once uploaded), a place and a GIF.
    const auto attach = [&](const QString &sender, int secondsAgo, Spec::StoredAttachment file) -> Spec & {
        Spec &spec = add(QStringLiteral("g-design"), sender, now.addSecs(-secondsAgo), QString());
        spec.type = MessageType::attachment;
        spec.storedAttachment = std::move(file);
        return spec;
    };
    attach(QStringLiteral("ann"), 2700,
           {QStringLiteral("palette.png"), QStringLiteral("image/png"), true, pngBytes(palettePicture()),
            pngBytes(palettePicture().scaled(360, 240))});
    // Only the list's drawing reads the video: its first frame, never the file.
    attach(QStringLiteral("bob"), 2600,
           {QStringLiteral("walkthrough.mp4"), QStringLiteral("video/mp4"), true, QByteArray("video"), pngBytes(videoFrame())});
    attach(me, 2500, {QStringLiteral("voice-note.wav"), QStringLiteral("audio/wav"), true, voiceNote(), QByteArray()}).recipients = {
        {QStringLiteral("ann"), MessageRecipientStatus::read}, {QStringLiteral("bob"), MessageRecipientStatus::read}};
    attach(QStringLiteral("bob"), 2400,
           {QStringLiteral("meeting-notes.docx"), QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
            false, QByteArray("notes"), QByteArray()});
    add(QStringLiteral("g-design"), QStringLiteral("ann"), now.addSecs(-2300), QString()).type = MessageType::myLocation;
    const std::size_t place = specs.size() - 1;
    add(QStringLiteral("g-design"), QStringLiteral("bob"), now.addSecs(-2200), QString()).type = MessageType::giphy;
    const std::size_t gif = specs.size() - 1;
    attach(QStringLiteral("ann"), 2100,
           {QStringLiteral("badge.png"), QStringLiteral("image/png"), true, pngBytes(videoFrame()), QByteArray()})
        .channel = MessageChannel::tolvicOn;
    Spec &link = add(QStringLiteral("g-design"), QStringLiteral("ann"), now.addSecs(-1500),
                     QStringLiteral("@Mia the palette is on design.example.com/palette, have a look."));
    link.mentions = {{me, 0, 4}};
    add(QStringLiteral("g-design"), me, now.addSecs(-1400), QStringLiteral("Looks good to me. The blue works in both themes."))
        .recipients = {{QStringLiteral("ann"), MessageRecipientStatus::read}, {QStringLiteral("bob"), MessageRecipientStatus::delivered}};
    // The message that answers the palette (the quote's row is read back by id).
    Spec &reply = add(QStringLiteral("g-design"), QStringLiteral("bob"), now.addSecs(-1350),
                      QStringLiteral("Same for me, the darker blue for buttons."));
    reply.quoteUuid = specs[specs.size() - 3].id;
    add(QStringLiteral("g-design"), QStringLiteral("bob"), now.addSecs(-1300), QStringLiteral("burnt")).timedOutAt = now;
    add(QStringLiteral("g-design"), QStringLiteral("bob"), now.addSecs(-1200), QStringLiteral("private")).burnDuration = 30000;
    Spec &opened = add(QStringLiteral("g-design"), QStringLiteral("ann"), now.addSecs(-1100), QStringLiteral("The code is 4711."));
    opened.burnDuration = 300000;
    opened.burnAt = now.addSecs(299).toUTC();
    // Read once, opened: it burns when the conversation is left.
    Spec &once = add(QStringLiteral("g-design"), QStringLiteral("bob"), now.addSecs(-1050), QStringLiteral("Door code for Friday: 2580"));
    once.burnDuration = 0;
    once.burnAt = now.addSecs(-30).toUTC();
    Spec &secret = add(QStringLiteral("g-design"), QStringLiteral("ann"), now.addSecs(-1000), QStringLiteral("Face-verified details"));
    secret.channel = MessageChannel::tolvicOn;
    // Emoji (a joined one, a skin tone, a flag) and a long text dense with them, laid out in steps.
    add(QStringLiteral("g-design"), QStringLiteral("ann"), now.addSecs(-900),
        QStringLiteral("Party on Friday \u2764\ufe0f\u200d\U0001f525 \U0001f44d\U0001f3fd \U0001f1e9\U0001f1ea \U0001f389"));
    QString minutes;
    for (int i = 0; minutes.size() < 6000; ++i) {
        minutes +=
            QStringLiteral(
                "Point %1 of the minutes, agreed by everyone \U0001f600 and noted for the next review \u2764\ufe0f\u200d\U0001f525. ")
                .arg(i + 1);
        if (i % 6 == 5)
            minutes += QChar(u'\n');
    }
    add(QStringLiteral("g-design"), QStringLiteral("bob"), now.addSecs(-800), minutes);
    Spec &pending = add(QStringLiteral("g-design"), me, now.addSecs(-60), QStringLiteral("On my way, with the printouts."));
    pending.withGeofence = true;
    pending.recipients = {{QStringLiteral("ann"), MessageRecipientStatus::idle}};
    // Group notices, a call record and a save request for my locked file (the specs are read back
    // by index: the vector grows as they are added).
    add(QStringLiteral("g-design"), QStringLiteral("ann"), now.addSecs(-50), QString()).type = MessageType::system;
    const std::size_t added = specs.size() - 1;
    add(QStringLiteral("g-design"), me, now.addSecs(-40), QString()).type = MessageType::call;
    const std::size_t call = specs.size() - 1;
    specs[call].recipients = {{QStringLiteral("ann"), MessageRecipientStatus::read}, {QStringLiteral("bob"), MessageRecipientStatus::read}};
    add(QStringLiteral("g-design"), me, now.addSecs(-30), QString()).type = MessageType::attachment;
    const std::size_t file = specs.size() - 1;
    // My locked PDF, uploaded: Bob asks to save it below.
    specs[file].storedAttachment =
        Spec::StoredAttachment{QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), true, reportPdf(), QByteArray()};
    specs[file].recipients = {{QStringLiteral("ann"), MessageRecipientStatus::delivered},
                              {QStringLiteral("bob"), MessageRecipientStatus::delivered}};
    add(QStringLiteral("g-design"), QStringLiteral("bob"), now.addSecs(-20), QString()).type = MessageType::request;
    const std::size_t ask = specs.size() - 1;
    // Two conversations whose newest message is a long text: 60 KB of plain lines after a few short
    // messages, and 1 MB dense with emoji.
    world.addConversation(QStringLiteral("c-long"), ConversationType::oneToOne, std::nullopt, {me, QStringLiteral("zoe")}, yesterday);
    world.addConversation(QStringLiteral("c-huge"), ConversationType::oneToOne, std::nullopt, {me, QStringLiteral("ben")}, yesterday);
    for (int i = 0; i < 6; ++i)
        add(QStringLiteral("c-long"), i % 2 ? me : QStringLiteral("zoe"), now.addSecs(-4000 + i * 60),
            QStringLiteral("Short note %1 before the report").arg(i + 1));
    QString report;
    for (int line = 1; report.size() < 60 * 1024; ++line)
        report += QStringLiteral("Line %1 of the quarterly report: figures, remarks and the next steps for the team.\n").arg(line);
    add(QStringLiteral("c-long"), QStringLiteral("zoe"), now.addSecs(-3000), report);
    add(QStringLiteral("c-huge"), QStringLiteral("ben"), now.addSecs(-4100), QStringLiteral("The full chat log follows"));
    QString log;
    for (int i = 0; log.size() < 1024 * 1024; ++i) {
        log += QStringLiteral("Entry %1 \U0001f600 noted \u2764\ufe0f\u200d\U0001f525 and \U0001f44d\U0001f3fd agreed. ").arg(i + 1);
        if (i % 5 == 4)
            log += QChar(u'\n');
    }
    add(QStringLiteral("c-huge"), QStringLiteral("ben"), now.addSecs(-3100), log);
    world.addMessages(specs);
    test::runSync(world.session.database->insert(SystemMessagesCompanion::insert(
        specs[added].id, QString(), QStringLiteral("bob"), QStringLiteral("g-design"), SystemMessageType::adminAddedUser)));
    CallHistoryMessagesCompanion callRow = CallHistoryMessagesCompanion::insert(specs[call].id, 65000, true);
    callRow.reason = QStringLiteral("completed");
    test::runSync(world.session.database->insert(callRow));
    test::runSync(world.session.database->insert(MyLocationMessagesCompanion::insert(specs[place].id, 52.5163, 13.3777)));
    test::runSync(world.session.database->insert(GiphyMessagesCompanion::insert(specs[gif].id, QStringLiteral("tolvicWave02"))));
    test::runSync(
        world.session.database->insert(RequestMessagesCompanion::insert(specs[ask].id, RequestMessageType::requestToSave, specs[file].id)));
}

void runCheck(UpdateViewModel &model)
{
    auto task = model.checkForUpdate();
    settle(50);
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    QDir().mkpath(outDir);

    // The native library, as the program starts it: voice notes read their length through it.
    test::runSync(NativeBridge::init());
    // A signed-in user's database, empty at first (the registry starts from it).
    test::ScreenWorld world;
    auto auth = std::make_shared<test::FakeAuthRepository>();
    auto updates = std::make_shared<Updates>();
    ManualClock clock;
    auto &registry = ServiceRegistry::instance();
    registry.put<AuthRepository>(auth);
    auto updateViewModel = std::make_shared<UpdateViewModel>(
        updates, clock, UpdateViewModel::DismissedVersionStore{[] { return std::optional<QString>(); }, [](QString) {}});
    registry.put<UpdateViewModel>(updateViewModel);

    // The map tiles and the GIF, served here as the configured services would.
    test::FakeHttpServer media;
    QByteArray gifBytes;
    if (QFile gifFile(QStringLiteral(TOLVIC_SOURCE_DIR "/testing/server/fixtures/gifs/tolvicWave02.gif"));
        gifFile.open(QIODevice::ReadOnly))
        gifBytes = gifFile.readAll();
    media.setHandler([&gifBytes](const test::FakeHttpServer::Request &request) {
        static const QRegularExpression tile(QStringLiteral("^/tiles/(\\d+)/(\\d+)/(\\d+)\\.png$"));
        const QString path = QString::fromUtf8(request.path);
        test::FakeHttpServer::Response response;
        if (const auto m = tile.match(path); m.hasMatch()) {
            response.body = mapTile(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
            response.headers = {{"Content-Type", "image/png"}};
        } else if (path == QStringLiteral("/gifs/media/tolvicWave02/giphy.gif")) {
            response.body = gifBytes;
            response.headers = {{"Content-Type", "image/gif"}};
        } else {
            response.status = 404;
        }
        return response;
    });
    ServiceEndpoints endpoints;
    endpoints.mapTileBaseUrl = media.url(QStringLiteral("/tiles")).toString();
    endpoints.gifMediaBaseUrl = media.url(QStringLiteral("/gifs")).toString();
    registry.put<ServiceEndpoints>(std::make_shared<ServiceEndpoints>(endpoints));

    RootView view = startRootView(AppRoute::login, true);
    if (!view.window)
        return 1;
    auto *toasts = view.window->findChild<ToastHost *>();
    if (!toasts)
        return 1;
    // Toasts stay until cleared: the shots are slower than their usual time.
    toasts->setAutoCloseMs(10 * 60 * 1000);
    auto clearToasts = [&] {
        while (toasts->rowCount() > 0)
            toasts->dismiss(toasts->data(toasts->index(0), ToastHost::IdRole).toInt());
    };
    auto findItem = [&](const char *name) -> QQuickItem * {
        const QString wanted = QString::fromLatin1(name);
        QList<QQuickItem *> pending{view.window->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            if (item->objectName() == wanted && item->isVisible())
                return item;
            pending += item->childItems();
        }
        std::fprintf(stderr, "no item %s\n", name);
        return nullptr;
    };
    // As the keyboard would: the focus ring shows.
    auto focusItem = [&](const char *name) {
        if (QQuickItem *item = findItem(name))
            item->forceActiveFocus(Qt::TabFocusReason);
    };
    // What a user typed shows in the field; the view model hears it as well.
    auto fillIn = [&](const char *name, const QString &text) {
        if (QQuickItem *item = findItem(name))
            item->setProperty("text", text);
    };
    // Keys as the keyboard sends them to the item holding the focus.
    auto pressKey = [&](Qt::Key key, int times) {
        for (int i = 0; i < times; ++i) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
            QGuiApplication::sendEvent(view.window, &press);
            QGuiApplication::sendEvent(view.window, &release);
        }
    };
    auto clickItem = [&](const char *name) {
        if (QQuickItem *item = findItem(name))
            QMetaObject::invokeMethod(item, "clicked");
    };
    // Closes every open dialog and menu.
    auto closePopups = [&] {
        // Also those of list rows, whose items the window does not own.
        QList<QObject *> owners{view.window};
        QList<QQuickItem *> items{view.window->contentItem()};
        while (!items.isEmpty()) {
            QQuickItem *item = items.takeFirst();
            owners.append(item);
            items += item->childItems();
        }
        for (QObject *owner : owners) {
            for (QObject *popup : owner->findChildren<QObject *>()) {
                if (popup->inherits("QQuickPopup") && popup->property("opened").toBool())
                    QMetaObject::invokeMethod(popup, "close");
            }
        }
    };
    int written = 0;
    for (bool dark : {false, true}) {
        useDarkPalette(dark);
        for (QSize size : {QSize(600, 600), QSize(1280, 720)}) {
            view.window->resize(size);
            auto shoot = [&](const char *name) {
                settle();
                const QImage image = view.window->grabWindow();
                const QString file = QStringLiteral("%1/%2-%3x%4-%5.png")
                                         .arg(outDir, QString::fromLatin1(name))
                                         .arg(size.width())
                                         .arg(size.height())
                                         .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
                if (image.save(file))
                    ++written;
                else
                    std::fprintf(stderr, "could not write %s\n", qPrintable(file));
            };
            auto &router = *view.router;
            clearToasts();
            router.replaceAll(QStringLiteral("/login"));
            shoot("login");
            auto *login = qobject_cast<LoginViewModel *>(router.viewModelAt(0));
            fillIn("emailField", QStringLiteral("alice@demo"));
            login->emailUpdated(QStringLiteral("alice@demo"));
            fillIn("passwordField", QStringLiteral("abc"));
            login->passwordUpdated(QStringLiteral("abc"));
            login->loginButtonClicked();
            shoot("login-errors");
            auth->failure = std::make_exception_ptr(GraphQLException(QStringLiteral("Invalid email or password <b>not bold</b>")));
            fillIn("emailField", QStringLiteral("alice@demo.tolvic.test"));
            login->emailUpdated(QStringLiteral("alice@demo.tolvic.test"));
            fillIn("passwordField", QStringLiteral("Secret#12"));
            login->passwordUpdated(QStringLiteral("Secret#12"));
            focusItem("loginButton");
            shoot("login-focus");
            // A sign-in under way, then its failure, twice: one toast.
            auth->gate.close();
            login->loginButtonClicked();
            shoot("login-busy");
            auth->gate.open();
            login->loginButtonClicked();
            shoot("login-error-toast");
            clearToasts();

            router.open(QStringLiteral("/forgotPasswordEmail"));
            shoot("forgot-password-email");
            auto *reset = qobject_cast<ForgotPasswordViewModel *>(router.viewModelAt(1));
            fillIn("emailField", QStringLiteral("alice@demo.tolvic.test"));
            reset->emailUpdated(QStringLiteral("alice@demo.tolvic.test"));
            auth->failure = std::make_exception_ptr(NetworkException(QStringLiteral("Unable to connect to the network")));
            auth->gate.close();
            reset->sendResetCodeClicked();
            shoot("forgot-password-email-busy");
            auth->gate.open();
            shoot("forgot-password-email-error-toast");
            clearToasts();
            auth->failure = nullptr;
            router.open(QStringLiteral("/forgotPasswordPasswords"),
                        QVariantMap{{QStringLiteral("email"), QStringLiteral("alice@demo.tolvic.test")}});
            shoot("forgot-password-new-password");
            router.open(QStringLiteral("/forgotPasswordCode"),
                        QVariantMap{{QStringLiteral("email"), QStringLiteral("alice@demo.tolvic.test")},
                                    {QStringLiteral("newPassword"), QStringLiteral("Secret#12")}});
            fillIn("codeField", QStringLiteral("1234"));
            shoot("forgot-password-code");
            // "Resend Email" under way, then refused.
            auth->failure = std::make_exception_ptr(std::runtime_error("Forgot password request not successful!"));
            auth->gate.close();
            clickItem("resendButton");
            shoot("forgot-password-code-busy");
            auth->gate.open();
            shoot("forgot-password-code-error-toast");
            clearToasts();
            auth->failure = nullptr;

            router.replaceAll(QStringLiteral("/messages"));
            shoot("messages-empty");
            showErrorToast(QStringLiteral("Something went wrong"));
            focusItem("navItem1");
            shoot("messages-error-toast");
            clearToasts();
            // The dialog is offered once per version and process: each size and scheme has its own.
            updates->next = UpdateInfo{QStringLiteral("1.0.0"), QStringLiteral("1.2.%1").arg(written), false};
            runCheck(*updateViewModel);
            shoot("update-dialog");
            if (auto *dialog = view.window->findChild<QObject *>(QStringLiteral("updateDialog")))
                QMetaObject::invokeMethod(dialog, "close");
            updates->next = UpdateInfo{QStringLiteral("1.0.0"), QStringLiteral("2.0.0"), true};
            runCheck(*updateViewModel);
            shoot("forced-update");
            updates->next = std::nullopt;
            runCheck(*updateViewModel);
        }
    }
    populate(world);
    QTemporaryDir trayDir;
    const QList<FileAttachment> pending = trayFiles(QDir(trayDir.path()));
    // The conversation's view model, from the pane that holds `item`.
    const auto modelOf = [](QQuickItem *item) -> ConversationMessagesViewModel * {
        for (; item; item = item->parentItem()) {
            if (auto *model = qobject_cast<ConversationMessagesViewModel *>(item->property("viewModel").value<QObject *>()))
                return model;
        }
        return nullptr;
    };
    const auto conversationOf = [&](QQuickItem *item) -> ConversationMessagesViewModel * {
        ConversationMessagesViewModel *model = modelOf(item);
        if (model == nullptr)
            std::fprintf(stderr, "no conversation view model\n");
        return model;
    };
    // A user with a registered face: the settings screen is only for them.
    {
        std::function<std::int64_t(SqlExecutor &)> body = [](SqlExecutor &ex) {
            return ex.execute(Query(QStringLiteral("UPDATE \"user\" SET \"face_data\" = ? WHERE \"id\" = ?"),
                                    {QStringLiteral("FACE"), test::ScreenWorld::kMe}));
        };
        test::runSync(world.session.database->transaction(body));
    }
    for (bool dark : {false, true}) {
        useDarkPalette(dark);
        for (QSize size : {QSize(600, 600), QSize(1280, 720)}) {
            view.window->resize(size);
            // Named after the window's size at the shot.
            auto shootAt = [&](const char *name, QSize shotSize) {
                settle(900);
                const QImage image = view.window->grabWindow();
                const QString file = QStringLiteral("%1/%2-%3x%4-%5.png")
                                         .arg(outDir, QString::fromLatin1(name))
                                         .arg(shotSize.width())
                                         .arg(shotSize.height())
                                         .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
                if (image.save(file))
                    ++written;
                else
                    std::fprintf(stderr, "could not write %s\n", qPrintable(file));
            };
            auto shoot = [&](const char *name) { shootAt(name, size); };
            // Every size and scheme as the first visit: leaving the conversation burnt the opened
            // read-once message.
            world.rows(Query(QStringLiteral("UPDATE message SET timed_out_at = NULL WHERE burn_duration = 0 AND burn_at IS NOT NULL")));
            view.router->replaceAll(QStringLiteral("/messages"));
            shoot("messages-list");
            auto *screen = qobject_cast<ConversationsViewModel *>(view.router->viewModelAt(0));
            if (screen)
                screen->selectConversation(QStringLiteral("g-design"));
            shoot("messages-conversation");
            // The narrow two-pane widths, a draft in the field.
            if (size.width() > 600) {
                fillIn("composerField", QStringLiteral("Let's meet after lunch at the usual place"));
                for (int width : {640, 700, 760}) {
                    view.window->resize(QSize(width, size.height()));
                    shootAt("messages-conversation", QSize(width, size.height()));
                }
                fillIn("composerField", QString());
                // A one-to-one conversation's header, with its two call buttons.
                if (screen) {
                    screen->selectConversation(QStringLiteral("c-bob"));
                    for (int width : {640, 700}) {
                        view.window->resize(QSize(width, size.height()));
                        shootAt("messages-direct", QSize(width, size.height()));
                    }
                    screen->selectConversation(QStringLiteral("g-design"));
                }
                view.window->resize(size);
            }
            // The same with no network: the line above both panes.
            {
                auto noNetwork = std::make_shared<NoNetwork>();
                ServiceRegistry::instance().put<NetworkListenerRepository>(noNetwork);
                view.router->replaceAll(QStringLiteral("/messages"));
                screen = qobject_cast<ConversationsViewModel *>(view.router->viewModelAt(0));
                if (screen)
                    screen->selectConversation(QStringLiteral("g-design"));
                // The pane made afresh: shot once it has loaded (its composer is there).
                for (int attempt = 0; attempt < 20 && modelOf(findItem("composerRow")) == nullptr; ++attempt)
                    settle(200);
                shoot("messages-offline");
                ServiceRegistry::instance().remove<NetworkListenerRepository>();
                view.router->replaceAll(QStringLiteral("/messages"));
                screen = qobject_cast<ConversationsViewModel *>(view.router->viewModelAt(0));
                if (screen)
                    screen->selectConversation(QStringLiteral("g-design"));
            }
            // The tray above the composer with one pending file of each kind.
            // The pane may still be loading its composer when the first shot of a size is taken.
            for (int attempt = 0; attempt < 20 && modelOf(findItem("composerRow")) == nullptr; ++attempt)
                settle(200);
            if (ConversationMessagesViewModel *conversation = conversationOf(findItem("composerRow"))) {
                conversation->add(conversation_messages_event::addAttachments{pending});
                shoot("messages-attachment-tray");
                for (const FileAttachment &attachment : pending)
                    conversation->add(conversation_messages_event::removeAttachment{attachment});
                settle(300);
            }
            // The earlier messages, a screenful at a time (the newest at the bottom); in the
            // two-pane form also in the narrow pane of a window 640 wide.
            if (QQuickItem *list = findItem("messageList")) {
                std::vector<QSize> shotSizes{size};
                if (size.width() > 600)
                    shotSizes.emplace_back(640, size.height());
                for (QSize shotSize : shotSizes) {
                    view.window->resize(shotSize);
                    settle(300);
                    for (const char *name : {"messages-conversation-up1", "messages-conversation-up2", "messages-conversation-up3",
                                             "messages-conversation-up4", "messages-conversation-up5"}) {
                        // As after the reader's own scrolling: the list no longer keeps to its newest end.
                        const qreal target = list->property("contentY").toReal() - list->height() * 0.8;
                        for (int attempt = 0; attempt < 3 && std::abs(list->property("contentY").toReal() - target) > 1; ++attempt) {
                            list->parentItem()->setProperty("restsAtNewestEnd", false);
                            list->setProperty("contentY", target);
                            settle(300);
                        }
                        shootAt(name, shotSize);
                    }
                    list->parentItem()->setProperty("restsAtNewestEnd", true);
                    // Back to the newest message (the list's first row, at its bottom).
                    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
                    settle(300);
                }
                view.window->resize(size);
                settle(300);
            }
            // A long newest message as the conversation opens, a screenful up inside it, and its
            // end again.
            if (screen) {
                for (const auto &[conversation, name] :
                     {std::pair{"c-long", "messages-long-60k"}, std::pair{"c-huge", "messages-long-1mb"}}) {
                    screen->selectConversation(QString::fromLatin1(conversation));
                    settle(1500);
                    shoot(name);
                    if (QQuickItem *list = findItem("messageList")) {
                        const QByteArray up = QByteArray(name) + "-up";
                        list->parentItem()->setProperty("restsAtNewestEnd", false);
                        list->setProperty("contentY", list->property("contentY").toReal() - list->height() * 0.8);
                        shoot(up.constData());
                        list->parentItem()->setProperty("restsAtNewestEnd", true);
                        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
                    }
                }
                screen->selectConversation(QStringLiteral("g-design"));
                for (int attempt = 0; attempt < 20 && modelOf(findItem("composerRow")) == nullptr; ++attempt)
                    settle(200);
                settle(600);
            }
            // A message's options, as a right click on my locked file opens them.
            if (QQuickItem *file = findItem("attachmentDocument")) {
                const QPointF at = file->mapToScene(QPointF(file->width() / 2, file->height() / 2));
                for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                    QMouseEvent event(type, at, at, view.window->mapToGlobal(at), Qt::RightButton,
                                      type == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton, Qt::NoModifier);
                    QCoreApplication::sendEvent(view.window, &event);
                }
                shoot("message-options");
                closePopups();
            }
            // The group's options, then its information.
            clickItem("conversationOptionsButton");
            shoot("conversation-options");
            // "Group Info" chosen as a click would: the menu closes, the dialog opens.
            clickItem("conversationOption1");
            shoot("group-info");
            // The admin's dialogs over it, one after the other.
            clickItem("editGroupButton");
            shoot("group-edit");
            clickItem("editCancelButton");
            clickItem("removeMemberButton");
            shoot("group-remove-member");
            clickItem("removeCancelButton");
            clickItem("addMembersButton");
            shoot("group-add-members");
            closePopups();
            if (screen)
                screen->unselectConversation();
            clickItem("newConversationButton");
            shoot("new-conversation");
            clickItem("createGroupButton");
            fillIn("groupNameField", QStringLiteral("Launch crew"));
            shoot("create-group");
            // The arrow keys from the first contact on to the seventh, below the fold at 1280x720.
            focusItem("userTile");
            pressKey(Qt::Key_Down, 6);
            shoot("create-group-focus");
            closePopups();

            view.router->replaceAll(QStringLiteral("/contacts"));
            shoot("contacts");
            fillIn("contactSearchField", QStringLiteral("o"));
            if (QObject *contacts = view.router->viewModelAt(0))
                QMetaObject::invokeMethod(contacts, "searchQueryUpdated", Q_ARG(QString, QStringLiteral("o")));
            shoot("contacts-search");
            // A contact's row with the keyboard focus (Return or Space presses its "Message").
            focusItem("userTile");
            shoot("contacts-focus");

            view.router->replaceAll(QStringLiteral("/settings"));
            shoot("settings");
            // The entries and the cards with the keyboard focus (the small window opens on View
            // Profile: back to the entries first).
            if (size.width() <= 600)
                clickItem("backButton");
            focusItem("settingsEntry_My Account");
            shoot("settings-focus");
            clickItem("settingsEntry_My Account");
            focusItem("emailCard");
            shoot("settings-my-account-focus");
        }
    }
    std::printf("%d screenshots in %s\n", written, qPrintable(outDir));
    view.engine.reset();
    return written > 0 ? 0 : 1;
}
