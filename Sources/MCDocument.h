// MCDocument: one movie being edited, the hub of the application core.
//
// It owns and wires the workers (the tracker with the document's frame source, the
// stabiliser, the retimer, the speed warper, the compositor and the export controller with its
// sound export), the effects, the scene breaks and scene segments, and the editing state the
// windows show: mode, running long operation, crop frame, rotation, flips, the retiming switch
// and the current output time.  Usable without any window: the window layer attaches its views
// through MCDocumentViews.
//
// Notifications of the document travel as its own signals (named as the notifications);
// observable keys are Qt properties with NOTIFY signals.  Everything here runs on the main
// thread.
#pragma once

#include "Ostrel/EXTimeValue.h"
#include "Sources/MCStabilizerOwner.h"
#include "Sources/MCTrackerOwner.h"

#include <QObject>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QTransform>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class EXTimebase;
class EXTimedBoolean;
class MCComposition;
class MCRenderer;
class MCStabilizerPreviewLayers;
class MCDocumentViews;
class MCMovieParser;
class MCMovieRetimer;
class MCMovieSpeedWarper;
class MCMovieStabilizer;
class MCMovieTracker;
class MCSceneSegment;
class MCRenderSheetController;
namespace plat {
class FilterImage;
class GLContext;
class Image;
class Movie;
class PixelBuffer;
class UndoManager;
}  // namespace plat

enum MCDocumentMode : int {
    MCFocusMode = 0,
    MCTrackMode = 1,
    MCComposeMode = 2,
    MCStabilizeMode = 3,
    MCRetimingMode = 4,
};

enum MCActionType : int {
    MCActionIdle = 0,
    MCActionTracking = 2,
    MCActionStabilizing = 3,
};

class MCDocument : public QObject, public MCTrackerOwner, public MCStabilizerOwner {
    Q_OBJECT
    Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(bool isInFocusMode READ isInFocusMode NOTIFY modeChanged)
    Q_PROPERTY(bool isInTrackMode READ isInTrackMode NOTIFY modeChanged)
    Q_PROPERTY(bool isInComposeMode READ isInComposeMode NOTIFY modeChanged)
    Q_PROPERTY(bool isInStabilizeMode READ isInStabilizeMode NOTIFY modeChanged)
    Q_PROPERTY(bool isInRetimingMode READ isInRetimingMode NOTIFY modeChanged)
    Q_PROPERTY(int actionType READ actionType WRITE setActionType NOTIFY actionTypeChanged)
    Q_PROPERTY(bool isStabilizing READ isStabilizing NOTIFY actionTypeChanged)
    Q_PROPERTY(bool isRunningLongOperation READ isRunningLongOperation NOTIFY actionTypeChanged)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(bool canRender READ canRender WRITE setCanRender NOTIFY canRenderChanged)
    Q_PROPERTY(bool hasMovie READ hasMovie NOTIFY hasMovieChanged)
    Q_PROPERTY(bool hasSoundTrack READ hasSoundTrack NOTIFY hasMovieChanged)
    Q_PROPERTY(bool canTrackProbes READ canTrackProbes NOTIFY canTrackProbesChanged)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(EXTimeValue outputTime READ outputTime WRITE setOutputTime NOTIFY outputTimeChanged)
    Q_PROPERTY(EXTimeValue outputDuration READ outputDuration NOTIFY outputDurationChanged)
    Q_PROPERTY(QString startTimeString READ startTimeString NOTIFY timeStringsChanged)
    Q_PROPERTY(QString endTimeString READ endTimeString NOTIFY timeStringsChanged)
    Q_PROPERTY(bool cropped READ cropped WRITE setCropped NOTIFY croppedChanged)
    Q_PROPERTY(QRectF cropFrame READ cropFrame WRITE setCropFrame NOTIFY cropFrameChanged)
    Q_PROPERTY(float cropOriginX READ cropOriginX WRITE setCropOriginX NOTIFY cropFrameChanged)
    Q_PROPERTY(float cropOriginY READ cropOriginY WRITE setCropOriginY NOTIFY cropFrameChanged)
    Q_PROPERTY(float cropSizeWidth READ cropSizeWidth WRITE setCropSizeWidth NOTIFY cropFrameChanged)
    Q_PROPERTY(float cropSizeHeight READ cropSizeHeight WRITE setCropSizeHeight NOTIFY cropFrameChanged)
    Q_PROPERTY(int rotation READ rotation WRITE setRotation NOTIFY rotationChanged)
    Q_PROPERTY(bool horizontalFlip READ horizontalFlip WRITE setHorizontalFlip NOTIFY horizontalFlipChanged)
    Q_PROPERTY(bool verticalFlip READ verticalFlip WRITE setVerticalFlip NOTIFY verticalFlipChanged)
    Q_PROPERTY(bool usesRetiming READ usesRetiming WRITE setUsesRetiming NOTIFY usesRetimingChanged)
    Q_PROPERTY(bool pendingMovieRead READ pendingMovieRead NOTIFY pendingMovieReadChanged)
    Q_PROPERTY(bool isDocumentEdited READ isDocumentEdited NOTIFY documentEditedChanged)
    Q_PROPERTY(bool stabilized READ stabilized WRITE setStabilized NOTIFY stabilizedChanged)
    Q_PROPERTY(QString analysisText READ analysisText NOTIFY analysisTextChanged)
    Q_PROPERTY(QString toggleSceneBreakLabel READ toggleSceneBreakLabel NOTIFY outputTimeChanged)

public:
    explicit MCDocument(QObject* parent = nullptr);
    ~MCDocument() override;

