/*
 * Checks the GIF search from its parts up to a whole request: which ids are accepted, the
 * addresses built from them, the search address, the reading of an answer, and the handling of the
 * HTTP status. The first three tests use plain functions without a network; the last runs a real
 * request against a local server.
 */
#include "backend/text_exception.h"
#include "support/fake_http_server.h"
#include "support/run_task.h"
#include "ui/media/gif_search.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace tolvic {
namespace {

const QString kKey = QStringLiteral("TolvicLocalGifServiceKey20260101");

TEST(GifSearch, IdsAndMediaAddresses)
{
    for (const char *good : {"tolvicBounce04", "a", "A-b_9"})
        EXPECT_TRUE(gif_search::isValidGifId(QString::fromLatin1(good))) << good;
    // An id becomes part of a media path, so slashes, dots, blanks, question marks, percent signs
    // and letters outside ASCII are all refused.
    for (const char *bad : {"", "../x", "a/b", "a b", "a?b", "%2e%2e", "é"})
        EXPECT_FALSE(gif_search::isValidGifId(QString::fromUtf8(bad))) << bad;
    // 64 characters is the longest id accepted.
    EXPECT_TRUE(gif_search::isValidGifId(QString(64, u'x')));
    EXPECT_FALSE(gif_search::isValidGifId(QString(65, u'x')));

    // The base's trailing slash must not be doubled in the result.
    EXPECT_EQ(gif_search::mediaUrl(QStringLiteral("http://127.0.0.1:4000/gifs/"), QStringLiteral("tolvicBounce04")),
              QUrl(QStringLiteral("http://127.0.0.1:4000/gifs/media/tolvicBounce04/giphy.gif")));
    // No address comes back for a bad id, nor for a base that is a file.
    EXPECT_FALSE(gif_search::mediaUrl(QStringLiteral("http://127.0.0.1:4000/gifs"), QStringLiteral("../../etc")));
    EXPECT_FALSE(gif_search::mediaUrl(QStringLiteral("file:///gifs"), QStringLiteral("abc")));
}

TEST(GifSearch, SearchAddressCarriesKeyRatingLanguageAndTheEncodedQuery)
{
    // The ampersand has to be encoded, or the query would end after "happy". The outer blanks are
    // trimmed.
    const auto url = gif_search::searchUrl(QStringLiteral("http://127.0.0.1:4000/gifs/v1"), kKey, QStringLiteral(" happy & sad+ "), 25);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), QStringLiteral("/gifs/v1/gifs/search"));
    const QUrlQuery query(*url);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded), QStringLiteral("happy & sad+"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("api_key")), kKey);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("rating")), QStringLiteral("g"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("lang")), QStringLiteral("en"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("offset")), QStringLiteral("25"));
    // A text of blanks alone asks for trending instead of searching.
    EXPECT_EQ(gif_search::searchUrl(QStringLiteral("http://127.0.0.1:4000/gifs/v1"), kKey, QStringLiteral("  "))->path(),
              QStringLiteral("/gifs/v1/gifs/trending"));
    EXPECT_FALSE(gif_search::searchUrl(QStringLiteral("http://127.0.0.1:4000/gifs/v1"), QStringLiteral("short"), QStringLiteral("x")));
    EXPECT_FALSE(gif_search::searchUrl(QStringLiteral("ftp://gifs.test"), kKey, QStringLiteral("x")));
}

TEST(GifSearch, AnswersKeepValidIdsOnly)
{
    const auto results = gif_search::parseResults(R"({"data": [
        {"id": "tolvicWave02", "title": "wave bars music"},
        {"id": "../secret", "title": "bad"},
        {"id": 7},
        {"title": "no id"},
        {"id": "tolvicBlink03"}
    ], "meta": {"status": 200}})");
    // Unusable rows are skipped one by one without spoiling the rest; a missing title is merely
    // empty.
    EXPECT_EQ(results, (std::vector<GifResult>{{QStringLiteral("tolvicWave02"), QStringLiteral("wave bars music")},
                                               {QStringLiteral("tolvicBlink03"), QString()}}));
    // Without a "data" array the answer is an error, not an empty result.
    for (const char *bad : {"", "[]", R"({"data": {}})", "<html>"})
        EXPECT_THROW(gif_search::parseResults(bad), TextException) << bad;
}

TEST(GifSearch, OnlyA200IsAnAnswer)
{
    test::FakeHttpServer server;
    // Captured by reference: the later 401 comes with the same valid body, so the status alone
    // decides.
    int status = 200;
    server.setHandler([&](const test::FakeHttpServer::Request &) {
        return test::FakeHttpServer::json(R"({"data":[{"id":"tolvicBounce04","title":"bounce ball happy"}]})", status);
    });
    const QString base = server.url(QStringLiteral("/gifs/v1")).toString();
    const auto found = test::runSync(gif_search::search(base, kKey, QStringLiteral("ball"), 0, QStringLiteral("Tolvic Desktop/1.0")));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(server.requests()[0].header("User-Agent"), QByteArray("Tolvic Desktop/1.0"));
    status = 401;
    EXPECT_THROW(test::runSync(gif_search::search(base, kKey, QStringLiteral("ball"), 0, QStringLiteral("Tolvic Desktop/1.0"))),
                 TextException);
}

} // namespace
} // namespace tolvic
