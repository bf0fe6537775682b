/*
 * Reads shader files that begin with a JSON header, compiles one program per pass and draws the
 * result into the framebuffer and viewport bound by the caller. Parsing yields a description,
 * compilation turns it into programs, and renderers of the same file and text in one share group
 * use those programs together. Each renderer keeps its own input values, uploaded textures and
 * persistent targets. A render first uploads pictures, then takes the shared drawing lock and runs
 * the passes in order, where later passes sample the targets of earlier ones. The renderer's
 * context has to be current when render is called.
 */
#define GL_GLEXT_PROTOTYPES
#include "platform/CompositionRenderer.h"

#include <GL/glext.h>

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

#include "platform/FilterImageNode.h"
#include "platform/LocalFile.h"
#include "platform/Log.h"
#include "platform/Movie.h"

namespace plat {

namespace {

// Length of the GLSL array declared for a point2DArray input. Longer lists are cut to it and
// shorter ones are filled with zeros.
constexpr int kMaxPoints = 32;

// The accepted TYPE values. A new one also needs a branch in portTypeOf, jsonDefault,
// fragmentSource, setValue and setPassUniforms, because their final cases would otherwise take it
// for a point array, an input without default, or a picture.
const std::set<std::string> kTypes = {"bool", "long", "float", "color", "image", "point2D", "text", "point2DArray"};
// Names that the generated shader text declares itself, or that the shader must define. An input
// or target with such a name would clash in GLSL.
const std::set<std::string> kReserved = {"TIME", "RENDERSIZE", "PASSINDEX", "isf_FragNormCoord", "main"};

CompositionPortType portTypeOf(const std::string& type) {
    if (type == "bool") return CompositionPortType::Boolean;
    if (type == "long") return CompositionPortType::Index;
    if (type == "float") return CompositionPortType::Number;
    if (type == "color") return CompositionPortType::Color;
    if (type == "image") return CompositionPortType::Image;
    if (type == "point2D") return CompositionPortType::Point;
    if (type == "text") return CompositionPortType::String;
    return CompositionPortType::Structure;
}

// A leading underscore passes the pattern but is refused afterwards, because fragmentSource builds
// its helpers as "_isf_norm_" plus the name and "_" plus the name plus "_imgSize". GLSL reserves
// the prefix "gl_". So "tint2" is accepted and "_tint" is not.
bool isIdentifier(const QString& s) {
    static const QRegularExpression re("^[A-Za-z_][A-Za-z0-9_]*$");
    return re.match(s).hasMatch() && !s.startsWith("gl_") && !s.startsWith("_");
}

int lineAt(const QString& text, qsizetype offset) {
    return int(text.left(offset).count('\n')) + 1;
}

// An invalid QVariant means that there is no default. That is the result for a missing value, for
// image and point2DArray inputs, and for arrays that are too short. A color of three numbers is
// opaque: [1, 0, 0] gets alpha 1.
QVariant jsonDefault(const std::string& type, const QJsonValue& v) {
    if (v.isUndefined() || v.isNull()) return {};
    if (type == "bool") return v.toBool();
    if (type == "long") return v.toInt();
    if (type == "float") return v.toDouble();
    if (type == "text") return v.toString();
    if (type == "color" && v.isArray()) {
        QJsonArray a = v.toArray();
        if (a.size() < 3) return {};
        return QColor::fromRgbF(float(a[0].toDouble()), float(a[1].toDouble()), float(a[2].toDouble()),
                                a.size() > 3 ? float(a[3].toDouble()) : 1.0f);
    }
    if (type == "point2D" && v.isArray()) {
        QJsonArray a = v.toArray();
        if (a.size() < 2) return {};
        return QPointF(a[0].toDouble(), a[1].toDouble());
    }
    return {};
}

// "$WIDTH", "$HEIGHT", a number, or one of the first two divided or multiplied by a number.
bool validSizeExpression(const QString& e) {
    static const QRegularExpression re(R"(^\s*(\$WIDTH|\$HEIGHT|[0-9.]+)\s*([/*]\s*[0-9.]+)?\s*$)");
    return e.isEmpty() || re.match(e).hasMatch();
}

// Turns a pass size into pixels; whole is the result for an empty expression. With a width of
// 1921, "$WIDTH / 2" is 960.5 and rounds to 961. A division by zero is ignored, so "$WIDTH/0"
// stays 1921.
int evaluateSize(const std::string& expr, int width, int height, int whole) {
    if (expr.empty()) return whole;
    static const QRegularExpression re(R"(^\s*(\$WIDTH|\$HEIGHT|[0-9.]+)\s*(?:([/*])\s*([0-9.]+))?\s*$)");
    auto m = re.match(QString::fromStdString(expr));
    if (!m.hasMatch()) return whole;
    double v = m.captured(1) == "$WIDTH" ? width : m.captured(1) == "$HEIGHT" ? height : m.captured(1).toDouble();
    if (!m.captured(2).isEmpty()) {
        double k = m.captured(3).toDouble();
        v = m.captured(2) == "/" ? (k > 0 ? v / k : v) : v * k;
    }
    // Damaged sizes (NaN, beyond any texture) are bounded here; the texture limit refuses the rest.
    if (!(v >= 1.0)) return 1;
    // The bound is applied before rounding so that the result fits an int: 5e9 becomes 1000000.
    return int(std::lround(std::min(v, 1e6)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The header

namespace {

// The text of a composition file (at most kMaxFileBytes); false with *error when unread.
bool readCompositionText(const std::string& path, std::string* text, std::string* error) {
    // The bytes are decoded and encoded again, which replaces invalid UTF-8, so parsing, the cache
    // key and the shader source all work on the same valid text.
    QByteArray bytes;
    std::string why;
    if (!readLocalFile(path, CompositionDescription::kMaxFileBytes, &bytes, &why)) {
        if (error) *error = path + ": cannot be read: " + why;
        return false;
    }
    *text = QString::fromUtf8(bytes).toStdString();
    return true;
}

}  // namespace

std::optional<CompositionDescription> CompositionDescription::read(const std::string& path, std::string* error) {
    std::string text;
    if (!readCompositionText(path, &text, error)) return std::nullopt;
    return parse(text, path, error);
}

// Works through the header in order: the comment, its JSON, inputs, passes, framing, blending, and
// last the shader text. The first problem ends it with a message and no partial description.
// Inputs have to come before passes, because targets are checked against the input names.
std::optional<CompositionDescription> CompositionDescription::parse(const std::string& source, const std::string& path,
                                                                    std::string* error) {
    auto fail = [&](const std::string& what, int line = 0) -> std::optional<CompositionDescription> {
        if (error) *error = path + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what;
        return std::nullopt;
    };
    // Offsets from here on count UTF-16 units of this string, not bytes of the source.
    QString text = QString::fromStdString(source);
    qsizetype start = 0;
    while (start < text.size() && text[start].isSpace()) ++start;
    if (!text.mid(start).startsWith("/*")) return fail("not a composition (no header comment \"/*{ ... }*/\")");
    qsizetype end = text.indexOf("*/", start + 2);
    if (end < 0) return fail("the header comment is not closed", lineAt(text, start));
    QString json = text.mid(start + 2, end - start - 2);
    QJsonParseError parseError;
    QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // The offset counts UTF-8 bytes of the header.
        QString before = QString::fromUtf8(json.toUtf8().left(parseError.offset));
        // The characters before the error, plus the start of the comment and its two opening
        // characters, give the position in the whole text. Without the decoding above, each
        // accented letter before the error would count twice.
        return fail("header: " + parseError.errorString().toStdString(), lineAt(text, start + 2 + before.size()));
    }
    if (!doc.isObject()) return fail("header: not a JSON object", lineAt(text, start));
    QJsonObject header = doc.object();

    CompositionDescription d;
    d.path = path;
    d.description = header.value("DESCRIPTION").toString().toStdString();
    // Input names and pass targets share one set because both become global names in the same
    // shader.
    std::set<std::string> names;
    // A missing INPUTS list reads as empty and is allowed. An entry that is not an object has an
    // empty NAME and is refused by the check below.
    for (const QJsonValue& v : header.value("INPUTS").toArray()) {
        QJsonObject in = v.toObject();
        QString name = in.value("NAME").toString();
        std::string type = in.value("TYPE").toString().toStdString();
        if (!isIdentifier(name)) return fail("input \"" + name.toStdString() + "\": NAME is not a GLSL name");
        if (!kTypes.count(type)) return fail("input \"" + name.toStdString() + "\": unknown TYPE \"" + type + "\"");
        // The insertion is both test and reservation: a second input with the same NAME finds it
        // present and fails.
        if (kReserved.count(name.toStdString()) || !names.insert(name.toStdString()).second)
            return fail("input \"" + name.toStdString() + "\": the name is taken");
        CompositionPort port;
        port.key = name.toStdString();
        port.declaredType = type;
        port.type = portTypeOf(type);
        port.name = in.contains("LABEL") ? in.value("LABEL").toString().toStdString() : port.key;
        // The limits stay unset unless they are JSON numbers. setValue clamps to them when they
        // are set; the DEFAULT is stored as written.
        if (in.value("MIN").isDouble()) port.minimum = in.value("MIN").toDouble();
        if (in.value("MAX").isDouble()) port.maximum = in.value("MAX").toDouble();
        port.defaultValue = jsonDefault(type, in.value("DEFAULT"));
        d.inputs.push_back(port);
    }
    QJsonArray passes = header.value("PASSES").toArray();
    for (qsizetype i = 0; i < passes.size(); ++i) {
        QJsonObject p = passes[i].toObject();
        Pass pass;
        pass.target = p.value("TARGET").toString().toStdString();
        pass.persistent = p.value("PERSISTENT").toBool();
        pass.floatTarget = p.value("FLOAT").toBool();
        // A size may be a number or a text: 256 becomes "256", "$WIDTH/2" stays as it is, and a
        // missing value becomes the empty expression for full size.
        auto sizeOf = [](const QJsonValue& v) { return v.isDouble() ? QString::number(v.toDouble()) : v.toString(); };
        QString w = sizeOf(p.value("WIDTH")), h = sizeOf(p.value("HEIGHT"));
        if (!validSizeExpression(w) || !validSizeExpression(h))
            return fail("pass " + std::to_string(i) + ": WIDTH and HEIGHT must be pixels or $WIDTH/$HEIGHT [/ or * a number]");
        pass.width = w.toStdString();
        pass.height = h.toStdString();
        bool last = i + 1 == passes.size();
        if (last && !pass.target.empty()) return fail("the last pass draws the picture: it has no TARGET");
        // Every pass but the last needs a target of its own, since its output can only reach the
        // picture through a later pass that samples it.
        if (!last) {
            if (!isIdentifier(QString::fromStdString(pass.target)))
                return fail("pass " + std::to_string(i) + ": TARGET is not a GLSL name");
            if (names.count(pass.target) || kReserved.count(pass.target))
                return fail("pass " + std::to_string(i) + ": TARGET \"" + pass.target + "\" is taken");
            // Reserved for the passes that follow, so two passes cannot write to the same target
            // name.
            names.insert(pass.target);
        }
        d.passes.push_back(pass);
    }
    // Without PASSES the shader runs once, straight into the picture. The list is therefore never
    // empty in a finished description.
    if (d.passes.empty()) d.passes.push_back(Pass{});
    QJsonValue framed = header.value("FRAMED");
    if (framed.isBool()) {
        d.framed = framed.toBool();
    } else if (framed.isObject()) {
        // The object form implies framing. {"MARGIN": "border"} stores one name, and an array
        // stores its names in their order.
        d.framed = true;
        QJsonValue margin = framed.toObject().value("MARGIN");
        QJsonArray inputs = margin.isArray() ? margin.toArray() : QJsonArray{margin};
        for (const QJsonValue& v : inputs) {
            if (v.isUndefined()) continue;
            std::string name = v.toString().toStdString();
            if (!names.count(name)) return fail("FRAMED: MARGIN \"" + name + "\" is no input");
            d.framedMargin.push_back(name);
        }
    } else if (!framed.isUndefined()) {
        return fail("FRAMED must be true, false or {\"MARGIN\": \"<input>\"}");
    }
    // The default applies when BLEND is missing and also when it is not a string.
    QString blend = header.value("BLEND").toString("over");
    if (blend != "over" && blend != "replace") return fail("BLEND must be \"over\" or \"replace\"");
    d.blendOver = blend == "over";
    d.shaderSource = text.mid(end + 2).toStdString();
    d.shaderFirstLine = lineAt(text, end);
    if (text.mid(end + 2).trimmed().isEmpty()) return fail("no shader after the header", d.shaderFirstLine);
    return d;
}

// ---------------------------------------------------------------------------------------------
// Texture targets

std::unique_ptr<GLTextureTarget> GLTextureTarget::create(int width, int height, bool floatColor) {
    // Needs a current context. The result is null without one, for a size below 1 or above the
    // texture limit, and when the driver cannot complete the framebuffer.
    GLContext* context = GLContext::current();
    if (!context || width <= 0 || height <= 0) return nullptr;
    if (width > context->maxTextureSize() || height > context->maxTextureSize()) {
        log("GL: texture target %dx%d exceeds the texture limit %d", width, height, context->maxTextureSize());
        return nullptr;
    }
    std::unique_ptr<GLTextureTarget> t(new GLTextureTarget);
    t->context_ = context;
    // Lets the destructor see whether the share group still exists; without it the texture name
    // means nothing any more.
    t->alive_ = context->shareGroup();
    t->width_ = width;
    t->height_ = height;
    // The caller's bindings are saved and put back, because targets are also made in the middle of
    // a render.
    GLint oldTexture = 0, oldFramebuffer = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &oldTexture);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &oldFramebuffer);
    glGenTextures(1, &t->texture_);
    glBindTexture(GL_TEXTURE_2D, t->texture_);
    // The default minifying filter expects mipmaps. This texture has only level 0 and would count
    // as incomplete without this setting.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The null pointer allocates storage with undefined content, so the target has to be cleared
    // before it is sampled; bindPassTarget does that. The 16-bit float format keeps values outside
    // 0 to 1, which the 8-bit one clamps.
    glTexImage2D(GL_TEXTURE_2D, 0, floatColor ? GL_RGBA16F : GL_RGBA8, width, height, 0, GL_RGBA,
                 floatColor ? GL_FLOAT : GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, GLuint(oldTexture));
    glGenFramebuffers(1, &t->framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, t->framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t->texture_, 0);
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    // Restored before the status is examined, so a failure also leaves the caller's framebuffer
    // bound.
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(oldFramebuffer));
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        log("GL: texture target %dx%d incomplete (status 0x%x)", width, height, status);
        // Dropping t here runs its destructor, which deletes the texture and the framebuffer just
        // made.
        return nullptr;
    }
    return t;
}

