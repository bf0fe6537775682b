/*
 * Stores an anchor's state, reports changes to its composition and archives it. The setters store
 * before they notify, so the composition sees the new value when called back; without one they
 * only store. Decoding assigns the fields without notifying.
 */
#include "Sources/MCAnchor.h"

#include "Ostrel/EXSharedString.h"
#include "Sources/MCMovieProbe.h"

#include <cstdio>

TARVIX_REGISTER_CODABLE(MCAnchor, "MCAnchor");

std::shared_ptr<MCAnchor> MCAnchor::anchorWithProbe(std::shared_ptr<MCMovieProbe> probe) {
    auto anchor = std::make_shared<MCAnchor>();
    anchor->setProbe(std::move(probe));
    return anchor;
}

std::string MCAnchor::name() const { return probe_ ? probe_->name() : std::string(); }

void MCAnchor::setPosition(MCPoint p) {
    position_ = p;
    if (composition_)
        composition_->didChange();
}

void MCAnchor::setEnabled(bool b) {
    active_ = b;
    if (composition_) {
        // The reference frame is updated before didChange, so whatever didChange sets off comes
        // after the new fit.
        composition_->updateInitialReferenceFrame();
        composition_->didChange();
    }
}

void MCAnchor::encodeWithCoder(plat::KeyedArchiver& coder) const {
    coder.encodeBool(active_, "EX_active");
    coder.encodeConditionalObject(probe_, "EX_probe");
    // The point in the platform's text form "{x, y}", shortest digits that read back exactly.
    char text[96];
    std::snprintf(text, sizeof text, "{%.9g, %.9g}", double(position_.x), double(position_.y));
    coder.encodeObject(std::string(text), "EX_position");
}

void MCAnchor::initWithCoder(plat::KeyedUnarchiver& coder) {
    active_ = coder.decodeBool("EX_active");
    setProbe(coder.decodeObjectOf<MCMovieProbe>("EX_probe"));
    const EXSharedString text = ex_decodeSharedString(coder, "EX_position");  // read in place
    float x = 0.0f, y = 0.0f;
    // A partial match may already have filled x, so both are reset unless two numbers were read.
    if (std::sscanf(plat::numbersText(*text).c_str(), " { %f , %f }", &x, &y) != 2)
        x = y = 0.0f;
    position_ = {x, y};
}
