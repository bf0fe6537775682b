/*
 * Draws a morph by warping each source image to the shape of the last landmark array and drawing
 * the results in order into the GL context. The complete variants prepare blending and pass each
 * image to renderIncrementalWarp, which loads the texture, refills the one _morpher record with
 * vertices and path segments, and draws it. A background colour can then be laid beneath the
 * finished picture. Since every image reuses that record, calls on one object must not overlap.
 * computeMorphRep adds the steps around this: projection and clear before, reading the bitmap
 * after.
 */
#define GL_GLEXT_PROTOTYPES
#include "morph/QMMorpher.h"

#include "Ostrel/EXImageHelpers.h"
#include "morph/GVMorpherDraw.h"
#include "morph/QMTexture.h"
#include "platform/EXException.h"
#include "platform/GLContext.h"

#include <GL/glext.h>

#include <QString>

namespace {

// Grid smoothing is a library-wide switch, on; the record's grid stays marked built, so the
// grid step adds nothing.
constexpr uint8_t kGridMode = 1;

}  // namespace

QMMorpher::QMMorpher() : _morpher(gv_morpher_create()) {
    // Throwing here skips the destructor, which is fine as there is no record to free.
    if (!_morpher)
        throw std::bad_alloc();
}

QMMorpher::~QMMorpher() { gv_morpher_free(_morpher); }

void QMMorpher::setBackgroundColor(std::optional<std::array<float, 4>> rgba) { _backgroundColor = rgba; }

void QMMorpher::renderCompleteMorph(const std::vector<QMLandmarkArray>& landmarks, const std::vector<float>& alphas,
                                    const std::vector<QMTextureRef>& textures, plat::GLContext& context) {
    if (landmarks.empty())
        throw EXException(NSRangeException, "index 0 beyond bounds for empty array");
    // The last array is only the shape to reach and has no image of its own: three arrays need two
    // alphas and two textures.
    const QMLandmarkArray& target = landmarks.back();
    if (alphas.size() + 1 != landmarks.size())
        throw EXException("Bad alpha count");
    if (textures.size() + 1 != landmarks.size())
        throw EXException("Bad texture count");
    // Every array is checked before anything is drawn.
    for (const QMLandmarkArray& source : landmarks)
        if (source.size() != target.size())
            throw EXException("Landmark mismatch");
    {
        plat::GLScopedCurrent current(context);
        if (!current.ok())
            return;
        glEnable(GL_BLEND);
    }
    for (size_t i = 0; i + 1 < landmarks.size(); ++i) {
        // Only the first image drawn finds the target as the caller cleared it.
        struct FirstOnClear {
            // Reset in a destructor so that the flag also falls back when the warp throws; the
            // record outlives this call.
            GVMorpher* m;
            ~FirstOnClear() { m->overTransparentBlack = false; }
        } firstOnClear{_morpher};
        // Tied to index 0: if the first texture is null, the second image does not inherit the
        // flag.
        _morpher->overTransparentBlack = _startsOnClearedTarget && i == 0;
        renderIncrementalWarp(landmarks[i], target, alphas[i], textures[i], context);
        // A software renderer starts drawing this image on its own threads while the next
        // image's mesh is built.
        if (i + 2 < landmarks.size()) {
            plat::GLScopedCurrent current(context);
            if (current.ok())
                glFlush();
        }
    }
    if (_rendersBackground)
        renderBackgroundColor(context);
}

