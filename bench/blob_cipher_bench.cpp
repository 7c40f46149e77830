// Attachment blob cipher throughput against OpenSSL's own AES-256-CBC plus HMAC-SHA256 on the
// same buffers. Compare the bytes_per_second of BM_BlobEncrypt/BM_BlobDecrypt with
// BM_OpenSslEncryptThenMac/BM_OpenSslMacThenDecrypt at the same size.

#include "backend/crypto/blob_cipher.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <QByteArray>

#include <memory>
#include <stdexcept>

namespace {

// Typed as qsizetype, so products with it are computed in Qt's size type, not in int.
constexpr qsizetype kMiB = 1024 * 1024;

// The largest file the cipher accepts is 49 bytes short of 100 MiB; the 100 MiB case uses it.
qsizetype plaintextSize(benchmark::State &state)
{
    // The benchmark argument counts MiB: 10 gives 10485760 bytes and passes through unchanged,
    // while 100 gives 104857600 and is cut to the cipher's limit.
    const qsizetype size = state.range(0) * kMiB;
    return std::min<qsizetype>(size, tolvic::kMaxBlobPlaintextSize);
}

// Fills a buffer from OpenSSL's generator. RAND_bytes takes its length as an int, which the sizes
// used here, under 100 MiB, fit.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(size));
    return bytes;
}

// Lets a unique_ptr own the OpenSSL context, so it is freed on every way out, including the throw
// in openSslMacThenDecrypt.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The plain OpenSSL path: AES-256-CBC with PKCS#7 over the whole buffer, HMAC-SHA256 over the
// ciphertext, as the blob format asks, without any of the cipher's own checks or copies.
void openSslEncryptThenMac(const QByteArray &key, const QByteArray &iv, const QByteArray &in, QByteArray &out, unsigned char *mac)
{
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int total = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       reinterpret_cast<const unsigned char *>(iv.constData()));
    // CBC update emits whole blocks only and keeps any remainder in the context. The final call
    // pads it, or adds a full block when nothing remains: 1048576 bytes in give 1048576 here and
    // 16 more below. `out` must already have room for both.
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                      reinterpret_cast<const unsigned char *>(in.constData()), static_cast<int>(in.size()));
    total = len;
    EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total, &len);
    total += len;
    unsigned int macLength = 0;
    // Covers only the `total` bytes written, not the buffer's capacity, and leaves the IV out. The
    // same key serves the cipher and the MAC.
    HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(out.constData()),
         static_cast<size_t>(total), mac, &macLength);
}

// Takes the MAC over the whole ciphertext before decrypting, so the data is walked twice. The MAC
// is handed back in `mac`; only the padding decides whether this throws.
void openSslMacThenDecrypt(const QByteArray &key, const QByteArray &iv, const QByteArray &cipher, QByteArray &out, unsigned char *mac)
{
    unsigned int macLength = 0;
    HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(cipher.constData()),
         static_cast<size_t>(cipher.size()), mac, &macLength);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       reinterpret_cast<const unsigned char *>(iv.constData()));
    // With padding on, the last block is held back until the final call, since it may be padding:
    // 1048592 bytes of ciphertext give 1048576 here.
    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                      reinterpret_cast<const unsigned char *>(cipher.constData()), static_cast<int>(cipher.size()));
    const int first = len;
    // The final call checks and strips the padding, and returns 1 only if it is well formed.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + first, &len) != 1)
        throw std::runtime_error("bad padding");
}

void BM_BlobEncrypt(benchmark::State &state)
{
    const QByteArray key = randomBytes(32);
    const QByteArray plaintext = randomBytes(plaintextSize(state));
    for (auto _ : state) {
        // The result lives for one iteration, so its release is timed along with the encryption.
        QByteArray blob = tolvic::encryptBlob(plaintext, key);
        benchmark::DoNotOptimize(blob.data());
    }
    state.SetBytesProcessed(state.iterations() * plaintext.size());
}

void BM_OpenSslEncryptThenMac(benchmark::State &state)
{
    const QByteArray key = randomBytes(32);
    const QByteArray iv = randomBytes(16);
    const QByteArray plaintext = randomBytes(plaintextSize(state));
    // PKCS#7 always adds 1 to 16 bytes, hence the +1: 1048576 / 16 + 1 = 65537 blocks, or 1048592
    // bytes. Allocating and zeroing here keeps the first touch of the memory out of the timing.
    QByteArray out((plaintext.size() / 16 + 1) * 16, '\0');
    unsigned char mac[32];
    for (auto _ : state) {
        openSslEncryptThenMac(key, iv, plaintext, out, mac);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(state.iterations() * plaintext.size());
}

// As above, with a new output buffer each time, as the cipher must make: shows what the first
// touch of fresh memory costs on this machine at each size.
void BM_OpenSslEncryptThenMacFreshBuffer(benchmark::State &state)
{
    const QByteArray key = randomBytes(32);
    const QByteArray iv = randomBytes(16);
    const QByteArray plaintext = randomBytes(plaintextSize(state));
    unsigned char mac[32];
    for (auto _ : state) {
        // Left uninitialized so that no zero fill is timed; the encryption itself is the first to
        // write to the buffer.
        QByteArray out((plaintext.size() / 16 + 1) * 16, Qt::Uninitialized);
        openSslEncryptThenMac(key, iv, plaintext, out, mac);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(state.iterations() * plaintext.size());
}

void BM_BlobDecrypt(benchmark::State &state)
{
    const QByteArray key = randomBytes(32);
    const QByteArray blob = tolvic::encryptBlob(randomBytes(plaintextSize(state)), key);
    for (auto _ : state) {
        // The blob was made with a single key, so that key is passed for both key parameters.
        QByteArray plaintext = tolvic::decryptBlob(blob, key, key);
        benchmark::DoNotOptimize(plaintext.data());
    }
    // The plaintext was a temporary, so the byte count is derived from the blob's length.
    state.SetBytesProcessed(state.iterations() * (blob.size() - 64));
}

void BM_OpenSslMacThenDecrypt(benchmark::State &state)
{
    const QByteArray key = randomBytes(32);
    const QByteArray iv = randomBytes(16);
    const QByteArray plaintext = randomBytes(plaintextSize(state));
    QByteArray cipher((plaintext.size() / 16 + 1) * 16, '\0');
    unsigned char mac[32];
    // Makes the ciphertext once, outside the timing; the loop then overwrites `mac` on each pass.
    openSslEncryptThenMac(key, iv, plaintext, cipher, mac);
    QByteArray out(cipher.size(), '\0');
    for (auto _ : state) {
        openSslMacThenDecrypt(key, iv, cipher, out, mac);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * plaintext.size());
}

} // namespace

// Arguments are in MiB, as plaintextSize expects. Keep them the same across all five benchmarks,
// or the rates can't be compared size by size.
BENCHMARK(BM_BlobEncrypt)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslEncryptThenMac)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslEncryptThenMacFreshBuffer)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlobDecrypt)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslMacThenDecrypt)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
