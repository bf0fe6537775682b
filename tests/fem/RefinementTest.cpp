/*
 * Checks that refining a triangle mesh keeps it conforming and that the text readers accept or
 * refuse files as expected. A refinement returns the fine mesh with its interpolation matrix and
 * also fills the children table of the coarse mesh, so children can be checked on the coarse mesh
 * after the call. The helpers test general properties, such as exact prolongation of linear
 * functions, which hold whatever triangles were marked. The reader checks write a temporary file,
 * parse it and remove it.
 */
#include "FemTestSupport.h"

#include "fem/MatrixAlgebra.h"
#include "fem/Refinement.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

using femtest::entries;
using femtest::ivec;
using femtest::stderrOf;
using femtest::table;
using femtest::unitSquareMesh;
using femtest::vec;

namespace {

fem::MeshPtr oneTriangle(char type = 'l') {
    return fem::MeshPtr(smfl_mesh_new(type, nullptr, vec({0, 0, 1, 0, 0, 1}).get(), ivec({1, 2, 3}).get()));
}

// The unit square cut from (1,0) to (0,1): the shared edge 2-3 is the longest one of both
// triangles, √2 against 1.
fem::MeshPtr twoTriangles() {
    return fem::MeshPtr(smfl_mesh_new('l', nullptr, vec({0, 0, 1, 0, 0, 1, 1, 1}).get(),
                                      ivec({1, 2, 3, 2, 4, 3}).get()));
}

// The entries index the triangles of the fine mesh, with -1 in unused places.
std::vector<int> children(const smfl_mesh* m, int t) {
    return {m->children[t][0], m->children[t][1], m->children[t][2], m->children[t][3]};
}

double area(const smfl_mesh* m, int t) { return std::fabs(m->jacobians[5 * t + 4]) / 2; }

// Two different slopes and a constant make swapped coordinates, or weights that do not add up to
// 1, show in the result.
double linear(double x, double y) { return 2 * x - 3 * y + 1; }

// Every edge of one triangle only lies on one side of the unit square: no hanging points.
void expectConforming(const smfl_mesh* m) {
    const double* xy = m->coords->data;
    for (int e = 0; e < m->nedges; ++e) {
        if (m->edge_triangles[e][1] != -1)
            continue;
        const int a = m->edges[e][0] - 1, b = m->edges[e][1] - 1;
        // A point hanging in the middle of an interior edge leaves that edge with one triangle,
        // and it fails here: from (0.5,0) to (0.5,0.5) none of the four sides matches. Exact
        // comparison works because the mean of two 0s or two 1s has no rounding.
        const bool side = (xy[2 * a] == 0 && xy[2 * b] == 0) || (xy[2 * a] == 1 && xy[2 * b] == 1) ||
                          (xy[2 * a + 1] == 0 && xy[2 * b + 1] == 0) ||
                          (xy[2 * a + 1] == 1 && xy[2 * b + 1] == 1);
        EXPECT_TRUE(side) << "edge " << e << " of one triangle inside the square";
    }
}

// The interpolation prolongs the nodal values of a linear function exactly.
void expectLinearReproduced(const smfl_mesh* coarse, const smfl_mesh* fine) {
    fem::VectorPtr u(vecl_new(coarse->npoints));
    for (int k = 0; k < coarse->npoints; ++k)
        u->data[k] = linear(coarse->coords->data[2 * k], coarse->coords->data[2 * k + 1]);
    // Rows belong to coarse points and columns to fine points, so the transposed product carries
    // values from coarse to fine. A failing ASSERT leaves this helper, not the calling test.
    ASSERT_EQ(fine->interpolation->rows, coarse->npoints);
    ASSERT_EQ(fine->interpolation->cols, fine->npoints);
    fem::VectorPtr v(meml_matrix_transposed_vector_mul(fine->interpolation, u.get()));
    for (int k = 0; k < fine->npoints; ++k)
        EXPECT_NEAR(v->data[k], linear(fine->coords->data[2 * k], fine->coords->data[2 * k + 1]), 1e-13);
}

std::string writeTemporary(const char* name, const std::string& text) {
    const std::string path = testing::TempDir() + "/fem_mesh_" + name;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a reader opens it.
    std::ofstream(path) << text;
    return path;
}

}  // namespace

