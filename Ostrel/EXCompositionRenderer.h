// EXCompositionRenderer: one composition file rendered offscreen, at a time in seconds, into a
// bitmap of a fixed size.  It has its own GL context (sharing with no other) and its own
// offscreen buffer, so it needs no window; the effect library takes its thumbnails with it.
//
// The composition keeps its state between renders (persistent passes continue).
//
// Threads: one thread at a time; no lock, no shared GL context.
#pragma once

#include <QVariant>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Bitmap.h"

namespace plat {
class CompositionRenderer;
class GLContext;
class GLOffscreenBuffer;
}  // namespace plat

class EXCompositionRenderer {
public:
    // Null without a message for an empty path or a side below 16 pixels.  Null with log lines
    // when the GL context or buffer cannot be made ("Cannot create OpenGL context", "Cannot
    // create OpenGL pixel buffer") or the file is no working composition ("Could not open
    // composition: <path> (<reason>)", "Cannot create QCRenderer", "Cannot create QCRenderer2").
    // `error` (may be null) receives the composition's own message.
    static std::unique_ptr<EXCompositionRenderer> create(const std::string& path, uint32_t pixelsWide,
                                                         uint32_t pixelsHigh, std::string* error = nullptr);
    ~EXCompositionRenderer();

    // The composition's renderer: callers set published inputs on it directly.
    plat::CompositionRenderer* quartzRenderer() const { return renderer_.get(); }
    bool setValue(const std::string& key, const QVariant& value);

    // The picture at `time` seconds: width x height, alpha first, premultiplied, rows top-down;
    // null when the render or the read-back fails.
    plat::BitmapRef bitmapImageForTime(double time);

    // Read-back row length: 4 x width rounded up to a multiple of 64.
    static uint32_t rowBytesForWidth(uint32_t width) { return (4 * width + 63) & ~63u; }
    uint32_t scratchBufferRowBytes() const { return rowBytes_; }

private:
    EXCompositionRenderer() = default;
    std::shared_ptr<plat::GLContext> context_;
    std::unique_ptr<plat::GLOffscreenBuffer> buffer_;
    std::unique_ptr<plat::CompositionRenderer> renderer_;
    std::vector<uint8_t> scratch_;
    uint32_t rowBytes_ = 0;
    int width_ = 0, height_ = 0;
};
