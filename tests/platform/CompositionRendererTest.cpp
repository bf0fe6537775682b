/*
 * Checks compositions, shader files with a JSON header that lists their inputs and passes, from
 * parsing to the pixels they draw. The first tests parse headers without a GL context. The others
 * write a composition to the scratch directory or take the built-in one, create a renderer on a
 * headless context, set inputs by key, render into a bound offscreen buffer and read pixels back.
 * The context must be current and the buffer bound before a render or a read. The define has to
 * stand before the GL headers, which declare the extension functions only when they see it.
 */
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "TestSupport.h"
#include "platform/Bundle.h"
#include "platform/CompositionRenderer.h"
#include "platform/GLOffscreenBuffer.h"

using namespace plat;

namespace {

// With both variables gone, context creation finds no display server, so the tests run the same on
// a desktop and on a machine without one. The change holds for the whole process.
std::shared_ptr<GLContext> headlessContext() {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return GLContext::create();
}

// A second call with the same name overwrites the first file. The temporary stream has closed by
// the time the path is returned.
std::string writeComposition(const std::string& name, const std::string& text) {
    std::string path = tarvix_test::scratchDir() + "/" + name + ".qtz";
    std::ofstream(path) << text;
    return path;
}

// Premultiplied R, G, B, A bytes of the pixel (x, y) of the bound framebuffer (y up).
std::array<int, 4> pixel(int x, int y) {
    uint8_t rgba[4];
    // Reads from whatever framebuffer is bound, so the context must be current. One RGBA pixel is
    // 4 bytes, which fits GL's default row alignment.
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return {rgba[0], rgba[1], rgba[2], rgba[3]};
}

void ensureGuiApplication() {
    // QGuiApplication keeps referring to argc and argv for as long as it lives, so they are static
    // and not locals that end with this call.
    static int argc = 1;
    static char name[] = "composition_test";
    static char* argv[] = {name, nullptr};
    // Qt reads the platform name while the application object is constructed, so this has to come
    // first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt allows one application object in a process; an existing one is reused.
    if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
}

// The inputs cover four port types with different attributes given and left out: "count" has no
// DEFAULT and a fractional MIN, and "on" has nothing but a type. The shader multiplies the colour
// by its alpha, as blending over the background expects.
const char* kPatch = R"(/*{
  "DESCRIPTION": "A patch of colour",
  "INPUTS": [
    {"NAME": "Color", "TYPE": "color", "LABEL": "Colour", "DEFAULT": [1, 0, 0, 1]},
    {"NAME": "Opacity", "TYPE": "float", "MIN": 0, "MAX": 1, "DEFAULT": 1},
    {"NAME": "count", "TYPE": "long", "MIN": 0.25, "MAX": 8},
    {"NAME": "on", "TYPE": "bool"}
  ]
}*/
void main() {
    float a = Color.a * Opacity;
    gl_FragColor = vec4(Color.rgb * a, a);
}
)";

}  // namespace

TEST(CompositionRenderer, ListsInputsWithTheirPortAttributes) {
    auto d = CompositionDescription::parse(kPatch, "patch.qtz");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->inputs.size(), 4u);
    EXPECT_EQ(d->inputs[0].key, "Color");
    // LABEL becomes the name to show, while NAME stays the key by which the value is set.
    EXPECT_EQ(d->inputs[0].name, "Colour");
    EXPECT_EQ(d->inputs[0].type, CompositionPortType::Color);
    EXPECT_EQ(d->inputs[0].defaultValue.value<QColor>(), QColor(Qt::red));
    EXPECT_EQ(d->inputs[1].type, CompositionPortType::Number);
    EXPECT_EQ(*d->inputs[1].maximum, 1.0);
    EXPECT_EQ(d->inputs[2].type, CompositionPortType::Index);
    // The limit of a whole-number port is kept as written, 0.25, and is not rounded when the
    // header is read.
    EXPECT_EQ(*d->inputs[2].minimum, 0.25);
    EXPECT_EQ(d->inputs[3].type, CompositionPortType::Boolean);
    // A missing DEFAULT stays an invalid QVariant, which can be told apart from a default of
    // false.
    EXPECT_FALSE(d->inputs[3].defaultValue.isValid());
    // The header has neither BLEND nor PASSES, so this and the next line check what is assumed
    // then: blending over, and one pass.
    EXPECT_TRUE(d->blendOver);
    EXPECT_EQ(d->passes.size(), 1u);
    // The header's closing line is the ninth, and the shader text begins right behind the
    // comment's end on that same line. Compiler messages can be brought back to file lines from
    // this number.
    EXPECT_EQ(d->shaderFirstLine, 9);
}

