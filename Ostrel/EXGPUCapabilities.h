// What the graphics driver and the running system offer: the OpenGL extensions of the
// renderer, and the machine's video memory and system version.
#pragma once

#include <QSet>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

class EXGPUCapabilities {
public:
    // The extension set is the string's components separated by " " (two blanks in a row give
    // an empty component too).
    explicit EXGPUCapabilities(const QString& extensionString);

    // The shared capabilities of the renderer the application draws with (our headless GL
    // context), or null when no context can be made; a later call tries again.
    static std::shared_ptr<EXGPUCapabilities> mainScreenCapabilities();

    bool hasFloatTextures() const;  // "GL_ARB_texture_float"
    QSet<QString> extensionStrings() const;
    void setExtensionStrings(const QSet<QString>& strings);

private:
    mutable std::mutex mutex_;
    QSet<QString> extensionStrings_;
};

class EXGestalt {
public:
    // The largest video memory among the graphics devices, in MiB; 0 when none reports it.
    static uint64_t vramSizeMB();
    // Tests feed the byte counts that the devices report.
    static uint64_t vramSizeMBFromByteCounts(const std::vector<int64_t>& bytes);

    // The system versions of the desktop platform these questions were first asked on.  This
    // Linux build answers for the running kernel: every supported system is newer than all three.
    static bool isLeopardOrGreater();
    static bool isSnowLeopardOrGreater();
    static bool isLionOrGreater();
};