    // --- workers (owned; shared frame source)
    MCMovieTracker* tracker() const { return tracker_.get(); }
    const std::shared_ptr<MCMovieTracker>& sharedTracker() const { return tracker_; }
    MCMovieSpeedWarper* speedWarper() const { return speedWarper_.get(); }
    MCMovieRetimer* retimer() const { return retimer_.get(); }
    // Replaces the retimer (by the one a document file holds) and wires it; null is ignored.
    void setRetimer(std::unique_ptr<MCMovieRetimer> retimer);
    std::shared_ptr<MCMovieParser> movieParser() const;
    const std::shared_ptr<EXTimedBoolean>& sceneBreaks() const { return sceneBreaks_; }
    plat::UndoManager* undoManager() const { return undoManager_.get(); }
    MCMovieStabilizer* stabilizer() const { return stabilizer_.get(); }
    const std::shared_ptr<MCMovieStabilizer>& sharedStabilizer() const { return stabilizer_; }
    // Replaces the stabiliser (one read from a package) and wires it as the document's own.
    // Ignored for null, for the same one, or while a long operation runs.
    void setStabilizer(std::shared_ptr<MCMovieStabilizer> stabilizer);

    // --- stabilisation and scenes
    // The stabiliser's switch (undoable on the stabiliser).
    bool stabilized() const;
    void setStabilized(bool stabilized);
    // "analyse_intro" until an analysis was started, then "analyse_done" or "analyse_partial".
    QString analysisText() const;
    // The stabilise command: starts the analysis (actionType MCActionStabilizing, playback
    // stopped, the time kept still); `finished` runs on the main thread once it has ended and
    // the action is idle again.  False, starting nothing, without a movie or while a long
    // operation runs.
    bool stabilizeMovie(std::function<void()> finished = {});
    // One segment per scene, in input-time order: the input time where the scene breaks are NO.
    const std::vector<std::shared_ptr<MCSceneSegment>>& sceneSegments() const { return sceneSegments_; }
    // The segment that holds the current input time (kept up to date by setOutputTime), or null.
    const std::shared_ptr<MCSceneSegment>& currentSceneSegment() const { return currentSceneSegment_; }
    void setCurrentSceneSegment(std::shared_ptr<MCSceneSegment> segment);
    // Replaces the segments (those read from a package, in input-time order): the document
    // forwards the changes of each (MCSceneSegmentTransformDidChangeNotification), no longer
    // those of the old ones, and the current segment follows the input time.
    void setSceneSegments(std::vector<std::shared_ptr<MCSceneSegment>> segments);
    // The first segment whose range holds t, or null (a break frame belongs to none).
    std::shared_ptr<MCSceneSegment> sceneSegmentForInputTime(EXTimeValue t) const;
    // Rebuilds the segments from the scene breaks, reusing for each scene the first old segment
    // that overlaps it (so a scene keeps its correction when a break changes elsewhere).
    // Scenes that end before the movie's start are left out.
    void updateSceneSegments();
    // The frame at the snapped input time starts (or no longer starts) a scene.  False, with
    // nothing changed, without a movie, during a long operation, at the last frame (it starts
    // no scene), or, for a new break, at the first frame (it already starts the first scene).
    bool defineSceneBreak();
    bool removeSceneBreak();
    bool toggleSceneBreak();
    // Whether the frame at the snapped input time starts a scene (false without a movie).
    bool hasSceneBreakAtCurrentTime() const;
    // "label_remove_scenebreak" at a break, else "label_define_scenebreak" (localized).
    QString toggleSceneBreakLabel() const;
    // The reset-tracking command: every probe forgets what was tracked.
    bool resetTracking();
    // Whether the command named by its action ("stabilizeMovie:", "defineSceneBreak:", ...) is
    // enabled now.
    bool validateCommand(const QString& action) const;
    MCRenderSheetController* renderSheetController() const { return renderSheetController_.get(); }

