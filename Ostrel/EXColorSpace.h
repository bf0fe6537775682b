// The colour spaces the editor renders, bakes and exports in, as process-wide tags with their
// transfer curves.  Each accessor makes its space on first use and returns the same object
// ever after; callers never free them.
//
// The two video spaces come from the profiles "HDTV.icc" and "SDTV.icc" of the resource
// bundle "OstrelResources".  A profile here is a short text of our own:
//     tarvix-colour-profile 1
//     name <text>
//     primaries <xr> <yr> <xg> <yg> <xb> <yb>
//     white <xw> <yw>
//     transfer linear | srgb | bt709 | gamma <exponent>
// A missing or unreadable profile gives null, and the next call tries again.
//
// Threads: main thread only (the slots are not guarded, as the system asks for spaces there).
#pragma once

#include <array>
#include <string>

class EXColorSpace {
public:
    enum class Transfer { Linear, SRGB, BT709, Gamma };

    // Generic RGB with a linear transfer.
    static const EXColorSpace* linearRGBColorSpace();
    // Generic RGB (sRGB primaries and curve).
    static const EXColorSpace* genericRGBColorSpace();
    // Generic grey (sRGB curve).
    static const EXColorSpace* genericGrayColorSpace();
    // The device's RGB (taken as sRGB).
    static const EXColorSpace* deviceRGBColorSpace();
    // High- and standard-definition video RGB from the bundle's profiles; null when the
    // profile is missing or unreadable.
    static const EXColorSpace* hdtvRGBColorSpace();
    static const EXColorSpace* sdtvRGBColorSpace();

    // Reads a profile text (format above); a space with an empty name when it is invalid.
    static EXColorSpace fromProfileText(const std::string& text);

    // --- set at construction, read anywhere
    const std::string& name() const { return name_; }
    bool isValid() const { return !name_.empty(); }
    int numberOfComponents() const { return grey_ ? 1 : 3; }
    Transfer transfer() const { return transfer_; }
    // Chromaticities x, y of red, green, blue and white (grey spaces: white only).
    const std::array<double, 6>& primaries() const { return primaries_; }
    const std::array<double, 2>& white() const { return white_; }

    // Encoded component value (0..1) to linear light, and back.  Values outside 0..1 are
    // mirrored about 0 and extended on the curve.
    double toLinear(double encoded) const;
    double fromLinear(double linear) const;

private:
    EXColorSpace() = default;
    static EXColorSpace make(const char* name, Transfer transfer, bool grey);

    std::string name_;
    Transfer transfer_ = Transfer::Linear;
    double gamma_ = 1;
    bool grey_ = false;
    std::array<double, 6> primaries_{0.64, 0.33, 0.30, 0.60, 0.15, 0.06};  // sRGB / BT.709
    std::array<double, 2> white_{0.3127, 0.3290};                          // D65
};
