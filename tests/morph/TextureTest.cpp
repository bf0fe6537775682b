/*
 * Checks how a bitmap becomes a bordered rectangle texture, where it is placed in a render area,
 * and how uploads are shared out and released through context pools. A texture takes its bitmap
 * first; loading it in a context performs the upload, after which the context's texture name can
 * be asked for and its texels read back for comparison. The fixture's context and pool are shared
 * by the helpers and the tests. The macro has to precede the GL headers, since it makes glext.h
 * declare its function prototypes.
 */
#define GL_GLEXT_PROTOTYPES
#include "MorphGLSupport.h"

#include "morph/QMTexture.h"
#include "platform/EXException.h"

#include <GL/glext.h>

using namespace morphtest;

namespace {

class Texture : public GLFixture {
protected:
    void SetUp() override { makeContext(32, 32); }

    // The texture's texels as stored (bytes A,R,G,B per texel, rows as uploaded).
    std::vector<uint8_t> texels(GLuint name, int w, int h) {
        // Texture calls act on the current context, so it is made current for the length of the
        // call.
        plat::GLScopedCurrent current(*context);
        std::vector<uint8_t> out(size_t(w * h * 4));
        glBindTexture(GL_TEXTURE_RECTANGLE, name);
        // Rows must be packed without padding to fit the buffer: with an alignment of 8, a row of
        // 13 texels would grow from 52 to 56 bytes.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // The packed format puts blue in the highest byte and alpha in the lowest, which a
        // little-endian machine stores as A, R, G, B.
        glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8, out.data());
        return out;
    }

    // GL reports false for 0 and for deleted names, so this tells a live upload from a released
    // one.
    bool isTexture(GLuint name) {
        plat::GLScopedCurrent current(*context);
        return glIsTexture(name);
    }
};

// Ignores the position, so it can be passed as the pixel function of a uniform opaque bitmap.
Pixel grey(int, int) { return {128, 128, 128, 255}; }

TEST_F(Texture, UploadsInsideATransparentWhiteBorderAlphaFirstAndStraight) {
    // A 2 x 1 picture: opaque red, and blue at half coverage (premultiplied 64 of 128).
    auto rep = bitmap(2, 1, [](int x, int) { return x == 0 ? Pixel{255, 0, 0, 255} : Pixel{0, 0, 64, 128}; });
    QMTexture texture(rep);
    EXPECT_EQ(texture.textureIDForContext(*context), 0u);  // nothing before a context asks
    texture.loadInContext(*context);
    const GLuint name = texture.textureIDForContext(*context);
    ASSERT_NE(name, 0u);
    auto proxy = texture.proxyForPool(pool.get());
    EXPECT_EQ(proxy->imageSize()[0], 2);
    EXPECT_EQ(proxy->offset()[0], 1.0);
    const auto t = texels(name, 4, 3);
    // Alpha comes first: zero coverage over full white.
    const std::vector<uint8_t> frame = {0, 255, 255, 255};
    for (int i : {0, 1, 2, 3, 4, 7, 8, 9, 10, 11})  // every texel of the frame
        EXPECT_EQ(std::vector<uint8_t>(t.begin() + 4 * i, t.begin() + 4 * i + 4), frame) << i;
    // Byte 20 is texel 5, the second in the second row of the 4-texel-wide texture, where the
    // picture begins.
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + 20, t.begin() + 24), (std::vector<uint8_t>{255, 255, 0, 0}));
    // Blue is divided by its coverage: 64 * 255 / 128 = 127.5, stored as 128.
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + 24, t.begin() + 28), (std::vector<uint8_t>{128, 0, 0, 128}));
    EXPECT_EQ(glError(), GLenum(GL_NO_ERROR));
}

// Rows are converted in runs of pixels and a tail: a translucent pixel in either is found.
TEST_F(Texture, TranslucentPixelsAnywhereInARowAreStraightened) {
    auto rep = bitmap(11, 1, [](int x, int) { return x == 3 || x == 10 ? Pixel{0, 0, 64, 128} : grey(x, 0); });
    QMTexture texture(rep);
    texture.loadInContext(*context);
    const auto t = texels(texture.textureIDForContext(*context), 13, 3);
    for (int x = 0; x < 11; ++x) {
        // Skips the border row of 11 + 2 = 13 texels and one border texel on the left; x = 10
        // starts at byte 4 * 24 = 96.
        const size_t at = 4 * size_t(13 + 1 + x);
        const std::vector<uint8_t> expected =
            x == 3 || x == 10 ? std::vector<uint8_t>{128, 0, 0, 128} : std::vector<uint8_t>{255, 128, 128, 128};  // A,R,G,B
        EXPECT_EQ(std::vector<uint8_t>(t.begin() + long(at), t.begin() + long(at) + 4), expected) << x;
    }
}