    // --- windows (not owned; nullptr when no window is attached)
    void setViews(MCDocumentViews* views) { views_ = views; }
    MCDocumentViews* views() const { return views_; }
    void windowDidLoad();          // wires the window and returns the time to 0
    void loadPendingMovieIfNeeded();
    void windowDidBecomeMain();    // becomes the application's current document
    void windowWillClose();        // stops playback and detaches views and workers

    // --- file
    QString filePath() const { return filePath_; }
    void setFilePath(const QString& path) { filePath_ = path; }
    // The edited mark: set while the undo manager's state differs from the one saved or read
    // (undoing back to it clears the mark), and by any change undo cannot take back.
    bool isDocumentEdited() const { return edited_; }
    // A change without undo (a tracking run, an analysis): the document stays edited until
    // saved, whatever is undone.
    void updateChangeCountDone();
    // The document matches its file (saved, read or reverted).
    void updateChangeCountCleared();

    // --- the document package (MCDocumentPackage.cpp): a folder "<name>.magnet" whose
    // "Contents" holds "PkgInfo", "data.plist" (the keyed archive of the whole edit),
    // "data.version" and, with savesMovieCopy, a copy of the movie.
    // Writes the package at `path`.  The new package is built whole beside its place (files
    // the save does not write are carried over as hard links) and exchanged with the old one in
    // one atomic step; where the file system cannot exchange folders, the files are renamed
    // into place one by one, data.plist last, and a changed movie copy gets a name of its own
    // so that old and new never share one.  Either way a killed or failed save leaves the
    // previous package or the new one, whole.  False, with a message naming the file and the
    // cause, when a write fails.  Leftovers of saves by processes that no longer run are
    // removed by the next save or read of the package.  After a save, and after a read that
    // follows a killed save, "Contents" holds no movie copy ("*.mov") but the one its archive
    // names (or the document's own movie); other files put into the package are kept.
    bool writeToPath(const QString& path, QString* error = nullptr);
    // For tests: `step` is called at each step of a save ("staging", "built", "switched",
    // "renamed <file>", "done"); `noExchange` takes the one-by-one path; a nonzero
    // `exchangeError` makes the next exchange of two packages fail with that errno.
    struct SaveHooks {
        std::function<void(const char* step)> step;
        bool noExchange = false;
        int exchangeError = 0;
    };
    static SaveHooks& saveHooks();
    // Reads the package at `path` into this document (workers, effects, scene breaks and
    // settings); the movie becomes the pending movie (opened by loadPendingMovieIfNeeded) or,
    // when it cannot be found, movieLoadingFailed is set.  False, with a message naming the
    // file and leaving the document unchanged, for a damaged package; "Unsupported document
    // version" for any version but 200.
    bool readFromPath(const QString& path, QString* error = nullptr);
    bool savesMovieCopy() const { return savesMovieCopy_; }
    void setSavesMovieCopy(bool on) { savesMovieCopy_ = on; }
    bool movieNeedsResave() const { return movieNeedsResave_; }
    bool movieLoadingFailed() const { return movieLoadingFailed_; }
    // While movieLoadingFailed: why the package's movie cannot be used when something stands in
    // its place that is no movie file, or it cannot be reached ("“clip.mov” is a named pipe,
    // not a movie file"); empty when nothing is there.
    QString missingMovieReason() const { return movieLoadingFailed_ ? missingMovieReason_ : QString(); }
    // The File menu's cores.  Save writes to the document's file (false without one: the
    // window asks for a place with the save panel and calls saveDocumentAs).  Save As writes
    // to `path` ("magnet" added when missing) with the panel's "keep a copy of the movie"
    // choice and makes it the document's file.  Both clear the edited mark and add the file to
    // the recent documents.  Revert reads the file again and opens its movie.
    bool saveDocument(QString* error = nullptr);
    bool saveDocumentAs(const QString& path, bool keepMovieCopy, QString* error = nullptr);
    bool revertDocumentToSaved(QString* error = nullptr);
    static constexpr const char* kPackageExtension = "magnet";
    // Whether `path` is a document package (a folder holding "Contents/data.plist").
    static bool isPackagePath(const QString& path);

