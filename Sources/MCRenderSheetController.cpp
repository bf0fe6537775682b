#include "Sources/MCRenderSheetController.h"

#include "Ostrel/EXImageHelpersFilter.h"
#include "Ostrel/EXMovieBuilder2.h"
#include "Ostrel/EXStringCategories.h"
#include "Ostrel/EXTimebase.h"
#include "QuilVision/EXInfiniteExtentFilter.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/MCRenderer.h"
#include "platform/Bundle.h"
#include "platform/EXException.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageContext.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/Movie.h"
#include "platform/PixelBuffer.h"
#include "platform/UserDefaults.h"
#include "platform/WritableMovie.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr int kPreviewWidth = 480;
// A frame of a partial range belongs to it when its time is not beyond the range's stop by
// more than this (the stop is a single-precision number of seconds).
constexpr double kRangeSlack = 1e-4;

double seconds(EXTimeValue t) { return ex_time_value_to_seconds(t); }

// The time in units of 1/scale s, rounded to the nearest unit (exact for times in that scale).
int64_t unitsAt(EXTimeValue t, int32_t scale) {
    if (t.special == kEXTimeValueZero || (t.special == kEXTimeValueFinite && t.timeValue == 0)) return 0;
    if (t.special != kEXTimeValueFinite || t.timeScale <= 0) return 0;
    __int128 n = __int128(t.timeValue) * scale;
    __int128 d = t.timeScale;
    __int128 q = n >= 0 ? (2 * n + d) / (2 * d) : -((-2 * n + d) / (2 * d));
    return int64_t(q);
}

std::mutex presenterMutex;
MCRenderSheetController::SheetPresenter& installedPresenter() {
    static MCRenderSheetController::SheetPresenter presenter;
    return presenter;
}

// Main thread only, as the controllers that read it.
MCRenderSheetController::ResultOpener& installedOpener() {
    static MCRenderSheetController::ResultOpener opener;
    return opener;
}

bool samePath(const QString& a, const QString& b) {
    if (a.isEmpty() || b.isEmpty()) return false;
    QFileInfo fa(a), fb(b);
    if (fa.exists() && fb.exists()) return fa.canonicalFilePath() == fb.canonicalFilePath();
    return QDir::cleanPath(fa.absoluteFilePath()) == QDir::cleanPath(fb.absoluteFilePath());
}

void removeFile(const QString& path) {
    std::error_code ec;
    fs::path p(path.toStdString());
    if (fs::is_regular_file(p, ec)) fs::remove(p, ec);
}

// The cause in a movie writer's message ("Could not write movie "/x.mov-temp": No space left
// on device" gives "No space left on device"), for a message that names the file itself.
QString causeIn(const QString& error) {
    const qsizetype named = error.lastIndexOf(QStringLiteral("\": "));
    return named < 0 ? error : error.mid(named + 3);
}

}  // namespace