TEST_F(Texture, ImagesBeyondTheLimitAreScaledDownByPowersOf1Point3OrRefused) {
    auto rep = bitmap(5000, 1000, grey);
    QMTexture texture(rep);
    // The limit is lowered after the texture has its bitmap, so the size must follow the pool's
    // limit at the time it is asked for.
    pool->setMaxTextureSize(2048);
    int32_t size[2];
    texture.getImageSize(size, *context);
    // Three reductions still leave 2275, above 2048, so a fourth is needed.
    EXPECT_EQ(size[0], 1750);  // 5000 / 1.3^4, truncated
    EXPECT_EQ(size[1], 350);
    plat::Rect textureTex;
    const float render[2] = {100, 100};
    // Rectangles the caller does not want are passed as null. The one returned has the reduced
    // size and starts at 1, past the border.
    texture.getRoiRect(nullptr, nullptr, nullptr, &textureTex, nullptr, render, context.get());
    EXPECT_EQ(textureTex.x, 1.0);
    EXPECT_EQ(textureTex.width, 1750.0);

    // Still too large after 19 reductions: no texture, no GL error left behind.
    QMTexture huge(rep);
    // 1.3^19 is about 146, so the long side would still be 34 texels against a limit of 16.
    pool->setMaxTextureSize(16);
    huge.loadInContext(*context);
    EXPECT_EQ(huge.textureIDForContext(*context), 0u);
    EXPECT_EQ(glError(), GLenum(GL_NO_ERROR));
    // Loading gives up quietly and leaves the name at 0, whereas binding reports the missing
    // texture with an exception.
    EXPECT_THROW(huge.bindInContext(*context), EXException);
}

TEST_F(Texture, PlacementRectanglesForEachResizeMode) {
    QMTexture texture(bitmap(640, 480, grey));
    const float square[2] = {480, 480};
    // A 640 x 480 picture in a 480 x 480 area. Fill keeps scale 1 and centres the width: (480 -
    // 640) / 2 = -80, so the visible texels start at 80 + 1 = 81. Fit scales by 0.75 to 480 x 360
    // with 60 free above and below; those 60 are 80 texels, hence 1 - 80 = -79 and a height of
    // 640.
    struct Case {
        int32_t mode;
        plat::Rect roiRect, renderTex;
    } cases[] = {
        {QMTexture::kStretch, {0, 0, 480, 480}, {1, 1, 640, 480}},
        {QMTexture::kFill, {-80, 0, 640, 480}, {81, 1, 480, 480}},
        {QMTexture::kFit, {0, 60, 480, 360}, {1, -79, 640, 640}},
    };
    for (const Case& c : cases) {
        texture.setResizeMode(c.mode);
        // The rectangles must be the same without a context, for a picture that needs no
        // reduction.
        for (plat::GLContext* ctx : {static_cast<plat::GLContext*>(nullptr), context.get()}) {
            plat::Rect roiRect, renderTex, textureTex, textureRect;
            texture.getRoiRect(&roiRect, nullptr, &textureRect, &textureTex, &renderTex, square, ctx);
            EXPECT_EQ(roiRect, c.roiRect) << c.mode;
            EXPECT_EQ(renderTex, c.renderTex) << c.mode;
            EXPECT_EQ(textureRect, c.roiRect) << c.mode;
            EXPECT_EQ(textureTex, (plat::Rect{1, 1, 640, 480}));
        }
    }
    // The left half as region of interest, stretched: the render area shows texels 1 to 321.
    texture.setUseRoi(true);
    // The region is given in fractions of the picture, not in texels.
    texture.setRoi({0, 0, 0.5, 1});
    texture.setResizeMode(QMTexture::kStretch);
    plat::Rect renderTex, textureRect;
    texture.getRoiRect(nullptr, nullptr, &textureRect, nullptr, &renderTex, square, nullptr);
    EXPECT_EQ(renderTex, (plat::Rect{1, 1, 320, 480}));
    // For the left half to fill 480 units, the whole picture has to span 960.
    EXPECT_EQ(textureRect, (plat::Rect{0, 0, 960, 480}));
}

