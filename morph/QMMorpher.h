// The morph renderer: every image is warped from its own landmark positions onto one common
// target landmark set through the mesh engine (GVMorpher.h) and drawn with a weight, the
// weights blending the images in the framebuffer's alpha channel (a cross-dissolve when the
// landmark sets agree).  An optional background colour fills what the images leave uncovered.
//
// Landmark coordinates are normalised to the render area (origin bottom left, y up) and
// multiplied by the integer parts W, H of the render size.  Drawing goes into the framebuffer
// bound in the given context, with the caller's viewport and projection (render-area pixels);
// the context is made current for each call and the previous one restored.  Blending, depth
// testing and the rectangle texture target are switched on inside; the caller restores its own
// state.
//
// Exceptions (EXException) carry the message as their name:
//   "Bad alpha count", "Bad texture count": not one entry less than the landmark arrays;
//   "Landmark mismatch": a landmark array of another length than the target array;
//   "Bad Texture or Size" (reason "width:W height:H"): a bitmap asked of an empty render size;
//   NSRangeException: no landmark array at all.
//
// Threads: the caller's thread, one at a time.
#pragma once

#include "morph/GVMorpher.h"
#include "morph/QMLandmark.h"
#include "platform/Bitmap.h"
#include "platform/KeyedArchive.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

class QMTexture;
namespace plat {
class GLContext;
}

using QMLandmarkArray = std::vector<std::shared_ptr<QMLandmark>>;
using QMTextureRef = std::shared_ptr<QMTexture>;

class QMMorpher : public plat::Codable {
public:
    // Render size (1, 1), no background, fan tessellation off.
    QMMorpher();
    ~QMMorpher() override;
    QMMorpher(const QMMorpher&) = delete;
    QMMorpher& operator=(const QMMorpher&) = delete;

    std::array<float, 2> renderSize() const { return _renderSize; }
    void setRenderSize(float width, float height) { _renderSize = {width, height}; }
    bool rendersBackground() const { return _rendersBackground; }
    void setRendersBackground(bool on) { _rendersBackground = on; }
    bool useFanTesselation() const { return _useFanTesselation; }
    void setUseFanTesselation(bool on) { _useFanTesselation = on; }
    // Off on creation.  On, every image's warp holds the render area's border: the border
    // follows the landmarks near it along its sides and outwards, never inwards, so no pixel of
    // the render area is drawn from outside its image, and a morph of pictures that fill the
    // render area has no band of foreign colour at its edges.  Not archived.
    bool holdsPictureBorder() const { return _holdsPictureBorder; }
    void setHoldsPictureBorder(bool on) { _holdsPictureBorder = on; }
    // Off on creation.  On, every image is drawn only where its warp samples inside its own
    // picture (for opaque images: the alpha test keeps whole texels): where the warp pulls an
    // image past its edge, the images that do reach there stand alone with their colour, and a
    // pixel no image reaches keeps alpha 0 for the caller to fill.  Not archived.
    bool clipsToImages() const { return _clipsToImages; }
    void setClipsToImages(bool on) { _clipsToImages = on; }
    // Off on creation.  On, the caller promises that every image is opaque: an image clipped
    // to itself is then drawn without the alpha test where it samples well inside its picture,
    // since only fragments near its edge can fail it.  Not archived.
    bool imagesOpaque() const { return _imagesOpaque; }
    void setImagesOpaque(bool on) { _imagesOpaque = on; }
    // Off on creation.  On, the caller promises that the target is transparent black (colour
    // and alpha 0) whenever renderCompleteMorph starts, and the first image is written without
    // blending: the same pixels, drawn faster.  Not archived.
    bool startsOnClearedTarget() const { return _startsOnClearedTarget; }
    void setStartsOnClearedTarget(bool on) { _startsOnClearedTarget = on; }
    // Red, green, blue, alpha from 0 to 1; nullopt clears it (the background pass then draws
    // transparent black).
    std::optional<std::array<float, 4>> backgroundColor() const { return _backgroundColor; }
    void setBackgroundColor(std::optional<std::array<float, 4>> rgba);

    // The morph of N - 1 images: landmarks[i] holds image i's points, landmarks[N - 1] the
    // target geometry; image i is drawn with weight alphas[i].  Into a target cleared to
    // transparent black and with weights summing to 1, the colour becomes the weighted sum of
    // the warped images and the alpha channel the sum of the weights.  A null texture draws
    // nothing for its layer.
    void renderCompleteMorph(const std::vector<QMLandmarkArray>& landmarks, const std::vector<float>& alphas,
                             const std::vector<QMTextureRef>& textures, plat::GLContext& context);
    // One image warped with weight 1 and source-over blending.
    void renderCompleteWarp(const QMLandmarkArray& source, const QMLandmarkArray& target,
                            const QMTextureRef& texture, plat::GLContext& context);
    // One image added to what is drawn, with weight alpha.
    void renderIncrementalWarp(const QMLandmarkArray& source, const QMLandmarkArray& target, float alpha,
                               const QMTextureRef& texture, plat::GLContext& context);
    // Colour := background x (1 - alpha) + colour x alpha; alpha := max(alpha, background's).
    void renderBackgroundColor(plat::GLContext& context);
    // Viewport of the render size and a projection that puts the top row of the morph into the
    // framebuffer's first row; with `clear`, colour (0, 0, 0, 0) and depth cleared.  Nothing
    // for an empty render size.  The first flag has no effect.
    void prepareDefaultCoordinateSystem(bool unused, bool clear, plat::GLContext& context);
    // The morph drawn into the framebuffer bound in the context and read back (rows top
    // first): format 0 RGBA, 1 ARGB.
    plat::BitmapRef computeMorphRep(const std::vector<QMLandmarkArray>& landmarks, const std::vector<float>& alphas,
                                    const std::vector<QMTextureRef>& textures, plat::GLContext& context,
                                    int format = 0);

    GVMorpher* engine() const { return _morpher; }

    // Archive: "QM_useFanTesselation".
    std::string archiveClassName() const override { return "QMMorpher"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    std::array<float, 2> _renderSize{1, 1};
    GVMorpher* _morpher = nullptr;
    bool _rendersBackground = false;
    bool _useFanTesselation = false;
    bool _holdsPictureBorder = false;
    bool _clipsToImages = false;
    bool _imagesOpaque = false;
    bool _startsOnClearedTarget = false;
    std::optional<std::array<float, 4>> _backgroundColor;
};
