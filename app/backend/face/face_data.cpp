/*
 * Packs a face embedding, its threshold and the enrolment time into one text, and reads the
 * embedding and threshold back. The text is base64 over a JSON object, in which the embedding is a
 * second base64 layer over 32-bit floats. decode undoes the layers from the outside in and checks
 * each before going deeper, with separate error types for malformed encoding, wrong JSON types and
 * an unsupported version.
 */
#include "backend/face/face_data.h"

#include "face_detection_tflite/face_errors.h"

#include <QByteArray>
#include <QUtf8StringView>
#include <QtEndian>

#include <nlohmann/json.hpp>

namespace tolvic::face_data {

using face_detection_tflite::FaceArgumentError;
using face_detection_tflite::FaceStateError;
using face_detection_tflite::FaceTypeError;

namespace {

// Stops at the first illegal character; Qt's default would skip it and return different bytes.
// `what` names the layer in the message.
QByteArray strictBase64(const QByteArray &text, const char *what)
{
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw FaceArgumentError(QStringLiteral("Invalid face data: %1 is not base64").arg(QLatin1String(what)));
    return *decoded;
}

// The pattern has no zone mark, so Z is added after the conversion: 14:30 at +02:00 becomes
// 12:30:00.000Z.
QString isoUtc(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

} // namespace

QString encode(const std::vector<float> &embedding, double threshold, const QDateTime &enrolledAt)
{
    // Four bytes per float in a fixed byte order, so the text reads the same on machines of either
    // endianness; 1.0 is stored as 00 00 80 3F.
    QByteArray raw(static_cast<qsizetype>(embedding.size() * 4), Qt::Uninitialized);
    for (size_t i = 0; i < embedding.size(); ++i)
        qToLittleEndian<float>(embedding[i], raw.data() + i * 4);
    nlohmann::ordered_json json;
    json["version"] = kVersion;
    json["model"] = kModel;
    json["embedding"] = raw.toBase64().toStdString();
    json["threshold"] = threshold;
    json["enrolledAt"] = isoUtc(enrolledAt).toStdString();
    const std::string text = json.dump();
    return QString::fromLatin1(QByteArray::fromStdString(text).toBase64());
}

Stored decode(const QString &faceData)
{
    const QByteArray bytes = strictBase64(faceData.toLatin1(), "the text");
    if (!QUtf8StringView(bytes).isValidUtf8())
        throw FaceArgumentError(QStringLiteral("Invalid face data: not UTF-8"));
    // Parsed without exceptions: a parser's message quotes the input.
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (json.is_discarded())
        throw FaceArgumentError(QStringLiteral("Invalid face data: not JSON"));
    if (!json.is_object())
        throw FaceTypeError(QStringLiteral("Invalid face data: not a JSON object"));
    const auto version = json.find("version");
    if (version == json.end() || !version->is_number_integer())
        throw FaceTypeError(QStringLiteral("Invalid face data: version is not an integer"));
    // Checked before the remaining fields, so a text of another version is reported as unsupported
    // even if those fields differ.
    if (version->get<long long>() != kVersion)
        throw FaceStateError(QStringLiteral("Unsupported face data version: %1").arg(version->get<long long>()));
    const auto embedding = json.find("embedding");
    if (embedding == json.end() || !embedding->is_string())
        throw FaceTypeError(QStringLiteral("Invalid face data: embedding is not a string"));
    const auto threshold = json.find("threshold");
    // An integer such as 1 passes as well and is converted to double below.
    if (threshold == json.end() || !threshold->is_number())
        throw FaceTypeError(QStringLiteral("Invalid face data: threshold is not a number"));

    const QByteArray raw = strictBase64(QByteArray::fromStdString(embedding->get<std::string>()), "the embedding");
    // Only these two values are handed back; "model" and "enrolledAt" are not read, so a text
    // without them is accepted.
    Stored stored;
    stored.embedding.resize(static_cast<size_t>(raw.size() / 4)); // a trailing group of fewer than 4 bytes is ignored
    // Ten raw bytes give 10 / 4 = 2 floats, read at offsets 0 and 4.
    for (size_t i = 0; i < stored.embedding.size(); ++i)
        stored.embedding[i] = qFromLittleEndian<float>(raw.constData() + i * 4);
    stored.threshold = threshold->get<double>();
    return stored;
}

} // namespace tolvic::face_data
