#define GL_GLEXT_PROTOTYPES
#include "morph/GVMorpherDraw.h"

#include "platform/GLContext.h"

#include <GL/glext.h>

#include <cmath>

namespace {

// Pixels between the border vertices of a render area whose border is held.
constexpr double kBorderSpacing = 24.0;
// The filtered texture alpha (times the weight) of a fragment kept by an image clipped to itself.
constexpr GLfloat kWholeTexel = 0.99f;

// The texel a vertex samples: its source point in the render area mapped onto the texture.
void texelOf(const GVMorpher* m, const GVVertex& v, double texel[2]) {
    texel[0] = v.source[0] / m->renderSize[0] * m->textureExtent[0] + m->textureOrigin[0];
    texel[1] = (1.0 - v.source[1] / m->renderSize[1]) * m->textureExtent[1] + m->textureOrigin[1];
}

// The fixed pipeline's texturing of the drawing (texel times vertex colour, the colour clamped
// as that pipeline clamps it, both interpolated perspective-correct) as a program: it gives
// the same pixels, and Mesa's software renderer spends some 8 percent less time per fragment
// on it than on the fixed pipeline's own program, which divides every texture coordinate by
// its q.  Under a texture matrix that keeps q at 1 no division is needed.  0 when the
// program cannot be made.
GLuint makeWarpProgram() {
    static const char* const kVertex =
        "#version 130\n"
        "out vec2 texel;\n"
        "out vec4 colour;\n"
        "void main() {\n"
        "    gl_Position = ftransform();\n"
        "    texel = (gl_TextureMatrix[0] * gl_MultiTexCoord0).xy;\n"
        "    colour = clamp(gl_Color, 0.0, 1.0);\n"
        "}\n";
    static const char* const kFragment =
        "#version 130\n"
        "uniform sampler2DRect image;\n"
        "in vec2 texel;\n"
        "in vec4 colour;\n"
        "void main() { gl_FragColor = texture(image, texel) * colour; }\n";
    auto compile = [](GLenum type, const char* source) {
        const GLuint shader = glCreateShader(type);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        GLint ok = GL_FALSE;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (ok == GL_TRUE)
            return shader;
        glDeleteShader(shader);
        return GLuint(0);
    };
    const GLuint vertex = compile(GL_VERTEX_SHADER, kVertex);
    const GLuint fragment = compile(GL_FRAGMENT_SHADER, kFragment);
    GLuint program = 0;
    if (vertex && fragment) {
        program = glCreateProgram();
        glAttachShader(program, vertex);
        glAttachShader(program, fragment);
        glLinkProgram(program);
        GLint ok = GL_FALSE;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (ok == GL_TRUE) {
            GLint previous = 0;
            glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
            glUseProgram(program);
            glUniform1i(glGetUniformLocation(program, "image"), 0);
            glUseProgram(GLuint(previous));
        } else {
            glDeleteProgram(program);
            program = 0;
        }
    }
    if (vertex)
        glDeleteShader(vertex);
    if (fragment)
        glDeleteShader(fragment);
    return program;
}

// Whether the texture matrix keeps the q of the drawing's texture coordinates at 1.
bool keepsQ() {
    GLdouble matrix[16];
    glGetDoublev(GL_TEXTURE_MATRIX, matrix);
    return matrix[3] == 0 && matrix[7] == 0 && matrix[11] == 0 && matrix[15] == 1;
}

// The program for the textured passes while it is bound, or none (the fixed pipeline).
struct WarpProgram {
    GLint previous = 0;
    bool bound = false;
    WarpProgram(plat::GLContext& context, bool wanted) {
        if (!wanted || !keepsQ())
            return;
        const GLuint program = context.program("morph.warp", makeWarpProgram);
        if (!program)
            return;
        glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
        glUseProgram(program);
        bound = true;
    }
    ~WarpProgram() {
        if (bound)
            glUseProgram(GLuint(previous));
    }
    WarpProgram(const WarpProgram&) = delete;
    WarpProgram& operator=(const WarpProgram&) = delete;
};

// Draws the triangles for which keep(triangle) holds (all of them without a test).
template <class Keep>
void drawTriangles(const GVMorpher* m, GLuint texture, float alpha, Keep&& keep, bool textured = true) {
    glBindTexture(GL_TEXTURE_RECTANGLE, texture);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    // Untextured, the fixed pipeline draws the vertex colour.  The warp's program, when bound,
    // stays for every pass of a drawing, so that all of them place the vertices alike (pass 2
    // keeps only fragments at the depth pass 1 left); it samples anyway, and the untextured
    // passes either write no colour or draw opaque texels, whose alpha is the vertex's.
    if (!textured)
        glDisable(GL_TEXTURE_RECTANGLE);
    glBegin(GL_TRIANGLES);
    for (const GVTriangle& t : m->triangles) {
        if (!keep(t))
            continue;
        for (int32_t corner : t.v) {
            const GVVertex& v = m->vertices[uint32_t(corner)];
            double texel[2];
            texelOf(m, v, texel);
            glColor4f(v.rgb[0], v.rgb[1], v.rgb[2], alpha);
            glTexCoord2d(texel[0], texel[1]);
            glVertex3d(v.target[0], v.target[1], v.target[2]);
        }
    }
    glEnd();
    if (!textured)
        glEnable(GL_TEXTURE_RECTANGLE);
}

void drawTriangles(const GVMorpher* m, GLuint texture, float alpha, bool textured = true) {
    drawTriangles(m, texture, alpha, [](const GVTriangle&) { return true; }, textured);
}

// Whether every fragment of the triangle filters whole texels of the image only: its corners
// sample at least one and a half texels inside the image's rectangle, so the linear filter's
// two by two texels (half a texel either side of the sample) stay a texel clear of the
// transparent frame, a margin far above the interpolation's rounding.  Of an opaque image (the
// images clipped to themselves) such a fragment is opaque, and the alpha test keeps it.
bool samplesInside(const GVMorpher* m, const GVTriangle& t) {
    constexpr double kMargin = 1.5;
    const double* image = m->imageTexels;
    for (int32_t corner : t.v) {
        double texel[2];
        texelOf(m, m->vertices[uint32_t(corner)], texel);
        if (!(texel[0] >= image[0] + kMargin && texel[0] <= image[0] + image[2] - kMargin &&
              texel[1] >= image[1] + kMargin && texel[1] <= image[1] + image[3] - kMargin))
            return false;
    }
    return true;
}

// Whether the warp covers every point of the box once: every vertex but the four fixed
// corners lies strictly inside the box before and after the warp, the corners stay put, and
// every triangle keeps its orientation with a margin (its height above a twentieth of a unit,
// so that the renderer's rounding of the corners cannot turn it over).  The mesh then does not
// fold, and each pixel is drawn by one fragment only.
bool coversOnce(const GVMorpher* m) {
    constexpr double kMargin = 0.05;
    const double W = m->renderSize[0], H = m->renderSize[1];
    auto inside = [&](const double* p) { return p[0] > -W && p[0] < 2 * W && p[1] > -H && p[1] < 2 * H; };
    for (const GVVertex& v : m->vertices) {
        if (v.fixed) {
            if (v.target[0] != v.source[0] || v.target[1] != v.source[1])
                return false;
        } else if (!inside(v.source) || !inside(v.target)) {
            return false;
        }
    }
    auto twiceArea = [](const double* a, const double* b, const double* c) {
        return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    };
    for (const GVTriangle& t : m->triangles) {
        const GVVertex& a = m->vertices[uint32_t(t.v[0])];
        const GVVertex& b = m->vertices[uint32_t(t.v[1])];
        const GVVertex& c = m->vertices[uint32_t(t.v[2])];
        const double source = twiceArea(a.source, b.source, c.source);
        const double target = twiceArea(a.target, b.target, c.target);
        const double perimeter = std::hypot(b.target[0] - a.target[0], b.target[1] - a.target[1]) +
                                 std::hypot(c.target[0] - b.target[0], c.target[1] - b.target[1]) +
                                 std::hypot(a.target[0] - c.target[0], a.target[1] - c.target[1]);
        if (source == 0 || !((source > 0 ? target : -target) > kMargin * perimeter))
            return false;
    }
    return true;
}

}  // namespace