GLTextureTarget::~GLTextureTarget() {
    if (alive_.expired() || !context_) return;
    GLContext* current = GLContext::current();
    // Compares the context itself and not its share group: textures are shared within a group, but
    // framebuffer objects belong to the context that made them. Under any other current context
    // the original one is made current for the deletion.
    if (current == context_) {
        glDeleteFramebuffers(1, &framebuffer_);
        glDeleteTextures(1, &texture_);
        return;
    }
    GLScopedCurrent scope(*context_);
    if (!scope.ok()) return;
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &texture_);
}

// Binds for reading and drawing and sets the viewport to the whole target, so the caller's
// viewport has to be set again for the final pass.
void GLTextureTarget::bind() const {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, width_, height_);
}

// ---------------------------------------------------------------------------------------------
// Uploads

namespace {

// Uploads `pixels` (rows top-down, `rowBytes` apart) into `texture` (made when 0), and sets
// `lent` to what a shader samples.  `argb`: the bytes are A, R, G, B; they go up as they are
// (the driver's fastest path) and the texture's swizzle reads them as R, G, B, A.
void uploadPixels(GLuint& texture, CompositionTexture& lent, const void* pixels, size_t rowBytes, int width,
                  int height, GLenum format, GLenum type, int bytesPerPixel, bool argb = false) {
    // Filters and wrapping are stored in the texture, so setting them once at its creation is
    // enough.
    if (!texture) {
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    } else {
        glBindTexture(GL_TEXTURE_2D, texture);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // GL counts the row length in pixels, so rowBytes has to be a multiple of bytesPerPixel. Rows
    // of 1024 bytes at 4 bytes per pixel give 256; for a picture 250 wide, GL then skips the last
    // 6 pixels of each row.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(rowBytes / size_t(bytesPerPixel)));
    // lent is also the record of the previous upload. When size and texture are unchanged the
    // storage is refilled, otherwise it is allocated anew.
    if (lent.width == width && lent.height == height && lent.texture == texture)
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, type, pixels);
    else
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, format, type, pixels);
    // Put back to the default, since the setting belongs to the context and would skew later
    // uploads of tightly packed rows.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // Bytes A, R, G, B uploaded as RGBA leave red in the green channel, green in blue, blue in
    // alpha and alpha in red, and fromARGB reads them back from there. It is set on each upload
    // because the same texture may have held the other order before.
    const GLint plain[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA}, fromARGB[4] = {GL_GREEN, GL_BLUE, GL_ALPHA, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, argb ? fromARGB : plain);
    // The last field marks the rows as top-down. GL takes the first row as the bottom, so the
    // generated sampling helpers flip y for such textures.
    lent = {texture, width, height, true};
}

