// ui_bench's pictures of what the document window and its tool windows show after edits: the
// composed picture right after an anchor is switched off in the inspector, the tool windows
// around a document window as large as the screen lets it be (as one sized for a 1080p movie),
// with the speed curve too and after the window turns to portrait,
// a key made by a click in the speed-curve window with its read-out, and the File menu of a
// document that was never saved.
#pragma once

#include "Sources/MCApplicationController.h"
#include "Sources/MCDocument.h"
#include "Sources/MCComposition.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/UI/MCApplicationWindows.h"
#include "Sources/UI/MCChannelView.h"
#include "Sources/UI/MCCompositionLibraryController.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCEditorView2.h"
#include "Sources/UI/MCInspectorController.h"
#include "Sources/UI/MCSpeedEditorController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <functional>

namespace placement_bench {

inline void sendMouse(QWidget* w, QEvent::Type type, QPointF p, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, p, w->mapToGlobal(p), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// The screen as one picture: the document window and its shown tool windows over a grey desk.
inline void saveScreen(MCDocumentWindow* window, const std::function<void(QWidget*, const char*)>& save, const char* name) {
    const QRect available = window->screen()->availableGeometry();
    QImage screen(available.size(), QImage::Format_RGB32);
    screen.fill(QColor(40, 40, 40));
    {
        QPainter painter(&screen);
        QList<QWidget*> shown{window};
        for (int kind = 0; kind < MCSharedWindowsUI::KindCount; ++kind)
            if (QWidget* w = MCSharedWindowsUI::instance().window(MCSharedWindowsUI::Kind(kind)); w && w->isVisible()) shown << w;
        for (QWidget* w : shown) painter.drawPixmap(w->geometry().topLeft() - available.topLeft(), w->grab());
    }
    QLabel picture;
    picture.setPixmap(QPixmap::fromImage(screen));
    picture.resize(screen.size());
    save(&picture, name);
}

// `document` (shown in `window`) has an effect and probes and was never saved.
inline void shots(MCDocument* document, MCDocumentWindow* window, const std::function<void(QWidget*, const char*)>& save) {
    auto& controller = MCApplicationController::sharedAppController();
    controller.setCurrentDocument(document);
    auto& inspector = MCInspectorController::sharedInspectorController();
    auto& library = MCCompositionLibraryController::sharedLibraryController();

    // An effect between two probes of the first frame, then one of its anchors switched off in
    // the inspector: the picture follows at once.  Both are taken away again afterwards.
    document->setMode(MCComposeMode);
    document->setTime();
    MCMovieTracker* tracker = document->tracker();
    const size_t probesBefore = tracker->probes().size();
    const QSizeF size = document->sourceSize();
    for (double x : {0.3, 0.7})
        tracker->addProbe(MCPoint{float(x * size.width()), float(0.5 * size.height())}, document->snappedInputTime());
    std::shared_ptr<MCComposition> effect = document->createCompositionWithTypeName(QStringLiteral("Color"));
    inspector.showWindow();
    auto* anchors = inspector.control<QListWidget>(QStringLiteral("effectAnchors"));
    if (effect && anchors && anchors->count() >= 2) {
        for (int i = 0; i < anchors->count() - 2; ++i) anchors->item(i)->setCheckState(Qt::Unchecked);
        save(window, "window-compose-two-anchors.png");
        anchors->item(anchors->count() - 1)->setCheckState(Qt::Unchecked);
        save(window, "window-compose-anchor-off.png");
    }
    if (effect) document->removeComposition(effect);
    while (tracker->probes().size() > probesBefore) tracker->removeObjectFromProbesAtIndex(tracker->probes().size() - 1);
    document->setTime(3.0);

    // The document window as large as the screen lets it be, the inspector and the library shown:
    // the screen as one picture.
    const QRect before = window->geometry();
    const QRect available = window->screen()->availableGeometry();
    window->setGeometry(available);
    library.close();
    inspector.close();
    QApplication::processEvents();
    inspector.showWindow();  // also shows the library in compose mode
    library.showWindow();
    save(window, "window-filling-the-screen.png");  // lets the windows settle
    saveScreen(window, save, "tool-windows-around-a-large-window.png");
    // With the speed curve too, then turned to portrait: the tool windows move off the
    // display and the bars as the window changes shape.
    auto& speedEditor = MCSpeedEditorController::sharedSpeedEditorController();
    speedEditor.showWindow();
    save(window, "window-filling-the-screen-speed.png");
    saveScreen(window, save, "tool-windows-with-the-speed-curve.png");
    document->setRotation(1);
    window->setWindowSizeFromContent();
    save(window, "window-rotated.png");
    saveScreen(window, save, "tool-windows-after-rotate.png");
    document->setRotation(0);
    window->setWindowSizeFromContent();
    speedEditor.close();
    inspector.close();
    library.close();
    window->setGeometry(before);

    // The speed-curve window: a click with the add tool makes a key on the grid (at half speed,
    // not ÷1.98), the read-out on its plate, the add tool standing out.
    auto& speed = MCSpeedEditorController::sharedSpeedEditorController();
    speed.showWindow();
    speed.window()->resize(720, 320);
    QApplication::processEvents();
    MCChannelView* v = speed.channelView();
    if (QAbstractButton* add = speed.toolButton(EXChannelView::AddMode)) add->click();
    const double d = ex_time_value_to_seconds(document->inputDuration());
    const QPointF p = v->widgetPointFromView({v->xForTime(0.42 * d), v->yForValue(-0.987)});
    sendMouse(v, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    save(speed.window(), "speed-editor-clicked-key.png");
    sendMouse(v, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    // The key goes again: the curve's own pictures follow.
    const std::vector<EXTimePtr> made = v->selectedKeys();
    document->speedWarper()->logSpeedChannel()->removeValuesForKeyframes(made);
    if (QAbstractButton* select = speed.toolButton(EXChannelView::SelectMode)) select->click();
    speed.close();

    // The File menu of the document, never saved: nothing to revert to.
    window->validateActions();
    if (QMenu* file = window->menuBar()->actions().isEmpty() ? nullptr : window->menuBar()->actions()[0]->menu()) {
        file->popup(window->mapToGlobal(QPoint(10, 30)));
        save(file, "file-menu-never-saved.png");
        file->hide();
    }
    document->setMode(MCTrackMode);
}

}  // namespace placement_bench
