// The document's commands of the probes, the picture and the movie (validateCommand, in
// MCDocument.cpp, enables each exactly when it can run).
#include "Sources/MCDocument.h"

#include "Sources/MCCaptureController.h"
#include "Sources/MCInterface.h"
#include "Sources/MCMovieOpening.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieTracker.h"
#include "platform/Bundle.h"
#include "platform/Movie.h"

#include <QFileInfo>

namespace {

}  // namespace

// --- probes

void MCDocument::createKeyframe() {
    if (!validateCommand(QStringLiteral("createKeyframe:"))) return;
    const EXTimeValue t = snappedInputTime();
    for (const auto& probe : tracker_->selectedProbes()) {
        probe->setReferenceAtTime(t);
        emit MCProbeMovedNotification(probe.get());
    }
    updateChangeCountDone();
}

void MCDocument::removeKeyframe() {
    if (!validateCommand(QStringLiteral("removeKeyframe:"))) return;
    const EXTimeValue t = snappedInputTime();
    for (const auto& probe : tracker_->selectedProbes()) {
        probe->removeReferenceAtTime(t);
        emit MCProbeMovedNotification(probe.get());
    }
    updateChangeCountDone();
}

// --- picture: quarter turns counter-clockwise; flips as seen on screen

void MCDocument::rotateLeft() { setRotation((rotation_ + 1) % 4); }

void MCDocument::rotateRight() { setRotation((rotation_ + 3) % 4); }

void MCDocument::rotate(int selectedSegmentTag) {
    if (selectedSegmentTag != 0)
        rotateRight();
    else
        rotateLeft();
}

// With the picture turned a quarter, the screen's left-right is the source's top-bottom.
void MCDocument::flipHorizontally() {
    if (rotation_ % 2 == 0)
        setHorizontalFlip(!horizontalFlip_);
    else
        setVerticalFlip(!verticalFlip_);
}

void MCDocument::flipVertically() {
    if (rotation_ % 2 == 0)
        setVerticalFlip(!verticalFlip_);
    else
        setHorizontalFlip(!horizontalFlip_);
}

void MCDocument::flip(int selectedSegmentTag) {
    if (selectedSegmentTag != 0)
        flipVertically();
    else
        flipHorizontally();
}

// --- movie

void MCDocument::openMovie() { emit openPanelRequested(); }

bool MCDocument::openPanelDidEnd(const QStringList& files, QString* error) {
    if (files.size() != 1) {
        // Cancelled: a package whose movie is missing asks again.
        if (movieLoadingFailed_) showLocateSheet();
        return true;
    }
    const QString path = files.front();
    auto movie = mc_openMovie(path, error);
    if (!movie) {
        if (movieLoadingFailed_) refuseLocatedMovie(error);
        return false;
    }
    // A movie located for a package stands for the package's own movie: like a pending movie it
    // keeps the package's crop frame and leaves the document unchanged.
    const bool locating = movieLoadingFailed_;
    if (locating) setPendingMoviePath(path);
    const bool taken = setMovie(movie, error);
    if (locating) setPendingMoviePath(QString());
    if (!taken) {
        // Other frame times than the document was made with: the frame source gave the movie
        // back; the user may pick another one.
        if (locating) refuseLocatedMovie(error);
        return false;
    }
    movieLoadingFailed_ = false;
    return true;
}

bool MCDocument::captureVideo(QString* message) {
    if (!validateCommand(QStringLiteral("captureVideo:"))) return false;
    VellicapController* controller = VellicapController::sharedController();
    if (!controller) return false;
    controller->showCaptureWindow();
    if (!controller->didRecordMovie()) {
        // Closed before any recording could start (no camera to record from): the capture
        // window said why, and there was nothing to record.
        if (!controller->didStartRecording() && controller->lastError().empty()) return false;
        if (message) {
            *message = plat::localizedText("capture_none_msg");
            const QString why = QString::fromStdString(controller->lastError());
            if (!why.isEmpty()) *message += QStringLiteral(" (%1)").arg(why);
        }
        return false;
    }
    if (message) *message = plat::localizedText("capture_done_msg");
    return true;
}

bool MCDocument::captureSheetDidEnd(bool ok, QString* error) {
    VellicapController* controller = VellicapController::sharedController();
    if (!ok || !controller || !controller->didRecordMovie()) return false;
    return setMovieWithFilename(QString::fromStdString(controller->moviePath()), error);
}

void MCDocument::showLastHelpMessage() {
    if (views_) views_->showTemporaryHelpMessage(QString());
}