// Uploads the pixels of a filter image's bounded extent; false (nothing uploaded) for an empty
// or infinite extent.
bool uploadFilterImagePixels(GLuint& texture, CompositionTexture& lent, const FilterImage& image) {
    Rect extent = image.extent();
    if (extent.isEmpty() || extent.isInfinite()) return false;
    // Evaluates the filter image over its extent, rounded to whole pixels. The result may be float
    // or 8-bit, which decides the upload format below.
    Tile tile = renderNode(image.node().get(), toIRect(extent));
    const cv::Mat& m = tile.pixels;
    if (m.type() == CV_32FC4) {
        // Four floats make 16 bytes per pixel. uploadPixels stores them in an 8-bit texture, so
        // values outside 0 to 1 are clamped.
        uploadPixels(texture, lent, m.data, m.step, m.cols, m.rows, GL_RGBA, GL_FLOAT, 16);
    } else {
        // BGRA has a GL format of its own. ARGB has none here, so it goes up as RGBA and relies on
        // the swizzle.
        GLenum format = tile.order == ChannelOrder::BGRA ? GLenum(GL_BGRA) : GLenum(GL_RGBA);
        uploadPixels(texture, lent, m.data, m.step, m.cols, m.rows, format, GL_UNSIGNED_BYTE, 4,
                     tile.order == ChannelOrder::ARGB);
    }
    return true;
}

}  // namespace

GLImageTexture::~GLImageTexture() { release(); }

void GLImageTexture::release() {
    // The members are reset first, so the object is empty even when the texture cannot be deleted
    // because its share group is gone or its context cannot be made current.
    GLuint texture = std::exchange(texture_, 0);
    lent_ = {};
    image_ = {};
    if (!texture || alive_.expired() || !context_) return;
    // Any context of the share group can delete a texture, so a switch to the original context is
    // needed only when an unrelated one, or none, is current.
    if (GLContext::current() && GLContext::current()->shareGroup() == alive_.lock()) {
        glDeleteTextures(1, &texture);
        return;
    }
    GLScopedCurrent scope(*context_);
    if (scope.ok()) glDeleteTextures(1, &texture);
}

CompositionTexture GLImageTexture::upload(const FilterImage& image) {
    GLContext* context = GLContext::current();
    if (image.isNull() || !context) return {};
    if (texture_ && image == image_) return lent_;
    if (texture_ && context->shareGroup() != alive_.lock()) release();  // its name means nothing here
    context_ = context;
    alive_ = context->shareGroup();
    // Forgotten before the upload, so that after a failure the old image does not match on the
    // next call and pass for uploaded.
    image_ = {};
    if (!uploadFilterImagePixels(texture_, lent_, image)) return {};
    image_ = image;
    return lent_;
}

// ---------------------------------------------------------------------------------------------
// The renderer

namespace {

// One sampler of the shader: an image or text input, or a pass target.
struct Sampler {
    GLuint ownTexture = 0;   // uploaded by us (deleted with the renderer)
    CompositionTexture lent; // what the shader samples
    // What the upload was made from, to skip uploading the same picture again.
    const void* sourceKey = nullptr;
    // QImage::cacheKey() of the uploaded picture, 0 for none.
    qint64 imageKey = 0;
    std::string textKey;  // the movie's path
    QString shownText;
    // Index of the frame in the texture, -1 for none. It only means something together with
    // textKey, since two movies share the same indices.
    long movieFrame = -1;
};

// The part of a text input that its texture shows: its first lines, each cut to what can be
// read in it.  Read from the start of the text only.
QString drawableText(const QString& text) {
    // At most 8 * 129 = 1032 characters are looked at, 129 being a full line and its line break. A
    // first line of 2000 characters therefore uses up the whole share, and the result is just its
    // first 128 characters.
    constexpr qsizetype kMaxLines = 8, kMaxLineChars = 128;
    QStringList lines = text.left(kMaxLines * (kMaxLineChars + 1)).split('\n');
    if (lines.size() > kMaxLines) lines.resize(kMaxLines);
    for (QString& line : lines) line.truncate(kMaxLineChars);
    return lines.join('\n');
}

// Text inputs are drawn with glyphs this many pixels high, into a texture at most kMaxTextTexture
// pixels wide and high (a longer text is drawn smaller): an effect's label, not a page.
constexpr int kTextPixels = 96;
constexpr double kMaxTextTexture = 1024;

// No file has a longer path: a longer "movie_path" names no movie and is not copied.
constexpr qsizetype kMaxPathChars = 4096;

// Shaders sample front. A persistent pass draws into back, and render swaps the two after the
// pass.
struct Target {
    std::unique_ptr<GLTextureTarget> front, back;  // back only for persistent targets
};

}  // namespace

// The description and the programs of a composition, compiled on `context`, used by every
// renderer of the composition on the context's share group.  Uniforms are the programs' own
// state, so the renderers sharing them set all of theirs before each draw, one at a time.
struct CompiledComposition {
    CompiledComposition() = default;
    ~CompiledComposition();
    CompiledComposition(const CompiledComposition&) = delete;
    CompiledComposition& operator=(const CompiledComposition&) = delete;

    std::shared_ptr<GLContext> context;  // compiled on; deleting the programs needs it current
    CompositionDescription description;
    // The inputs by key, for lookups; description.inputs keeps their order.
    // CompositionRenderer::attributes hands out pointers into this map, so it must not change
    // after compilation.
    std::map<std::string, CompositionPort> ports;
    GLuint vertexShader = 0;
    // One program per pass: PASSINDEX is a constant in each, so the compiler drops the code of
    // the other passes (a software rasterizer runs both sides of every branch).
    struct Program {
        GLuint id = 0, fragmentShader = 0;
    };
    std::vector<Program> programs;
    mutable std::mutex drawing;  // held by the renderer drawing with the programs

