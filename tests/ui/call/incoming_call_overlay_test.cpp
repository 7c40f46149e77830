// The incoming-call overlay over the call view model's states: its texts, buttons and clicks.
#include "call_view_model_fixture.h"

#include "qml_harness.h"
#include "user_actions.h"

#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QHash>
#include <QImage>
#include <QQmlProperty>

#include <cmath>

namespace tolvic::test {
namespace {

const QString kCall = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString kOverlay = QStringLiteral("qrc:/qt/qml/Tolvic/Call/IncomingCallOverlay.qml");

// Loads the overlay's QML with the fixture's view model as its viewModel property, and finds its
// parts by object name. Tests drive the engine through the fixture and then read what the overlay
// shows.
class IncomingCallOverlayTest : public CallViewModelFixture {
protected:
    void SetUp() override
    {
        CallViewModelFixture::SetUp();
        m_screen = std::make_unique<ScreenUnderTest>(kOverlay, QVariantMap{{QStringLiteral("viewModel"), QVariant::fromValue(m_vm.get())}},
                                                     QSize(800, 600));
        ASSERT_TRUE(m_screen->error().isEmpty()) << qPrintable(m_screen->error());
        m_screen->root()->setSize(QSizeF(800, 600));
    }
    void TearDown() override
    {
        // The overlay holds a plain pointer to the view model, so the screen goes before the
        // fixture that owns the view model is torn down.
        m_screen.reset();
        CallViewModelFixture::TearDown();
    }

    bool shown() const { return m_screen->root()->isVisible(); }
    QQuickItem *button(const QString &label) const { return m_screen->find(QStringLiteral("callButton") + label); }
    // The labels come back in the order of this list, not in the order on screen, so a ringing
    // call always compares as Decline, Accept. A button that does not exist counts as not visible.
    QStringList visibleButtons() const
    {
        QStringList labels;
        for (const QString &label :
             {QStringLiteral("Decline"), QStringLiteral("Accept"), QStringLiteral("Cancel"), QStringLiteral("Close")}) {
            QQuickItem *item = button(label);
            if (item && item->isVisible())
                labels.append(label);
        }
        return labels;
    }
    // The icon is a character in an icon font, so it is read as the text of the first text item in
    // the button; without one the result is empty. The item's class is matched by name because Qt
    // keeps it private.
    QString glyphOf(const QString &label) const
    {
        QQuickItem *item = button(label);
        for (QQuickItem *child : allItems(item)) {
            if (child->inherits("QQuickText"))
                return QQmlProperty::read(child, QStringLiteral("text")).toString();
        }
        return QString();
    }
    QString text(const QString &name) const { return QQmlProperty::read(m_screen->find(name), QStringLiteral("text")).toString(); }
    void click(const QString &label)
    {
        QQuickItem *item = button(label);
        ASSERT_NE(item, nullptr);
        // The qualified name is needed: inside the class, plain click means this method, which
        // hides the free function.
        tolvic::test::click(item);
        CallFixture::settle();
    }