    // --- the locate sheet of a package whose movie was not found.  showLocateSheet asks the
    // window (locateSheetRequested); its end: locate shows the movie open panel
    // (openPanelRequested), close closes the window (closeWindowRequested).
    void showLocateSheet();
    void locateSheetDidEnd(bool locate);
    // The movie at the package's path, or the one located for it, is not usable: the locate
    // sheet asks again, saying why in the first line of `why` (setMovie's or mc_openMovie's
    // message), and `why` is cleared, so that no other alert stacks on the sheet.
    void refuseLocatedMovie(QString* why);

    // --- movie
    // Makes the movie (or none) the document's movie.  False, with a message for the user in
    // *error, when the movie's frame times differ from those of the saved document; the
    // document then has no movie.
    bool setMovie(const std::shared_ptr<plat::Movie>& movie, QString* error = nullptr);
    // Opens the file and sets it as the movie; false with a message when the file is no usable
    // movie (the document then has no movie).
    bool setMovieWithFilename(const QString& path, QString* error = nullptr);
    bool hasMovie() const;
    bool hasSoundTrack() const;
    bool canTrackProbes() const;  // the tracker has at least one probe
    QString inputMoviePath() const;  // empty without a movie
    QString pendingMoviePath() const { return pendingMoviePath_; }
    void setPendingMoviePath(const QString& path);
    bool pendingMovieRead() const { return !pendingMoviePath_.isEmpty(); }
    // Where the export goes unless the user picks another file ("" until a movie with a file is
    // set).  The export controller takes it over when it exists.
    QString outputFilePath() const { return outputFilePath_; }
    void setOutputFilePath(const QString& path) { outputFilePath_ = path; }

    // --- export: the export command shows the export sheet (enabled with a movie)
    void showRenderSheet();
    bool canShowRenderSheet() const { return hasMovie(); }
    bool isRendering() const;  // the export sheet controller is exporting

