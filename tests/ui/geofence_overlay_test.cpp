// The geofence dialog and the GIF picker: the selection rules, saving, "Use geofence", the search
// on the injectable clock against a place service, and both loading clean with hostile texts.
#include "backend/async/clock.h"
#include "backend/repository/messages/saved_geofence_repository.h"
#include "backend/service_endpoints.h"
#include "backend/service_registry.h"
#include "qml_harness.h"
#include "user_actions.h"
#include "support/fake_http_server.h"
#include "support/run_task.h"
#include "ui/components/toast_host.h"
#include "ui/location/geofence_overlay_view_model.h"
#include "ui/composer/gif_picker_view_model.h"

#include <QSignalSpy>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

using namespace std::chrono_literals;

// Markup that a rich-text item would draw as an image and bold type, while a plain-text item shows
// every tag as typed. It holds no double quote or backslash, so it can be pasted into the JSON
// answers below without breaking them.
const QString kHostile = QStringLiteral("<img src=x><b>bold</b>");

// Keeps saved geofences in a plain list that tests read and change directly, behind the view
// model's back. Neither coroutine awaits anything, so each finishes within its call.
class MemorySavedGeofences : public SavedGeofenceRepository {
public:
    QList<SavedGeofence> saved;
    bool failRead = false;

    // Being a coroutine, this does not throw at the call itself: the exception is stored in the
    // task and comes out where the caller awaits it.
    QCoro::Task<QList<SavedGeofence>> getSavedGeofences() override
    {
        if (failRead)
            throw std::runtime_error("box unreadable");
        QList<SavedGeofence> copy = saved;
        co_return copy;
    }
    QCoro::Task<> saveGeofence(QString name, PayloadGeofence geofence) override
    {
        SavedGeofence entry;
        // Ids count up from the list's size ("1", then "2"), which keeps them distinct as long as
        // no test takes entries out.
        entry.id = QString::number(saved.size() + 1);
        entry.name = name;
        entry.geofence = geofence;
        // Newest first: after saving "Office" and then "Gym", "Office" sits at index 1.
        saved.prepend(entry);
        co_return;
    }
};

