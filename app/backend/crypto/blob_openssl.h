#pragma once

// What the whole-blob cipher and the streaming one share: the attachment format's sizes and
// OpenSSL's cipher context as an owning pointer.

#include <openssl/evp.h>

#include <memory>
#include <new>

namespace tolvic::blob_openssl {

constexpr int kKeyLength = 32;
constexpr int kMacLength = 32;
constexpr int kIvLength = 16;
constexpr int kBlockLength = 16;

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

inline CipherCtx newCipherCtx()
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw std::bad_alloc();
    return ctx;
}

} // namespace tolvic::blob_openssl
