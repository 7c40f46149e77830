/*
 * Brings up the native library, either as the one bridge of the process or as a separate instance
 * over a given directory. init() builds a NativeBridge, awaits its start() and only then publishes
 * it for instance(). start() loads the library, compares interface hashes, installs the reply
 * poster and runs initApp, in that order.
 */
#include "backend/native/native_bridge.h"

#include "backend/native/native_exceptions.h"
#include "backend/native/native_reply_port.h"

#include <QCoreApplication>
#include <QDir>

namespace tolvic {

namespace {

struct ProcessBridge {
    // Set before init() first suspends, so an overlapping second call fails too. It is never
    // reset, not even when starting fails.
    bool initRequested = false;
    std::unique_ptr<NativeBridge> started;
};

ProcessBridge &processBridge()
{
    static ProcessBridge bridge;
    return bridge;
}

} // namespace

QString NativeBridge::libraryFileName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("tolvic_native.dll");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("tolvic_native.dylib");
#else
    return QStringLiteral("tolvic_native.so");
#endif
}

QString NativeBridge::applicationLibraryPath()
{
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(libraryFileName());
}

QCoro::Task<void> NativeBridge::init()
{
    auto &process = processBridge();
    if (process.initRequested)
        throw NativeBridgeStateException(QStringLiteral("NativeBridge is already initialised"));
    process.initRequested = true;
    auto bridge = std::make_unique<NativeBridge>(QCoreApplication::applicationDirPath());
    co_await bridge->start();
    // The wire lives on the heap, so this pointer stays valid when the owning bridge is moved into
    // process.started below.
    NativeBridgeWire *wire = &bridge->wire();
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [wire] { wire->shutdown(); });
    process.started = std::move(bridge);
}

NativeBridge &NativeBridge::instance()
{
    auto &process = processBridge();
    if (!process.started)
        throw NativeBridgeStateException(QStringLiteral("NativeBridge is not initialised"));
    return *process.started;
}

bool NativeBridge::isInitialized()
{
    return processBridge().started != nullptr;
}

NativeBridge::NativeBridge(QString directory)
    : m_directory(std::move(directory))
{
}

// Members are destroyed in reverse order of declaration, so m_api goes before the wire it refers
// to.
NativeBridge::~NativeBridge() = default;

QCoro::Task<void> NativeBridge::start()
{
    if (m_startRequested)
        throw NativeBridgeStateException(QStringLiteral("NativeBridge is already initialised"));
    m_startRequested = true;
    if (!QDir::isAbsolutePath(m_directory))
        throw NativeLoadException(QStringLiteral("tolvic_native directory is not absolute: %1").arg(m_directory));
    m_wire = std::make_unique<NativeBridgeWire>(QDir(m_directory).absoluteFilePath(libraryFileName()));
    // Checked before any function is dispatched, because ids and argument layouts only mean the
    // same on both sides when the hashes agree.
    const int32_t hash = m_wire->interfaceHash();
    if (hash != kInterfaceHash) {
        throw NativeLoadException(QStringLiteral("tolvic_native and NativeBridge are out of sync (library interface hash %1, expected %2)")
                                      .arg(hash)
                                      .arg(kInterfaceHash));
    }
    // Must come before initApp, whose reply arrives through this poster.
    m_wire->initPost(&NativeReplyPort::post);
    m_api = std::make_unique<NativeBridgeApi>(*m_wire);
    co_await m_api->initApp();
    m_started = true;
}

NativeBridgeApi &NativeBridge::api()
{
    // Stays closed until initApp has succeeded, whereas wire() already works once the library is
    // loaded; start() therefore uses m_api directly.
    if (!m_started)
        throw NativeBridgeStateException(QStringLiteral("NativeBridge is not initialised"));
    return *m_api;
}

NativeBridgeWire &NativeBridge::wire()
{
    if (!m_wire)
        throw NativeBridgeStateException(QStringLiteral("NativeBridge is not initialised"));
    return *m_wire;
}

} // namespace tolvic