TEST(Refinement, OneTriangleSplitsIntoFour) {
    fem::MeshPtr m = oneTriangle();
    fem::MeshPtr r(smfl_mesh_refine_all(m.get()));
    EXPECT_EQ(entries(r->coords), (std::vector<double>{0, 0, 1, 0, 0, 1, 0.5, 0, 0, 0.5, 0.5, 0.5}));
    // The middle triangle comes first, then one per corner. Point 4 halves edge 1-2, point 5 edge
    // 1-3 and point 6 edge 2-3. Point numbers here are 1-based, while the children below are
    // 0-based triangle indexes.
    EXPECT_EQ(entries(r->triangles), (std::vector<int>{4, 5, 6, 1, 4, 5, 2, 4, 6, 3, 5, 6}));
    EXPECT_EQ(children(m.get(), 0), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(entries(r->boundary_points), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(r->interpolation->type, unsigned(MEML_CS));
    EXPECT_EQ(table(r->interpolation), (std::vector<double>{1, 0, 0, 0.5, 0.5, 0,  //
                                                            0, 1, 0, 0.5, 0, 0.5,  //
                                                            0, 0, 1, 0, 0.5, 0.5}));
    // The table is filled when a mesh is itself refined, so it is still null on the new one.
    EXPECT_EQ(r->children, nullptr);
}

TEST(Refinement, ClosureBisectsTheNeighbourAlongItsLongestEdge) {
    fem::MeshPtr m = twoTriangles();
    // Triangle 0 is split into four by three new points, and point 7 lies in the middle of the
    // shared edge. Triangle 1 must then be cut from there to its opposite point 4, or point 7
    // would hang.
    fem::MeshPtr r(smfl_mesh_refine(m.get(), ivec({0}).get()));
    ASSERT_EQ(r->npoints, 7);
    EXPECT_EQ(entries(r->coords), (std::vector<double>{0, 0, 1, 0, 0, 1, 1, 1, 0.5, 0, 0, 0.5, 0.5, 0.5}));
    EXPECT_EQ(children(m.get(), 0), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(children(m.get(), 1), (std::vector<int>{4, 5, -1, -1}));
    const std::vector<int> t = entries(r->triangles);
    EXPECT_EQ(std::vector<int>(t.begin() + 12, t.end()), (std::vector<int>{2, 4, 7, 3, 4, 7}));
    expectLinearReproduced(m.get(), r.get());

    // An empty list reproduces the mesh: each triangle has itself as its single child, and the
    // interpolation is the identity.
    fem::MeshPtr same(smfl_mesh_refine(r.get(), ivec({}).get()));
    EXPECT_EQ(entries(same->triangles), t);
    for (int k = 0; k < r->ntriangles; ++k)
        EXPECT_EQ(children(r.get(), k), (std::vector<int>{k, -1, -1, -1}));
    fem::MatrixPtr I(meml_matrix_new_eye(MEML_DENSE, 7, 7));
    EXPECT_EQ(table(same->interpolation), table(I.get()));

    // Indexes are 0-based, so with two triangles 2 is the first one outside.
    EXPECT_THROW(fem::MeshPtr(smfl_mesh_refine(m.get(), ivec({2}).get())), fem::Error);
}

TEST(Refinement, RepeatedLocalRefinementStaysConforming) {
    femtest::SquareMesh square = unitSquareMesh(4);
    std::vector<fem::MeshPtr> levels;
    levels.push_back(std::move(square.mesh));
    // The seed is fixed and the standard defines the output of mt19937, so the random sequence is
    // the same in each run.
    std::mt19937 random(7);
    for (int level = 0; level < 6; ++level) {
        smfl_mesh* coarse = levels.back().get();
        // Triangles near the corner (0, 0) and a few random ones.
        std::vector<int> list;
        for (int t = 0; t < coarse->ntriangles; ++t) {
            const int* c = coarse->triangles->data + 3 * t;
            double cx = 0, cy = 0;
            for (int k = 0; k < 3; ++k) {
                cx += coarse->coords->data[2 * (c[k] - 1)] / 3;
                cy += coarse->coords->data[2 * (c[k] - 1) + 1] / 3;
            }
            // The corner condition comes first, so a number is drawn just for triangles outside
            // the corner; about one in ten of those is marked.
            if (cx + cy < 0.3 || random() % 10 == 0)
                list.push_back(t);
        }
        fem::IVectorPtr marked(meml_ivector_new(int(list.size())));
        std::copy(list.begin(), list.end(), marked->data);
        fem::MeshPtr fine(smfl_mesh_refine(coarse, marked.get()));
        SCOPED_TRACE("level " + std::to_string(level + 1));
        expectConforming(fine.get());
        expectLinearReproduced(coarse, fine.get());
        // The children of each triangle tile it.
        for (int t = 0; t < coarse->ntriangles; ++t) {
            double sum = 0;
            for (int c : coarse->children[t])
                if (c >= 0)
                    sum += area(fine.get(), c);
            EXPECT_NEAR(sum, area(coarse, t), 1e-15);
        }
        // An unsplit triangle fills place 0 with its single child, so place 1 is the one that
        // proves a split.
        for (int t : list)
            EXPECT_GE(coarse->children[t][1], 0) << "listed triangle " << t << " not split";
        levels.push_back(std::move(fine));
    }
    EXPECT_GT(levels.back()->npoints, 4 * levels.front()->npoints);
}

TEST(Refinement, QuadraticMeshesInterpolateOverNodes) {
    fem::MeshPtr m(smfl_mesh_new('q', nullptr, vec({0, 0, 1, 0, 0, 1, 1, 1}).get(),
                                 ivec({1, 2, 3, 2, 4, 3}).get()));
    fem::MeshPtr r(smfl_mesh_refine(m.get(), ivec({0}).get()));
    ASSERT_EQ(r->interpolation->rows, m->npoints + m->nmidpoints);
    ASSERT_EQ(r->interpolation->cols, r->npoints + r->nmidpoints);
    // Nodal values of a linear function carry over exactly.
    auto nodal = [](const smfl_mesh* mesh) {
        fem::VectorPtr u(vecl_new(mesh->npoints + mesh->nmidpoints));
        for (int k = 0; k < mesh->npoints; ++k)
            u->data[k] = linear(mesh->coords->data[2 * k], mesh->coords->data[2 * k + 1]);
        for (int e = 0; e < mesh->nmidpoints; ++e)
            u->data[mesh->npoints + e] = linear(mesh->midpoints->data[2 * e], mesh->midpoints->data[2 * e + 1]);
        return u;
    };
    fem::VectorPtr coarse = nodal(m.get()), expected = nodal(r.get());
    fem::VectorPtr fine(meml_matrix_transposed_vector_mul(r->interpolation, coarse.get()));
    for (int k = 0; k < fine->count; ++k)
        EXPECT_NEAR(fine->data[k], expected->data[k], 1e-14) << "node " << k;
}

TEST(Refinement, TextReadersReadWellFormedFiles) {
    const std::string coords = writeTemporary("coords.txt", "0,0\n1.5,0\n 0, -2e-1\n");
    fem::VectorPtr c(smfl_read_coords(coords.c_str()));
    ASSERT_TRUE(c);
    EXPECT_EQ(entries(c.get()), (std::vector<double>{0, 0, 1.5, 0, 0, -0.2}));
    const std::string points = writeTemporary("points.txt", "1\n2 3\n\n");
    EXPECT_EQ(entries(fem::IVectorPtr(smfl_read_points(points.c_str())).get()), (std::vector<int>{1, 2, 3}));
    // The fourth number of each line is dropped, so eight numbers give six entries.
    const std::string triangles = writeTemporary("triangles.txt", "1,2, 3, 0\n2,4,3,1\n");
    EXPECT_EQ(entries(fem::IVectorPtr(smfl_read_triangles(triangles.c_str())).get()),
              (std::vector<int>{1, 2, 3, 2, 4, 3}));
    // An empty file is a valid list of length 0, not a failure with a null result.
    const std::string empty = writeTemporary("empty.txt", "");
    EXPECT_EQ(fem::IVectorPtr(smfl_read_points(empty.c_str()))->count, 0);
    for (const std::string& p : {coords, points, triangles, empty})
        std::remove(p.c_str());
}

TEST(Refinement, TextReadersRefuseDamagedFiles) {
    struct Case {
        const char* name;
        std::string text;
        int reader;  // 0 coords, 1 points, 2 triangles
        std::string complaint;
    };
    // 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits, a plausible point number. -3000000000
    // lies below the smallest 32-bit value, -2147483648. Both must be refused by name instead of
    // being cut down.
    const Case cases[] = {
        {"half_pair.txt", "0,0\n1\n", 0, "holds an entry that is not of the expected form!\n"},
        {"word.txt", "0,0\nnone\n", 0, "holds an entry that is not of the expected form!\n"},
        {"short_triangle.txt", "1,2, 3, 0\n4,5\n", 2, "holds an entry that is not of the expected form!\n"},
        {"wide.txt", "1\n4294967297\n", 1, "holds the number 4294967297, beyond 32 bits!\n"},
        {"wide_triangle.txt", "1,2, -3000000000, 0\n", 2, "holds the number -3000000000, beyond 32 bits!\n"},
    };
    const char* names[] = {"smfl_read_coords", "smfl_read_points", "smfl_read_triangles"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeTemporary(c.name, c.text);
        // Starting from a non-null address makes the null check below prove that the reader's
        // result was assigned.
        void* result = &result;
        const std::string written = stderrOf([&] {
            if (c.reader == 0)
                result = smfl_read_coords(path.c_str());
            else if (c.reader == 1)
                result = smfl_read_points(path.c_str());
            else
                result = smfl_read_triangles(path.c_str());
        });
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(written, std::string(names[c.reader]) + ": " + path + " " + c.complaint);
        std::remove(path.c_str());
    }
    meml_ivector sentinel{};
    meml_ivector* missing = &sentinel;
    EXPECT_EQ(stderrOf([&] { missing = smfl_read_points("/nonexistent/points.txt"); }),
              "Could not open /nonexistent/points.txt for reading!\n");
    EXPECT_EQ(missing, nullptr);
}
