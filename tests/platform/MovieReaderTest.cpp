// The shared movie reader on real files generated with the ffmpeg command line.
#include "platform/Movie.h"

#include "PictureChecksum.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using tarvix_test::ffmpegFixture;
using tarvix_test::pictureChecksum;

namespace {

// Packet presentation times of the first video stream as ffprobe lists them (decoding time
// when there is none), discarded packets left out, sorted, duplicates removed, minus the
// first; in units of the stream's time base.
std::vector<int64_t> ffprobeFrameTimes(const std::string& path, std::string* timeBase) {
    std::string out;
    tarvix_test::run("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of "
                     "csv=p=0 '" + path + "'", timeBase);
    while (!timeBase->empty() && std::isspace((unsigned char)timeBase->back())) timeBase->pop_back();
    tarvix_test::run("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags "
                     "-of csv=p=0 '" + path + "'", &out);
    std::vector<int64_t> times;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string x;
        while (std::getline(fields, x, ',')) f.push_back(x);
        if (f.size() < 3 || f[2].find('D') != std::string::npos) continue;
        const std::string& t = f[0] != "N/A" ? f[0] : f[1];
        if (t == "N/A") continue;
        times.push_back(std::stoll(t));
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    for (size_t i = times.size(); i-- > 0;) times[i] -= times[0];
    return times;
}


struct Pixel { int a, r, g, b; };
Pixel pixelAt(const plat::PixelBuffer& b, int x, int yFromTop) {
    const uint8_t* p = b.row(yFromTop) + size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// A movie whose frame k is flat (r,g,b) = (37k, 91k, 13k) mod 256 in its top half and the
// complementary colour in its bottom half, stored losslessly in 4:4:4.
std::string knownPictureMovie() {
    return ffmpegFixture(
        "movie-known-picture.mkv",
        "-f lavfi -i \"nullsrc=s=64x48:r=25,format=rgb24,"
        "geq=r='if(lt(Y,H/2),mod(N*37,200)+20,235-mod(N*37,200))':"
        "g='if(lt(Y,H/2),mod(N*91,200)+20,235-mod(N*91,200))':"
        "b='if(lt(Y,H/2),mod(N*13,200)+20,235-mod(N*13,200))'\" "
        "-frames:v 40 -c:v libx264 -qp 0 -g 10 -pix_fmt yuv444p");
}

// 64x32 with a different colour in each quadrant (red high on the left, green high on top).
std::string quadrantsMovie() {
    return ffmpegFixture(
        "movie-quadrants.mov",
        "-f lavfi -i \"nullsrc=s=64x32:r=25,format=rgb24,geq=r='if(lt(X,W/2),230,20)':"
        "g='if(lt(Y,H/2),230,20)':b=128\" -frames:v 3 -c:v libx264 -qp 0 -pix_fmt yuv444p");
}

}  // namespace

// Frame times, time scale and natural facts on movies of several kinds, against ffprobe.
TEST(MovieReader, FrameTimesMatchPacketTimes) {
    struct Case {
        const char* name;
        const char* args;
        int32_t scale;
        int width, height;
        bool audio;
    };
    const Case cases[] = {
        {"movie-t600.mov",
         "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 30 -c:v libx264 -bf 0 "
         "-video_track_timescale 600", 600, 160, 120, false},
        {"movie-ntsc.mp4",
         "-f lavfi -i testsrc2=size=160x120:rate=30000/1001 -frames:v 30 -c:v libx264 "
         "-video_track_timescale 30000", 30000, 160, 120, false},
        {"movie-t600-sound.mov",
         "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:duration=2 "
         "-frames:v 30 -c:v libx264 -c:a aac -video_track_timescale 600", 600, 160, 120, true},
        {"movie-sound.mkv",
         "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:duration=2 "
         "-frames:v 30 -c:v libx264 -c:a aac", 1000, 160, 120, true},
        {"movie-mpeg4.avi",
         "-f lavfi -i testsrc2=size=160x120:rate=30000/1001 -frames:v 30 -c:v mpeg4", 30000, 160,
         120, false},
        {"movie-vfr.mov",
         "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 30 "
         "-vf \"setpts='(N+if(gt(N,10),N-10,0)+if(gt(N,20),3*(N-20),0))/25/TB'\" -fps_mode "
         "passthrough -c:v libx264 -video_track_timescale 600", 600, 160, 120, false},
        {"movie-anamorphic.mp4",
         "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 10 -vf setsar=2/1 -c:v libx264",
         12800, 320, 120, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = ffmpegFixture(c.name, c.args);
        std::string error;
        auto movie = plat::Movie::open(path, &error);
        ASSERT_TRUE(movie) << error;
        std::string timeBase;
        std::vector<int64_t> expected = ffprobeFrameTimes(path, &timeBase);
        int num = std::stoi(timeBase.substr(0, timeBase.find('/')));
        for (auto& t : expected) t *= num;
        EXPECT_EQ(movie->timeScale(), c.scale) << timeBase;
        EXPECT_EQ(movie->frameTimes(), expected);
        EXPECT_EQ(movie->naturalWidth(), c.width);
        EXPECT_EQ(movie->naturalHeight(), c.height);
        EXPECT_EQ(movie->hasAudio(), c.audio);
        EXPECT_GT(movie->duration(), movie->frameTimes().back());
        auto first = movie->frameAtIndex(0);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->width(), c.width);
        EXPECT_EQ(first->bytesPerRow() % 16, 0u);
    }
}

// B-frames behind an edit list that starts inside a GOP: the packets before the edit are
// left out, the first shown frame is at zero and still decodes (from the discarded key frame).
TEST(MovieReader, EditListWithBFrames) {
    std::string full = ffmpegFixture(
        "movie-bframes-full.mp4",
        "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 40 -c:v libx264 -bf 3 -g 12");
    std::string cut = ffmpegFixture("movie-bframes-cut.mp4", "-ss 0.5 -i '" + full + "' -c copy");
    auto movie = plat::Movie::open(cut);
    ASSERT_TRUE(movie);
    std::string timeBase;
    EXPECT_EQ(movie->frameTimes(), ffprobeFrameTimes(cut, &timeBase));
    EXPECT_FALSE(movie->isKeyFrame(0));
    // The cut keeps the last frames of the original: its frame 0 is the original's frame
    // (count difference), and both decode to the same picture.
    auto original = plat::Movie::open(full);
    ASSERT_TRUE(original);
    auto a = movie->frameAtIndex(0);
    ASSERT_TRUE(a);
    size_t offset = original->frameCount() - movie->frameCount();
    auto b = original->frameAtIndex(offset);
    ASSERT_TRUE(b);
    EXPECT_EQ(pictureChecksum(*a), pictureChecksum(*b));
}

// Frame k decodes to the picture that was stored as frame k, the right way up, in any order.
TEST(MovieReader, DecodesKnownPicturesInAnyOrder) {
    auto movie = plat::Movie::open(knownPictureMovie());
    ASSERT_TRUE(movie);
    ASSERT_EQ(movie->frameCount(), 40u);
    std::vector<size_t> order(40);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (size_t k : order) {
        SCOPED_TRACE(k);
        auto frame = movie->frameAtIndex(k);
        ASSERT_TRUE(frame);
        int top[3] = {int(k * 37 % 200 + 20), int(k * 91 % 200 + 20), int(k * 13 % 200 + 20)};
        Pixel t = pixelAt(*frame, 32, 6), b = pixelAt(*frame, 32, 42);
        EXPECT_EQ(t.a, 255);
        EXPECT_NEAR(t.r, top[0], 2);
        EXPECT_NEAR(t.g, top[1], 2);
        EXPECT_NEAR(t.b, top[2], 2);
        EXPECT_NEAR(b.r, 255 - top[0], 2);
        EXPECT_NEAR(b.g, 255 - top[1], 2);
        EXPECT_NEAR(b.b, 255 - top[2], 2);
    }
}

// AVI gives B-frames no presentation time: MPEG-4 has one on its other frames, H.264 on none
// (only decoding times, the pictures come out of the decoder later and in another order).
// Every frame is still listed, and frame k is picture k read in order, at random and backward.
// Picture k is flat with red 20 + 9 (k mod 10) and green 20 + 9 floor(k / 10), so a frame off
// by one shows.
TEST(MovieReader, AviWithBFramesKeepsEachPicture) {
    struct Case { const char* name; const char* codec; };
    const Case cases[] = {
        {"movie-bframes.avi", "-c:v mpeg4 -bf 2 -g 12 -q:v 2"},
        {"movie-bframes-h264.avi", "-c:v libx264 -bf 2 -g 12 -x264-params b-adapt=0:scenecut=0 -crf 4"},
        {"movie-bframes-h264-open.avi",
         "-c:v libx264 -bf 2 -g 12 -x264-params b-adapt=0:scenecut=0:open-gop=1 -crf 4"},
    };
    auto fixture = [](const Case& c) {
        return ffmpegFixture(c.name, std::string("-f lavfi -i \"nullsrc=s=48x32:r=25,format=rgb24,"
                                                 "geq=r='20+9*mod(N,10)':g='20+9*floor(N/10)':b=100\" "
                                                 "-frames:v 40 ") + c.codec);
    };
    auto shown = [](const plat::PixelBufferRef& f) {
        if (!f) return -1;
        Pixel p = pixelAt(*f, 24, 16);
        return int(std::lround((p.r - 20) / 9.0)) + 10 * int(std::lround((p.g - 20) / 9.0));
    };
    std::vector<size_t> order(40);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<size_t> shuffled = order, backward(order.rbegin(), order.rend());
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    for (const Case& c : cases) {
        const std::string path = fixture(c);
        for (const auto* walk : {&order, &shuffled, &backward}) {
            SCOPED_TRACE(std::string(c.name) +
                         (walk == &order ? " in order" : walk == &shuffled ? " at random" : " backward"));
            auto movie = plat::Movie::open(path);
            ASSERT_TRUE(movie);
            ASSERT_EQ(movie->frameCount(), 40u);
            EXPECT_EQ(movie->frameTimes()[39], 39);
            for (size_t k : *walk) EXPECT_EQ(shown(movie->frameAtIndex(k)), int(k)) << "frame " << k;
        }
    }
    // Without presentation times the H.264 pictures are counted as they come out: a picture
    // lost to damage (packet 16, a P-frame of the GOP of frames 12 to 23) upsets no other GOP.
    const std::string damaged = tarvix_test::damagedCopy(fixture(cases[1]), {16});
    auto movie = plat::Movie::open(damaged);
    ASSERT_TRUE(movie);
    ASSERT_EQ(movie->frameCount(), 40u);
    testing::internal::CaptureStderr();
    for (size_t k = 0; k < 40; ++k) {
        const int picture = shown(movie->frameAtIndex(k));
        EXPECT_TRUE((k >= 12 && k < 24) || picture == int(k)) << "frame " << k << " shows " << picture;
    }
    testing::internal::GetCapturedStderr();
}

// The YUV matrix: the stream's own when tagged; untagged pictures above 576 lines are BT.709,
// others BT.601.  Each movie is made from the same flat colours with the matrix it should be
// read with, in 4:2:0 (the common layout) and 4:4:4.
TEST(MovieReader, ColourMatrixAndRange) {
    struct Case { const char* name; const char* size; const char* encode; };
    const Case cases[] = {
        {"movie-matrix-720p-untagged.mkv", "1280x720", "scale=out_color_matrix=bt709 -pix_fmt yuv420p"},
        {"movie-matrix-sd-untagged.mkv", "640x480", "scale=out_color_matrix=bt601 -pix_fmt yuv420p"},
        {"movie-matrix-sd-709.mkv", "640x480",
         "scale=out_color_matrix=bt709 -pix_fmt yuv444p -colorspace bt709"},
        {"movie-matrix-720p-601.mkv", "1280x720",
         "scale=out_color_matrix=bt601 -pix_fmt yuv420p -colorspace smpte170m"},
        {"movie-matrix-full-range.mkv", "640x480",
         "scale=out_color_matrix=bt601:out_range=full -pix_fmt yuvj420p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `encode` is the conversion filter, then output options after the first space.
        std::string vf = c.encode;
        size_t space = vf.find(' ');
        std::string args = std::string("-f lavfi -i \"color=c=0xC83C78:s=") + c.size +
               ":r=25,format=rgb24\" -frames:v 2 -vf " + vf.substr(0, space) + " -c:v libx264 -qp 0 " +
               vf.substr(space + 1);
        auto movie = plat::Movie::open(ffmpegFixture(c.name, args));
        ASSERT_TRUE(movie);
        auto frame = movie->frameAtIndex(1);
        ASSERT_TRUE(frame);
        Pixel p = pixelAt(*frame, frame->width() / 2, frame->height() / 2);
        EXPECT_EQ(p.a, 255);
        EXPECT_NEAR(p.r, 0xC8, 2);
        EXPECT_NEAR(p.g, 0x3C, 2);
        EXPECT_NEAR(p.b, 0x78, 2);
    }
}

// Random access and backward stepping give the very pictures of a sequential decode, on a
// movie with B-frames; stepping backward is served mostly by the decoded-frame cache.
TEST(MovieReader, RandomAndBackwardEqualSequential) {
    std::string path = ffmpegFixture(
        "movie-gop.mp4",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 90 -c:v libx264 -bf 3 -g 30");
    auto sequential = plat::Movie::open(path);
    ASSERT_TRUE(sequential);
    const size_t n = sequential->frameCount();
    ASSERT_EQ(n, 90u);
    std::vector<uint64_t> sums;
    for (size_t k = 0; k < n; ++k) {
        auto f = sequential->frameAtIndex(k);
        ASSERT_TRUE(f);
        sums.push_back(pictureChecksum(*f));
    }
    EXPECT_EQ(sequential->stats().seeks, 1u) << "reading in order must not seek";
    EXPECT_EQ(std::set<uint64_t>(sums.begin(), sums.end()).size(), n) << "frames must differ";

    auto random = plat::Movie::open(path);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    for (size_t k : order) {
        auto f = random->frameAtIndex(k);
        ASSERT_TRUE(f);
        EXPECT_EQ(pictureChecksum(*f), sums[k]) << "frame " << k;
    }

    auto backward = plat::Movie::open(path);
    for (size_t k = n; k-- > 0;) {
        auto f = backward->frameAtIndex(k);
        ASSERT_TRUE(f);
        EXPECT_EQ(pictureChecksum(*f), sums[k]) << "frame " << k;
    }
    // One GOP decoded per GOP stepped through, not one per step.
    EXPECT_LE(backward->stats().framesDecoded, 2 * n);
    EXPECT_LE(backward->stats().seeks, 1 + n / 30 + 1);

    // Two threads reading one movie at once (one in order, one backward) get the same
    // pictures: the reader and its decode-ahead worker serialise what they share.
    auto shared = plat::Movie::open(path);
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        for (size_t k = 0; k < n; ++k) {
            auto f = shared->frameAtIndex(k);
            if (!f || pictureChecksum(*f) != sums[k]) ++wrong;
        }
    });
    for (size_t k = n; k-- > 0;) {
        auto f = shared->frameAtIndex(k);
        if (!f || pictureChecksum(*f) != sums[k]) ++wrong;
    }
    tarvix_test::blockingWait("the second reading thread to end", [&] { reader.join(); }, [&] { return std::to_string(wrong) + " wrong pictures"; });
    EXPECT_EQ(wrong, 0);
}

// A movie of one GOP of 240 frames (640x480, converted in parts), each frame carrying its
// number in two flat blocks at its top left (grey levels 16 + 13 * (k mod 16) and
// 16 + 13 * (k / 16)), stepped through forward frame by frame as a held arrow key does, from its
// start and from its middle: every step gives its own frame, as a picture and as a decoded frame.
TEST(MovieReader, StepsForwardThroughAOneGopMovie) {
    const std::string path = ffmpegFixture(
        "movie-one-gop-numbered.mov",
        "-f lavfi -i testsrc2=size=640x480:rate=30 "
        "-f lavfi -i \"nullsrc=s=64x32:r=30,format=gray,geq=lum='if(lt(X,32),16+13*mod(N,16),16+13*floor(N/16))'\" "
        "-filter_complex \"[0:v][1:v]overlay=0:0:shortest=1,format=yuv420p\" -frames:v 240 -g 240 -sc_threshold 0 "
        "-c:v libx264 -pix_fmt yuv420p");
    // The number a picture carries: its two blocks' grey levels (red).
    auto numberOf = [](const uint8_t* row, size_t) {
        auto digit = [&](int x) { return int(std::lround((row[size_t(x) * 4 + 1] - 16) / 13.0)); };
        return digit(16) + 16 * digit(48);
    };
    for (size_t from : {size_t(0), size_t(120)}) {
        for (bool decoded : {false, true}) {
            SCOPED_TRACE(std::string(decoded ? "decodedFrameAtIndex" : "frameAtIndex") + " from " +
                         std::to_string(from));
            auto movie = plat::Movie::open(path);
            ASSERT_TRUE(movie);
            ASSERT_EQ(movie->frameCount(), 240u);
            for (size_t k = 1; k < 240; ++k) ASSERT_FALSE(movie->isKeyFrame(k)) << k;
            for (size_t k = from; k < 240; ++k) {
                int number = -1;
                if (decoded) {
                    auto f = movie->decodedFrameAtIndex(k);
                    ASSERT_TRUE(f) << k;
                    ASSERT_EQ(f->index(), k);
                    ASSERT_TRUE(f->readRows([&](const uint8_t* rows, size_t bytesPerRow, int first, int) {
                        if (first == 16) number = numberOf(rows, bytesPerRow);
                    }, 16, 1));
                } else {
                    auto f = movie->frameAtIndex(k);
                    ASSERT_TRUE(f) << k;
                    number = numberOf(f->row(16), f->bytesPerRow());
                }
                ASSERT_EQ(number, int(k)) << "step onto frame " << k;
            }
        }
    }
}

// Time lookups: the frame shown at a time is the last one starting at or before it.
TEST(MovieReader, FrameIndexAtTime) {
    auto movie = plat::Movie::open(ffmpegFixture(
        "movie-t600.mov", "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 30 -c:v libx264 "
                          "-bf 0 -video_track_timescale 600"));
    ASSERT_TRUE(movie);
    ASSERT_EQ(movie->frameTimes()[1], 24);
    EXPECT_EQ(movie->frameIndexAtTime(0, 600), 0);
    EXPECT_EQ(movie->frameIndexAtTime(23, 600), 0);
    EXPECT_EQ(movie->frameIndexAtTime(24, 600), 1);
    EXPECT_EQ(movie->frameIndexAtTime(1, 25), 1);          // same instant in another scale
    EXPECT_EQ(movie->frameIndexAtTime(-1, 600), -1);
    EXPECT_EQ(movie->frameIndexAtTime(1000, 1), 29);       // after the end: the last frame
    EXPECT_EQ(movie->frameIndexAtTime(5, 0), -1);
    EXPECT_EQ(movie->duration(), 30 * 24);
    EXPECT_EQ(movie->frameDuration(29), 24);
    EXPECT_FALSE(movie->frameAtIndex(30));
}

// A display matrix turning by a multiple of 90 degrees is honoured: the picture comes upright,
// as the ffmpeg command line shows it.
TEST(MovieReader, HonoursRotation) {
    std::string plain = quadrantsMovie();
    for (int degrees : {90, 180, 270}) {
        SCOPED_TRACE(degrees);
        const std::string name = "movie-rotated-" + std::to_string(degrees) + ".mov";
        std::string rotated = ffmpegFixture(
            name, "-i '" + plain + "' -c copy -metadata:s:v:0 rotate=" + std::to_string(degrees));
        auto movie = plat::Movie::open(rotated);
        ASSERT_TRUE(movie);
        const bool turned = degrees != 180;
        const int w = turned ? 32 : 64, h = turned ? 64 : 32;
        EXPECT_EQ(movie->rotation() % 180, degrees % 180);
        EXPECT_EQ(movie->naturalWidth(), w);
        EXPECT_EQ(movie->naturalHeight(), h);
        auto frame = movie->frameAtIndex(0);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->width(), w);

        std::string raw = tarvix_test::scratchDir() + "/upright.argb";
        ASSERT_EQ(tarvix_test::run("ffmpeg -nostdin -v error -i '" + rotated +
                                   "' -frames:v 1 -f rawvideo -pix_fmt argb '" + raw + "'"), 0);
        std::vector<unsigned char> reference = tarvix_test::readFile(raw);
        ASSERT_EQ(reference.size(), size_t(w) * size_t(h) * 4u);
        for (int y : {h / 8, h - h / 8})
            for (int x : {w / 8, w - w / 8}) {
                const unsigned char* r = &reference[(size_t(y) * size_t(w) + size_t(x)) * 4];
                Pixel p = pixelAt(*frame, x, y);
                EXPECT_NEAR(p.r, r[1], 3) << x << "," << y;
                EXPECT_NEAR(p.g, r[2], 3) << x << "," << y;
            }
    }
}