    // The targets of the passes that start transparent on every render, on one context: one
    // set for all the renderers drawing there (one at a time), not one per renderer.  Under
    // `drawing`.
    struct ScratchTargets {
        std::shared_ptr<GLContext> context;  // the targets are deleted with it current
        // Declared after context and so destroyed before it: the context still exists when the
        // targets' destructors need it.
        std::map<std::string, Target> targets;
    };
    // Keyed by context, because a framebuffer made on one context cannot be used on another, even
    // within a share group.
    mutable std::map<const GLContext*, ScratchTargets> scratch;
    Target& scratchTarget(const std::shared_ptr<GLContext>& on, const std::string& name) const {
        ScratchTargets& s = scratch[on.get()];
        // Owning the context keeps its address from being reused by a new context while this entry
        // exists.
        s.context = on;
        // The first request for a name inserts an empty Target; bindPassTarget creates the
        // textures once the size is known.
        return s.targets[name];
    }
};

// Skips names that are still 0, so a composition abandoned halfway through compilation can be
// destroyed the same way. The scratch targets go after this body, each one seeing to its own
// context.
CompiledComposition::~CompiledComposition() {
    if (!context) return;
    GLScopedCurrent scope(*context);
    if (!scope.ok()) return;
    for (auto& p : programs) {
        if (p.id) glDeleteProgram(p.id);
        if (p.fragmentShader) glDeleteShader(p.fragmentShader);
    }
    if (vertexShader) glDeleteShader(vertexShader);
}

struct CompositionRenderer::Impl {
    std::shared_ptr<GLContext> context;
    // The shared programs of the passes, with the uniform locations this renderer looked up.
    struct Program {
        // Borrowed: the CompiledComposition deletes the program, and the renderer keeps that
        // object alive through compiled_.
        GLuint id = 0;
        std::map<std::string, GLint> locations;
    };
    std::vector<Program> programs;
    // Has to be set before location() is called, which looks names up in this program.
    Program* program = nullptr;  // the pass being drawn
    // Holds only what setValue stored; for other keys value() falls back to the default of the
    // port.
    std::map<std::string, QVariant> values;
    std::map<std::string, Sampler> samplers;
    // Only the persistent targets. Their content carries over from one render to the next, so
    // renderers cannot share them as they do the scratch targets.
    std::map<std::string, Target> targets;
    // Opened movies stay here, so that changing the path and going back does not open the file
    // again.
    std::map<std::string, std::shared_ptr<Movie>> movies;
    // The last path that could not be opened. It keeps the failure from being retried and logged
    // on every frame.
    std::string moviePathFailed;

    GLint location(const std::string& name) {
        auto it = program->locations.find(name);
        if (it != program->locations.end()) return it->second;
        GLint l = glGetUniformLocation(program->id, name.c_str());
        // A uniform that the compiler dropped has location -1. That is cached as well, and the
        // glUniform calls ignore it.
        program->locations[name] = l;
        return l;
    }
    // Needs the context current. All keys are reset with the texture, otherwise a later upload of
    // the same picture could be taken for done. Clearing lent makes the shader sample texture 0.
    void deleteOwn(Sampler& s) {
        if (s.ownTexture) glDeleteTextures(1, &s.ownTexture);
        s.ownTexture = 0;
        s.lent = {};
        s.sourceKey = nullptr;
        s.imageKey = 0;
        s.textKey.clear();
        s.shownText.clear();
        s.movieFrame = -1;
    }
    void upload(Sampler& s, const void* pixels, size_t rowBytes, int width, int height, GLenum format, GLenum type,
                int bytesPerPixel, bool argb = false) {
        uploadPixels(s.ownTexture, s.lent, pixels, rowBytes, width, height, format, type, bytesPerPixel, argb);
    }
    void uploadImage(Sampler& s, const QImage& image) {
        if (image.isNull()) return deleteOwn(s);
        // Equal cache keys mean the same pixels, so an unchanged picture costs no conversion and
        // no upload per frame.
        if (s.imageKey == image.cacheKey() && s.ownTexture) return;
        QImage premul = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // Little-endian ARGB32 words are the bytes B, G, R, A.
        upload(s, premul.constBits(), size_t(premul.bytesPerLine()), premul.width(), premul.height(), GL_BGRA,
               GL_UNSIGNED_BYTE, 4);
        // The key of the picture passed in, not of the converted copy, which may get a new key
        // each time. sourceKey is cleared here, so a caller that wants one must set it after this
        // call.
        s.imageKey = image.cacheKey();
        s.sourceKey = nullptr;
    }
    void uploadFilterImage(Sampler& s, const FilterImage& image) {
        if (image.isNull()) return deleteOwn(s);
        // The node's address identifies the filter image, so its rendering is skipped while the
        // input keeps the same node.
        if (s.sourceKey == image.node().get() && s.ownTexture) return;
        if (!uploadFilterImagePixels(s.ownTexture, s.lent, image)) return deleteOwn(s);
        s.sourceKey = image.node().get();
        s.imageKey = 0;
    }
    void uploadText(Sampler& s, const QString& value) {
        const QString text = drawableText(value);
        // Compares the shortened text, so a change beyond the part that is drawn does not cause a
        // redraw.
        if (s.ownTexture && s.shownText == text) return;
        // Qt needs a QGuiApplication for fonts. Without one the input is left empty, and the
        // static flag limits the message to once per process.
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            static bool told = false;
            if (!told) log("Composition: text inputs need a QGuiApplication; drawn empty");
            told = true;
            deleteOwn(s);
            return;
        }
        QFont font;
        font.setPixelSize(kTextPixels);
        QStringList lines = text.split('\n');
        // Starts at 1 so that an empty text still gives a picture with a valid size.
        double width = 1;
        for (const QString& line : lines) width = std::max(width, QFontMetricsF(font).horizontalAdvance(line));
        // A long text is drawn smaller, within the texture's bound.
        const double fits = std::min(kMaxTextTexture / (width + 8), kMaxTextTexture / (QFontMetricsF(font).height() * double(lines.size()) + 8));
        // With a widest line of 2040 pixels, 1024 / (2040 + 8) is 0.5 and the font shrinks from 96
        // to 48 pixels. The lines are then measured again, because glyph widths need not scale
        // exactly with the font size.
        if (fits < 1) {
            font.setPixelSize(std::max(1, int(kTextPixels * fits)));
            width = 1;
            for (const QString& line : lines) width = std::max(width, QFontMetricsF(font).horizontalAdvance(line));
        }
        QFontMetricsF metrics(font);
        // The 8 extra pixels are a margin of 4 on each side, matching the offset of the rectangle
        // that the text is drawn into.
        QImage image(int(std::ceil(width)) + 8, int(std::ceil(metrics.height() * lines.size())) + 8,
                     QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            // The inner block ends the painter before the picture is read for the upload.
            QPainter p(&image);
            p.setRenderHint(QPainter::TextAntialiasing);
            p.setFont(font);
            p.setPen(Qt::white);
            p.drawText(QRectF(4, 4, width, metrics.height() * lines.size()), Qt::AlignCenter, text);
        }
        uploadImage(s, image);
        // Recorded after the upload, because uploadImage may call deleteOwn, which clears it.
        s.shownText = text;
    }
    void uploadMovieFrame(Sampler& s, const std::string& path, double time) {
        if (path.empty()) return deleteOwn(s);
        // The lookup inserts an empty entry for a new path; it is erased again below when the
        // movie cannot be opened.
        auto& movie = movies[path];
        if (!movie) {
            if (moviePathFailed == path) return deleteOwn(s);
            std::string error;
            movie = Movie::open(path, &error);
            if (!movie) {
                movies.erase(path);
                moviePathFailed = path;
                log("Composition: %s", error.c_str());
                return deleteOwn(s);
            }
        }
        double seconds = double(movie->duration()) / movie->timeScale();
        // The movie loops: in a 4 second movie the time 9.5 shows second 1.5. Negative times show
        // the start, and a movie without duration stays at 0.
        double t = seconds > 0 ? std::fmod(std::max(0.0, time), seconds) : 0;
        // The position is expressed in the movie's own units: 1.5 seconds at a time scale of 600
        // is 900.
        long index = movie->frameIndexAtTime(int64_t(std::floor(t * movie->timeScale())), movie->timeScale());
        if (index < 0) index = 0;
        // The path is compared along with the index, since frame 0 of another movie is a different
        // picture.
        if (s.ownTexture && s.movieFrame == index && s.textKey == path) return;
        PixelBufferRef frame = movie->frameAtIndex(size_t(index));
        if (!frame) return deleteOwn(s);
        // The last argument marks the bytes as A, R, G, B, so they are uploaded unchanged and
        // reordered by the swizzle.
        upload(s, frame->baseAddress(), frame->bytesPerRow(), frame->width(), frame->height(), GL_RGBA,
               GL_UNSIGNED_BYTE, 4, true);
        s.movieFrame = index;
        s.textKey = path;
    }
};