class GeofenceOverlayTest : public ::testing::Test {
protected:
    // Puts the fake services in place before a test body creates its view model or screen.
    GeofenceOverlayTest()
    {
        // The clock is a member of the fixture, so the shared pointer gets a deleter that does
        // nothing; a normal one would delete an object it does not own.
        registry.put<Clock>(std::shared_ptr<Clock>(&clock, [](Clock *) {}));
        registry.put<SavedGeofenceRepository>(repository);
        // Reads placeName and gifTitle when a request comes in, not here, so a test can still
        // change them after the fixture is built.
        server.setHandler([this](const test::FakeHttpServer::Request &request) {
            const QUrl url(QString::fromUtf8(request.path));
            if (url.path() == QStringLiteral("/places/search")) {
                const QString q = QUrlQuery(url).queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
                // Three rows for three cases: coordinates as text, coordinates as numbers with no
                // name, and a latitude that is no number. The tests expect two results, so the
                // last row has to be dropped.
                return test::FakeHttpServer::json(QStringLiteral(R"([{"lat":"52.52","lon":"13.39","display_name":"%1 Berlin"},
                                                                     {"lat":46.95,"lon":7.45},
                                                                     {"lat":"north","lon":"7","display_name":"Nowhere"}])")
                                                      .arg(placeName)
                                                      .toUtf8());
            }
            if (url.path() == QStringLiteral("/gifs/v1/gifs/search") || url.path() == QStringLiteral("/gifs/v1/gifs/trending")) {
                // The second id contains a path and must not reach the picker, which is why the
                // tests wait for exactly one result.
                return test::FakeHttpServer::json(
                    QStringLiteral(R"({"data":[{"id":"tolvicWave02","title":"%1"},{"id":"../bad","title":"x"}]})").arg(gifTitle).toUtf8());
            }
            // Everything else, map tiles included, gets a 404 from the local server.
            return test::FakeHttpServer::json("[]", 404);
        });
        ServiceEndpoints endpoints;
        // The bases stop short of the final path: the search adds "/search" to "/places", and the
        // GIF search adds "/gifs/search" or "/gifs/trending" to "/gifs/v1", giving the paths the
        // handler compares.
        endpoints.placeSearchBaseUrl = server.url(QStringLiteral("/places")).toString();
        endpoints.gifSearchBaseUrl = server.url(QStringLiteral("/gifs/v1")).toString();
        endpoints.gifMediaBaseUrl = server.url(QStringLiteral("/gifs")).toString();
        endpoints.gifApiKey = QStringLiteral("TolvicLocalGifServiceKey20260101");
        endpoints.mapTileBaseUrl = server.url(QStringLiteral("/tiles")).toString();
        registry.put<ServiceEndpoints>(std::make_shared<ServiceEndpoints>(endpoints));
        // Makes this host the one that receives toasts, so tests can count and read them.
        toasts.makeActive();
    }
    // The registry is one object for the whole process and outlives the fixture. Its entries go
    // here, before the members are destroyed, or it would keep a pointer to a clock that no longer
    // exists.
    ~GeofenceOverlayTest() override
    {
        registry.remove<ServiceEndpoints>();
        registry.remove<SavedGeofenceRepository>();
        registry.remove<Clock>();
    }
    // Counts place searches alone, so requests for tiles or GIFs do not disturb the numbers.
    int searchRequests() const
    {
        int n = 0;
        for (const auto &request : server.requests())
            n += request.path.startsWith("/places/search") ? 1 : 0;
        return n;
    }
    // A fatal assertion needs a function returning void and leaves just that function: after a
    // timeout the failure is recorded, but the calling test goes on with its next line.
    static void waitFor(const std::function<bool()> &done) { ASSERT_TRUE(test::processEventsUntil(done)); }

    ServiceRegistry &registry = ServiceRegistry::instance();
    ManualClock clock;
    std::shared_ptr<MemorySavedGeofences> repository = std::make_shared<MemorySavedGeofences>();
    test::FakeHttpServer server;
    QString placeName = QStringLiteral("Mitte");
    QString gifTitle = QStringLiteral("wave");
    ToastHost toasts;
};

