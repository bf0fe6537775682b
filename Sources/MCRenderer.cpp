#define GL_GLEXT_PROTOTYPES
#include "Sources/MCRenderer.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "Ostrel/EXGLPixelFormats.h"
#include "Sources/MCComposition.h"
#include "Sources/MCDocument.h"
#include "platform/Bitmap.h"
#include "platform/Bundle.h"
#include "platform/Log.h"

#include <atomic>
#include <cstring>
#include <opencv2/core.hpp>

const plat::CompositionDescription& mc_drawImageComposition() {
    static const plat::CompositionDescription description = *plat::CompositionDescription::parse(
        "/*{ \"INPUTS\": [{\"NAME\": \"inputImage\", \"TYPE\": \"image\"}], \"BLEND\": \"replace\" }*/\n"
        "void main() { gl_FragColor = IMG_THIS_PIXEL(inputImage); }\n",
        "(draw image)");
    return description;
}

MCRenderer::MCRenderer() {
    pixelFormat_ = ex_acceleratedDoublePixelFormat();
    context_ = plat::GLContext::create(pixelFormat_);
    if (!context_) {
        plat::log("MCRenderer: no OpenGL context; nothing will be composed");
        return;
    }
    plat::GLScopedCurrent scope(*context_);
    buffer_ = plat::GLTextureTarget::create(512, 512);
    spare_ = plat::GLTextureTarget::create(512, 512);
    directDraw_ = plat::CompositionRenderer::create(mc_drawImageComposition(), context_);
}

MCRenderer::~MCRenderer() {
    background_.reset();
    directDraw_.reset();
    buffer_.reset();
    spare_.reset();
}

void MCRenderer::setDocument(MCDocument* document) {
    if (document == document_) return;
    document_ = document;
    background_.reset();
    if (!document || !context_) return;
    std::string path = plat::Bundle::mainBundle()->pathForResource("Background", "qtz");
    std::string error;
    if (!path.empty()) background_ = plat::CompositionRenderer::create(path, context_, &error);
    if (!background_)
        plat::log("MCRenderer: no background composition (%s); the frame is drawn directly",
                  path.empty() ? "Background.qtz not found" : error.c_str());
}

int MCRenderer::bufferWidth() const { return buffer_ ? buffer_->width() : 0; }
int MCRenderer::bufferHeight() const { return buffer_ ? buffer_->height() : 0; }

void MCRenderer::setCompositions(std::function<std::vector<std::shared_ptr<MCComposition>>()> source) {
    compositions_ = std::move(source);
}

bool MCRenderer::updateBufferForInputImage(const plat::FilterImage& frame) {
    if (!context_ || frame.isNull()) return false;
    plat::Rect extent = frame.extent();
    if (extent.isEmpty() || extent.isInfinite()) return false;
    int width = int(extent.width), height = int(extent.height);  // truncated toward zero
    if (width <= 0 || height <= 0) return false;
    if (buffer_ && buffer_->width() == width && buffer_->height() == height) return true;
    context_->makeCurrent();
    buffer_.reset();
    spare_.reset();
    buffer_ = plat::GLTextureTarget::create(width, height);
    spare_ = plat::GLTextureTarget::create(width, height);
    if (!buffer_ || !spare_) {
        plat::log("Could not create input GL pbuffer from CIImage (%dx%d)", width, height);
        buffer_.reset();
        spare_.reset();
        return false;
    }
    return true;
}

bool MCRenderer::renderAtTime(EXTimeValue t, const plat::FilterImage& frame) {
    if (!context_) return false;
    plat::GLScopedCurrent scope(*context_);
    if (!scope.ok() || !updateBufferForInputImage(frame)) return false;
    buffer_->bind();
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    renderBackgroundAtTime(t, frame);
    renderCompositionsAtTime(t, frame);
    glFlush();
    return true;
}

void MCRenderer::renderBackgroundAtTime(EXTimeValue t, const plat::FilterImage& frame) {
    plat::CompositionRenderer* r = background_ ? background_.get() : directDraw_.get();
    if (!r) return;
    buffer_->bind();
    r->setValue("inputImage", frameInput(frame));
    r->render(ex_time_value_to_seconds(t));
}

// The frame as the shaders read it: uploaded once, for the background and the first effect.
QVariant MCRenderer::frameInput(const plat::FilterImage& frame) {
    plat::CompositionTexture texture = frameTexture_.upload(frame);
    return texture.texture ? QVariant::fromValue(texture) : QVariant::fromValue(frame);
}

