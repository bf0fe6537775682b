// Compositions: the effects of the editor, in place of the platform's visual-programming
// composition files.  This is the one place that knows their format.
//
// A composition file (extension "qtz") is a GLSL 1.20 fragment shader with a JSON header in a
// leading comment:
//
//   /*{
//     "DESCRIPTION": "Blurs the inside of the frame",
//     "INPUTS": [
//       {"NAME": "inputFrame", "TYPE": "image"},
//       {"NAME": "blurAmount", "TYPE": "float", "LABEL": "Blur", "MIN": 0, "MAX": 50, "DEFAULT": 15},
//       {"NAME": "probes", "TYPE": "point2DArray"}
//     ],
//     "PASSES": [{"TARGET": "half", "WIDTH": "$WIDTH/2", "HEIGHT": "$HEIGHT/2"}, {}],
//     "BLEND": "over"
//   }*/
//   void main() { gl_FragColor = IMG_THIS_PIXEL(inputFrame); }
//
// INPUTS: NAME and TYPE are required; TYPE is one of bool, long, float, color, image, point2D,
// text or point2DArray; LABEL (the port's display name), MIN, MAX and DEFAULT are optional
// (a color is [r, g, b, a], a point2D [x, y]).
// PASSES (optional): every pass but the last renders into its TARGET (a texture the later
// passes sample by that name); PERSISTENT targets keep their content from one render to the
// next, the others start transparent on every render; WIDTH and HEIGHT are pixels, "$WIDTH",
// "$HEIGHT", or one of those divided ("/") or multiplied ("*") by a number; FLOAT targets hold
// 16-bit floats.  The last pass draws into the framebuffer bound when render() is called.
// BLEND: "over" (default: the drawing goes over what the framebuffer holds) or "replace".
// FRAMED (optional): true, or {"MARGIN": "<float input>" or a list of them}: the composition
// draws nothing outside the square that its inputs translation_x, translation_y, width and
// rotation describe (normalised coordinates), widened by the sum of those inputs' values in
// pixels, and its passes need nothing of the picture outside that area either; its host may
// then limit every pass to that area (setDrawingArea).
//
// In the shader: TIME (seconds), RENDERSIZE (pixels of the pass), PASSINDEX, the varying
// isf_FragNormCoord (0..1 over the pass, y up), one uniform per input (bool, int, float, vec4,
// vec2; an image or text input is a sampler2D read through IMG_NORM_PIXEL(name, uv),
// IMG_PIXEL(name, pixels), IMG_THIS_PIXEL(name) and IMG_SIZE(name); a point2DArray is
// `vec2 name[32]` with `int name_count`).  Colours read from images and written out are
// premultiplied by alpha; a color input's value is not.
//
// The host side: text inputs are drawn with Qt into textures (white glyphs on transparent,
// needs a QGuiApplication); a text input named "movie_path" is instead the path of a movie
// whose picture at the render time (looped) is decoded with plat::Movie; an image input takes
// a plat::FilterImage, a QImage, a plat::ImageRef or a CompositionTexture (a texture of the
// renderer's share group).
//
// Threads: a renderer is used on one thread at a time, with the context it was created on
// current while it renders.
#pragma once

#include <GL/gl.h>
#include <QColor>
#include <QMetaType>
#include <QPointF>
#include <QVariant>
#include <QVector>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/FilterImage.h"
#include "platform/GLContext.h"
#include "platform/Image.h"

namespace plat {

// The kinds of published inputs, as the parameter view and the effects see them.
enum class CompositionPortType { Boolean, Index, Number, String, Color, Image, Point, Structure };

// A published input with its port attributes.
struct CompositionPort {
    std::string key;
    std::string name;           // LABEL, or the key
    std::string declaredType;   // the TYPE of the header
    CompositionPortType type = CompositionPortType::Number;
    std::optional<double> minimum, maximum;
    QVariant defaultValue;      // invalid when the header gives none
};

// A texture lent as an image input: GL_TEXTURE_2D, premultiplied, rows bottom-up unless
// `topDown`.  The lender keeps it alive while it is set.
struct CompositionTexture {
    GLuint texture = 0;
    int width = 0, height = 0;
    bool topDown = false;
};

// What the header of a composition file says (no GL needed).
struct CompositionDescription {
    std::string path;
    std::string description;
    std::vector<CompositionPort> inputs;  // header order
    bool blendOver = true;
    struct Pass {
        std::string target;  // empty: the caller's framebuffer
        bool persistent = false;
        bool floatTarget = false;
        std::string width, height;  // expressions; empty = the render size
    };
    std::vector<Pass> passes;  // at least one
    bool framed = false;
    std::vector<std::string> framedMargin;  // inputs whose sum is the margin in pixels
    std::string shaderSource;  // the GLSL after the header
    int shaderFirstLine = 1;   // file line of the first line of shaderSource

    // A composition is a shader of a few kilobytes: a larger file is refused unread.
    static constexpr size_t kMaxFileBytes = size_t(4) << 20;