// Every way a file can fail to be a composition gives a message naming the file (and the line
// where there is one).
TEST(CompositionRenderer, RefusesFilesThatAreNoCompositionWithClearMessages) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"void main() {}", "x.qtz: not a composition"},
        {"/*{ \"INPUTS\": [ }*/ void main() {}", "x.qtz:1: header:"},
        {"/*{\n\"INPUTS\": [\n{\"NAME\": \"a\", \"TYPE\": \"float\"},\n]\n}*/ void main() {}", "x.qtz:4: header:"},
        {"/*{ \"INPUTS\": [{\"NAME\": \"a\", \"TYPE\": \"vector\"}] }*/ void main() {}", "unknown TYPE \"vector\""},
        {"/*{ \"INPUTS\": [{\"NAME\": \"a b\", \"TYPE\": \"float\"}] }*/ void main() {}", "NAME is not a GLSL name"},
        {"/*{ \"INPUTS\": [{\"NAME\": \"TIME\", \"TYPE\": \"float\"}] }*/ void main() {}", "the name is taken"},
        {"/*{ \"BLEND\": \"add\" }*/ void main() {}", "BLEND must be"},
        {"/*{ \"PASSES\": [{\"TARGET\": \"a\"}] }*/ void main() {}", "the last pass draws the picture"},
        {"/*{ }*/  ", "no shader after the header"},
        {"/*{ \"FRAMED\": {\"MARGIN\": \"m\"} }*/ void main() {}", "MARGIN \"m\" is no input"},
        {"/*{ \"FRAMED\": 3 }*/ void main() {}", "FRAMED must be"},
        {"/*{ \"INPUTS\": []", "header comment is not closed"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(CompositionDescription::parse(c.text, "x.qtz", &error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << " gave: " << error;
        // rfind with position 0 matches at the start alone, so the message has to begin with the
        // file's name.
        EXPECT_EQ(error.rfind("x.qtz", 0), 0u) << error;
    }
    std::string error;
    EXPECT_FALSE(CompositionDescription::read("/nonexistent/Blur.qtz", &error));
    EXPECT_EQ(error, "/nonexistent/Blur.qtz: cannot be read: it does not exist");
}

TEST(CompositionRenderer, ShaderErrorsNameTheFileAndItsLine) {
    auto context = headlessContext();
    ASSERT_TRUE(context);
    std::string path = writeComposition("Broken", "/*{\n  \"INPUTS\": []\n}*/\nvoid main() {\n  gl_FragColor = vec4(1.0);\n  undefinedThing = 2.0;\n}\n");
    std::string error;
    // The shader is compiled when the renderer is created, so the error appears here and not at
    // the first render.
    EXPECT_FALSE(CompositionRenderer::create(path, context, &error));
    EXPECT_NE(error.find(path + ":6: "), std::string::npos) << error;
    EXPECT_NE(error.find("undefinedThing"), std::string::npos) << error;
}

TEST(CompositionRenderer, RendersInputsIntoTheBoundFramebufferWithItsBlendMode) {
    auto context = headlessContext();
    ASSERT_TRUE(context);
    auto buffer = GLOffscreenBuffer::create(context, 8, 8);
    std::string error;
    auto r = CompositionRenderer::create(writeComposition("Patch", kPatch), context, &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->inputKeys(), (std::vector<std::string>{"Color", "Opacity", "count", "on"}));
    EXPECT_TRUE(r->hasInput("Opacity"));
    // An unknown key and a value that cannot be converted are refused with false; a number outside
    // its limits is accepted and clamped, as with 5.0 below.
    EXPECT_FALSE(r->setValue("nothing", 1.0));
    EXPECT_FALSE(r->setValue("Opacity", QString("half")));
    EXPECT_TRUE(r->setValue("count", 0.0));
    EXPECT_EQ(r->value("count").toInt(), 0);  // clamped to 0.25, then rounded
    EXPECT_TRUE(r->setValue("Opacity", 5.0));
    EXPECT_EQ(r->value("Opacity").toDouble(), 1.0);

    // The renderer was created before this scope, but the GL calls made directly by the test need
    // the context current until the test ends.
    GLScopedCurrent scope(*context);
    buffer->bind();
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    r->setValue("Opacity", 0.5);
    ASSERT_TRUE(r->render(0));
    // Half red over blue: (128, 0, 128) opaque.
    auto p = pixel(3, 3);
    // The shader gives (0.5, 0, 0, 0.5). Over opaque blue that leaves red 0.5, blue 1 * (1 - 0.5)
    // = 0.5 and alpha 0.5 + 0.5 = 1. As 0.5 is 127.5 in bytes, it may round either way.
    EXPECT_NEAR(p[0], 128, 1);
    EXPECT_NEAR(p[2], 128, 1);
    EXPECT_EQ(p[3], 255);
    // The state the caller had is back: no program, blending off.
    GLint program = 1;
    // The variable starts at 1, so a query that wrote nothing would fail the check too.
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(program, 0);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
}

// Images arrive upright whatever their kind; persistent passes keep their content between
// renders; point arrays and TIME reach the shader.
TEST(CompositionRenderer, ImagesPassesPointsAndTime) {
    auto context = headlessContext();
    auto buffer = GLOffscreenBuffer::create(context, 4, 4);
    // Pass 0 adds 0.25 to the one pixel of "acc", and pass 1 draws the picture. Its left half
    // shows the image; its right half puts the sum, the number of points, and a point with TIME
    // into red, green and blue, where they can be read back.
    const char* text = R"(/*{
  "INPUTS": [
    {"NAME": "inputImage", "TYPE": "image"},
    {"NAME": "probes", "TYPE": "point2DArray"}
  ],
  "PASSES": [{"TARGET": "acc", "PERSISTENT": true, "WIDTH": 1, "HEIGHT": 1}, {}],
  "BLEND": "replace"
}*/
void main() {
  if (PASSINDEX == 0) {
    gl_FragColor = IMG_NORM_PIXEL(acc, vec2(0.5)) + vec4(0.25);
    return;
  }
  if (isf_FragNormCoord.x < 0.5) {
    gl_FragColor = IMG_THIS_PIXEL(inputImage);
  } else {
    gl_FragColor = vec4(IMG_PIXEL(acc, vec2(0.5)).r, float(probes_count) / 10.0,
                        probes[1].y / 100.0 + TIME / 100.0, 1.0);
  }
}
)";
    std::string error;
    auto r = CompositionRenderer::create(writeComposition("Passes", text), context, &error);
    ASSERT_TRUE(r) << error;
    // A 4 x 4 picture, rows top-down: the top half green, the bottom half red.
    std::vector<uint8_t> argb(4 * 4 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // The bytes are alpha, red, green, blue, so the upper two rows become opaque green and
            // the lower two opaque red.
            uint8_t* px = &argb[size_t(4 * (4 * y + x))];
            px[0] = 255, px[1] = y < 2 ? 0 : 255, px[2] = y < 2 ? 255 : 0, px[3] = 0;
        }
    FilterImage image = FilterImage::fromCopy(argb.data(), 16, 4, 4, FilterPixelFormat::ARGB8);
    QImage qimage(4, 4, QImage::Format_ARGB32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) qimage.setPixelColor(x, y, y < 2 ? Qt::green : Qt::red);
    QVariantList probes{QVariantList{10.0, 20.0}, QVariantList{30.0, 40.0}};
    ASSERT_TRUE(r->setValue("probes", probes));
    // A point with one coordinate is refused, and the two points set before must stay: the count
    // read back at the end is still 2.
    EXPECT_FALSE(r->setValue("probes", QVariantList{QVariantList{1.0}}));

    GLScopedCurrent scope(*context);
    // The same picture comes once as a FilterImage and once as a QImage. Two rounds also mean two
    // renders, which the sum in "acc" relies on.
    for (QVariant input : {QVariant::fromValue(image), QVariant(qimage)}) {
        ASSERT_TRUE(r->setValue("inputImage", input));
        buffer->bind();
        ASSERT_TRUE(r->render(2.0));
        // GL counts rows from the bottom, so y = 3 is the top row of the buffer and must show the
        // picture's first row.
        EXPECT_EQ(pixel(0, 3)[1], 255) << "top green";
        EXPECT_EQ(pixel(0, 0)[0], 255) << "bottom red";
    }
    // Red is 2 * 0.25 = 0.5, which also shows that "acc" started from zero. Green is 2 / 10 * 255
    // = 51, and blue is (40 / 100 + 2 / 100) * 255 = 107.1.
    auto p = pixel(3, 0);
    EXPECT_NEAR(p[0], 128, 1) << "two renders added 0.25 twice";
    EXPECT_NEAR(p[1], 51, 1) << "two probes";
    EXPECT_NEAR(p[2], 107, 1) << "0.4 + 0.02";
}