MCRenderSheetController::MCRenderSheetController(QObject* parent)
    : QObject(parent),
      movieBuilder_(std::make_unique<EXMovieBuilder2>()),
      audioRenderer_(std::make_unique<MCMovieAudioRenderer>()),
      outputTime_(ex_time_value_zero()),
      outputEnd_(ex_time_value_zero()) {
    QString movies = QString::fromStdString(ex_pathToMoviesFolder());
    if (movies.isEmpty()) movies = QDir::homePath();
    outputFilePath_ = QDir(movies).filePath(QStringLiteral("Tarvixed.mov"));
    movieBuilder_->setPermitsMultipass(true);
    audioRenderer_->setDelegate(this);
    opener_ = installedOpener() ? installedOpener()
                                : [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
}

MCRenderSheetController::~MCRenderSheetController() {
    if (isRendering_) {
        stopRendering();
        waitForEnd();
    }
    joinWorker();
    flattener_.join();
    audioRenderer_->setDelegate(nullptr);
}

void MCRenderSheetController::installSheetPresenter(SheetPresenter presenter) {
    std::lock_guard<std::mutex> lock(presenterMutex);
    installedPresenter() = std::move(presenter);
}

void MCRenderSheetController::installResultOpener(ResultOpener opener) { installedOpener() = std::move(opener); }

void MCRenderSheetController::setDocument(MCDocument* document) { document_ = document; }

// ---------------------------------------------------------------------------------------------
// Properties

void MCRenderSheetController::setIsRendering(bool on) {
    if (on == isRendering_) return;
    isRendering_ = on;
    emit isRenderingChanged();
    emit canRenderChanged();
}

void MCRenderSheetController::setExportsImage(bool on) {
    if (on == exportsImage_) return;
    exportsImage_ = on;
    emit exportsImageChanged();
    emit canRenderChanged();
}

void MCRenderSheetController::setExportsSound(bool on) {
    if (on == exportsSound_) return;
    exportsSound_ = on;
    emit exportsSoundChanged();
    emit canRenderChanged();
}

void MCRenderSheetController::setPartialRendering(int partial) {
    partialRendering_ = partial;
    if (partial && document_ && document_->tracker()) {
        startTime_ = 0;
        emit startTimeChanged();
        stopTime_ = movieDuration();
        emit stopTimeChanged();
    }
    emit partialRenderingChanged();
}

float MCRenderSheetController::movieDuration() const {
    if (!document_ || !document_->hasMovie()) return 0;
    return float(seconds(document_->outputDuration()));
}

void MCRenderSheetController::setStartTime(float value) {
    startTime_ = value < 0 ? 0 : value;
    emit startTimeChanged();
}

void MCRenderSheetController::setStopTime(float value) {
    float duration = movieDuration();
    stopTime_ = value > duration ? duration : value;
    emit stopTimeChanged();
}

void MCRenderSheetController::setOutputFilePath(const QString& path) {
    if (path == outputFilePath_) return;
    outputFilePath_ = path;
    emit outputFilePathChanged();
}

void MCRenderSheetController::setRenderProgress(float percent) {
    renderProgress_ = percent;
    emit renderProgressChanged();
}

// ---------------------------------------------------------------------------------------------
// Sheet actions

void MCRenderSheetController::prepareSheet() {
    if (!document_) return;
    if (!document_->hasSoundTrack()) setExportsSound(false);
    if (auto movie = document_->tracker()->movie()) audioRenderer_->setInputMovie(movie);
}

void MCRenderSheetController::showRenderSheet() {
    prepareSheet();
    SheetPresenter presenter;
    {
        std::lock_guard<std::mutex> lock(presenterMutex);
        presenter = installedPresenter();
    }
    if (presenter) presenter(this);
}

bool MCRenderSheetController::validateOutputFile(const QString& path) const {
    return !(document_ && samePath(path, document_->inputMoviePath()));
}

bool MCRenderSheetController::chooseOutputFile(const QString& path) {
    if (!validateOutputFile(path)) {
        plat::log("Trying to overwrite document source URL, dismissing...");
        return false;
    }
    QFileInfo info(path);
    plat::UserDefaults::standard().setValue(QStringLiteral("kMCDefaultLastOutputFolder"), info.absolutePath());
    setOutputFilePath(info.absoluteFilePath());
    fileChosen_ = true;
    return true;
}

void MCRenderSheetController::cancel() { emit sheetShouldClose(); }

void MCRenderSheetController::requestImageCodec() { movieBuilder_->requestCodec(); }

void MCRenderSheetController::requestSoundCodec() {
    if (!audioRenderer_->inputMovie()) prepareSheet();
    if (audioRenderer_->inputMovie()) audioRenderer_->requestCodec();
}

bool MCRenderSheetController::ask(const QString& title, const QString& message) {
    return question_ ? question_(title, message) : true;
}

void MCRenderSheetController::showAlert(const QString& message) {
    lastMessage_ = message;
    emit alert(plat::localizedText("export_failed_title"), message);
}

bool MCRenderSheetController::startRendering() {
    if (isRendering_) return false;
    joinWorker();
    flattener_.join();
    if (!document_ || !document_->hasMovie()) {
        showAlert(plat::localizedText("export_no_movie"));
        return false;
    }
    if (!exportsImage_ && !(exportsSound_ && document_->hasSoundTrack())) {
        showAlert(plat::localizedText("export_nothing"));
        return false;
    }
    QFileInfo output(outputFilePath_);
    if (outputFilePath_.isEmpty() || output.fileName().isEmpty()) {
        showAlert(plat::localizedText("export_no_file"));
        return false;
    }
    setOutputFilePath(output.absoluteFilePath());
    if (samePath(outputFilePath_, document_->inputMoviePath())) {
        showAlert(plat::localizedText("export_source_as_output").arg(outputFilePath_));
        return false;
    }
    if (output.isDir()) {
        showAlert(plat::localizedText("export_output_is_folder").arg(outputFilePath_));
        return false;
    }
    QString folder = output.absolutePath();
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        showAlert(plat::localizedText("export_folder_failed").arg(folder));
        return false;
    }
    QSizeF size = document_->croppedRenderSize();
    if (exportsImage_ && (size.width() < 1 || size.height() < 1)) {
        showAlert(plat::localizedText("export_empty_picture"));
        return false;
    }
    // The existing file is only replaced when the export has succeeded.
    if (!fileChosen_ && output.exists() && !ask(plat::localizedText("overwrite_title"), plat::localizedText("overwrite_msg")))
        return false;
    removeTemporaryFiles();
    fileChosen_ = false;

    std::string error;
    std::shared_ptr<plat::WritableMovie> temp = plat::WritableMovie::create(tempOutputPath().toStdString(), &error);
    if (!temp) {
        showAlert(plat::localizedText("export_temp_failed").arg(tempOutputPath(), causeIn(QString::fromStdString(error))));
        return false;
    }

    tempMovie_ = std::move(temp);
    soundMovie_.reset();
    exportingImage_ = exportsImage_;
    exportingSound_ = exportsSound_ && document_->hasSoundTrack();
    shouldStopRendering_ = false;
    worker_.clearStopRequest();
    failed_ = false;
    failure_.clear();
    lastMessage_.clear();
    soundStage_ = soundSkipped_ = false;
    ended_ = false;
    framesWritten_ = 0;
    outcome_ = None;
    setRenderProgress(0);
    setIsRendering(true);
    worker_.start([this] { render(); });
    return true;
}

