// MCRenderSheetController: exports a document as a new movie file.
//
// It keeps what the export sheet shows (the output file, the optional partial range, the
// switches for picture and sound, the progress and a preview of the last exported frame) and
// drives the export:
//
//   Start (main thread) validates everything that can be known before any work: a movie, the
//   output file not being the source movie, its folder, the question before replacing an
//   existing file, and the temporary movie "<output>-temp" being creatable.  Refusals become
//   alerts; nothing has changed on disk then.
//   A worker thread steps through the output timebase, pass after pass for a multipass
//   writer, and has the main thread compose each frame of its output time (the document's
//   picture of that time, the compositor, stabilisation, crop, rotation and flips, as a
//   recipe); the worker renders that recipe and hands it to the movie writer while the main
//   thread composes the next one.  The document's own time, and so everything its windows
//   show, stays where the user left it: the frames are read from the shared frame source by
//   time, without moving it.
//   Every frame is written, the last one lasting to the end of the output.
//   The sound stage (MCMovieAudioRenderer) then runs in slices on the main loop and writes
//   the time-stretched sound beside the pictures.
//   Finally pictures and sound are flattened into the output file on a helper thread: the
//   output file is replaced only then, by a rename, so a failed or stopped export leaves the
//   previous file as it was.  The temporary files are removed, the result is opened.
//
// Stop ends the whole export (any pass, or the sound stage) and removes the temporary files.
// A failure (an unwritable file, a full disk, a failed sound encode) ends the export with an
// alert naming the file and the cause.  A sound track that cannot be decoded is left out with
// a notice; the picture is still exported.  A flatten that fails keeps the temporary movie
// and says where it is.  `isRendering` stays set from Start until the very end.
//
// The window layer shows the sheet (installSheetPresenter) and answers its questions
// (setQuestionHandler); without them (headless use) no sheet shows and every question is
// answered yes.
//
// Threads: everything here runs on the main thread, except the worker's sequencing (a
// plat::CancellableWorker, as is the flattening), which reads the stop flags and the writer's
// pass state between the main-thread steps, and the
// writing of each frame (rendering its recipe, the writer, the preview picture), which only the
// worker does while a pass runs.
#pragma once

#include "Ostrel/EXTimeValue.h"
#include "Sources/MCMovieAudioRenderer.h"
#include "platform/FilterImage.h"
#include "platform/Threads.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class EXMovieBuilder2;
class EXTimebase;
class MCDocument;
namespace plat {
class PixelBuffer;
class PixelBufferPool;
class WritableMovie;
}  // namespace plat

class MCRenderSheetController : public QObject, public MCMovieAudioRendererDelegate {
    Q_OBJECT
    Q_PROPERTY(bool isRendering READ isRendering NOTIFY isRenderingChanged)
    Q_PROPERTY(bool canRender READ canRender NOTIFY canRenderChanged)
    Q_PROPERTY(bool exportsImage READ exportsImage WRITE setExportsImage NOTIFY exportsImageChanged)
    Q_PROPERTY(bool exportsSound READ exportsSound WRITE setExportsSound NOTIFY exportsSoundChanged)
    Q_PROPERTY(bool showsPreview READ showsPreview WRITE setShowsPreview)
    Q_PROPERTY(int partialRendering READ partialRendering WRITE setPartialRendering NOTIFY partialRenderingChanged)
    Q_PROPERTY(float startTime READ startTime WRITE setStartTime NOTIFY startTimeChanged)
    Q_PROPERTY(float stopTime READ stopTime WRITE setStopTime NOTIFY stopTimeChanged)
    Q_PROPERTY(float renderProgress READ renderProgress NOTIFY renderProgressChanged)
    Q_PROPERTY(QString outputFilePath READ outputFilePath WRITE setOutputFilePath NOTIFY outputFilePathChanged)

public:
    enum Outcome { None = 0, Finished, Failed, Stopped };

    // Output "Tarvixed.mov" in the user's Movies folder; picture, sound and preview on.
    explicit MCRenderSheetController(QObject* parent = nullptr);
    // A running export is stopped and waited for (its temporary files removed).
    ~MCRenderSheetController() override;

