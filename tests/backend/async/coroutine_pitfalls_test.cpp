// Shapes of coroutine code that GCC 12 miscompiles or rejects (this suite is built with clang 14,
// which gets them right), and the one that QCoro 0.8 gets wrong with any compiler. Each case
// writes the shape the way a developer naturally would and checks what the language promises:
// every object built is destroyed exactly once, awaited values arrive intact, lvalues are left
// alone. Under AddressSanitizer a double destruction or a read of a destroyed temporary fails.
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace tolvic;

namespace {

// Counts live instances; owns heap memory so that a second destruction is a double free.
struct Tracked {
    static inline int live = 0;
    static inline int built = 0;
    std::unique_ptr<QString> text;

    explicit Tracked(QString value)
        : text(std::make_unique<QString>(std::move(value)))
    {
        ++live;
        ++built;
    }
    Tracked(const Tracked &other)
        : text(std::make_unique<QString>(*other.text))
    {
        ++live;
        ++built;
    }
    Tracked(Tracked &&other) noexcept
        : text(std::move(other.text))
    {
        ++live;
        ++built;
    }
    Tracked &operator=(const Tracked &other)
    {
        text = std::make_unique<QString>(*other.text);
        return *this;
    }
    Tracked &operator=(Tracked &&other) noexcept
    {
        text = std::move(other.text);
        return *this;
    }
    ~Tracked() { --live; }

    QString value() const { return text ? *text : QStringLiteral("<moved-from>"); }
};

class CoroutinePitfalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tracked::live = 0;
        Tracked::built = 0;
    }
    void TearDown() override { EXPECT_EQ(Tracked::live, 0) << "an object was destroyed twice or never"; }
};

// Suspends once and continues from the event loop, as every real await here does.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

QCoro::Task<int> valueLater(int value)
{
    co_await NextTurn{};
    co_return value;
}

QCoro::Task<Tracked> trackedLater(QString value)
{
    co_await NextTurn{};
    Tracked result(std::move(value));
    co_return result;
}

QCoro::Task<QString> textOf(Tracked item)
{
    co_await NextTurn{};
    co_return item.value();
}

QCoro::Task<bool> hasMore(int &remaining)
{
    co_await NextTurn{};
    co_return remaining-- > 0;
}

// ---- co_await in a loop or if condition -------------------------------------------------------

QCoro::Task<int> awaitInWhileCondition()
{
    int remaining = 3;
    int rounds = 0;
    while (co_await hasMore(remaining))
        ++rounds;
    co_return rounds;
}

QCoro::Task<int> awaitInForCondition()
{
    int sum = 0;
    for (int i = 0; (co_await valueLater(i)) < 4; ++i)
        sum += i;
    co_return sum;
}

QCoro::Task<QString> awaitInIfCondition(bool wanted)
{
    QString out;
    if ((co_await trackedLater(QStringLiteral("then"))).value() == QStringLiteral("then") && wanted)
        out = QStringLiteral("taken");
    else
        out = QStringLiteral("skipped");
    if (co_await valueLater(1) == 1)
        out += QStringLiteral("+1");
    co_return out;
}

QCoro::Task<QStringList> awaitTrackedInLoopCondition()
{
    QStringList seen;
    int index = 0;
    while ((co_await trackedLater(QString::number(index))).value() != QStringLiteral("3"))
        seen.append(QString::number(index++));
    co_return seen;
}

QCoro::Task<QStringList> awaitInShortCircuitAndNegatedConditions()
{
    QStringList out;
    int remaining = 2;
    while (!(co_await valueLater(remaining) == 0) && co_await hasMore(remaining))
        out.append(QString::number(remaining));
    if (co_await valueLater(0) == 1 || (co_await trackedLater(QStringLiteral("second"))).value() == QStringLiteral("second"))
        out.append(QStringLiteral("or"));
    for (const QString &part : (co_await trackedLater(QStringLiteral("a,b"))).value().split(QLatin1Char(',')))
        out.append(part);
    switch (co_await valueLater(2)) {
    case 2:
        out.append(QStringLiteral("two"));
        break;
    default:
        out.append(QStringLiteral("other"));
    }
    co_return out;
}

// An awaiter built in the condition, owning a reference count and a heap object.
struct CountingAwaiter {
    std::shared_ptr<int> count;
    Tracked payload;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { NextTurn{}.await_suspend(handle); }
    bool await_resume() const { return (*count)-- > 0 && payload.value() == QStringLiteral("p"); }
};