void MCRenderSheetController::stopRendering() {
    if (!isRendering_) return;
    worker_.requestStop();
    shouldStopRendering_ = true;
    if (soundStage_) {
        soundStage_ = false;
        audioRenderer_->stopRendering();
        endExport(Stopped);
    }
}

void MCRenderSheetController::prepareForDeallocation() {
    if (isRendering_) {
        stopRendering();
        waitForEnd();
    }
    emit sheetShouldClose();
}

// Runs the main loop until the export has ended (the worker may be waiting for a main-thread
// step, so the main thread must not simply block).
void MCRenderSheetController::waitForEnd() {
    while (isRendering_ && !plat::MainThread::isInline())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    joinWorker();
}

void MCRenderSheetController::joinWorker() {
    worker_.join();
}

// ---------------------------------------------------------------------------------------------
// The worker: it sequences the steps, which run on the main thread, and writes the frames.

namespace {

// Runs `step`; the message of what it raised, or an empty string.
template <class F>
QString failureOf(F&& step) {
    try {
        step();
    } catch (const EXException& e) {
        return QString::fromStdString(e.reason().empty() ? e.name() : e.reason());
    } catch (const std::bad_alloc&) {
        return plat::localizedText("export_out_of_memory");
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

}  // namespace

// The frames go through a pipeline of two: while this thread renders frame n into the writer's
// buffer and encodes it, the main thread composes frame n + 1.
void MCRenderSheetController::render() {
    auto onMainStep = [this](void (MCRenderSheetController::*step)()) {
        return [this, step] {
            QString failure = failureOf([&] { (this->*step)(); });
            if (!failure.isEmpty()) fail(failure);
        };
    };
    auto onMain = [&](void (MCRenderSheetController::*step)()) { plat::MainThread::runSync(onMainStep(step)); };
    onMain(&MCRenderSheetController::prepareRendering);
    if (exportingImage_ && renderData_.duration > 0) {
        while (!failed_ && !worker_.stopRequested()) {
            shouldStopRendering_ = false;
            onMain(&MCRenderSheetController::beginPass);
            std::optional<ComposedFrame> inFlight;
            while (!shouldStopRendering_ && !failed_ && !worker_.stopRequested()) {
                std::promise<void> composed;
                plat::MainThread::post([&composed, step = onMainStep(&MCRenderSheetController::renderFrame)] {
                    // Whatever the step does, the worker is told it is over.
                    struct Done {
                        std::promise<void>& p;
                        ~Done() { p.set_value(); }
                    } done{composed};
                    step();
                });
                if (inFlight) writeFrame(*inFlight);
                composed.get_future().wait();
                inFlight = std::exchange(composed_, std::nullopt);
            }
            if (inFlight && !failed_ && !worker_.stopRequested()) writeFrame(*inFlight);
            onMain(&MCRenderSheetController::endPass);
            // A stop ends the whole export, not only this pass.
            if (!movieBuilder_->isMultipass() || failed_ || worker_.stopRequested()) break;
            if (!movieBuilder_->needsAnotherPass()) break;
        }
    }
    onMain(&MCRenderSheetController::terminateRendering);
}

// On the worker: the composed frame rendered into a buffer of the writer's size and appended;
// the preview made from it goes to the main thread.  A failure ends the export.
void MCRenderSheetController::writeFrame(const ComposedFrame& composed) {
    QString problem;
    QString failure = failureOf([&] {
        std::shared_ptr<plat::PixelBuffer> frame = composed.frame ? composed.frame : renderedFrame(composed.image);
        if (!frame) {
            problem = plat::localizedText("export_no_picture").arg(composed.seconds, 0, 'f', 3);
            return;
        }
        movieBuilder_->appendImage(frame, composed.duration);
        std::string writeError = tempMovie_->writeError();
        if (!writeError.empty()) {
            problem = QString::fromStdString(writeError);
            return;
        }
        if (composed.preview) {
            QImage image = previewOf(*frame);
            std::weak_ptr<int> alive = alive_;
            plat::MainThread::post([this, alive, image] {
                if (alive.expired() || image.isNull()) return;
                preview_ = image;
                emit previewChanged(preview_);
            });
        }
    });
    if (failure.isEmpty()) failure = problem;
    if (!failure.isEmpty()) plat::MainThread::runSync([&] { fail(failure); });
}

void MCRenderSheetController::fail(const QString& message) {
    if (failure_.isEmpty()) failure_ = message;
    failed_ = true;
    shouldStopRendering_ = true;
}

void MCRenderSheetController::prepareRendering() {
    if (!document_ || !document_->hasMovie()) {
        fail(plat::localizedText("export_no_movie"));
        return;
    }
    QSizeF size = document_->croppedRenderSize();
    width_ = int(size.width());
    height_ = int(size.height());
    outputTimebase_ = document_->outputTimebase();
    auto movie = document_->tracker()->movie();
    // The document's time ends at the start of the last source frame; the export goes on to
    // the movie's end, so that the last frame is shown for its own duration (slowed down by the
    // speed at the end when retiming).
    const EXTimeValue movieEnd = ex_time_value_make(movie->timeScale(), movie->duration());
    // A retimed export counts in the time scale of its frame duration, which holds every
    // frame's duration exactly (1001/30000 s is no whole number of 1/600 s); otherwise in the
    // movie's own.
    const bool retimed = document_->usesRetiming() && outputTimebase_ && outputTimebase_->period().timeScale > 0;
    writerTimeScale_ = retimed ? outputTimebase_->period().timeScale : movie->timeScale();
    // The end of a retimed output is worked out by the speed map from the movie's exact end and
    // rounded once, in the writer's units: an output of whole frames ends on a frame's tick.
    outputEnd_ = document_->usesRetiming() ? document_->speedWarper()->outputEndOfMovie(writerTimeScale_) : movieEnd;
    if (exportingImage_) {
        movieBuilder_->beginWithWritableMovie(tempMovie_, width_, height_, uint32_t(writerTimeScale_));
        pool_ = plat::PixelBufferPool::create(width_, height_);
    }
    if (partialRendering_) {
        renderData_.startTime = startTime_;
        renderData_.stopTime = stopTime_;
    } else {
        renderData_.startTime = outputTimebase_ ? float(seconds(outputTimebase_->beginning())) : 0.f;
        renderData_.stopTime = float(seconds(outputEnd_));
    }
    renderData_.duration = renderData_.stopTime - renderData_.startTime;
    if (exportingImage_ && !(renderData_.duration > 0)) fail(plat::localizedText("export_empty_range"));
}

void MCRenderSheetController::beginPass() {
    if (!outputTimebase_)
        outputTime_ = ex_time_value_make(writerTimeScale_, 0);
    else if (partialRendering_)
        outputTime_ = outputTimebase_->timeNearestToSeconds(renderData_.startTime);
    else
        outputTime_ = outputTimebase_->beginning();
    framesWritten_ = 0;
    if (movieBuilder_->isMultipass()) movieBuilder_->beginPass();
}

void MCRenderSheetController::endPass() {
    if (movieBuilder_->isMultipass()) movieBuilder_->endPass();
}

// One output frame: it lasts until the next time of the output timebase, the last one until
// the end of the output.  Durations are differences of the absolute times in the writer's time
// scale, so rounding never accumulates.
void MCRenderSheetController::renderFrame() {
    if (!document_) {
        fail(plat::localizedText("export_no_movie"));
        return;
    }
    double x = seconds(outputTime_);
    if (renderData_.duration > 0)
        setRenderProgress(float((x - renderData_.startTime) * 100.0 / renderData_.duration));
    if (partialRendering_ && x > renderData_.stopTime + kRangeSlack) {
        shouldStopRendering_ = true;
        return;
    }
    EXTimeValue next;
    bool hasNext = outputTimebase_ && outputTimebase_->getTime_after(next, outputTime_);
    if (!hasNext && outputTimebase_ && document_->usesRetiming()) {
        // The periodic output goes on past the document's end up to the movie's end.
        next = ex_time_value_add(outputTime_, outputTimebase_->period());
        hasNext = ex_time_value_less(next, outputEnd_);
    }
    const EXTimeValue end = hasNext ? next : outputEnd_;
    const int64_t from = unitsAt(outputTime_, writerTimeScale_);
    const int64_t to = unitsAt(end, writerTimeScale_);
    if (to <= from) {
        // A last time that lies at the very end of the output shows nothing.
        if (!hasNext) {
            shouldStopRendering_ = true;
            return;
        }
        EXException::raise(NSInternalInconsistencyException, "impossible frame duration");
    }
    ComposedFrame composed = composeFrame(outputTime_);
    if (!composed.frame && composed.image.isNull()) {
        fail(plat::localizedText("export_no_picture").arg(x, 0, 'f', 3));
        return;
    }
    composed.duration = uint64_t(to - from);
    composed.seconds = x;
    composed.preview = showsPreview_;
    composed_ = std::move(composed);  // the worker writes it
    if (framesWritten_++ == 0) firstFrameSeconds_ = x;
    lastFrameEndSeconds_ = seconds(end);
    if (hasNext)
        outputTime_ = next;
    else
        shouldStopRendering_ = true;
}

// The compositor's picture of input time `input`: the effects drawn over the picture, read
// back from the compositor's context.  Without effects the compositor only draws the picture as
// it is (the "Background" composition), so the picture goes on directly.
plat::FilterImage MCRenderSheetController::composedImage(const plat::FilterImage& picture, EXTimeValue input) {
    if (document_->compositions().empty()) return picture;
    plat::FilterImage composed = document_->renderer()->renderToImageAtTime(input, picture);
    if (composed.isNull() || composed.extent().isEmpty()) {
        plat::log("The effects could not be composed at %.3f s; the picture is exported without them", seconds(input));
        return picture;
    }
    return composed;
}

// The stabilised picture when the document is stabilised.
plat::FilterImage MCRenderSheetController::stabilizedImage(const plat::FilterImage& picture, EXTimeValue input) {
    MCMovieStabilizer* stabilizer = document_->stabilizer();
    if (!document_->stabilized() || !stabilizer) return picture;
    return stabilizer->stabilizedImageFromImage(picture, input);
}

// The exported frame of output time `output`: composed, stabilised, cropped (black outside
// the picture), flipped and turned, with its extent at the origin; the source frame itself when
// nothing changes it.  Only the recipe is made here: the worker renders it (renderedFrame).
// The document's own time and its frame source's stay where the user left them.
MCRenderSheetController::ComposedFrame MCRenderSheetController::composeFrame(EXTimeValue output) {
    ComposedFrame composed;
    std::shared_ptr<plat::PixelBuffer> source = document_->pictureAtOutputTime(output);
    if (!source) return composed;
    const EXTimeValue input = document_->inputTimeForOutputTime(output);
    const plat::FilterImage original = plat::FilterImage::fromPixelBuffer(source);
    plat::FilterImage image = stabilizedImage(composedImage(original, input), input);
    const bool cropped = document_->cropped();
    if (cropped) {
        EXInfiniteExtentFilter extend;
        extend.setInputImage(image);
        extend.setBackgroundColor(plat::FilterColor{0, 0, 0, 1});
        QRectF crop = document_->cropFrame();
        image = extend.outputImage().cropped(plat::Rect{crop.x(), crop.y(), crop.width(), crop.height()});
    }
    QTransform t = document_->targetFromSourceTranform();
    plat::AffineTransform transform{t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()};
    if (!transform.isIdentity()) image = image.transformed(transform);
    if (cropped) image = ex_imageWithStandardExtent(image);

    // Nothing changed the picture: it goes to the writer as it is.
    if (image == original && source->width() == width_ && source->height() == height_)
        composed.frame = source;
    else
        composed.image = image;
    return composed;
}

// The recipe rendered into a buffer of the writer's size (any thread).
std::shared_ptr<plat::PixelBuffer> MCRenderSheetController::renderedFrame(const plat::FilterImage& image) const {
    std::shared_ptr<plat::PixelBuffer> frame = pool_ ? pool_->createPixelBuffer() : nullptr;
    if (!frame) return nullptr;
    static const plat::FilterContext context;
    if (!context.render(image, plat::Rect{0, 0, double(width_), double(height_)}, frame->baseAddress(),
                        frame->bytesPerRow(), plat::FilterPixelFormat::ARGB8))
        return nullptr;
    return frame;
}

// A small copy of the frame for the sheet (every n-th pixel; alpha is not shown).
QImage MCRenderSheetController::previewOf(const plat::PixelBuffer& frame) {
    const int step = std::max(1, (frame.width() + kPreviewWidth - 1) / kPreviewWidth);
    const int w = frame.width() / step, h = frame.height() / step;
    if (w <= 0 || h <= 0) return {};
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = frame.row(y * step);
        QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = row + size_t(x) * size_t(step) * 4;
            out[x] = qRgb(p[1], p[2], p[3]);
        }
    }
    return image;
}