    void setDocument(MCDocument* document);
    void unsetDocument() { setDocument(nullptr); }
    MCDocument* document() const { return document_; }

    // --- what the sheet binds to
    bool isRendering() const { return isRendering_; }
    bool canRender() const { return !isRendering_ && (exportsImage_ || exportsSound_); }
    bool exportsImage() const { return exportsImage_; }
    void setExportsImage(bool on);
    bool exportsSound() const { return exportsSound_; }
    void setExportsSound(bool on);
    bool showsPreview() const { return showsPreview_; }
    void setShowsPreview(bool on) { showsPreview_ = on; }
    // Non-zero: only the output range startTime..stopTime (seconds) is exported.  Turning it on
    // resets the range to the whole output.
    int partialRendering() const { return partialRendering_; }
    void setPartialRendering(int partial);
    float startTime() const { return startTime_; }
    void setStartTime(float seconds);  // negative values store 0
    float stopTime() const { return stopTime_; }
    void setStopTime(float seconds);   // values beyond movieDuration store movieDuration
    float movieDuration() const;       // seconds of the document's output duration
    float renderProgress() const { return renderProgress_; }
    QString outputFilePath() const { return outputFilePath_; }
    void setOutputFilePath(const QString& path);
    // The output path with "-temp" appended after the extension.
    QString tempOutputPath() const { return outputFilePath_ + QStringLiteral("-temp"); }

    // --- sheet actions
    // Shows the export sheet on the document's window (through the installed presenter).
    void showRenderSheet();
    // What opening the sheet does before it shows: sound off for a movie without sound, the
    // source movie to the sound exporter.
    void prepareSheet();
    // The save panel's check: false for the document's source movie.
    bool validateOutputFile(const QString& path) const;
    // The file picked in the save panel: refused (logged, false) when it is the source movie;
    // otherwise it becomes the output, its folder is remembered as "kMCDefaultLastOutputFolder"
    // and no question is asked before replacing it.
    bool chooseOutputFile(const QString& path);
    // Validates and starts an export; false when it did not start (an alert said why, or the
    // user kept the existing file).
    bool startRendering();
    // Ends the running export, whatever stage it is in.
    void stopRendering();
    // Closes the sheet (the sheet's Cancel button).
    void cancel();
    void requestImageCodec();
    void requestSoundCodec();
    // The document's window closes: stops an export, waits for it, and closes the sheet.
    void prepareForDeallocation();

    // --- the export's result
    Outcome outcome() const { return outcome_; }
    // The failure or notice of the last export (empty when there was none).
    QString lastMessage() const { return lastMessage_; }
    // The last exported frame as shown in the preview (at most 480 pixels wide).
    QImage previewImage() const { return preview_; }

    EXMovieBuilder2& movieBuilder() { return *movieBuilder_; }
    MCMovieAudioRenderer& audioRenderer() { return *audioRenderer_; }

    // --- what the window layer installs
    // Asks a yes/no question (title, message); answers true for yes.
    using QuestionHandler = std::function<bool(const QString& title, const QString& message)>;
    void setQuestionHandler(QuestionHandler handler) { question_ = std::move(handler); }
    // Opens the finished movie; by default the one installed, else the desktop's handler for
    // the file.
    using ResultOpener = std::function<void(const QString& path)>;
    void setResultOpener(ResultOpener opener) { opener_ = std::move(opener); }
    // The opener of the controllers made from now on (the window layer's says when the
    // desktop has no program for the movie).  Main thread only.
    static void installResultOpener(ResultOpener opener);
    // Shows the sheet of a controller on its document's window.
    using SheetPresenter = std::function<void(MCRenderSheetController* controller)>;
    static void installSheetPresenter(SheetPresenter presenter);

