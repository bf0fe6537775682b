// Owning holders for the library's records, for C++ callers and tests:
//   fem::VectorPtr v(vecl_new(3));  ...  v.get() / v->data;  released on scope exit.
#pragma once

#include "fem/Matrix.h"
#include "fem/Mesh.h"
#include "fem/Vector.h"

#include <memory>

namespace fem {

struct VectorRelease {
    void operator()(meml_vector* v) const noexcept { meml_vector_free(v); }
};
struct IVectorRelease {
    void operator()(meml_ivector* v) const noexcept { meml_ivector_free(v); }
};
struct MatrixRelease {
    void operator()(meml_matrix* M) const noexcept { meml_matrix_free(M); }
};
struct MeshRelease {
    void operator()(smfl_mesh* m) const noexcept { smfl_mesh_free(m); }
};

using VectorPtr = std::unique_ptr<meml_vector, VectorRelease>;
using IVectorPtr = std::unique_ptr<meml_ivector, IVectorRelease>;
using MatrixPtr = std::unique_ptr<meml_matrix, MatrixRelease>;
using MeshPtr = std::unique_ptr<smfl_mesh, MeshRelease>;

}  // namespace fem