    // --- modes and long operations
    int mode() const { return mode_; }
    void setMode(int mode);
    bool isInFocusMode() const { return mode_ == MCFocusMode; }
    bool isInTrackMode() const { return mode_ == MCTrackMode; }
    bool isInComposeMode() const { return mode_ == MCComposeMode; }
    bool isInStabilizeMode() const { return mode_ == MCStabilizeMode; }
    bool isInRetimingMode() const { return mode_ == MCRetimingMode; }
    // Each enters its mode whatever the argument (they serve as the actions of toggle buttons).
    void setIsInFocusMode(bool) { setMode(MCFocusMode); }
    void setIsInTrackMode(bool) { setMode(MCTrackMode); }
    void setIsInComposeMode(bool) { setMode(MCComposeMode); }
    void setIsInStabilizeMode(bool) { setMode(MCStabilizeMode); }
    void setIsInRetimingMode(bool) { setMode(MCRetimingMode); }
    int actionType() const { return actionType_; }
    // Starting a long operation (any type but MCActionIdle) stops playback and keeps the
    // picture of the current time; ending it brings the frame source back to the output time.
    void setActionType(int type);
    // Whether a long operation (probe tracking or the stabilisation analysis) is under way.
    // While one runs the time stays still (setOutputTime, setTime, play and the frame and key
    // steps do nothing), and the pictures of the current time are the one kept when it started:
    // the shared frame source belongs to the operation.
    bool isRunningLongOperation() const { return actionType_ != MCActionIdle; }
    bool isStabilizing() const { return actionType_ == MCActionStabilizing; }
    double progress() const { return progress_; }
    void setProgress(double progress);
    bool canRender() const { return canRender_; }
    void setCanRender(bool canRender);
    void didChange() {}

    // --- time (input time is the source movie's, output time the retimed result's)
    EXTimeValue outputTime() const { return outputTime_; }
    void setOutputTime(EXTimeValue t);
    void setOutputTimeNoStop(EXTimeValue t);
    // Output time = seconds at scale 10000; no value returns to 0.
    void setTime(std::optional<double> seconds = std::nullopt);
    EXTimeValue outputDuration() const;
    EXTimeValue inputTimeForOutputTime(EXTimeValue t) const;
    EXTimeValue outputTimeForInputTime(EXTimeValue t) const;
    EXTimeValue inputTime() const { return inputTimeForOutputTime(outputTime_); }
    EXTimeValue inputDuration() const;
    // The movie frame time nearest to the input time; throws EXException
    // (NSInternalInconsistencyException) without a movie timebase.
    EXTimeValue snappedInputTime() const;
    // With retiming: periodic at the retimed frame duration from 0 to the output duration;
    // without: the movie's frame times.  Null without a movie.
    std::shared_ptr<EXTimebase> outputTimebase() const;
    // The start of the output's last frame (the End key's target): the movie's last frame, or
    // with retiming the last multiple of the frame duration before the output's end.  Zero
    // without a movie.
    EXTimeValue lastOutputFrameTime() const;
    // "MM:SS:mmm" of the output time and "-MM:SS:mmm" of the time left; empty without a movie.
    QString startTimeString() const;
    QString endTimeString() const;
    static QString formatTimeString(double seconds, bool remaining);

    // --- effects (MCDocumentEffects.cpp): the ordered effect list, drawn first to last by the
    // compositor, with undo by effect (not by index) and a selection of indexes.
    // The compositor (made on first use); its GL context is the parent of the document's others.
    MCRenderer* renderer();
    // The compositor's GL context (the compositor made on first use), in which the effects draw.
    std::shared_ptr<plat::GLContext> effectsContext();
    // The stabiliser's preview layers (made on first use, on the compositor's GL context).
    MCStabilizerPreviewLayers* stabilizerPreview();
    std::vector<std::shared_ptr<MCComposition>> compositions() const { return compositions_; }
    void insertObjectInCompositionsAtIndex(const std::shared_ptr<MCComposition>& effect, int index);
    void removeObjectFromCompositionsAtIndex(int index);
    // Removes that effect wherever it is now (what undoing its insertion does).
    void removeComposition(const std::shared_ptr<MCComposition>& effect);
    // A new effect of that library type, named "<localized type> <n>", appended and selected;
    // null when the library has no such type.
    std::shared_ptr<MCComposition> createCompositionWithTypeName(const QString& typeName);
    std::shared_ptr<MCComposition> createCompositionWithImage(const std::shared_ptr<plat::Image>& image);
    std::shared_ptr<MCComposition> createCompositionWithMovie(const QString& moviePath);
    // The library entry at `tag` (compositionEntries order).
    void createComposition(int tag);
    void removeSelectedComposition();
    void delete_();  // the Delete command: in compose mode, the selected effect
    // Moves one effect before the gap `to` (counted before the move); clears the selection.
    void moveCompositionAtIndex(int from, int to);
    void sendCompositionForward();
    void sendCompositionBackward();
    const std::vector<int>& selectedCompositionIndexes() const { return selectedCompositionIndexes_; }
    void setSelectedCompositionIndexes(std::vector<int> indexes);
    std::shared_ptr<MCComposition> selectedComposition() const;
    bool selectionContainsComposition(const MCComposition* effect) const;
    void selectComposition(const MCComposition* effect);
    void selectFirstComposition();
    void selectLastComposition();
    void selectNextComposition();
    void selectPreviousComposition();
    void resetCompositionPositioning();
    // The composed picture of the current input time over `frame` (compose mode); an empty
    // image without a picture.
    plat::FilterImage composedImage(const plat::FilterImage& frame);

