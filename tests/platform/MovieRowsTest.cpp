// Pictures read in bands of rows (decodedFrameAtIndex, readRows) and the whole ARGB pictures
// of frameAtIndex, against a plain whole-frame conversion of the same decoded frames.
#include "platform/FFmpegUtil.h"
#include "platform/Movie.h"
#include "platform/ScaledRows.h"
#include "platform/Threads.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using tarvix_test::ffmpegFixture;

namespace {

// ARGB rows of the first `count` frames (in presentation order) of `path`, converted whole
// on one thread, rows of alignedRowBytes: the straightforward conversion, for comparison.
// Planar 4:2:0 goes through the one-pass converter's plain code (and into `exact`, when
// given, through the matrix in double precision, rounded); other formats straight to A,R,G,B
// by swscale.
std::vector<std::vector<uint8_t>> referenceFrames(const std::string& path, int count, bool fullRange,
                                                  std::vector<std::vector<uint8_t>>* exact = nullptr) {
    std::vector<std::vector<uint8_t>> out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return out;
    plat::ff::FormatInputPtr format(raw);
    avformat_find_stream_info(format.get(), nullptr);
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
    plat::ff::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar);
    avcodec_open2(decoder.get(), codec, nullptr);
    plat::ff::PacketPtr packet(av_packet_alloc());
    plat::ff::FramePtr frame(av_frame_alloc());
    plat::ff::SwsPtr sws;
    auto swscaleRows = [&] {
        const int w = frame->width, h = frame->height;
        if (!sws) {
            AVColorSpace matrix = h > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
            sws = plat::ff::makeToRGB32(w, h, AVPixelFormat(frame->format), w, h, AV_PIX_FMT_ARGB, matrix,
                                        fullRange, 1);
        }
        const size_t stride = plat::PixelBuffer::alignedRowBytes(w, plat::kPixelFormat32ARGB);
        std::vector<uint8_t> pixels(stride * size_t(h) + 256);  // swscale may write a little past the last row
        uint8_t* dst[4] = {pixels.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {int(stride), 0, 0, 0};
        sws_scale(sws.get(), frame->data, frame->linesize, 0, h, dst, dstStride);
        std::vector<uint8_t> rows(size_t(w) * 4 * size_t(h));
        for (int y = 0; y < h; ++y) std::memcpy(&rows[size_t(y) * size_t(w) * 4], &pixels[size_t(y) * stride], size_t(w) * 4);
        return rows;
    };
    // swscale's table for the matrix (16.16), luma stretched from 16-235 in the limited range,
    // chroma narrowed to the limited range's span in the full one.
    auto exactRows = [&] {
        const int w = frame->width, h = frame->height;
        const int* table = sws_getCoefficients(plat::ff::swsColorspace(h > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG));
        const double chroma = fullRange ? 224.0 / 255.0 / 65536.0 : 1.0 / 65536.0;
        const double crv = table[0] * chroma, cbu = table[1] * chroma, cgu = table[2] * chroma, cgv = table[3] * chroma;
        const double cy = fullRange ? 1.0 : 255.0 / 219.0, black = fullRange ? 0 : 16;
        std::vector<uint8_t> rows(size_t(w) * 4 * size_t(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double l = cy * (frame->data[0][y * frame->linesize[0] + x] - black);
                const int u = frame->data[1][y / 2 * frame->linesize[1] + x / 2] - 128;
                const int v = frame->data[2][y / 2 * frame->linesize[2] + x / 2] - 128;
                uint8_t* p = &rows[(size_t(y) * size_t(w) + size_t(x)) * 4];
                p[0] = 255;
                p[1] = uint8_t(std::clamp(std::lround(l + crv * v), 0L, 255L));
                p[2] = uint8_t(std::clamp(std::lround(l - cgu * u - cgv * v), 0L, 255L));
                p[3] = uint8_t(std::clamp(std::lround(l + cbu * u), 0L, 255L));
            }
        return rows;
    };
    auto onePassRows = [&] {
        const int w = frame->width, h = frame->height;
        const AVColorSpace matrix = h > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
        auto converter = plat::ff::ScaledRows::make(w, w, matrix, fullRange, false);
        std::vector<uint8_t> rows(size_t(w) * 4 * size_t(h));
        const uint8_t* const planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
        converter->convert(planes, frame->linesize, 0, h, rows.data(), size_t(w) * 4, nullptr, 0, false);
        return rows;
    };
    auto take = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            if (int(out.size()) < count) {
                const bool planar420 = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
                out.push_back(planar420 ? onePassRows() : swscaleRows());
                if (exact && planar420) exact->push_back(exactRows());
            }
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == stream)
            avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        take();
    }
    avcodec_send_packet(decoder.get(), nullptr);
    take();
    return out;
}

