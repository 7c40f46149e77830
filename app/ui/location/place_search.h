#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace tolvic {

// One place a search found.
struct PlaceResult {
    double lat = 0;
    double lon = 0;
    QString displayName;
    bool operator==(const PlaceResult &) const = default;
};

// The place search of the geofence dialog: GET <base>/search?q=…&format=jsonv2&limit=6.
namespace place_search {

inline constexpr int kLimit = 6;
inline constexpr qint64 kMaxAnswerBytes = 512 * 1024;
inline constexpr int kMaxNameLength = 500;

// The request's address, the text percent-encoded; none when the base is not an absolute http(s)
// address without query or fragment.
std::optional<QUrl> searchUrl(const QString &base, const QString &text);

// The places of an answer body: a JSON array of objects with "lat" and "lon" (numbers or number
// texts) and "display_name" ("Unknown location" when missing). Places without a finite, in-range
// point are left out; at most kLimit are kept. Fails with TextException when the body is not a
// JSON array.
std::vector<PlaceResult> parseResults(const QByteArray &body);

// Sends the search with `userAgent`; a status other than 200 fails with "Unable to search location".
QCoro::Task<std::vector<PlaceResult>> search(QString base, QString text, QString userAgent);

} // namespace place_search
} // namespace tolvic