// ---------------------------------------------------------------------------------------------
// Ending

void MCRenderSheetController::terminateRendering() {
    if (exportingImage_) {
        std::string error;
        bool written = movieBuilder_->endMovie();
        error = tempMovie_ ? tempMovie_->writeError() : std::string();
        if (!failed_ && (!written || !error.empty()))
            fail(error.empty() ? plat::localizedText("export_write_failed").arg(tempOutputPath())
                               : plat::localizedText("export_write_failed_because").arg(tempOutputPath(), causeIn(QString::fromStdString(error))));
    }
    pool_.reset();
    if (worker_.stopRequested()) {
        endExport(Stopped);
        return;
    }
    if (failed_) {
        endExport(Failed, failure_);
        return;
    }
    setRenderProgress(100);
    if (!exportingSound_) {
        finalTerminateRendering();
        return;
    }
    startSoundStage();
}

void MCRenderSheetController::startSoundStage() {
    MCMovieAudioRenderer& sound = *audioRenderer_;
    sound.setInputMovie(document_->tracker()->movie());
    sound.setUsesTimeStretching(document_->usesRetiming());
    if (document_->usesRetiming()) {
        MCAudioKeyFrames keys = mc_audio_key_frames(*document_->speedWarper());
        sound.setSourcesTimes(keys.sources, keys.targets);
    }
    // The sound covers exactly what the pictures cover, those of a partial range or of the
    // whole movie, retimed or not: sound past the last picture's end (a source whose sound runs
    // longer, or the padding of the source's last AAC packet, which its decoder delivers too)
    // has no place in it.
    if (exportingImage_ && framesWritten_ > 0) {
        sound.setPartialOutput(true);
        sound.setPartialOffset(firstFrameSeconds_);
        sound.setPartialDuration(lastFrameEndSeconds_ - firstFrameSeconds_);
    } else if (partialRendering_) {
        sound.setPartialOutput(true);
        sound.setPartialOffset(renderData_.startTime);
        sound.setPartialDuration(renderData_.duration);
    } else {
        sound.setPartialOutput(false);
    }
    // A movie whose pictures are written takes no more tracks: the sound goes into a file
    // beside it, and the flatten joins both.
    std::shared_ptr<plat::WritableMovie> target = tempMovie_;
    if (!tempMovie_->acceptsTracks()) {
        std::string error;
        soundMovie_ = plat::WritableMovie::create((tempOutputPath() + QStringLiteral("-sound")).toStdString(), &error);
        if (!soundMovie_) {
            endExport(Failed, QString::fromStdString(error));
            return;
        }
        target = soundMovie_;
    }
    soundStage_ = true;
    int status = sound.renderAudioToMovie(target);
    // A start that failed (or found the exporter busy) ends the sound stage here; a later
    // announcement of that end finds no sound stage and is ignored.
    if (status != MCAudioRendererNoErr) audioRendererDidFinishRendering(&sound, status);
}