TEST_F(GeofenceOverlayTest, TypingSearchesOnce350msAfterTheLastKeyAndChoosingKeepsTheRadius)
{
    GeofenceOverlayViewModel overlay;
    overlay.start();
    waitFor([&] { return !overlay.isLoadingSavedGeofences(); });
    EXPECT_EQ(overlay.radiusLabel(), QStringLiteral("Select a location to configure geofence radius"));
    EXPECT_EQ(overlay.radius(), 100);

    // Each key restarts the wait. The keys fall at 0, 200 and 400 ms and the loop ends at 600 ms,
    // so a wait counted from "B" would already have run out at 350 ms.
    for (const char *text : {"B", "Be", "Ber"}) {
        overlay.searchTextChanged(QString::fromLatin1(text));
        clock.advance(200ms);
    }
    // Gives a request sent too early the chance to reach the server; without this the zero below
    // would prove little.
    test::drainEvents(10);
    EXPECT_EQ(searchRequests(), 0);
    clock.advance(150ms); // 350 ms after "Ber"
    waitFor([&] { return overlay.searchResults().size() == 2; });
    EXPECT_EQ(searchRequests(), 1);
    const QUrl sent(QString::fromUtf8(server.requests().back().path));
    EXPECT_EQ(QUrlQuery(sent).queryItemValue(QStringLiteral("q")), QStringLiteral("Ber"));
    EXPECT_EQ(server.requests().back().header("User-Agent"), QByteArray("Tolvic Desktop/1.0"));
    // A number instead of a text is read all the same; no name reads "Unknown location".
    EXPECT_EQ(overlay.searchResults().at(1).toMap().value(QStringLiteral("displayName")).toString(), QStringLiteral("Unknown location"));

    QSignalSpy moves(&overlay, &GeofenceOverlayViewModel::moveMapRequested);
    // Choosing a result returns its name for the search field, empties the list and asks the map
    // to move.
    EXPECT_EQ(overlay.selectSearchResult(0), QStringLiteral("Mitte Berlin"));
    EXPECT_TRUE(overlay.searchResults().isEmpty());
    ASSERT_EQ(moves.size(), 1);
    EXPECT_EQ(moves.front().at(2).toDouble(), 14);
    EXPECT_EQ(overlay.radiusLabel(), QStringLiteral("Radius: 100 m"));

    // The slider: steps of 10 within 30 to 500.
    const struct {
        double in, out;
    } slides[] = {{250, 250}, {254, 250}, {256, 260}, {5, 30}, {9000, 500}};
    // Rounds to the nearest ten, then holds the range: 254 is 25.4 steps and becomes 250, 256 is
    // 25.6 steps and becomes 260, while 5 and 9000 end at the limits 30 and 500.
    for (const auto &s : slides) {
        overlay.setRadius(s.in);
        EXPECT_EQ(overlay.radius(), s.out) << s.in;
    }
    overlay.setRadius(250);
    overlay.searchTextChanged(QStringLiteral("  Bern "));
    clock.advance(350ms);
    // The earlier choice emptied the list, so two entries can only be the answer for "Bern".
    waitFor([&] { return overlay.searchResults().size() == 2; });
    EXPECT_EQ(QUrlQuery(QUrl(QString::fromUtf8(server.requests().back().path))).queryItemValue(QStringLiteral("q")),
              QStringLiteral("Bern"));
    overlay.selectSearchResult(1);
    EXPECT_EQ(overlay.radius(), 250) << "another result keeps the radius";
    EXPECT_EQ(overlay.selectedName(), QStringLiteral("Unknown location"));

    // One character: no request, the results cleared.
    overlay.searchTextChanged(QStringLiteral("B"));
    clock.advance(1000ms);
    test::drainEvents(10);
    // The two are "Ber" and "Bern"; the single letter added none, even long after the delay.
    EXPECT_EQ(searchRequests(), 2);
}

TEST_F(GeofenceOverlayTest, SavingUsingAndTheSavedList)
{
    GeofenceOverlayViewModel overlay;
    QSignalSpy chosen(&overlay, &GeofenceOverlayViewModel::geofenceSelected);
    overlay.start();
    waitFor([&] { return !overlay.isLoadingSavedGeofences(); });
    EXPECT_TRUE(overlay.savedGeofenceEntries().isEmpty());

    // Nothing selected: the toast, no result; saving does nothing.
    overlay.useGeofence();
    EXPECT_EQ(chosen.size(), 0);
    ASSERT_EQ(toasts.rowCount(), 1);
    EXPECT_EQ(toasts.messageAt(0), QStringLiteral("Please select a location first."));
    overlay.saveSelection(QStringLiteral("Home"));
    test::drainEvents(10);
    EXPECT_TRUE(repository->saved.isEmpty());

    overlay.searchTextChanged(QStringLiteral("Berlin"));
    clock.advance(350ms);
    waitFor([&] { return !overlay.searchResults().isEmpty(); });
    overlay.selectSearchResult(0);
    overlay.setRadius(340);
    // A null string and one made of blanks count alike as no name.
    for (const QString &blank : {QString(), QStringLiteral("   ")})
        overlay.saveSelection(blank);
    test::drainEvents(10);
    EXPECT_TRUE(repository->saved.isEmpty()) << "a blank name stores nothing";
    // The typed name is trimmed and goes into both the entry and the geofence inside it, while the
    // selection itself is left alone.
    overlay.saveSelection(QStringLiteral("  Office "));
    waitFor([&] { return overlay.savedGeofenceEntries().size() == 1; });
    EXPECT_EQ(repository->saved.front().name, QStringLiteral("Office"));
    EXPECT_EQ(repository->saved.front().geofence.name, QStringLiteral("Office"));
    EXPECT_EQ(overlay.selectedName(), QStringLiteral("Mitte Berlin")) << "the selection keeps its own name";
    const QVariantMap row = overlay.savedGeofenceEntries().front().toMap();
    // The subtitle is built from the place's own text and the radius set above, not from the name
    // typed for saving.
    EXPECT_EQ(row.value(QStringLiteral("subtitle")).toString(), QStringLiteral("Mitte Berlin - 340m"));

    // A saved geofence comes back as stored, its radius with it.
    repository->saved.front().geofence.radius = 470;
    // Saving makes the view model read the list again. That is how the 470 written straight into
    // the store reaches it; the entry it already held still had 340.
    overlay.saveSelection(QStringLiteral("Gym"));
    waitFor([&] { return overlay.savedGeofenceEntries().size() == 2; });
    // "Gym" was put in front, so index 1 is "Office".
    overlay.selectSavedGeofence(1);
    EXPECT_EQ(overlay.radiusLabel(), QStringLiteral("Radius: 470 m"));
    overlay.useGeofence();
    ASSERT_EQ(chosen.size(), 1);
    const QVariantMap geofence = chosen.front().front().toMap();
    EXPECT_EQ(geofence.value(QStringLiteral("radius")).toDouble(), 470);
    EXPECT_EQ(geofence.value(QStringLiteral("name")).toString(), QStringLiteral("Office"));
    // The server sent this latitude as the text "52.52"; it arrives here as a number, compared
    // with a small tolerance.
    EXPECT_NEAR(geofence.value(QStringLiteral("lat")).toDouble(), 52.52, 1e-9);

    // Closed: a late answer changes nothing.
    overlay.searchTextChanged(QStringLiteral("Bern"));
    overlay.close();
    clock.advance(1000ms);
    test::drainEvents(10);
    // The one request is the search for "Berlin". Closing dropped the wait for "Bern", so moving
    // the clock past it sends nothing.
    EXPECT_EQ(searchRequests(), 1);
}

