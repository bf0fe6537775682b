/*
 * Routes the core's window requests through one process-wide pointer, which starts at a built-in
 * fallback so calls work before any windows exist.
 */
#include "Sources/MCInterface.h"

#include "platform/Log.h"

namespace {
class HeadlessWindows final : public MCSharedWindows {
public:
    void showInspector() override {}
    void closeInspector() override {}
    void updateSpeedEditorChannelView() override {}
    void closeSpeedEditor() override {}
    void showLibrary() override {}
    void closeLibrary() override {}
    // Without windows, the failure text still reaches the log.
    void showError(const QString& message, const QString& informative) override {
        plat::log("%s %s", qPrintable(message), qPrintable(informative));
    }
};

HeadlessWindows headless;
// Never null: install() turns null into the fallback, so shared() dereferences it unchecked.
MCSharedWindows* installed = &headless;
}  // namespace

MCSharedWindows& MCSharedWindows::shared() { return *installed; }

void MCSharedWindows::install(MCSharedWindows* windows) { installed = windows ? windows : &headless; }
