// Movies whose packets do not say in which order their pictures are shown: each frame must
// show its own picture whatever was read before it.
#include "platform/Movie.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using tarvix_test::ffmpegFixture;

// Picture k is flat with red 20 + 9 (k mod 10) and green 20 + 9 floor(k / 10): a frame off by
// one shows.
const char* kNumbered =
    "-f lavfi -i \"nullsrc=s=48x32:r=25,format=rgb24,"
    "geq=r='20+9*mod(N,10)':g='20+9*floor(N/10)':b=100\" -frames:v 40 ";

int shownPicture(const plat::PixelBufferRef& frame) {
    if (!frame) return -1;
    const uint8_t* p = frame->row(16) + 4 * 24;
    return int(std::lround((p[1] - 20) / 9.0)) + 10 * int(std::lround((p[2] - 20) / 9.0));
}

// The pictures the ffmpeg command line decodes from the file, in order (the reference).
std::vector<int> ffmpegPictures(const std::string& path) {
    std::string raw;
    EXPECT_EQ(tarvix_test::run("ffmpeg -v error -i '" + path + "' -vsync passthrough -f rawvideo -pix_fmt rgb24 -", &raw),
              0);
    const size_t frameBytes = 48 * 32 * 3;
    std::vector<int> pictures;
    for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) {
        const auto* p = reinterpret_cast<const uint8_t*>(raw.data() + at + (16 * 48 + 24) * 3);
        pictures.push_back(int(std::lround((p[0] - 20) / 9.0)) + 10 * int(std::lround((p[1] - 20) / 9.0)));
    }
    return pictures;
}

struct Fixture {
    const char* name;
    std::string path;
};

std::vector<Fixture> reorderedMovies() {
    // H.264 with B-frames whose MP4 packets carry their decoding time as presentation time.
    const std::string base = ffmpegFixture(
        "reorder-base.mp4",
        std::string(kNumbered) + "-c:v libx264 -bf 2 -g 12 -x264-params b-adapt=0:scenecut=0 -crf 4");
    return {
        {"H.264 in MP4, pts = dts", ffmpegFixture("reorder-pts-dts.mp4", "-i " + base + " -c copy -bsf:v setts=pts=DTS-STARTDTS:dts=DTS-STARTDTS")},
        // MPEG-4 Visual with packed B-frames in AVI (the encoder packs them for AVI).
        {"packed B-frames in AVI", ffmpegFixture("reorder-packed.avi", std::string(kNumbered) +
                                                                         "-c:v libxvid -bf 2 -g 12 -q:v 2")},
    };
}

}  // namespace

// Read in order, after a long read and a seek back to the start, shuffled and backward: frame
// k shows the picture the ffmpeg command line decodes as its k-th (picture k for H.264; the
// packing encoder leaves two B-frames out at the end, so there the last frame is picture 39).
TEST(MovieReorder, EveryFrameShowsItsOwnPicture) {
    for (const Fixture& f : reorderedMovies()) {
        const std::vector<int> truth = ffmpegPictures(f.path);
        ASSERT_GE(truth.size(), 38u);
        EXPECT_EQ(truth.back(), 39);
        std::vector<size_t> order(truth.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::vector<size_t> shuffled = order, backward(order.rbegin(), order.rend());
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
        std::vector<size_t> again = order;  // a whole read, then from the start again
        again.insert(again.end(), order.begin(), order.end());
        for (const auto* walk : {&order, &again, &shuffled, &backward}) {
            SCOPED_TRACE(std::string(f.name) + (walk == &order      ? " in order"
                                                : walk == &again    ? " read twice"
                                                : walk == &shuffled ? " at random"
                                                                    : " backward"));
            auto movie = plat::Movie::open(f.path);
            ASSERT_TRUE(movie);
            ASSERT_EQ(movie->frameCount(), truth.size());
            for (size_t k : *walk) EXPECT_EQ(shownPicture(movie->frameAtIndex(k)), truth[k]) << "frame " << k;
        }
        // Without a cache every request decodes from its key frame afresh.
        SCOPED_TRACE(std::string(f.name) + " without a cache");
        plat::Movie::Options options;
        options.cacheBytes = 0;
        auto movie = plat::Movie::open(f.path, options);
        ASSERT_TRUE(movie);
        for (size_t k : again) EXPECT_EQ(shownPicture(movie->frameAtIndex(k)), truth[k]) << "frame " << k;
    }
}

// A decoded frame read in parts (as several threads read one frame at once) gives exactly the
// rows of reading it whole, 4:2:0 band by band and otherwise.
TEST(MovieReorder, DecodedFrameReadInPartsEqualsTheWhole) {
    for (const char* format : {"yuv420p", "yuv444p"}) {
        SCOPED_TRACE(format);
        auto movie = plat::Movie::open(ffmpegFixture(std::string("parts-") + format + ".mp4",
                                                     std::string("-f lavfi -i testsrc2=size=200x90:rate=25 -frames:v 2 "
                                                                 "-c:v libx264 -pix_fmt ") + format));
        ASSERT_TRUE(movie);
        auto frame = movie->decodedFrameAtIndex(1);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->convertsInBands(), std::string(format) == "yuv420p");
        const int w = frame->width(), h = frame->height();
        std::vector<uint8_t> whole(size_t(w) * h * 4), parts(size_t(w) * h * 4, 0);
        auto into = [w](std::vector<uint8_t>& out) {
            return [&out, w](const uint8_t* rows, size_t stride, int first, int count) {
                for (int y = 0; y < count; ++y)
                    std::memcpy(&out[size_t(first + y) * w * 4], rows + size_t(y) * stride, size_t(w) * 4);
            };
        };
        ASSERT_TRUE(frame->readRows(into(whole)));
        std::vector<std::thread> readers;
        for (int first : {0, 32, 64}) readers.emplace_back([&, first] { frame->readRows(into(parts), first, 32); });
        tarvix_test::blockingWait("the three reading threads to end", [&] {
            for (auto& t : readers) t.join();
        });
        EXPECT_TRUE(whole == parts);
        std::vector<uint8_t> none(size_t(w) * h * 4, 7);
        EXPECT_TRUE(frame->readRows(into(none), h, 10));  // nothing asked: nothing handed over
        EXPECT_EQ(none[0], 7);
    }
}
