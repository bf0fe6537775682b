#include "Sources/UI/MCToolWindowPlacement.h"

#include "Sources/UI/MCApplicationWindows.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCEditorView2.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

namespace {

constexpr int kGap = 16;        // between the document window and a tool window beside it
constexpr int kTopOffset = 20;  // a tool window on the right or left starts this far below the top
constexpr int kMargin = 8;      // between the picture's edges and a tool window over it
constexpr int kShrinkStep = 8;  // a tool window without room shrinks in steps of this
constexpr int kJointSteps = 8;  // tool windows placed together are capped in this many steps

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

// The sides to try, the preferred one first.
QList<MCToolWindowSide> sidesFrom(MCToolWindowSide preferred) {
    QList<MCToolWindowSide> sides{preferred};
    for (MCToolWindowSide s : {MCToolWindowSide::Right, MCToolWindowSide::Below, MCToolWindowSide::Left, MCToolWindowSide::Above})
        if (s != preferred) sides << s;
    return sides;
}

// The frames of `size` beside the document window, on the screen and off the document window,
// in the order they are tried: the usual place on the preferred side, then on the others, then
// the places along each side past the other tool windows.
QList<QRect> besideDocumentFrames(const MCToolWindowPlace& p, QSize size, MCToolWindowSide preferred) {
    QList<QRect> frames;
    const QList<MCToolWindowSide> sides = sidesFrom(preferred);
    for (bool slide : {false, true})
        for (MCToolWindowSide side : sides)
            for (const QRect& r : besideFrames(p, size, side, slide))
                if ((p.available.isEmpty() || p.available.contains(r)) && !r.intersects(p.document)) frames << r;
    return frames;
}

// The first frame of `size` that covers nothing: beside the document window, else over the
// picture.
std::optional<QRect> clearFrame(const MCToolWindowPlace& p, QSize size, MCToolWindowSide preferred) {
    for (const QRect& r : besideDocumentFrames(p, size, preferred))
        if (coversNothing(p, r)) return r;
    for (const QRect& r : overPictureFrames(p, size))
        if (coversNothing(p, r)) return r;
    return std::nullopt;
}

// `size` as the window takes it: less tall than `full`, it is wider by its scroll bar.
QSize shorter(QSize size, QSize full, int scrollBar) {
    return QSize(size.width() + (size.height() < full.height() ? scrollBar : 0), size.height());
}

// The window's minimum size, no larger than `bound` (`bound` itself without a minimum).
QSize leastSize(const MCToolWindowSizes& t, QSize bound) { return t.minimum.isValid() ? t.minimum.boundedTo(bound) : bound; }

// The sizes from `from` down to the window's minimum, in steps of kShrinkStep points, the
// largest first, as the window takes them.
QList<QSize> sizesFrom(QSize from, const MCToolWindowSizes& t) {
    const QSize least = leastSize(t, from);
    auto steps = [](int high, int low) {
        QList<int> v;
        for (int x = high; x > low; x -= kShrinkStep) v << x;
        v << low;
        return v;
    };
    QList<QSize> sizes;
    for (int h : steps(from.height(), least.height()))
        for (int w : steps(from.width(), least.width())) sizes << QSize(w, h);
    std::stable_sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() * a.height() > b.width() * b.height(); });
    for (QSize& s : sizes) s = shorter(s, t.wanted, t.scrollBar);
    return sizes;
}

// The frame of the largest size from `from` down that has a place covering nothing.
std::optional<QRect> fittedFrame(const MCToolWindowPlace& p, const MCToolWindowSizes& t, MCToolWindowSide preferred, QSize from) {
    for (QSize s : sizesFrom(from, t))
        if (const std::optional<QRect> r = clearFrame(p, s, preferred)) return r;
    return std::nullopt;
}

// Where a window that fits nowhere at its minimum size covers the least of the controls, then
// of the bars, then of the other tool windows (the picture's top before the controls).
QRect leastCoveringFrame(const MCToolWindowPlace& p, const MCToolWindowSizes& t, MCToolWindowSide preferred) {
    const QSize s = sizesFrom(t.wanted, t).constLast();
    const QList<QRect> frames = overPictureFrames(p, s) + besideDocumentFrames(p, s, preferred);
    auto cost = [&](const QRect& r) {
        int covered = 0;
        for (const QRect& o : p.others) covered += overlapArea(r, o);
        return std::tuple(overlapArea(r, p.keepClear), overlapArea(r, p.bars), covered);
    };
    return *std::min_element(frames.begin(), frames.end(), [&](const QRect& x, const QRect& y) { return cost(x) < cost(y); });
}

}  // namespace

QRect mc_toolWindowFrame(const MCToolWindowPlace& p, const MCToolWindowSizes& sizes, MCToolWindowSide preferred) {
    if (const std::optional<QRect> r = fittedFrame(p, sizes, preferred, sizes.wanted)) return *r;
    return leastCoveringFrame(p, sizes, preferred);
}