// Deinterlacing blends the fields of interlaced pictures (the combs of moving edges go) and
// leaves progressive pictures untouched.
TEST(MovieReader, DeinterlacesInterlacedPicturesOnly) {
    // Mean difference of each row from the mean of its neighbours: high for woven fields of a
    // moving picture.
    auto comb = [](const plat::PixelBuffer& b) {
        double sum = 0;
        for (int y = 1; y + 1 < b.height(); ++y)
            for (int x = 0; x < b.width(); ++x)
                for (int c = 1; c < 4; ++c)
                    sum += std::abs(2 * b.row(y)[4 * x + c] - b.row(y - 1)[4 * x + c] -
                                    b.row(y + 1)[4 * x + c]) / 2.0;
        return sum / (double(b.width()) * (b.height() - 2) * 3);
    };
    auto interlaced = plat::Movie::open(ffmpegFixture(
        "movie-interlaced.mp4",
        "-f lavfi -i testsrc2=size=160x120:rate=50 -vf tinterlace=mode=interleave_top "
        "-frames:v 6 -c:v libx264 -flags +ildct+ilme -x264opts tff=1"));
    ASSERT_TRUE(interlaced);
    EXPECT_FALSE(interlaced->deinterlace());
    auto woven = interlaced->frameAtIndex(3);
    ASSERT_TRUE(woven);
    double before = comb(*woven);
    interlaced->setDeinterlace(true);
    auto blended = interlaced->frameAtIndex(3);
    ASSERT_TRUE(blended);
    EXPECT_LT(comb(*blended), before * 0.6);

    auto progressive = plat::Movie::open(quadrantsMovie());
    ASSERT_TRUE(progressive);
    uint64_t plain = pictureChecksum(*progressive->frameAtIndex(1));
    progressive->setDeinterlace(true);
    EXPECT_EQ(pictureChecksum(*progressive->frameAtIndex(1)), plain);
}

