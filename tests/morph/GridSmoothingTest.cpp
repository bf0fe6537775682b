/*
 * Checks the grid mode of GVMorpher, in which a regular grid of vertices takes on the
 * displacements of nearby landmarks. The grid is built first and occupies the lowest indices, row
 * by row, so landmarks start at kGrid. Adding a landmark registers it with the four corners of its
 * cell, and gv_morpher_grid_smooth later turns displacements into grid targets.
 */
#include "MorphTestSupport.h"

using namespace morphtest;

namespace {

constexpr uint32_t kGrid = (GV_GRID_SIZE + 1) * (GV_GRID_SIZE + 1);

MorpherPtr gridMorpher() {
    auto m = makeMorpher(200, 100);
    m->gridMode = 1;
    // A new morpher is marked as built, and the grid would not be created without clearing this.
    m->gridBuilt = 0;
    gv_morpher_build_grid(m.get());
    return m;
}

TEST(GVMorpherGrid, IsNotBuiltWhileMarkedBuiltOrOutOfGridMode) {
    auto fresh = makeMorpher(200, 100);
    fresh->gridMode = 1;
    gv_morpher_build_grid(fresh.get());
    EXPECT_EQ(fresh->vertices.count, 0u);
    fresh->gridMode = 0;
    fresh->gridBuilt = 0;
    gv_morpher_build_grid(fresh.get());
    EXPECT_EQ(fresh->vertices.count, 0u);

    auto m = gridMorpher();
    ASSERT_EQ(m->vertices.count, kGrid);
    EXPECT_EQ(m->gridReady, 1);
    // Cells are 200 / 10 = 20 wide and 100 / 10 = 10 high, so column 3 and row 2 give (60, 20).
    const GVVertex& g = m->vertices[2 * 11 + 3];  // row 2, column 3
    EXPECT_EQ(g.source[0], 60);
    EXPECT_EQ(g.source[1], 20);
}

// The point at x = 70 is half a cell from x = 60 and gets 1 / 0.5 = 2, while a distance of zero
// gets the finite weight 100000. The top edge has no cell above it, so a landmark there registers
// nowhere.
TEST(GVMorpherGrid, LandmarksRegisterWithTheCornersOfTheirCell) {
    struct Case {
        const char* name;
        double x, y;
        uint32_t lowerLeft;  // kGrid when none
        float weight;        // in the lower-left slot (slot 0)
    } cases[] = {
        {"on a grid vertex", 60, 20, 2 * 11 + 3, 100000.0f},
        {"half a cell right", 70, 20, 2 * 11 + 3, 2.0f},
        {"left of the area", -1, 50, kGrid, 0},
        {"on the top edge", 50, 100, kGrid, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = gridMorpher();
        addPoint(m.get(), c.x, c.y, 4, 2);
        const uint32_t v = kGrid;
        EXPECT_EQ(m->vertices[v].displacement[0], 4);
        int registered = 0;
        for (uint32_t g = 0; g < kGrid; ++g)
            registered += m->vertices[g].gridFlags != 0;
        if (c.lowerLeft == kGrid) {
            EXPECT_EQ(registered, 0);
            continue;
        }
        EXPECT_EQ(registered, 4);
        const uint32_t g0 = c.lowerLeft;
        // Lower left, lower right, upper left, upper right. The landmark sits in slot k of corner
        // k, but the flag bits follow a different order than the slots.
        const uint32_t corners[4] = {g0, g0 + 1, g0 + 11, g0 + 12};
        const uint8_t flags[4] = {4, 8, 2, 1};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(m->vertices[corners[k]].gridFlags, flags[k]);
            EXPECT_EQ(m->vertices[corners[k]].gridNeighbours[k], int32_t(v));
        }
        EXPECT_FLOAT_EQ(m->vertices[g0].gridWeights[0], c.weight);
    }
}

// One displacement everywhere is a fixed point of the relaxation: every grid vertex ends up
// displaced by it.
TEST(GVMorpherGrid, SmoothingSpreadsAUniformDisplacementOverTheGrid) {
    auto m = gridMorpher();
    std::mt19937 random(3);
    std::uniform_real_distribution<double> x(1, 199), y(1, 99);
    for (int i = 0; i < 40; ++i)
        addPoint(m.get(), x(random), y(random), 5, -3);
    // Starts the grid at the common displacement, so smoothing must leave it unchanged.
    for (uint32_t g = 0; g < kGrid; ++g) {
        m->vertices[g].displacement[0] = 5;
        m->vertices[g].displacement[1] = -3;
    }
    gv_morpher_add_segment(m.get(), int32_t(kGrid), int32_t(kGrid) + 1, 0);
    gv_morpher_triangulate(m.get());
    gv_morpher_grid_smooth(m.get());
    EXPECT_EQ(m->vertices[kGrid + 1].angle, 0.0);  // a translation does not turn a segment
    for (uint32_t g = 0; g < kGrid; ++g) {
        EXPECT_NEAR(m->vertices[g].target[0] - m->vertices[g].source[0], 5, 1e-9);
        EXPECT_NEAR(m->vertices[g].target[1] - m->vertices[g].source[1], -3, 1e-9);
    }
}

}  // namespace
