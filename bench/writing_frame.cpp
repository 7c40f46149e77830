// Writing in the conversation pane, in its real window (the root view on "/messages", a
// signed-in user's database in a temporary directory), under Xvfb. One measurement per run,
// chosen by the first argument; bench/writing_frame.sh runs them and prints the ratios.
//
//   keystroke empty|draft   milliseconds from one key typed into the composer to the first frame
//                           after the field holds it (median of 40): with an empty draft, or with
//                           a draft of 10,000 characters holding 20 mentions (pasted text and
//                           mentions completed with Tab, as a user makes them); also the part of
//                           it spent handling the key event itself
//   paste word|prose        milliseconds from Ctrl+V of a megabyte into the empty composer to the
//                           first frame after the field holds it (one run, one paste): a single
//                           unbroken word, or prose with spaces and line breaks; also the part
//                           spent handling the key event, and one keystroke typed after it
//   send <messages>         a conversation of that many messages: from Enter on a one-line draft
//                           to the first frame that shows my own bubble (median of 20). The
//                           repository writes my own copy as the real one does (the message and
//                           its text in one transaction, the conversation touched); what would go
//                           to the server is left out
#include "backend/service_registry.h"
#include "screen_world.h"
#include "screen_probe.h"
#include "support/run_task.h"
#include "ui/messages/conversations_view_model.h"
#include "ui/conversation/message_list_view_model.h"
#include "ui/routes/app_router.h"
#include "ui/screens.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace tolvic;
using Seeded = test::ScreenWorld::SeededMessage;

const QString kChat = QStringLiteral("g-chat");

using screen_probe::allItems;
using screen_probe::click;
using screen_probe::findItem;
using screen_probe::median;
using screen_probe::named;
using screen_probe::settle;

void waitFor(const std::function<bool()> &done, const char *what, int timeoutMs = 120000)
{
    if (!test::processEventsUntil(done, timeoutMs)) {
        std::fprintf(stderr, "timed out: %s\n", what);
        std::exit(2);
    }
}

// Runs the event loop until a frame is swapped after `ready` first holds.
void waitForFrameShowing(QQuickWindow *window, const std::function<bool()> &ready)
{
    struct State {
        bool armed = false;
        bool shown = false;
    };
    auto state = std::make_shared<State>();
    const auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [state] {
        if (state->armed)
            state->shown = true;
    });
    waitFor(
        [&] {
            if (!state->armed && ready()) {
                state->armed = true;
                window->requestUpdate();
            }
            return state->shown;
        },
        "a frame");
    QObject::disconnect(connection);
}

void key(QQuickWindow *window, int code, const QString &text = QString(), Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent press(QEvent::KeyPress, code, modifiers, text);
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, code, modifiers, text);
    QCoreApplication::sendEvent(window, &release);
}

void type(QQuickWindow *window, const QString &text)
{
    for (QChar c : text)
        key(window, c.isLetter() ? Qt::Key_A + (c.toUpper().unicode() - 'A') : int(c.unicode()), QString(c));
}

// The message repository of the run: my own copy written as the real repository writes it.
class OwnCopyRepository : public test::RecordingMessageRepository {
public:
    OwnCopyRepository(UserSession session, Clock &clock)
        : RecordingMessageRepository(session, clock)
        , m_database(session.database)
        , m_clock(clock)
    {
    }

    QCoro::Task<> sendTextMessage(QString conversationId, TextPayload payload, std::optional<BurnDuration>, MessageChannel channel,
                                  std::optional<PayloadGeofence>, std::optional<QString>) override
    {
        const QString id = QStringLiteral("own%1").arg(++m_sent);
        lastId = id;
        const Timestamp at = Timestamp::fromMillisecondsSinceEpoch(m_clock.nowUtc().toMSecsSinceEpoch() + m_sent * 1000);
        const QString me = test::ScreenWorld::kMe;
        std::shared_ptr<Database> database = m_database;
        co_await database->transaction([=](SqlExecutor &ex) {
            MessagesCompanion row =
                MessagesCompanion::insert(id, me, QStringLiteral("my-device"), conversationId, false, channel, MessageType::text);
            row.createdAt = at;
            row.updatedAt = at;
            ex.insert(row);
            ex.insert(TextMessagesCompanion::insert(id, payload.text));
            ConversationsCompanion touched;
            touched.updatedAt = at;
            ex.update(touched, Query(QStringLiteral("id = ?"), conversationId));
        });
    }