std::vector<uint8_t> packedRows(const plat::PixelBuffer& picture) {
    const size_t rowBytes = size_t(picture.width()) * 4;
    std::vector<uint8_t> rows(rowBytes * size_t(picture.height()));
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(rows.data() + size_t(y) * rowBytes, picture.row(y), rowBytes);
    return rows;
}

// Whether the picture carries B,G,R,A rows of its own format and size beside it, each pixel's
// bytes those of the picture reversed.
bool carriesReversedRows(const plat::PixelBuffer& picture) {
    const auto& native = picture.nativeOrder();
    if (!native || native->pixelFormat() != plat::kPixelFormat32BGRA || native->width() != picture.width() ||
        native->height() != picture.height())
        return false;
    for (int y = 0; y < picture.height(); ++y)
        for (int i = 0; i < picture.width() * 4; ++i)
            if (native->row(y)[i] != picture.row(y)[(i & ~3) + 3 - (i & 3)]) return false;
    return true;
}

}  // namespace

// Sizes whose width is not a multiple of 16 (a band written past its rows would land on
// another part's rows), full and limited range, BT.601 and BT.709, an odd height (its last
// band an odd number of rows) and 4:2:2 (converted whole), each frame equal byte for byte to the reference, through frameAtIndex (with
// its B,G,R,A rows for the screen) and through bands; the 4:2:0 pictures within one level
// (rounding) of the matrix computed exactly.
TEST(MovieRows, BandsAndPicturesEqualAWholeFrameConversion) {
    struct Case {
        const char* name;
        const char* size;
        const char* pixelFormat;
        bool fullRange;
    };
    const Case cases[] = {
        {"rows-320x240.mov", "320x240", "yuv420p", false},
        {"rows-250x142.mov", "250x142", "yuv420p", false},
        {"rows-1366x768-full.mov", "1366x768", "yuvj420p", true},
        {"rows-320x241.mkv", "320x241", "yuv420p", false},
        {"rows-200x120-422.mov", "200x120", "yuv422p", false},
    };
    constexpr int kFrames = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = ffmpegFixture(
            c.name, std::string("-f lavfi -i testsrc2=size=") + c.size + ":rate=25 -frames:v " +
                        std::to_string(kFrames) + " -c:v libx264 -bf 2 -g 3 -pix_fmt " + c.pixelFormat);
        std::vector<std::vector<uint8_t>> exact;
        auto reference = referenceFrames(path, kFrames, c.fullRange, &exact);
        ASSERT_EQ(reference.size(), size_t(kFrames));
        for (size_t k = 0; k < exact.size(); ++k) {
            int worst = 0;
            for (size_t i = 0; i < reference[k].size(); ++i)
                worst = std::max(worst, std::abs(int(reference[k][i]) - int(exact[k][i])));
            EXPECT_LE(worst, 1) << "against the exact matrix, frame " << k;
        }
        auto pictures = plat::Movie::open(path);
        auto bands = plat::Movie::open(path);
        auto plain = plat::Movie::open(path);  // not shown: no B,G,R,A rows
        ASSERT_TRUE(pictures && bands && plain);
        pictures->setKeepsNativeOrder(true);
        for (size_t k = 0; k < size_t(kFrames); ++k) {
            plat::PixelBufferRef picture = pictures->frameAtIndex(k);
            ASSERT_TRUE(picture);
            EXPECT_TRUE(packedRows(*picture) == reference[k]) << "frameAtIndex, frame " << k;
            plat::PixelBufferRef plainPicture = plain->frameAtIndex(k);
            ASSERT_TRUE(plainPicture);
            EXPECT_TRUE(packedRows(*plainPicture) == reference[k]) << "without B,G,R,A rows, frame " << k;
            EXPECT_FALSE(plainPicture->nativeOrder()) << k;
            // Beside it, the same rows with each pixel's bytes in the order B,G,R,A.
            EXPECT_TRUE(carriesReversedRows(*picture)) << "B,G,R,A rows, frame " << k;

            auto decoded = bands->decodedFrameAtIndex(k);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->index(), k);
            EXPECT_EQ(decoded->width(), picture->width());
            EXPECT_EQ(decoded->height(), picture->height());
            const int w = picture->width(), h = picture->height();
            std::vector<uint8_t> rows(size_t(w) * 4 * size_t(h));
            int next = 0;  // bands come in order, from the top, without gaps
            ASSERT_TRUE(decoded->readRows([&](const uint8_t* band, size_t stride, int first, int count) {
                EXPECT_EQ(first, next);
                next = first + count;
                for (int y = 0; y < count; ++y)
                    std::memcpy(rows.data() + size_t(first + y) * size_t(w) * 4, band + size_t(y) * stride, size_t(w) * 4);
            }));
            EXPECT_EQ(next, h);
            EXPECT_TRUE(rows == reference[k]) << "readRows, frame " << k;
        }
    }
}