void MCRenderSheetController::audioRendererDidFinishRendering(MCMovieAudioRenderer*, int status) {
    if (!soundStage_) return;
    soundStage_ = false;
    if (worker_.stopRequested()) {
        endExport(Stopped);
        return;
    }
    if (status == MCAudioRendererNoErr) {
        finalTerminateRendering();
        return;
    }
    if (status == MCAudioRendererReadErr || status == MCAudioRendererParamErr) {
        // The source's sound cannot be used: the picture goes out without it.
        soundSkipped_ = true;
        soundMovie_.reset();
        removeFile(tempOutputPath() + QStringLiteral("-sound"));
        lastMessage_ = plat::localizedText("export_sound_skipped");
        emit notice(lastMessage_);
        if (!exportingImage_) {
            endExport(Failed, lastMessage_);
            return;
        }
        finalTerminateRendering();
        return;
    }
    // The cause of a write failure is the movie's; other failures have only their status.
    QString cause = QStringLiteral("error %1").arg(status);
    for (const auto& movie : {soundMovie_, tempMovie_}) {
        std::string error = movie ? movie->writeError() : std::string();
        if (!error.empty()) {
            cause = QString::fromStdString(error);
            break;
        }
    }
    endExport(Failed, plat::localizedText("export_sound_failed").arg(tempOutputPath(), causeIn(cause)));
}

