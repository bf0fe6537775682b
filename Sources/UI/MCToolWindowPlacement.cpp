#include "Sources/UI/MCToolWindowPlacement.h"

#include "Sources/UI/MCApplicationWindows.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCEditorView2.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace {

constexpr int kGap = 16;        // between the document window and a tool window beside it
constexpr int kTopOffset = 20;  // a tool window on the right or left starts this far below the top
constexpr int kMargin = 8;      // between the picture's edges and a tool window over it

// The start of a span of `length` moved into [low, high] where it fits, else onto `low`.
int clampedStart(int start, int length, int low, int high) {
    return std::clamp(start, low, std::max(low, high + 1 - length));
}

// Where a tool window of `size` may stand beside the document window on `side`: its usual
// place first when `slide` is false, else the places along that side just past each other
// tool window.
QList<QRect> besideFrames(const MCToolWindowPlace& p, QSize size, MCToolWindowSide side, bool slide) {
    const QRect& d = p.document;
    const QRect& a = p.available;
    const bool vertical = side == MCToolWindowSide::Right || side == MCToolWindowSide::Left;
    QList<int> starts;  // along the side: the top (right, left) or the left edge (below, above)
    if (!slide) {
        starts << (vertical ? d.top() + kTopOffset : d.left());
    } else {
        for (const QRect& o : p.others)
            starts << (vertical ? QList<int>{o.bottom() + 1 + kGap, o.top() - kGap - size.height()}
                                : QList<int>{o.right() + 1 + kGap, o.left() - kGap - size.width()});
    }
    QList<QRect> frames;
    for (int start : std::as_const(starts)) {
        switch (side) {
        case MCToolWindowSide::Right:
            frames << QRect(QPoint(d.right() + 1 + kGap, clampedStart(start, size.height(), a.top(), a.bottom())), size);
            break;
        case MCToolWindowSide::Left:
            frames << QRect(QPoint(d.left() - kGap - size.width(), clampedStart(start, size.height(), a.top(), a.bottom())), size);
            break;
        case MCToolWindowSide::Below:
            frames << QRect(QPoint(clampedStart(start, size.width(), a.left(), a.right()), d.bottom() + 1 + kGap), size);
            break;
        case MCToolWindowSide::Above:
            frames << QRect(QPoint(clampedStart(start, size.width(), a.left(), a.right()), d.top() - kGap - size.height()), size);
            break;
        }
    }
    return frames;
}

// Where a tool window of `size` may stand over the picture, row by row from the top (away
// from the controls at the bottom): at its top edge, below each other tool window, at its
// bottom edge and above each other tool window; in each row at the right edge, the left edge
// and beside each other tool window.  Then the screen's corners, which may leave some of the
// picture free.  All on the screen's available area.
QList<QRect> overPictureFrames(const MCToolWindowPlace& p, QSize size) {
    const QRect& a = p.available;
    const QRect area = p.picture.isEmpty() ? p.document : p.picture;
    const QRect inner = area.adjusted(kMargin, kMargin, -kMargin, -kMargin);
    const int right = inner.right() + 1 - size.width(), bottom = inner.bottom() + 1 - size.height();
    // The edges always count (a window larger than the picture stands at its corners); the
    // places beside other windows only where they lie over the picture.
    auto within = [](int v, int low, int high) { return v >= low && v <= high; };
    QList<int> xs{right, inner.left()}, ys{inner.top()};
    for (const QRect& o : p.others) {
        for (int x : {o.left() - kMargin - size.width(), o.right() + 1 + kMargin})
            if (within(x, inner.left(), right)) xs << x;
        if (const int y = o.bottom() + 1 + kMargin; within(y, inner.top(), bottom)) ys << y;
    }
    ys << bottom;
    for (const QRect& o : p.others)
        if (const int y = o.top() - kMargin - size.height(); within(y, inner.top(), bottom)) ys << y;
    QList<QRect> frames;
    for (int y : std::as_const(ys))
        for (int x : std::as_const(xs)) {
            QRect r(QPoint(x, y), size);
            if (!a.isEmpty())
                r.moveTopLeft(QPoint(clampedStart(r.left(), size.width(), a.left(), a.right()),
                                     clampedStart(r.top(), size.height(), a.top(), a.bottom())));
            frames << r;
        }
    if (!a.isEmpty())
        for (QPoint at : {QPoint(a.right() + 1 - size.width(), a.top()), QPoint(a.left(), a.top()),
                          QPoint(a.right() + 1 - size.width(), a.bottom() + 1 - size.height()),
                          QPoint(a.left(), a.bottom() + 1 - size.height())})
            frames << QRect(QPoint(std::max(a.left(), at.x()), std::max(a.top(), at.y())), size);
    return frames;
}