    std::unique_ptr<ScreenUnderTest> m_screen;
};

TEST_F(IncomingCallOverlayTest, ShowsNothingWithoutARingingCallingOrBusyCall)
{
    // The window is given time to settle first; otherwise an overlay that was merely late to
    // appear would pass as hidden.
    tolvic::test::settle(m_screen->window());
    EXPECT_FALSE(shown());
    deliver(incomingCall(kCall));
    ASSERT_TRUE(waitFor([this] { return shown(); }));
    runSync(m_vm->onAcceptIncomingCall());
    EXPECT_EQ(phase(), CallPhase::connecting);
    EXPECT_FALSE(shown());
}

TEST_F(IncomingCallOverlayTest, IncomingCallsShowTheirKindAndAcceptOnce)
{
    for (const CallMode mode : {CallMode::video, CallMode::audio}) {
        SCOPED_TRACE(toJson(mode).toStdString());
        CallViewModelFixture::TearDown();
        CallViewModelFixture::SetUp();
        m_screen = std::make_unique<ScreenUnderTest>(kOverlay, QVariantMap{{QStringLiteral("viewModel"), QVariant::fromValue(m_vm.get())}},
                                                     QSize(800, 600));
        m_screen->root()->setSize(QSizeF(800, 600));
        // Capturing starts once the screen is loaded, so it covers the warnings from the call's
        // arrival to its acceptance.
        QtWarningCapture warnings;
        deliver(incomingCall(kCall, QStringLiteral("bob-1"), QStringLiteral("c-bob"), mode));
        ASSERT_TRUE(waitFor([this] { return shown(); }));
        tolvic::test::settle(m_screen->window());
        EXPECT_EQ(text(QStringLiteral("callPeerName")), QStringLiteral("First bob Last"));
        EXPECT_EQ(text(QStringLiteral("callStatus")),
                  mode == CallMode::video ? QStringLiteral("Incoming video call") : QStringLiteral("Incoming voice call"));
        EXPECT_EQ(visibleButtons(), (QStringList{QStringLiteral("Decline"), QStringLiteral("Accept")}));
        EXPECT_EQ(glyphOf(QStringLiteral("Accept")), mode == CallMode::video ? QStringLiteral("\ue04b") : QStringLiteral("\ue0b0"));
        EXPECT_EQ(glyphOf(QStringLiteral("Decline")), QStringLiteral("\ue0b1"));
        EXPECT_TRUE(controlsWithoutAccessibleName(m_screen->root()).isEmpty());

        click(QStringLiteral("Accept"));
        // The second click finds the button still in the item tree but the overlay already hidden.
        // It must not accept again, which the single calleeReady signal below shows.
        click(QStringLiteral("Accept"));
        EXPECT_EQ(phase(), CallPhase::connecting);
        EXPECT_FALSE(shown());
        EXPECT_EQ(sentOf(SignalType::calleeReady).size(), 1u);
        EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
    }
}

// The round buttons are drawn 64 by 64 and the two of a ringing call stand 48 apart, circle to
// circle, as drawn in the window.
TEST_F(IncomingCallOverlayTest, RingingButtonsAreDrawn64WideAnd48Apart)
{
    deliver(incomingCall(kCall));
    ASSERT_TRUE(waitFor([this] { return shown(); }));
    tolvic::test::settle(m_screen->window());
    // Gives the circle's rectangle in scene coordinates, so that the two buttons can be compared
    // with each other. A missing button or background gives an empty rectangle, which fails the
    // size checks.
    const auto circleOf = [this](const QString &label) -> QRectF {
        QQuickItem *item = button(label);
        if (!item)
            return QRectF();
        auto *circle = item->property("background").value<QQuickItem *>();
        if (!circle)
            return QRectF();
        return circle->mapRectToScene(QRectF(0, 0, circle->width(), circle->height()));
    };
    const QRectF decline = circleOf(QStringLiteral("Decline"));
    const QRectF accept = circleOf(QStringLiteral("Accept"));
    EXPECT_EQ(decline.size(), QSizeF(64, 64));
    EXPECT_EQ(accept.size(), QSizeF(64, 64));
    // The gap runs from the right edge of one circle to the left edge of the other: if Decline
    // spans 100 to 164, Accept must begin at 212.
    EXPECT_DOUBLE_EQ(accept.left() - decline.right(), 48.0);
    EXPECT_DOUBLE_EQ(accept.top(), decline.top());
    // The button is its circle: nothing of it lies outside what is drawn.
    QQuickItem *declineButton = button(QStringLiteral("Decline"));
    EXPECT_EQ(declineButton->size(), QSizeF(64, 64));
}

// Each button's icon stands out from its circle by 3:1 or more, in the light and the dark theme, as
// drawn in the window: the circle's colour is the one most of its pixels have, the icon's the one
// farthest from it.
TEST_F(IncomingCallOverlayTest, EveryButtonsIconStandsOutFromItsCircleInBothThemes)
{
    // Measures the contrast from the window's own pixels, not from the theme's colours, so it sees
    // what is really painted. It returns 0 when the button or its circle is missing, which fails
    // the 3:1 check.
    const auto iconContrast = [this](const QString &label) -> double {
        QQuickItem *item = button(label);
        auto *circle = item ? item->property("background").value<QQuickItem *>() : nullptr;
        if (!circle)
            return 0;
        const QRectF area = circle->mapRectToScene(QRectF(0, 0, circle->width(), circle->height()));
        // Scene coordinates are used below as pixel positions in this image, which holds at a
        // device pixel ratio of 1. The fixed format makes equal colours equal values.
        const QImage shot = m_screen->window()->grabWindow().convertToFormat(QImage::Format_RGB32);
        // The pixels well inside the circle (clear of its anti-aliased edge).
        QHash<QRgb, int> counts;
        std::vector<QRgb> inside;
        const QPointF centre = area.center();
        for (int y = int(area.top()); y < int(area.bottom()); ++y) {
            for (int x = int(area.left()); x < int(area.right()); ++x) {
                // The half pixel measures from the pixel's centre. In a circle 64 wide the limit
                // is 32 - 3 = 29, so a pixel 28.5 from the centre counts and one at 29.5 does not.
                if (std::hypot(x + 0.5 - centre.x(), y + 0.5 - centre.y()) > area.width() / 2 - 3)
                    continue;
                const QRgb pixel = shot.pixel(x, y);
                ++counts[pixel];
                inside.push_back(pixel);
            }
        }
        // The most frequent colour is the circle's as long as the icon covers less of it than the
        // fill does.
        QRgb fill = 0;
        int most = 0;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            if (it.value() > most) {
                most = it.value();
                fill = it.key();
            }
        }
        // The icon's smoothed edges are blends of the two colours and contrast less, so the
        // maximum picks its solid part. With no icon drawn, the fill is compared only with itself
        // and cannot reach 3.
        double best = 0;
        for (const QRgb pixel : inside)
            best = std::max(best, contrastRatio(QColor(pixel), QColor(fill)));
        return best;
    };
    // Each round goes through ringing, calling and busy, and ends with no call, so the second
    // theme starts from the same state as the first.
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        useDarkPalette(dark);
        deliver(incomingCall(kCall));
        ASSERT_TRUE(waitFor([this] { return shown(); }));
        tolvic::test::settle(m_screen->window());
        for (const QString &label : {QStringLiteral("Decline"), QStringLiteral("Accept")})
            EXPECT_GE(iconContrast(label), 3.0) << qPrintable(label);
        click(QStringLiteral("Decline"));
        ASSERT_FALSE(shown());