TEST(CompositionRenderer, DrawsTextAndMovieInputs) {
    // Drawing text with Qt's fonts needs a QGuiApplication, so it is made before the renderer.
    ensureGuiApplication();
    auto context = headlessContext();
    auto buffer = GLOffscreenBuffer::create(context, 64, 32);
    const char* text = R"(/*{
  "INPUTS": [{"NAME": "Text", "TYPE": "text", "DEFAULT": "Tarvix"}, {"NAME": "movie_path", "TYPE": "text"}]
}*/
void main() {
  gl_FragColor = isf_FragNormCoord.y > 0.5 ? IMG_THIS_PIXEL(Text) : IMG_THIS_PIXEL(movie_path);
}
)";
    std::string error;
    auto r = CompositionRenderer::create(writeComposition("TextMovie", text), context, &error);
    ASSERT_TRUE(r) << error;
    // One second of blue is followed by one of yellow at 10 frames a second, so the colour tells
    // which part of the movie a render time reached.
    std::string movie = tarvix_test::ffmpegFixture(
        "blue-then-yellow.mp4", "-f lavfi -i color=c=blue:size=32x32:rate=10:duration=1 -f lavfi -i "
                            "color=c=yellow:size=32x32:rate=10:duration=1 -filter_complex concat=n=2:v=1 "
                            "-c:v libx264 -pix_fmt yuv420p");
    ASSERT_FALSE(movie.empty());
    r->setValue("movie_path", QString::fromStdString(movie));

    GLScopedCurrent scope(*context);
    buffer->bind();
    ASSERT_TRUE(r->render(0.5));
    std::vector<uint8_t> rgba(64 * 32 * 4);
    glReadPixels(0, 0, 64, 32, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    int ink = 0;
    // Rows 16 to 31 are the upper half, where the text is drawn. Pixels more than half opaque are
    // counted; the low limit of 30 asks for visible glyphs without depending on a certain font.
    for (int y = 16; y < 32; ++y)
        for (int x = 0; x < 64; ++x) ink += rgba[size_t(4 * (64 * y + x) + 3)] > 128;
    EXPECT_GT(ink, 30) << "glyphs of the text";
    auto blue = pixel(32, 8);
    // The limits are wide because the conversion to YUV and the video compression shift the pure
    // colours a little.
    EXPECT_GT(blue[2], 200);
    EXPECT_LT(blue[0], 40);
    ASSERT_TRUE(r->render(3.5));  // 3.5 s of a 2 s movie loops to 1.5 s: yellow
    // The buffer is not bound again after the first render, so this read relies on render leaving
    // the caller's framebuffer bound.
    auto yellow = pixel(32, 8);
    EXPECT_GT(yellow[0], 200);
    EXPECT_LT(yellow[2], 60);
}

