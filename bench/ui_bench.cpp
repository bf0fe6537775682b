// The document window driven like a user would, on the offscreen platform (or a real X server
// when DISPLAY is set).
//
//   ui_bench [movie] [--shots DIR] [--screen WxH[@SCALE]]
//
// On the offscreen platform the screen is 800x800 points; --screen runs on the offscreen
// platform with one screen of W x H points (SCALE: its device pixels per point, 2 for a
// 1920x1080 screen at twice the scale, which is 960x540@2).
//
// Without a movie a 1080p H.264 movie (25 fps, 30 s, B-frames, a key frame every 250 frames,
// as many cameras write) is generated with the ffmpeg command line into the temporary folder.
// Figures:
//   step_forward_ms / step_backward_ms   medians of 200 presses of the right / left arrow key
//                  40 ms apart (a held key), each timed from the key press to the end of the
//                  canvas's paint of the new picture; with the worst of each (…_worst_ms).
//                  Forward from frame 100 (over the key frame at 250), backward from frame
//                  699 (over the key frame at 500 into a GOP not read yet); in a movie too
//                  short for that, as many presses as it has frames after (before) the first,
//                  forward from the start and backward from the end
//   playback_painted_fps   distinct pictures painted per second of playback, from the start
//                  over the clip's length (at most 10 s; playback stops at the clip's end)
//   scrub_ms       median of 60 timeline drag steps, from the mouse move to the painted picture
//                  (4 points each, or as many as move the time by a frame and a half; fewer
//                  steps where the bar ends first)
//   curve_drag_ms  see ui_bench_curves.h
// With --shots DIR it writes PNGs of the window in each mode (probes, crop frame), of the
// start-up window, of the preferences window, of the speed-curve window, of the channel
// editor panel, of the inspector in each mode, of the effect library window and of the sheet
// that asks to save the changes when the edited window closes; and (ui_bench_windows.h) of the
// selection masks, the help window, the debug menu, the capture window and the example; and
// (ui_bench_placement.h) of the picture after an anchor is switched off, the tool windows around
// a document window that fills the screen, a key made by a click in the speed-curve window and
// the File menu of a document never saved.
#include "Sources/MCApplicationController.h"
#include "Sources/MCComposition.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/UI/MCApplicationWindows.h"
#include "Sources/UI/MCCompositionLibraryController.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCEditorView2.h"
#include "Sources/UI/MCHUDView.h"
#include "Sources/UI/MCInspectorController.h"
#include "Sources/UI/MCTimeLine2.h"
#include "platform/Movie.h"
#include "ui_bench_curves.h"
#include "ui_bench_placement.h"
#include "ui_bench_windows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string generated() {
    auto path = std::filesystem::temp_directory_path() / "tarvix-ui-bench-1080p-gop250.mp4";
    if (std::filesystem::exists(path)) return path.string();
    std::string temp = path.string() + ".part" + std::to_string(::getpid()) + ".mp4";
    std::string command = "ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 "
                          "-frames:v 750 -c:v libx264 -preset veryfast -bf 3 -g 250 -pix_fmt yuv420p '" + temp + "'";
    if (std::system(command.c_str()) != 0) return {};
    std::filesystem::rename(temp, path);
    return path.string();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the event loop until the canvas has painted a picture after the `before`-th (at most
// `limitMs`).  Answers whether it did: a wait that saw no new picture measured nothing.
bool waitForPaint(MCEditorView2* canvas, qint64 before, int limitMs = 2000) {
    QElapsedTimer timer;
    timer.start();
    while (canvas->paintedPictureCount() == before && timer.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return canvas->paintedPictureCount() > before;
}

// Waits that painted no picture, by figure; any of them makes the program fail.
int missedPaints = 0;
void checkPaint(bool painted, const char* figure, int step) {
    if (painted) return;
    ++missedPaints;
    std::fprintf(stderr, "ui_bench: %s step %d painted no new picture within 2 s\n", figure, step);
}

void key(QWidget* target, int code) {
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
}

void mouse(QWidget* target, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

}  // namespace

// Points the offscreen platform at a one-screen configuration of `spec` (WxH[@SCALE]) written
// to a file, whose path it answers; empty when `spec` is not one.
std::string offscreenScreen(const std::string& spec) {
    int w = 0, h = 0;
    double scale = 1;
    if (std::sscanf(spec.c_str(), "%dx%d@%lf", &w, &h, &scale) < 2 || w <= 0 || h <= 0 || scale <= 0) return {};
    const auto path = std::filesystem::temp_directory_path() / ("tarvix-ui-bench-screen-" + std::to_string(::getpid()) + ".json");
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return {};
    std::fprintf(f, R"({"screens": [{"name": "bench", "x": 0, "y": 0, "width": %d, "height": %d, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": %g}]})",
                 w, h, scale);
    std::fclose(f);
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + path.string()).c_str(), 1);
    return path.string();
}

