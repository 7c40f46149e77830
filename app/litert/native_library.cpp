/*
 * Opens a shared library from an absolute path and looks up its exported functions, with one
 * branch for Windows and one for dlopen platforms. open() is the only way to get an instance, so
 * every instance holds a loaded handle for resolve() to use.
 */
#include "litert/native_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tolvic {

NativeLibrary::NativeLibrary(void *handle, const QString &path)
    : m_handle(handle)
    , m_path(path)
{
}

// The library stays loaded for the life of the process: threads and handles may outlive us.
NativeLibrary::~NativeLibrary() = default;

std::unique_ptr<NativeLibrary> NativeLibrary::open(const QString &absolutePath)
{
    const QFileInfo file(absolutePath);
    // A bare file name would make the loader search its own directories, so it is refused here.
    if (!file.isAbsolute() || !file.isFile())
        return nullptr;
#ifdef _WIN32
    const std::wstring path = QDir::toNativeSeparators(file.absoluteFilePath()).toStdWString();
    // This flag makes Windows look for the library's own dependencies beside it; it needs an
    // absolute path.
    HMODULE handle = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
#else
    void *handle = dlopen(QFile::encodeName(file.absoluteFilePath()).constData(), RTLD_NOW | RTLD_LOCAL);
#endif
    if (handle == nullptr)
        return nullptr;
    return std::unique_ptr<NativeLibrary>(new NativeLibrary(reinterpret_cast<void *>(handle), absolutePath));
}

void *NativeLibrary::resolve(const char *name, QString *error) const
{
#ifdef _WIN32
    void *address = reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
    if (address == nullptr && error != nullptr) {
        wchar_t *text = nullptr;
        const DWORD code = GetLastError();
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       reinterpret_cast<wchar_t *>(&text), 0, nullptr);
        *error =
            QStringLiteral("%1: %2").arg(QString::fromLatin1(name), text ? QString::fromWCharArray(text).trimmed() : QString::number(code));
        // FormatMessageW allocated the text, so it is released with LocalFree, which accepts null.
        LocalFree(text);
    }
    return address;
#else
    // Clears any older error, so the text read below belongs to this lookup.
    dlerror();
    void *address = dlsym(m_handle, name);
    if (address == nullptr && error != nullptr) {
        const char *text = dlerror();
        *error = text ? QString::fromLocal8Bit(text) : QStringLiteral("%1: undefined symbol").arg(QString::fromLatin1(name));
    }
    return address;
#endif
}

} // namespace tolvic