// The built-in Blur over noise, at every Amount: inside its frame the noise melts as a blur of
// that size melts it (its spread falls as 1 / Amount), with no pattern left by the blur's
// sampling.  Taps further apart than the pixels they read let the noise's detail at their
// spacing through as a lattice, whose spread is many times a true blur's.
TEST(CompositionRenderer, BuiltInBlurLeavesNoSamplingPattern) {
    auto context = headlessContext();
    ASSERT_TRUE(context);
    constexpr int kSize = 512;
    auto buffer = GLOffscreenBuffer::create(context, kSize, kSize);
    ASSERT_TRUE(buffer);
    std::string error;
    auto blur = CompositionRenderer::create(Bundle::mainBundle()->bundlePath() + "/Built-in Compositions/Blur.qtz", context, &error);
    ASSERT_TRUE(blur) << error;
    // Grey noise, uniform over 0..255 (spread 73.6), one value a pixel.
    std::vector<uint8_t> argb(size_t(kSize) * kSize * 4);
    // A fixed seed gives the same noise on each run, so the measured spreads can be compared
    // between runs.
    uint32_t seed = 12345;
    for (size_t i = 0; i < argb.size(); i += 4) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods and would put a pattern into the noise itself.
        const uint8_t v = uint8_t(seed >> 24);
        argb[i] = 255, argb[i + 1] = v, argb[i + 2] = v, argb[i + 3] = v;
    }
    ASSERT_TRUE(blur->setValue("inputFrame", QVariant::fromValue(FilterImage::fromCopy(argb.data(), size_t(kSize) * 4, kSize, kSize,
                                                                                       FilterPixelFormat::ARGB8))));
    blur->setValue("width", 4.0);  // the frame covers the picture
    blur->setValue("blurMargin", 0.0);
    GLScopedCurrent scope(*context);
    for (double amount : {4.0, 10.0, 20.0, 40.0, 70.0, 100.0}) {
        SCOPED_TRACE(amount);
        blur->setValue("blurAmount", amount);
        buffer->bind();
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ASSERT_TRUE(blur->render(0));
        std::vector<uint8_t> rgba(size_t(kSize) * kSize * 4);
        glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        // The spread of the middle, a blur's reach away from the edges.
        const int from = int(amount) + 8, to = kSize - from;
        double sum = 0, squares = 0, n = 0;
        for (int y = from; y < to; ++y)
            for (int x = from; x < to; ++x) {
                // The noise is grey, so the green byte stands for all three colours.
                const double v = rgba[(size_t(y) * kSize + size_t(x)) * 4 + 1];
                sum += v, squares += v * v, n += 1;
            }
        // The variance is the mean of the squares less the square of the mean. When the two nearly
        // match, rounding can make it slightly negative, and the square root would then give NaN.
        const double mean = sum / n, spread = std::sqrt(std::max(0.0, squares / n - mean * mean));
        // A blur whose weights add up to 1 keeps the average of 0 to 255, so a shift would mean
        // lost or added light.
        EXPECT_NEAR(mean, 127.5, 3.0);
        // A Gaussian blur of sigma Amount / 2 leaves white noise a spread of 73.6 / (2 sqrt(pi)
        // sigma); twice that, plus a level for the rounding to bytes, is the most a blur
        // without a sampling pattern leaves.
        const double gaussian = 73.6 / (2.0 * std::sqrt(M_PI) * amount / 2.0);
        // For Amount 10 sigma is 5 and the expected spread 73.6 / 17.7 = 4.15, so values between
        // 0.83 and 9.3 pass. For Amount 100 it is 0.42, and the added level makes up most of the
        // limit of 1.83.
        EXPECT_LT(spread, 2.0 * gaussian + 1.0);
        EXPECT_GT(spread, 0.2 * gaussian);  // blurred by its amount, not flattened
    }
}