    QString lastId;

private:
    std::shared_ptr<Database> m_database;
    Clock &m_clock;
    int m_sent = 0;
};

struct Pane {
    RootView view;
    QQuickWindow *window = nullptr;
    QQuickItem *field = nullptr;
};

// A group of me and Ann with `count` messages, opened in the window with the composer focused.
Pane openPane(test::ScreenWorld &world, int count)
{
    const QString me = test::ScreenWorld::kMe;
    world.addUser(QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("Lee"));
    const QDateTime now = world.clock.nowUtc();
    world.addConversation(kChat, ConversationType::group, QStringLiteral("Chat"), {me, QStringLiteral("ann")}, now.addDays(-400));
    std::vector<Seeded> seededMessages;
    seededMessages.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        Seeded seeded;
        seeded.id = QStringLiteral("b%1").arg(i);
        seeded.conversationId = kChat;
        seeded.senderId = i % 3 == 0 ? me : QStringLiteral("ann");
        seeded.createdAt = now.addSecs(-60 - qint64(count - i) * 120);
        seeded.text =
            QStringLiteral("Message number %1 of the long conversation, long enough to wrap now and then in a narrow pane").arg(i);
        seeded.sentReadReceipt = true;
        seededMessages.push_back(seeded);
    }
    world.addMessages(seededMessages);

    Pane pane;
    // The user of the run has no face enrolled: the enrolment gate would cover the pane.
    pane.view = startRootView(AppRoute::messages, true, false);
    if (!pane.view.window)
        std::exit(1);
    pane.window = pane.view.window;
    pane.window->resize(1280, 720);
    QQuickItem *tile = nullptr;
    waitFor(
        [&] {
            tile = findItem(pane.window, [](QQuickItem *item) {
                return item->objectName() == QLatin1String("conversationTile") && item->property("conversationId").toString() == kChat;
            });
            return tile != nullptr;
        },
        "the tile");
    settle(300);
    click(pane.window, tile);
    waitFor([&] { return (pane.field = named(pane.window, QStringLiteral("composerField"))) != nullptr; }, "the composer");
    pane.window->requestActivate();
    pane.field->forceActiveFocus();
    waitFor([&] { return pane.field->hasActiveFocus(); }, "the focus");
    settle(500);
    return pane;
}

QString fieldText(const Pane &pane)
{
    return pane.field->property("text").toString();
}

int runKeystroke(bool draft)
{
    test::ScreenWorld world;
    Pane pane = openPane(world, 100);
    if (draft) {
        // Pasted prose with a mention completed after each piece, as a user writes it.
        QString piece;
        while (piece.size() < 480)
            piece += QStringLiteral("Lorem ipsum dolor sit amet, consectetur adipiscing elit. ");
        piece.truncate(480);
        for (int mention = 0; mention < 20; ++mention) {
            QGuiApplication::clipboard()->setText(piece);
            key(pane.window, Qt::Key_V, QString(), Qt::ControlModifier);
            type(pane.window, QStringLiteral(" @An"));
            waitFor([&] { return named(pane.window, QStringLiteral("mentionOverlay")) != nullptr; }, "the mention overlay");
            key(pane.window, Qt::Key_Tab);
            waitFor([&] { return fieldText(pane).count(QStringLiteral("@Ann Lee ")) == mention + 1; }, "the mention");
        }
        QGuiApplication::clipboard()->setText(piece.left(std::max<qsizetype>(0, 10000 - fieldText(pane).size())));
        key(pane.window, Qt::Key_V, QString(), Qt::ControlModifier);
        waitFor([&] { return fieldText(pane).size() >= 10000; }, "the draft");
        settle(500);
    }
    std::printf("draft_chars %lld\nmentions %lld\n", static_cast<long long>(fieldText(pane).size()),
                static_cast<long long>(fieldText(pane).count(QStringLiteral("@Ann Lee "))));
    std::vector<double> keystrokes;
    // The part of it spent handling the key itself: the text change, the layout of the edited
    // paragraph, the composer's mention tracking and drawing.
    std::vector<double> handled;
    for (int round = 0; round < 41; ++round) {
        const qsizetype before = fieldText(pane).size();
        QElapsedTimer timer;
        timer.start();
        key(pane.window, Qt::Key_X, QStringLiteral("x"));
        const double keyHandled = double(timer.nsecsElapsed()) / 1e6;
        waitForFrameShowing(pane.window, [&] { return fieldText(pane).size() == before + 1; });
        if (round > 0) {
            keystrokes.push_back(double(timer.nsecsElapsed()) / 1e6);
            handled.push_back(keyHandled);
        }
        settle(50);
    }
    std::printf("keystroke_ms %.2f\n", median(keystrokes));
    std::printf("key_handled_ms %.2f\n", median(handled));
    pane.view.engine.reset();
    return 0;
}

