// The plot-data file: a triangle mesh with one ('s') or two ('f') values per point, binary,
// little-endian, without padding:
//   kind byte, 300 header bytes, int32 T, 3T int32 corners (1-based), int32 N,
//   2N float32 coordinates, N float32 first values, ('f' only) N float32 second values.
// Values are stored as single precision: doubles are rounded when written and widened exactly
// when read.
#pragma once

#include "fem/Mesh.h"
#include "fem/Vector.h"

struct visl_header {
    char data[300];
};

// Writes the mesh with u (and v, when given) through a temporary file renamed into place.
// Returns 0; 1 after a message when u and v differ in count, a vector holds fewer than npoints
// entries or the file cannot be written (no file is then created or changed).
int visl_write_plotdata(const char* path, visl_header header, const smfl_mesh* mesh,
                        const meml_vector* u, const meml_vector* v);
// Reads a file into *header and new vectors *coords (2N), *triangles (3T), *u (N) and, for kind
// 'f', *v (N; untouched for 's').  Returns the kind 's' or 'f'; 0 after a message, with no output
// written, when the file cannot be opened, is not of a known kind, is shorter or longer than its
// counts say, or names a corner outside 1..N.
int visl_read_plotdata(const char* path, visl_header* header, meml_vector** coords,
                       meml_ivector** triangles, meml_vector** u, meml_vector** v);