// Frames decoded ahead on one thread and converted on several at once, while the movie is
// also read as pictures: every band reaches its own frame's rows.
TEST(MovieRows, ConvertsOnSeveralThreadsAtOnce) {
    const std::string path = ffmpegFixture(
        "rows-threads-320x240.mov",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 24 -c:v libx264 -g 8 -pix_fmt yuv420p");
    auto movie = plat::Movie::open(path);
    auto check = plat::Movie::open(path);
    ASSERT_TRUE(movie && check);
    std::vector<std::shared_ptr<const plat::Movie::DecodedFrame>> decoded;
    for (size_t k = 0; k < movie->frameCount(); ++k)
        decoded.push_back(movie->decodedFrameAtIndex(k));
    std::vector<std::vector<uint8_t>> got(decoded.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (size_t k = size_t(t); k < decoded.size(); k += 4) {
                got[k].resize(320 * 4 * 240);
                decoded[k]->readRows([&](const uint8_t* band, size_t stride, int first, int count) {
                    for (int y = 0; y < count; ++y)
                        std::memcpy(got[k].data() + size_t(first + y) * 320 * 4, band + size_t(y) * stride, 320 * 4);
                });
                movie->frameAtIndex((k * 7) % decoded.size());  // pictures meanwhile
            }
        });
    tarvix_test::blockingWait("the four reading threads to end", [&] {
        for (auto& t : threads) t.join();
    });
    for (size_t k = 0; k < decoded.size(); ++k)
        EXPECT_TRUE(got[k] == packedRows(*check->frameAtIndex(k))) << "frame " << k;
    EXPECT_EQ(movie->decodedFrameAtIndex(movie->frameCount()), nullptr);
}

