// ui_bench's pictures of the windows a newcomer meets besides the editing: the selection masks
// with their mask view, the help window, the message for an address that cannot be opened, the
// debug menu's log filters, the capture window (no camera, recording from FFmpeg's virtual
// input) with the question after a recording, and the example document.
#pragma once

#include "Ostrel/Views/EXLogFilterWindowController.h"
#include "Sources/MCCaptureController.h"
#include "Sources/MCDocument.h"
#include "Sources/MCExampleMaker.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/UI/MCApplicationWindows.h"
#include "Sources/UI/MCCaptureWindow.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCEditorView2.h"
#include "Sources/UI/MCHelpWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <functional>

namespace windows_bench {

inline void settleFor(int ms, const std::function<bool()>& done = {}) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms && !(done && done())) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// `document` has a movie and a selected probe; `empty` is a document without a movie.
inline void shots(MCDocument* document, MCDocument* empty, const std::function<void(QWidget*, const char*)>& save) {
    // The selection masks on the picture, the mask view beside the selected probe.
    MCDocumentWindow* window = mc_windowForDocument(document);
    document->setMode(MCTrackMode);
    document->setCropped(false);
    window->canvas()->hideHelpMessage();
    if (QAction* masks = window->action(QStringLiteral("toggleEditingMask:"))) {
        masks->trigger();
        window->canvas()->hideHelpMessage();
        save(window, "window-track-masks.png");
        masks->trigger();
    }

    // The help window on the user guide and on the quick reference; a web address that the
    // desktop does not open.
    mc_showManual();
    save(&MCHelpWindow::shared(), "help-user-guide.png");
    mc_showHelp();
    save(&MCHelpWindow::shared(), "help-quick-reference.png");
    mc_setUrlOpener([](const QUrl&) { return false; });
    emit MCHelpWindow::shared().browser()->anchorClicked(QUrl(QStringLiteral("https://example.org/tarvix/faq")));
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == QStringLiteral("urlNotOpenedAlert") && box->isVisible()) {
            save(box, "url-not-opened.png");
            box->close();
        }
    mc_setUrlOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); });
    MCHelpWindow::shared().close();

    // The debug menu, and its log filters.
    MCDocumentWindow* emptyWindow = mc_windowForDocument(empty);
    if (auto* debug = emptyWindow->findChild<QMenu*>(QStringLiteral("debugMenu"))) {
        debug->popup(emptyWindow->mapToGlobal(QPoint(40, 30)));
        save(debug, "debug-menu.png");
        debug->hide();
    }
    EXLogFilterWindowController::shared()->showWindow();
    save(EXLogFilterWindowController::shared()->window(), "log-filters.png");
    EXLogFilterWindowController::shared()->window()->close();

    // The capture window without a camera, while recording, and the question afterwards.
    VellicapController* controller = VellicapController::sharedController();
    const std::string device = controller->device();
    const QTemporaryDir noCamera;  // nothing stands at the device's path
    controller->setDevice(noCamera.filePath(QStringLiteral("video0")).toStdString());
    {
        // Named by the environment setting, as a user names a camera (the window says so).
        const QByteArray variable = qgetenv(VellicapController::kDeviceVariable);
        qputenv(VellicapController::kDeviceVariable, QByteArray::fromStdString(controller->device()));
        MCCaptureWindow missing(controller, [](std::atomic<bool>&) {});
        missing.show();
        save(&missing, "capture-no-camera.png");
        if (variable.isEmpty()) qunsetenv(VellicapController::kDeviceVariable);
        else qputenv(VellicapController::kDeviceVariable, variable);
    }
    controller->setDevice("lavfi:testsrc2=size=320x240:rate=25:d=2,format=yuyv422,realtime");
    bool recordingShot = false;
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [&] {
        MCCaptureWindow* w = MCCaptureWindow::current();
        if (!w || !w->isVisible()) return;
        if (w->recordButton()->isEnabled() && !w->isRecording()) w->recordButton()->click();
        else if (!recordingShot && w->statusLabel()->text().contains(QStringLiteral("1 s"))) {
            recordingShot = true;
            save(w, "capture-recording.png");
        }
    });
    poll->start(20);
    emptyWindow->captureVideo();
    poll->deleteLater();
    if (QMessageBox* sheet = emptyWindow->captureDoneSheet()) {
        save(sheet, "capture-done-sheet.png");
        sheet->button(QMessageBox::Cancel)->click();
        std::remove(controller->moviePath().c_str());  // declined: the bench keeps nothing
    } else {
        std::fprintf(stderr, "ui_bench: the capture recorded nothing: %s\n", controller->lastError().c_str());
    }
    controller->setDevice(device);

    // The example document, made on first use.
    if (mc_openExample(mc_exampleNames().first())) {
        auto& documents = MCApplicationController::sharedAppController().documentController().documents();
        MCDocumentWindow* example = mc_windowForDocument(documents.back());
        settleFor(3000, [&] { return documents.back()->hasMovie(); });
        documents.back()->setOutputTime(ex_time_value_make(600, 30 * 24));
        example->canvas()->hideHelpMessage();
        save(example, "example-compose.png");
        documents.back()->selectComposition(nullptr);
        documents.back()->setMode(MCTrackMode);
        example->canvas()->hideHelpMessage();
        save(example, "example-track.png");
    }
}

}  // namespace windows_bench
