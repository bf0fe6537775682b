#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>
#include <fstream>

#include "TestSupport.h"
#include "platform/CompositionRenderer.h"
#include "platform/GLOffscreenBuffer.h"

using namespace plat;

namespace {

std::shared_ptr<GLContext> headlessContext() {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return GLContext::create();
}

std::string writeComposition(const std::string& name, const std::string& text) {
    std::string path = tarvix_test::scratchDir() + "/" + name + ".qtz";
    std::ofstream(path) << text;
    return path;
}

// Premultiplied R, G, B, A bytes of the pixel (x, y) of the bound framebuffer (y up).
std::array<int, 4> pixel(int x, int y) {
    uint8_t rgba[4];
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return {rgba[0], rgba[1], rgba[2], rgba[3]};
}

void ensureGuiApplication() {
    static int argc = 1;
    static char name[] = "composition_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
}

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
    EXPECT_EQ(d->inputs[0].name, "Colour");
    EXPECT_EQ(d->inputs[0].type, CompositionPortType::Color);
    EXPECT_EQ(d->inputs[0].defaultValue.value<QColor>(), QColor(Qt::red));
    EXPECT_EQ(d->inputs[1].type, CompositionPortType::Number);
    EXPECT_EQ(*d->inputs[1].maximum, 1.0);
    EXPECT_EQ(d->inputs[2].type, CompositionPortType::Index);
    EXPECT_EQ(*d->inputs[2].minimum, 0.25);
    EXPECT_EQ(d->inputs[3].type, CompositionPortType::Boolean);
    EXPECT_FALSE(d->inputs[3].defaultValue.isValid());
    EXPECT_TRUE(d->blendOver);
    EXPECT_EQ(d->passes.size(), 1u);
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
        EXPECT_EQ(error.rfind("x.qtz", 0), 0u) << error;
    }
    std::string error;
    EXPECT_FALSE(CompositionDescription::read("/nonexistent/Blur.qtz", &error));
    EXPECT_EQ(error, "/nonexistent/Blur.qtz: cannot be read");
}

TEST(CompositionRenderer, ShaderErrorsNameTheFileAndItsLine) {
    auto context = headlessContext();
    ASSERT_TRUE(context);
    std::string path = writeComposition("Broken", "/*{\n  \"INPUTS\": []\n}*/\nvoid main() {\n  gl_FragColor = vec4(1.0);\n  undefinedThing = 2.0;\n}\n");
    std::string error;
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
    EXPECT_FALSE(r->setValue("nothing", 1.0));
    EXPECT_FALSE(r->setValue("Opacity", QString("half")));
    EXPECT_TRUE(r->setValue("count", 0.0));
    EXPECT_EQ(r->value("count").toInt(), 0);  // clamped to 0.25, then rounded
    EXPECT_TRUE(r->setValue("Opacity", 5.0));
    EXPECT_EQ(r->value("Opacity").toDouble(), 1.0);

    GLScopedCurrent scope(*context);
    buffer->bind();
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    r->setValue("Opacity", 0.5);
    ASSERT_TRUE(r->render(0));
    // Half red over blue: (128, 0, 128) opaque.
    auto p = pixel(3, 3);
    EXPECT_NEAR(p[0], 128, 1);
    EXPECT_NEAR(p[2], 128, 1);
    EXPECT_EQ(p[3], 255);
    // The state the caller had is back: no program, blending off.
    GLint program = 1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(program, 0);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
}

// Images arrive upright whatever their kind; persistent passes keep their content between
// renders; point arrays and TIME reach the shader.
TEST(CompositionRenderer, ImagesPassesPointsAndTime) {
    auto context = headlessContext();
    auto buffer = GLOffscreenBuffer::create(context, 4, 4);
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
            uint8_t* px = &argb[size_t(4 * (4 * y + x))];
            px[0] = 255, px[1] = y < 2 ? 0 : 255, px[2] = y < 2 ? 255 : 0, px[3] = 0;
        }
    FilterImage image = FilterImage::fromCopy(argb.data(), 16, 4, 4, FilterPixelFormat::ARGB8);
    QImage qimage(4, 4, QImage::Format_ARGB32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) qimage.setPixelColor(x, y, y < 2 ? Qt::green : Qt::red);
    QVariantList probes{QVariantList{10.0, 20.0}, QVariantList{30.0, 40.0}};
    ASSERT_TRUE(r->setValue("probes", probes));
    EXPECT_FALSE(r->setValue("probes", QVariantList{QVariantList{1.0}}));

    GLScopedCurrent scope(*context);
    for (QVariant input : {QVariant::fromValue(image), QVariant(qimage)}) {
        ASSERT_TRUE(r->setValue("inputImage", input));
        buffer->bind();
        ASSERT_TRUE(r->render(2.0));
        EXPECT_EQ(pixel(0, 3)[1], 255) << "top green";
        EXPECT_EQ(pixel(0, 0)[0], 255) << "bottom red";
    }
    auto p = pixel(3, 0);
    EXPECT_NEAR(p[0], 128, 1) << "two renders added 0.25 twice";
    EXPECT_NEAR(p[1], 51, 1) << "two probes";
    EXPECT_NEAR(p[2], 107, 1) << "0.4 + 0.02";
}

TEST(CompositionRenderer, DrawsTextAndMovieInputs) {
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
    for (int y = 16; y < 32; ++y)
        for (int x = 0; x < 64; ++x) ink += rgba[size_t(4 * (64 * y + x) + 3)] > 128;
    EXPECT_GT(ink, 30) << "glyphs of the text";
    auto blue = pixel(32, 8);
    EXPECT_GT(blue[2], 200);
    EXPECT_LT(blue[0], 40);
    ASSERT_TRUE(r->render(3.5));  // 3.5 s of a 2 s movie loops to 1.5 s: yellow
    auto yellow = pixel(32, 8);
    EXPECT_GT(yellow[0], 200);
    EXPECT_LT(yellow[2], 60);
}
