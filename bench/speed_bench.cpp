// Speed map figures: microseconds per forward (input to output) and inverse map call for a
// speed curve of 1,000 keys over a one-hour movie, and the time of one rebuild of the map
// (done on every change of the curve, so on every mouse step of a key drag).
//
// Usage: speed_bench [movie]   (without a movie, a one-hour 1 fps movie is generated once in
// the temporary folder)
#include "Ostrel/EXKeyFramedChannel.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "platform/Movie.h"

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Returns the path of a movie kept between runs: a file already there under the fixed name is used
// as it is, so changing the ffmpeg options below needs a new name or the old file deleted. Empty
// when ffmpeg fails.
std::string generatedMovie() {
    const auto path = std::filesystem::temp_directory_path() / "tarvix-speed-bench-1h.mov";
    if (std::filesystem::exists(path))
        return path.string();
    // ffmpeg writes under a name holding the process id, and only a finished file is renamed to
    // the final one, so an interrupted run leaves nothing that the exists() test above would
    // accept. The name still ends in .mov because ffmpeg picks the container by the extension.
    const auto temp = path.string() + ".part" + std::to_string(::getpid()) + ".mov";
    const std::string command = "ffmpeg -y -v error -f lavfi -i color=c=gray:size=32x32:rate=1 -t 3600 "
                                "-c:v libx264 -pix_fmt yuv420p \"" + temp + "\"";
    if (std::system(command.c_str()) != 0)
        return {};
    std::filesystem::rename(temp, path);
    return path.string();
}

// Takes the map as a member pointer so that both directions run through the same loop. The mean is
// over ten passes, so 100,000 times give a million calls; `times` must not be empty, since its
// size is the divisor.
double microsecondsPerCall(const std::vector<EXTimeValue>& times, EXTimeValue (MCMovieSpeedWarper::*map)(EXTimeValue) const,
                           const MCMovieSpeedWarper& warper) {
    int64_t sink = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (int round = 0; round < 10; ++round)
        for (const EXTimeValue& t : times)
            sink += (warper.*map)(t).timeValue;
    const auto end = std::chrono::steady_clock::now();
    if (sink == 42)
        std::puts("");  // keeps the calls from being optimised away
    return std::chrono::duration<double, std::micro>(end - begin).count() / (10.0 * double(times.size()));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : generatedMovie();
    std::string error;
    // An empty path skips the open, so after a failed generation the message below has nothing
    // between its parentheses.
    auto movie = path.empty() ? nullptr : plat::Movie::open(path, &error);
    if (!movie) {
        std::fprintf(stderr, "speed_bench: no movie (%s)\n", error.c_str());
        return 1;
    }
    auto parser = std::make_shared<MCMovieParser>();
    parser->setMovie(movie);
    const double start = ex_time_value_to_seconds(parser->startTime());
    const double end = ex_time_value_to_seconds(parser->endTime());

    MCMovieSpeedWarper warper;
    warper.setMovieParser(parser);
    // The fixed seed repeats the same curve and sample times on each run, which keeps figures
    // comparable.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> logSpeed(-3, 3);
    const int keys = 1000;
    for (int k = 0; k < keys; ++k) {
        // Each key sits in the middle of its thousandth of the movie: over 3600 s they are 3.6 s
        // apart, from 1.8 s to 3598.2 s.
        const double t = start + (end - start) * (k + 0.5) / keys;
        warper.logSpeedChannel()->setValue_forKeyframe(float(logSpeed(rng)), EXTime(ex_time_value_from_seconds(1000, t)));
    }

    const auto rebuildBegin = std::chrono::steady_clock::now();
    const int rebuilds = 20;
    for (int i = 0; i < rebuilds; ++i)
        warper.updateParabolas();
    const double rebuildMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - rebuildBegin).count() / rebuilds;

    // Read after the keys are set, because the inverse map's samples must spread over the retimed
    // length, not the movie's own.
    const double outputEnd = ex_time_value_to_seconds(warper.outputDuration());
    std::uniform_real_distribution<double> input(start, end), output(0, outputEnd);
    std::vector<EXTimeValue> inputs, outputs;
    for (int i = 0; i < 100000; ++i) {
        inputs.push_back(ex_time_value_from_seconds(600, input(rng)));
        outputs.push_back(ex_time_value_from_seconds(10000, output(rng)));
    }
    std::printf("# timed: wall clock of ten rounds of map calls divided by the calls; rebuilds likewise\n");
    std::printf("movie_seconds: %.1f s\n", end - start);
    std::printf("curve_keys: %d keys\n", keys);
    std::printf("map_spans: %zu spans\n", warper.parabolas().size());
    std::printf("forward_map: %.4f us\n", microsecondsPerCall(inputs, &MCMovieSpeedWarper::outputTimeForInputTime, warper));
    std::printf("inverse_map: %.4f us\n", microsecondsPerCall(outputs, &MCMovieSpeedWarper::inputTimeForOutputTime, warper));
    std::printf("map_rebuild: %.3f ms\n", rebuildMs);
    return 0;
}
