/*
 * Transforms byte blocks: a reversible scrambling whose key travels as the last byte, zero-free
 * byte stuffing, and thin forwards to the platform's gzip and AES code and to the image property
 * reader. The scrambling and stuffing come as pairs whose decoder must undo exactly what the
 * encoder did, so a change to one side needs the same change in the other.
 */
#include "Ostrel/EXDataCategories.h"

#include "Ostrel/EXImageProperties.h"
#include "platform/Decipher.h"
#include "platform/Gzip.h"

#include <ctime>

namespace {
// Its own inverse: 0x12 becomes 0x21 and back, so both directions use it.
uint8_t swapHalves(uint8_t b) { return uint8_t(b << 4 | b >> 4); }
}  // namespace

std::vector<uint8_t> ex_encryptedData(const std::vector<uint8_t>& data) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // At most 23 + 59 + 60 = 142, so the sum fits a byte.
    const uint8_t key = uint8_t(local.tm_hour + local.tm_min + local.tm_sec);
    std::vector<uint8_t> out;
    out.reserve(data.size() + 1);
    for (uint8_t b : data)
        out.push_back(swapHalves(b) ^ key);
    out.push_back(key);
    return out;
}

std::optional<std::vector<uint8_t>> ex_decryptedData(const std::vector<uint8_t>& data) {
    // The lone key byte that empty input scrambles to is refused too.
    if (data.size() < 2)
        return std::nullopt;
    const uint8_t key = data.back();
    std::vector<uint8_t> out(data.begin(), data.end() - 1);
    // Undoes the steps in reverse order: with key 0x05, 0x12 was stored as 0x21 ^ 0x05 = 0x24, and
    // the xor must come off before the halves are swapped back.
    for (uint8_t& b : out)
        b = swapHalves(b ^ key);
    return out;
}

std::vector<uint8_t> ex_encodeCOBS(const std::vector<uint8_t>& data) {
    if (data.empty())
        return {};
    std::vector<uint8_t> out;
    // Worst case without zeros: one code per full 254 bytes, plus the first code and the
    // delimiter.
    out.reserve(data.size() + data.size() / 254 + 2);
    size_t codeAt = 0;
    out.push_back(0);  // the first group's code, set when the group ends
    uint8_t code = 1;
    auto closeGroup = [&] {
        out[codeAt] = code;
        codeAt = out.size();
        out.push_back(0);
        code = 1;
    };
    for (uint8_t b : data) {
        if (b == 0) {
            closeGroup();
            continue;
        }
        out.push_back(b);
        // A full group ends without standing for a zero. 254 non-zero bytes become FF, the bytes,
        // 01, 00.
        if (++code == 255)
            closeGroup();
    }
    out[codeAt] = code;
    out.push_back(0);  // delimiter
    return out;
}

std::optional<std::vector<uint8_t>> ex_decodeCOBS(const std::vector<uint8_t>& data) {
    if (data.empty())
        return std::vector<uint8_t>{};
    std::vector<uint8_t> out;
    out.reserve(data.size());
    size_t at = 0;
    while (at < data.size() && data[at] != 0) {
        const uint8_t code = data[at++];
        const size_t copied = size_t(code) - 1;
        // at never exceeds the size, so the subtraction cannot wrap.
        if (copied > data.size() - at)
            return std::nullopt;  // the group runs past the end
        for (size_t i = 0; i < copied; ++i) {
            if (data[at + i] == 0)
                return std::nullopt;  // a zero inside a group: not stuffed data
            out.push_back(data[at + i]);
        }
        at += copied;
        // A group shorter than 254 bytes stood before a zero, except the last group.
        const bool last = at == data.size() || data[at] == 0;
        // 02 11 01 00 decodes to 11 00: the first group restores the zero, the empty last group
        // adds none.
        if (code != 255 && !last)
            out.push_back(0);
    }
    return out;
}

std::vector<uint8_t> ex_gzipDeflate(const std::vector<uint8_t>& data) {
    return plat::gzipDeflate(data);
}

std::optional<std::vector<uint8_t>> ex_gzipInflate(const std::vector<uint8_t>& data) {
    return plat::gzipInflate(data);
}

std::optional<QVariantMap> ex_propertiesOfImageDataWithUTI(const std::vector<uint8_t>& data,
                                                           const std::string& typeIdentifier) {
    return ex_imagePropertiesOfData(data, typeIdentifier);
}

std::optional<QVariantMap> ex_propertiesOfImageData(const std::vector<uint8_t>& data) {
    return ex_imagePropertiesOfData(data, {});
}

std::optional<std::vector<uint8_t>> ex_decryptedDataWithPassword(const std::vector<uint8_t>& data,
                                                                 const std::string& password) {
    return plat::decipherAES256CBC(data.data(), data.size(), password);
}
