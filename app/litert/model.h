#pragma once

#include "litert/tflite_c_types.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>

namespace tolvic {

// Model bytes in native memory, which the library reads for as long as an interpreter made from
// them lives.
struct NativeModelBytes {
    std::unique_ptr<std::byte[]> data;
    size_t size = 0;
};

// Owner of a native model handle and, for a model made from bytes, of the native copy of them.
class Model {
public:
    // Copies the bytes into native memory and creates the model from them; fails with
    // "Unable to create model from buffer" (the copy is freed).
    static std::unique_ptr<Model> fromBuffer(const QByteArray &bytes);
    // Fails with "Unable to create model from file".
    static std::unique_ptr<Model> fromFile(const QString &path);

    ~Model();
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    TfLiteModel *handle() const { return m_handle; }
    bool isDeleted() const { return m_deleted; }

    // Deletes the native model and frees the bytes still held; a second call fails with
    // "Model already deleted.".
    void delete_();
    // Hands the native bytes (or nothing) to the caller and forgets them.
    NativeModelBytes detachBuffer();

private:
    Model(TfLiteModel *handle, NativeModelBytes bytes);

    TfLiteModel *m_handle = nullptr;
    NativeModelBytes m_bytes;
    bool m_deleted = false;
};

} // namespace tolvic
