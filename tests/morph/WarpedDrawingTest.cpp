/*
 * Draws warped pictures into an offscreen buffer and compares the pixels read back, along with the
 * GL state left behind. The fixture prepares a context, a buffer and a morph record; a test
 * uploads a picture, may add landmarks or segments, calls the draw function and reads the result.
 * Pictures count rows from the top while the render area counts them from the bottom, so expected
 * rows are flipped with H - 1 - y. The macro must come before the GL headers for glext.h to
 * declare its functions.
 */
#define GL_GLEXT_PROTOTYPES
#include "MorphTestSupport.h"

#include "morph/GVMorpherDraw.h"
#include "platform/GLContext.h"
#include "platform/GLOffscreenBuffer.h"

#include <GL/glext.h>

#include <cstdlib>
#include <functional>
#include <vector>

using namespace morphtest;

namespace {

// Both sizes fit in a colour byte, so a pixel can carry its own coordinates, and they differ, so
// swapped axes are noticed.
constexpr int W = 64, H = 48;

// A render area of W x H on a context with depth, prepared as the renderer prepares it, and
// rectangle textures holding a picture inside a one-texel border.
class WarpedDrawing : public testing::Test {
protected:
    void SetUp() override {
        // Without these variables no X or Wayland display can be picked up, and the test does not
        // depend on a desktop session.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        auto format = plat::GLPixelFormat::create(
            {plat::kGLPFAColorSize, 24, plat::kGLPFAAlphaSize, 8, plat::kGLPFADepthSize, 24, 0});
        ASSERT_TRUE(format);
        context = plat::GLContext::create(format);
        ASSERT_TRUE(context);
        buffer = plat::GLOffscreenBuffer::create(context, W, H);
        ASSERT_TRUE(buffer);
        m = makeMorpher(W, H);
        // The record needs the picture's size and the texel where it begins, which is 1, 1 because
        // of the border.
        m->textureExtent[0] = W;
        m->textureExtent[1] = H;
        m->textureOrigin[0] = 1;
        m->textureOrigin[1] = 1;
        plat::GLScopedCurrent current(*context);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        // One unit per pixel with y upwards, so mesh coordinates are pixel coordinates of the
        // render area.
        glOrtho(0, W, 0, H, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glEnable(GL_DEPTH_TEST);
        glDepthMask(GL_TRUE);
        glEnable(GL_TEXTURE_RECTANGLE);
        glEnable(GL_BLEND);
        // The draws add their colours to what is there, so the area has to start at zero, alpha
        // included.
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    // picture(x, y) gives RGBA of the picture's pixel x, y counted from its top-left corner.
    GLuint texture(const std::function<std::array<uint8_t, 4>(int, int)>& picture) {
        plat::GLScopedCurrent current(*context);
        // Filled with zeros, which leaves the border transparent black.
        std::vector<uint8_t> texels(size_t((W + 2) * (H + 2) * 4), 0);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const auto p = picture(x, y);
                // Moves one row and one column inwards: pixel 0, 0 lands at texel 67, byte 268.
                std::copy(p.begin(), p.end(), texels.begin() + ((y + 1) * (W + 2) + x + 1) * 4);
            }
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(GL_TEXTURE_RECTANGLE, name);
        // Nearest filtering returns stored texels unmixed, which the exact comparisons rely on.
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, W + 2, H + 2, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     texels.data());
        return name;
    }

    // RGBA of render-area pixel (x, y), y up.
    std::vector<std::array<uint8_t, 4>> readBack() {
        plat::GLScopedCurrent current(*context);
        std::vector<uint8_t> rgba(size_t(W * H * 4));
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        std::vector<std::array<uint8_t, 4>> out(size_t(W * H));
        for (size_t i = 0; i < out.size(); ++i)
            std::copy(rgba.begin() + long(4 * i), rgba.begin() + long(4 * i + 4), out[i].begin());
        return out;
    }

    // Lets a second image be drawn over the first: depths left by the first pass could otherwise
    // reject its pixels.
    void clearDepth() {
        plat::GLScopedCurrent current(*context);
        glClear(GL_DEPTH_BUFFER_BIT);
    }