    // --- the track command: stops playback and starts tracking the probes on the tracker's
    // worker (false, starting nothing, without a movie or a probe or while another long
    // operation runs).  A failed run's message goes to `reportFailure` on the main thread.
    bool trackProbes(std::function<void(const QString& message)> reportFailure = {});
    void stopProgress();  // the progress sheet's stop button

    // --- playback: a 0.04 s one-shot tick that follows the wall clock
    void play();
    void incrementGlobalTime();
    bool isPlaying() const { return isPlaying_; }
    // The monotonic clock in seconds that playback follows (tests inject their own).
    void setClock(std::function<double()> clock) { clock_ = std::move(clock); }
    void previousFrame();
    void nextFrame();
    void gotoPreviousKey();
    void gotoNextKey();

    // --- pictures of the current time
    std::shared_ptr<plat::PixelBuffer> fastRetimedImage() const;  // the source frame
    // With retiming on and the time map's speed (mapSpeedAtOutputTime) below 1 at the output
    // time, the retimer's picture of the input time (a buffer of its own, valid however long it
    // is kept); otherwise, or when the retimer fails (logged), the source frame.
    std::shared_ptr<plat::PixelBuffer> retimedImage() const;
    // The picture of output time t as retimedImage gives it at the current time, for an
    // export's frames: the document's time, the frame source's and so what its windows show
    // stay as they are.  While a long operation runs, the picture kept when it started.
    std::shared_ptr<plat::PixelBuffer> pictureAtOutputTime(EXTimeValue t) const;

    // --- picture geometry (source pixels, origin bottom left, y up)
    QRectF cropFrame() const { return cropFrame_; }
    void setCropFrame(const QRectF& frame);
    float cropOriginX() const { return float(cropFrame_.x()); }
    float cropOriginY() const { return float(cropFrame_.y()); }
    float cropSizeWidth() const { return float(cropFrame_.width()); }
    float cropSizeHeight() const { return float(cropFrame_.height()); }
    // An empty text field (nullopt) reads as 0 for the origin and 1 for the size.
    void setCropOriginX(std::optional<float> v);
    void setCropOriginY(std::optional<float> v);
    void setCropSizeWidth(std::optional<float> v);
    void setCropSizeHeight(std::optional<float> v);
    void setCropOriginX(float v) { setCropOriginX(std::optional<float>(v)); }
    void setCropOriginY(float v) { setCropOriginY(std::optional<float>(v)); }
    void setCropSizeWidth(float v) { setCropSizeWidth(std::optional<float>(v)); }
    void setCropSizeHeight(float v) { setCropSizeHeight(std::optional<float>(v)); }
    // Undoable switches.
    bool cropped() const { return cropped_; }
    void setCropped(bool cropped);
    int rotation() const { return rotation_; }
    void setRotation(int quarterTurns);  // counter-clockwise, 0..3
    bool horizontalFlip() const { return horizontalFlip_; }
    void setHorizontalFlip(bool flip);
    bool verticalFlip() const { return verticalFlip_; }
    void setVerticalFlip(bool flip);
    bool usesRetiming() const { return usesRetiming_; }
    void setUsesRetiming(bool on);
    QSizeF sourceSize() const;
    QSizeF uncroppedRenderSize() const;
    QSizeF croppedRenderSize() const;  // the exported picture's size
    // Source pixels to the uncropped rendered picture: flips inside the picture, then the
    // rotation, brought back to the origin.
    QTransform targetFromSourceTranform() const;
    // The window content size for a wanted width on a screen whose visible size is `screen`:
    // at least 480 wide, at most the screen (less 16 and 20 points), the picture's aspect kept.
    // An empty screen size sets no upper limit; without a movie the size is empty.
    QSizeF fixedContentSizeForSize(QSizeF wanted, QSizeF screen) const;

signals:
    // Observable keys.
    void modeChanged();
    void actionTypeChanged();
    void progressChanged();
    void canRenderChanged();
    void hasMovieChanged();
    void canTrackProbesChanged();
    void isPlayingChanged();
    void outputTimeChanged();
    void outputDurationChanged();
    void timeStringsChanged();
    void croppedChanged();
    void cropFrameChanged();
    void rotationChanged();
    void horizontalFlipChanged();
    void verticalFlipChanged();
    void usesRetimingChanged();
    void pendingMovieReadChanged();
    void documentEditedChanged();
    // The document's file changed (saved elsewhere, read).
    void filePathChanged();
    void currentSceneSegmentChanged();
    void sceneSegmentsChanged();
    void sceneBreaksChanged();
    void stabilizedChanged();
    void analysisTextChanged();
    void compositionsChanged();
    void selectedCompositionIndexesChanged();
    // The workers were replaced (a package read or reverted): observers of theirs rewire.
    void workersChanged();

