// Where the shared tool windows (inspector, speed curve, effect library) go on the screen: beside
// the current document window, inside the screen's available area, never over the document's
// controls (the heads-up display with the play button and the time), its menu bar and tool
// bar, or another tool window.  Where no side of the document window has room, the tool window
// goes over the picture, at its top away from the display.  They are placed when they are
// shown and again whenever the document window appears, moves or changes shape.
//
// Rectangles are in screen coordinates, y down, as Qt's frame geometry.  Main thread only.
#pragma once

#include <QList>
#include <QRect>

#include <utility>

class MCDocumentWindow;
class QWidget;

enum class MCToolWindowSide { Right, Below, Left, Above };

struct MCToolWindowPlace {
    QRect document;        // the document window's frame
    QRect picture;         // the canvas
    QRect keepClear;       // the document's controls
    QRect bars;            // the document window's title, menu bar and tool bar
    QRect available;       // the screen's available area
    QList<QRect> others;   // other tool windows on the screen, avoided where there is room
};

// The sizes of a tool window's frame: the one it has where there is room, and the least it
// is made where there is none (invalid: `wanted`), at which its controls still show whole.
// Less tall than `wanted`, it is `scrollBar` points wider (its content scrolls).
struct MCToolWindowSizes {
    MCToolWindowSizes(QSize wanted, QSize minimum = {}, int scrollBar = 0) : wanted(wanted), minimum(minimum), scrollBar(scrollBar) {}
    QSize wanted;
    QSize minimum;
    int scrollBar = 0;
};

// The frame of a tool window that covers neither the controls, the bars nor another tool
// window: 16 points off the preferred side of the document window (right: top 20 below the
// document's top; below and above: left edges aligned), else off the first other side with
// room, else further along a side past the other tool windows, else over the picture (its top
// corners first, the top right first, then the places beside the other tool windows), else in
// a corner of the screen.  A window too large for any of these is made smaller, down to its
// minimum in steps of 8 points, the largest size with such a place first.  Too large even at
// its minimum, it goes where it covers the least of the controls, then the least of the bars,
// then the least of the other tool windows.
QRect mc_toolWindowFrame(const MCToolWindowPlace& place, const MCToolWindowSizes& sizes, MCToolWindowSide preferred);

// The frames of several tool windows placed together, in order, each as mc_toolWindowFrame
// places it, clear of the ones before: where that leaves a later one no room, the earlier ones
// are capped nearer their minimum sizes (in eighths of the way), so that every window has a
// free place.  Empty when even their minimum sizes leave one without.
QList<QRect> mc_toolWindowFrames(const MCToolWindowPlace& place, const QList<std::pair<MCToolWindowSizes, MCToolWindowSide>>& tools);

// A tool window's property: the width (an int) its scroll bar adds when it is less tall than
// its content; without it the window is only made narrower or shorter.
inline constexpr char kToolWindowScrollBar[] = "mcToolWindowScrollBar";

// The size a tool window has where there is room: its size, or the one it had before the
// placement made it smaller (until it is sized again).
QSize mc_toolWindowWantedSize(const QWidget* tool);
// The smallest size the placement makes it: its minimum size, and its layout's.
QSize mc_toolWindowMinimumSize(const QWidget* tool);

// The place of the document window on its screen; the other shared tool windows that are shown
// (not `tool`) are the ones to avoid.
MCToolWindowPlace mc_toolWindowPlace(const MCDocumentWindow* window, const QWidget* tool);

// Moves the tool window to its frame beside the document window when `always` (its first show)
// or when, as it stands, it covers the document window's controls or bars or another tool
// window, or reaches beyond the screen's available area, and sizes it as that frame is (where
// the other tool windows leave it no room even at its minimum size, all the shown ones are
// placed again together, as mc_toolWindowFrames does); elsewhere a window the user placed
// stays where it is, and one made smaller takes its wanted size again where that has a free
// place.
void mc_placeToolWindow(QWidget* tool, const MCDocumentWindow* window, MCToolWindowSide preferred, bool always);

// Places every shown tool window for `window` as mc_placeToolWindow does (not `always`), each
// with its own preferred side: the inspector right, the speed curve and the library below.
void mc_placeToolWindows(const MCDocumentWindow* window);
