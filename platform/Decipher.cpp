/*
 * Derives a key and initialisation vector from a password, runs cipher text through OpenSSL's EVP
 * decryption in memory, and computes MD5 digests. Deciphering goes through derivation, context
 * set-up, update and final in that order, and a step that reports failure ends it with nullopt.
 * One process-wide lock is held for the whole of each deciphering call; the digest takes no lock.
 */
#include "platform/Decipher.h"

#include "platform/Log.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

namespace plat {

namespace {

std::mutex& decipherMutex() {
    static std::mutex m;
    return m;
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::optional<std::vector<uint8_t>> decipherAES256CBC(const uint8_t* cipherText, size_t size,
                                                      const std::string& password) {
    std::lock_guard<std::mutex> lock(decipherMutex());
    if (cipherText == nullptr || size == 0)
        return std::nullopt;
    // EVP_DecryptUpdate takes an int length.
    if (size > size_t(INT32_MAX) - 64) {
        // The margin of 64 also keeps the sizes derived below, the input plus padding or slack,
        // within an int.
        plat::log("EVP_DecryptUpdate() failed!");
        return std::nullopt;
    }

    static const char* const kCipherName = "aes-256-cbc";
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(kCipherName);
    if (cipher == nullptr) {
        plat::log("cannot get cipher with name %s", kCipherName);
        return std::nullopt;
    }

    unsigned char key[32] = {};
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
    // One MD5 digest gives 16 bytes, so the 48 bytes needed take three chained digests: two fill
    // the key, the third the vector.
    EVP_BytesToKey(cipher, EVP_md5(), nullptr,
                   reinterpret_cast<const unsigned char*>(password.data()), int(password.size()),
                   1, key, iv);

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
    const bool initialised = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, iv) == 1;
    // The context keeps its own copy of the key schedule; ours is no longer needed.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    if (!initialised) {
        plat::log("EVP_DecryptInit() failed!");
        return std::nullopt;
    }
    EVP_CIPHER_CTX_set_key_length(ctx.get(), 32);

    // One block more than the input is the most the two calls can write; 32 spare bytes as slack.
    std::vector<uint8_t> clear(size + 32, 0);
    // With padding on, update holds back the last block: 48 bytes in give 32 here, and final adds
    // 0 to 15 more.
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), clear.data(), &written, cipherText, int(size)) != 1) {
        plat::log("EVP_DecryptUpdate() failed!");
        return std::nullopt;
    }
    int last = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), clear.data() + written, &last) != 1) {
        plat::log("EVP_DecryptFinal() failed!");
        return std::nullopt;
    }
    clear.resize(size_t(written) + size_t(last));
    return clear;
}

std::array<uint8_t, 16> md5Digest(const uint8_t* data, size_t size) {
    std::array<uint8_t, 16> digest{};
    unsigned int length = 0;
    // Stands in for a null pointer, which goes with a size of 0.
    static const uint8_t kNothing = 0;
    EVP_Digest(data ? data : &kNothing, size, digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

}  // namespace plat
