#pragma once

#include "backend/text_exception.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>

namespace tolvic {

class SecretStoreException : public TextException {
public:
    using TextException::TextException;
};

// Keys of this installation kept with the operating system's per-user protection: on Windows
// sealed by DPAPI, on Linux in the Secret Service when a keyring answers, otherwise in a file
// of mode 0600 inside a 0700 directory of the application-support directory. Each key is
// 32 random bytes made at its first use; its entry is named after the key and the
// installation (its support directory), so two installations of one user keep their own.
class SecretStore {
public:
    enum class Backend {
        // The platform's protection (Secret Service when it answers, else the key file).
        Automatic,
        // The key file only; for tests and for machines without a session bus.
        KeyFile,
    };

    static QCoro::Task<std::shared_ptr<SecretStore>> open(QString supportDirectory, Backend backend = Backend::Automatic);

    // The key named `name` ("token-key", …), made and kept at first use.
    QCoro::Task<QByteArray> key(QString name);

    // The name of an entry of this installation: `name` and a digest of the support directory.
    QString entryName(const QString &name) const;
    // The 0700 directory that holds key files.
    QString keyDirectory() const;
    // Where the keys are kept: "secret service", "key file" or "dpapi".
    QString backendName() const;

private:
    SecretStore(QString supportDirectory, Backend backend);

    // Platform parts: the first decides between keyring and file; the second reads or makes a key.
    QCoro::Task<void> chooseBackend();
    QCoro::Task<QByteArray> loadOrCreate(QString entry);

    // Key file helpers shared by the platform parts.
    QString keyFilePath(const QString &entry, const QString &suffix) const;
    void ensureKeyDirectory() const;

    QString m_supportDirectory;
    Backend m_backend;
    bool m_useKeyring = false;
    std::map<QString, QByteArray> m_keys;
};

} // namespace tolvic