QCoro::Task<int> awaiterTemporaryInLoopCondition()
{
    auto count = std::make_shared<int>(3);
    int rounds = 0;
    while (co_await CountingAwaiter{count, Tracked(QStringLiteral("p"))})
        ++rounds;
    co_return rounds + static_cast<int>(count.use_count());
}

TEST_F(CoroutinePitfalls, AwaitInsideLoopAndIfConditions)
{
    EXPECT_EQ(test::runSync(awaitInWhileCondition()), 3);
    EXPECT_EQ(test::runSync(awaitInForCondition()), 0 + 1 + 2 + 3);
    EXPECT_EQ(test::runSync(awaitInIfCondition(true)), QStringLiteral("taken+1"));
    EXPECT_EQ(test::runSync(awaitInIfCondition(false)), QStringLiteral("skipped+1"));
    EXPECT_EQ(test::runSync(awaitTrackedInLoopCondition()), (QStringList{"0", "1", "2"}));
    EXPECT_EQ(test::runSync(awaitInShortCircuitAndNegatedConditions()), (QStringList{"1", "0", "or", "a", "b", "two"}));
    EXPECT_EQ(test::runSync(awaiterTemporaryInLoopCondition()), 3 + 1);
}

// ---- braced initializer lists in a coroutine body --------------------------------------------

QCoro::Task<QVariantMap> bracedListsAcrossAwaits(QString name)
{
    const QStringList before{name, QStringLiteral("b")};
    co_await NextTurn{};
    QVariantMap map{{QStringLiteral("name"), name}, {QStringLiteral("list"), QStringList{name, QStringLiteral("c")}}};
    std::vector<Tracked> items{Tracked(QStringLiteral("x")), Tracked(name)};
    const int counted = co_await valueLater(static_cast<int>(QStringList{name, name, name}.size()));
    map.insert(QStringLiteral("count"), counted);
    map.insert(QStringLiteral("before"), before);
    map.insert(QStringLiteral("items"), QStringList{items[0].value(), items[1].value()});
    co_return map;
}

QCoro::Task<QStringList> bracedListAsAwaitedArgument()
{
    // The list and its Tracked elements are temporaries of the awaiting full expression.
    const QString first = co_await textOf(Tracked{QStringLiteral("one")});
    const std::vector<Tracked> kept{Tracked(first), Tracked(QStringLiteral("two"))};
    co_await NextTurn{};
    co_return QStringList{kept[0].value(), kept[1].value()};
}

TEST_F(CoroutinePitfalls, BracedInitializerListsInACoroutineBody)
{
    const QVariantMap map = test::runSync(bracedListsAcrossAwaits(QStringLiteral("a")));
    EXPECT_EQ(map.value(QStringLiteral("name")).toString(), QStringLiteral("a"));
    EXPECT_EQ(map.value(QStringLiteral("list")).toStringList(), (QStringList{"a", "c"}));
    EXPECT_EQ(map.value(QStringLiteral("count")).toInt(), 3);
    EXPECT_EQ(map.value(QStringLiteral("before")).toStringList(), (QStringList{"a", "b"}));
    EXPECT_EQ(map.value(QStringLiteral("items")).toStringList(), (QStringList{"x", "a"}));
    EXPECT_EQ(test::runSync(bracedListAsAwaitedArgument()), (QStringList{"one", "two"}));
}

// ---- temporaries passed into an awaited call -------------------------------------------------

QCoro::Task<QString> joined(QString a, Tracked b, std::function<QString(QString)> decorate)
{
    co_await NextTurn{};
    co_return decorate(a + b.value());
}

QCoro::Task<QString> temporariesInTheAwaitedCall()
{
    const QString prefix = QStringLiteral("p");
    auto owned = std::make_shared<Tracked>(QStringLiteral("!"));
    // A QString temporary, a Tracked temporary and a closure capturing a shared_ptr, all built in
    // the awaited full expression.
    const QString first = co_await joined(prefix + QStringLiteral("-"), Tracked(QStringLiteral("x")),
                                          [owned](QString text) { return text + owned->value(); });
    const QString second = co_await textOf(Tracked(first + QStringLiteral("?")));
    co_return second;
}