void QMMorpher::renderCompleteWarp(const QMLandmarkArray& source, const QMLandmarkArray& target,
                                   const QMTextureRef& texture, plat::GLContext& context) {
    {
        plat::GLScopedCurrent current(context);
        if (!current.ok())
            return;
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
    renderIncrementalWarp(source, target, 1.0f, texture, context);
    if (_rendersBackground)
        renderBackgroundColor(context);
}

void QMMorpher::renderIncrementalWarp(const QMLandmarkArray& source, const QMLandmarkArray& target, float alpha,
                                      const QMTextureRef& texture, plat::GLContext& context) {
    // renderCompleteWarp relies on this check, and the loop below indexes target by the size of
    // source.
    if (source.size() != target.size())
        throw EXException("Landmark mismatch");
    if (!texture)
        return;
    plat::GLScopedCurrent current(context);
    if (!current.ok())
        return;
    // Must precede the ID test, which tells by a zero ID that the upload failed.
    texture->loadInContext(context);
    if (texture->textureIDForContext(context) == 0)
        return;  // nothing could be uploaded (logged by the load)
    texture->setInterpolationToLinearForContext(context);
    const GLuint name = texture->getTextureID(context);

    plat::Rect renderTex, imageTex;
    const float size[2] = {_renderSize[0], _renderSize[1]};
    texture->getRoiRect(nullptr, nullptr, nullptr, &imageTex, &renderTex, size, &context);
    GVMorpher* m = _morpher;
    // Fractions are cut off here, and landmarks are scaled by the whole numbers: a render width of
    // 640.5 counts as 640, so x 0.25 lands at 160.
    const int32_t W = int32_t(_renderSize[0]), H = int32_t(_renderSize[1]);
    m->textureExtent[0] = renderTex.width;
    m->textureExtent[1] = renderTex.height;
    m->textureOrigin[0] = renderTex.x;
    m->textureOrigin[1] = renderTex.y;
    m->imageTexels[0] = imageTex.x;
    m->imageTexels[1] = imageTex.y;
    m->imageTexels[2] = imageTex.width;
    m->imageTexels[3] = imageTex.height;
    m->renderSize[0] = W;
    m->renderSize[1] = H;

    // The record still holds the previous image's mesh. Segments refer to vertices by number, and
    // the counting below starts afresh for each image.
    gv_morpher_clear_vertices(m);
    gv_morpher_clear_segments(m);
    m->fan = _useFanTesselation;
    m->holdsBorder = _holdsPictureBorder;
    m->clipsToImage = _clipsToImages;
    m->imageOpaque = _imagesOpaque;
    m->textureFramed = true;  // see qm_fill_bordered
    m->clearsDepth = true;
    m->gridMode = kGridMode;
    gv_morpher_build_grid(m);

    const float fw = float(W), fh = float(H);
    // last is the newest vertex, start the first vertex of the current path. Landmarks flagged
    // first, plain, plain, closing give vertices 0, 1, 2 and segments 0-1, 1-2, 2-0, all in path
    // 1. Vertices ahead of any first flag belong to path 0.
    int32_t last = -1, start = 0, path = 0;
    bool open = true;  // the current path has not been closed yet
    for (size_t i = 0; i < source.size(); ++i) {
        const QMLandmark& s = *source[i];
        const QMLandmark& t = *target[i];
        // Path flags are taken from the source alone and the colour from the target alone.
        const bool first = s.isFirst(), closing = s.isClosing();
        float sc[3], tc[3], rgb[3];
        s.getCoords(sc);
        t.getCoords(tc);
        t.getRGB(rgb);
        if (!closing || first) {
            const double from[3] = {double(sc[0] * fw), double(sc[1] * fh), double(sc[2])};
            const double to[3] = {double(tc[0] * fw), double(tc[1] * fh), double(tc[2])};
            gv_morpher_add_vertex(m, from, to, rgb);
            ++last;
        }
        if (first && closing)
            continue;  // an isolated vertex
        if (first) {
            ++path;
            start = last;
            open = true;
        } else if (closing) {
            // Closing is honoured only on an open path of two or more vertices.
            if (open && last > start)
                gv_morpher_add_segment(m, last, start, path);
            // A repeated closing mark then adds no second closing segment.
            open = false;
        } else if (last > start && last > 0) {
            gv_morpher_add_segment(m, last - 1, last, path);
        }
    }

    glEnable(GL_DEPTH_TEST);
    glEnable(GL_TEXTURE_RECTANGLE);
    glDepthMask(GL_TRUE);  // the drawing clears the depth where it tests it
    gv_morpher_draw(m, name, alpha, context);
}

void QMMorpher::renderBackgroundColor(plat::GLContext& context) {
    plat::GLScopedCurrent current(context);
    if (!current.ok())
        return;
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    // The quad is sized from the current viewport, not _renderSize, and relies on the modelview
    // matrix being the identity.
    const double w = viewport[2], h = viewport[3];
    const std::array<float, 4> c = _backgroundColor.value_or(std::array<float, 4>{0, 0, 0, 0});
    glDepthMask(GL_FALSE);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, w, 0, h, -2, 1);
    glDisable(GL_TEXTURE_RECTANGLE);
    auto quad = [&] {
        glColor4f(c[0], c[1], c[2], c[3]);
        glBegin(GL_QUADS);
        glVertex3d(0, 0, 0);
        glVertex3d(w, 0, 0);
        glVertex3d(w, h, 0);
        glVertex3d(0, h, 0);
        glEnd();
    };
    // Colour goes first because its blend reads the picture's alpha, which the second pass may
    // raise. Where that alpha is 0.25, a background of 0.8 under a picture value of 0.4 gives 0.8
    // x 0.75 + 0.4 x 0.25 = 0.7. The background's own alpha plays no part in this pass.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
    glBlendFunc(GL_ONE_MINUS_DST_ALPHA, GL_DST_ALPHA);
    quad();
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_TRUE);
    glBlendFunc(GL_ONE, GL_ONE);
    // GL_MAX ignores the blend factors and keeps the larger alpha, so the background can raise
    // coverage but not lower it.
    glBlendEquation(GL_MAX);
    quad();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glBlendEquation(GL_FUNC_ADD);
    glPopMatrix();
    glEnable(GL_DEPTH_TEST);
}