TEST_F(Texture, UnloadedOrChangedTexturesUploadAgain) {
    QMTexture texture(bitmap(4, 4, grey));
    texture.loadInContext(*context);
    const GLuint first = texture.textureIDForContext(*context);
    // Unloading deletes the GL texture itself, resets the name to 0 and lowers the pool's count.
    texture.unloadFromAllPools();
    EXPECT_FALSE(isTexture(first));
    EXPECT_EQ(texture.textureIDForContext(*context), 0u);
    EXPECT_EQ(pool->loadedTextureCount(), 0u);

    texture.loadInContext(*context);
    const GLuint second = texture.textureIDForContext(*context);
    // Checked for being alive rather than for differing from the first name, because GL may hand
    // out a deleted name again.
    ASSERT_TRUE(isTexture(second));

    // A new image replaces the upload instead of leaving a deleted name behind.
    texture.setImageRep(bitmap(4, 4, [](int, int) { return Pixel{10, 20, 30, 255}; }));
    texture.loadInContext(*context);
    const GLuint third = texture.textureIDForContext(*context);
    ASSERT_TRUE(isTexture(third));
    // Texel 7 of the 6 x 6 texture is the image's first texel, and the byte after its alpha is
    // red.
    EXPECT_EQ(texels(third, 6, 6)[4 * 7 + 1], 10);

    // Dropping the proxies must not leave the old upload in the count: after reloading, it is
    // still 1.
    texture.invalidateProxies();
    texture.loadInContext(*context);
    EXPECT_TRUE(isTexture(texture.textureIDForContext(*context)));
    EXPECT_EQ(pool->loadedTextureCount(), 1u);
}

TEST_F(Texture, AReplacedImageOfTheSameSizeGoesIntoTheSameTexture) {
    QMTexture texture(bitmap(4, 4, grey));
    texture.loadInContext(*context);
    const GLuint name = texture.textureIDForContext(*context);
    texture.replaceImageRep(bitmap(4, 4, [](int x, int) { return Pixel{uint8_t(10 * x), 20, 30, 255}; }));
    // Replacing the bitmap only marks the proxy; the texels change at the next load.
    EXPECT_TRUE(texture.proxyForPool(pool.get())->needsUpdate());
    texture.loadInContext(*context);
    EXPECT_EQ(texture.textureIDForContext(*context), name);
    EXPECT_FALSE(texture.proxyForPool(pool.get())->needsUpdate());
    const std::vector<uint8_t> same = texels(name, 6, 6);
    EXPECT_EQ(same[4 * (6 + 3) + 1], 20);  // red of the image's third texel in its first row
    EXPECT_EQ(same[4 * (6 + 1) + 2], 20);  // green of its first
    EXPECT_EQ(same[0], 0);                 // the border stays transparent

    // Another size is a new upload, and the pool still counts one texture.
    texture.replaceImageRep(bitmap(8, 4, grey));
    texture.loadInContext(*context);
    const GLuint grown = texture.textureIDForContext(*context);
    ASSERT_TRUE(isTexture(grown));
    // The texture is now 10 texels wide, so the image's first texel is number 11.
    EXPECT_EQ(texels(grown, 10, 6)[4 * (10 + 1) + 1], 128);
    EXPECT_EQ(pool->loadedTextureCount(), 1u);
}

TEST_F(Texture, APoolThatGoesFirstUnloadsItsTextures) {
    auto texture = std::make_unique<QMTexture>(bitmap(4, 4, grey));
    texture->loadInContext(*context);
    const GLuint name = texture->textureIDForContext(*context);
    // Keeps the pool's address as a lookup key for use after the pool is destroyed.
    QMContextPool* gone = pool.get();
    pool.reset();
    EXPECT_FALSE(isTexture(name));
    EXPECT_EQ(texture->proxyForPool(gone), nullptr);
    EXPECT_EQ(QMContextPool::poolForContext(context.get()), nullptr);
    texture.reset();  // nothing left to reach

    // A pool left without contexts still lets go of its textures.
    auto orphan = std::make_unique<QMContextPool>();
    orphan->addContext(context);
    QMTexture kept(bitmap(4, 4, grey));
    kept.loadInContext(*context);
    // With its context removed first, the pool has none left to delete textures in when it is
    // destroyed.
    orphan->removeContext(context.get());
    orphan.reset();
    QMContextPool fresh;
    fresh.addContext(context);
    // The fixture's pool and the orphan are both gone, so the context now leads to fresh, which
    // must take the texture as a new one.
    kept.loadInContext(*context);
    EXPECT_EQ(fresh.loadedTextureCount(), 1u);
}