// Pictures of 640x480 and more are converted in parts on the process's shared pool, not on
// threads of the movie: movies kept open but not shown (one per file in a composition) hold no
// sleeping threads, and the next picture is still exact.
TEST(MovieRows, HelperThreadsGoWhenTheMoviesAreIdle) {
    const std::string path = ffmpegFixture(
        "rows-helpers-640x480.mov",
        "-f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 4 -c:v libx264 -g 4 -pix_fmt yuv420p");
    auto reference = referenceFrames(path, 2, false);
    ASSERT_EQ(reference.size(), 2u);
    auto threads = [] { return tarvix_test::threadsOfThisProcess(); };
    plat::Movie::Options options;
    options.threads = 1;  // the decoder adds no threads of its own
    plat::sharedPool();   // made at its first use, once for the process
    const long before = threads();
    std::vector<plat::MovieRef> movies;
    for (int i = 0; i < 3; ++i) {
        movies.push_back(plat::Movie::open(path, options));
        ASSERT_TRUE(movies.back());
        auto picture = movies.back()->frameAtIndex(0);
        ASSERT_TRUE(picture);
        EXPECT_TRUE(packedRows(*picture) == reference[0]) << i;
    }
    const long allowed = before + long(movies.size());  // each movie's own worker
    EXPECT_TRUE(tarvix_test::waitFor("the idle movies' helper threads to end", [&] { return threads() <= allowed; }, [&] {
        return std::to_string(threads()) + " threads, " + std::to_string(allowed) + " allowed";
    }));
    for (auto& movie : movies) {
        auto picture = movie->frameAtIndex(1);
        ASSERT_TRUE(picture);
        EXPECT_TRUE(packedRows(*picture) == reference[1]);
    }
}

// Non-square pixels (a 4:3 and an NTSC-like 32:27 sample aspect, the second giving an odd
// width): the pictures come at the natural size, the same rows through frameAtIndex, its
// B,G,R,A rows and readRows, and close to ffmpeg's own bilinear scaling to that size.
TEST(MovieRows, NonSquarePixelsScaleToTheNaturalWidth) {
    struct Case {
        const char* name;
        const char* size;
        const char* sar;
        int width, height;
    };
    const Case cases[] = {
        {"rows-sar43-180x120.mov", "180x120", "4/3", 240, 120},
        {"rows-sar3227-360x240.mov", "360x240", "32/27", 427, 240},
    };
    constexpr int kFrames = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = ffmpegFixture(
            c.name, std::string("-f lavfi -i testsrc2=size=") + c.size + ":rate=25 -frames:v " +
                        std::to_string(kFrames) + " -vf setsar=" + c.sar + " -c:v libx264 -bf 2 -pix_fmt yuv420p");
        const std::string reference = ffmpegFixture(
            std::string(c.name) + ".argb", "-i '" + path + "' -vf scale=" + std::to_string(c.width) + ":" +
                                               std::to_string(c.height) + ":flags=bilinear -pix_fmt argb -f rawvideo");
        const std::vector<unsigned char> expected = tarvix_test::readFile(reference);
        const size_t frameBytes = size_t(c.width) * 4 * size_t(c.height);
        ASSERT_EQ(expected.size(), frameBytes * kFrames);
        auto pictures = plat::Movie::open(path);
        auto bands = plat::Movie::open(path);
        ASSERT_TRUE(pictures && bands);
        pictures->setKeepsNativeOrder(true);
        EXPECT_EQ(pictures->naturalWidth(), c.width);
        for (size_t k = 0; k < size_t(kFrames); ++k) {
            plat::PixelBufferRef picture = pictures->frameAtIndex(k);
            ASSERT_TRUE(picture);
            ASSERT_EQ(picture->width(), c.width);
            ASSERT_EQ(picture->height(), c.height);
            const std::vector<uint8_t> rows = packedRows(*picture);
            EXPECT_TRUE(carriesReversedRows(*picture)) << "B,G,R,A rows, frame " << k;

            auto decoded = bands->decodedFrameAtIndex(k);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->width(), c.width);
            std::vector<uint8_t> read(frameBytes);
            ASSERT_TRUE(decoded->readRows([&](const uint8_t* band, size_t stride, int first, int count) {
                for (int y = 0; y < count; ++y)
                    std::memcpy(read.data() + size_t(first + y) * size_t(c.width) * 4, band + size_t(y) * stride,
                                size_t(c.width) * 4);
            }));
            EXPECT_TRUE(read == rows) << "readRows, frame " << k;

            // testsrc2's sharp edges differ a little between two bilinear scalers; a picture
            // at the wrong width or offset differs by far more.
            double error = 0;
            for (size_t i = 0; i < frameBytes; ++i)
                error += std::abs(int(rows[i]) - int(expected[k * frameBytes + i]));
            EXPECT_LT(error / double(frameBytes), 3.0) << "frame " << k;
        }
    }
}

