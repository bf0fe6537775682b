// The values of crafted documents, for the tables that open them: pictures whose header declares
// far more pixels than their file takes, colours whose component text is megabytes long, and an
// effect (MCComposition) whose parameters hold them, as a document archives it.
#pragma once

#include "platform/KeyedArchive.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <functional>
#include <string>
#include <utility>

namespace tarvix_test {

// A real one-bit PNG of `width` x `height` pixels, all white but for a black dot whose place
// `seed` sets (pictures of different seeds are different pictures).  Compressed hard, it takes
// about a thousandth of its pixels in bytes: 8000 x 8000 pixels in some 8 KB.
inline QByteArray oneBitPng(int width, int height, int seed) {
    QImage picture(width, height, QImage::Format_Mono);
    picture.fill(1);
    picture.setPixel(seed % width, (seed / width) % height, 0);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG", 0);  // (quality 0: the strongest compression)
    return png;
}

// A colour's component text ("NSRGB"), `r g b a` then spaces and digits to `length` bytes.
inline std::vector<uint8_t> longColourText(const std::string& components, size_t length) {
    std::string text = components + " ";
    while (text.size() < length) text += "0.123456789 ";
    text.resize(length);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// An object as a document stores it: its class's name and the keys `write` encodes.
struct StoredObject : plat::Codable {
    std::string className;
    std::function<void(plat::KeyedArchiver&)> write;
    std::string archiveClassName() const override { return className; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override { write(coder); }
    void initWithCoder(plat::KeyedUnarchiver&) override {}
};

inline std::shared_ptr<StoredObject> storedObject(std::string className, std::function<void(plat::KeyedArchiver&)> write) {
    auto s = std::make_shared<StoredObject>();
    s->className = std::move(className);
    s->write = std::move(write);
    return s;
}

// A picture parameter as an effect stores it: its PNG under "EX_png".
inline plat::ArchiveValue storedPicture(const QByteArray& png) {
    return plat::CodablePtr(storedObject("NSImage", [png](plat::KeyedArchiver& c) {
        c.encodeBytes(png.constData(), size_t(png.size()), "EX_png");
    }));
}

// A colour parameter as an effect stores it: calibrated RGB, its components' text under "NSRGB".
inline plat::ArchiveValue storedColour(std::vector<uint8_t> text) {
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(text));
    return plat::CodablePtr(storedObject("NSColor", [shared](plat::KeyedArchiver& c) {
        c.encodeInt32(1, "NSColorSpace");
        c.encodeBytes(shared->data(), shared->size(), "NSRGB");
    }));
}

// An effect named `name` whose renderer parameter "value" is `parameter` (its other keys as an
// effect newly made has them).
inline std::shared_ptr<StoredObject> storedEffect(plat::ArchiveValue parameter, std::string name = "Crafted") {
    return storedObject("MCComposition", [parameter, name](plat::KeyedArchiver& c) {
        c.encodeObject(name, "EX_name");
        c.encodeObject(plat::ArchiveDictionary{{"value", parameter}}, "MCComposition_rendererParams");
    });
}

}  // namespace tarvix_test
