// Plain records exchanged between the key-framed channel and the curve editor.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Hermite parameters of one key (36 bytes): tension, bias, continuity, then six spare floats
// that are zero.  All zero is the default of every key.
struct TDHermiteParam {
    float tension = 0.0f;
    float bias = 0.0f;
    float continuity = 0.0f;
    float spare[6] = {0, 0, 0, 0, 0, 0};

    bool operator==(const TDHermiteParam&) const = default;
};
static_assert(sizeof(TDHermiteParam) == 36);

// The record {tension, bias, continuity} from the three floats in the order tension,
// continuity, bias.
TDHermiteParam ex_hermiteDataWithTCB(float tension, float continuity, float bias);

// The record as a 36-byte block in memory (native byte order), and back.  The block must be
// exactly 36 bytes: any other length throws EXException("EXHermiteParam size mismatch").
std::vector<uint8_t> ex_hermiteBlock(const TDHermiteParam& param);
TDHermiteParam ex_hermiteParamFromBlock(const std::vector<uint8_t>& block);

// The archived block: tension, bias and continuity as big-endian IEEE floats in bytes 0-11,
// bytes 12-35 zero.  Decoding ignores bytes 12-35 (the spare floats become zero) and throws
// "EXHermiteParam size mismatch" for a block that is not 36 bytes.
std::array<uint8_t, 36> ex_encodableHermiteData(const TDHermiteParam& param);
TDHermiteParam ex_hermiteParamFromEncodedData(const std::vector<uint8_t>& block);

inline constexpr const char* EXHermiteParamSizeMismatch = "EXHermiteParam size mismatch";

// A rectangle in time and value: x and width in seconds, y and height in value units.
struct EXRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

// How far (seconds) a selection of keys may move without passing an unselected key: the
// lowest offset (zero or negative) and the highest (zero or positive).  A selection holding
// the first key has no lower bound (-3.4028235e38), one holding the last key no upper bound.
struct TDKeyMoveRange {
    float minOffset = 0.0f;
    float maxOffset = 0.0f;
};
