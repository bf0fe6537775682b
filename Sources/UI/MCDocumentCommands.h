// The document's menu commands that only edit its state (picture turns and mirrors, probe key
// frames, probe removal) and the test of whether a command can run now (the document's own
// validation, plus the commands of the window).  The window's menus, tool bar and keys route
// through these.
#pragma once

#include <QString>

class MCDocument;

// Whether the command named by its action name ("rotateLeft:", "trackProbes:", ...) can run on
// the document now.  Unknown names can always run.
bool mc_validateCommand(const MCDocument* document, const QString& action);

void mc_rotateLeft(MCDocument* document);    // a quarter turn counter-clockwise
void mc_rotateRight(MCDocument* document);   // a quarter turn clockwise
void mc_flipHorizontally(MCDocument* document);  // left to right as seen on screen
void mc_flipVertically(MCDocument* document);    // top to bottom as seen on screen
// Every selected probe gets (or loses) a reference at the current frame.
void mc_createKeyframe(MCDocument* document);
void mc_removeKeyframe(MCDocument* document);
void mc_removeSelectedProbe(MCDocument* document);