        runSync(m_vm->startOutgoingCall(CallMode::audio, QStringLiteral("c-bob"), std::nullopt, QStringList{QStringLiteral("bob-1")},
                                        QStringLiteral("Bob"), QStringLiteral("bob")));
        ASSERT_TRUE(waitFor([this] { return visibleButtons() == QStringList{QStringLiteral("Cancel")}; }));
        tolvic::test::settle(m_screen->window());
        EXPECT_GE(iconContrast(QStringLiteral("Cancel")), 3.0);
        // The test does not choose the outgoing call's id, so it is read from the session; this
        // needs a call in progress.
        deliver(event(SignalType::busy, m_vm->state().session->callId));
        ASSERT_TRUE(waitFor([this] { return visibleButtons() == QStringList{QStringLiteral("Close")}; }));
        tolvic::test::settle(m_screen->window());
        EXPECT_GE(iconContrast(QStringLiteral("Close")), 3.0);
        click(QStringLiteral("Close"));
    }
    // Lifts the forced palette again, so that it does not carry over into later tests.
    useDarkPalette(std::nullopt);
}

TEST_F(IncomingCallOverlayTest, CallingAndBusyShowTheirButtonAndNamesStayPlain)
{
    struct Case {
        QString name;
        QString shownName;
    };
    // Markup in a name must appear as typed, and a blank or absent name falls back to the same
    // text.
    const std::vector<Case> cases = {
        {QStringLiteral("<img src=x><b>bold</b>"), QStringLiteral("<img src=x><b>bold</b>")},
        {QStringLiteral("   "), QStringLiteral("Unknown caller")},
        {QString(), QStringLiteral("Unknown caller")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shownName.toStdString());
        // Only the null string is passed as no name at all; the one made of spaces is not null and
        // goes in as a name, so both ways to the fallback are covered.
        runSync(m_vm->startOutgoingCall(CallMode::audio, QStringLiteral("c-bob"), std::nullopt, QStringList{QStringLiteral("bob-1")},
                                        c.name.isNull() ? std::nullopt : std::optional<QString>(c.name), QStringLiteral("bob")));
        tolvic::test::settle(m_screen->window());
        EXPECT_TRUE(shown());
        EXPECT_EQ(text(QStringLiteral("callPeerName")), c.shownName);
        EXPECT_EQ(text(QStringLiteral("callStatus")), QStringLiteral("Ringing"));
        EXPECT_EQ(visibleButtons(), QStringList{QStringLiteral("Cancel")});
        // The text property reads the same whether or not its markup is interpreted, so comparing
        // the name is not enough; no item may be set to render rich text.
        EXPECT_TRUE(richTextItems(m_screen->root()).isEmpty());

        deliver(event(SignalType::busy, m_vm->state().session->callId));
        tolvic::test::settle(m_screen->window());
        EXPECT_EQ(text(QStringLiteral("callStatus")), QStringLiteral("User is busy"));
        EXPECT_EQ(visibleButtons(), QStringList{QStringLiteral("Close")});
        // Closing after a busy answer only clears the call here: the count must be the same after
        // the click, so nothing more is sent to the peer.
        const std::size_t sent = m_ws->sent.size();
        click(QStringLiteral("Close"));
        EXPECT_FALSE(phase());
        EXPECT_FALSE(shown());
        EXPECT_EQ(m_ws->sent.size(), sent);
    }
    // Cancel while calling ends the call with a signal.
    runSync(m_vm->startOutgoingCall(CallMode::video, QStringLiteral("c-bob"), std::nullopt, QStringList{QStringLiteral("bob-1")},
                                    QStringLiteral("Bob"), QStringLiteral("bob")));
    click(QStringLiteral("Cancel"));
    EXPECT_FALSE(phase());
    // The signals of the whole test are still recorded, so a single disconnect also shows that
    // none of the earlier Close clicks sent one.
    EXPECT_EQ(sentOf(SignalType::disconnected).size(), 1u);
}

} // namespace
} // namespace tolvic::test
