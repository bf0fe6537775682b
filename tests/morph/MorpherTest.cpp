#include "MorphGLSupport.h"

#include "morph/QMMorpher.h"
#include "morph/QMTexture.h"
#include "platform/EXException.h"

#include <cmath>

using namespace morphtest;

namespace {

constexpr int W = 64, H = 48;

std::shared_ptr<QMLandmark> landmark(double x, double y, bool first = true, bool closing = true) {
    const float c[3] = {float(x / W), float(y / H), 0};
    auto l = QMLandmark::landmarkWithCoords(c);
    l->setIsFirst(first);
    l->setClosing(closing);
    return l;
}

// Red and green grow by 3 per pixel to the right and downwards: bilinear sampling of this
// picture is exact, so a sampled position can be read back from the colour.
Pixel gradient(int x, int y) { return {uint8_t(3 * x), uint8_t(3 * y), 90, 255}; }

class Morpher : public GLFixture {
protected:
    void SetUp() override {
        makeContext(W, H);
        morpher.setRenderSize(W, H);
        plat::GLScopedCurrent current(*context);
        glViewport(0, 0, W, H);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, W, 0, H, -2, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    QMTextureRef texture(const std::function<Pixel(int, int)>& picture) {
        return std::make_shared<QMTexture>(bitmap(W, H, picture));
    }

    // Warps the gradient from `source` points to their images under `map` and checks every
    // pixel whose centre lies inside [lo, hi] x [lo, hi] against the gradient at the inverse
    // map (bilinear sampling at texel centres).
    void expectWarp(const std::function<std::array<double, 2>(double, double)>& map,
                    const std::function<std::array<double, 2>(double, double)>& inverse) {
        QMLandmarkArray from, to;
        for (double x : {8.0, 20.0, 32.0, 44.0, 56.0})
            for (double y : {6.0, 18.0, 30.0, 42.0}) {
                from.push_back(landmark(x, y));
                const auto p = map(x, y);
                to.push_back(landmark(p[0], p[1]));
            }
        morpher.renderCompleteMorph({from, to}, {1.0f}, {texture(gradient)}, *context);
        const auto pixels = readBack();
        int checked = 0;
        for (int qy = 14; qy < 34; ++qy)
            for (int qx = 16; qx < 48; ++qx) {
                const auto s = inverse(qx + 0.5, qy + 0.5);  // source position, y up
                const double column = s[0] - 0.5, rowFromTop = H - s[1] - 0.5;
                const Pixel p = pixels[size_t(qy * W + qx)];
                ASSERT_NEAR(p[0], 3 * column, 1.01) << qx << ", " << qy;
                ASSERT_NEAR(p[1], 3 * rowFromTop, 1.01) << qx << ", " << qy;
                ASSERT_EQ(p[3], 255);
                ++checked;
            }
        EXPECT_EQ(checked, 20 * 32);
    }

    QMMorpher morpher;
};

TEST_F(Morpher, EmptyLandmarkArraysGiveTheWeightedCrossFade) {
    auto red = texture([](int, int) { return Pixel{200, 0, 0, 255}; });
    auto blue = texture([](int, int) { return Pixel{0, 0, 200, 255}; });
    morpher.renderCompleteMorph({{}, {}, {}}, {0.25f, 0.75f}, {red, blue}, *context);
    for (const Pixel& p : readBack()) {
        ASSERT_NEAR(p[0], 50, 1);
        ASSERT_NEAR(p[2], 150, 1);
        ASSERT_EQ(p[3], 255);
    }
    // A null texture draws nothing for its layer: the other one alone, with its weight.
    plat::GLScopedCurrent current(*context);
    glClear(GL_COLOR_BUFFER_BIT);
    morpher.renderCompleteMorph({{}, {}, {}}, {0.25f, 0.75f}, {nullptr, blue}, *context);
    EXPECT_EQ(readBack()[0], (Pixel{0, 0, 200, 191}));
}

TEST_F(Morpher, IdentityLandmarksReproduceTheTexture) {
    const auto same = [](double x, double y) { return std::array<double, 2>{x, y}; };
    expectWarp(same, same);
    // The whole area, outside the landmarks' hull too.
    const auto pixels = readBack();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const Pixel expected = gradient(x, H - 1 - y);
            ASSERT_NEAR(pixels[size_t(y * W + x)][0], expected[0], 1);
            ASSERT_NEAR(pixels[size_t(y * W + x)][1], expected[1], 1);
        }
}

TEST_F(Morpher, AnAffineDisplacementIsReproducedInsideTheHull) {
    // q = A p + b with A = [[0.9, 0.1], [-0.05, 0.95]], b = (4, 1.5).
    const double a = 0.9, b = 0.1, c = -0.05, d = 0.95, tx = 4, ty = 1.5;
    const double det = a * d - b * c;
    expectWarp([&](double x, double y) { return std::array<double, 2>{a * x + b * y + tx, c * x + d * y + ty}; },
               [&](double x, double y) {
                   const double u = x - tx, v = y - ty;
                   return std::array<double, 2>{(d * u - b * v) / det, (-c * u + a * v) / det};
               });
}

// Clipped to itself, an image moved some 10 pixels towards each side in turn draws nothing,
// colour or weight, where its warp pulls it past its edges: every pixel has the image's whole
// weight or none (the outer half texel, which filters the transparent frame in, is dropped),
// a band along the edge it leaves is empty, and its own colours lie beyond.  Points a tenth of
// a pixel inside each edge put triangles away from the corners against the image's edges.
TEST_F(Morpher, AnImageClippedToItselfLeavesWhatItsWarpPullsPastItsEdge) {
    morpher.setClipsToImages(true);
    constexpr double kShift = 10.25, kInside = 0.1;
    // With and without the promise that the image is opaque (which it is).
    for (bool promised : {false, true})
    for (const auto& [dx, dy] : {std::array<double, 2>{kShift, 0}, {-kShift, 0}, {0, kShift}, {0, -kShift}}) {
        morpher.setImagesOpaque(promised);
        QMLandmarkArray from, to;
        auto pair = [&](double x, double y) {
            from.push_back(landmark(x, y));
            to.push_back(landmark(x + dx, y + dy));
        };
        for (double x : {8.0, 20.0, 32.0, 44.0, 56.0})
            for (double y : {6.0, 18.0, 30.0, 42.0})
                pair(x, y);
        for (double t : {20.0, 44.0}) {
            pair(t, kInside);
            pair(t, H - kInside);
        }
        for (double t : {18.0, 30.0}) {
            pair(kInside, t);
            pair(W - kInside, t);
        }
        {
            plat::GLScopedCurrent current(*context);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        morpher.renderCompleteMorph({from, to}, {1.0f}, {texture(gradient)}, *context);
        const auto pixels = readBack();
        int empty = 0, coloured = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const Pixel p = pixels[size_t(y * W + x)];
                ASSERT_TRUE(p[3] == 0 || p[3] >= 252) << dx << " " << dy << " at " << x << ", " << y << ": " << int(p[3]);
                // Distances from the edge the image leaves, from the one it moves towards, and
                // from the sides along its way.
                const int behind = dx > 0 ? x : dx < 0 ? W - 1 - x : dy > 0 ? y : H - 1 - y;
                const int ahead = dx > 0 ? W - 1 - x : dx < 0 ? x : dy > 0 ? H - 1 - y : y;
                const int side = dx != 0 ? std::min(y, H - 1 - y) : std::min(x, W - 1 - x);
                if (behind < 6) {
                    ASSERT_EQ(p, (Pixel{0, 0, 0, 0})) << dx << " " << dy << " at " << x << ", " << y;
                    ++empty;
                } else if (behind >= 20 && ahead >= 4 && side >= 6) {
                    // The gradient at the source of the pixel's centre (y up).
                    const double column = x + 0.5 - dx - 0.5, rowFromTop = H - (y + 0.5 - dy) - 0.5;
                    ASSERT_NEAR(p[0], 3 * column, 1.01) << dx << " " << dy << " at " << x << ", " << y;
                    ASSERT_NEAR(p[1], 3 * rowFromTop, 1.01) << dx << " " << dy << " at " << x << ", " << y;
                    ASSERT_EQ(p[3], 255) << dx << " " << dy << " at " << x << ", " << y;
                    ++coloured;
                }
            }
        EXPECT_GT(empty, 0);
        EXPECT_GT(coloured, 0);
    }
}

// Clipped to itself without the promise that it is opaque, an image keeps only its whole texels,
// well inside it too: its translucent middle adds no weight.
TEST_F(Morpher, ATranslucentImageClippedToItselfKeepsOnlyItsWholeTexels) {
    QMLandmarkArray points;
    for (double x : {8.0, 20.0, 32.0, 44.0, 56.0})
        for (double y : {6.0, 18.0, 30.0, 42.0})
            points.push_back(landmark(x, y));
    auto window = texture([](int x, int y) {
        const bool middle = x >= 20 && x < 44 && y >= 14 && y < 34;
        return middle ? Pixel{60, 60, 60, 128} : Pixel{200, 0, 0, 255};
    });
    morpher.setClipsToImages(true);
    morpher.setImagesOpaque(false);
    {
        plat::GLScopedCurrent current(*context);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    morpher.renderCompleteMorph({points, points}, {1.0f}, {window}, *context);
    const auto pixels = readBack();
    EXPECT_EQ(pixels[size_t(24 * W + 32)][3], 0);
    EXPECT_EQ(pixels[size_t(24 * W + 8)][3], 255);
}

// Two images, each clipped to itself and moved apart, so that each leaves pixels to the other
// alone: written onto the cleared target, the first gives the pixels that blending gives.
TEST_F(Morpher, TheFirstImageWrittenOntoAClearedTargetGivesWhatBlendingGives) {
    QMLandmarkArray left, right, middle;
    for (double x : {8.0, 20.0, 32.0, 44.0, 56.0})
        for (double y : {6.0, 18.0, 30.0, 42.0}) {
            left.push_back(landmark(x - 7, y + 2));
            right.push_back(landmark(x + 7, y - 2));
            middle.push_back(landmark(x, y));
        }
    auto second = texture([](int x, int y) { return Pixel{uint8_t(200 - 2 * x), 40, uint8_t(4 * y), 255}; });
    morpher.setClipsToImages(true);
    std::vector<Pixel> drawn[2];
    for (bool cleared : {false, true}) {
        morpher.setStartsOnClearedTarget(cleared);
        {
            plat::GLScopedCurrent current(*context);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        morpher.renderCompleteMorph({left, right, middle}, {0.3f, 0.7f}, {texture(gradient), second}, *context);
        drawn[cleared] = readBack();
    }
    EXPECT_EQ(drawn[0], drawn[1]);
    // Pixels that one image reaches alone, and pixels that both reach.
    const auto weights = [&](uint8_t a) {
        return std::count_if(drawn[1].begin(), drawn[1].end(), [a](const Pixel& p) { return p[3] == a; });
    };
    EXPECT_GT(weights(76), 0);
    EXPECT_GT(weights(178), 0);
    EXPECT_GT(weights(254), W * H / 2);
}

// Points that swap places fold the mesh, which is then drawn with the depth test: each image
// finds the depth cleared, so the second one is not hidden behind the first; clipped to
// themselves or not, each adds its weight once.
TEST_F(Morpher, EveryImageOfAFoldedMeshIsDrawn) {
    QMLandmarkArray from = {landmark(24, 24), landmark(40, 24)};
    QMLandmarkArray to = {landmark(40, 24), landmark(24, 24)};
    // Points that stay put around them, so that triangles lie well inside the pictures too.
    for (const auto& [x, y] : {std::pair{6.0, 6.0}, {32.0, 6.0}, {58.0, 6.0}, {6.0, 42.0}, {32.0, 42.0}, {58.0, 42.0}}) {
        from.push_back(landmark(x, y));
        to.push_back(landmark(x, y));
    }
    auto red = texture([](int, int) { return Pixel{200, 0, 0, 255}; });
    auto blue = texture([](int, int) { return Pixel{0, 0, 200, 255}; });
    for (bool clipped : {false, true}) {
        morpher.setClipsToImages(clipped);
        morpher.setImagesOpaque(clipped);
        {
            plat::GLScopedCurrent current(*context);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        morpher.renderCompleteMorph({from, from, to}, {0.5f, 0.5f}, {red, blue}, *context);
        const auto pixels = readBack();
        // Beside the fold, where one layer of each image lies.
        for (int x : {16, 46}) {
            const Pixel p = pixels[size_t(H / 2 * W + x)];
            EXPECT_NEAR(p[0], 100, 2) << x << (clipped ? " clipped" : "");
            EXPECT_NEAR(p[2], 100, 2) << x << (clipped ? " clipped" : "");
            EXPECT_GE(p[3], 253) << x << (clipped ? " clipped" : "");
        }
    }
}

TEST_F(Morpher, TheWeightBelongsToTheImageWarpedFromItsOwnPoints) {
    // A bright square at x 16..24 on black in the first image and at x 32..40 on grey 100 in
    // the second; the target geometry is a quarter of the way (x 20..28).  The first image
    // weighs 0.75.
    auto square = [](int left, uint8_t background) {
        return [left, background](int x, int y) {
            const bool in = x >= left && x < left + 8 && y >= 16 && y < 32;
            return in ? Pixel{240, 240, 240, 255} : Pixel{background, background, background, 255};
        };
    };
    QMLandmarkArray first, second, target;
    for (double y : {10.0, 24.0, 38.0})
        for (double x : {12.0, 20.0, 28.0}) {
            first.push_back(landmark(x, y));
            second.push_back(landmark(x + 16, y));
            target.push_back(landmark(x + 4, y));
        }
    morpher.renderCompleteMorph({first, second, target}, {0.75f, 0.25f}, {texture(square(16, 0)), texture(square(32, 100))},
                                *context);
    const auto pixels = readBack();
    const int row = H / 2;
    EXPECT_NEAR(pixels[size_t(row * W + 24)][0], 240, 2);  // both squares land on the target
    EXPECT_NEAR(pixels[size_t(row * W + 14)][0], 25, 2);   // 0.75 x 0 + 0.25 x 100
    EXPECT_NEAR(pixels[size_t(row * W + 31)][0], 25, 2);
}

TEST_F(Morpher, PathFlagsMakeSegments) {
    struct Case {
        std::vector<std::pair<bool, bool>> flags;  // (first, closing) per landmark
        uint32_t vertices;
        std::vector<std::array<int32_t, 3>> segments;
    } cases[] = {
        {{{true, true}, {true, true}}, 2, {}},
        {{{true, false}, {false, false}, {false, false}, {false, true}}, 3, {{0, 1, 1}, {1, 2, 1}, {2, 0, 1}}},
        // A closing landmark with no open path of two vertices closes nothing.
        {{{false, true}, {true, false}, {false, true}, {false, false}}, 2, {{0, 1, 1}}},
        {{{false, false}, {false, false}}, 2, {{0, 1, 0}}},
    };
    auto plain = texture(gradient);
    for (const Case& c : cases) {
        QMLandmarkArray from, to;
        for (size_t i = 0; i < c.flags.size(); ++i) {
            from.push_back(landmark(10 + 10 * i, 10 + 5 * i, c.flags[i].first, c.flags[i].second));
            to.push_back(landmark(10 + 10 * i, 10 + 5 * i));
        }
        morpher.renderCompleteMorph({from, to}, {1.0f}, {plain}, *context);
        GVMorpher* m = morpher.engine();
        EXPECT_GE(m->vertices.count, c.vertices + 4) << c.flags.size();
        std::vector<std::array<int32_t, 3>> segments;
        for (const GVSegment& s : m->segments)
            segments.push_back({s.a, s.b, s.path});
        EXPECT_EQ(segments, c.segments);
    }
}

TEST_F(Morpher, RaisesNamedExceptions) {
    auto t = texture(gradient);
    const QMLandmarkArray one = {landmark(1, 1)}, none;
    struct Case {
        std::vector<QMLandmarkArray> landmarks;
        std::vector<float> alphas;
        std::vector<QMTextureRef> textures;
        std::string name;
    } cases[] = {
        {{none, none}, {}, {t}, "Bad alpha count"},
        {{none, none}, {1}, {}, "Bad texture count"},
        {{one, none}, {1}, {t}, "Landmark mismatch"},
        {{}, {}, {}, NSRangeException},
    };
    for (const Case& c : cases) {
        try {
            morpher.renderCompleteMorph(c.landmarks, c.alphas, c.textures, *context);
            ADD_FAILURE() << c.name;
        } catch (const EXException& e) {
            EXPECT_EQ(e.name(), c.name);
        }
    }
    morpher.setRenderSize(0.5f, 10);
    try {
        morpher.computeMorphRep({none, none}, {1}, {t}, *context);
        ADD_FAILURE();
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), "Bad Texture or Size");
        EXPECT_EQ(e.reason(), "width:0 height:10");
    }
}

TEST_F(Morpher, BackgroundFillsWhatTheImagesLeaveUncovered) {
    morpher.setRendersBackground(true);
    morpher.setBackgroundColor(std::array<float, 4>{0, 1, 0, 1});
    auto red = texture([](int, int) { return Pixel{255, 0, 0, 255}; });
    morpher.renderCompleteMorph({{}, {}}, {0.25f}, {red}, *context);
    const Pixel p = readBack()[100];
    EXPECT_NEAR(p[0], 64, 2);
    EXPECT_NEAR(p[1], 191, 2);
    EXPECT_EQ(p[3], 255);
}

TEST_F(Morpher, MorphIntoABitmapHasTheTopRowFirst) {
    auto picture = texture(gradient);
    auto rep = morpher.computeMorphRep({{}, {}}, {1.0f}, {picture}, *context, 1);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->pixelsWide(), W);
    EXPECT_EQ(rep->row(0)[1], 0);          // red of the top-left pixel
    EXPECT_NEAR(rep->row(H - 1)[2], 3 * (H - 1), 1);  // green of the bottom row
}

TEST(MorpherArchive, KeepsFanTessellation) {
    auto morpher = std::make_shared<QMMorpher>();
    morpher->setUseFanTesselation(true);
    auto copy = plat::KeyedUnarchiver::unarchivedValue(plat::KeyedArchiver::archivedData(morpher)).objectAs<QMMorpher>();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->useFanTesselation());
    EXPECT_EQ(copy->renderSize(), (std::array<float, 2>{1, 1}));
}

}  // namespace
