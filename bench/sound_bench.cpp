// Sound export figures: how many seconds of source sound are exported per second, as it is and
// slowed to half speed (time-stretched), the longest slice of work that keeps the main loop
// busy (the interface does not answer during it), and how far the start of each click of a
// click train lands from where the time map puts it, at constant half and double speed and
// through ramps (`onset_error_max_ms`; measured on a generated click train, whatever movie
// is given; 14 s long, so it is stretched in pieces and the joins count too).
//
// Usage: sound_bench [movie]   (without a movie, a 60 s movie with a stereo tone is generated
// once in the temporary folder)
#include "Sources/MCMovieAudioRenderer.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "platform/Movie.h"
#include "platform/Sound.h"
#include "platform/WritableMovie.h"

#include "ClickOnsets.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The movie made once in the temporary folder under `name` by ffmpeg with `inputs` (its
// options before the codecs); empty when ffmpeg failed.
std::string generatedMovie(const std::string& name, const std::string& inputs, const char* soundCodec = "aac") {
    const auto path = std::filesystem::temp_directory_path() / name;
    if (std::filesystem::exists(path)) return path.string();
    const auto temp = path.string() + ".part" + std::to_string(::getpid()) + ".mov";
    const std::string command = "ffmpeg -y -v error " + inputs + " -c:v libx264 -pix_fmt yuv420p -c:a " + soundCodec + " \"" + temp + "\"";
    if (std::system(command.c_str()) != 0) return {};
    std::filesystem::rename(temp, path);
    return path.string();
}

std::string toneMovie() {
    return generatedMovie("tarvix-sound-bench-60s.mov",
                          "-f lavfi -i color=c=gray:size=32x32:rate=25 "
                          "-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=660:sample_rate=48000 "
                          "-filter_complex '[1:a][2:a]join=inputs=2:channel_layout=stereo[a]' -map 0:v -map '[a]' -t 60");
}

