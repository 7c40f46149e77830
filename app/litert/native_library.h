#pragma once

#include <QString>

#include <memory>

namespace tolvic {

// A shared library opened by its absolute path (never looked up on a search path) and never
// closed. Lookups that fail report the platform's own error text.
class NativeLibrary {
public:
    // The library at `absolutePath`, or null when the path is not absolute or does not open.
    static std::unique_ptr<NativeLibrary> open(const QString &absolutePath);

    ~NativeLibrary();
    NativeLibrary(const NativeLibrary &) = delete;
    NativeLibrary &operator=(const NativeLibrary &) = delete;

    const QString &path() const { return m_path; }

    // The exported function's address, or null with `error` set to the platform's lookup error.
    void *resolve(const char *name, QString *error) const;

private:
    NativeLibrary(void *handle, const QString &path);

    void *m_handle;
    QString m_path;
};

} // namespace tolvic