TEST_F(Texture, PoolMembershipAndRegistry) {
    // Adding a context that is already a member must not list it twice.
    pool->addContext(context);
    EXPECT_EQ(pool->contexts().size(), 1u);
    EXPECT_EQ(pool->maxTextureSize(), context->maxTextureSize());
    EXPECT_EQ(QMContextPool::poolForContext(context.get()), pool.get());
    auto other = plat::GLContext::create(nullptr, context.get());
    // Being created from a pooled context does not make the new one a member.
    EXPECT_EQ(QMContextPool::poolForContext(other.get()), nullptr);
    QMContextPool second;
    second.addContext(context);
    EXPECT_EQ(QMContextPool::poolForContext(context.get()), pool.get());  // creation order
    pool->removeContext(context.get());
    // Once the older pool lets go, the lookup falls through to the next pool holding the context.
    EXPECT_EQ(QMContextPool::poolForContext(context.get()), &second);
}

TEST_F(Texture, RefusesBitmapsItCannotUpload) {
    QMTexture texture;
    // A null bitmap is refused by the return value, unlike a bitmap of the wrong layout, which
    // throws.
    EXPECT_FALSE(texture.setImageRep(nullptr));
    const plat::BitmapRef wrong[] = {
        plat::Bitmap::create(plat::BitmapLayout::grey8(16, 4)),
        plat::Bitmap::create(plat::BitmapLayout::argb8(3, 4, 12)),  // rows of 12 bytes
    };
    for (const auto& rep : wrong) {
        // Caught by hand because the exception's name and reason are compared too.
        try {
            texture.setImageRep(rep);
            ADD_FAILURE() << "accepted";
        } catch (const EXException& e) {
            EXPECT_EQ(e.name(), "Bad NSBitmapImageRep format, cannot init set QMTexture");
            EXPECT_EQ(e.reason(), "");
        }
    }
    EXPECT_EQ(texture.imageRep(), nullptr);
}

// An archive of a texture written by an older version: only the file name.
struct OldTexture : plat::Codable {
    std::string archiveClassName() const override { return "QMTexture"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override { coder.encodeObject("a.png", "GV_filename"); }
    void initWithCoder(plat::KeyedUnarchiver&) override {}
};

TEST(TextureArchive, KeepsSettingsAndDefaultsMissingKeys) {
    QMTexture texture;
    texture.setFilename("frame.png");
    texture.setResourceKey("key");
    texture.setResizeMode(QMTexture::kFit);
    texture.setUseRoi(true);
    texture.setRoi({0.25, 0.5, 0.5, 0.25});
    texture.setAttachment(std::string("value"), "name");
    // The texture lives on the stack, so the shared pointer handed to the archiver gets a deleter
    // that does nothing.
    auto copy = plat::KeyedUnarchiver::unarchivedValue(
                    plat::KeyedArchiver::archivedData(std::shared_ptr<QMTexture>(&texture, [](QMTexture*) {})))
                    .objectAs<QMTexture>();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->filename(), "frame.png");
    EXPECT_EQ(copy->resourceKey(), "key");
    EXPECT_EQ(copy->resizeMode(), QMTexture::kFit);
    EXPECT_TRUE(copy->useRoi());
    EXPECT_EQ(copy->roi(), (plat::Rect{0.25, 0.5, 0.5, 0.25}));
    EXPECT_EQ(*copy->attachmentForKey("name").string(), "value");

    auto old = plat::KeyedUnarchiver::unarchivedValue(plat::KeyedArchiver::archivedData(std::make_shared<OldTexture>()))
                   .objectAs<QMTexture>();
    ASSERT_TRUE(old);
    EXPECT_EQ(old->filename(), "a.png");
    // Keys absent from the archive fall back to fill mode and to an unused region covering the
    // whole picture.
    EXPECT_EQ(old->resizeMode(), QMTexture::kFill);
    EXPECT_FALSE(old->useRoi());
    EXPECT_EQ(old->roi(), (plat::Rect{0, 0, 1, 1}));
}

}  // namespace