    // The document's private notifications.
    void MCProbeMovedNotification(QObject* probe);
    void MCProbeMaskChangedNotification(QObject* probe);
    void MCCompositionTransformDidChange(QObject* composition);
    void MCCompositionContentDidChange(QObject* composition);
    void MCSceneSegmentTransformDidChangeNotification(QObject* segment);

public:
    // --- commands (MCDocumentCommands.cpp); each takes the menu item or button as sender in
    // the window layer, which none of them needs here.
    void createKeyframe();
    void removeKeyframe();
    void rotateLeft();
    void rotateRight();
    void rotate(int selectedSegmentTag);  // non-zero: right
    void flipHorizontally();
    void flipVertically();
    void flip(int selectedSegmentTag);    // non-zero: vertically
    // The movie open panel (openPanelRequested); its end with the chosen files.  One file that
    // opens becomes the movie (a movie located for a package keeps the package's crop frame);
    // anything else brings back the locate sheet while the package's movie is missing.  False,
    // with the message to show, when the chosen file was no usable movie.
    void openMovie();
    bool openPanelDidEnd(const QStringList& files, QString* error = nullptr);
    // Records a movie with the capture controller (false, with the message to show, when
    // nothing was recorded); the window then asks "capture_done_title" and, on OK, calls
    // captureSheetDidEnd(true).
    bool captureVideo(QString* message = nullptr);
    bool captureSheetDidEnd(bool ok, QString* error = nullptr);
    void showLastHelpMessage();

signals:
    // Sheets and panels the window layer shows for the document's commands.
    void locateSheetRequested();
    void openPanelRequested();
    void closeWindowRequested();

private:
    friend struct MCDocumentPackage;
    // --- what the tracker and its probes ask of the document
    plat::UndoManager* trackerUndoManager() const override { return undoManager(); }
    EXTimeValue trackerInputTime(const MCMovieTracker&) const override { return inputTime(); }
    void trackerDidChange() override { didChange(); }
    void trackerProgress(double progress) override { setProgress(progress); }
    void trackerProbesMoved(MCMovieProbe* probe) override;
    void trackerProbeMaskChanged(MCMovieProbe* probe) override;
    // --- and the stabiliser
    std::shared_ptr<MCSceneSegment> stabilizerSceneSegment(EXTimeValue t) const override {
        return sceneSegmentForInputTime(t);
    }
    QSizeF stabilizerRenderSize() const override { return uncroppedRenderSize(); }