int main(int argc, char** argv) {
    std::string moviePath, shots, screen;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--shots" && i + 1 < argc) shots = argv[++i];
        else if (a == "--screen" && i + 1 < argc) screen = argv[++i];
        else moviePath = a;
    }
    const std::string screenConfig = screen.empty() ? std::string() : offscreenScreen(screen);
    if (!screen.empty() && screenConfig.empty()) {
        std::fprintf(stderr, "ui_bench: --screen wants WxH or WxH@SCALE, not %s\n", screen.c_str());
        return 1;
    }
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    if (!screenConfig.empty()) std::filesystem::remove(screenConfig);  // read as the platform started
    if (moviePath.empty()) moviePath = generated();
    if (moviePath.empty()) {
        std::fprintf(stderr, "ui_bench: could not generate a movie (is ffmpeg installed?)\n");
        return 1;
    }

    auto& controller = MCApplicationController::sharedAppController();
    mc_installWindows();
    MCDocument* document = controller.documentController().newDocument();
    MCDocumentWindow* window = mc_windowForDocument(document);
    QString error;
    if (!document->setMovieWithFilename(QString::fromStdString(moviePath), &error)) {
        std::fprintf(stderr, "ui_bench: %s\n", qPrintable(error));
        return 1;
    }
    window->show();
    windows_bench::settleFor(300);
    MCEditorView2* canvas = window->canvas();
    canvas->setFocus();
    document->setMode(MCTrackMode);
    canvas->hideHelpMessage();
    windows_bench::settleFor(100);

    // Steps as a held arrow key gives them (one every 40 ms): forward from frame 100, then
    // backward from frame 699, each within the movie.
    const std::shared_ptr<plat::Movie> movie = document->tracker()->movie();
    const int frames = int(movie->frameCount());
    const int presses = std::min(200, frames - 1);
    auto steps = [&](int from, int code, const char* name) {
        document->setTime(double(movie->frameTimes()[size_t(from)]) / movie->timeScale());
        windows_bench::settleFor(300);
        std::vector<double> times;
        QElapsedTimer pace;
        pace.start();
        for (int i = 0; i < presses; ++i) {
            while (pace.elapsed() < 40 * i) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            QElapsedTimer t;
            const qint64 painted = canvas->paintedPictureCount();
            t.start();
            key(canvas, code);
            checkPaint(waitForPaint(canvas, painted), name, i);
            times.push_back(t.nsecsElapsed() / 1e6);
        }
        return times;
    };
    if (presses < 1) {
        std::fprintf(stderr, "ui_bench: the movie has a single frame: there is nothing to step through\n");
        return 1;
    }
    const std::vector<double> forward = steps(std::min(100, frames - 1 - presses), Qt::Key_Right, "step_forward");
    const std::vector<double> backward = steps(std::min(699, frames - 1), Qt::Key_Left, "step_backward");
    std::printf("# timed: a step, a scrub move or a curve drag from the event sent to the end of the paint of "
                "its new picture, checked to have happened (steps sent 40 ms apart); playback by wall clock "
                "from play to its end\n");
    std::printf("step_forward_ms: %.2f ms\n", median(forward));
    std::printf("step_forward_worst_ms: %.2f ms\n", *std::max_element(forward.begin(), forward.end()));
    std::printf("step_backward_ms: %.2f ms\n", median(backward));
    std::printf("step_backward_worst_ms: %.2f ms\n", *std::max_element(backward.begin(), backward.end()));

    // Playback from the start: distinct pictures painted per second while it plays, over the
    // clip's length or 10 s, whichever is shorter (at the end playback stops by itself).
    document->setTime();
    windows_bench::settleFor(100);
    const qint64 before = canvas->paintedPictureCount();
    const qint64 limitMs = std::min<qint64>(10000, qint64(ex_time_value_to_seconds(document->outputDuration()) * 1000));
    QElapsedTimer playing;
    playing.start();
    document->play();
    while (document->isPlaying() && playing.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double seconds = playing.nsecsElapsed() / 1e9;
    if (document->isPlaying()) document->play();
    std::printf("playback_painted_fps: %.1f fps\n", (canvas->paintedPictureCount() - before) / seconds);

    // Scrubbing: press on the knob, then drag to the right in steps of 4 points, or of as
    // many as move the time by a frame and a half, while the bar lasts.
    document->setTime();
    windows_bench::settleFor(100);
    MCTimeLine2* timeLine = window->timeLine();
    const double y = timeLine->height() / 2.0;
    double x = timeLine->currentTimeCoordinate();
    const double movieSeconds = double(movie->duration()) / movie->timeScale();
    const double secondsPerPoint = (timeLine->secondsFromCoordinate(x + 100) - timeLine->secondsFromCoordinate(x)) / 100;
    const double dx = std::max(4.0, std::ceil(1.5 * movieSeconds / frames / std::max(secondsPerPoint, 1e-9)));
    const int scrubSteps =
        std::clamp(int((movieSeconds * (frames - 1) / frames - timeLine->secondsFromCoordinate(x)) / (dx * secondsPerPoint)), 1, 60);
    std::vector<double> scrub;
    mouse(timeLine, QEvent::MouseButtonPress, QPointF(x, y), Qt::LeftButton);
    windows_bench::settleFor(100);  // the press on the knob may keep the picture: nothing to wait for
    for (int i = 0; i < scrubSteps; ++i) {
        x += dx;
        QElapsedTimer t;
        const qint64 painted = canvas->paintedPictureCount();
        t.start();
        mouse(timeLine, QEvent::MouseMove, QPointF(x, y), Qt::LeftButton);
        checkPaint(waitForPaint(canvas, painted), "scrub", i);
        scrub.push_back(t.nsecsElapsed() / 1e6);
    }
    mouse(timeLine, QEvent::MouseButtonRelease, QPointF(x, y), Qt::NoButton);
    std::printf("scrub_ms: %.2f ms\n", median(scrub));
    curves_bench::curveDrag();

    if (!shots.empty()) {
        QDir().mkpath(QString::fromStdString(shots));
        auto save = [&](QWidget* w, const char* name) {
            windows_bench::settleFor(150);
            QString file = QDir(QString::fromStdString(shots)).filePath(QString::fromLatin1(name));
            if (!w->grab().save(file)) std::fprintf(stderr, "ui_bench: could not write %s\n", qPrintable(file));
        };
        document->setTime(3.0);
        // An effect placed right of the centre.
        if (auto effect = document->createCompositionWithTypeName(QStringLiteral("Color"))) {
            effect->updateReferenceFrameForTime(document->inputTime());
            effect->moveFrameHandle(MCFrameHandleCenter, MCPoint{0.35f, 0.1f});
            effect->moveFrameHandle(MCComposition::handleAtIndex(2), MCPoint{0.5f, 0.25f});
        }
        // Three probes at known movie pixels, one selected.
        MCMovieTracker* tracker = document->tracker();
        const QSizeF size = document->sourceSize();
        for (QPointF p : {QPointF(0.25, 0.7), QPointF(0.5, 0.5), QPointF(0.8, 0.3)})
            tracker->addProbe(MCPoint{float(p.x() * size.width()), float(p.y() * size.height())}, document->snappedInputTime());
        tracker->selectProbeAtIndex(1);
        document->setCropFrame(QRectF(size.width() * 0.15, size.height() * 0.2, size.width() * 0.6, size.height() * 0.55));
        document->setCropped(true);
        const char* names[5] = {"window-focus.png", "window-track.png", "window-compose.png", "window-stabilize.png",
                                "window-retime.png"};
        for (int mode = 0; mode < 5; ++mode) {
            document->setMode(mode);
            // Compose mode shows no help: the document has an effect.
            if (mode != MCComposeMode) canvas->hideHelpMessage();
            save(window, names[mode]);
        }
        // Stabilised (manually, from the probes): the picture as filmed in the inset.
        document->setMode(MCStabilizeMode);
        document->stabilizer()->setStabilizationMode(MCStabilizationManual);
        document->setStabilized(true);
        save(window, "window-stabilize-stabilised.png");
        document->setStabilized(false);
        document->stabilizer()->setStabilizationMode(MCStabilizationAutomatic);
        document->setMode(MCTrackMode);
        canvas->showPermanentHelpMessage(QStringLiteral("Double-click a feature in the picture to place a probe on it."));
        document->setRotation(1);
        save(window, "window-track-rotated.png");
        document->setRotation(0);
        canvas->hideHelpMessage();
        // The inspector in each mode (the effect selected, so its parameters show), and the
        // effect library window.
        controller.setCurrentDocument(document);
        if (!document->compositions().empty()) document->selectComposition(document->compositions().front().get());
        auto& inspector = MCInspectorController::sharedInspectorController();
        const char* inspectorNames[5] = {"inspector-focus.png", "inspector-track.png", "inspector-compose.png",
                                         "inspector-stabilize.png", "inspector-retime.png"};
        for (int mode = 0; mode < 5; ++mode) {
            document->setMode(mode);
            inspector.showWindow();
            save(&inspector, inspectorNames[mode]);
        }
        // Names of megabytes (as a crafted document may hold) show shortened in the lists.
        {
            const std::string longName = "A probe named at great length " + std::string(size_t(1) << 20, 'x') + " to its end";
            const std::string probeName = tracker->probes()[1]->name();
            tracker->probes()[1]->setName(longName);
            std::shared_ptr<MCComposition> effect = document->compositions().empty() ? nullptr : document->compositions().front();
            const QString effectName = effect ? effect->name() : QString();
            if (effect) effect->setName(QString::fromStdString("An effect named at great length " + std::string(size_t(1) << 20, 'y') + " to its end"));
            document->setMode(MCTrackMode);
            inspector.showWindow();
            save(&inspector, "inspector-track-long-names.png");
            document->setMode(MCComposeMode);
            save(&inspector, "inspector-compose-long-names.png");
            tracker->probes()[1]->setName(probeName);
            if (effect) effect->setName(effectName);
        }
        document->setMode(MCComposeMode);
        MCCompositionLibraryController::sharedLibraryController().showWindow();
        save(&MCCompositionLibraryController::sharedLibraryController(), "library.png");
        inspector.close();
        document->setMode(MCTrackMode);
        placement_bench::shots(document, window, save);
        // An empty document with its welcome picture.
        MCDocument* empty = controller.documentController().newDocument();
        windows_bench::settleFor(200);
        save(mc_windowForDocument(empty), "window-empty.png");
        save(mc_showStartupWindow(), "startup.png");
        windows_bench::shots(document, empty, save);
        save(mc_showPreferences(), "preferences.png");
        save(mc_showAcknowledgments(), "acknowledgments.png");
        curves_bench::shots(document, save);
        // Closing the changed document asks whether to save it.
        window->close();
        if (QDialog* sheet = window->saveChangesSheet()) {
            save(sheet, "save-changes-sheet.png");
            sheet->reject();
        }
    }
    // The bench's changes are not kept.
    MCDocumentWindow::saveChoiceHook = [](MCDocumentWindow*) { return MCDocumentWindow::SaveChoice::DontSave; };
    QApplication::closeAllWindows();
    windows_bench::settleFor(200);
    if (missedPaints > 0) {
        std::fprintf(stderr, "ui_bench: %d timed steps painted no picture; their figures are not valid\n", missedPaints);
        return 1;
    }
    return 0;
}
