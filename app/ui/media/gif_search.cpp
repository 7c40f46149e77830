/*
 * Builds the addresses of a GIF service, sends a search and turns the JSON answer into a short
 * list of results. Addresses start from a base that usableBase has checked and trimmed, and an id
 * has to pass isValidGifId both when it is read from an answer and when it goes into a media
 * address. search ties the steps together: searchUrl, the transfer, the status check, then
 * parseResults. Bad input to the address builders gives an empty optional, while a failed search
 * reaches the caller as an exception.
 */
#include "ui/media/gif_search.h"

#include "backend/http/http_transfer.h"
#include "backend/service_endpoints.h"
#include "backend/text_exception.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace tolvic::gif_search {

namespace {

std::optional<QString> usableBase(const QString &base)
{
    QString trimmed = base.trimmed();
    while (trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http"))
        || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return std::nullopt;
    return trimmed;
}

// Built outside the coroutine below: GCC refuses braced lists inside coroutines.
HttpHeaders userAgentHeader(const QString &userAgent)
{
    return {{QByteArrayLiteral("User-Agent"), userAgent.toUtf8()}};
}

} // namespace

bool isValidGifId(const QString &id)
{
    if (id.isEmpty() || id.size() > 64)
        return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        // Only ASCII is compared: QChar::isLetterOrNumber would also let through letters of other
        // scripts. Without slash, dot or percent sign the id stays one path segment in mediaUrl.
        const bool ok = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || u == u'_' || u == u'-';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<QUrl> mediaUrl(const QString &base, const QString &id)
{
    const std::optional<QString> root = usableBase(base);
    if (!root || !isValidGifId(id))
        return std::nullopt;
    return QUrl(*root + QStringLiteral("/media/") + id + QStringLiteral("/giphy.gif"), QUrl::StrictMode);
}

std::optional<QUrl> searchUrl(const QString &base, const QString &apiKey, const QString &query, int offset)
{
    const std::optional<QString> root = usableBase(base);
    if (!root || !isValidGifApiKey(apiKey) || offset < 0)
        return std::nullopt;
    const QString text = query.trimmed();
    QUrl url(*root + (text.isEmpty() ? QStringLiteral("/gifs/trending") : QStringLiteral("/gifs/search")), QUrl::StrictMode);
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("api_key"), apiKey);
    // QUrlQuery expects values that are already percent-encoded. Encoded first, "a&b" goes out as
    // "a%26b" and stays one value instead of starting a second parameter.
    if (!text.isEmpty())
        params.addQueryItem(QStringLiteral("q"), QString::fromLatin1(QUrl::toPercentEncoding(text)));
    params.addQueryItem(QStringLiteral("rating"), QStringLiteral("g"));
    params.addQueryItem(QStringLiteral("lang"), QStringLiteral("en"));
    params.addQueryItem(QStringLiteral("limit"), QString::number(kPageSize));
    params.addQueryItem(QStringLiteral("offset"), QString::number(offset));
    url.setQuery(params);
    return url;
}

std::vector<GifResult> parseResults(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject() || !document.object().value(QStringLiteral("data")).isArray())
        throw TextException(QStringLiteral("The GIF service answered something other than a list of GIFs"));
    std::vector<GifResult> results;
    for (const QJsonValue &element : document.object().value(QStringLiteral("data")).toArray()) {
        // The limit counts kept results, so skipped entries do not use it up.
        if (static_cast<int>(results.size()) >= kMaxResults)
            break;
        // An element that is not an object becomes an empty one, whose empty id is then skipped
        // below.
        const QJsonObject object = element.toObject();
        const QString id = object.value(QStringLiteral("id")).toString();
        if (!isValidGifId(id))
            continue;
        QString title = object.value(QStringLiteral("title")).toString();
        if (title.size() > kMaxTitleLength)
            title.truncate(kMaxTitleLength);
        results.push_back({id, title});
    }
    return results;
}

QCoro::Task<std::vector<GifResult>> search(QString base, QString apiKey, QString query, int offset, QString userAgent)
{
    const std::optional<QUrl> url = searchUrl(base, apiKey, query, offset);
    // An unusable base, an invalid key and a negative offset all end here, before anything is
    // sent.
    if (!url)
        throw TextException(QStringLiteral("No GIF service is configured"));
    const HttpHeaders headers = userAgentHeader(userAgent);
    const HttpResponse response = co_await httpGet(*url, headers, kMaxAnswerBytes, std::chrono::seconds(20));
    if (response.status != 200)
        throw TextException(QStringLiteral("Unable to load GIPHY picker."));
    std::vector<GifResult> results = parseResults(response.body);
    co_return results;
}

} // namespace tolvic::gif_search
