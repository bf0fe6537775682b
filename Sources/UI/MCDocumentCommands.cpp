/*
 * Answers whether a menu command can run and carries out the small edits that need nothing but the
 * document. The check settles the window's own rules first (a movie loaded, no long operation
 * running, a selection present) and leaves other names to the document's validation. The edits
 * pass straight to the document, except probe removal, which works through the tracker and then
 * names the undo step and reports the change.
 */
#include "Sources/UI/MCDocumentCommands.h"

#include "Sources/MCComposition.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieTracker.h"
#include "platform/UndoManager.h"

#include <QObject>

namespace {
bool hasSelectedProbe(const MCDocument* d) { return d->tracker()->selectedProbeCount() > 0; }
}  // namespace

bool mc_validateCommand(const MCDocument* d, const QString& action) {
    if (!d) return false;
    const bool idle = !d->isRunningLongOperation();
    const bool movie = d->hasMovie();
    static const QStringList needMovie = {QStringLiteral("toggleCrop:"), QStringLiteral("play:"),
                                          QStringLiteral("createComposition:"), QStringLiteral("toggleStabilized:"),
                                          QStringLiteral("zoomIn:"), QStringLiteral("zoomOut:"), QStringLiteral("zoomToFit:")};
    if (needMovie.contains(action)) return movie && idle;
    if (action == QLatin1String("openMovie:")) return !movie && idle;
    if (action == QLatin1String("toggleEditingMask:")) return movie && idle && d->isInTrackMode();
    if (action == QLatin1String("createKeyframe:") || action == QLatin1String("removeKeyframe:"))
        return idle && d->validateCommand(action);
    if (action == QLatin1String("delete:"))
        return idle && ((d->isInTrackMode() && hasSelectedProbe(d)) || (d->isInComposeMode() && d->selectedComposition()));
    if (action == QLatin1String("sendCompositionForward:") || action == QLatin1String("sendCompositionBackward:")) {
        // The first index of the selection decides. With three effects, index 2 is the front:
        // forward fails because 2 < 2 is false, and index 0 cannot go backward.
        const auto& selected = d->selectedCompositionIndexes();
        if (!idle || selected.empty()) return false;
        return action == QLatin1String("sendCompositionForward:") ? selected.front() < int(d->compositions().size()) - 1
                                                                   : selected.front() > 0;
    }
    if (action == QLatin1String("undo:")) return idle && d->undoManager()->canUndo();
    if (action == QLatin1String("redo:")) return idle && d->undoManager()->canRedo();
    return d->validateCommand(action);
}

// The document's own commands.
void mc_rotateLeft(MCDocument* d) { d->rotateLeft(); }

void mc_rotateRight(MCDocument* d) { d->rotateRight(); }

void mc_flipHorizontally(MCDocument* d) { d->flipHorizontally(); }

void mc_flipVertically(MCDocument* d) { d->flipVertically(); }

void mc_createKeyframe(MCDocument* d) { d->createKeyframe(); }

void mc_removeKeyframe(MCDocument* d) { d->removeKeyframe(); }

void mc_removeSelectedProbe(MCDocument* d) {
    MCMovieTracker* tracker = d->tracker();
    // A copy, because the deselection below empties the tracker's own selection before the loop
    // uses it.
    const std::set<size_t> selected = tracker->selectedProbeIndexes();
    if (selected.empty()) return;
    tracker->deselectAllProbes();
    // Runs from the highest index down, so that a removal does not shift an index still to come:
    // for {1, 3}, 3 goes first and 1 still names the same probe.
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) tracker->removeObjectFromProbesAtIndex(*it);
    d->undoManager()->setActionName(QObject::tr("Delete Probe"));
    emit d->MCProbeMovedNotification(nullptr);
}