QCoro::Task<int> awaitTemporaryTaskOfAClosure()
{
    auto counter = std::make_shared<int>(0);
    std::vector<int> lengths;
    for (int i = 0; i < 3; ++i) {
        const int length = co_await [counter, text = Tracked(QString(i + 1, QLatin1Char('z')))]() -> QCoro::Task<int> {
            ++*counter;
            co_return static_cast<int>(text.value().size());
        }();
        lengths.push_back(length);
    }
    co_return lengths[0] + lengths[1] + lengths[2] + *counter;
}

QCoro::Task<long> awaiterTemporaryHoldingAReference()
{
    auto shared = std::make_shared<int>(1);
    const bool resumed = co_await CountingAwaiter{shared, Tracked(QStringLiteral("p"))};
    co_await CountingAwaiter{shared, Tracked(QStringLiteral("q"))};
    co_return resumed ? shared.use_count() : -1;
}

TEST_F(CoroutinePitfalls, TemporariesPassedIntoAnAwaitedCall)
{
    EXPECT_EQ(test::runSync(awaiterTemporaryHoldingAReference()), 1) << "the awaiter's copy is released exactly once";
    EXPECT_EQ(test::runSync(temporariesInTheAwaitedCall()), QStringLiteral("p-x!?"));
    EXPECT_EQ(test::runSync(awaitTemporaryTaskOfAClosure()), 1 + 2 + 3 + 3);
}

// ---- co_return of an lvalue that outlives the coroutine --------------------------------------

struct Holder {
    Tracked member{QStringLiteral("kept")};
    std::map<int, QString> entries{{1, QStringLiteral("entry")}};

    QCoro::Task<Tracked> memberAfterAwait()
    {
        co_await NextTurn{};
        co_return member; // lint-coroutines: allow (the shape under test)
    }
    QCoro::Task<QString> entryAfterAwait()
    {
        co_await NextTurn{};
        co_return entries.at(1);
    }
    QCoro::Task<Tracked> copyOfMemberAfterAwait()
    {
        co_await NextTurn{};
        Tracked copy = member;
        co_return copy;
    }
};

// QCoro 0.8's Task takes `co_return x;` through a forwarding reference and moves from it, so a
// member or map entry named in co_return is emptied. This case records the library's behaviour:
// when an upgrade fixes it, it fails, and the lint rule against the shape can go.
TEST_F(CoroutinePitfalls, CoReturnOfAMemberMovesFromItInThisQCoro)
{
    Holder holder;
    EXPECT_EQ(test::runSync(holder.memberAfterAwait()).value(), QStringLiteral("kept"));
    EXPECT_EQ(holder.member.value(), QStringLiteral("<moved-from>"));
    EXPECT_EQ(test::runSync(holder.entryAfterAwait()), QStringLiteral("entry"));
    EXPECT_TRUE(holder.entries.at(1).isEmpty());
}

TEST_F(CoroutinePitfalls, CoReturnOfALocalCopyLeavesTheMemberAlone)
{
    Holder holder;
    EXPECT_EQ(test::runSync(holder.copyOfMemberAfterAwait()).value(), QStringLiteral("kept"));
    EXPECT_EQ(holder.member.value(), QStringLiteral("kept"));
}

// ---- a task that throws ------------------------------------------------------------------------

// QCoro::waitFor never leaves its event loop when the task throws; runSync rethrows instead.
QCoro::Task<int> throwsAfterAwait()
{
    co_await NextTurn{};
    throw std::runtime_error("late failure");
}

QCoro::Task<int> throwsBeforeAwait(bool fail)
{
    if (fail)
        throw std::runtime_error("early failure");
    co_await NextTurn{};
    co_return 5;
}

QCoro::Task<> voidThrowsAfterAwait()
{
    Tracked local(QStringLiteral("unwound"));
    co_await NextTurn{};
    throw std::logic_error("void failure");
}

TEST_F(CoroutinePitfalls, RunSyncRethrowsWhatTheTaskThrows)
{
    const auto messageOf = [](auto &&run) -> std::string {
        try {
            run();
        } catch (const std::exception &e) {
            return e.what();
        }
        return "nothing thrown";
    };
    EXPECT_EQ(messageOf([] { test::runSync(throwsAfterAwait()); }), "late failure");
    EXPECT_EQ(messageOf([] { test::runSync(throwsBeforeAwait(true)); }), "early failure");
    EXPECT_EQ(messageOf([] { test::runSync(voidThrowsAfterAwait()); }), "void failure");
    EXPECT_EQ(test::runSync(throwsBeforeAwait(false)), 5);
}

} // namespace
