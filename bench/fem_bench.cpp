// Linear-element Laplace problem -Δu = 2π² sin(πx) sin(πy), u = 0 on the edges of the unit
// square, on structured meshes of about 10^4 and 10^5 points: times for building the mesh,
// assembling the system (S-Matrix, conversion to compressed rows, Dirichlet rows) and solving
// it with UMFPACK, each the median of three runs.  Prints one figure per line.
#include "fem/DirectSolvers.h"
#include "fem/Holders.h"
#include "fem/LinearElements.h"
#include "fem/Mesh.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const double kPi = std::acos(-1.0);

double source(double x, double y, double) {
    return 2 * kPi * kPi * std::sin(kPi * x) * std::sin(kPi * y);
}

struct Square {
    fem::VectorPtr coords;
    fem::IVectorPtr triangles;
    std::vector<int> boundary;  // 1-based
};

Square square(int cells) {
    const int side = cells + 1;
    Square s{fem::VectorPtr(vecl_new(2 * side * side)),
             fem::IVectorPtr(meml_ivector_new(6 * cells * cells)), {}};
    for (int row = 0; row < side; ++row)
        for (int col = 0; col < side; ++col) {
            const int k = row * side + col;
            s.coords->data[2 * k] = double(col) / cells;
            s.coords->data[2 * k + 1] = double(row) / cells;
            if (row == 0 || col == 0 || row == cells || col == cells)
                s.boundary.push_back(k + 1);
        }
    int t = 0;
    for (int row = 0; row < cells; ++row)
        for (int col = 0; col < cells; ++col) {
            const int a = row * side + col + 1, b = a + 1, c = a + side, d = c + 1;
            for (int corner : {a, b, d, a, d, c})
                s.triangles->data[t++] = corner;
        }
    return s;
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void run(const char* label, int cells) {
    const Square s = square(cells);
    std::vector<double> meshMs, assemblyMs, solveMs;
    double maxError = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {
        auto start = std::chrono::steady_clock::now();
        fem::MeshPtr mesh(smfl_mesh_new('l', nullptr, s.coords.get(), s.triangles.get()));
        meshMs.push_back(msSince(start));

        start = std::chrono::steady_clock::now();
        meml_matrix* A = nullptr;
        meml_vector* b = nullptr;
        lfel_assemb_system(1.0, nullptr, nullptr, 0.0, source, 0.0, nullptr, mesh.get(), &A, &b);
        fem::MatrixPtr ownedA(A);
        fem::VectorPtr ownedB(b);
        for (int p : s.boundary) {
            meml_matrix_row_set_eye(A, p - 1);
            b->data[p - 1] = 0.0;
        }
        assemblyMs.push_back(msSince(start));

        start = std::chrono::steady_clock::now();
        fem::VectorPtr u(disl_umfpack(A, b));
        solveMs.push_back(msSince(start));
        if (!u) {
            std::printf("%s_failed: 1 flag\n", label);
            return;
        }
        maxError = 0;
        for (int k = 0; k < mesh->npoints; ++k) {
            const double x = s.coords->data[2 * k], y = s.coords->data[2 * k + 1];
            maxError = std::max(maxError, std::fabs(u->data[k] - std::sin(kPi * x) * std::sin(kPi * y)));
        }
    }
    const int points = (cells + 1) * (cells + 1);
    std::printf("points_%s: %d points\n", label, points);
    std::printf("mesh_%s: %.1f ms\n", label, median(meshMs));
    std::printf("assembly_%s: %.1f ms\n", label, median(assemblyMs));
    std::printf("solve_%s: %.1f ms\n", label, median(solveMs));
    std::printf("total_%s: %.1f ms\n", label, median(meshMs) + median(assemblyMs) + median(solveMs));
    std::printf("nodal_error_%s: %.2e max\n", label, maxError);
}

}  // namespace

int main() {
    run("1e4", 99);   // 100 x 100 points
    run("1e5", 315);  // 316 x 316 points
    return 0;
}
