// Reads box files with a reader written from the file format alone: it shares no code with the
// store (own CRC-32, own frame walk) and understands text keys with text or none values.
#include "backend/box/box.h"
#include "backend/box/box_store.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace {

// Bit-by-bit CRC-32 with the reflected polynomial: the register starts with all bits set and is
// inverted at the end. It is slow but needs no table.
uint32_t referenceCrc32(const unsigned char *data, size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t le32(const unsigned char *p)
{
    // Widening each byte before the shift keeps p[3] << 24 out of the sign bit of an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

using Contents = std::map<std::string, std::optional<std::string>>;

// Returns false on anything it does not expect (a bad frame, a type other than text or none).
bool readBoxFile(const std::string &bytes, Contents &out)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t offset = 0;
    while (offset < bytes.size()) {
        if (bytes.size() - offset < 8)
            return false;
        const uint32_t length = le32(data + offset);
        // Comparing with the bytes left avoids an addition that could wrap. The minimum of 8 also
        // makes the loop advance on each turn.
        if (length < 8 || length > bytes.size() - offset)
            return false;
        if (referenceCrc32(data + offset, length - 4) != le32(data + offset + length - 4))
            return false;
        const unsigned char *p = data + offset + 4;
        const unsigned char *end = data + offset + length - 4;
        // The size is tested first, so p[0] and p[1] are read only when both lie inside the frame.
        if (end - p < 2 || p[0] != 1 || end - p < 2 + p[1])
            return false;
        const std::string key(reinterpret_cast<const char *>(p + 2), p[1]);
        p += 2 + p[1];
        // A frame that ends after its key deletes the key. Frames are applied in file order, so
        // the last one for a key decides.
        if (p == end) {
            out.erase(key);
        } else if (p[0] == 0 && end - p == 1) {
            out[key] = std::nullopt;
        } else if (p[0] == 4 && end - p >= 5 && uint32_t(end - p - 5) == le32(p + 1)) {
            out[key] = std::string(reinterpret_cast<const char *>(p + 5), le32(p + 1));
        } else {
            return false;
        }
        offset += length;
    }
    return true;
}

Contents storeView(const tolvic::Box &box)
{
    Contents result;
    for (const auto &key : box.keys()) {
        const auto value = box.get(key);
        // None becomes an empty optional, so a key holding none differs from a deleted key, which
        // has no entry.
        result[key.text().toStdString()] = value->isNone() ? std::nullopt : std::optional<std::string>(value->text.toStdString());
    }
    return result;
}

TEST(IndependentReader, ReadsWhatTheStoreWroteThroughPutsDeletesAndCompactions)
{
    QTemporaryDir dir;
    tolvic::BoxStore store;
    store.setHomeDirectory(dir.path());
    auto box = store.openBox(QStringLiteral("Mixed"));

    // A fixed seed repeats the same operations on each run, so a failing step can be reproduced.
    std::mt19937 random(1234);
    const QStringList keys = {QStringLiteral("logged_in_user_id"), QStringLiteral("a@b.example|org"), QStringLiteral("\u00fcber"),
                              QStringLiteral("k")};
    for (int step = 0; step < 400; ++step) {
        const QString key = keys[int(random() % keys.size())];
        // About a quarter of the steps delete, a quarter store none and half write two entries at
        // once.
        switch (random() % 4) {
        case 0:
            box->deleteKey(key);
            break;
        case 1:
            box->put(key, tolvic::BoxValue::none());
            break;
        default:
            box->putAll({{key, tolvic::BoxValue::fromText(QStringLiteral("value %1 \u20ac").arg(step))},
                         {QStringLiteral("step"), tolvic::BoxValue::fromText(QString::number(step))}});
        }
        // Compares at steps 49, 99 and so on up to 399, with the box still open, so the changes
        // must be in the file before closeAll().
        if (step % 50 == 49) {
            QFile file(tolvic::Box::boxFilePath(dir.path(), QStringLiteral("mixed")));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            Contents read;
            ASSERT_TRUE(readBoxFile(file.readAll().toStdString(), read)) << "at step " << step;
            EXPECT_EQ(read, storeView(*box)) << "at step " << step;
        }
    }
    store.closeAll();
}

} // namespace
