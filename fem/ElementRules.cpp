#include "fem/ElementRules.h"

#include "fem/Failure.h"

namespace fem::detail {

void elementGradient(const smfl_mesh* mesh, const double* u, int t, const char* failure,
                     double* gx, double* gy) {
    const int* c = mesh->triangles->data + 3 * t;
    const double* J = mesh->jacobians + 5 * t;
    const double u1 = u[c[0] - 1];
    const double a[3] = {J[0], J[2], u[c[1] - 1] - u1};
    const double b[3] = {J[1], J[3], u[c[2] - 1] - u1};
    const double nx = a[1] * b[2] - a[2] * b[1];
    const double ny = a[2] * b[0] - a[0] * b[2];
    const double nz = a[0] * b[1] - a[1] * b[0];
    if (nz == 0.0)
        fail("%s", failure);
    *gx = -nx / nz;
    *gy = -ny / nz;
}

}  // namespace fem::detail
