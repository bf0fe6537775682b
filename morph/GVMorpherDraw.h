// Drawing of the warp mesh: the mesh engine record, filled with the vertices and segments of
// one image, is completed (triangulation, free vertices, displacement solve) and every triangle
// is drawn textured with the image, sampling at each vertex's source and placed at its target.
//
// Three passes let several images drawn one after another into one framebuffer blend by the
// weights accumulated in its alpha channel, and colour only the nearest layer where the warped
// mesh folds over itself: pass 0 fills the depth buffer (pushed back one unit), pass 1 writes
// colour = fragment x (1 - destination alpha) + destination x destination alpha, pass 2 adds
// texture alpha x weight to the destination alpha.  From a framebuffer cleared to alpha 0, an
// image of weight a followed by one of weight 1 - a gives c1 a + c2 (1 - a) and alpha 1.
// The same pixels come out of fewer passes where that is exact: a mesh that does not fold is
// drawn once (colour blended as in pass 1, the weight added to alpha as in pass 2), and pass 0
// is left out when every vertex lies at one depth.
#pragma once

#include "morph/GVMorpher.h"

#include <GL/gl.h>

namespace plat {
class GLContext;
}

// The caller has set the record's render size, texture extent and origin, and on the context:
// depth test and GL_TEXTURE_RECTANGLE enabled, depth writes on, the depth buffer cleared,
// blending enabled, a projection from render-area pixels to the viewport.  The context is made
// current for the call and the previous one restored.
//
// Leaves behind: polygon offset fill off with offset (0, 0), depth function GL_LESS, the full
// colour mask, blend function (GL_ONE, GL_ONE), blend colour (0, 0, 0, alpha), the texture
// bound to the rectangle target; for a record that clips to its image, that texture's wrap
// modes back at clamp-to-edge and the alpha test off; the current program as it was.  The
// fixed pipeline's texturing (no program bound) is done by a program of the same pixels.  Nothing is drawn (and the mesh is left
// alone) when the record's state is not 1 or the context cannot be made current.
void gv_morpher_draw(GVMorpher* m, GLuint texture, float alpha, plat::GLContext& context);