    // Members are destroyed in reverse order, so the buffer goes before the fixture gives up its
    // context.
    std::shared_ptr<plat::GLContext> context;
    std::unique_ptr<plat::GLOffscreenBuffer> buffer;
    MorpherPtr m;
};

// Each pixel of the coordinate picture names itself: red = x, green = y from the top.
std::array<uint8_t, 4> coordinate(int x, int y) {
    return {uint8_t(x), uint8_t(y), 128, 255};
}

TEST_F(WarpedDrawing, WithoutLandmarksTheRenderAreaShowsThePictureUnwarped) {
    const GLuint name = texture(coordinate);
    gv_morpher_draw(m.get(), name, 1.0f, *context);
    // With no landmarks the mesh is just the box around the area, cut into two triangles.
    EXPECT_EQ(m->triangles.count, 2u);
    const auto pixels = readBack();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const auto p = pixels[size_t(y * W + x)];
            // The bottom row, y = 0, shows the picture's last row, 47.
            ASSERT_EQ(p, (std::array<uint8_t, 4>{uint8_t(x), uint8_t(H - 1 - y), 128, 255}))
                << "pixel " << x << ", " << y;
        }

    plat::GLScopedCurrent current(*context);
    // Four entries because the colour mask query below writes four values; the others fill just
    // the first.
    GLint value[4];
    glGetIntegerv(GL_DEPTH_FUNC, value);
    EXPECT_EQ(value[0], GL_LESS);
    glGetIntegerv(GL_BLEND_SRC_RGB, value);
    // Source and destination factors of one mean that further images are added to this one.
    EXPECT_EQ(value[0], GL_ONE);
    glGetIntegerv(GL_BLEND_DST_RGB, value);
    EXPECT_EQ(value[0], GL_ONE);
    glGetIntegerv(GL_COLOR_WRITEMASK, value);
    EXPECT_EQ(std::to_array(value), (std::array<GLint, 4>{1, 1, 1, 1}));
    EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_FILL));
    glGetIntegerv(GL_TEXTURE_BINDING_RECTANGLE, value);
    EXPECT_EQ(GLuint(value[0]), name);
    glGetIntegerv(GL_CURRENT_PROGRAM, value);
    EXPECT_EQ(value[0], 0);  // later fixed-function drawing is not textured by the warp's program
}