// 14 s of a 6 ms 1 kHz click every 0.3 s from 0.15 s on, mono at 44100 Hz: long enough to be
// stretched in pieces, so the joins are measured too.
std::string clickMovie() {
    return generatedMovie("tarvix-sound-bench-clicks-14s.mov",
                          "-f lavfi -i color=c=gray:size=32x32:rate=25 -f lavfi -i "
                          "aevalsrc='0.6*sin(2*PI*1000*t)*lt(mod(t-0.15\\,0.3)\\,0.006)*gte(t\\,0.15)':s=44100:d=14 "
                          "-t 14", "pcm_s16le");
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
// Key frames of a speed curve: input seconds and log2 of the speed.
using SpeedKeys = std::vector<std::pair<double, float>>;

std::string exportPath() {
    return (std::filesystem::temp_directory_path() / ("tarvix-sound-bench-" + std::to_string(::getpid()) + ".mov")).string();
}

// Processor time of the whole process in seconds.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Processor time of the last export: the main thread's (which encodes) and the whole process's.
double lastMainCpu = 0, lastProcessCpu = 0;

double exportOnce(const plat::MovieRef& movie, const SpeedKeys& keys, double* longestSlice, double* longestSliceCpu,
                  MCMovieSpeedWarper* warper, bool keep = false) {
    const std::string out = exportPath();
    MCMovieAudioRenderer renderer;
    Done done;
    renderer.setDelegate(&done);
    renderer.setInputMovie(movie);
    const bool halfSpeed = !keys.empty();
    renderer.setUsesTimeStretching(halfSpeed);
    if (halfSpeed) {
        auto parser = std::make_shared<MCMovieParser>();
        parser->setMovie(movie);
        warper->setMovieParser(parser);
        for (const auto& [at, logSpeed] : keys)
            warper->logSpeedChannel()->setValue_forKeyframe(logSpeed, EXTime(ex_time_value_from_seconds(1000, at)));
        MCAudioKeyFrames k = mc_audio_key_frames(*warper);
        renderer.setSourcesTimes(k.sources, k.targets);
    }
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    const double mainBegin = threadCpuMs(), processBegin = processCpuSeconds();
    const int started = renderer.renderAudioToMovie(plat::WritableMovie::create(out));
    auto* timed = static_cast<TimedApplication*>(QCoreApplication::instance());
    timed->longestMs = 0;
    timed->longestCpuMs = 0;
    while (started == 0 && !done.done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    lastMainCpu = (threadCpuMs() - mainBegin) / 1e3;
    lastProcessCpu = processCpuSeconds() - processBegin;
    *longestSlice = timed->longestMs;
    *longestSliceCpu = timed->longestCpuMs;
    if (!keep) std::filesystem::remove(out);
    if (started != 0 || done.status != 0) {
        std::fprintf(stderr, "sound_bench: the %s export ended with status %d\n", halfSpeed ? "half-speed" : "plain",
                     started != 0 ? started : done.status);
        return -1;
    }
    return seconds;
}

// The start of each click in the exported sound at `path`, decoded by ffmpeg to mono at 44100 Hz.
std::vector<double> clickOnsets(const std::string& path) {
    const std::string raw = path + ".f32";
    if (std::system(("ffmpeg -y -v error -i '" + path + "' -map 0:a -ac 1 -ar 44100 -f f32le '" + raw + "'").c_str()) != 0)
        return {};
    std::vector<float> sound(std::filesystem::file_size(raw) / sizeof(float));
    if (FILE* f = std::fopen(raw.c_str(), "rb")) {
        sound.resize(std::fread(sound.data(), sizeof(float), sound.size(), f));
        std::fclose(f);
    }
    std::filesystem::remove(raw);
    return tarvix_test::clickOnsets(sound, 44100);
}

// The largest distance in milliseconds between a click's start and where the time map puts it,
// over the click train exported along each curve; negative when a click went missing.
double onsetErrorMaxMs(const std::string& clicks) {
    const SpeedKeys curves[] = {{{0.0, -1.0f}}, {{0.0, 1.0f}}, {{0.5, 0.0f}, {1.5, -1.0f}}, {{0.6, -1.0f}, {2.4, 1.0f}}};
    double worst = 0;
    for (const SpeedKeys& keys : curves) {
        std::string error;
        auto movie = plat::Movie::open(clicks, &error);
        MCMovieSpeedWarper warper;
        double slice = 0, sliceCpu = 0;
        if (!movie || exportOnce(movie, keys, &slice, &sliceCpu, &warper, true) < 0) return -1;
        const std::vector<double> found = clickOnsets(exportPath());
        std::filesystem::remove(exportPath());
        std::vector<double> expected;
        for (double t = 0.15; t < 14.0; t += 0.3)
            expected.push_back(ex_time_value_to_seconds(warper.outputTimeForInputTime(ex_time_value_from_seconds(44100, t))));
        if (found.size() != expected.size()) return -1;
        for (size_t i = 0; i < found.size(); ++i) worst = std::max(worst, std::fabs(found[i] - expected[i]) * 1e3);
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    TimedApplication app(argc, argv);
    const std::string path = argc > 1 ? argv[1] : toneMovie();
    std::string error;
    auto movie = path.empty() ? nullptr : plat::Movie::open(path, &error);
    auto sound = movie ? plat::SoundExtraction::open(path, &error) : nullptr;
    if (!movie || !sound) {
        std::fprintf(stderr, "sound_bench: no movie with sound (%s)\n", error.c_str());
        return 1;
    }
    const double duration = sound->duration();
    double slicePlain = 0, sliceHalf = 0, cpuPlain = 0, cpuHalf = 0;
    MCMovieSpeedWarper unused, halfWarper;
    const double plain = exportOnce(movie, {}, &slicePlain, &cpuPlain, &unused);
    const double plainMain = lastMainCpu, plainProcess = lastProcessCpu;
    const double half = exportOnce(movie, {{0.0, -1.0f}}, &sliceHalf, &cpuHalf, &halfWarper);
    const double halfMain = lastMainCpu, halfProcess = lastProcessCpu;
    if (plain <= 0 || half <= 0) {
        std::fprintf(stderr, "sound_bench: the export failed\n");
        return 1;
    }
    std::printf("# timed: wall clock from the start of the export to its end announced to the delegate (status "
                "checked to be 0); the main loop sleeps while it waits for the export's events\n");
    std::printf("sound_export_plain: %.1f x\n", duration / plain);
    std::printf("sound_export_half_speed: %.1f x\n", duration / half);
    std::printf("# processor time: the main thread encodes and writes, every other thread decodes and stretches; a "
                "half-speed export cannot run faster than its main thread's share\n");
    std::printf("main_thread_cpu_plain: %.2f s\n", plainMain);
    std::printf("process_cpu_plain: %.2f s\n", plainProcess);
    std::printf("main_thread_cpu_half_speed: %.2f s\n", halfMain);
    std::printf("process_cpu_half_speed: %.2f s\n", halfProcess);
    std::printf("longest_slice_plain: %.1f ms\n", slicePlain);
    std::printf("longest_slice_half_speed: %.1f ms\n", sliceHalf);
    std::printf("longest_slice_cpu_plain: %.1f ms\n", cpuPlain);
    std::printf("longest_slice_cpu_half_speed: %.1f ms\n", cpuHalf);
    const double onsetError = onsetErrorMaxMs(clickMovie());
    if (onsetError < 0) {
        std::fprintf(stderr, "sound_bench: the click train's onsets could not be measured\n");
        return 1;
    }
    std::printf("# onsets: the start of each click (first sample at a quarter of its peak) against the time map, over a "
                "click train at constant 0.5x and 2x and through ramps 1x->0.5x and 0.5x->2x\n");
    std::printf("onset_error_max_ms: %.1f ms\n", onsetError);
    return 0;
}
