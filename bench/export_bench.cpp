// Export figures: the whole road of an export (the stabilisation analysis, then the export of
// the stabilised, cropped movie with one blur effect anchored to a tracked probe, with its
// sound, at 1080p with the default compression), in frames per second, beside the
// command-line stabiliser pipeline on the same file: ffmpeg running vidstabdetect, then
// vidstabtransform with the same crop (the same region of stored pixels, also on a movie with
// non-square pixels) and libx264 at the same constant quality, preset and key-frame interval,
// with AAC sound at 128 kbit/s.  Both sides are timed alike: wall clock from the start of their
// first step to the end of their last, the ffmpeg side as two child processes run one after
// the other; three rounds, alternating, the best of each side kept.  The sizes of the two
// files (picture and sound) are printed beside each other.
//
// Usage: export_bench [MOVIE] [--retime 0.5 [--retimed-only]]
//   Without a movie, a 10 s 1080p movie (a shaking test pattern with a tone) is generated once
//   in the temporary folder.  With --retime S the movie is also exported at speed S (the speed
//   curve at log2 S everywhere) with morphed in-between frames, and its frames per second and
//   the process's peak resident memory at its end are printed.  --retimed-only exports only
//   that movie, plainly (no probe, effect or stabilisation before it), so that the peak is the
//   slowed export's own.
//
// Prints: track_seconds, analysis_seconds, export_fps (with the analysis), ffmpeg_fps,
// export_vs_ffmpeg, output_bytes, ffmpeg_output_bytes, output_vs_ffmpeg_bytes, and with
// --retime export_fps_retimed, retimed_frames and peak_rss_retimed.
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
#include "platform/WritableMovie.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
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

// Exports the document slowed to `speed` everywhere, with morphed in-betweens, and prints its
// figures; false on failure.
bool exportRetimed(MCDocument& doc, const QString& output, double speed) {
    doc.setUsesRetiming(true);
    doc.retimer()->setMethod(2);  // morphs of tracked corners
    doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(float(std::log2(speed)), EXTime(ex_time_value_zero()));
    const double seconds = exportOnce(doc, output);
    if (seconds < 0) return false;
    auto result = plat::Movie::open(output.toStdString());
    const size_t frames = result ? result->frameCount() : 0;
    std::printf("export_fps_retimed: %.1f fps\n", double(frames) / seconds);
    std::printf("retimed_frames: %zu frames\n", frames);
    // The most memory resident at once in the whole run (ru_maxrss is in kilobytes on Linux).
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_retimed: %.0f MB\n", double(usage.ru_maxrss) / 1024.0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);  // the effects draw text with the platform's fonts
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    std::string path;
    double retime = 0;
    bool retimedOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--retime" && i + 1 < argc)
            retime = std::atof(argv[++i]);
        else if (a == "--retimed-only")
            retimedOnly = true;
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
    if (retimedOnly) {
        const bool done = retime > 0 && exportRetimed(doc, out, retime);
        if (retime <= 0) std::fprintf(stderr, "export_bench: --retimed-only needs --retime S\n");
        fs::remove(out.toStdString());
        return done ? 0 : 1;
    }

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

    const QRectF crop(w * 0.05, h * 0.05, w * 0.9, h * 0.9);
    // The same region for ffmpeg, in stored pixels (the crop frame is in display pixels, y
    // up), and the export's key-frame interval.
    const double toStored = double(movie->codedWidth()) / w;
    char cropFilter[128];
    std::snprintf(cropFilter, sizeof cropFilter, "crop=%d:%d:%ld:%ld", int(std::lround(crop.width() * toStored)) & ~1,
                  int(std::lround(crop.height())) & ~1, std::lround(crop.x() * toStored),
                  std::lround(h - crop.y() - crop.height()));
    // The export's default compression, as its writer applies it, given to ffmpeg as well.
    const plat::VideoCompressionSettings settings =
        EXMovieBuilder2::sessionOptionsFor(EXMovieBuilder2::defaultSettings(), true);
    const int keyInterval = settings.keyFrameInterval;
    char quality[32];
    std::snprintf(quality, sizeof quality, "%g", settings.quality);
    const std::string trf = out.toStdString() + ".trf", ref = out.toStdString() + "-ffmpeg.mov";
    const std::string detect = "ffmpeg -nostdin -y -v error -i '" + path + "' -vf vidstabdetect=result='" + trf +
                               "' -f null -";
    const std::string transform = "ffmpeg -nostdin -y -v error -i '" + path + "' -vf vidstabtransform=input='" + trf +
                                  "'," + cropFilter + " -c:v libx264 -preset " + settings.preset + " -crf " + quality + " -g " +
                                  std::to_string(keyInterval) + " -pix_fmt yuv420p -c:a aac -b:a 128k '" + ref + "'";

    // The whole road (analysis, then the export stabilised and cropped) and the command-line
    // pipeline, three rounds alternating.
    double exportFps = 0, ffmpegFps = 0, analysis = 0;
    uintmax_t ours = 0, theirs = 0;
    for (int round = 0; round < 3; ++round) {
        start = Clock::now();
        bool analysed = false;
        doc.stabilizeMovie([&] { analysed = true; });
        spinUntil([&] { return analysed; });
        const double analysing = since(start);
        doc.setStabilized(true);
        doc.setCropFrame(crop);
        doc.setCropped(true);
        const double exporting = exportOnce(doc, out);
        if (exporting < 0) return 1;
        if (double(frames) / (analysing + exporting) > exportFps) {
            exportFps = double(frames) / (analysing + exporting);
            analysis = analysing;
        }
        ours = fs::file_size(out.toStdString());

        start = Clock::now();
        if (std::system(detect.c_str()) != 0 || std::system(transform.c_str()) != 0) {
            std::fprintf(stderr, "export_bench: the ffmpeg pipeline failed\n");
            return 1;
        }
        ffmpegFps = std::max(ffmpegFps, double(frames) / since(start));
        theirs = fs::file_size(ref);
    }
    std::printf("# timed alike: ours from the start of the stabilisation analysis to the end of the export, "
                "ffmpeg from the start of vidstabdetect to the exit of vidstabtransform+libx264 (%s, crf %s, "
                "preset %s, key frame every %d); best of 3, alternating\n",
                cropFilter, quality, settings.preset.c_str(), keyInterval);
    std::printf("analysis_seconds: %.2f s\n", analysis);
    std::printf("export_fps: %.1f fps\n", exportFps);
    std::printf("ffmpeg_fps: %.1f fps\n", ffmpegFps);
    std::printf("export_vs_ffmpeg: %.2f x\n", exportFps / ffmpegFps);
    std::printf("output_bytes: %ju bytes\n", ours);
    std::printf("ffmpeg_output_bytes: %ju bytes\n", theirs);
    std::printf("output_vs_ffmpeg_bytes: %.3f x\n", double(ours) / double(theirs));
    fs::remove(trf);
    fs::remove(ref);

    if (retime > 0 && !exportRetimed(doc, out, retime)) return 1;
    fs::remove(out.toStdString());
    return 0;
}
