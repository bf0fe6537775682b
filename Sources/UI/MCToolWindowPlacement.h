// Where the shared tool windows (inspector, speed curve, effect library) go on the screen: beside
// the current document window, inside the screen's available area, never over the document's
// controls (the heads-up display with the play button and the time).  Where no side of the
// document window has room, the tool window goes over the picture, in the corner farthest from
// the display.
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
    QRect available;       // the screen's available area
    QList<QRect> others;   // other tool windows on the screen, avoided where there is room
};

// The frame of a tool window of `size`: 16 points off the preferred side of the document window
// (right: top 20 below the document's top; below and above: left edges aligned), else off the
// first other side with room, else over the picture in a corner away from the controls (the top
// right first), else in a corner of the screen away from them.
QRect mc_toolWindowFrame(const MCToolWindowPlace& place, QSize size, MCToolWindowSide preferred);

// The place of the document window on its screen; the other shared tool windows that are shown
// (not `tool`) are the ones to avoid.
MCToolWindowPlace mc_toolWindowPlace(const MCDocumentWindow* window, const QWidget* tool);

// Moves the tool window to its frame beside the document window when `always` (its first show)
// or when, as it stands, it covers the document window's controls or reaches beyond the
// screen's available area; elsewhere a window the user placed stays where it is.
void mc_placeToolWindow(QWidget* tool, const MCDocumentWindow* window, MCToolWindowSide preferred, bool always);