// Pictures and sound into the output file, on a helper thread (a large movie takes a while);
// the output is replaced by a rename only when everything was written.
void MCRenderSheetController::finalTerminateRendering() {
    std::string source = tempOutputPath().toStdString();
    std::string destination = outputFilePath_.toStdString();
    std::vector<std::string> extra;
    if (soundMovie_ && !soundSkipped_) extra.push_back(soundMovie_->path());
    tempMovie_.reset();   // finished: the file is complete
    soundMovie_.reset();
    std::weak_ptr<int> alive = alive_;
    flattener_.join();
    flattener_.start([this, alive, source, destination, extra] {
        std::string error;
        bool ok = plat::WritableMovie::flatten(source, destination, extra, &error);
        QString message = QString::fromStdString(error);
        plat::MainThread::post([this, alive, ok, message] {
            if (alive.lock()) flattenDidEnd(ok, message);
        });
    });
}

void MCRenderSheetController::flattenDidEnd(bool ok, const QString& error) {
    if (!ok) {
        // The finished movie stays in its temporary files (the pictures, and the sound beside
        // them when it was written apart): the user can still take it from there.  The message
        // names those that are there.
        QString message = plat::localizedText("export_flatten_failed").arg(outputFilePath_, causeIn(error));
        const QString movie = tempOutputPath(), sound = tempOutputPath() + QStringLiteral("-sound");
        const bool movieKept = QFileInfo(movie).isFile(), soundKept = QFileInfo(sound).isFile();
        if (movieKept && soundKept)
            message += QLatin1Char(' ') + plat::localizedText("export_kept_movie_and_sound").arg(movie, sound);
        else if (movieKept || soundKept)
            message += QLatin1Char(' ') + plat::localizedText("export_kept_file").arg(movieKept ? movie : sound);
        endExport(Failed, message, true);
        return;
    }
    endExport(Finished);
    if (opener_) opener_(outputFilePath_);
    emit sheetShouldClose();
}

void MCRenderSheetController::endExport(Outcome outcome, const QString& message, bool keepTemporaryFiles) {
    if (ended_) return;
    ended_ = true;
    if (soundStage_) {
        soundStage_ = false;
        audioRenderer_->stopRendering();
    }
    movieBuilder_->endMovie();  // nothing when no movie is open
    tempMovie_.reset();
    soundMovie_.reset();
    outputTimebase_.reset();
    pool_.reset();
    if (!keepTemporaryFiles) removeTemporaryFiles();
    outcome_ = outcome;
    if (!message.isEmpty()) lastMessage_ = message;
    setIsRendering(false);
    if (outcome == Failed) {
        plat::log("Export to \"%s\" failed: %s", outputFilePath_.toUtf8().constData(), message.toUtf8().constData());
        emit alert(plat::localizedText("export_failed_title"), message);
    }
    emit renderingDidEnd(outcome);
}

void MCRenderSheetController::removeTemporaryFiles() {
    removeFile(tempOutputPath());
    removeFile(tempOutputPath() + QStringLiteral("-sound"));
}
