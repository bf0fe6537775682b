/*
 * Plays a generated ten-frame clip through movie textures and reads the uploaded texels back to
 * see which frame they hold. Setting a time only selects a frame; loadInContext uploads it, and
 * the texture name reads 0 while no current upload exists. Expected pixels come from a Movie
 * opened by the fixture, which some tests also hand to the texture itself. The macro must precede
 * the GL headers for glext.h to declare its functions.
 */
#define GL_GLEXT_PROTOTYPES
#include "MorphGLSupport.h"

#include "Ostrel/EXTimebase.h"
#include "morph/QMMovieTexture.h"
#include "platform/EXException.h"
#include "platform/Movie.h"

#include "TestSupport.h"

#include <GL/glext.h>

#include <cstring>

using namespace morphtest;

namespace {

// 10 frames at 10 fps.
std::string movie() {
    return tarvix_test::ffmpegFixture("movie-texture.mov",
                                      "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 10 -c:v libx264 -qp 0 "
                                      "-pix_fmt yuv444p");
}

class MovieTexture : public GLFixture {
protected:
    // The framebuffer may be smaller than the movie because nothing is drawn: the tests read the
    // texture itself. makeContext also puts the context into the pool whose size limit is lowered
    // later.
    void SetUp() override { makeContext(16, 16); }

    // Whether the uploaded texture holds the movie's frame k (its first row).
    bool shows(QMMovieTexture& texture, size_t k) {
        // Loading comes first because a changed time leaves the name at 0 until the next upload; a
        // name still 0 afterwards means the upload was refused.
        texture.loadInContext(*context);
        const GLuint name = texture.textureIDForContext(*context);
        if (name == 0)
            return false;
        auto frame = reference->frameAtIndex(k);
        plat::GLScopedCurrent current(*context);
        // The 64 x 48 frame sits inside a border one texel wide, which makes 66 x 50.
        std::vector<uint8_t> texels(size_t(66 * 50 * 4));
        glBindTexture(GL_TEXTURE_RECTANGLE, name);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // BGRA packed into 32-bit integers puts alpha in the lowest byte, so on a little-endian
        // machine the bytes read A, R, G, B, the order of the frame's rows.
        glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8, texels.data());
        // Skipping one border row and one border texel reaches the frame's first row; its last,
        // row 47, is texture row 48. Checking both ends also catches a flipped or shifted upload.
        return std::memcmp(texels.data() + 66 * 4 + 4, frame->row(0), 64 * 4) == 0 &&
               std::memcmp(texels.data() + 66 * 4 * 48 + 4, frame->row(47), 64 * 4) == 0;
    }

    std::shared_ptr<plat::Movie> reference = plat::Movie::open(movie());
};

TEST_F(MovieTexture, ShowsTheFrameOfItsTimeInAnyScaleHeldToTheMovie) {
    auto texture = QMMovieTexture::movieTextureWithPath(movie());
    ASSERT_TRUE(texture->movie());
    EXPECT_TRUE(texture->isMovieTexture());
    EXPECT_FLOAT_EQ(texture->frameRate(), 10);
    EXPECT_EQ(texture->imageWidth(), 64);
    EXPECT_EQ(texture->timebase()->timeCount(), 10u);
    EXPECT_EQ(texture->absoluteMoviePath(), movie());
    ASSERT_TRUE(texture->previewImage());
    EXPECT_TRUE(shows(*texture, 0));  // the zero time

    struct Case {
        EXTimeValue time;
        size_t frame;
    } cases[] = {
        {ex_time_value_make(600, 250), 4},        // 0.4166 s, another scale than the movie's
        {ex_time_value_make(1, 3), 9},            // beyond the end: the last frame
        {ex_time_value_make(600, -60), 0},        // before the start: the first
        {ex_time_value_make(1000, 260), 2},
        {ex_time_value_positive_infinity(), 9},
    };
    // The timescale comes first, then the value: (1, 3) is 3 seconds, past the one-second clip.
    // Times round down to a frame, so 260 / 1000 s at 10 fps is 2.6 and shows frame 2.
    for (const Case& c : cases) {
        texture->setTime(c.time);
        EXPECT_TRUE(shows(*texture, c.frame)) << ex_time_value_description(c.time);
    }
    EXPECT_EQ(glError(), GLenum(GL_NO_ERROR));
}

TEST_F(MovieTexture, TheSameTimeKeepsTheUploadAnotherUploadsAgain) {
    QMMovieTexture texture(reference);
    texture.setTime(ex_time_value_make(10, 3));
    texture.loadInContext(*context);
    const GLuint name = texture.textureIDForContext(*context);
    ASSERT_NE(name, 0u);
    texture.setTime(ex_time_value_make(10, 3));
    // No load happens in between, so the unchanged name shows that setting an equal time kept the
    // upload.
    EXPECT_EQ(texture.textureIDForContext(*context), name);
    texture.setTime(ex_time_value_make(10, 5));
    EXPECT_EQ(texture.textureIDForContext(*context), 0u);
    EXPECT_TRUE(shows(texture, 5));
}

TEST_F(MovieTexture, RefusesASecondMovieAndFramesBeyondThePoolsLimit) {
    QMMovieTexture texture(reference);
    try {
        // Even the movie the texture already holds is refused. ADD_FAILURE makes a silent return
        // fail the test.
        texture.setQTMovie(reference);
        ADD_FAILURE();
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), "setQTMovie should only be invoked on freshly inited instances of GVMovieTexture");
    }
    // The 64 x 48 frame exceeds 40 both ways, so the load leaves no texture, without an exception
    // or a GL error.
    pool->setMaxTextureSize(40);
    texture.loadInContext(*context);
    EXPECT_EQ(texture.textureIDForContext(*context), 0u);
    EXPECT_EQ(glError(), GLenum(GL_NO_ERROR));

    // A texture without a movie falls back to 25 fps and zero width, and has to accept a time and
    // a load while its name stays 0.
    QMMovieTexture none(nullptr);
    EXPECT_FLOAT_EQ(none.frameRate(), 25);
    EXPECT_EQ(none.imageWidth(), 0);
    none.setTime(ex_time_value_make(600, 10));
    none.loadInContext(*context);
    EXPECT_EQ(none.textureIDForContext(*context), 0u);
}

}  // namespace
