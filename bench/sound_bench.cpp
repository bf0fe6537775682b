// Sound export figures: how many seconds of source sound are exported per second, as it is and
// slowed to half speed (time-stretched), and the longest slice of work that keeps the main loop
// busy (the interface does not answer during it).
//
// Usage: sound_bench [movie]   (without a movie, a 60 s movie with a stereo tone is generated
// once in the temporary folder)
#include "Sources/MCMovieAudioRenderer.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "platform/Movie.h"
#include "platform/Sound.h"
#include "platform/WritableMovie.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string generatedMovie() {
    const auto path = std::filesystem::temp_directory_path() / "tarvix-sound-bench-60s.mov";
    if (std::filesystem::exists(path)) return path.string();
    const auto temp = path.string() + ".part" + std::to_string(::getpid()) + ".mov";
    const std::string command =
        "ffmpeg -y -v error -f lavfi -i color=c=gray:size=32x32:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=660:sample_rate=48000 "
        "-filter_complex '[1:a][2:a]join=inputs=2:channel_layout=stereo[a]' -map 0:v -map '[a]' -t 60 "
        "-c:v libx264 -pix_fmt yuv420p -c:a aac \"" + temp + "\"";
    if (std::system(command.c_str()) != 0) return {};
    std::filesystem::rename(temp, path);
    return path.string();
}

struct Done : MCMovieAudioRendererDelegate {
    bool done = false;
    int status = 0;
    void audioRendererDidFinishRendering(MCMovieAudioRenderer*, int s) override {
        done = true;
        status = s;
    }
};

// Processor time of the calling thread in milliseconds.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The application, timing every event it delivers from the main loop: a slice of the export is
// one such event.  Wall clock counts the time the system gave to other processes too.
class TimedApplication : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    double longestMs = 0, longestCpuMs = 0;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_ > 0) return QCoreApplication::notify(receiver, event);
        ++depth_;
        const auto t = std::chrono::steady_clock::now();
        const double c = threadCpuMs();
        const bool result = QCoreApplication::notify(receiver, event);
        longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
        longestCpuMs = std::max(longestCpuMs, threadCpuMs() - c);
        --depth_;
        return result;
    }

private:
    int depth_ = 0;
};

// Exports the sound of `movie` and returns the wall-clock seconds, or -1 when the export did
// not start or did not end with status 0; *longestSlice gets the longest turn of the main loop
// (one delivered event) in milliseconds of wall clock, *longestSliceCpu the longest in
// processor time of the main thread.  The loop sleeps between events instead of spinning, so
// the export has the cores it would have under the application.
double exportOnce(const plat::MovieRef& movie, bool halfSpeed, double* longestSlice, double* longestSliceCpu) {
    const std::string out = (std::filesystem::temp_directory_path() /
                             ("tarvix-sound-bench-" + std::to_string(::getpid()) + ".mov")).string();
    MCMovieAudioRenderer renderer;
    Done done;
    renderer.setDelegate(&done);
    renderer.setInputMovie(movie);
    renderer.setUsesTimeStretching(halfSpeed);
    MCMovieSpeedWarper warper;
    if (halfSpeed) {
        auto parser = std::make_shared<MCMovieParser>();
        parser->setMovie(movie);
        warper.setMovieParser(parser);
        warper.logSpeedChannel()->setValue_forKeyframe(-1, EXTime(ex_time_value_from_seconds(1000, 1)));
        MCAudioKeyFrames k = mc_audio_key_frames(warper);
        renderer.setSourcesTimes(k.sources, k.targets);
    }
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    const int started = renderer.renderAudioToMovie(plat::WritableMovie::create(out));
    auto* timed = static_cast<TimedApplication*>(QCoreApplication::instance());
    timed->longestMs = 0;
    timed->longestCpuMs = 0;
    while (started == 0 && !done.done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    *longestSlice = timed->longestMs;
    *longestSliceCpu = timed->longestCpuMs;
    std::filesystem::remove(out);
    if (started != 0 || done.status != 0) {
        std::fprintf(stderr, "sound_bench: the %s export ended with status %d\n", halfSpeed ? "half-speed" : "plain",
                     started != 0 ? started : done.status);
        return -1;
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    TimedApplication app(argc, argv);
    const std::string path = argc > 1 ? argv[1] : generatedMovie();
    std::string error;
    auto movie = path.empty() ? nullptr : plat::Movie::open(path, &error);
    auto sound = movie ? plat::SoundExtraction::open(path, &error) : nullptr;
    if (!movie || !sound) {
        std::fprintf(stderr, "sound_bench: no movie with sound (%s)\n", error.c_str());
        return 1;
    }
    const double duration = sound->duration();
    double slicePlain = 0, sliceHalf = 0, cpuPlain = 0, cpuHalf = 0;
    const double plain = exportOnce(movie, false, &slicePlain, &cpuPlain);
    const double half = exportOnce(movie, true, &sliceHalf, &cpuHalf);
    if (plain <= 0 || half <= 0) {
        std::fprintf(stderr, "sound_bench: the export failed\n");
        return 1;
    }
    std::printf("# timed: wall clock from the start of the export to its end announced to the delegate (status "
                "checked to be 0); the main loop sleeps while it waits for the export's events\n");
    std::printf("sound_export_plain: %.1f x\n", duration / plain);
    std::printf("sound_export_half_speed: %.1f x\n", duration / half);
    std::printf("longest_slice_plain: %.1f ms\n", slicePlain);
    std::printf("longest_slice_half_speed: %.1f ms\n", sliceHalf);
    std::printf("longest_slice_cpu_plain: %.1f ms\n", cpuPlain);
    std::printf("longest_slice_cpu_half_speed: %.1f ms\n", cpuHalf);
    return 0;
}