namespace {

std::string shaderLog(GLuint object, bool program) {
    GLint length = 0;
    program ? glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length) : glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    // At least one character, so there is room for the terminating zero when the driver reports no
    // log.
    std::string text(size_t(std::max(length, 1)), '\0');
    program ? glGetProgramInfoLog(object, length, nullptr, text.data())
            : glGetShaderInfoLog(object, length, nullptr, text.data());
    // The reported length includes the terminating zero, so the text is cut at the first one.
    text.resize(strlen(text.c_str()));
    return text;
}

// "0:14(7): error: ..." lines of the driver become "<path>:14: error: ...".
std::string fileLog(const std::string& log, const std::string& path) {
    // Keeps the line number and the message, and drops the source number and the column. Lines in
    // another form are only prefixed with the path.
    static const QRegularExpression re(R"(^\s*\d+:(\d+)\(\d+\):\s*(.*)$)");
    std::string out;
    for (const QString& line : QString::fromStdString(log).split('\n', Qt::SkipEmptyParts)) {
        auto m = re.match(line);
        if (!out.empty()) out += "\n";
        out += m.hasMatch() ? path + ":" + m.captured(1).toStdString() + ": " + m.captured(2).toStdString()
                            : path + ": " + line.trimmed().toStdString();
    }
    // A driver may report a failure without any log; the message must still name the file.
    return out.empty() ? path + ": the shader does not compile" : out;
}

// Builds the source in three parts: declarations for inputs and targets, a #line directive, and
// the shader with its IMG_ calls rewritten to the helpers declared before. The uniform names and
// types have to agree with what setPassUniforms sets.
std::string fragmentSource(const CompositionDescription& d, size_t passIndex) {
    std::string s = "#version 120\n"
                    "uniform float TIME;\nuniform vec2 RENDERSIZE;\nconst int PASSINDEX = " + std::to_string(passIndex) + ";\n"
                    "varying vec2 isf_FragNormCoord;\n";
    // For an input "src" this declares the sampler src, its size _src_imgSize, the flag
    // _src_topDown, and the helpers _isf_norm_src for coordinates from 0 to 1 and _isf_pix_src for
    // pixels.
    auto sampler = [&](const std::string& n) {
        s += "uniform sampler2D " + n + ";\nuniform vec2 _" + n + "_imgSize;\nuniform bool _" + n + "_topDown;\n";
        s += "vec4 _isf_norm_" + n + "(vec2 c) { return texture2D(" + n + ", _" + n + "_topDown ? vec2(c.x, 1.0 - c.y) : c); }\n";
        // An input without a picture has the size 0; the lower bound of 1 avoids dividing by it.
        s += "vec4 _isf_pix_" + n + "(vec2 p) { return _isf_norm_" + n + "(p / max(_" + n + "_imgSize, vec2(1.0))); }\n";
    };
    // A point list becomes a fixed array plus a count: "pts" gives pts[32] and pts_count. Image
    // and text inputs both end up as samplers.
    for (const auto& in : d.inputs) {
        const std::string& t = in.declaredType;
        if (t == "bool") s += "uniform bool " + in.key + ";\n";
        else if (t == "long") s += "uniform int " + in.key + ";\n";
        else if (t == "float") s += "uniform float " + in.key + ";\n";
        else if (t == "color") s += "uniform vec4 " + in.key + ";\n";
        else if (t == "point2D") s += "uniform vec2 " + in.key + ";\n";
        else if (t == "point2DArray")
            s += "uniform vec2 " + in.key + "[" + std::to_string(kMaxPoints) + "];\nuniform int " + in.key + "_count;\n";
        else sampler(in.key);
    }
    // Each program declares all targets, so any pass can sample any of them, including the
    // previous content of its own persistent target.
    for (const auto& p : d.passes)
        if (!p.target.empty()) sampler(p.target);
    // The shader keeps its own line numbers: the next line is the file's line shaderFirstLine
    // (before GLSL 3.30, "#line n" numbers the following line n + 1).
    s += "#line " + std::to_string(d.shaderFirstLine - 1) + "\n";
    QString body = QString::fromStdString(d.shaderSource);
    // GLSL allows #version only at the start, and the generated part already has one. Only the
    // directive is removed and its line break stays, so the line numbers still hold.
    static const QRegularExpression version(R"(^[ \t]*#version[^\n]*)", QRegularExpression::MultilineOption);
    body.replace(version, "");
    // Matches up to the first comma only, which leaves the coordinate expression untouched,
    // however nested: "IMG_NORM_PIXEL(src, uv)" becomes "_isf_norm_src( uv)".
    static const QRegularExpression norm(R"(IMG_NORM_PIXEL\s*\(\s*(\w+)\s*,)");
    static const QRegularExpression pix(R"(IMG_PIXEL\s*\(\s*(\w+)\s*,)");
    static const QRegularExpression thisPix(R"(IMG_THIS_PIXEL\s*\(\s*(\w+)\s*\))");
    static const QRegularExpression thisNorm(R"(IMG_THIS_NORM_PIXEL\s*\(\s*(\w+)\s*\))");
    static const QRegularExpression size(R"(IMG_SIZE\s*\(\s*(\w+)\s*\))");
    body.replace(norm, "_isf_norm_\\1(");
    body.replace(pix, "_isf_pix_\\1(");
    body.replace(thisNorm, "_isf_norm_\\1(isf_FragNormCoord)");
    // Uses the normalized helper as well: isf_FragNormCoord already runs from 0 to 1 across the
    // pass, so no pixel size is needed.
    body.replace(thisPix, "_isf_norm_\\1(isf_FragNormCoord)");
    body.replace(size, "_\\1_imgSize");
    return s + body.toStdString();
}

// Takes the corners as clip coordinates without any matrix, so the caller's matrices have no
// effect. The shader coordinate follows from x * 0.5 + 0.5: -1 becomes 0 and 1 becomes 1.
const char* kVertexShader =
    "#version 120\n"
    "varying vec2 isf_FragNormCoord;\n"
    "void main() { gl_Position = vec4(gl_Vertex.xy, 0.0, 1.0); isf_FragNormCoord = gl_Vertex.xy * 0.5 + 0.5; }\n";