int runPaste(bool word)
{
    test::ScreenWorld world;
    Pane pane = openPane(world, 100);
    QString text;
    if (word) {
        text = QString(1 << 20, QLatin1Char('a'));
    } else {
        while (text.size() < (1 << 20))
            text += QStringLiteral("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\n");
        text.truncate(1 << 20);
    }
    QGuiApplication::clipboard()->setText(text);
    settle(200);
    QElapsedTimer timer;
    timer.start();
    key(pane.window, Qt::Key_V, QString(), Qt::ControlModifier);
    const double handled = double(timer.nsecsElapsed()) / 1e6;
    waitForFrameShowing(pane.window, [&] { return fieldText(pane).size() == text.size(); });
    const double shown = double(timer.nsecsElapsed()) / 1e6;
    settle(200);
    timer.restart();
    key(pane.window, Qt::Key_X, QStringLiteral("x"));
    const double keyHandled = double(timer.nsecsElapsed()) / 1e6;
    waitForFrameShowing(pane.window, [&] { return fieldText(pane).size() == text.size() + 1; });
    std::printf("paste_ms %.2f\npaste_handled_ms %.2f\nkeystroke_after_ms %.2f\nkey_after_handled_ms %.2f\n", shown, handled,
                double(timer.nsecsElapsed()) / 1e6, keyHandled);
    QGuiApplication::clipboard()->clear();
    pane.view.engine.reset();
    return 0;
}

bool listShows(QQuickWindow *window, const QString &messageId)
{
    QQuickItem *list = named(window, QStringLiteral("messageList"));
    if (!list)
        return false;
    auto *model = qobject_cast<MessageSectionsModel *>(list->property("model").value<QObject *>());
    if (!model || model->rowCount() == 0 || model->sections().front().row.id != messageId)
        return false;
    QQuickItem *first = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, first), Q_ARG(int, 0));
    return first != nullptr;
}

int runSend(int count)
{
    test::ScreenWorld world;
    auto repository = std::make_shared<OwnCopyRepository>(world.session, world.clock);
    ServiceRegistry::instance().put<MessageRepository>(repository);
    Pane pane = openPane(world, count);
    std::vector<double> sends;
    for (int round = 0; round < 21; ++round) {
        type(pane.window, QStringLiteral("hello"));
        waitFor([&] { return fieldText(pane) == QStringLiteral("hello"); }, "the draft");
        settle(200);
        const QString previous = repository->lastId;
        QElapsedTimer timer;
        timer.start();
        key(pane.window, Qt::Key_Return, QStringLiteral("\r"));
        waitForFrameShowing(pane.window, [&] { return repository->lastId != previous && listShows(pane.window, repository->lastId); });
        if (round > 0)
            sends.push_back(double(timer.nsecsElapsed()) / 1e6);
        waitFor([&] { return fieldText(pane).isEmpty(); }, "the emptied composer");
        settle(200);
    }
    std::printf("send_ms %.2f\n", median(sends));
    pane.view.engine.reset();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    const QByteArray what = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    if (mode == "keystroke")
        return runKeystroke(what == "draft");
    if (mode == "paste")
        return runPaste(what == "word");
    if (mode == "send")
        return runSend(what.toInt());
    std::fprintf(stderr, "usage: writing_frame keystroke empty|draft | paste word|prose | send N\n");
    return 1;
}
