/*
 * Looks up places by text over HTTP and turns the JSON answer into checked results. search builds
 * the address with searchUrl, awaits the transfer and hands the body to parseResults. An unusable
 * base, a status other than 200 and a body that is not a list end in a TextException, while a
 * single bad entry is just skipped.
 */
#include "ui/location/place_search.h"

#include "backend/http/http_transfer.h"
#include "backend/text_exception.h"
#include "ui/location/web_mercator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QUrlQuery>

namespace tolvic::place_search {

namespace {

// A coordinate as the service writes it: a number, or a text holding one.
std::optional<double> coordinate(const QJsonValue &value)
{
    // Both 48.5 and " 48.5 " are accepted. The C locale keeps the decimal point independent of the
    // user's settings; the range is checked later by validPoint.
    if (value.isDouble())
        return value.toDouble();
    if (value.isString()) {
        bool ok = false;
        const double number = QLocale::c().toDouble(value.toString().trimmed(), &ok);
        if (ok)
            return number;
    }
    return std::nullopt;
}

// Built outside the coroutine below: GCC refuses braced lists inside coroutines.
HttpHeaders userAgentHeader(const QString &userAgent)
{
    return {{QByteArrayLiteral("User-Agent"), userAgent.toUtf8()}};
}

} // namespace

std::optional<QUrl> searchUrl(const QString &base, const QString &text)
{
    QString trimmed = base.trimmed();
    // Without this a base ending in a slash would give "//search".
    while (trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    QUrl url(trimmed + QStringLiteral("/search"), QUrl::StrictMode);
    // The check runs on the joined address: a "?" or "#" in the base would swallow "/search" into
    // the query or fragment, and is refused here.
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http"))
        || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return std::nullopt;
    QUrlQuery query;
    // The item is encoded beforehand so that "&", "#" or "+" in the text cannot be read as query
    // syntax: "a&b" is sent as "a%26b".
    query.addQueryItem(QStringLiteral("q"), QString::fromLatin1(QUrl::toPercentEncoding(text)));
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("jsonv2"));
    query.addQueryItem(QStringLiteral("limit"), QString::number(kLimit));
    url.setQuery(query);
    return url;
}

std::vector<PlaceResult> parseResults(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        throw TextException(QStringLiteral("The place search answered something other than a list"));
    std::vector<PlaceResult> results;
    for (const QJsonValue &element : document.array()) {
        // The limit counts kept places, so skipped entries do not use up a slot.
        if (static_cast<int>(results.size()) >= kLimit)
            break;
        if (!element.isObject())
            continue;
        const QJsonObject object = element.toObject();
        const std::optional<double> lat = coordinate(object.value(QStringLiteral("lat")));
        const std::optional<double> lon = coordinate(object.value(QStringLiteral("lon")));
        if (!lat || !lon || !web_mercator::validPoint(*lat, *lon))
            continue;
        const QJsonValue name = object.value(QStringLiteral("display_name"));
        QString displayName = name.isString() ? name.toString() : QStringLiteral("Unknown location");
        if (displayName.size() > kMaxNameLength)
            displayName.truncate(kMaxNameLength);
        results.push_back({*lat, *lon, displayName});
    }
    return results;
}

// The texts are taken by value because the coroutine may outlive the caller's strings while it
// waits for the answer.
QCoro::Task<std::vector<PlaceResult>> search(QString base, QString text, QString userAgent)
{
    const std::optional<QUrl> url = searchUrl(base, text);
    if (!url)
        throw TextException(QStringLiteral("No place search service is configured"));
    const HttpHeaders headers = userAgentHeader(userAgent);
    const HttpResponse response = co_await httpGet(*url, headers, kMaxAnswerBytes, std::chrono::seconds(20));
    if (response.status != 200)
        throw TextException(QStringLiteral("Unable to search location"));
    std::vector<PlaceResult> results = parseResults(response.body);
    co_return results;
}

} // namespace tolvic::place_search
