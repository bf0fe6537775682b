// A set of GL contexts that share texture objects (one share group), so that one uploaded
// texture serves all of them.  Every living pool is listed in one process-wide registry, so
// that any context can be mapped back to its pool.
//
// A pool also knows the textures uploaded for it: when the pool goes, it deletes their GL
// textures and drops their proxies, so that no texture keeps a reference to a pool that no
// longer exists.
//
// Threads: no locks.  The registry, pools and textures are used from one thread (the main
// thread in the application).
#pragma once

#include <GL/gl.h>

#include <memory>
#include <set>
#include <vector>

namespace plat {
class GLContext;
}
class QMTexture;

class QMContextPool {
public:
    // An empty pool, registered.
    QMContextPool();
    // Unloads every texture uploaded for the pool (through its first context), then leaves the
    // registry and releases its contexts.
    ~QMContextPool();
    QMContextPool(const QMContextPool&) = delete;
    QMContextPool& operator=(const QMContextPool&) = delete;

    // Adds the context unless it is a member already; in both cases the pool's maximum texture
    // size becomes the context's GL_MAX_TEXTURE_SIZE.  A null context is ignored.
    void addContext(const std::shared_ptr<plat::GLContext>& context);
    void removeContext(const plat::GLContext* context);
    bool containsContext(const plat::GLContext* context) const;
    // The first member, or null.
    std::shared_ptr<plat::GLContext> aContext() const;
    const std::vector<std::shared_ptr<plat::GLContext>>& contexts() const { return contexts_; }

    // GL_MAX_TEXTURE_SIZE of the context added last; 0 before any add.
    GLint maxTextureSize() const { return maxTextureSize_; }
    // Lowers (or raises) the limit uploads are fitted to, e.g. to keep textures small; the
    // next addContext reads the driver's limit again.
    void setMaxTextureSize(GLint size) { maxTextureSize_ = size; }

    // The first pool, in creation order, that holds the context; null when none does.
    static QMContextPool* poolForContext(const plat::GLContext* context);

    // --- bookkeeping of QMTexture (a texture has a proxy for this pool)
    void textureDidLoad(QMTexture* texture) { textures_.insert(texture); }
    void textureDidUnload(QMTexture* texture) { textures_.erase(texture); }
    size_t loadedTextureCount() const { return textures_.size(); }

private:
    std::vector<std::shared_ptr<plat::GLContext>> contexts_;
    GLint maxTextureSize_ = 0;
    std::set<QMTexture*> textures_;
};