bool meetsAny(const QRect& r, const QList<QRect>& others) {
    return std::any_of(others.begin(), others.end(), [&](const QRect& o) { return r.intersects(o); });
}

int overlapArea(const QRect& a, const QRect& b) {
    const QRect i = a.intersected(b);
    return i.isEmpty() ? 0 : i.width() * i.height();
}

// Whether a tool window at `r` leaves the controls, the bars and the other tool windows free.
bool coversNothing(const MCToolWindowPlace& p, const QRect& r) {
    return !r.intersects(p.keepClear) && !r.intersects(p.bars) && !meetsAny(r, p.others);
}

}  // namespace

QRect mc_toolWindowFrame(const MCToolWindowPlace& p, QSize size, MCToolWindowSide preferred) {
    const QRect& a = p.available;
    // Beside the document window: the usual place on the preferred side, then on the others,
    // then the places along each side past the other tool windows.
    QList<MCToolWindowSide> sides{preferred};
    for (MCToolWindowSide s : {MCToolWindowSide::Right, MCToolWindowSide::Below, MCToolWindowSide::Left, MCToolWindowSide::Above})
        if (s != preferred) sides << s;
    for (bool slide : {false, true})
        for (MCToolWindowSide side : sides)
            for (const QRect& r : besideFrames(p, size, side, slide))
                if ((a.isEmpty() || a.contains(r)) && !r.intersects(p.document) && coversNothing(p, r)) return r;

    // Over the picture, away from the controls, the bars and the other tool windows.
    const QList<QRect> frames = overPictureFrames(p, size);
    for (const QRect& r : frames)
        if (coversNothing(p, r)) return r;
    // A window too large to stay clear covers as little of the controls as it can, then as
    // little of the bars and the other tool windows (the picture's top before the controls).
    auto cost = [&](const QRect& r) {
        int covered = overlapArea(r, p.bars);
        for (const QRect& o : p.others) covered += overlapArea(r, o);
        return std::pair(overlapArea(r, p.keepClear), covered);
    };
    return *std::min_element(frames.begin(), frames.end(), [&](const QRect& x, const QRect& y) { return cost(x) < cost(y); });
}

MCToolWindowPlace mc_toolWindowPlace(const MCDocumentWindow* window, const QWidget* tool) {
    MCToolWindowPlace p;
    if (!window) return p;
    p.document = window->frameGeometry();
    if (const MCEditorView2* canvas = window->canvas()) {
        p.picture = QRect(canvas->mapToGlobal(QPoint(0, 0)), canvas->size());
        if (const QWidget* hud = canvas->hudView(); hud && hud->isVisible())
            p.keepClear = QRect(hud->mapToGlobal(QPoint(0, 0)), hud->size());
        // The title, menu bar and tool bar: everything of the window above the picture.
        if (p.picture.top() > p.document.top())
            p.bars = QRect(p.document.left(), p.document.top(), p.document.width(), p.picture.top() - p.document.top());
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
    const bool misplaced = !coversNothing(p, frame) || (!p.available.isEmpty() && !p.available.contains(frame));
    if (always || misplaced) tool->move(mc_toolWindowFrame(p, frame.size(), preferred).topLeft());
}

void mc_placeToolWindows(const MCDocumentWindow* window) {
    static constexpr std::pair<MCSharedWindowsUI::Kind, MCToolWindowSide> kTools[] = {
        {MCSharedWindowsUI::Inspector, MCToolWindowSide::Right},
        {MCSharedWindowsUI::SpeedEditor, MCToolWindowSide::Below},
        {MCSharedWindowsUI::Library, MCToolWindowSide::Below},
    };
    for (const auto& [kind, side] : kTools)
        if (QWidget* tool = MCSharedWindowsUI::instance().window(kind); tool && tool->isVisible())
            mc_placeToolWindow(tool, window, side, false);
}
