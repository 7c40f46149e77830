#include "backend/async/clock.h"
#include "backend/logger.h"
#include "backend/server_result.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>

// Feeds arbitrary tokens to the access-token check (it reads the base64 JSON payload of a JWT).
// The first byte picks the form:
//  - even: the rest is the whole token text. Whatever it is, the check never fails, and a token
//    still valid at a later time is valid at any earlier time.
//  - odd: the rest is the JSON text of "exp" inside a well-formed token; a number must be judged
//    exactly: valid when exp * 1000 lies more than 120 000 ms past now, whatever its size.
namespace {

const QDateTime kNow = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);

QString base64Url(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void checkWholeToken(const QString &token)
{
    tolvic::ManualClock early(kNow);
    tolvic::ManualClock late(kNow.addSecs(3600));
    const bool validLate = tolvic::isTokenValid(token, late);
    const bool validEarly = tolvic::isTokenValid(token, early);
    if (validLate && !validEarly)
        __builtin_trap();
    if (validEarly && token.count(QLatin1Char('.')) < 2)
        __builtin_trap();
}

void checkExpiry(const QByteArray &expText)
{
    // The JSON reader takes a NUL for the end of its input, which says nothing about "exp".
    if (expText.contains('\0'))
        return;
    const QString token = base64Url(R"({"alg":"HS256","typ":"JWT"})") + QLatin1Char('.')
                          + base64Url(QByteArray(R"({"sub":"u1","exp":)") + expText + "}") + QStringLiteral(".sig");
    tolvic::ManualClock clock(kNow);
    const bool valid = tolvic::isTokenValid(token, clock);

    const auto exp = nlohmann::json::parse(expText.constBegin(), expText.constEnd(), nullptr, false);
    if (exp.is_discarded())
        return; // the payload may still be JSON ("1,\"n\":2"), but there is no single value to judge
    const auto limitMs = static_cast<__int128>(kNow.toMSecsSinceEpoch()) + 120 * 1000;
    bool expected = false;
    if (!exp.is_number()) {
        expected = false;
    } else if (exp.is_number_unsigned()) {
        expected = static_cast<__int128>(exp.get<std::uint64_t>()) * 1000 > limitMs;
    } else if (exp.is_number_integer()) {
        expected = static_cast<__int128>(exp.get<std::int64_t>()) * 1000 > limitMs;
    } else {
        const double seconds = exp.get<double>();
        expected = !std::isnan(seconds) && static_cast<long double>(seconds) * 1000 > static_cast<long double>(limitMs);
    }
    if (valid != expected)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tolvic::logger().setSink([](const tolvic::LogEvent &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    if (data[0] % 2 == 0)
        checkWholeToken(QString::fromUtf8(rest));
    else
        checkExpiry(rest);
    return 0;
}
