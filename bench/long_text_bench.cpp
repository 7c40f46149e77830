// A message text of 1 MB as its bubble lays it out and draws it (SpanText, the item of the text
// bubble): plain prose, and the same prose with an emoji every ~40 and every ~8 characters (a mix
// of single emoji, a skin tone, a flag and a joined sequence).
//   - open: the text given to an empty item until it is laid out;
//   - relayout: the width changed (360 and 340 px in turn) until the text is laid out again;
//   - tile: one 512 x 512 tile painted, at the top, the middle and the end in turn (what the item
//     does for each tile it shows).
//   - open/-1: a text of mixed directions: prose in one paragraph, with a
//     right-to-left word every ~200 words and a right-to-left mark every ~500;
//   - first_line: what is laid out before the lines of a 1 MB emoji-dense text (an emoji every 8
//     characters) that the list shows first, at its newest end, are drawn: /0 the whole text in
//     one item (as the list showed a long text before it was cut into pieces), /1 the text cut
//     into the list's pieces and its bottom two pieces laid out (each a row of its own).
// "hold_ms" is the longest time the event loop was held at once while the text was laid out (the
// whole layout when it is done in one go), in wall time; "hold_cpu_ms" the same in the thread's
// own CPU time, which other processes on a loaded machine do not stretch. The item is made through QML, so the same program runs
// against another build's libscreens.so (LD_LIBRARY_PATH) for a before/after comparison.
#include "ui/conversation/message_rows_model.h"
#include "ui/conversation/span_text.h"
#include "ui/screens.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>

namespace {

using namespace tolvic;

QString prose(int length, int emojiEvery)
{
    static const char *const kWords[] = {"message", "a", "longer", "text", "that", "keeps", "going", "on", "and", "wraps", "x"};
    static const QString kEmoji[] = {QStringLiteral("\U0001f600"),           QStringLiteral("\U0001f44d\U0001f3fd"),
                                     QStringLiteral("\U0001f1e9\U0001f1ea"), QStringLiteral("\u2764\ufe0f\u200d\U0001f525"),
                                     QStringLiteral("\U0001f389"),           QStringLiteral("\U0001f602")};
    QString text;
    text.reserve(length + 16);
    int sinceEmoji = 0;
    int emoji = 0;
    for (int i = 0; text.size() < length; ++i) {
        const QString word = QString::fromLatin1(kWords[(i * 7 + i / 3) % 11]);
        text += word;
        sinceEmoji += int(word.size()) + 1;
        if (emojiEvery > 0 && sinceEmoji >= emojiEvery) {
            text += QChar(u' ');
            text += kEmoji[emoji++ % 6];
            sinceEmoji = 0;
        }
        text += i % 23 == 22 ? QChar(u'\n') : QChar(u' ');
    }
    text.truncate(length);
    return text;
}

// Prose in one paragraph with a right-to-left word (Arabic) every ~200 words and a
// right-to-left mark every ~500.
QString mixed(int length)
{
    QString text = prose(length, 0);
    text.replace(QChar(u'\n'), QChar(u' '));
    int words = 0;
    QString out;
    out.reserve(text.size() + text.size() / 100);
    for (const QChar c : std::as_const(text)) {
        out += c;
        if (c != u' ')
            continue;
        ++words;
        if (words % 200 == 0)
            out += QStringLiteral("\u0645\u0631\u062d\u0628\u0627 ");
        if (words % 500 == 0)
            out += QStringLiteral("\u200f ");
    }
    out.truncate(length);
    return out;
}

QQmlEngine &engine()
{
    static QQmlEngine *engine = [] {
        prepareScreens();
        auto *made = new QQmlEngine;
        addScreenImportPaths(*made);
        return made;
    }();
    return *engine;
}

std::unique_ptr<QQuickItem> makeText()
{
    QQmlComponent component(&engine());
    component.setData(QByteArrayLiteral("import QtQuick\nimport Tolvic.Conversation\n"
                                        "SpanText { maximumWidth: 360; font.family: \"Noto Sans\"; font.pixelSize: 14 }\n"),
                      QUrl(QStringLiteral("qrc:/bench/LongText.qml")));
    std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem *>(component.create()));
    if (!item)
        qFatal("%s", qPrintable(component.errorString()));
    return item;
}

// Whether the item still lays its text out (a build that lays out in one go has no such property).
bool layingOut(QQuickItem *item)
{
    return item->property("layingOut").toBool();
}

// The calling thread's CPU time, in nanoseconds.
qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Hold {
    double wallMs = 0;
    double cpuMs = 0;
};