// A program the caller has bound draws the mesh, and stays bound.
TEST_F(WarpedDrawing, TheCallersProgramDrawsTheMesh) {
    plat::GLScopedCurrent current(*context);
    // ftransform applies the fixed-function matrices from SetUp, so the mesh lands where it would
    // without a program.
    const char* vertex = "#version 130\nvoid main() { gl_Position = ftransform(); }\n";
    // The constant colour ignores the texture, so finding it in each pixel proves which program
    // drew: 0.2, 0.4 and 0.6 of 255 are 51, 102 and 153.
    const char* fragment = "#version 130\nvoid main() { gl_FragColor = vec4(0.2, 0.4, 0.6, 1.0); }\n";
    const GLuint program = glCreateProgram();
    for (const auto& [type, source] : {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
        const GLuint shader = glCreateShader(type);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        glAttachShader(program, shader);
    }
    glLinkProgram(program);
    glUseProgram(program);
    gv_morpher_draw(m.get(), texture(coordinate), 1.0f, *context);
    for (const auto& p : readBack())
        ASSERT_EQ(p, (std::array<uint8_t, 4>{51, 102, 153, 255}));
    GLint bound = 0;
    // The binding belongs to the context and not to the scope that made it current, so it can be
    // queried after the helpers have run.
    glGetIntegerv(GL_CURRENT_PROGRAM, &bound);
    EXPECT_EQ(GLuint(bound), program);
    glUseProgram(0);
}

TEST_F(WarpedDrawing, ImagesBlendByTheirWeights) {
    const GLuint red = texture([](int, int) { return std::array<uint8_t, 4>{255, 0, 0, 255}; });
    const GLuint blue = texture([](int, int) { return std::array<uint8_t, 4>{0, 0, 255, 255}; });
    gv_morpher_draw(m.get(), red, 0.25f, *context);
    // The first draw left its box corners in the record; they are cleared so that the second
    // builds its mesh from an empty one.
    gv_morpher_clear_vertices(m.get());
    clearDepth();
    gv_morpher_draw(m.get(), blue, 0.75f, *context);
    for (const auto& p : readBack()) {
        // 0.25 * 255 is about 64 and 0.75 * 255 about 191. The alphas add up to exactly 255, so
        // weights that sum to one give an opaque result.
        ASSERT_NEAR(p[0], 64, 2);
        ASSERT_EQ(p[1], 0);
        ASSERT_NEAR(p[2], 191, 2);
        ASSERT_EQ(p[3], 255);
    }
}

// A landmark's target pixel shows the picture at its source.
TEST_F(WarpedDrawing, LandmarksCarryThePictureToTheirTargets) {
    const GLuint name = texture(coordinate);
    // The last two numbers are the offset from source to target: 20.5 + 8 = 28.5 and 30.5 - 6 =
    // 24.5, the centre of pixel 28, 24. The second landmark goes from 45.5, 12.5 to 40.5, 16.5.
    addPoint(m.get(), 20.5, 30.5, 8, -6);
    addPoint(m.get(), 45.5, 12.5, -5, 4);
    gv_morpher_draw(m.get(), name, 1.0f, *context);
    const auto pixels = readBack();
    struct Case {
        int x, y;            // target pixel, y up
        int sourceX, sourceY;  // source pixel, y up
    } cases[] = {{28, 24, 20, 30}, {40, 16, 45, 12}};
    for (const Case& c : cases) {
        const auto p = pixels[size_t(c.y * W + c.x)];
        EXPECT_NEAR(p[0], c.sourceX, 1);
        // Green counts from the top, so source row 30 reads as 47 - 30 = 17.
        EXPECT_NEAR(p[1], H - 1 - c.sourceY, 1);
    }
}

// A closed path gets a free vertex inside, which the solve moves along with the outline.
TEST_F(WarpedDrawing, FreeVerticesInsideAPathFollowTheOutline) {
    const GLuint name = texture(coordinate);
    const double corners[4][2] = {{20, 15}, {44, 15}, {44, 33}, {20, 33}};
    for (const auto& c : corners)
        addPoint(m.get(), c[0], c[1], 4, 3);
    // The modulo joins corner 3 back to corner 0, which closes the path.
    for (int32_t i = 0; i < 4; ++i)
        gv_morpher_add_segment(m.get(), i, (i + 1) % 4, 0);
    gv_morpher_draw(m.get(), name, 1.0f, *context);
    const uint32_t free = 4 + 4;  // after the landmarks and the box corners
    // Four landmarks, four box corners and one free vertex make nine, so the free one has index 8.
    ASSERT_EQ(m->vertices.count, free + 1);
    const GVVertex& v = m->vertices[free];
    // The outline moves by 4, 3. The free vertex has to follow by more than half of that without
    // overshooting in x; the tiny margin allows for rounding at exactly 4.
    EXPECT_GT(v.target[0] - v.source[0], 2.0);
    EXPECT_LT(v.target[0] - v.source[0], 4.0 + 1e-9);
    EXPECT_GT(v.target[1] - v.source[1], 1.5);
}

TEST_F(WarpedDrawing, ARecordNotInStateOneDrawsNothing) {
    const GLuint name = texture(coordinate);
    addPoint(m.get(), 10, 10);
    // Any drawing would add box corners and triangles to the record, so the unchanged counts show
    // that the call returned before building a mesh.
    m->state = 2;
    gv_morpher_draw(m.get(), name, 1.0f, *context);
    EXPECT_EQ(m->vertices.count, 1u);
    EXPECT_EQ(m->triangles.count, 0u);
    for (const auto& p : readBack())
        ASSERT_EQ(p, (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

}  // namespace