TEST_F(GeofenceOverlayTest, AnUnreadableSavedListStopsTheSpinner)
{
    // Set before start(), which is what reads the list.
    repository->failRead = true;
    GeofenceOverlayViewModel overlay;
    overlay.start();
    // The loading flag has to fall on the failing path too, otherwise this wait times out.
    waitFor([&] { return !overlay.isLoadingSavedGeofences(); });
    EXPECT_TRUE(overlay.savedGeofenceEntries().isEmpty());
}

TEST_F(GeofenceOverlayTest, TheGifPickerShowsTrendingThenSearches350msAfterTheLastKey)
{
    GifPickerViewModel picker;
    picker.open();
    // Trending needs no typing and no clock: open() asks for it at once.
    waitFor([&] { return !picker.isLoading() && picker.results().size() == 1; });
    EXPECT_EQ(picker.results().front().id, QStringLiteral("tolvicWave02"));
    EXPECT_TRUE(server.requests().back().path.startsWith("/gifs/v1/gifs/trending"));
    // The answer carries no address, so the picker builds one from the media base and the id.
    EXPECT_EQ(picker.resultEntries().front().toMap().value(QStringLiteral("url")).toUrl(),
              server.url(QStringLiteral("/gifs/media/tolvicWave02/giphy.gif")));
    const std::size_t before = server.requests().size();
    picker.queryChanged(QStringLiteral("wa"));
    clock.advance(200ms);
    picker.queryChanged(QStringLiteral("wave "));
    // The second key came at 200 ms and restarted the wait, so this is 549 ms after "wa" but one
    // short of 350 after "wave ".
    clock.advance(349ms);
    test::drainEvents(10);
    EXPECT_EQ(server.requests().size(), before);
    clock.advance(1ms);
    waitFor([&] { return server.requests().size() == before + 1; });
    // Its answer arrives before the picker goes (a search still waiting on the network at the end of
    // the test would never be resumed).
    waitFor([&] { return !picker.isLoading(); });
    const QUrlQuery query(QUrl(QString::fromUtf8(server.requests().back().path)));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("q")), QStringLiteral("wave"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("rating")), QStringLiteral("g"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("lang")), QStringLiteral("en"));

    // A wrong key: the picker's toast.
    auto endpoints = std::make_shared<ServiceEndpoints>(*registry.find<ServiceEndpoints>());
    endpoints->gifApiKey = QStringLiteral("short");
    // Replaces the registered endpoints with a copy that differs in the key alone; the picker
    // created next works with it.
    registry.put<ServiceEndpoints>(endpoints);
    GifPickerViewModel broken;
    broken.open();
    waitFor([&] { return !broken.isLoading(); });
    // One toast in all, so the first picker's trending load and search raised none.
    ASSERT_EQ(toasts.rowCount(), 1);
    EXPECT_EQ(toasts.messageAt(0), QStringLiteral("Unable to load GIPHY picker."));
}

