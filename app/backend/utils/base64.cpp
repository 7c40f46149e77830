/*
 * Turns base64 text into bytes or UTF-8 text, and bytes back into unpadded base64. Both decoding
 * paths end in the byte-array overload, which normalizes a copy of the text before a strict
 * decode, so bad input throws instead of yielding partial data.
 */
#include "backend/utils/base64.h"

#include <QStringDecoder>

namespace tolvic {

QByteArray bytesFromBase64(const QByteArray &text)
{
    QByteArray normalized = text;
    for (char &c : normalized) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // A leftover single character carries only 6 bits, less than a byte, so no padding can
    // complete it. "QUI" (3) gains one "=", while "QUJDR" (5) fails here.
    if (normalized.size() % 4 == 1)
        throw FormatException(QStringLiteral("Invalid base64 length"));
    while (normalized.size() % 4 != 0)
        normalized.append('=');
    auto decoded = QByteArray::fromBase64Encoding(normalized, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw FormatException(QStringLiteral("Invalid base64 text"));
    return *decoded;
}

QByteArray bytesFromBase64(const QString &text)
{
    // Non-Latin-1 characters cannot be base64; map them to a byte that fails the decode.
    QByteArray latin;
    latin.reserve(text.size());
    for (const QChar ch : text)
        latin.append(ch.unicode() < 0x80 ? static_cast<char>(ch.unicode()) : '\x01');
    return bytesFromBase64(latin);
}

QString stringFromBase64(const QString &text)
{
    const QByteArray bytes = bytesFromBase64(text);
    // Stateless makes a sequence cut off at the end count as an error.
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString result = decoder.decode(bytes);
    if (decoder.hasError())
        throw FormatException(QStringLiteral("Invalid UTF-8 in base64 text"));
    return result;
}

QByteArray toUnpaddedBase64(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals);
}

} // namespace tolvic
