// Where a retimed export ends: the movie is exported at half speed, then through a ramp of the
// speed curve (log2 speed -1 at a quarter of the movie to +1 at three quarters), each at the
// movie's own frame rate with its sound, and the written file is read back with ffprobe.
//
// Usage: retime_end_bench [MOVIE]
//   Without a movie, a 4 s movie at 24000/1001 frames per second with a 440 Hz tone of the same
//   length is generated once in the temporary folder.
//
// Prints, for "half" and "ramp": <case>_frame_ticks (the duration of one output frame),
// <case>_last_frame_ticks (the last frame's), for "half" half_end_error_ticks (the picture's end
// in the file minus twice the movie's end, in the output's ticks), <case>_picture_end (seconds)
// and <case>_sound_minus_picture (where the sound track ends minus where the picture ends, ms).
#include "Ostrel/EXKeyFramedChannel.h"
#include "Ostrel/EXTime.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieRetimer.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCRenderSheetController.h"
#include "platform/Movie.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string generatedMovie() {
    const fs::path path = fs::temp_directory_path() / "tarvix-retime-end-bench-23976.mov";
    if (fs::exists(path)) return path.string();
    const std::string temp = path.string() + ".part" + std::to_string(::getpid()) + ".mov";
    const std::string command =
        "ffmpeg -y -v error -f lavfi -i testsrc2=size=320x240:rate=24000/1001 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 4.004 -ac 2 -c:v libx264 -pix_fmt yuv420p -c:a aac -b:a 128k \"" +
        temp + "\"";
    if (std::system(command.c_str()) != 0) return {};
    fs::rename(temp, path);
    return path.string();
}

std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

struct Written {
    long scale = 0;
    std::vector<long long> frames;  // presentation times, in order
    long long end = 0;              // the picture track's end (its duration, from time 0)
    double soundEnd = -1;           // seconds
};

// The picture's frame times and end, and the sound track's end, as the file states them (the
// writer puts no frames out of order, so each frame lasts up to the next one's time).
Written readBack(const std::string& path) {
    Written w;
    const std::string probe = "ffprobe -v error -select_streams ";
    long num = 0;
    std::sscanf(output(probe + "v:0 -show_entries stream=time_base,duration_ts -of csv=p=0 '" + path + "'").c_str(),
                "%ld/%ld,%lld", &num, &w.scale, &w.end);
    const std::string packets = output(probe + "v:0 -show_entries packet=pts -of csv=p=0 '" + path + "'");
    size_t at = 0;
    while (at < packets.size()) {
        size_t next = packets.find('\n', at);
        if (next == std::string::npos) next = packets.size();
        long long pts = 0;
        if (std::sscanf(packets.c_str() + at, "%lld", &pts) == 1) w.frames.push_back(pts);
        at = next + 1;
    }
    std::sort(w.frames.begin(), w.frames.end());
    double start = 0, duration = 0;
    if (std::sscanf(output(probe + "a:0 -show_entries stream=start_time,duration -of csv=p=0 '" + path + "'").c_str(),
                    "%lf,%lf", &start, &duration) == 2)
        w.soundEnd = start + duration;
    return w;
}

template <class F>
void spinUntil(F done) {
    QTimer wake;
    wake.start(20);
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string movie = argc > 1 ? argv[1] : generatedMovie();
    auto source = plat::Movie::open(movie);
    if (!source) {
        std::fprintf(stderr, "retime_end_bench: cannot open the movie\n");
        return 1;
    }
    const double length = double(source->duration()) / source->timeScale();
    const QString folder = QDir::temp().filePath(QStringLiteral("tarvix-retime-end-bench-%1").arg(::getpid()));
    QDir().mkpath(folder);
    for (const char* name : {"half", "ramp"}) {
        const bool ramp = std::string(name) == "ramp";
        MCDocument doc;
        QString error;
        if (!doc.setMovieWithFilename(QString::fromStdString(movie), &error)) {
            std::fprintf(stderr, "retime_end_bench: %s\n", error.toUtf8().constData());
            return 1;
        }
        doc.setUsesRetiming(true);
        EXKeyFramedChannel& curve = *doc.speedWarper()->logSpeedChannel();
        if (ramp) {
            curve.setValue_forKeyframe(-1, EXTime(ex_time_value_from_seconds(1000, length / 4)));
            curve.setValue_forKeyframe(1, EXTime(ex_time_value_from_seconds(1000, 3 * length / 4)));
        } else {
            curve.setValue_forKeyframe(-1, EXTime(ex_time_value_zero()));
        }
        MCRenderSheetController& c = *doc.renderSheetController();
        const QString out = QDir(folder).filePath(QStringLiteral("%1.mov").arg(name));
        c.setOutputFilePath(out);
        c.setResultOpener([](const QString&) {});
        c.setQuestionHandler([](const QString&, const QString&) { return true; });
        c.prepareSheet();
        if (!c.startRendering()) {
            std::fprintf(stderr, "retime_end_bench: the export did not start: %s\n", c.lastMessage().toUtf8().constData());
            return 1;
        }
        spinUntil([&] { return !c.isRendering(); });
        if (c.outcome() != MCRenderSheetController::Finished) {
            std::fprintf(stderr, "retime_end_bench: the export failed: %s\n", c.lastMessage().toUtf8().constData());
            return 1;
        }
        const Written w = readBack(out.toStdString());
        if (w.frames.empty() || w.scale <= 0) {
            std::fprintf(stderr, "retime_end_bench: the exported movie cannot be read back\n");
            return 1;
        }
        const EXTimeValue frame = doc.retimer()->frameDuration();
        const long long frameTicks = frame.timeScale > 0 ? frame.timeValue * w.scale / frame.timeScale : 0;
        const double pictureEnd = double(w.end) / double(w.scale);
        std::printf("%s_frame_ticks: %lld ticks of 1/%ld s\n", name, frameTicks, w.scale);
        std::printf("%s_last_frame_ticks: %lld ticks\n", name, w.end - w.frames.back());
        if (!ramp) {
            // The exact end: the whole movie at half speed.
            const long long exact = std::llround(2.0L * source->duration() * w.scale / source->timeScale());
            std::printf("%s_end_error_ticks: %lld ticks\n", name, w.end - exact);
        }
        std::printf("%s_picture_end: %.6f s\n", name, pictureEnd);
        if (w.soundEnd >= 0) std::printf("%s_sound_minus_picture: %.2f ms\n", name, (w.soundEnd - pictureEnd) * 1000.0);
    }
    fs::remove_all(folder.toStdString());
    return 0;
}