// Returns 0 on failure, with the driver's log in *log, which must not be null. The failed shader
// is deleted here, so the caller has nothing to clean up.
GLuint compile(GLenum kind, const std::string& source, std::string* log) {
    GLuint shader = glCreateShader(kind);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        *log = shaderLog(shader, false);
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

}  // namespace

namespace {

// Compiles the programs of `described` on `context`; null with *error when they do not
// compile or link.
std::shared_ptr<CompiledComposition> compileComposition(const CompositionDescription& described,
                                                        const std::shared_ptr<GLContext>& context, std::string* error) {
    const std::string& path = described.path;
    GLScopedCurrent scope(*context);
    if (!scope.ok()) {
        if (error) *error = path + ": the OpenGL context cannot be made current";
        return nullptr;
    }
    auto c = std::make_shared<CompiledComposition>();
    // Set before anything is compiled: on an early return the destructor of c needs the context to
    // delete what was made so far.
    c->context = context;
    c->description = described;
    for (const auto& in : described.inputs) c->ports[in.key] = in;
    std::string log;
    c->vertexShader = compile(GL_VERTEX_SHADER, kVertexShader, &log);
    if (!c->vertexShader) {
        if (error) *error = path + ": vertex shader: " + log;
        return nullptr;
    }
    c->programs.resize(described.passes.size());
    // Program i belongs to pass i. Renderers copy the ids in this order and setPassUniforms picks
    // them by the same index.
    for (size_t i = 0; i < described.passes.size(); ++i) {
        CompiledComposition::Program& p = c->programs[i];
        p.fragmentShader = compile(GL_FRAGMENT_SHADER, fragmentSource(described, i), &log);
        if (!p.fragmentShader) {
            if (error) *error = fileLog(log, path);
            return nullptr;
        }
        p.id = glCreateProgram();
        // One vertex shader object serves all programs; it is deleted once, together with the
        // composition.
        glAttachShader(p.id, c->vertexShader);
        glAttachShader(p.id, p.fragmentShader);
        glLinkProgram(p.id);
        GLint linked = 0;
        glGetProgramiv(p.id, GL_LINK_STATUS, &linked);
        if (!linked) {
            if (error) *error = fileLog(shaderLog(p.id, true), path);
            return nullptr;
        }
    }
    return c;
}

// The compositions compiled from files, by share group and by the file's path and text, while
// a renderer uses them.  Never destroyed: renderers may outlive static destruction.
struct CompiledFiles {
    using Key = std::pair<const void*, std::string>;  // share group; path, NUL, text
    std::mutex mutex;
    // Weak, so the cache does not keep programs alive: they are deleted when the last renderer
    // using them goes.
    std::map<Key, std::weak_ptr<const CompiledComposition>> entries;

    std::shared_ptr<const CompiledComposition> find(const Key& key) {
        std::lock_guard lock(mutex);
        // Clears out entries whose renderers are gone, so that the map does not grow with each
        // edited version of a file.
        std::erase_if(entries, [](const auto& e) { return e.second.expired(); });
        auto it = entries.find(key);
        // The last owner may let go just after the cleanup above; lock() then gives null and the
        // caller compiles again.
        return it == entries.end() ? nullptr : it->second.lock();
    }
    // Keeps `compiled` under `key`, or gives the one another thread kept meanwhile.
    std::shared_ptr<const CompiledComposition> keep(Key key, std::shared_ptr<const CompiledComposition> compiled) {
        std::lock_guard lock(mutex);
        auto& entry = entries[std::move(key)];
        // Two threads may compile the same file at once, since compiling happens outside this
        // lock. The first result kept wins and the other is dropped.
        if (auto kept = entry.lock()) return kept;
        entry = compiled;
        return compiled;
    }
};

CompiledFiles& compiledFiles() {
    static auto* files = new CompiledFiles;
    return *files;
}

}  // namespace

std::unique_ptr<CompositionRenderer> CompositionRenderer::withCompiled(std::shared_ptr<const CompiledComposition> compiled,
                                                                       std::shared_ptr<GLContext> context) {
    std::unique_ptr<CompositionRenderer> r(new CompositionRenderer);
    r->d_ = std::make_unique<Impl>();
    r->d_->context = std::move(context);
    // Copies the program ids with empty location maps. This has to happen before compiled is moved
    // into the renderer below.
    for (const auto& p : compiled->programs) r->d_->programs.push_back({p.id, {}});
    r->compiled_ = std::move(compiled);
    return r;
}

std::unique_ptr<CompositionRenderer> CompositionRenderer::create(const std::string& path,
                                                                 std::shared_ptr<GLContext> context,
                                                                 std::string* error) {
    std::string text;
    if (!readCompositionText(path, &text, error)) return nullptr;
    if (!context) {
        if (error) *error = path + ": no OpenGL context";
        return nullptr;
    }
    // The text is part of the key, so an edited file is compiled anew while an unchanged one skips
    // parsing and compiling. The zero byte separates path and text, as a path cannot contain one.
    CompiledFiles::Key key{context->shareGroup().get(), path + '\0' + text};
    if (auto compiled = compiledFiles().find(key)) return withCompiled(std::move(compiled), std::move(context));
    auto description = CompositionDescription::parse(text, path, error);
    if (!description) return nullptr;
    std::shared_ptr<const CompiledComposition> compiled = compileComposition(*description, context, error);
    if (!compiled) return nullptr;
    return withCompiled(compiledFiles().keep(std::move(key), std::move(compiled)), std::move(context));
}

// Bypasses the cache: each call compiles programs of its own for the description it is given.
std::unique_ptr<CompositionRenderer> CompositionRenderer::create(const CompositionDescription& described,
                                                                 std::shared_ptr<GLContext> context,
                                                                 std::string* error) {
    if (!context) {
        if (error) *error = described.path + ": no OpenGL context";
        return nullptr;
    }
    std::shared_ptr<const CompiledComposition> compiled = compileComposition(described, context, error);
    if (!compiled) return nullptr;
    return withCompiled(std::move(compiled), std::move(context));
}

CompositionRenderer::~CompositionRenderer() {
    if (!d_ || !d_->context) return;
    d_->targets.clear();  // makes the context current by itself
    GLScopedCurrent scope(*d_->context);
    if (!scope.ok()) return;
    // Deletes the uploaded textures only; a texture lent by the caller is just forgotten. The
    // shared programs go later with compiled_, if this was their last renderer.
    for (auto& [name, s] : d_->samplers) d_->deleteOwn(s);
}

const CompositionDescription& CompositionRenderer::description() const { return compiled_->description; }

std::vector<std::string> CompositionRenderer::inputKeys() const {
    std::vector<std::string> keys;
    for (const auto& in : description().inputs) keys.push_back(in.key);
    return keys;
}

// Null for an unknown key. The pointer stays valid as long as the compiled composition, which this
// renderer keeps alive.
const CompositionPort* CompositionRenderer::attributes(const std::string& key) const {
    auto it = compiled_->ports.find(key);
    return it == compiled_->ports.end() ? nullptr : &it->second;
}

