/*
 * Parses the protocol-buffer body of a pre-key message by hand, to get at the sender's identity
 * key. Reader walks the bytes with one forward cursor, and fromBuffer uses it to take a tag, then
 * that tag's value, until the end. Malformed input ends in a single FormatException, so no
 * half-filled result reaches the caller.
 */
#include "backend/crypto/proto_buf_pre_key_message.h"

#include "backend/utils/base64.h"

#include <cstdint>

namespace tolvic {

namespace {

// Borrows the bytes without copying them, so the array given to it must outlive it. m_pos never
// passes m_size, which keeps the subtraction m_size - m_pos in the bounds checks from wrapping.
class Reader {
public:
    explicit Reader(const QByteArray &bytes)
        : m_data(reinterpret_cast<const std::uint8_t *>(bytes.constData()))
        , m_size(static_cast<std::size_t>(bytes.size()))
    {
    }

    bool atEnd() const { return m_pos >= m_size; }

    std::uint64_t varint()
    {
        std::uint64_t value = 0;
        // Seven bits per byte, lowest group first: 0x85 0x02 gives 5 + (2 << 7) = 261. Ten bytes
        // at most; a tenth that still has its top bit set fails.
        for (int shift = 0; shift < 64; shift += 7) {
            if (atEnd())
                fail();
            const std::uint8_t byte = m_data[m_pos++];
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0)
                return value;
        }
        fail();
    }

    QByteArray lengthDelimited()
    {
        const std::uint64_t length = varint();
        // Compared with what is left rather than added to m_pos, since a huge length could
        // overflow the sum.
        if (length > m_size - m_pos)
            fail();
        QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), static_cast<qsizetype>(length));
        m_pos += static_cast<std::size_t>(length);
        return out;
    }

    void skip(std::size_t count)
    {
        if (count > m_size - m_pos)
            fail();
        m_pos += count;
    }

    [[noreturn]] static void fail() { throw FormatException(QStringLiteral("Not an Olm pre-key message")); }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

} // namespace

ProtoBufPreKeyMessage ProtoBufPreKeyMessage::fromBuffer(const QByteArray &bytes)
{
    ProtoBufPreKeyMessage result;
    bool sawIdentityKey = false;
    Reader reader(bytes);
    while (!reader.atEnd()) {
        const std::uint64_t tag = reader.varint();
        // Tag 0x1a is field 3 with wire type 2, the identity key.
        const std::uint64_t field = tag >> 3;
        const int wireType = static_cast<int>(tag & 7);
        if (field == 0)
            Reader::fail();
        switch (wireType) {
        case 0:
            reader.varint();
            break;
        case 1:
            reader.skip(8);
            break;
        case 5:
            reader.skip(4);
            break;
        case 2: {
            QByteArray value = reader.lengthDelimited();
            if (field == 1)
                result.oneTimeKey = std::move(value);
            else if (field == 2)
                result.baseKey = std::move(value);
            else if (field == 3) {
                result.identityKey = std::move(value);
                // Records presence, not content; a repeated field overwrites the earlier value.
                sawIdentityKey = true;
            } else if (field == 4)
                result.message = std::move(value);
            break;
        }
        default:
            Reader::fail();
        }
        // The four known fields are bytes; any other wire type for them is not this message.
        if (field >= 1 && field <= 4 && wireType != 2)
            Reader::fail();
    }
    if (!sawIdentityKey)
        Reader::fail();
    return result;
}

QByteArray fetchIdentityKey(const QString &ciphertext)
{
    const QByteArray decoded = bytesFromBase64(ciphertext);
    if (decoded.isEmpty())
        throw FormatException(QStringLiteral("Not an Olm pre-key message"));
    return ProtoBufPreKeyMessage::fromBuffer(decoded.mid(1)).identityKey;
}

} // namespace tolvic
