// Export figures: the whole road of an export (the stabilisation analysis, then the export of
// the stabilised, cropped movie with one blur effect anchored to a tracked probe, with its
// sound, at 1080p with the default compression), in frames per second, beside the command-line stabiliser pipeline on the same file: ffmpeg
// running vidstabdetect, then vidstabtransform with the same crop and libx264 at the same
// constant quality and preset, with AAC sound at 128 kbit/s.  Both sides are timed alike: wall
// clock from the start of their first step to the end of their last, the ffmpeg side as two
// child processes run one after the other.
//
// Usage: export_bench [MOVIE] [--retime 0.5]
//   Without a movie, a 10 s 1080p movie (a shaking test pattern with a tone) is generated once
//   in the temporary folder.  With --retime S the movie is also exported at speed S (the speed
//   curve at log2 S everywhere) with morphed in-between frames, and its frames per second are
//   printed.
//
// Prints: track_seconds, analysis_seconds, export_fps (with the analysis), ffmpeg_fps,
// export_vs_ffmpeg, and with --retime export_fps_retimed.
#include "Ostrel/EXKeyFramedChannel.h"
#include "Ostrel/EXMovieBuilder2.h"
#include "Ostrel/EXTime.h"
#include "Sources/MCComposition.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieRetimer.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/MCRenderSheetController.h"
#include "platform/Movie.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string generatedMovie() {
    const fs::path path = fs::temp_directory_path() / "tarvix-export-bench-1080p.mov";
    if (fs::exists(path)) return path.string();
    const std::string temp = path.string() + ".part" + std::to_string(::getpid()) + ".mov";
    const std::string command =
        "ffmpeg -y -v error -f lavfi -i testsrc2=size=2000x1160:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-vf \"crop=1920:1080:'40+30*sin(t*5)':'40+25*cos(t*4)'\" -t 10 -ac 2 -c:v libx264 -crf 18 -pix_fmt yuv420p "
        "-c:a aac -b:a 128k \"" + temp + "\"";
    if (std::system(command.c_str()) != 0) return {};
    fs::rename(temp, path);
    return path.string();
}

// Runs the main loop until `done` says so.
template <class F>
void spinUntil(F done) {
    QTimer wake;
    wake.start(20);
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Exports the document to `output`; returns the wall-clock seconds, or -1 on failure.
double exportOnce(MCDocument& doc, const QString& output) {
    MCRenderSheetController& c = *doc.renderSheetController();
    c.setOutputFilePath(output);
    c.setResultOpener([](const QString&) {});
    c.setQuestionHandler([](const QString&, const QString&) { return true; });
    c.prepareSheet();
    const auto start = Clock::now();
    if (!c.startRendering()) return -1;
    spinUntil([&] { return !c.isRendering(); });
    const double seconds = since(start);
    if (c.outcome() != MCRenderSheetController::Finished) {
        std::fprintf(stderr, "export_bench: the export failed: %s\n", c.lastMessage().toUtf8().constData());
        return -1;
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);  // the effects draw text with the platform's fonts
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    std::string path;
    double retime = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--retime" && i + 1 < argc)
            retime = std::atof(argv[++i]);
        else
            path = a;
    }
    if (path.empty()) path = generatedMovie();
    MCDocument doc;
    QString error;
    if (path.empty() || !doc.setMovieWithFilename(QString::fromStdString(path), &error)) {
        std::fprintf(stderr, "export_bench: no movie (%s)\n", error.toUtf8().constData());
        return 1;
    }
    auto movie = plat::Movie::open(path);
    const size_t frames = movie->frameCount();
    const double w = movie->naturalWidth(), h = movie->naturalHeight();
    const QString out = QDir(QString::fromStdString(fs::temp_directory_path().string()))
                            .filePath(QStringLiteral("tarvix-export-bench-%1.mov").arg(::getpid()));

    // A probe tracked through the movie (the anchor of an effect).
    auto start = Clock::now();
    doc.tracker()->addProbe(MCPoint{float(w / 2), float(h / 2)}, ex_time_value_zero());
    doc.trackProbes();
    spinUntil([&] { return doc.actionType() == MCActionIdle; });
    std::printf("track_seconds: %.2f s\n", since(start));
    // The blur effect, anchored to the probe.
    auto blur = doc.createCompositionWithTypeName(QStringLiteral("Blur"));
    if (!blur) {
        std::fprintf(stderr, "export_bench: the blur effect is missing\n");
        return 1;
    }
    blur->createDefaultAnchors();

    // The whole road: analysis, then the export stabilised and cropped.
    start = Clock::now();
    bool analysed = false;
    doc.stabilizeMovie([&] { analysed = true; });
    spinUntil([&] { return analysed; });
    const double analysis = since(start);
    doc.setStabilized(true);
    const QRectF crop(w * 0.05, h * 0.05, w * 0.9, h * 0.9);
    doc.setCropFrame(crop);
    doc.setCropped(true);
    const double exporting = exportOnce(doc, out);
    if (exporting < 0) return 1;
    const double exportFps = double(frames) / (analysis + exporting);
    std::printf("analysis_seconds: %.2f s\n", analysis);
    std::printf("export_fps: %.1f fps\n", exportFps);

    // The command-line stabiliser pipeline: two passes, the same crop, quality and preset.
    const std::string trf = out.toStdString() + ".trf", ref = out.toStdString() + "-ffmpeg.mov";
    char cropFilter[128];
    std::snprintf(cropFilter, sizeof cropFilter, "crop=%d:%d:%d:%d", int(crop.width()) & ~1, int(crop.height()) & ~1,
                  int(crop.x()), int(h - crop.y() - crop.height()));
    start = Clock::now();
    const std::string detect = "ffmpeg -y -v error -i '" + path + "' -vf vidstabdetect=result='" + trf + "' -f null -";
    const std::string transform = "ffmpeg -y -v error -i '" + path + "' -vf vidstabtransform=input='" + trf + "'," +
                                  cropFilter + " -c:v libx264 -preset medium -crf 18 -pix_fmt yuv420p -c:a aac -b:a 128k '" +
                                  ref + "'";
    if (std::system(detect.c_str()) != 0 || std::system(transform.c_str()) != 0) {
        std::fprintf(stderr, "export_bench: the ffmpeg pipeline failed\n");
        return 1;
    }
    const double ffmpegFps = double(frames) / since(start);
    std::printf("ffmpeg_fps: %.1f fps\n", ffmpegFps);
    std::printf("export_vs_ffmpeg: %.2f x\n", exportFps / ffmpegFps);
    fs::remove(trf);
    fs::remove(ref);

    if (retime > 0) {
        doc.setUsesRetiming(true);
        doc.retimer()->setMethod(2);  // morphs of tracked corners
        doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(float(std::log2(retime)), EXTime(ex_time_value_zero()));
        const double seconds = exportOnce(doc, out);
        if (seconds < 0) return 1;
        auto result = plat::Movie::open(out.toStdString());
        std::printf("export_fps_retimed: %.1f fps\n", result ? double(result->frameCount()) / seconds : 0.0);
    }
    fs::remove(out.toStdString());
    return 0;
}