namespace {

// Tests the stored type, not convertibility: QVariant would turn the text "3" into a number, but
// here it is refused.
bool isNumber(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// Accepts a vector of points as it is, or a list whose items are points or lists of numbers: [[0,
// 1], [2, 3]] gives two points. One unsuitable item refuses the whole list, and numbers after the
// second in an item are ignored.
std::optional<QVector<QPointF>> pointList(const QVariant& v) {
    if (v.canConvert<QVector<QPointF>>() && v.typeId() == qMetaTypeId<QVector<QPointF>>()) return v.value<QVector<QPointF>>();
    if (v.typeId() != QMetaType::QVariantList) return std::nullopt;
    QVector<QPointF> points;
    for (const QVariant& item : v.toList()) {
        if (item.typeId() == QMetaType::QPointF) {
            points.push_back(item.toPointF());
            continue;
        }
        QVariantList xy = item.toList();
        if (xy.size() < 2 || !isNumber(xy[0]) || !isNumber(xy[1])) return std::nullopt;
        points.push_back(QPointF(xy[0].toDouble(), xy[1].toDouble()));
    }
    return points;
}

}  // namespace

// False for an unknown key or a value of the wrong type, in which case the previous value stays.
// Nothing is uploaded here; the next render picks the value up.
bool CompositionRenderer::setValue(const std::string& key, const QVariant& value) {
    const CompositionPort* port = attributes(key);
    if (!port) return false;
    // An invalid value removes the stored one, so value() returns the default again.
    if (!value.isValid()) {
        d_->values.erase(key);
        return true;
    }
    const std::string& t = port->declaredType;
    QVariant stored;
    if (t == "bool" || t == "long" || t == "float") {
        if (!isNumber(value)) return false;
        double v = value.toDouble();
        // With MIN 0 and MAX 1, the value 1.7 is stored as 1. Integers are rounded after the
        // clamping, so 2.6 becomes 3, and booleans ignore the limits.
        if (port->minimum) v = std::max(v, *port->minimum);
        if (port->maximum) v = std::min(v, *port->maximum);
        stored = t == "bool" ? QVariant(value.toBool()) : t == "long" ? QVariant(int(std::lround(v))) : QVariant(v);
    } else if (t == "color") {
        if (value.typeId() != QMetaType::QColor) return false;
        stored = value;
    } else if (t == "point2D") {
        if (value.typeId() != QMetaType::QPointF) return false;
        stored = value;
    } else if (t == "point2DArray") {
        auto points = pointList(value);
        if (!points) return false;
        stored = QVariant::fromValue(*points);
    } else if (t == "text") {
        if (value.typeId() != QMetaType::QString) return false;
        stored = value;
    } else {  // image
        // These four types are the ones that uploadInputPictures tells apart; a type added here
        // needs a branch there too.
        if (value.typeId() != qMetaTypeId<FilterImage>() && value.typeId() != QMetaType::QImage &&
            value.typeId() != qMetaTypeId<ImageRef>() && value.typeId() != qMetaTypeId<CompositionTexture>())
            return false;
        stored = value;
    }
    d_->values[key] = stored;
    return true;
}

QVariant CompositionRenderer::value(const std::string& key) const {
    auto it = d_->values.find(key);
    if (it != d_->values.end()) return it->second;
    const CompositionPort* port = attributes(key);
    return port ? port->defaultValue : QVariant();
}

namespace {

// The picture of an image value as a QImage (for plat::Image values: the first bitmap or
// filter-image representation).
QImage imageOf(const ImageRef& image) {
    if (!image) return {};
    for (const auto& rep : image->representations()) {
        QImage q = toQImage(rep);
        if (!q.isNull()) return q;
    }
    return {};
}

}  // namespace

// The framebuffer and viewport bound when render was called.
struct CompositionRenderer::DrawState {
    GLint viewport[4] = {0, 0, 0, 0};
    GLint drawFramebuffer = 0, readFramebuffer = 0;
    // Never below 1, since bindPassTarget divides by them.
    int width = 1, height = 1;
};

bool CompositionRenderer::render(double time) {
    // Empties the queue of errors left by earlier GL calls, so that the result at the end speaks
    // for this render alone.
    while (glGetError() != GL_NO_ERROR) {
    }
    DrawState state;
    glGetIntegerv(GL_VIEWPORT, state.viewport);
    GLint oldProgram = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &state.drawFramebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &state.readFramebuffer);
    glGetIntegerv(GL_CURRENT_PROGRAM, &oldProgram);
    // Covers the enabled states, blending, scissor, viewport, color mask and texture bindings. The
    // program and the framebuffers are not part of it, which is why they are read separately above
    // and restored by hand.
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    state.width = std::max(1, int(state.viewport[2]));
    state.height = std::max(1, int(state.viewport[3]));

    // Done before the lock: it touches only this renderer's textures, so reading a movie or
    // drawing text does not hold up the others sharing the programs.
    uploadInputPictures(time);
    // Held over all passes, not per pass: uniforms live in the shared programs, and scratch
    // targets carry content from one pass to the next, which another renderer would overwrite.
    std::lock_guard drawing(compiled_->drawing);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_TEXTURE_2D);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    for (size_t passIndex = 0; passIndex < description().passes.size(); ++passIndex) {
        int pw = state.width, ph = state.height;
        // When a target cannot be made the remaining passes are skipped, but the restoring below
        // still runs.
        if (!bindPassTarget(passIndex, state, pw, ph)) break;
        const int units = setPassUniforms(passIndex, time, pw, ph);
        // The corners cover the whole clip space, so each pass fills its viewport unless a scissor
        // limits it.
        glBegin(GL_QUADS);
        glVertex2f(-1, -1);
        glVertex2f(1, -1);
        glVertex2f(1, 1);
        glVertex2f(-1, 1);
        glEnd();
        const auto& pass = description().passes[passIndex];
        // Swapped right after the pass, so the following passes and the next render sample what
        // was just drawn.
        if (!pass.target.empty() && pass.persistent) {
            Target& target = d_->targets[pass.target];
            std::swap(target.front, target.back);
        }
        // Releases the textures of this pass. Counting down leaves unit 0 active for the next
        // pass.
        for (int u = units - 1; u >= 0; --u) {
            glActiveTexture(GLenum(GL_TEXTURE0 + u));
            glBindTexture(GL_TEXTURE_2D, 0);
        }
    }

    glUseProgram(GLuint(oldProgram));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(state.drawFramebuffer));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(state.readFramebuffer));
    glPopAttrib();
    return glGetError() == GL_NO_ERROR;
}

// Pictures of the image, text and movie inputs.
void CompositionRenderer::uploadInputPictures(double time) {
    Impl& d = *d_;
    for (const auto& in : description().inputs) {
        const std::string& t = in.declaredType;
        // The other types are plain uniforms, set for each pass in setPassUniforms.
        if (t != "image" && t != "text") continue;
        Sampler& s = d.samplers[in.key];
        QVariant v = value(in.key);
        if (t == "text") {
            // A text input with this name is not drawn as text: it names a movie, and its texture
            // is the frame for the given time. A path over the limit is treated as empty, which
            // removes the texture.
            if (in.key == "movie_path")
                d.uploadMovieFrame(s, v.toString().size() > kMaxPathChars ? std::string() : v.toString().toStdString(), time);
            else
                d.uploadText(s, v.toString());
        } else if (v.typeId() == qMetaTypeId<CompositionTexture>()) {
            // The texture belongs to the caller. Our own is deleted first, and lent is set
            // afterwards because deleteOwn clears it.
            d.deleteOwn(s);
            s.lent = v.value<CompositionTexture>();
        } else if (v.typeId() == qMetaTypeId<FilterImage>()) {
            d.uploadFilterImage(s, v.value<FilterImage>());
        } else if (v.typeId() == QMetaType::QImage) {
            d.uploadImage(s, v.value<QImage>());
        } else if (v.typeId() == qMetaTypeId<ImageRef>()) {
            ImageRef image = v.value<ImageRef>();
            bool sameFilterImage = false;
            // A first representation that is not a bitmap is rendered from its filter image
            // directly, without going through a QImage.
            if (image && !image->representations().empty() && !image->representations()[0].isBitmap()) {
                d.uploadFilterImage(s, image->representations()[0].filterImage);
                sameFilterImage = true;
            }
            if (!sameFilterImage) {
                const void* key = image && !image->representations().empty()
                                      ? static_cast<const void*>(image->representations()[0].bitmap.get())
                                      : nullptr;
                // The bitmap's address is checked before imageOf, which spares the conversion to a
                // QImage on every frame. The key is stored after the upload because uploadImage
                // resets it.
                if (!(s.ownTexture && key && s.sourceKey == key)) {
                    d.uploadImage(s, imageOf(image));
                    s.sourceKey = key;
                }
            }
        } else {
            // Without a value the input loses its texture and reads as texture 0 with size 0.
            d.deleteOwn(s);
        }
    }
}

