// Helpers on byte blocks: a time-keyed scrambling, byte stuffing (COBS), gzip compression, image
// properties and the deciphering of enciphered resources.
//
// Data is std::vector<uint8_t>; nullopt stands for "no result".  No state: any thread.
#pragma once

#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A copy with one key byte k appended (hour + minute + second of the local time, modulo 256);
// every other byte has its two 4-bit halves swapped and is then xor-ed with k.
std::vector<uint8_t> ex_encryptedData(const std::vector<uint8_t>& data);
// The inverse of ex_encryptedData; nullopt for data shorter than 2 bytes.
std::optional<std::vector<uint8_t>> ex_decryptedData(const std::vector<uint8_t>& data);

// Consistent overhead byte stuffing: the data without zero bytes, in groups of at most 254 bytes
// each led by its length + 1, followed by one zero byte as delimiter ({0x11} -> 02 11 00,
// {0x00} -> 01 01 00).  Empty data gives empty data.
std::vector<uint8_t> ex_encodeCOBS(const std::vector<uint8_t>& data);
// The bytes that ex_encodeCOBS encoded: decoding stops at the delimiter (or at the end of the
// data when there is none).  Empty data gives empty data; nullopt when a group runs past the end
// of the data or holds a zero byte.
std::optional<std::vector<uint8_t>> ex_decodeCOBS(const std::vector<uint8_t>& data);

// gzip compression (see platform/Gzip.h): the compressor throws
// EXException(NSInternalInconsistencyException) when zlib cannot be set up; the decompressor
// gives nullopt for data that is not compressed or is damaged.
std::vector<uint8_t> ex_gzipDeflate(const std::vector<uint8_t>& data);
std::optional<std::vector<uint8_t>> ex_gzipInflate(const std::vector<uint8_t>& data);

// The properties of the first image in the data (see EXImageProperties.h), with the type
// identifier ("public.jpeg", ...) as a hint; nullopt when the data is no image.
std::optional<QVariantMap> ex_propertiesOfImageDataWithUTI(const std::vector<uint8_t>& data,
                                                           const std::string& typeIdentifier);
std::optional<QVariantMap> ex_propertiesOfImageData(const std::vector<uint8_t>& data);

// Deciphers an enciphered resource (AES-256-CBC with the key derived from the password as
// OpenSSL's `enc -md md5 -nosalt` does).  nullopt silently for empty data, and after a log line
// ("EVP_DecryptFinal() failed!" for a wrong password or damaged data) on failure.
std::optional<std::vector<uint8_t>> ex_decryptedDataWithPassword(const std::vector<uint8_t>& data,
                                                                 const std::string& password);
