/*
 * Answers questions about the graphics driver and video memory. The extension names are read once
 * from a temporary GL context and kept in one shared object, whose set is guarded by its own mutex
 * because callers on several threads may hold it. The memory size is read afresh from sysfs on
 * each call and reduced to the largest device.
 */
#include "Ostrel/EXGPUCapabilities.h"

#include "platform/GLContext.h"
#include "platform/LocalFile.h"

#include <QDir>

#include <GL/gl.h>

#include <vector>

EXGPUCapabilities::EXGPUCapabilities(const QString& extensionString) {
    // An empty string still yields one part, so the set then holds a single empty name.
    const QStringList parts = extensionString.split(QLatin1Char(' '));
    extensionStrings_ = QSet<QString>(parts.begin(), parts.end());
}

std::shared_ptr<EXGPUCapabilities> EXGPUCapabilities::mainScreenCapabilities() {
    static std::mutex slotMutex;
    static std::shared_ptr<EXGPUCapabilities> slot;
    // Held through the whole query, so that simultaneous first callers make one context and share
    // its result. The slot is filled only at the end, which leaves it empty after a failure.
    std::lock_guard lock(slotMutex);
    if (slot)
        return slot;
    auto context = plat::GLContext::create();
    if (!context)
        return nullptr;
    plat::GLScopedCurrent current(*context);
    if (!current.ok())
        return nullptr;
    // A core or compatibility context of GL 3 and later lists its extensions one by one.
    QString extensions;
    GLint count = 0;
    // A context older than GL 3 does not know this query and leaves count at 0, which leads to the
    // single extension string below.
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    using GetStringi = const GLubyte* (*)(GLenum, GLuint);
    auto getStringi = reinterpret_cast<GetStringi>(eglGetProcAddress("glGetStringi"));
    if (count > 0 && getStringi) {
        QStringList names;
        for (GLint i = 0; i < count; ++i)
            if (const GLubyte* name = getStringi(GL_EXTENSIONS, GLuint(i)))
                names << QString::fromLatin1(reinterpret_cast<const char*>(name));
        extensions = names.join(QLatin1Char(' '));
    } else if (const GLubyte* all = glGetString(GL_EXTENSIONS)) {
        extensions = QString::fromLatin1(reinterpret_cast<const char*>(all));
    }
    // The queries above may raise errors on some contexts; the flags are drained here so that they
    // are not blamed on later GL calls.
    while (glGetError() != GL_NO_ERROR) {
    }
    slot = std::make_shared<EXGPUCapabilities>(extensions);
    return slot;
}

bool EXGPUCapabilities::hasFloatTextures() const {
    std::lock_guard lock(mutex_);
    return extensionStrings_.contains(QStringLiteral("GL_ARB_texture_float"));
}

QSet<QString> EXGPUCapabilities::extensionStrings() const {
    std::lock_guard lock(mutex_);
    return extensionStrings_;
}

// On the shared object this changes the answers for every holder of it.
void EXGPUCapabilities::setExtensionStrings(const QSet<QString>& strings) {
    std::lock_guard lock(mutex_);
    extensionStrings_ = strings;
}

uint64_t EXGestalt::vramSizeMBFromByteCounts(const std::vector<int64_t>& bytes) {
    uint64_t largest = 0;
    for (int64_t b : bytes)
        largest = std::max(largest, uint64_t(b));  // compared as unsigned, as the devices report
    // Whole MiB, rounded down: 536870912 and 8589934592 bytes give 8192, and an empty list gives
    // 0.
    return largest / 1048576;
}

uint64_t EXGestalt::vramSizeMB() {
    // The DRM drivers that know their dedicated memory publish it in sysfs (amdgpu); others
    // (integrated and software renderers) have none of their own.
    std::vector<int64_t> bytes;
    const QDir drm(QStringLiteral("/sys/class/drm"));
    // The pattern also matches connector entries such as card0-DP-1. An entry without a readable
    // file is passed over, and a device met twice would not change the maximum.
    for (const QString& card : drm.entryList({QStringLiteral("card*")}, QDir::Dirs | QDir::System)) {
        QByteArray text;
        if (plat::readLocalFile(drm.filePath(card + QStringLiteral("/device/mem_info_vram_total")), 64, &text)) {
            bool ok = false;
            const qlonglong v = text.trimmed().toLongLong(&ok);
            if (ok)
                bytes.push_back(v);
        }
    }
    return vramSizeMBFromByteCounts(bytes);
}

bool EXGestalt::isLeopardOrGreater() { return true; }
bool EXGestalt::isSnowLeopardOrGreater() { return true; }
bool EXGestalt::isLionOrGreater() { return true; }