// pw and ph arrive as the viewport size and change only for a pass with a target. False means that
// the target's textures could not be made. Scratch targets are used here, so compiled_->drawing
// has to be held.
bool CompositionRenderer::bindPassTarget(size_t passIndex, const DrawState& state, int& pw, int& ph) {
    const auto& pass = description().passes[passIndex];
    const int width = state.width, height = state.height;
    const GLint* viewport = state.viewport;
    if (pass.target.empty()) {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(state.drawFramebuffer));
        glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(state.readFramebuffer));
        glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
        glDisable(GL_SCISSOR_TEST);
        // The area is in window coordinates of the caller's framebuffer, as glScissor expects; an
        // empty one means no limit.
        if (area_.width > 0 && area_.height > 0) {
            glEnable(GL_SCISSOR_TEST);
            glScissor(area_.x, area_.y, area_.width, area_.height);
        }
        if (description().blendOver) {
            glEnable(GL_BLEND);
            // Expects premultiplied colors: (0.5, 0, 0, 0.5) over white gives (1, 0.5, 0.5).
            glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        } else {
            glDisable(GL_BLEND);
        }
        return true;
    }
    // Relative to the viewport: at 800 x 600, "$WIDTH/2" gives 400 and an empty height gives 600.
    pw = evaluateSize(pass.width, width, height, width);
    ph = evaluateSize(pass.height, width, height, height);
    Target* target = pass.persistent ? &d_->targets[pass.target] : &compiled_->scratchTarget(d_->context, pass.target);
    // A changed size replaces the textures, so a persistent target loses its earlier content and
    // starts transparent again.
    bool fresh = !target->front || target->front->width() != pw || target->front->height() != ph;
    if (fresh) {
        target->front = GLTextureTarget::create(pw, ph, pass.floatTarget);
        target->back = pass.persistent ? GLTextureTarget::create(pw, ph, pass.floatTarget) : nullptr;
        // New textures have undefined content. Both halves of a persistent target are cleared, as
        // the shader samples front before anything was drawn into it.
        for (auto* t : {target->front.get(), target->back.get()}) {
            if (!t) continue;
            t->bind();
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
        }
    }
    if (!target->front || (pass.persistent && !target->back)) return false;
    // Persistent targets are drawn into their second texture while the shader reads the first
    // (the previous render's content) under the target's name.
    GLTextureTarget* drawInto = pass.persistent ? target->back.get() : target->front.get();
    drawInto->bind();
    // A scissor left from the previous pass would also limit the clearing below.
    glDisable(GL_SCISSOR_TEST);
    // A persistent target needs no clearing: without scissor and blending the pass overwrites
    // every pixel of it.
    if (!pass.persistent) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    // Maps the area into the target's pixels. With a viewport of 800 at 0, a target of 400, and an
    // area at x 100 with width 50, it runs from 49 to 76: 50 to 75 plus one pixel on each side for
    // linear filtering. Persistent targets are drawn whole, since later renders read them.
    if (area_.width > 0 && area_.height > 0 && !pass.persistent) {
        double sx = double(pw) / width, sy = double(ph) / height;
        int x0 = int(std::floor((area_.x - viewport[0]) * sx)) - 1, y0 = int(std::floor((area_.y - viewport[1]) * sy)) - 1;
        int x1 = int(std::ceil((area_.x - viewport[0] + area_.width) * sx)) + 1;
        int y1 = int(std::ceil((area_.y - viewport[1] + area_.height) * sy)) + 1;
        glEnable(GL_SCISSOR_TEST);
        glScissor(x0, y0, x1 - x0, y1 - y0);
    }
    // The shader's output replaces the target's content, alpha included; blending applies to the
    // final picture only.
    glDisable(GL_BLEND);
    return true;
}

// Returns the number of texture units used, which render releases after drawing. All uniforms are
// set each time, because another renderer may have used the same program since.
int CompositionRenderer::setPassUniforms(size_t passIndex, double time, int pw, int ph) {
    Impl& d = *d_;
    d.program = &d.programs[passIndex];
    // glUniform calls act on the program in use, so this comes before all of them.
    glUseProgram(d.program->id);
    glUniform1f(d.location("TIME"), float(time));
    glUniform2f(d.location("RENDERSIZE"), float(pw), float(ph));
    int unit = 0;
    // Gives each sampler the next free unit. An empty CompositionTexture binds texture 0 with size
    // 0.
    auto bindSampler = [&](const std::string& name, const CompositionTexture& tex) {
        glActiveTexture(GLenum(GL_TEXTURE0 + unit));
        glBindTexture(GL_TEXTURE_2D, tex.texture);
        glUniform1i(d.location(name), unit);
        glUniform2f(d.location("_" + name + "_imgSize"), float(tex.width), float(tex.height));
        glUniform1i(d.location("_" + name + "_topDown"), tex.topDown ? 1 : 0);
        ++unit;
    };
    for (const auto& in : description().inputs) {
        const std::string& t = in.declaredType;
        QVariant v = value(in.key);
        GLint loc = d.location(in.key);
        if (t == "bool") glUniform1i(loc, v.toBool() ? 1 : 0);
        else if (t == "long") glUniform1i(loc, v.toInt());
        else if (t == "float") glUniform1f(loc, v.toFloat());
        else if (t == "color") {
            // A color without value or default is transparent; the other types read an invalid
            // value as 0, false or (0, 0).
            QColor c = v.isValid() ? v.value<QColor>() : QColor(Qt::transparent);
            glUniform4f(loc, float(c.redF()), float(c.greenF()), float(c.blueF()), float(c.alphaF()));
        } else if (t == "point2D") {
            QPointF p = v.toPointF();
            glUniform2f(loc, float(p.x()), float(p.y()));
        } else if (t == "point2DArray") {
            QVector<QPointF> points = v.value<QVector<QPointF>>();
            // 40 points are cut to 32. With 3 points the other 29 entries are sent as zeros, so
            // nothing from an earlier draw stays in the shared program.
            int n = std::min<int>(int(points.size()), kMaxPoints);
            std::vector<GLfloat> xy(size_t(2 * kMaxPoints), 0.0f);
            for (int i = 0; i < n; ++i) xy[size_t(2 * i)] = float(points[i].x()), xy[size_t(2 * i + 1)] = float(points[i].y());
            glUniform2fv(d.location(in.key + "[0]"), kMaxPoints, xy.data());
            glUniform1i(d.location(in.key + "_count"), n);
        } else {
            // Filled by uploadInputPictures earlier in the same render.
            bindSampler(in.key, d.samplers[in.key].lent);
        }
    }
    // Every sampler is set on every draw: the programs are shared, and a target not made yet
    // reads as an empty texture rather than as what another renderer left bound.
    for (const auto& pass : description().passes) {
        if (pass.target.empty()) continue;
        const Target* target = nullptr;
        if (pass.persistent) {
            // Looked up without inserting: before the target's pass has run for the first time
            // there may be no entry, and the sampler is then bound empty. For the pass that draws
            // the target, front is still the previous content.
            auto it = d.targets.find(pass.target);
            if (it != d.targets.end()) target = &it->second;
        } else {
            target = &compiled_->scratchTarget(d.context, pass.target);
        }
        bindSampler(pass.target, target && target->front ? target->front->asInput() : CompositionTexture{});
    }
    return unit;
}

}  // namespace plat
