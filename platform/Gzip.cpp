#include "platform/Gzip.h"

#include "platform/EXException.h"
#include "platform/Log.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace plat {

namespace {
// zlib counts in uInt; larger blocks are fed in slices of this size.
constexpr size_t kMaxChunk = std::numeric_limits<uInt>::max() / 2;
}  // namespace

std::vector<uint8_t> gzipDeflate(const std::vector<uint8_t>& data) {
    if (data.empty())
        return {};
    z_stream zs{};
    // Window bits 31: 15 (32 KiB window) + 16 (gzip wrapper); memory level 8.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        plat::log("gzip version mismatch");
        EXException::raise(NSInternalInconsistencyException);
    }
    constexpr size_t kStep = 16384;
    // Room for the worst case from the start, so one call usually does it; grown in steps after.
    std::vector<uint8_t> out(deflateBound(&zs, uLong(data.size())) + kStep);
    size_t consumed = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (out.size() - zs.total_out < kStep)
            out.resize(out.size() + kStep);
        size_t chunk = std::min(data.size() - consumed, kMaxChunk);
        zs.next_in = const_cast<Bytef*>(data.data() + consumed);
        zs.avail_in = uInt(chunk);
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = uInt(std::min(out.size() - zs.total_out, kMaxChunk));
        size_t before = zs.total_in;
        bool last = consumed + chunk == data.size();
        status = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        consumed += zs.total_in - before;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            deflateEnd(&zs);
            EXException::raise(NSInternalInconsistencyException, "gzip compression failed");
        }
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::optional<std::vector<uint8_t>> gzipInflate(const std::vector<uint8_t>& data) {
    if (data.empty())
        return std::vector<uint8_t>{};
    z_stream zs{};
    // Window bits 47: 15 (the largest window) + 32 (zlib or gzip header, detected).
    if (inflateInit2(&zs, 47) != Z_OK)
        return std::nullopt;
    // Start at one and a half times the input; grow by half the input (at least 4 KiB).
    const size_t grow = std::max<size_t>(data.size() / 2, 4096);
    std::vector<uint8_t> out(data.size() + data.size() / 2);
    size_t consumed = 0;
    bool ended = false;
    for (;;) {
        if (zs.total_out >= out.size())
            out.resize(out.size() + grow);
        size_t chunk = std::min(data.size() - consumed, kMaxChunk);
        zs.next_in = const_cast<Bytef*>(data.data() + consumed);
        zs.avail_in = uInt(chunk);
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = uInt(std::min(out.size() - zs.total_out, kMaxChunk));
        size_t inBefore = zs.total_in, outBefore = zs.total_out;
        int status = inflate(&zs, Z_SYNC_FLUSH);
        consumed += zs.total_in - inBefore;
        if (status == Z_STREAM_END) {
            ended = true;
            break;
        }
        // Anything but progress ends the loop: an error, or input used up before the end.
        if (status != Z_OK || (zs.total_in == inBefore && zs.total_out == outBefore))
            break;
    }
    size_t produced = zs.total_out;
    if (inflateEnd(&zs) != Z_OK || !ended)
        return std::nullopt;
    out.resize(produced);
    return out;
}

}  // namespace plat