    // Reads and checks a file; nullopt with *error ("<path>: <what>", or "<path>:<line>: ..."
    // for JSON errors) when it is not a composition.
    static std::optional<CompositionDescription> read(const std::string& path, std::string* error = nullptr);
    static std::optional<CompositionDescription> parse(const std::string& text, const std::string& path,
                                                       std::string* error = nullptr);
};

// A framebuffer object with one GL_TEXTURE_2D colour attachment (RGBA8 or RGBA16F), made on the
// current context.  Deleting it needs that context (or, for the texture, one of its share
// group) current: the destructor makes the creating context current for the time it takes.
class GLTextureTarget {
public:
    static std::unique_ptr<GLTextureTarget> create(int width, int height, bool floatColor = false);
    ~GLTextureTarget();
    GLTextureTarget(const GLTextureTarget&) = delete;
    GLTextureTarget& operator=(const GLTextureTarget&) = delete;
    // Binds the framebuffer and sets the viewport to it.
    void bind() const;
    int width() const { return width_; }
    int height() const { return height_; }
    GLuint framebuffer() const { return framebuffer_; }
    GLuint texture() const { return texture_; }
    CompositionTexture asInput() const { return {texture_, width_, height_, false}; }

private:
    GLTextureTarget() = default;
    GLContext* context_ = nullptr;
    std::weak_ptr<void> alive_;
    int width_ = 0, height_ = 0;
    GLuint framebuffer_ = 0, texture_ = 0;
};

// A picture uploaded once into a texture of its own, for several renderers to sample (set as
// their CompositionTexture input) instead of each uploading its own copy.  Used, and destroyed,
// with a context of one share group current.
class GLImageTexture {
public:
    GLImageTexture() = default;
    ~GLImageTexture();
    GLImageTexture(const GLImageTexture&) = delete;
    GLImageTexture& operator=(const GLImageTexture&) = delete;
    // The texture holding `image` (its extent's integral rectangle), uploaded unless it holds
    // that recipe already; texture 0 for a nil, empty or unbounded picture or without a context.
    // The picture is held until the next one comes.
    CompositionTexture upload(const FilterImage& image);

private:
    void release();
    GLContext* context_ = nullptr;
    std::weak_ptr<void> alive_;
    GLuint texture_ = 0;
    CompositionTexture lent_;
    FilterImage image_;
};

// What every renderer of one composition has in common on one share group: its description and
// its compiled programs (CompositionRenderer.cpp).
struct CompiledComposition;

class CompositionRenderer {
public:
    // A renderer of the file on `context`.  Null with *error when the file is not a composition
    // or its shader does not compile or link; the message names the file and, for shader
    // errors, the file's line ("/x/Blur.qtz:14: error: ...").
    // Renderers of one file with the same content, on contexts of one share group, share its
    // description and its compiled programs: the file is read for each, parsed and compiled
    // once while any of them lives (the programs are deleted with the last).
    static std::unique_ptr<CompositionRenderer> create(const std::string& path, std::shared_ptr<GLContext> context,
                                                       std::string* error = nullptr);
    // The same from a description already read (or parsed from text the program holds),
    // compiled for this renderer alone.
    static std::unique_ptr<CompositionRenderer> create(const CompositionDescription& description,
                                                       std::shared_ptr<GLContext> context,
                                                       std::string* error = nullptr);
    ~CompositionRenderer();
    CompositionRenderer(const CompositionRenderer&) = delete;
    CompositionRenderer& operator=(const CompositionRenderer&) = delete;

    const CompositionDescription& description() const;
    const std::string& path() const { return description().path; }
    // The published input keys in header order.
    std::vector<std::string> inputKeys() const;
    bool hasInput(const std::string& key) const { return attributes(key) != nullptr; }
    // The port attributes of an input, or null.
    const CompositionPort* attributes(const std::string& key) const;

    // Sets an input.  Numbers convert to bool, int and float inputs (clamped to MIN/MAX);
    // colours take a QColor; point2D a QPointF; point2DArray a QVector<QPointF> or a
    // QVariantList of [x, y] lists; text a string.  An invalid QVariant clears the input (its
    // default again; an empty texture for images).  False, changing nothing, for an unknown
    // key or a value of the wrong kind.
    bool setValue(const std::string& key, const QVariant& value);
    QVariant value(const std::string& key) const;

    // Limits drawing to a rectangle of the framebuffer (pixels, origin bottom left; the passes
    // into targets get it scaled to their size); an empty rectangle removes the limit.  Only a
    // FRAMED composition's host has a reason to.
    void setDrawingArea(int x, int y, int width, int height) { area_ = {x, y, width, height}; }
    void clearDrawingArea() { area_ = {}; }

    // Renders at `time` seconds into the framebuffer bound now, over its current viewport.
    // The renderer's context must be current.  GL state that it changes (program, textures,
    // blending, framebuffer binding, viewport) is restored.  False when GL reported an error.
    bool render(double time);

private:
    CompositionRenderer() = default;
    static std::unique_ptr<CompositionRenderer> withCompiled(std::shared_ptr<const CompiledComposition> compiled,
                                                             std::shared_ptr<GLContext> context);
    // The steps of render.
    struct DrawState;
    void uploadInputPictures(double time);
    // Binds where the pass draws (its target, or the framebuffer bound at the call) with its
    // size in pw, ph; false when its target cannot be made.
    bool bindPassTarget(size_t passIndex, const DrawState& state, int& pw, int& ph);
    // Uses the pass's program and sets its uniforms; returns the texture units taken.
    int setPassUniforms(size_t passIndex, double time, int pw, int ph);
    struct Impl;
    std::unique_ptr<Impl> d_;
    std::shared_ptr<const CompiledComposition> compiled_;  // shared with the composition's other renderers
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
    } area_;
};

}  // namespace plat

Q_DECLARE_METATYPE(plat::CompositionTexture)
Q_DECLARE_METATYPE(plat::FilterImage)
Q_DECLARE_METATYPE(plat::ImageRef)
