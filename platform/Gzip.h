// gzip compression of byte blocks with zlib.
//
// Thread safety: no state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace plat {

// The data in the gzip format (RFC 1952), at zlib's default level; empty data gives empty data.
// Logs "gzip version mismatch" and throws EXException(NSInternalInconsistencyException) when zlib
// cannot be set up.
std::vector<uint8_t> gzipDeflate(const std::vector<uint8_t>& data);

// The data decompressed from the gzip or zlib format (the header is recognised); empty data gives
// empty data.  nullopt when the data is not compressed, is damaged or ends before its stream
// does.  Bytes after the end of the first stream are ignored.
std::optional<std::vector<uint8_t>> gzipInflate(const std::vector<uint8_t>& data);

}  // namespace plat
