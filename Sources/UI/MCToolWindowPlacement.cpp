#include "Sources/UI/MCToolWindowPlacement.h"

#include "Sources/UI/MCApplicationWindows.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCEditorView2.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace {

constexpr int kGap = 16;        // between the document window and a tool window beside it
constexpr int kTopOffset = 20;  // a tool window on the right or left starts this far below the top
constexpr int kMargin = 8;      // between the picture's edges and a tool window over it

// The start of a span of `length` moved into [low, high] where it fits, else onto `low`.
int clampedStart(int start, int length, int low, int high) {
    return std::clamp(start, low, std::max(low, high + 1 - length));
}

QRect besideFrame(const MCToolWindowPlace& p, QSize size, MCToolWindowSide side) {
    const QRect& d = p.document;
    const QRect& a = p.available;
    switch (side) {
    case MCToolWindowSide::Right:
        return QRect(QPoint(d.right() + 1 + kGap, clampedStart(d.top() + kTopOffset, size.height(), a.top(), a.bottom())), size);
    case MCToolWindowSide::Left:
        return QRect(QPoint(d.left() - kGap - size.width(), clampedStart(d.top() + kTopOffset, size.height(), a.top(), a.bottom())),
                     size);
    case MCToolWindowSide::Below:
        return QRect(QPoint(clampedStart(d.left(), size.width(), a.left(), a.right()), d.bottom() + 1 + kGap), size);
    case MCToolWindowSide::Above:
        return QRect(QPoint(clampedStart(d.left(), size.width(), a.left(), a.right()), d.top() - kGap - size.height()), size);
    }
    return QRect(d.topLeft(), size);
}

bool meetsAny(const QRect& r, const QList<QRect>& others) {
    return std::any_of(others.begin(), others.end(), [&](const QRect& o) { return r.intersects(o); });
}

int overlapArea(const QRect& a, const QRect& b) {
    const QRect i = a.intersected(b);
    return i.isEmpty() ? 0 : i.width() * i.height();
}

}  // namespace

QRect mc_toolWindowFrame(const MCToolWindowPlace& p, QSize size, MCToolWindowSide preferred) {
    const QRect& a = p.available;
    // Beside the document window: the preferred side, then the others, first where no other
    // tool window stands, then anywhere with room.
    QList<MCToolWindowSide> sides{preferred};
    for (MCToolWindowSide s : {MCToolWindowSide::Right, MCToolWindowSide::Below, MCToolWindowSide::Left, MCToolWindowSide::Above})
        if (s != preferred) sides << s;
    for (bool avoidOthers : {true, false})
        for (MCToolWindowSide side : sides) {
            const QRect r = besideFrame(p, size, side);
            if ((a.isEmpty() || a.contains(r)) && !r.intersects(p.document) && !(avoidOthers && meetsAny(r, p.others)))
                return r;
        }

    // Over the picture, in a corner away from the controls (which sit at the bottom).
    const QRect area = p.picture.isEmpty() ? p.document : p.picture;
    const QRect inner = area.adjusted(kMargin, kMargin, -kMargin, -kMargin);
    QList<QRect> corners;
    for (QPoint at : {QPoint(inner.right() + 1 - size.width(), inner.top()), QPoint(inner.left(), inner.top()),
                      QPoint(inner.right() + 1 - size.width(), inner.bottom() + 1 - size.height()),
                      QPoint(inner.left(), inner.bottom() + 1 - size.height())}) {
        QRect r(at, size);
        if (!a.isEmpty())
            r.moveTopLeft(QPoint(clampedStart(r.left(), size.width(), a.left(), a.right()),
                                 clampedStart(r.top(), size.height(), a.top(), a.bottom())));
        corners << r;
    }
    // Then the screen's corners, which may leave some of the picture free.
    if (!a.isEmpty())
        for (QPoint at : {QPoint(a.right() + 1 - size.width(), a.top()), QPoint(a.left(), a.top()),
                          QPoint(a.right() + 1 - size.width(), a.bottom() + 1 - size.height()),
                          QPoint(a.left(), a.bottom() + 1 - size.height())})
            corners << QRect(QPoint(std::max(a.left(), at.x()), std::max(a.top(), at.y())), size);
    for (bool avoidOthers : {true, false})
        for (const QRect& r : corners)
            if (!r.intersects(p.keepClear) && !(avoidOthers && meetsAny(r, p.others))) return r;
    // A window too large to stay clear covers as little of the controls as it can.
    return *std::min_element(corners.begin(), corners.end(), [&](const QRect& x, const QRect& y) {
        return overlapArea(x, p.keepClear) < overlapArea(y, p.keepClear);
    });
}

MCToolWindowPlace mc_toolWindowPlace(const MCDocumentWindow* window, const QWidget* tool) {
    MCToolWindowPlace p;
    if (!window) return p;
    p.document = window->frameGeometry();
    if (const MCEditorView2* canvas = window->canvas()) {
        p.picture = QRect(canvas->mapToGlobal(QPoint(0, 0)), canvas->size());
        if (const QWidget* hud = canvas->hudView()) p.keepClear = QRect(hud->mapToGlobal(QPoint(0, 0)), hud->size());
    }
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen) p.available = screen->availableGeometry();
    auto& shared = MCSharedWindowsUI::instance();
    for (int kind = 0; kind < MCSharedWindowsUI::KindCount; ++kind) {
        const QWidget* other = shared.window(MCSharedWindowsUI::Kind(kind));
        if (other && other != tool && other->isVisible()) p.others << other->frameGeometry();
    }
    return p;
}

void mc_placeToolWindow(QWidget* tool, const MCDocumentWindow* window, MCToolWindowSide preferred, bool always) {
    if (!tool || !window) return;
    const MCToolWindowPlace p = mc_toolWindowPlace(window, tool);
    const QRect frame = tool->frameGeometry();
    const bool misplaced = (!p.keepClear.isEmpty() && frame.intersects(p.keepClear)) ||
                           (!p.available.isEmpty() && !p.available.contains(frame));
    if (always || misplaced) tool->move(mc_toolWindowFrame(p, frame.size(), preferred).topLeft());
}