void QMMorpher::prepareDefaultCoordinateSystem(bool, bool clear, plat::GLContext& context) {
    const int W = int(_renderSize[0]), H = int(_renderSize[1]);
    if (W <= 0 || H <= 0)
        return;
    plat::GLScopedCurrent current(context);
    if (!current.ok())
        return;
    glViewport(0, 0, W, H);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Bottom and top are swapped, so y 0 is the upper edge of the viewport. Near -2 and far 1 keep
    // z values from -1 to 2.
    glOrtho(0, W, H, 0, -2, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    if (clear) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
}

plat::BitmapRef QMMorpher::computeMorphRep(const std::vector<QMLandmarkArray>& landmarks,
                                           const std::vector<float>& alphas, const std::vector<QMTextureRef>& textures,
                                           plat::GLContext& context, int format) {
    const int W = int(_renderSize[0]), H = int(_renderSize[1]);
    // prepareDefaultCoordinateSystem returns silently for such sizes, so they are turned into an
    // exception before it is called. A width of 0.5 is cut to 0 and fails too.
    if (W <= 0 || H <= 0)
        throw EXException("Bad Texture or Size", QString::asprintf("width:%d height:%d", W, H).toStdString());
    prepareDefaultCoordinateSystem(false, true, context);
    renderCompleteMorph(landmarks, alphas, textures, context);
    return ex_bitmapWithOpenGLContext(&context, false, format);
}

void QMMorpher::encodeWithCoder(plat::KeyedArchiver& coder) const {
    // Only this flag is archived; initWithCoder reads it under the same key and leaves the other
    // settings as they are.
    coder.encodeBool(_useFanTesselation, "QM_useFanTesselation");
}

void QMMorpher::initWithCoder(plat::KeyedUnarchiver& coder) {
    _useFanTesselation = coder.decodeBool("QM_useFanTesselation");
}

TARVIX_REGISTER_CODABLE(QMMorpher, "QMMorpher");