    void connectWorkers();
    void unconnectWorkers();
    // The document forwards a segment's changes as MCSceneSegmentTransformDidChangeNotification
    // while it keeps the segment (adopting one twice forwards once).
    void adoptSceneSegment(MCSceneSegment& segment);
    void releaseSceneSegment(MCSceneSegment& segment);
    void outputDurationWillChange();
    void outputDurationDidChange();
    void applyOutputTime(EXTimeValue t);
    void chooseDefaultOutputFile();
    void registerUndo(std::function<void()> inverse);
    void stopPlayback();
    bool setSceneBreakAtCurrentTime(bool value);
    void stabilizationModeDidChange();
    template <class T>
    bool changeUndoably(T& field, T value, void (MCDocument::*setter)(T), void (MCDocument::*changed)());

    // --- main thread only
    std::unique_ptr<plat::UndoManager> undoManager_;
    std::shared_ptr<MCMovieTracker> tracker_;  // archived, and probes point back to it
    std::shared_ptr<MCMovieSpeedWarper> speedWarper_;
    std::shared_ptr<MCMovieStabilizer> stabilizer_;  // archived
    std::shared_ptr<MCMovieRetimer> retimer_;  // archived
    std::shared_ptr<EXTimedBoolean> sceneBreaks_;
    std::vector<std::shared_ptr<MCSceneSegment>> sceneSegments_;
    std::shared_ptr<MCSceneSegment> currentSceneSegment_;
    std::unique_ptr<MCRenderSheetController> renderSheetController_;
    QList<QMetaObject::Connection> workerConnections_;
    std::unique_ptr<MCRenderer> renderer_;
    std::unique_ptr<MCStabilizerPreviewLayers> stabilizerPreview_;
    std::vector<std::shared_ptr<MCComposition>> compositions_;
    std::vector<int> selectedCompositionIndexes_;
    void detachCompositions();
    MCDocumentViews* views_ = nullptr;

    QString filePath_;
    QString pendingMoviePath_;
    QString missingMovieReason_;  // see missingMovieReason()
    QString outputFilePath_;
    void updateEdited();
    quint64 savedUndoState_ = 0;     // the undo manager's state token at the last save or read
    bool changedWithoutUndo_ = false;
    bool edited_ = false;

    EXTimeValue outputTime_;
    EXTimeValue savedInputTime_;
    int actionType_ = MCActionIdle;
    int mode_ = MCFocusMode;
    double progress_ = 0;
    bool canRender_ = false;
    bool movieLoadingFailed_ = false;
    bool horizontalFlip_ = false;
    bool verticalFlip_ = false;
    int rotation_ = 0;
    bool isPlaying_ = false;
    bool savesMovieCopy_ = false;
    bool movieNeedsResave_ = true;
    bool usesRetiming_ = false;
    bool cropped_ = false;
    QRectF cropFrame_{50, 50, 100, 200};
    // The picture of the current time while a long operation runs (null otherwise).
    std::shared_ptr<plat::PixelBuffer> heldPicture_;

    struct PlayData {
        bool mustStop = true;
        float startPlayTime = 0;
        float lastComputationTime = 0;
        double playDate = 0;  // clock seconds at the start of the run
    } playData_;
    QTimer tickTimer_;
    std::function<double()> clock_;
};

// --- The document's track command (its menu item and the progress sheet's stop button call
// these; the windows show the sheet while the document's actionType is MCActionTracking).
//
// Starts a run of the document's tracker on its worker: actionType becomes MCActionTracking and
// the document is marked changed.  When the run has ended, a call queued on the main thread
// (never inside the tracker's end step) sets actionType back to MCActionIdle and, when the run
// failed or had no movie, hands the tracker's message to `reportFailure` (the window shows it
// as an alert).  Returns false, starting nothing, without a document, a movie or a probe, or
// while another long operation is under way.
bool mc_trackProbes(MCDocument* document, std::function<void(const std::string& message)> reportFailure = {});
// The stop button during tracking: the run stops before its next step.  Nothing otherwise.
void mc_stopTracking(MCDocument* document);
