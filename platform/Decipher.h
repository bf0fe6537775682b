// OpenSSL's password-based AES-256-CBC deciphering (as `openssl enc -d -aes-256-cbc -md md5
// -nosalt` does it) and the MD5 digest.
//
// Thread safety: any thread.  All deciphering in the process is serialised by one lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat {

// Deciphers `cipherText` (AES-256 in CBC mode with PKCS#7 padding, no header and no salt).  Key
// (32 bytes) and initialisation vector (16 bytes) are derived from the password's UTF-8 bytes by
// EVP_BytesToKey with MD5, no salt and one iteration.
// Returns the clear text (possibly empty), or nullopt: silently for empty cipher text; after
// logging "cannot get cipher with name aes-256-cbc", "EVP_DecryptInit() failed!",
// "EVP_DecryptUpdate() failed!" or "EVP_DecryptFinal() failed!" (a wrong password or damaged
// data: the padding does not check out) when that step fails.
std::optional<std::vector<uint8_t>> decipherAES256CBC(const uint8_t* cipherText, size_t size,
                                                      const std::string& password);

// The 16-byte MD5 digest (RFC 1321) of `size` bytes.
std::array<uint8_t, 16> md5Digest(const uint8_t* data, size_t size);

}  // namespace plat