    // The sound exporter's end (main thread).
    void audioRendererDidFinishRendering(MCMovieAudioRenderer* renderer, int status) override;

signals:
    void isRenderingChanged();
    void canRenderChanged();
    void exportsImageChanged();
    void exportsSoundChanged();
    void partialRenderingChanged();
    void startTimeChanged();
    void stopTimeChanged();
    void renderProgressChanged();
    void outputFilePathChanged();
    void previewChanged(const QImage& image);
    // A failure or refusal to show as an alert (already localized).
    void alert(const QString& title, const QString& message);
    // Something the user should know that did not stop the export (a sound left out).
    void notice(const QString& message);
    // The export ended (outcome: Finished, Failed or Stopped).
    void renderingDidEnd(int outcome);
    // The sheet should close (Cancel, a finished export, the window closing).
    void sheetShouldClose();

private:
    void render();  // the worker
    void prepareRendering();
    void beginPass();
    void renderFrame();
    void endPass();
    void terminateRendering();
    void startSoundStage();
    void finalTerminateRendering();
    void flattenDidEnd(bool ok, const QString& error);
    // A frame made on the main thread for the worker to write: the source frame itself, or
    // the recipe of the exported picture.
    struct ComposedFrame {
        std::shared_ptr<plat::PixelBuffer> frame;
        plat::FilterImage image;
        uint64_t duration = 0;  // in the writer's time scale
        double seconds = 0;     // the output time
        bool preview = false;
    };
    ComposedFrame composeFrame(EXTimeValue output);
    plat::FilterImage composedImage(const plat::FilterImage& picture, EXTimeValue input);
    plat::FilterImage stabilizedImage(const plat::FilterImage& picture, EXTimeValue input);
    std::shared_ptr<plat::PixelBuffer> renderedFrame(const plat::FilterImage& image) const;
    void writeFrame(const ComposedFrame& composed);  // the worker
    static QImage previewOf(const plat::PixelBuffer& frame);
    void setRenderProgress(float percent);
    void setIsRendering(bool on);
    // Ends the export: `Failed` shows `message` as an alert; the temporary files are removed
    // unless `keepTemporaryFiles`.
    void endExport(Outcome outcome, const QString& message = QString(), bool keepTemporaryFiles = false);
    void fail(const QString& message);  // from a main-thread step: the worker winds up
    void removeTemporaryFiles();
    void joinWorker();
    void waitForEnd();
    bool ask(const QString& titleKey, const QString& messageKey);
    void showAlert(const QString& message);

    MCDocument* document_ = nullptr;  // not owned
    bool isRendering_ = false;
    std::atomic<bool> shouldStopRendering_{false};  // ends the current pass
    std::atomic<bool> failed_{false};
    bool showsPreview_ = true;
    int partialRendering_ = 0;
    bool exportsImage_ = true;
    bool exportsSound_ = true;
    float startTime_ = 0, stopTime_ = 0;
    float renderProgress_ = 0;
    QString outputFilePath_;
    bool fileChosen_ = false;

    std::unique_ptr<EXMovieBuilder2> movieBuilder_;
    std::unique_ptr<MCMovieAudioRenderer> audioRenderer_;
    plat::CancellableWorker worker_;     // its stop request is the user's Stop: ends the whole export
    plat::CancellableWorker flattener_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // posted calls check it

    // --- one export (main thread)
    std::shared_ptr<plat::WritableMovie> tempMovie_;
    std::shared_ptr<plat::WritableMovie> soundMovie_;  // the sound beside the written pictures
    std::shared_ptr<EXTimebase> outputTimebase_;
    std::shared_ptr<plat::PixelBufferPool> pool_;
    EXTimeValue outputTime_;
    EXTimeValue outputEnd_;
    int32_t writerTimeScale_ = 600;
    int width_ = 0, height_ = 0;
    struct RenderData {
        float duration = 0, startTime = 0, stopTime = 0;
    } renderData_;
    bool exportingImage_ = false, exportingSound_ = false;
    bool soundStage_ = false;
    bool soundSkipped_ = false;
    std::optional<ComposedFrame> composed_;  // handed from renderFrame to the worker
    int framesWritten_ = 0;
    double firstFrameSeconds_ = 0, lastFrameEndSeconds_ = 0;
    bool ended_ = false;
    QString failure_;
    Outcome outcome_ = None;
    QString lastMessage_;
    QImage preview_;

    QuestionHandler question_;
    ResultOpener opener_;
};
