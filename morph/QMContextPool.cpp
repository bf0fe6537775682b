/*
 * Groups GL contexts that share textures and finds a context's group by walking a process-wide
 * list, which the constructor and destructor keep up to date. Textures report loads and unloads to
 * the pool, and the destructor goes through that record, asking each to drop its proxy. The pool
 * is still registered and still owns its contexts meanwhile.
 */
#include "morph/QMContextPool.h"

#include "morph/QMTexture.h"
#include "platform/EXException.h"
#include "platform/GLContext.h"

#include <algorithm>

namespace {

// Living pools in creation order (not owned).
std::vector<QMContextPool*>& registry() {
    // Allocated once and not freed, so a pool destroyed during process exit still finds the list.
    static auto* pools = new std::vector<QMContextPool*>;
    return *pools;
}

}  // namespace

QMContextPool::QMContextPool() { registry().push_back(this); }

QMContextPool::~QMContextPool() {
    // Copy first: unloading edits the set.
    const std::vector<QMTexture*> loaded(textures_.begin(), textures_.end());
    for (QMTexture* texture : loaded) {
        // Caught per texture: one failure does not stop the others, and an exception leaving a
        // destructor would end the process.
        try {
            texture->removeProxyforPool(this);
        } catch (const EXException&) {
            // No context left to delete through: the textures went with the share group.
        }
    }
    auto& pools = registry();
    pools.erase(std::remove(pools.begin(), pools.end(), this), pools.end());
}

void QMContextPool::addContext(const std::shared_ptr<plat::GLContext>& context) {
    if (!context)
        return;
    if (!containsContext(context.get()))
        contexts_.push_back(context);
    maxTextureSize_ = context->maxTextureSize();
}

void QMContextPool::removeContext(const plat::GLContext* context) {
    // maxTextureSize_ keeps its value even when the last context goes.
    contexts_.erase(std::remove_if(contexts_.begin(), contexts_.end(),
                                   [&](const auto& c) { return c.get() == context; }),
                    contexts_.end());
}

bool QMContextPool::containsContext(const plat::GLContext* context) const {
    return std::any_of(contexts_.begin(), contexts_.end(), [&](const auto& c) { return c.get() == context; });
}

std::shared_ptr<plat::GLContext> QMContextPool::aContext() const {
    return contexts_.empty() ? nullptr : contexts_.front();
}

QMContextPool* QMContextPool::poolForContext(const plat::GLContext* context) {
    for (QMContextPool* pool : registry())
        if (pool->containsContext(context))
            return pool;
    return nullptr;
}
