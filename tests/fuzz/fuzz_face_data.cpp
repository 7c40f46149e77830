#include "backend/face/face_data.h"
#include "face_detection_tflite/face_errors.h"

#include <QDateTime>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Feeds arbitrary texts to the reader of the face data text (stored on the server, read back at
// every check). Whatever the text, the reader answers or fails with one of the face errors, whose
// text names the defect and never the data; what it answers is written back into a text that
// reads the same embedding, bit for bit.
namespace {

bool namesOnlyTheDefect(const QString &text)
{
    return text.startsWith(QLatin1String("Invalid face data: ")) || text.startsWith(QLatin1String("Unsupported face data version: "));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace tolvic;
    const QString text = QString::fromLatin1(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    face_data::Stored stored;
    try {
        stored = face_data::decode(text);
    } catch (const face_detection_tflite::FaceArgumentError &error) {
        if (!namesOnlyTheDefect(error.text()))
            __builtin_trap();
        return 0;
    } catch (const face_detection_tflite::FaceTypeError &error) {
        if (!namesOnlyTheDefect(error.text()))
            __builtin_trap();
        return 0;
    } catch (const face_detection_tflite::FaceStateError &error) {
        if (!namesOnlyTheDefect(error.text()))
            __builtin_trap();
        return 0;
    }
    const QString again = face_data::encode(stored.embedding, 0.6, QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC));
    const face_data::Stored back = face_data::decode(again);
    if (back.embedding.size() != stored.embedding.size()
        || (!stored.embedding.empty()
            && std::memcmp(back.embedding.data(), stored.embedding.data(), stored.embedding.size() * sizeof(float)) != 0))
        __builtin_trap();
    return 0;
}
