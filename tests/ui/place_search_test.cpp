/*
 * Checks the place search in three steps: building the request URL, parsing an answer, and the
 * whole request against a local HTTP server. The first two call their functions directly and need
 * no network. The last runs the search task to its end on a fake server whose status the test
 * changes between requests, then lets Qt's network thread finish.
 */
#include "backend/text_exception.h"
#include "support/fake_http_server.h"
#include "support/run_task.h"
#include "ui/location/place_search.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

TEST(PlaceSearch, TheTextIsEncodedAndTheBaseChecked)
{
    // Left unencoded, the & would end the value of q and the # would start a fragment, cutting off
    // the rest.
    const QString text = QStringLiteral("a+b&c=d #é/?x");
    // The base ends in a slash, and the path must still come out with a single one before
    // "search".
    const auto url = place_search::searchUrl(QStringLiteral("http://127.0.0.1:4000/places/"), text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), QStringLiteral("/places/search"));
    const QUrlQuery query(*url);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded), text);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("format")), QStringLiteral("jsonv2"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("limit")), QStringLiteral("6"));
    // A count of three shows that "&c=d" inside the text did not become a parameter of its own.
    EXPECT_EQ(query.queryItems().size(), 3);
    // Among the refused bases are one without a scheme, one that is not HTTP, one with its own
    // query and one with user information.
    for (const char *base : {"", "places.test", "file:///x", "https://places.test/?a=1", "https://u:p@places.test"})
        EXPECT_FALSE(place_search::searchUrl(QString::fromLatin1(base), text)) << base;
}

TEST(PlaceSearch, AnswersKeepOnlyPlacesWithUsablePoints)
{
    // Coordinates may be strings or numbers. Latitude 91 lies beyond 90 and longitude -180.5
    // beyond -180, so both entries are dropped. One bad entry does not spoil the others: three of
    // these ten remain, in their order.
    const QByteArray body = R"([
        {"lat": "52.5170365", "lon": "13.3888599", "display_name": "Berlin, Germany"},
        {"lat": 46.9, "lon": 7.45, "display_name": "Bern"},
        {"lat": "north", "lon": "13.4", "display_name": "Not a number"},
        {"lat": "91", "lon": "13.4", "display_name": "Too far north"},
        {"lat": "52.5", "lon": "-180.5", "display_name": "Too far west"},
        {"lat": "NaN", "lon": "Infinity", "display_name": "Not finite"},
        {"lon": "13.4", "display_name": "No latitude"},
        {"lat": true, "lon": "13.4"},
        "a text",
        {"lat": "60.39", "lon": "5.33"}
    ])";
    const auto results = place_search::parseResults(body);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], (PlaceResult{52.5170365, 13.3888599, QStringLiteral("Berlin, Germany")}));
    EXPECT_EQ(results[1], (PlaceResult{46.9, 7.45, QStringLiteral("Bern")}));
    // A missing name does not drop a place with a good point; it gets a fallback text.
    EXPECT_EQ(results[2], (PlaceResult{60.39, 5.33, QStringLiteral("Unknown location")}));

    QByteArray many = "[";
    for (int i = 0; i < 20; ++i)
        many += (i ? "," : "") + QByteArray(R"({"lat":"1","lon":"2","display_name":")") + QByteArray(900, 'x') + "\"}";
    many += "]";
    const auto capped = place_search::parseResults(many);
    // The parser applies the limit of six itself, even when the server sends 20.
    EXPECT_EQ(capped.size(), 6u);
    EXPECT_EQ(capped[0].displayName.size(), place_search::kMaxNameLength);

    // Text that is not JSON, or JSON whose top level is not an array, is an error, whereas the
    // empty array below is a valid answer without places.
    for (const char *bad : {"", "<html>busy</html>", R"({"results": []})", "42"})
        EXPECT_THROW(place_search::parseResults(bad), TextException) << bad;
    EXPECT_TRUE(place_search::parseResults("[]").empty());
}

// Qt's network thread finishes a request's clean-up (posted when its reply is deleted, and when
// the server closes the connection) a moment after the answer arrives. A process that ends in that
// moment stops the thread with the clean-up undone, and the leak checker reports what it held. The
// replies are deleted now and the thread given a moment before the test, and maybe the process, ends.
void letTheNetworkThreadSettle()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QEventLoop loop;
    // This quit is what ends the exec below.
    QTimer::singleShot(std::chrono::milliseconds(200), &loop, &QEventLoop::quit);
    loop.exec();
}

TEST(PlaceSearch, TheRequestCarriesTheUserAgentAndOnly200IsAnAnswer)
{
    {
        // The inner block destroys the server before the settling wait, so the clean-up that
        // follows its end falls within that wait.
        test::FakeHttpServer server;
        int status = 200;
        server.setHandler([&](const test::FakeHttpServer::Request &) {
            return test::FakeHttpServer::json(R"([{"lat":"52.5","lon":"13.4","display_name":"Berlin"}])", status);
        });
        const QString base = server.url(QStringLiteral("/places")).toString();
        const auto results = test::runSync(place_search::search(base, QStringLiteral("Ber lin"), QStringLiteral("Tolvic Desktop/1.0")));
        ASSERT_EQ(results.size(), 1u);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("User-Agent"), QByteArray("Tolvic Desktop/1.0"));
        EXPECT_TRUE(server.requests()[0].path.startsWith("/places/search?q=Ber%20lin&format=jsonv2&limit=6"))
            << server.requests()[0].path.toStdString();

        // The handler holds status by reference, so the next answer has the same valid body and
        // only the code differs.
        status = 503;
        // A try block, unlike EXPECT_THROW, lets the message be checked too.
        try {
            test::runSync(place_search::search(base, QStringLiteral("Berlin"), QStringLiteral("Tolvic Desktop/1.0")));
            ADD_FAILURE() << "a 503 was taken as an answer";
        } catch (const TextException &e) {
            EXPECT_EQ(e.text(), QStringLiteral("Unable to search location"));
        }
    }
    letTheNetworkThreadSettle();
}

} // namespace
} // namespace tolvic
