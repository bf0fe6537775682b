/*
 * Supplies the shared colour spaces and the transfer curves between encoded and linear components.
 * Built-in spaces are made from constants, while the video spaces are parsed from profile text in
 * a resource bundle and kept after the first success. The parser returns a default-constructed
 * space on malformed input, and the loader checks isValid before keeping a result. toLinear and
 * fromLinear are inverses that follow the space's transfer kind.
 */
#include "Ostrel/EXColorSpace.h"

#include <cmath>
#include <memory>
#include <sstream>

#include "platform/Bundle.h"

EXColorSpace EXColorSpace::make(const char* name, Transfer transfer, bool grey) {
    EXColorSpace s;
    s.name_ = name;
    s.transfer_ = transfer;
    s.grey_ = grey;
    return s;
}

const EXColorSpace* EXColorSpace::linearRGBColorSpace() {
    // Made on the first call and kept, so each call gives the same address. EXCGColor compares
    // spaces by pointer and relies on that.
    static const EXColorSpace space = make("Generic RGB Linear", Transfer::Linear, false);
    return &space;
}

const EXColorSpace* EXColorSpace::genericRGBColorSpace() {
    static const EXColorSpace space = make("Generic RGB", Transfer::SRGB, false);
    return &space;
}

const EXColorSpace* EXColorSpace::genericGrayColorSpace() {
    static const EXColorSpace space = make("Generic Gray", Transfer::SRGB, true);
    return &space;
}

const EXColorSpace* EXColorSpace::deviceRGBColorSpace() {
    static const EXColorSpace space = make("Device RGB", Transfer::SRGB, false);
    return &space;
}

namespace {

// The space of profile `name` ("HDTV") of the bundle OstrelResources; null when it cannot be
// read.  Kept once made.
const EXColorSpace* videoSpace(std::unique_ptr<EXColorSpace>& slot, const char* name,
                               EXColorSpace (*parse)(const std::string&)) {
    // Only success is remembered: after a missing bundle, resource or valid profile the slot stays
    // empty and the next call tries again. A filled slot is not replaced, so the pointer handed
    // out stays good.
    if (slot) return slot.get();
    plat::BundleRef bundle = ex_bundleNamed("OstrelResources");
    if (!bundle) return nullptr;
    const std::optional<std::string> text = bundle->contentsOfResource(name, "icc");
    if (!text) return nullptr;
    EXColorSpace space = parse(*text);
    if (!space.isValid()) return nullptr;
    slot = std::make_unique<EXColorSpace>(space);
    return slot.get();
}

}  // namespace

const EXColorSpace* EXColorSpace::hdtvRGBColorSpace() {
    static std::unique_ptr<EXColorSpace> slot;
    return videoSpace(slot, "HDTV", &EXColorSpace::fromProfileText);
}

const EXColorSpace* EXColorSpace::sdtvRGBColorSpace() {
    static std::unique_ptr<EXColorSpace> slot;
    return videoSpace(slot, "SDTV", &EXColorSpace::fromProfileText);
}

EXColorSpace EXColorSpace::fromProfileText(const std::string& text) {
    EXColorSpace s;
    std::istringstream in(text);
    std::string magic;
    int version = 0;
    // The first line must hold the magic word and version 1; after it, lines may come in any
    // order.
    if (!(in >> magic >> version) || magic != "tarvix-colour-profile" || version != 1) return {};
    std::string name;
    bool havePrimaries = false, haveTransfer = false;
    std::string line;
    // Drops the rest of the header line, so text after the version is not read as a key.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        // Blank lines are skipped, and lines with an unknown key fall through the chain below
        // unread.
        if (!(fields >> key)) continue;
        if (key == "name") {
            // Takes the rest of the line, so a name may contain spaces.
            std::getline(fields >> std::ws, name);
        } else if (key == "primaries") {
            for (double& v : s.primaries_)
                if (!(fields >> v)) return {};
            havePrimaries = true;
        } else if (key == "white") {
            // Optional, unlike name, primaries and transfer: without this line the member keeps
            // its default.
            if (!(fields >> s.white_[0] >> s.white_[1])) return {};
        } else if (key == "transfer") {
            std::string curve;
            fields >> curve;
            if (curve == "linear") s.transfer_ = Transfer::Linear;
            else if (curve == "srgb") s.transfer_ = Transfer::SRGB;
            else if (curve == "bt709") s.transfer_ = Transfer::BT709;
            else if (curve == "gamma" && (fields >> s.gamma_) && s.gamma_ > 0) s.transfer_ = Transfer::Gamma;
            else return {};
            haveTransfer = true;
        }
    }
    if (name.empty() || !havePrimaries || !haveTransfer) return {};
    s.name_ = name;
    return s;
}

double EXColorSpace::toLinear(double v) const {
    // The curve is applied to the magnitude and the sign put back at the end, so negative
    // components work and pow gets no negative base. In sRGB 0.5 gives about 0.214 and -0.5 about
    // -0.214.
    double a = std::fabs(v), r = a;
    switch (transfer_) {
    case Transfer::Linear: break;
    case Transfer::SRGB: r = a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4); break;
    case Transfer::BT709: r = a < 0.081 ? a / 4.5 : std::pow((a + 0.099) / 1.099, 1 / 0.45); break;
    case Transfer::Gamma: r = std::pow(a, gamma_); break;
    }
    return std::copysign(r, v);
}

// Each threshold is the linear counterpart of the one in toLinear: for BT709, 0.018 * 4.5 = 0.081.
// Change the two functions together, or values no longer survive the round trip.
double EXColorSpace::fromLinear(double v) const {
    double a = std::fabs(v), r = a;
    switch (transfer_) {
    case Transfer::Linear: break;
    case Transfer::SRGB: r = a <= 0.0031308 ? a * 12.92 : 1.055 * std::pow(a, 1 / 2.4) - 0.055; break;
    case Transfer::BT709: r = a < 0.018 ? a * 4.5 : 1.099 * std::pow(a, 0.45) - 0.099; break;
    case Transfer::Gamma: r = std::pow(a, 1 / gamma_); break;
    }
    return std::copysign(r, v);
}
