/*
 * Creates TensorFlow Lite models from bytes or from a file and ties the native handle to the
 * memory it reads. A model made from bytes keeps its copy until delete_() frees it or
 * detachBuffer() hands it on, while a model made from a file holds no bytes. The destructor
 * deletes whatever delete_() has not already deleted.
 */
#include "litert/model.h"

#include "litert/litert_errors.h"
#include "litert/tensorflow_lite_bindings.h"

#include <cstring>

namespace tolvic {

Model::Model(TfLiteModel *handle, NativeModelBytes bytes)
    : m_handle(handle)
    , m_bytes(std::move(bytes))
{
}

std::unique_ptr<Model> Model::fromBuffer(const QByteArray &bytes)
{
    auto &tflite = tfliteBinding();
    NativeModelBytes native;
    native.size = static_cast<size_t>(bytes.size());
    // An empty input still gets one byte, so the library receives a non-null pointer with size 0.
    native.data = std::make_unique_for_overwrite<std::byte[]>(native.size == 0 ? 1 : native.size);
    if (native.size > 0)
        std::memcpy(native.data.get(), bytes.constData(), native.size);
    TfLiteModel *handle = tflite.TfLiteModelCreate(native.data.get(), native.size);
    if (handle == nullptr)
        throw TfLiteArgumentError(QStringLiteral("Unable to create model from buffer"));
    return std::unique_ptr<Model>(new Model(handle, std::move(native)));
}

std::unique_ptr<Model> Model::fromFile(const QString &path)
{
    auto &tflite = tfliteBinding();
    const QByteArray utf8 = path.toUtf8(); // NUL-terminated, freed when this returns
    TfLiteModel *handle = tflite.TfLiteModelCreateFromFile(utf8.constData());
    if (handle == nullptr)
        throw TfLiteArgumentError(QStringLiteral("Unable to create model from file"));
    return std::unique_ptr<Model>(new Model(handle, NativeModelBytes{}));
}

Model::~Model()
{
    if (!m_deleted) {
        try {
            delete_();
        } catch (...) {
        }
    }
}

void Model::delete_()
{
    if (m_deleted)
        throw TfLiteStateError(QStringLiteral("Model already deleted."));
    // The native model goes first, because it may still read the bytes freed below.
    tfliteBinding().TfLiteModelDelete(m_handle);
    m_bytes = NativeModelBytes{};
    m_handle = nullptr;
    m_deleted = true;
}

NativeModelBytes Model::detachBuffer()
{
    NativeModelBytes bytes = std::move(m_bytes);
    // Moving the struct empties its pointer but leaves its size, so both are reset here.
    m_bytes = NativeModelBytes{};
    return bytes;
}

} // namespace tolvic
