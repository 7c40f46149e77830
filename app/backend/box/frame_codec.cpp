/*
 * Turns one box entry into a self-checking byte frame and reads such frames back. encode fills a
 * Writer with a blank length, the key and any value, then patches the length and appends a
 * checksum over all of it; scan walks a buffer, checks a frame's length and checksum, and only
 * then lets a Reader parse it. Writer and Reader mirror each other field by field, so a change to
 * one needs the same change in the other. A bad length or checksum ends the scan quietly; a frame
 * that passes but cannot be parsed throws.
 */
#include "backend/box/frame_codec.h"

#include "backend/box/box_exception.h"

#include <QtEndian>

#include <zlib.h>

#include <cstring>

namespace tolvic {

namespace {

// Collects the bytes of one frame, with numbers in little-endian order whatever the machine uses.
// When a method throws, the partial buffer goes with the local Writer in encode.
class Writer {
public:
    void u8(quint8 value) { m_bytes.append(char(value)); }
    void u32(quint32 value)
    {
        char buffer[4];
        qToLittleEndian(value, buffer);
        m_bytes.append(buffer, 4);
    }
    void f64(double value)
    {
        quint64 bits;
        std::memcpy(&bits, &value, sizeof bits);
        char buffer[8];
        qToLittleEndian(bits, buffer);
        m_bytes.append(buffer, 8);
    }
    void raw(const QByteArray &bytes) { m_bytes.append(bytes); }
    void text(const QString &value)
    {
        // The count is in UTF-8 bytes, not characters: "é" is written as 02 00 00 00 C3 A9.
        const QByteArray utf8 = value.toUtf8();
        u32(quint32(utf8.size()));
        raw(utf8);
    }

    // A type byte comes first: 0 for an integer key, 1 for a text. Integer key 5 becomes 00 05 00
    // 00 00, and text key "ab" becomes 01 02 61 62.
    void key(const BoxKey &key)
    {
        if (key.isInt()) {
            u8(0);
            u32(key.intValue());
            return;
        }
        const QString text = key.text();
        // UTF-8 cannot carry a lone surrogate: it would come back as another key after a reopen.
        if (!text.isValidUtf16())
            throw BoxException(QStringLiteral("A box key must be valid UTF-16 text; this one holds a lone surrogate."));
        const QByteArray utf8 = text.toUtf8();
        // The length goes into a single byte below; a longer text would keep only its low eight
        // bits there and the reader would lose its place.
        if (utf8.size() > FrameCodec::kMaxTextKeyBytes)
            throw BoxException(QStringLiteral("A box key may hold at most 255 bytes of UTF-8; this one holds %1.").arg(utf8.size()));
        u8(1);
        u8(quint8(utf8.size()));
        raw(utf8);
    }

    // Writes the type byte, then the content in the order in which Reader::value takes it. Lists
    // and maps call this method again for their items; this-> is needed there because the
    // parameter hides the method's name.
    void value(const BoxValue &value)
    {
        using Type = BoxValue::Type;
        u8(quint8(value.type));
        switch (value.type) {
        case Type::None:
            return;
        case Type::Int:
        case Type::Double:
        case Type::DateTimeWithoutZone:
            f64(value.number);
            return;
        case Type::DateTime:
            f64(value.number);
            u8(value.flag ? 1 : 0);
            return;
        case Type::Bool:
            u8(value.flag ? 1 : 0);
            return;
        case Type::Text:
            text(value.text);
            return;
        case Type::Bytes:
            u32(quint32(value.bytes.size()));
            raw(value.bytes);
            return;
        case Type::IntList:
        case Type::DoubleList:
            u32(quint32(value.numbers.size()));
            for (double number : value.numbers)
                f64(number);
            return;
        case Type::BoolList:
            u32(quint32(value.flags.size()));
            for (bool flag : value.flags)
                u8(flag ? 1 : 0);
            return;
        case Type::TextList:
            u32(quint32(value.texts.size()));
            for (const QString &item : value.texts)
                text(item);
            return;
        case Type::List:
            u32(quint32(value.items.size()));
            for (const BoxValue &item : value.items)
                this->value(item);
            return;
        case Type::Map:
            // Keys and values alternate in the items, so 6 items are written with a count of 3.
            if (value.items.size() % 2 != 0)
                throw BoxException(QStringLiteral("A map value needs a value for every key."));
            u32(quint32(value.items.size() / 2));
            for (const BoxValue &item : value.items)
                this->value(item);
            return;
        case Type::ReferenceList: {
            const QByteArray name = value.text.toUtf8();
            if (name.size() > 255)
                throw BoxException(QStringLiteral("A referenced box name may hold at most 255 bytes of UTF-8."));
            u32(quint32(value.keys.size()));
            u8(quint8(name.size()));
            raw(name);
            for (const BoxKey &item : value.keys)
                key(item);
            return;
        }
        case Type::BigInt: {
            const QByteArray digits = value.text.toLatin1();
            if (digits.size() > 255)
                throw BoxException(QStringLiteral("A big integer may hold at most 255 digits."));
            u8(quint8(digits.size()));
            raw(digits);
            return;
        }
        }
        throw BoxException(QStringLiteral("Cannot write, unknown typeId: %1.").arg(int(value.type)));
    }