// Runs `change` and the event loop until the item has laid its text out; the longest time the
// event loop was held at once, in milliseconds.
Hold untilLaidOut(QQuickItem *item, const std::function<void()> &change)
{
    QElapsedTimer clock;
    clock.start();
    qint64 cpu = threadCpuNs();
    change();
    qint64 longest = clock.nsecsElapsed();
    qint64 longestCpu = threadCpuNs() - cpu;
    while (layingOut(item)) {
        clock.restart();
        cpu = threadCpuNs();
        QCoreApplication::processEvents();
        longest = std::max(longest, clock.nsecsElapsed());
        longestCpu = std::max(longestCpu, threadCpuNs() - cpu);
    }
    return Hold{double(longest) / 1e6, double(longestCpu) / 1e6};
}

void report(benchmark::State &state, const Hold &hold)
{
    state.counters["hold_ms"] = hold.wallMs;
    state.counters["hold_cpu_ms"] = hold.cpuMs;
}

Hold longer(const Hold &a, const Hold &b)
{
    return Hold{std::max(a.wallMs, b.wallMs), std::max(a.cpuMs, b.cpuMs)};
}

const QString &text(int emojiEvery)
{
    static std::map<int, QString> texts;
    auto it = texts.find(emojiEvery);
    if (it == texts.end())
        it = texts.emplace(emojiEvery, emojiEvery < 0 ? mixed(1 << 20) : prose(1 << 20, emojiEvery)).first;
    return it->second;
}

void open(benchmark::State &state)
{
    const QString &shown = text(int(state.range(0)));
    Hold hold;
    for (auto _ : state) {
        state.PauseTiming();
        auto item = makeText();
        state.ResumeTiming();
        hold = longer(hold, untilLaidOut(item.get(), [&] { item->setProperty("text", shown); }));
        state.PauseTiming();
        item.reset();
        state.ResumeTiming();
    }
    report(state, hold);
}

void relayout(benchmark::State &state)
{
    auto item = makeText();
    untilLaidOut(item.get(), [&] { item->setProperty("text", text(int(state.range(0)))); });
    Hold hold;
    bool narrow = false;
    for (auto _ : state) {
        narrow = !narrow;
        hold = longer(hold, untilLaidOut(item.get(), [&] { item->setProperty("maximumWidth", narrow ? 340 : 360); }));
    }
    report(state, hold);
    state.counters["lines"] = item->property("lineCount").toDouble();
}

void firstLine(benchmark::State &state)
{
    const QString &whole = text(8);
    const bool inPieces = state.range(0) == 1;
    // The fonts and the emoji font's pictures of these emoji loaded before, as a window that has
    // drawn text has them.
    {
        auto warm = makeText();
        untilLaidOut(warm.get(), [&] { warm->setProperty("text", prose(2000, 8)); });
    }
    double ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bottom = makeText();
        auto above = makeText();
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        if (inPieces) {
            const std::vector<TextPiece> pieces = cutIntoPieces(whole, {}, MessageRowsModel::kPieceLength);
            const TextPiece &last = pieces.back();
            const TextPiece &before = pieces.at(pieces.size() - 2);
            untilLaidOut(bottom.get(), [&] { bottom->setProperty("text", whole.mid(last.start, last.end - last.start)); });
            untilLaidOut(above.get(), [&] { above->setProperty("text", whole.mid(before.start, before.end - before.start)); });
        } else {
            untilLaidOut(bottom.get(), [&] { bottom->setProperty("text", whole); });
        }
        ms = std::max(ms, double(clock.nsecsElapsed()) / 1e6);
        state.PauseTiming();
        bottom.reset();
        above.reset();
        state.ResumeTiming();
    }
    state.counters["first_line_ms"] = ms;
}

void tile(benchmark::State &state)
{
    auto item = makeText();
    untilLaidOut(item.get(), [&] { item->setProperty("text", text(int(state.range(0)))); });
    auto *spanText = qobject_cast<SpanText *>(item.get());
    const qreal height = item->implicitHeight();
    const qreal rows[] = {0, std::floor(height / 2 / 512) * 512, std::floor((height - 1) / 512) * 512};
    QImage image(512, 512, QImage::Format_ARGB32_Premultiplied);
    int turn = 0;
    for (auto _ : state) {
        const QRectF area(0, rows[turn++ % 3], 512, 512);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.translate(-area.topLeft());
        spanText->paint(&painter, area);
    }
}

} // namespace

// Argument: an emoji every N characters (0: none; -1: mixed directions, no emoji).
BENCHMARK(open)->Arg(0)->Arg(40)->Arg(8)->Arg(-1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(relayout)->Arg(0)->Arg(40)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
// Argument: 0 the whole text in one item, 1 in the list's pieces.
BENCHMARK(firstLine)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(tile)->Arg(0)->Arg(40)->Arg(8)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
