/*
 * Keeps each secret key in a file sealed with Windows DPAPI. loadOrCreate reads and unseals the
 * entry's file; when that yields no key of the right size, it draws a random one, seals it and
 * stores it before handing it out. Callers get the clear key, while the file holds the sealed
 * form.
 */
#include "backend/secrets/secret_store.h"

#include "backend/crypto/secure_random.h"
#include "backend/logger.h"
#include "backend/secrets/secret_cipher.h"

#include <QFile>
#include <QSaveFile>

#include <windows.h>
#include <dpapi.h>

namespace tolvic {

namespace {

QByteArray protect(const QByteArray &clear)
{
    DATA_BLOB in{DWORD(clear.size()), reinterpret_cast<BYTE *>(const_cast<char *>(clear.constData()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Tolvic Desktop", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw SecretStoreException(QStringLiteral("DPAPI could not protect a key."));
    QByteArray result(reinterpret_cast<const char *>(out.pbData), qsizetype(out.cbData));
    LocalFree(out.pbData);
    return result;
}

// Answers with no value instead of throwing when DPAPI refuses the blob, for example one sealed by
// another Windows user, so that loadOrCreate can go on to a new key.
std::optional<QByteArray> unprotect(const QByteArray &sealed)
{
    DATA_BLOB in{DWORD(sealed.size()), reinterpret_cast<BYTE *>(const_cast<char *>(sealed.constData()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    QByteArray result(reinterpret_cast<const char *>(out.pbData), qsizetype(out.cbData));
    // This buffer holds the clear key, so it is wiped before it is freed; the compiler may not
    // drop SecureZeroMemory as it could a plain memset.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

} // namespace

QCoro::Task<void> SecretStore::chooseBackend()
{
    co_return;
}

QString SecretStore::backendName() const
{
    return QStringLiteral("dpapi");
}

// Each key is kept DPAPI-sealed (bound to the Windows user) in a file of the key directory.
QCoro::Task<QByteArray> SecretStore::loadOrCreate(QString entry)
{
    ensureKeyDirectory();
    const QString path = keyFilePath(entry, QStringLiteral(".dpapi"));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const auto key = unprotect(file.readAll());
        file.close();
        if (key && key->size() == SecretCipher::kKeySize)
            co_return *key;
        logger().w(QStringLiteral("A protected key is unreadable and is replaced; values sealed under it are lost"));
    }
    const QByteArray key = secureRandomBytes(SecretCipher::kKeySize);
    // QSaveFile replaces the target only at commit, so a failed write leaves the earlier file as
    // it was. The key is returned only after the commit: otherwise values could be sealed under a
    // key that was never stored.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(protect(key)) < 0 || !out.commit())
        throw SecretStoreException(QStringLiteral("Cannot write a protected key."));
    co_return key;
}

} // namespace tolvic