// A display matrix that mirrors the picture is refused with a message, not shown wrongly.
TEST(MovieReader, RefusesMirroringDisplayMatrix) {
    std::string plain = quadrantsMovie();
    const std::string mirrored = tarvix_test::scratchDir() + "/mirrored.mov";
    // Remux with a horizontally flipped display matrix on the video track.
    AVFormatContext* in = nullptr;
    ASSERT_EQ(avformat_open_input(&in, plain.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
    AVFormatContext* out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "mov", mirrored.c_str()), 0);
    AVStream* os = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(os->codecpar, in->streams[0]->codecpar);
    os->codecpar->codec_tag = 0;
    os->time_base = in->streams[0]->time_base;
    auto* matrix = reinterpret_cast<int32_t*>(
        av_stream_new_side_data(os, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    av_display_rotation_set(matrix, 0);
    av_display_matrix_flip(matrix, 1, 0);
    ASSERT_GE(avio_open(&out->pb, mirrored.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(in, packet) >= 0) {
        if (packet->stream_index == 0) {
            av_packet_rescale_ts(packet, in->streams[0]->time_base, os->time_base);
            av_interleaved_write_frame(out, packet);
        }
        av_packet_unref(packet);
    }
    av_write_trailer(out);
    av_packet_free(&packet);
    avio_closep(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);

    std::string error;
    EXPECT_FALSE(plat::Movie::open(mirrored, &error));
    EXPECT_NE(error.find("mirrors"), std::string::npos) << error;
    EXPECT_NE(error.find(mirrored), std::string::npos) << error;
}

// Damaged files: a clear error naming the file instead of a movie, never a crash; damage in
// the middle keeps the previous picture.
TEST(MovieReader, DamagedFiles) {
    const std::string dir = tarvix_test::scratchDir();
    std::string good = ffmpegFixture(
        "movie-damage-source.mp4",
        "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 50 -c:v libx264 -g 10");
    std::vector<unsigned char> bytes = tarvix_test::readFile(good);
    ASSERT_GT(bytes.size(), 1000u);
    auto write = [&](const std::string& name, const std::vector<unsigned char>& data) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary).write((const char*)data.data(), data.size());
        return path;
    };

    // The index of an MP4 is at its end: half a file is unreadable.
    std::string truncated =
        write("truncated.mp4", {bytes.begin(), bytes.begin() + bytes.size() / 2});
    std::string garbage = write("garbage.mov", std::vector<unsigned char>(5000, 0x5a));
    std::string empty = write("empty.mov", {});
    for (const std::string& path : {truncated, garbage, empty, dir + "/missing.mov"}) {
        std::string error;
        EXPECT_FALSE(plat::Movie::open(path, &error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }

    // A stream without an index, cut short and garbled in its middle.
    std::string ts = ffmpegFixture(
        "movie-damage-source.ts",
        "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 50 -c:v libx264 -g 10");
    std::vector<unsigned char> stream = tarvix_test::readFile(ts);
    ASSERT_GT(stream.size(), 10000u);
    std::mt19937 noise(11);
    for (size_t i = stream.size() * 4 / 10; i < stream.size() * 5 / 10; i += 7)
        stream[i] = (unsigned char)noise();
    stream.resize(stream.size() * 9 / 10);
    auto movie = plat::Movie::open(write("garbled.ts", stream));
    ASSERT_TRUE(movie);
    ASSERT_GT(movie->frameCount(), 20u);
    // Every frame has a picture: its own, equal to the clean file's, before the damage; inside
    // it either a picture the decoder could make of the frame or, where it could make none,
    // exactly the picture of the closest earlier frame.
    auto clean = plat::Movie::open(ts);
    ASSERT_TRUE(clean);
    ASSERT_GE(clean->frameCount(), movie->frameCount());
    size_t own = 0, earlier = 0;
    for (size_t k = 0; k < movie->frameCount(); ++k) {
        auto decoded = movie->decodedFrameAtIndex(k);
        auto picture = movie->frameAtIndex(k);
        ASSERT_TRUE(decoded && picture) << "frame " << k;
        ASSERT_LE(decoded->index(), k);
        if (decoded->index() == k) {
            ++own;
            if (k < 15) {
                EXPECT_EQ(pictureChecksum(*picture), pictureChecksum(*clean->frameAtIndex(k))) << "frame " << k;
            }
        } else {
            ++earlier;
            auto before = movie->frameAtIndex(decoded->index());
            ASSERT_TRUE(before);
            EXPECT_EQ(pictureChecksum(*picture), pictureChecksum(*before)) << "frame " << k << " shows frame " << decoded->index();
        }
    }
    EXPECT_GE(own, 15u);
    EXPECT_GE(earlier, 1u);  // the garbled part does cost pictures
    for (size_t k = movie->frameCount(); k-- > 0;) EXPECT_TRUE(movie->frameAtIndex(k)) << "frame " << k;
}

// A frame whose data cannot be decoded shows the closest earlier picture and says so in the
// log, whether the frames are read in order or it is asked for directly; a first frame that
// cannot be decoded gives no picture.  Frame k is flat grey 20 + 20k, each picture decodable on
// its own (PNG).
TEST(MovieReader, UndecodableFrameShowsTheFrameBefore) {
    const std::string path = tarvix_test::damagedCopy(ffmpegFixture(
        "movie-png-ramp.mov",
        "-f lavfi -i \"nullsrc=s=48x32:r=25,format=gray,geq=lum='20+20*N'\" -frames:v 10 "
        "-c:v png -pix_fmt rgb24"), {0, 5});
    ASSERT_FALSE(path.empty());
    auto grey = [](const plat::PixelBufferRef& f) { return f ? pixelAt(*f, 24, 16).r : -1; };
    for (bool inOrder : {true, false}) {
        SCOPED_TRACE(inOrder ? "read in order" : "asked directly");
        auto movie = plat::Movie::open(path);
        ASSERT_TRUE(movie);
        ASSERT_EQ(movie->frameCount(), 10u);
        for (int k = 1; inOrder && k < 5; ++k)
            EXPECT_NEAR(grey(movie->frameAtIndex(size_t(k))), 20 + 20 * k, 2) << k;
        const uint64_t seeks = movie->stats().seeks;
        testing::internal::CaptureStderr();
        const int shown = grey(movie->frameAtIndex(5));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NEAR(shown, 100, 2);
        // A seek or two back from the damage, not a decode from the start of the movie.
        EXPECT_LE(movie->stats().seeks - seeks, 2u);
        EXPECT_NE(log.find("\"" + path + "\": frame 5 could not be decoded"), std::string::npos) << log;
        EXPECT_NEAR(grey(movie->frameAtIndex(6)), 140, 2);

        testing::internal::CaptureStderr();
        EXPECT_FALSE(movie->frameAtIndex(0));
        log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("frame 0 could not be decoded"), std::string::npos) << log;
    }
}

// Files FFmpeg reads but no picture can come from, made from small movies by changing a few
// bytes: each is refused with a message naming the file and the real cause.
//  - a header that claims 16000x16000 pictures of raw RGB while each frame holds 16x16: no
//    frame decodes, so the movie would open without a picture;
//  - a MOV holding 1001 copies of its track: FFmpeg stops at its limit of streams, which it
//    reports as running out of memory.
TEST(MovieReader, RefusesFilesWhosePicturesCannotBeRead) {
    const std::string dir = tarvix_test::scratchDir();
    auto write = [&](const std::string& name, const std::vector<unsigned char>& data) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary).write((const char*)data.data(), std::streamsize(data.size()));
        return path;
    };
    auto be32 = [](const std::vector<unsigned char>& b, size_t at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
    };
    auto put32 = [](std::vector<unsigned char>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = (unsigned char)(v >> (24 - 8 * i));
    };

    // The sample description's picture size: 28 bytes after its entry's type.
    std::vector<unsigned char> raw = tarvix_test::readFile(ffmpegFixture(
        "movie-raw-16x16.mov", "-f lavfi -i testsrc2=size=16x16:rate=25 -frames:v 5 -c:v rawvideo -pix_fmt rgb24"));
    const std::string stsd = "stsd";
    auto at = std::search(raw.begin(), raw.end(), stsd.begin(), stsd.end());
    ASSERT_NE(at, raw.end());
    const size_t entryType = size_t(at - raw.begin()) + 4 + 8 + 4;
    ASSERT_EQ(be32(raw, entryType + 28), uint32_t(16 << 16 | 16));
    put32(raw, entryType + 28, uint32_t(16000 << 16 | 16000));
    const std::string huge = write("claims-16000x16000.mov", raw);

    // The movie's top-level boxes with each track box of its movie box repeated 1001 times
    // (the movie box follows the media data, so no offset moves).
    std::vector<unsigned char> mov = tarvix_test::readFile(ffmpegFixture(
        "movie-one-track.mov", "-f lavfi -i testsrc2=size=16x16:rate=25 -frames:v 2 -c:v libx264"));
    std::vector<unsigned char> many;
    for (size_t box = 0; box + 8 <= mov.size();) {
        const size_t size = be32(mov, box);
        ASSERT_GE(size, 8u);
        ASSERT_LE(box + size, mov.size());
        if (std::memcmp(&mov[box + 4], "moov", 4) != 0) {
            many.insert(many.end(), mov.begin() + ptrdiff_t(box), mov.begin() + ptrdiff_t(box + size));
        } else {
            const size_t start = many.size();
            many.insert(many.end(), mov.begin() + ptrdiff_t(box), mov.begin() + ptrdiff_t(box + 8));
            for (size_t inner = box + 8; inner < box + size;) {
                const size_t innerSize = be32(mov, inner);
                ASSERT_GE(innerSize, 8u);
                const int copies = std::memcmp(&mov[inner + 4], "trak", 4) == 0 ? 1001 : 1;
                for (int c = 0; c < copies; ++c)
                    many.insert(many.end(), mov.begin() + ptrdiff_t(inner), mov.begin() + ptrdiff_t(inner + innerSize));
                inner += innerSize;
            }
            put32(many, start, uint32_t(many.size() - start));
        }
        box += size;
    }
    const std::string tracks = write("1001-tracks.mov", many);

    struct Case {
        std::string path;
        const char* cause;
    };
    for (const Case& c : {Case{huge, "its frames cannot be decoded"}, Case{tracks, "more than 1000 streams"}}) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(plat::Movie::open(c.path, &error));
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
        EXPECT_EQ(error.find("Cannot allocate memory"), std::string::npos) << error;
    }
}