// Movies turned by a display matrix (what phones record upright) against the same clip turned
// by FFmpeg beforehand and coded without loss: frameAtIndex, its B,G,R,A rows and readRows
// (whole and in parts, the last rows included) give the reference's pictures byte for byte,
// at 0, 90, 180 and 270 degrees.  The matrix is named, so both sides convert alike whatever
// their number of lines.
TEST(MovieRows, TurnedMoviesGiveTheUprightPictureEveryWay) {
    constexpr int kFrames = 3;
    const std::string colour = " -pix_fmt yuv420p -colorspace smpte170m";
    const std::string source = ffmpegFixture(
        "rows-turn-640x480.mov", "-f lavfi -i testsrc2=size=640x480:rate=25 -frames:v " + std::to_string(kFrames) +
                                     " -c:v libx264 -bf 1 -g 2" + colour);
    struct Case {
        int tag;             // the stream's rotate tag, as FFmpeg writes its display matrix
        const char* filter;  // what the ffmpeg command line does to show it upright
        int width, height;
    };
    const Case cases[] = {
        {0, "null", 640, 480},
        {90, "transpose=cclock", 480, 640},
        {180, "hflip,vflip", 640, 480},
        {270, "transpose=clock", 480, 640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string tagged = ffmpegFixture("rows-turn-" + std::to_string(c.tag) + ".mov",
                                                 "-i '" + source + "' -c copy -metadata:s:v:0 rotate=" +
                                                     std::to_string(c.tag));
        const std::string upright = ffmpegFixture("rows-turn-" + std::to_string(c.tag) + "-upright.mkv",
                                                  "-i '" + source + "' -vf " + c.filter +
                                                      " -c:v libx264 -qp 0" + colour);
        auto turned = plat::Movie::open(tagged);
        auto bands = plat::Movie::open(tagged);
        auto reference = plat::Movie::open(upright);
        ASSERT_TRUE(turned && bands && reference);
        ASSERT_EQ(reference->rotation(), 0);
        EXPECT_EQ(turned->naturalWidth(), c.width);
        EXPECT_EQ(turned->naturalHeight(), c.height);
        ASSERT_EQ(reference->frameCount(), size_t(kFrames));
        turned->setKeepsNativeOrder(true);
        const size_t rowBytes = size_t(c.width) * 4;
        for (size_t k = 0; k < size_t(kFrames); ++k) {
            plat::PixelBufferRef expected = reference->frameAtIndex(k);
            ASSERT_TRUE(expected);
            ASSERT_EQ(expected->width(), c.width);
            ASSERT_EQ(expected->height(), c.height);
            const std::vector<uint8_t> rows = packedRows(*expected);
            plat::PixelBufferRef picture = turned->frameAtIndex(k);
            ASSERT_TRUE(picture);
            EXPECT_TRUE(packedRows(*picture) == rows) << "frameAtIndex, frame " << k;
            EXPECT_TRUE(carriesReversedRows(*picture)) << "B,G,R,A rows, frame " << k;

            auto decoded = bands->decodedFrameAtIndex(k);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->width(), c.width);
            EXPECT_EQ(decoded->height(), c.height);
            // Whole, then as two parts split where a stored height would end.
            for (int split : {c.height, 400}) {
                std::vector<uint8_t> read(rowBytes * size_t(c.height));
                int covered = 0;
                auto copy = [&](const uint8_t* band, size_t stride, int first, int count) {
                    covered += count;
                    for (int y = 0; y < count; ++y)
                        std::memcpy(read.data() + size_t(first + y) * rowBytes, band + size_t(y) * stride, rowBytes);
                };
                ASSERT_TRUE(decoded->readRows(copy, 0, split));
                if (split < c.height) {
                    ASSERT_TRUE(decoded->readRows(copy, split, c.height));
                }
                EXPECT_EQ(covered, c.height) << "rows handed over, split at " << split;
                EXPECT_TRUE(read == rows) << "readRows, frame " << k << ", split at " << split;
            }
        }
    }
}