    QByteArray &bytes() { return m_bytes; }

private:
    QByteArray m_bytes;
};

// Reads from a buffer it does not own, which must outlive it. Every read goes through take(), so
// the bounds check there covers the other methods.
class Reader {
public:
    Reader(const char *data, qint64 size)
        : m_data(data)
        , m_size(size)
    {
    }

    bool atEnd() const { return m_pos >= m_size; }

    const char *take(qint64 count)
    {
        // Compared with what is left rather than as m_pos + count, so a huge count cannot overflow
        // the sum.
        if (count < 0 || m_size - m_pos < count)
            throw BoxException(QStringLiteral("Not enough bytes available."));
        const char *start = m_data + m_pos;
        m_pos += count;
        return start;
    }
    quint8 u8() { return quint8(*take(1)); }
    quint32 u32() { return qFromLittleEndian<quint32>(take(4)); }
    double f64()
    {
        const quint64 bits = qFromLittleEndian<quint64>(take(8));
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    QString text()
    {
        const quint32 count = u32();
        const char *start = take(count);
        return QString::fromUtf8(start, qsizetype(count));
    }

    BoxKey key()
    {
        switch (u8()) {
        case 0:
            return BoxKey(u32());
        case 1: {
            const quint8 count = u8();
            const char *start = take(count);
            return BoxKey(QString::fromUtf8(start, count));
        }
        default:
            throw BoxException(QStringLiteral("Unsupported key type. Frame might be corrupted."));
        }
    }

    BoxValue value()
    {
        using Type = BoxValue::Type;
        BoxValue result;
        const quint8 typeId = u8();
        result.type = Type(typeId);
        // The switch runs on the raw byte, so a code the enum does not have, such as 13, reaches
        // the default and throws.
        switch (typeId) {
        case quint8(Type::None):
            break;
        case quint8(Type::Int):
        case quint8(Type::Double):
        case quint8(Type::DateTimeWithoutZone):
            result.number = f64();
            break;
        case quint8(Type::DateTime):
            result.number = f64();
            result.flag = u8() == 1;
            break;
        case quint8(Type::Bool):
            result.flag = u8() != 0;
            break;
        case quint8(Type::Text):
            result.text = text();
            break;
        case quint8(Type::Bytes): {
            const quint32 count = u32();
            result.bytes = QByteArray(take(count), qsizetype(count));
            break;
        }
        case quint8(Type::IntList):
        case quint8(Type::DoubleList): {
            const quint32 count = u32();
            checkCount(count, 8);
            for (quint32 i = 0; i < count; ++i)
                result.numbers.push_back(f64());
            break;
        }
        case quint8(Type::BoolList): {
            const quint32 count = u32();
            checkCount(count, 1);
            for (quint32 i = 0; i < count; ++i)
                result.flags.push_back(u8() != 0);
            break;
        }
        case quint8(Type::TextList): {
            const quint32 count = u32();
            checkCount(count, 4);
            for (quint32 i = 0; i < count; ++i)
                result.texts.append(text());
            break;
        }
        case quint8(Type::List):
        case quint8(Type::Map): {
            const quint32 count = u32();
            // A map's count is in pairs, so a count of 3 means 6 values. It is widened before
            // doubling because 2^31 pairs would already overflow 32 bits.
            const quint64 values = typeId == quint8(Type::Map) ? quint64(count) * 2 : count;
            checkCount(values, 1);
            for (quint64 i = 0; i < values; ++i)
                result.items.push_back(value());
            break;
        }
        case quint8(Type::ReferenceList): {
            const quint32 count = u32();
            const quint8 nameLength = u8();
            result.text = QString::fromUtf8(take(nameLength), nameLength);
            // The smallest key is an empty text: a type byte and a zero length.
            checkCount(count, 2);
            for (quint32 i = 0; i < count; ++i)
                result.keys.push_back(key());
            break;
        }
        case quint8(Type::BigInt): {
            const quint8 count = u8();
            result.text = QString::fromLatin1(take(count), count);
            break;
        }
        default:
            throw BoxException(QStringLiteral("Cannot read, unknown typeId: %1. Did you forget to register an adapter?").arg(typeId));
        }
        return result;
    }

private:
    // A count that cannot fit in what is left is refused before anything is reserved or
    // looped over, so a damaged count cannot make the reader spin or allocate.
    void checkCount(quint64 count, quint64 minBytesEach) const
    {
        // Three doubles need 24 bytes and are refused with 20 left. A 32-bit count times 8 stays
        // far below the 64-bit limit, so the product cannot wrap.
        if (count * minBytesEach > quint64(m_size - m_pos))
            throw BoxException(QStringLiteral("Not enough bytes available."));
    }

    const char *m_data;
    qint64 m_size;
    qint64 m_pos = 0;
};

} // namespace

// An absent value writes nothing after the key, which marks a deletion; a BoxValue of type None
// still writes its type byte and so remains a stored value. Deleting integer key 5 gives 4 + 5 + 4
// = 13 bytes.
QByteArray FrameCodec::encode(const BoxKey &key, const std::optional<BoxValue> &value)
{
    Writer writer;
    writer.u32(0);
    writer.key(key);
    if (value)
        writer.value(*value);
    QByteArray &bytes = writer.bytes();
    // The length counts the whole frame, including itself and the 4 checksum bytes still to come.
    // It must be in place before the checksum is taken, which covers it too.
    const quint32 length = quint32(bytes.size() + 4);
    qToLittleEndian(length, bytes.data());
    writer.u32(crc32(bytes.constData(), bytes.size()));
    // bytes refers to the Writer's member, so without the move the return would copy it.
    return std::move(bytes);
}

// Keeps the frames found before the first bad one. An exception from the Reader leaves the method
// instead, and then no frames are returned.
BoxFrameScan FrameCodec::scan(const QByteArray &bytes)
{
    BoxFrameScan result;
    const char *data = bytes.constData();
    const qint64 size = bytes.size();
    qint64 offset = 0;
    while (offset < size) {
        const qint64 left = size - offset;
        if (left < 4) {
            result.badOffset = offset;
            break;
        }
        const qint64 length = qFromLittleEndian<quint32>(data + offset);
        if (length < kMinFrameLength || length > left) {
            result.badOffset = offset;
            break;
        }
        const quint32 stored = qFromLittleEndian<quint32>(data + offset + length - 4);
        if (crc32(data + offset, length - 4) != stored) {
            result.badOffset = offset;
            break;
        }
        // The 4 length bytes and 4 checksum bytes are left out: a frame of 13 gives the Reader 5,
        // just an integer key, so atEnd() then reports a deletion.
        Reader reader(data + offset + 4, length - 8);
        BoxFrame frame{reader.key(), std::nullopt, offset, length};
        if (!reader.atEnd())
            frame.value = reader.value();
        result.frames.push_back(std::move(frame));
        offset += length;
    }
    return result;
}

// zlib takes the size as a uInt, so larger buffers go in pieces of at most 1 GiB, each call
// continuing from the last result: 2.5 GiB takes three calls. The leading :: picks zlib's function
// instead of this one.
quint32 FrameCodec::crc32(const char *data, qint64 size)
{
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const uInt chunk = uInt(std::min<qint64>(size, 1 << 30));
        crc = ::crc32(crc, reinterpret_cast<const Bytef *>(data), chunk);
        data += chunk;
        size -= chunk;
    }
    return quint32(crc);
}

} // namespace tolvic