TEST_F(GeofenceOverlayTest, TheDialogAndThePickerLoadCleanWithHostileTexts)
{
    // Set before any screen exists, so every answer in both rounds carries the markup.
    placeName = kHostile;
    gifTitle = kHostile;
    SavedGeofence saved;
    saved.id = QStringLiteral("1");
    saved.name = kHostile;
    saved.geofence.address = kHostile;
    saved.geofence.radius = 120;
    repository->saved = {saved};
    for (bool dark : {false, true}) {
        test::useDarkPalette(dark);
        // Created before the screen, so that warnings given while the QML loads are caught as
        // well.
        test::QtWarningCapture warnings;
        // The alias on the root is how the test gets hold of the picker, which it then opens by
        // method name.
        test::ScreenUnderTest screen(QByteArray(R"(
            import QtQuick
            import Tolvic.Composer
            import Tolvic.Location
            Item {
                GeofenceOverlay { objectName: "overlay"; anchors.fill: parent }
                property alias picker: picker
                GifPickerSheet { id: picker }
            })"),
                                     QSize(950, 720));
        ASSERT_TRUE(screen.error().isEmpty()) << qPrintable(screen.error());
        auto *picker = screen.root()->property("picker").value<QObject *>();
        ASSERT_NE(picker, nullptr);
        QMetaObject::invokeMethod(picker, "open");
        auto *gifs = picker->property("viewModel").value<GifPickerViewModel *>();
        ASSERT_NE(gifs, nullptr);
        auto *overlay = screen.find(QStringLiteral("overlay"));
        ASSERT_NE(overlay, nullptr);
        auto *model = overlay->property("viewModel").value<GeofenceOverlayViewModel *>();
        ASSERT_NE(model, nullptr);
        // The test does not call start() itself, so an entry here shows that the loaded overlay
        // had the saved list read.
        waitFor([&] { return model->savedGeofenceEntries().size() == 1; });
        model->searchTextChanged(QStringLiteral("Ber"));
        clock.advance(350ms);
        waitFor([&] { return model->searchResults().size() == 2; });
        // Finding the tags as visible text shows that the name was not turned into formatting.
        waitFor([&] { return test::shows(screen.root(), kHostile + QStringLiteral(" Berlin")); });
        model->selectSearchResult(0);
        // Each round has a new view model, so the radius is the initial 100; the saved entry's 120
        // would come in only by choosing that entry.
        waitFor([&] { return test::shows(screen.root(), QStringLiteral("Radius: 100 m")); });
        // Searched from the window's content item because an open popup is drawn in the window's
        // overlay, outside the root item.
        waitFor([&] { return test::shows(screen.window()->contentItem(), QStringLiteral("Search GIPHY")); });
        // The trending answer is in (its hostile title with it) before the screen goes.
        waitFor([&] { return !gifs->isLoading() && gifs->results().size() == 1; });
        test::settle(screen.window());
        EXPECT_TRUE(test::richTextItems(screen.window()->contentItem()).isEmpty())
            << qPrintable(test::richTextItems(screen.window()->contentItem()).join(u'\n'));
        EXPECT_TRUE(warnings.warnings().isEmpty()) << qPrintable(warnings.warnings().join(u'\n'));
    }
    // Hands the palette back, so that the dark round does not carry over into later tests.
    test::useDarkPalette(std::nullopt);
}

} // namespace
} // namespace tolvic