QList<QRect> mc_toolWindowFrames(const MCToolWindowPlace& p, const QList<std::pair<MCToolWindowSizes, MCToolWindowSide>>& tools) {
    // Each window may first take its whole size, then at most 7/8 of the way from its minimum
    // to its whole size, 6/8 and so on: the first windows leave room for the later ones.
    for (int part = kJointSteps; part >= 0; --part) {
        MCToolWindowPlace q = p;
        QList<QRect> frames;
        for (const auto& [t, side] : tools) {
            const QSize least = leastSize(t, t.wanted);
            const QSize from = least + (t.wanted - least) * part / kJointSteps;
            const std::optional<QRect> r = fittedFrame(q, t, side, from);
            if (!r) break;
            frames << *r;
            q.others << *r;
        }
        if (frames.size() == tools.size()) return frames;
    }
    return {};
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

namespace {

// What the placement last sized a tool window to, and the size the window had before.
constexpr char kPlacedSize[] = "mcToolWindowPlacedSize";
constexpr char kWantedSize[] = "mcToolWindowWantedSize";

// The shared tool windows, in the order they are placed, with their preferred sides.
constexpr std::pair<MCSharedWindowsUI::Kind, MCToolWindowSide> kTools[] = {
    {MCSharedWindowsUI::Inspector, MCToolWindowSide::Right},
    {MCSharedWindowsUI::SpeedEditor, MCToolWindowSide::Below},
    {MCSharedWindowsUI::Library, MCToolWindowSide::Below},
};

// The title bar and borders around the tool window.
QSize decoration(const QWidget* tool) { return tool->frameGeometry().size() - tool->size(); }

MCToolWindowSizes frameSizes(const QWidget* tool) {
    const QSize d = decoration(tool);
    return {mc_toolWindowWantedSize(tool) + d, mc_toolWindowMinimumSize(tool) + d, tool->property(kToolWindowScrollBar).toInt()};
}

// Moves the tool window to `frame` and sizes it so, remembering the size it wants.
void setFrame(QWidget* tool, const QRect& frame) {
    const QSize wanted = mc_toolWindowWantedSize(tool);
    const QSize size = frame.size() - decoration(tool);
    if (size != tool->size()) {
        tool->resize(size);
        tool->setProperty(kWantedSize, wanted);
        tool->setProperty(kPlacedSize, tool->size());
    }
    tool->move(frame.topLeft());
}

}  // namespace

QSize mc_toolWindowWantedSize(const QWidget* tool) {
    // A window still at the size the placement gave it wants the size it had before; one sized
    // since (by its user or its content) wants that size.
    if (tool->property(kPlacedSize).toSize() == tool->size()) return tool->property(kWantedSize).toSize();
    return tool->size();
}

QSize mc_toolWindowMinimumSize(const QWidget* tool) {
    return tool->minimumSize().expandedTo(tool->minimumSizeHint()).boundedTo(tool->maximumSize());
}

void mc_placeToolWindow(QWidget* tool, const MCDocumentWindow* window, MCToolWindowSide preferred, bool always) {
    if (!tool || !window) return;
    const MCToolWindowPlace p = mc_toolWindowPlace(window, tool);
    const QRect frame = tool->frameGeometry();
    const MCToolWindowSizes sizes = frameSizes(tool);
    const bool misplaced = !coversNothing(p, frame) || (!p.available.isEmpty() && !p.available.contains(frame));
    if (!always && !misplaced) {
        // Made smaller for want of room: its whole size again once that has a free place.
        if (sizes.wanted != frame.size())
            if (const std::optional<QRect> r = clearFrame(p, sizes.wanted, preferred)) setFrame(tool, *r);
        return;
    }
    if (const std::optional<QRect> r = fittedFrame(p, sizes, preferred, sizes.wanted)) {
        setFrame(tool, *r);
        return;
    }
    // The other tool windows leave it no room even at its minimum size: all of them are placed
    // again together, made smaller where that lets each have a free place.
    QList<QWidget*> tools;
    QList<std::pair<MCToolWindowSizes, MCToolWindowSide>> together;
    MCToolWindowPlace alone = p;
    alone.others.clear();  // the shown shared tool windows, all placed again
    for (const auto& [kind, side] : kTools) {
        QWidget* w = MCSharedWindowsUI::instance().window(kind);
        if (w && (w == tool || w->isVisible())) {
            tools << w;
            together << std::pair(frameSizes(w), w == tool ? preferred : side);
        }
    }
    if (!tools.contains(tool)) {  // not one of the shared tool windows
        tools << tool;
        together << std::pair(sizes, preferred);
    }
    if (const QList<QRect> frames = mc_toolWindowFrames(alone, together); !frames.isEmpty()) {
        for (int i = 0; i < tools.size(); ++i) setFrame(tools[i], frames[i]);
        return;
    }
    setFrame(tool, mc_toolWindowFrame(p, sizes, preferred));
}

void mc_placeToolWindows(const MCDocumentWindow* window) {
    for (const auto& [kind, side] : kTools)
        if (QWidget* tool = MCSharedWindowsUI::instance().window(kind); tool && tool->isVisible())
            mc_placeToolWindow(tool, window, side, false);
}