void MCRenderer::renderCompositionsAtTime(EXTimeValue t, const plat::FilterImage& frame) {
    std::vector<std::shared_ptr<MCComposition>> list;
    if (compositions_)
        list = compositions_();
    else if (document_)
        list = document_->compositions();
    QVariant input = frameInput(frame);
    bool readsBuffer = false;  // whether `input` is the buffer's own texture
    for (const auto& composition : list) {
        if (!composition || !composition->activeAtTime(t)) continue;
        plat::CompositionRenderer* r = composition->renderer();
        if (composition->drawsAtTime(t) && r) {
            if (!readsBuffer || (r->description().blendOver && !r->hasInput("inputFrame"))) {
                // It never reads the buffer (it reads the frame, or only draws over the result):
                // straight into the buffer.
                buffer_->bind();
                composition->renderAtTime(t, input);
            } else {
                // It reads the result so far: it draws over a copy into the other buffer.
                glBindFramebuffer(GL_READ_FRAMEBUFFER, buffer_->framebuffer());
                glBindFramebuffer(GL_DRAW_FRAMEBUFFER, spare_->framebuffer());
                glBlitFramebuffer(0, 0, buffer_->width(), buffer_->height(), 0, 0, spare_->width(), spare_->height(),
                                  GL_COLOR_BUFFER_BIT, GL_NEAREST);
                spare_->bind();
                // The first active effect reads the frame itself, every later one the result so far.
                composition->renderAtTime(t, input);
                std::swap(buffer_, spare_);
            }
        }
        input = QVariant::fromValue(buffer_->asInput());
        readsBuffer = true;
    }
    buffer_->bind();
}

namespace {

// R, G, B, A bytes, rows bottom-up, become A, R, G, B bytes, rows top-down, in place.
void toTopDownARGB(uint8_t* data, int width, int height) {
    const size_t rowBytes = size_t(width) * 4;
    auto turn = [width](uint32_t* row) {
        // Little-endian words: R | G << 8 | B << 16 | A << 24 becomes A | R << 8 | G << 16 | B << 24.
        for (int x = 0; x < width; ++x) row[x] = (row[x] << 8) | (row[x] >> 24);
    };
    cv::parallel_for_(cv::Range(0, (height + 1) / 2), [&](const cv::Range& range) {
        std::vector<uint32_t> spare(static_cast<size_t>(width));
        for (int y = range.start; y < range.end; ++y) {
            uint32_t* a = reinterpret_cast<uint32_t*>(data + size_t(y) * rowBytes);
            uint32_t* b = reinterpret_cast<uint32_t*>(data + size_t(height - 1 - y) * rowBytes);
            turn(a);
            if (a == b) continue;
            turn(b);
            std::memcpy(spare.data(), a, rowBytes);
            std::memcpy(a, b, rowBytes);
            std::memcpy(b, spare.data(), rowBytes);
        }
    });
}

}  // namespace

// Memory for a read-back: the memory of an earlier one once no image holds it any more (a
// fresh zero-filled frame of memory costs more than the read-back itself).  A few are kept, so
// that a picture still being written elsewhere does not force a new one every time.
std::shared_ptr<plat::Bitmap> MCRenderer::readbackMemory(int width, int height) {
    constexpr size_t kKept = 3;
    std::erase_if(readbacks_, [&](const auto& b) { return b->pixelsWide() != width || b->pixelsHigh() != height; });
    for (const auto& b : readbacks_)
        if (b.use_count() == 1) {
            // The last holder let go on another thread: its reads happened before our writes.
            std::atomic_thread_fence(std::memory_order_acquire);
            return b;
        }
    auto bitmap = plat::Bitmap::create(plat::BitmapLayout::argb8(width, height, size_t(width) * 4));
    if (bitmap && readbacks_.size() < kKept) readbacks_.push_back(bitmap);
    return bitmap;
}

plat::FilterImage MCRenderer::imageFromBuffer() {
    if (!context_ || !buffer_) return plat::FilterImage::empty();
    plat::GLScopedCurrent scope(*context_);
    if (!scope.ok()) return plat::FilterImage::empty();
    int width = buffer_->width(), height = buffer_->height();
    std::shared_ptr<plat::Bitmap> bitmap = readbackMemory(width, height);
    if (!bitmap) return plat::FilterImage::empty();
    buffer_->bind();
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // R, G, B, A bytes: the driver's own layout, read back without conversion.
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bitmap->bitmapData());
    // GL's first row is the bottom one: the rows are swapped top for bottom, and every pixel's
    // R, G, B, A bytes become A, R, G, B, the layout of the movie's frames, so a picture that
    // goes on to the writer is resampled straight into its frame with no further conversion.
    toTopDownARGB(bitmap->bitmapData(), width, height);
    return plat::FilterImage::fromMemory(bitmap->bitmapData(), size_t(width) * 4, width, height,
                                         plat::FilterPixelFormat::ARGB8, bitmap);
}

plat::FilterImage MCRenderer::renderToImageAtTime(EXTimeValue t, const plat::FilterImage& frame) {
    if (!renderAtTime(t, frame)) return plat::FilterImage::empty();
    return imageFromBuffer();
}
