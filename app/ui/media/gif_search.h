#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace tolvic {

// One GIF a search found: its id (checked) and title.
struct GifResult {
    QString id;
    QString title;
    bool operator==(const GifResult &) const = default;
};

// The GIF service of the picker: search (or trending without a query) with the API key, rating
// "g" and language "en"; the media of a GIF is always fetched from the configured media base.
namespace gif_search {

inline constexpr int kPageSize = 25;
inline constexpr int kMaxResults = 50;
inline constexpr qint64 kMaxAnswerBytes = 1024 * 1024;
inline constexpr int kMaxTitleLength = 200;

// 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool isValidGifId(const QString &id);

// `base` + "/media/" + id + "/giphy.gif"; none for an invalid id or a base that is not an absolute
// http(s) address without query or fragment.
std::optional<QUrl> mediaUrl(const QString &base, const QString &id);

// `base` + "/gifs/search" (or "/gifs/trending" for a blank query) with api_key, q, rating=g,
// lang=en, limit and offset; none for an invalid key or base.
std::optional<QUrl> searchUrl(const QString &base, const QString &apiKey, const QString &query, int offset = 0);

// The GIFs of an answer ({"data": [{"id", "title"}, …]}): entries with an invalid id are left out,
// at most kMaxResults kept. Fails with TextException when the body is not such an object.
std::vector<GifResult> parseResults(const QByteArray &body);

// Sends the search; a status other than 200 fails with "Unable to load GIPHY picker.".
QCoro::Task<std::vector<GifResult>> search(QString base, QString apiKey, QString query, int offset, QString userAgent);

} // namespace gif_search
} // namespace tolvic
