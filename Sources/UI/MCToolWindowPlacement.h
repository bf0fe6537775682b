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

// The frame of a tool window of `size` that covers neither the controls, the bars nor another
// tool window: 16 points off the preferred side of the document window (right: top 20 below
// the document's top; below and above: left edges aligned), else off the first other side with
// room, else further along a side past the other tool windows, else over the picture (its top
// corners first, the top right first, then the places beside the other tool windows), else in
// a corner of the screen.  A window too large for any of these goes where it covers the least
// of the controls, then the least of the bars and the other tool windows.
QRect mc_toolWindowFrame(const MCToolWindowPlace& place, QSize size, MCToolWindowSide preferred);

// The place of the document window on its screen; the other shared tool windows that are shown
// (not `tool`) are the ones to avoid.
MCToolWindowPlace mc_toolWindowPlace(const MCDocumentWindow* window, const QWidget* tool);

// Moves the tool window to its frame beside the document window when `always` (its first show)
// or when, as it stands, it covers the document window's controls or bars or another tool
// window, or reaches beyond the screen's available area; elsewhere a window the user placed
// stays where it is.
void mc_placeToolWindow(QWidget* tool, const MCDocumentWindow* window, MCToolWindowSide preferred, bool always);

// Places every shown tool window for `window` as mc_placeToolWindow does (not `always`), each
// with its own preferred side: the inspector right, the speed curve and the library below.
void mc_placeToolWindows(const MCDocumentWindow* window);