void gv_morpher_draw(GVMorpher* m, GLuint texture, float alpha, plat::GLContext& context) {
    if (m->state != 1)
        return;
    plat::GLScopedCurrent current(context);
    if (!current.ok())
        return;
    // Clipped to the image: beyond its rectangle the texture reads transparent (filtered
    // towards it over the outer half texel), and the alpha test drops every fragment whose
    // texel is not whole.  A framed texture reads transparent there already; another one gets
    // a transparent border for the draw.
    struct Clip {
        bool on;
        GLuint texture;
        ~Clip() {
            if (!on)
                return;
            glBindTexture(GL_TEXTURE_RECTANGLE, texture);
            glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glDisable(GL_ALPHA_TEST);
        }
    } clip{m->clipsToImage, texture};
    if (clip.on) {
        static constexpr GLfloat kTransparent[4] = {0, 0, 0, 0};
        glBindTexture(GL_TEXTURE_RECTANGLE, texture);
        const GLint wrap = m->textureFramed ? GL_CLAMP_TO_EDGE : GL_CLAMP_TO_BORDER;
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, wrap);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, wrap);
        glTexParameterfv(GL_TEXTURE_RECTANGLE, GL_TEXTURE_BORDER_COLOR, kTransparent);
        glEnable(GL_ALPHA_TEST);
        glAlphaFunc(GL_GEQUAL, kWholeTexel * alpha);
    }

    gv_morpher_clear_triangles(m);
    gv_morpher_triangulate(m);
    const int32_t n = int32_t(m->vertices.count);
    if (m->fan)
        gv_morpher_fan_tessellate(m, GV_SLIVER_THRESHOLD);
    gv_morpher_add_path_points(m);
    if (m->holdsBorder)
        gv_morpher_add_border_vertices(m, kBorderSpacing);
    gv_morpher_insert_new_vertices(m);
    gv_morpher_solve_displacements(m, 0, n - 1);

    // Only in place of the fixed pipeline's plain texturing of the first unit: not over a
    // caller's program, nor with lighting, fog, a secondary colour, flat shading or generated
    // texture coordinates, which it leaves out.
    GLint callerProgram = 0, unit = 0, shading = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &callerProgram);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
    glGetIntegerv(GL_SHADE_MODEL, &shading);
    const WarpProgram program(context, callerProgram == 0 && unit == GL_TEXTURE0 &&
                                           glIsEnabled(GL_TEXTURE_RECTANGLE) == GL_TRUE &&
                                           glIsEnabled(GL_LIGHTING) == GL_FALSE && glIsEnabled(GL_FOG) == GL_FALSE &&
                                           glIsEnabled(GL_COLOR_SUM) == GL_FALSE && shading == GL_SMOOTH &&
                                           glIsEnabled(GL_TEXTURE_GEN_S) == GL_FALSE &&
                                           glIsEnabled(GL_TEXTURE_GEN_T) == GL_FALSE);

    // Of an opaque image clipped to itself, only fragments near its edge can fail the alpha test.
    const bool splitsAlphaTest = clip.on && m->imageOpaque;
    if (coversOnce(m)) {
        // Without folds the passes below see one fragment per pixel, which passes 1 and 2
        // draw alike (where it lies in front of the cleared depth), so they are one: the
        // colour blended by the weight already there, that weight added to alpha.  With every
        // vertex at depth 0 (in front of the cleared depth in the morph's projection) every
        // fragment passes the depth test, so there is none: a software renderer then neither
        // reads nor writes depth, and the depth needs no clearing.
        bool atZero = true;
        for (uint32_t i = 0; i < m->vertices.count && atZero; ++i)
            atZero = m->vertices[i].target[2] == 0;
        const bool depthTest = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
        if (atZero)
            glDisable(GL_DEPTH_TEST);
        else if (m->clearsDepth)
            glClear(GL_DEPTH_BUFFER_BIT);
        const bool blend = glIsEnabled(GL_BLEND) == GL_TRUE;
        if (m->overTransparentBlack)
            glDisable(GL_BLEND);
        glPolygonOffset(0, 0);
        glDisable(GL_POLYGON_OFFSET_FILL);
        glDepthFunc(GL_LESS);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glBlendFuncSeparate(GL_ONE_MINUS_DST_ALPHA, GL_DST_ALPHA, GL_ONE, GL_ONE);
        if (splitsAlphaTest) {
            // The alpha test costs the software renderer time on every fragment, and only
            // fragments near the image's edge can fail it: the triangles well inside are drawn
            // without it.  Each pixel has one fragment, so the order of the triangles is free.
            glDisable(GL_ALPHA_TEST);
            drawTriangles(m, texture, alpha, [m](const GVTriangle& t) { return samplesInside(m, t); });
            glEnable(GL_ALPHA_TEST);
            drawTriangles(m, texture, alpha, [m](const GVTriangle& t) { return !samplesInside(m, t); });
        } else {
            drawTriangles(m, texture, alpha);
        }
        glBlendColor(0, 0, 0, alpha);
        glBlendFunc(GL_ONE, GL_ONE);
        if (depthTest)
            glEnable(GL_DEPTH_TEST);
        if (blend)
            glEnable(GL_BLEND);
        return;
    }
    if (m->clearsDepth)
        glClear(GL_DEPTH_BUFFER_BIT);

    // Pass 0: depth only, one unit behind.  When every vertex lies at one depth (landmarks
    // without depth, as in-between frames have them) it changes nothing: pass 1 then keeps
    // the first fragment drawn at each pixel either way, so it is left out.
    bool flat = true;
    for (uint32_t i = 1; i < m->vertices.count && flat; ++i)
        flat = m->vertices[i].target[2] == m->vertices[0].target[2];
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(0, 1);
    glDepthFunc(GL_LESS);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    // Writing depth alone, the fragments need no texel unless an alpha test may drop some.
    if (!flat)
        drawTriangles(m, texture, alpha, glIsEnabled(GL_ALPHA_TEST) == GL_TRUE);

    // Pass 1: colour of the nearest layer, blended by the weight already in the framebuffer.
    glPolygonOffset(0, 0);
    glDisable(GL_POLYGON_OFFSET_FILL);
    glDepthFunc(GL_LESS);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
    glBlendFunc(GL_ONE_MINUS_DST_ALPHA, GL_DST_ALPHA);
    drawTriangles(m, texture, alpha);

    // Pass 2: this image's weight into the alpha channel, once per pixel.  The weight is
    // added, so the order of the triangles is free: of an image clipped to itself, those
    // well inside it have opaque texels, and their fragments add the vertex alpha without a
    // texel or the alpha test.
    glDepthFunc(GL_EQUAL);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_TRUE);
    glBlendColor(0, 0, 0, alpha);
    glBlendFunc(GL_ONE, GL_ONE);
    if (splitsAlphaTest) {
        glDisable(GL_ALPHA_TEST);
        drawTriangles(m, texture, alpha, [m](const GVTriangle& t) { return samplesInside(m, t); }, false);
        glEnable(GL_ALPHA_TEST);
        drawTriangles(m, texture, alpha, [m](const GVTriangle& t) { return !samplesInside(m, t); });
    } else {
        drawTriangles(m, texture, alpha);
    }

    glDepthFunc(GL_LESS);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}
