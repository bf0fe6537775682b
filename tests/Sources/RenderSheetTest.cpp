#include "Sources/MCRenderSheetController.h"

#include "Ostrel/EXKeyFramedChannel.h"
#include "Ostrel/EXMovieBuilder2.h"
#include "Ostrel/EXTime.h"
#include "Sources/MCCompositionLibrary.h"
#include "Sources/MCDocument.h"
#include "Sources/MCRenderer.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieStabilizer.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageContext.h"
#include "platform/Movie.h"
#include "platform/PixelBuffer.h"

#include "EffectTestSupport.h"
#include "SoundTestSupport.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using sound_test::decodedSound;
using sound_test::pitch;

EXTime sec(double s) { return EXTime(ex_time_value_from_seconds(1000, s)); }

// 2 s of 25 fps pictures with a 440 Hz stereo tone.
std::string sourceMovie() {
    return tarvix_test::ffmpegFixture(
        "export-source.mov",
        "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
        "-t 2 -ac 2 -c:v libx264 -pix_fmt yuv420p -g 10 -c:a aac -b:a 128k");
}

// 3 s of 25 fps pictures without sound.
std::string silentMovie() {
    return tarvix_test::ffmpegFixture(
        "export-silent.mov",
        "-f lavfi -i testsrc2=size=160x120:rate=25 -t 3 -c:v libx264 -pix_fmt yuv420p -g 10");
}

// A document with the movie, and its controller set up for tests (no opener, every question
// answered yes, the output in the test's scratch folder).
struct Export {
    MCDocument doc;
    MCRenderSheetController& c;
    QString output;
    QStringList alerts, notices;
    int ends = 0;
    std::function<void()> onEvent;  // called on every turn of the main loop while waiting

    explicit Export(const std::string& movie, const QString& name = QStringLiteral("out.mov"))
        : c(*doc.renderSheetController()) {
            QString error;
        EXPECT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie), &error)) << error.toStdString();
        output = QDir(QString::fromStdString(tarvix_test::scratchDir())).filePath(name);
        c.setOutputFilePath(output);
        c.setResultOpener([](const QString&) {});
        c.setQuestionHandler([](const QString&, const QString&) { return true; });
        QObject::connect(&c, &MCRenderSheetController::alert,
                         [this](const QString&, const QString& m) { alerts << m; });
        QObject::connect(&c, &MCRenderSheetController::notice, [this](const QString& m) { notices << m; });
        QObject::connect(&c, &MCRenderSheetController::renderingDidEnd, [this](int) { ++ends; });
        c.prepareSheet();
    }

    // Starts the export and runs the main loop until it has ended, one round of events at a
    // time (a sound slice is one round).
    MCRenderSheetController::Outcome run() {
        if (!c.startRendering()) return MCRenderSheetController::None;
        QTimer wake;
        wake.start(20);
        QElapsedTimer clock;
        clock.start();
        while (c.isRendering() && clock.elapsed() < 120000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            if (onEvent) onEvent();
        }
        EXPECT_FALSE(c.isRendering());
        return c.outcome();
    }
};

std::string probe(const std::string& path, const std::string& what) {
    std::string out;
    tarvix_test::run("ffprobe -v error " + what + " -of default=nw=1 '" + path + "'", &out);
    return out;
}

struct Packet {
    int64_t pts = 0, duration = 0;
};

// The video packets in presentation order, each with the duration the container gives it.
std::vector<Packet> videoPackets(const std::string& path) {
    std::vector<Packet> packets;
    for (const tarvix_test::VideoSample& s : tarvix_test::videoSamples(path)) packets.push_back({s.pts, s.duration});
    return packets;
}

double luma(const uint8_t* argb) { return 0.299 * argb[1] + 0.587 * argb[2] + 0.114 * argb[3]; }

// Luma PSNR of an exported frame against the expected picture; `sourceOf` gives, for an output
// pixel (column, row top-down), the source pixel (column, row top-down).
double psnr(const plat::PixelBuffer& out, const plat::PixelBuffer& source,
            const std::function<std::pair<int, int>(int, int)>& sourceOf) {
    double sum = 0;
    for (int r = 0; r < out.height(); ++r)
        for (int x = 0; x < out.width(); ++x) {
            auto [sx, sr] = sourceOf(x, r);
            double d = luma(out.row(r) + 4 * x) - luma(source.row(sr) + 4 * sx);
            sum += d * d;
        }
    double mse = sum / (out.width() * out.height());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

bool noTemporaryFiles(const QString& output) {
    return !QFile::exists(output + "-temp") && !QFile::exists(output + "-temp-sound");
}

void writeText(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

QByteArray readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// The whole movie, with picture and sound, and then cropped, flipped and turned: every frame
// with its own duration (the last one too), the source's time base, colour tags, AAC stereo,
// and the pictures of the document.
TEST(Export, WritesEveryFrameOfTheDocumentsPicture) {
    struct Case {
        const char* name;
        bool transformed;
    } cases[] = {{"plain", false}, {"cropped-flipped-turned", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Export e(sourceMovie(), QString::fromLatin1(k.name) + ".mov");
        writeText(e.output, "previous movie");
        const QRect crop(10, 20, 100, 60);  // source pixels, origin bottom left
        if (k.transformed) {
            e.doc.setCropFrame(crop);
            e.doc.setCropped(true);
            e.doc.setHorizontalFlip(true);
            e.doc.setRotation(1);
        }
        ASSERT_EQ(e.run(), MCRenderSheetController::Finished) << e.c.lastMessage().toStdString();
        EXPECT_TRUE(e.alerts.isEmpty());
        EXPECT_TRUE(noTemporaryFiles(e.output));
        const std::string out = e.output.toStdString();
        const std::string src = sourceMovie();
        EXPECT_EQ(tarvix_test::run("ffmpeg -v error -i '" + out + "' -f null - 2>&1 | grep -q ."), 1);

        std::string video = probe(out, "-select_streams v:0 -show_entries stream=codec_name,time_base,width,height,color_space,color_transfer,color_primaries,field_order");
        EXPECT_NE(video.find("codec_name=h264"), std::string::npos);
        EXPECT_NE(video.find("color_space=smpte170m"), std::string::npos) << video;
        EXPECT_NE(video.find("color_transfer=bt709"), std::string::npos);
        EXPECT_NE(video.find("color_primaries=smpte170m"), std::string::npos);
        EXPECT_NE(video.find("field_order=progressive"), std::string::npos);
        EXPECT_NE(video.find(k.transformed ? "width=60\nheight=100" : "width=160\nheight=120"), std::string::npos) << video;
        EXPECT_EQ(probe(out, "-select_streams v:0 -show_entries stream=time_base"),
                  probe(src, "-select_streams v:0 -show_entries stream=time_base"));
        std::string sound = probe(out, "-select_streams a:0 -show_entries stream=codec_name,channels,bit_rate");
        EXPECT_NE(sound.find("codec_name=aac\nchannels=2"), std::string::npos) << sound;
        long bitRate = std::atol(sound.substr(sound.find("bit_rate=") + 9).c_str());
        EXPECT_NEAR(bitRate, 128000, 16000);

        // Frame times and durations equal the source's, the last frame included.
        std::vector<Packet> got = videoPackets(out), want = videoPackets(src);
        ASSERT_EQ(got.size(), 50u);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].pts, want[i].pts) << i;
            EXPECT_EQ(got[i].duration, want[i].duration) << i;
        }

        auto exported = plat::Movie::open(out), source = plat::Movie::open(src);
        ASSERT_TRUE(exported && source);
        const int w = 160, h = 120;
        for (size_t i : {size_t(0), size_t(17), size_t(49)}) {
            auto o = exported->frameAtIndex(i), s = source->frameAtIndex(i);
            ASSERT_TRUE(o && s);
            double db = k.transformed
                            ? psnr(*o, *s, [&](int x, int r) {
                                  // Output (X, Y) y-up comes from source (cx + cw - 1 - Y, cy + ch - 1 - X).
                                  int Y = o->height() - 1 - r;
                                  int sx = crop.x() + crop.width() - 1 - Y;
                                  int sy = crop.y() + crop.height() - 1 - x;
                                  return std::make_pair(sx, h - 1 - sy);
                              })
                            : psnr(*o, *s, [](int x, int r) { return std::make_pair(x, r); });
            EXPECT_GE(db, 40.0) << "frame " << i;
            (void)w;
        }
        // The preview shows the last frame written (mean luma difference, the movie being lossy).
        QImage preview = e.c.previewImage();
        auto meanDifference = [&](size_t i) {
            auto frame = exported->frameAtIndex(i);
            if (!frame || preview.size() != QSize(frame->width(), frame->height())) return 255.0;
            double sum = 0;
            for (int r = 0; r < preview.height(); ++r)
                for (int x = 0; x < preview.width(); ++x) {
                    QRgb p = preview.pixel(x, r);
                    sum += std::abs(0.299 * qRed(p) + 0.587 * qGreen(p) + 0.114 * qBlue(p) - luma(frame->row(r) + 4 * x));
                }
            return sum / (preview.width() * preview.height());
        };
        EXPECT_LT(meanDifference(49), 3.0);
        EXPECT_GT(meanDifference(40), 3.0);
    }
}

// At half speed: time scale 600, frames at the movie's own 25 fps (every 24 units) up to the end
// of the slowed movie (its last frame too), and the sound twice as long at the same pitch.
TEST(Export, RetimedAtHalfSpeed) {
    Export e(sourceMovie());
    e.doc.setUsesRetiming(true);
    e.doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(-1, sec(1));
    ASSERT_NEAR(ex_time_value_to_seconds(e.doc.outputDuration()), 3.92, 0.01);  // up to the last frame's start
    const double duration = 4.0;
    ASSERT_EQ(e.run(), MCRenderSheetController::Finished) << e.c.lastMessage().toStdString();
    const std::string out = e.output.toStdString();
    EXPECT_NE(probe(out, "-select_streams v:0 -show_entries stream=time_base").find("1/600"), std::string::npos);
    std::vector<Packet> packets = videoPackets(out);
    const int64_t end = std::llround(duration * 600), step = 24;
    ASSERT_EQ(int64_t(packets.size()), (end + step - 1) / step);
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pts, int64_t(i) * step);
        EXPECT_EQ(packets[i].duration, std::min<int64_t>(step, end - int64_t(i) * step)) << i;
    }
    std::vector<float> sound = decodedSound(out);
    EXPECT_NEAR(sound.size() / 44100.0, 4.0, 0.05);
    EXPECT_NEAR(pitch(sound), 440, 3);

    // Each picture is the document's (an in-between frame where it falls between two).
    auto exported = plat::Movie::open(out);
    ASSERT_TRUE(exported);
    for (int k : {0, 7, 61, 99}) {
        e.doc.setOutputTime(ex_time_value_make(600, step * k));
        auto want = e.doc.retimedImage();
        auto got = exported->frameAtIndex(size_t(k));
        ASSERT_TRUE(want && got);
        EXPECT_GE(psnr(*got, *want, [](int x, int r) { return std::make_pair(x, r); }), 40.0) << k;
    }
}

// A partial range holds the frame nearest to its start up to and including the frame at its
// stop, and the sound of exactly those frames; two passes give the same frames.
TEST(Export, PartialRangeIncludesItsLastFrame) {
    for (int passes : {1, 2}) {
        SCOPED_TRACE(passes);
        Export e(silentMovie());
        if (passes == 2) {
            EXMovieBuilder2::setCompressionDialog([](const std::string&) {
                return std::optional<std::string>("codec = h264\npasses = 2\nbitrate = 400000\npreset = veryfast\n");
            });
            e.c.requestImageCodec();
            EXMovieBuilder2::setCompressionDialog({});
        }
        e.c.setPartialRendering(1);
        EXPECT_FLOAT_EQ(e.c.stopTime(), 2.96f);  // the output's duration: the last frame's time
        e.c.setStartTime(-1);
        EXPECT_EQ(e.c.startTime(), 0.f);
        e.c.setStopTime(10);
        EXPECT_FLOAT_EQ(e.c.stopTime(), 2.96f);
        e.c.setStartTime(1.0f);
        e.c.setStopTime(2.0f);
        EXPECT_FALSE(e.c.exportsSound());  // no sound track: switched off when the sheet opens
        ASSERT_EQ(e.run(), MCRenderSheetController::Finished) << e.c.lastMessage().toStdString();
        std::vector<Packet> packets = videoPackets(e.output.toStdString());
        ASSERT_EQ(packets.size(), 26u);
        EXPECT_EQ(packets.front().pts, 0);
        EXPECT_EQ(packets.back().pts + packets.back().duration, 26 * packets.front().duration);
    }
}

// Stop during the first of two passes, or during the sound stage: no output, the previous file
// as it was, no temporary file.
TEST(Export, StopEndsTheWholeExport) {
    for (const char* when : {"first pass", "sound stage"}) {
        SCOPED_TRACE(when);
        Export e(sourceMovie());
        writeText(e.output, "previous movie");
        bool firstPass = std::string(when) == "first pass";
        if (firstPass) {
            EXMovieBuilder2::setCompressionDialog([](const std::string&) {
                return std::optional<std::string>("codec = h264\npasses = 2\nbitrate = 400000\n");
            });
            e.c.requestImageCodec();
            EXMovieBuilder2::setCompressionDialog({});
        }
        bool stopped = false;
        e.onEvent = [&] {
            if (stopped) return;
            if (firstPass ? e.c.renderProgress() > 30 : e.c.audioRenderer().isRendering()) {
                stopped = true;
                e.c.stopRendering();
            }
        };
        EXPECT_EQ(e.run(), MCRenderSheetController::Stopped);
        EXPECT_TRUE(stopped);
        EXPECT_EQ(readText(e.output), "previous movie");
        EXPECT_TRUE(noTemporaryFiles(e.output));
        EXPECT_TRUE(e.alerts.isEmpty());
        EXPECT_EQ(e.ends, 1);
        EXPECT_FALSE(e.c.audioRenderer().isRendering());
    }
}

// Start refuses what cannot work, with an alert, and changes nothing on disk.
TEST(Export, StartValidatesTheOutput) {
    Export e(silentMovie());
    const QString scratch = QFileInfo(e.output).absolutePath();
    // The source movie itself, also when picked in the save panel.
    e.c.setOutputFilePath(QString::fromStdString(silentMovie()));
    EXPECT_FALSE(e.c.validateOutputFile(QString::fromStdString(silentMovie())));
    EXPECT_FALSE(e.c.chooseOutputFile(QString::fromStdString(silentMovie())));
    EXPECT_EQ(e.run(), MCRenderSheetController::None);
    ASSERT_EQ(e.alerts.size(), 1);
    EXPECT_TRUE(e.alerts.last().contains("source")) << e.alerts.last().toStdString();

    // A folder that cannot be made (a file is in the way).
    const QString blocker = QDir(scratch).filePath("plain-file");
    writeText(blocker, "x");
    e.c.setOutputFilePath(QDir(blocker).filePath("out.mov"));
    EXPECT_EQ(e.run(), MCRenderSheetController::None);
    ASSERT_EQ(e.alerts.size(), 2);
    EXPECT_TRUE(e.alerts.last().contains("plain-file"));

    // A temporary movie that cannot be created.
    e.c.setOutputFilePath(e.output);
    ASSERT_TRUE(QDir().mkpath(e.output + "-temp"));
    EXPECT_EQ(e.run(), MCRenderSheetController::None);
    ASSERT_EQ(e.alerts.size(), 3);
    EXPECT_TRUE(e.alerts.last().contains("out.mov-temp")) << e.alerts.last().toStdString();
    QDir(e.output + "-temp").removeRecursively();

    // The user keeps the existing file: nothing happens.
    writeText(e.output, "previous movie");
    e.c.setQuestionHandler([](const QString&, const QString&) { return false; });
    EXPECT_EQ(e.run(), MCRenderSheetController::None);
    EXPECT_EQ(readText(e.output), "previous movie");
    EXPECT_EQ(e.alerts.size(), 3);
    EXPECT_EQ(e.ends, 0);
    EXPECT_FALSE(e.c.isRendering());
}

// A write failure (the file may not grow) ends the export with an alert naming the file and
// the cause; the previous movie stays.
TEST(Export, WriteFailureIsReported) {
    Export e(sourceMovie());
    writeText(e.output, "previous movie");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 8000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    MCRenderSheetController::Outcome outcome = e.run();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(outcome, MCRenderSheetController::Failed);
    ASSERT_EQ(e.alerts.size(), 1);
    EXPECT_TRUE(e.alerts[0].contains("out.mov-temp")) << e.alerts[0].toStdString();
    EXPECT_TRUE(e.alerts[0].contains("too large")) << e.alerts[0].toStdString();
    EXPECT_EQ(readText(e.output), "previous movie");
    EXPECT_TRUE(noTemporaryFiles(e.output));
}

// A flatten that cannot write the output keeps the finished temporary movie and says where.
TEST(Export, FailedFlattenKeepsTheTemporaryMovie) {
    Export e(silentMovie());
    e.c.setPartialRendering(1);
    e.c.setStopTime(0.2f);
    // The flatten writes ".tmp-<pid>-<name>" beside the output: a folder there stops it.
    const QString blocker = QDir(QFileInfo(e.output).absolutePath())
                                .filePath(QStringLiteral(".tmp-%1-out.mov").arg(::getpid()));
    ASSERT_TRUE(QDir().mkpath(blocker));
    EXPECT_EQ(e.run(), MCRenderSheetController::Failed);
    QDir(blocker).removeRecursively();
    ASSERT_EQ(e.alerts.size(), 1);
    EXPECT_TRUE(e.alerts[0].contains("out.mov-temp"));
    EXPECT_FALSE(QFile::exists(e.output));
    EXPECT_EQ(videoPackets((e.output + "-temp").toStdString()).size(), 6u);
}

// A sound track that cannot be decoded is left out with a notice; the picture is exported.
TEST(Export, UndecodableSoundIsLeftOut) {
    // A movie whose sound track's format is unknown (its sample description renamed).
    std::string good = tarvix_test::ffmpegFixture(
        "export-pcm.mov",
        "-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
        "-t 1 -c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le");
    std::vector<unsigned char> bytes = tarvix_test::readFile(good);
    std::string text(bytes.begin(), bytes.end());
    size_t at = text.rfind("sowt");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 4, "zq9z");
    const std::string bad = tarvix_test::scratchDir() + "/bad-sound.mov";
    {
        QFile f(QString::fromStdString(bad));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), qint64(text.size()));
    }
    Export e(bad);
    ASSERT_TRUE(e.doc.hasSoundTrack());
    ASSERT_EQ(e.run(), MCRenderSheetController::Finished) << e.c.lastMessage().toStdString();
    EXPECT_EQ(e.notices.size(), 1);
    EXPECT_EQ(videoPackets(e.output.toStdString()).size(), 25u);
    EXPECT_EQ(probe(e.output.toStdString(), "-select_streams a -show_entries stream=codec_type"), "");
    EXPECT_TRUE(noTemporaryFiles(e.output));
}

// The export runs until its very end: Start is refused during the sound stage, and a sound
// exporter that answers busy ends the export instead of leaving it hanging.
TEST(Export, RunsUntilItsVeryEnd) {
    Export e(sourceMovie());
    bool refusedDuringSound = false;
    e.onEvent = [&] {
        if (e.c.audioRenderer().isRendering() && !refusedDuringSound) {
            EXPECT_TRUE(e.c.isRendering());
            refusedDuringSound = !e.c.startRendering();
        }
    };
    ASSERT_EQ(e.run(), MCRenderSheetController::Finished);
    EXPECT_TRUE(refusedDuringSound);

    // The exporter is busy with another, long export when the sound stage starts.
    Export busy(sourceMovie(), QStringLiteral("busy.mov"));
    MCMovieAudioRenderer& sound = busy.c.audioRenderer();
    sound.setInputMovie(plat::Movie::open(tarvix_test::ffmpegFixture(
        "export-long-tone.mov", "-f lavfi -i color=size=32x32:rate=1 -f lavfi -i sine=sample_rate=44100 "
                                "-t 60 -c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le")));
    sound.setUsesTimeStretching(true);
    ASSERT_EQ(sound.renderAudioToMovie(plat::WritableMovie::create(tarvix_test::scratchDir() + "/other.mov")), 0);
    sound.setDelegate(nullptr);  // that export ends unseen
    EXPECT_EQ(busy.run(), MCRenderSheetController::Failed);
    EXPECT_EQ(busy.alerts.size(), 1);
    EXPECT_FALSE(QFile::exists(busy.output));
    EXPECT_TRUE(noTemporaryFiles(busy.output));
    sound.stopRendering();
}

// A stabilised document exports the stabiliser's picture of each frame.
TEST(Export, StabilisedPicture) {
    const std::string shaky = tarvix_test::ffmpegFixture(
        "export-shaky.mov",
        "-f lavfi -i testsrc2=size=200x160:rate=25 -vf crop=160:120:'20+12*sin(t*9)':'20+12*cos(t*7)' "
        "-t 1 -c:v libx264 -pix_fmt yuv420p -g 10");
    Export e(shaky);
    bool analysed = false;
    ASSERT_TRUE(e.doc.stabilizeMovie([&] { analysed = true; }));
    QElapsedTimer clock;
    clock.start();
    while (!analysed && clock.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(analysed);
    e.doc.setStabilized(true);
    // Fine compression: what is compared is the picture, not the encoder's loss on the sharp,
    // moving test pattern.
    EXMovieBuilder2::setCompressionDialog([](const std::string&) {
        return std::optional<std::string>("codec = h264\nquality = 10\n");
    });
    e.c.requestImageCodec();
    EXMovieBuilder2::setCompressionDialog({});
    ASSERT_EQ(e.run(), MCRenderSheetController::Finished) << e.c.lastMessage().toStdString();

    auto exported = plat::Movie::open(e.output.toStdString()), source = plat::Movie::open(shaky);
    ASSERT_TRUE(exported && source);
    const plat::FilterContext context;
    int moved = 0;
    for (size_t i : {size_t(3), size_t(12), size_t(20)}) {
        auto s = source->frameAtIndex(i), o = exported->frameAtIndex(i);
        ASSERT_TRUE(s && o);
        EXTimeValue t = ex_time_value_make(source->timeScale(), source->frameTimes()[i]);
        plat::FilterImage image = e.doc.stabilizer()->stabilizedImageFromImage(plat::FilterImage::fromPixelBuffer(s), t);
        auto want = plat::PixelBuffer::create(160, 120);
        ASSERT_TRUE(context.render(image, plat::Rect{0, 0, 160, 120}, want->baseAddress(), want->bytesPerRow(),
                                   plat::FilterPixelFormat::ARGB8));
        // The encoder's loss at quality 10 on this sharp moving pattern, with the stabiliser's black
        // borders: measured 38.2 to 47.8 dB, the unstabilised picture below 30.
        EXPECT_GE(psnr(*o, *want, [](int x, int r) { return std::make_pair(x, r); }), 35.0) << i;
        if (psnr(*o, *s, [](int x, int r) { return std::make_pair(x, r); }) < 30) ++moved;
    }
    EXPECT_GT(moved, 0);  // the stabiliser did move the pictures
}

// On a full file system (a small tmpfs) the export fails with an alert naming the file and the
// cause, and leaves the previous movie as it was and no temporary file.  The test runs itself
// again inside a mount namespace of its own with the tmpfs mounted (root and unshare needed).
TEST(Export, FullFileSystem) {
    if (const char* dir = std::getenv("TARVIX_TMPFS_DIR")) {
        Export e(sourceMovie());
        e.output = QDir(QString::fromLocal8Bit(dir)).filePath("out.mov");
        e.c.setOutputFilePath(e.output);
        writeText(e.output, "previous movie");
        EXPECT_EQ(e.run(), MCRenderSheetController::Failed);
        ASSERT_EQ(e.alerts.size(), 1);
        EXPECT_TRUE(e.alerts[0].contains("out.mov-temp")) << e.alerts[0].toStdString();
        EXPECT_TRUE(e.alerts[0].contains("No space left")) << e.alerts[0].toStdString();
        EXPECT_EQ(readText(e.output), "previous movie");
        EXPECT_TRUE(noTemporaryFiles(e.output));
        return;
    }
    if (::geteuid() != 0 || tarvix_test::run("command -v unshare >/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare to mount a small tmpfs";
    sourceMovie();  // generated outside the small file system
    const std::string dir = tarvix_test::scratchDir() + "/tmpfs";
    fs::create_directories(dir);
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // 16 KB fill up while the pictures are written, 64 KB while the sound is.
    for (const char* size : {"16k", "64k"}) {
        std::string output;
        int status = tarvix_test::run("unshare -m sh -c \"mount -t tmpfs -o size=" + std::string(size) + " none '" +
                                          dir + "' && TARVIX_TMPFS_DIR='" + dir + "' '" + self +
                                          "' --gtest_filter=Export.FullFileSystem\"",
                                      &output, true);
        EXPECT_EQ(status, 0) << size << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << size << output;
    }
}

// With the picture switched off the temporary movie takes the sound and is flattened to the
// output; a partial range's sound lasts as long as its pictures.
TEST(Export, SoundWithoutPictureAndPartialSound) {
    {
        Export e(sourceMovie(), QStringLiteral("sound-only.mov"));
        e.c.setExportsImage(false);
        ASSERT_EQ(e.run(), MCRenderSheetController::Finished) << e.c.lastMessage().toStdString();
        EXPECT_EQ(probe(e.output.toStdString(), "-select_streams v -show_entries stream=codec_type"), "");
        EXPECT_NEAR(decodedSound(e.output.toStdString()).size() / 44100.0, 2.0, 0.05);
        EXPECT_TRUE(noTemporaryFiles(e.output));
    }
    {
        Export e(sourceMovie(), QStringLiteral("partial-sound.mov"));
        e.c.setPartialRendering(1);
        e.c.setStartTime(0.4f);
        e.c.setStopTime(1.4f);
        ASSERT_EQ(e.run(), MCRenderSheetController::Finished) << e.c.lastMessage().toStdString();
        std::vector<Packet> packets = videoPackets(e.output.toStdString());
        ASSERT_EQ(packets.size(), 26u);
        std::vector<float> sound = decodedSound(e.output.toStdString());
        EXPECT_NEAR(sound.size() / 44100.0, 26 / 25.0, 0.03);
        EXPECT_NEAR(pitch(sound), 440, 3);
    }
}

// The document's export command is enabled with a movie; the output is "Tarvixed.mov" in the
// Movies folder until a movie is set, then the one "outputFolderChoice" proposes; the temporary
// movie sits beside the output with "-temp" after the extension.
TEST(Export, DocumentProposesTheOutput) {
    MCDocument doc;
    MCRenderSheetController& c = *doc.renderSheetController();
    EXPECT_FALSE(doc.validateCommand(QStringLiteral("showRenderSheet:")));
    EXPECT_TRUE(c.outputFilePath().endsWith(QStringLiteral("/Tarvixed.mov"))) << c.outputFilePath().toStdString();
    ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(silentMovie())));
    EXPECT_TRUE(doc.validateCommand(QStringLiteral("showRenderSheet:")));
    EXPECT_EQ(c.outputFilePath(), doc.outputFilePath());
    EXPECT_TRUE(c.outputFilePath().endsWith(QStringLiteral("_edited.mov"))) << c.outputFilePath().toStdString();
    EXPECT_TRUE(QFileInfo(c.outputFilePath()).fileName().startsWith(QStringLiteral("export-silent")));
    c.setOutputFilePath(QStringLiteral("/a/b/clip.mov"));
    EXPECT_EQ(c.tempOutputPath(), QStringLiteral("/a/b/clip.mov-temp"));
    EXPECT_FALSE(doc.isRendering());
}

// Effects are exported as the compositor draws them over each frame.
TEST(Export, ComposedPicture) {
    effect_test::setUp();
    effect_test::writeUserComposition("ExportAddRed", R"(/*{ "INPUTS": [{"NAME": "inputFrame", "TYPE": "image"}], "BLEND": "replace" }*/
void main() { gl_FragColor = IMG_THIS_PIXEL(inputFrame) + vec4(0.25, 0.0, 0.0, 0.0); }
)");
    MCCompositionLibrary::sharedCompositionLibrary().reloadCompositions();
    Export e(silentMovie());
    ASSERT_TRUE(e.doc.createCompositionWithTypeName("ExportAddRed"));
    EXMovieBuilder2::setCompressionDialog([](const std::string&) {
        return std::optional<std::string>("codec = h264\nquality = 10\n");
    });
    e.c.requestImageCodec();
    EXMovieBuilder2::setCompressionDialog({});
    ASSERT_EQ(e.run(), MCRenderSheetController::Finished) << e.c.lastMessage().toStdString();
    effect_test::clearUserCompositions();

    auto exported = plat::Movie::open(e.output.toStdString()), source = plat::Movie::open(silentMovie());
    ASSERT_TRUE(exported && source);
    const plat::FilterContext context;
    for (size_t i : {size_t(0), size_t(40), size_t(74)}) {
        auto s = source->frameAtIndex(i), o = exported->frameAtIndex(i);
        ASSERT_TRUE(s && o);
        EXTimeValue t = ex_time_value_make(source->timeScale(), source->frameTimes()[i]);
        plat::FilterImage image = e.doc.renderer()->renderToImageAtTime(t, plat::FilterImage::fromPixelBuffer(s));
        auto want = plat::PixelBuffer::create(160, 120);
        ASSERT_TRUE(context.render(image, plat::Rect{0, 0, 160, 120}, want->baseAddress(), want->bytesPerRow(),
                                   plat::FilterPixelFormat::ARGB8));
        // The encoder's loss at quality 10 on this sharp moving pattern, with the stabiliser's black
        // borders: measured 38.2 to 47.8 dB, the unstabilised picture below 30.
        EXPECT_GE(psnr(*o, *want, [](int x, int r) { return std::make_pair(x, r); }), 35.0) << i;
        EXPECT_LT(psnr(*o, *s, [](int x, int r) { return std::make_pair(x, r); }), 30.0) << i;  // the effect shows
    }
}

// Closing the document's window during an export stops it and waits for it: no output, no
// temporary file, nothing left running.
TEST(Export, ClosingTheWindowStopsTheExport) {
    Export e(sourceMovie());
    writeText(e.output, "previous movie");
    bool closed = false;
    e.onEvent = [&] {
        if (!closed && e.c.renderProgress() > 20) {
            closed = true;
            e.doc.windowWillClose();
            EXPECT_FALSE(e.c.isRendering());
        }
    };
    EXPECT_EQ(e.run(), MCRenderSheetController::Stopped);
    EXPECT_TRUE(closed);
    EXPECT_EQ(readText(e.output), "previous movie");
    EXPECT_TRUE(noTemporaryFiles(e.output));
    EXPECT_FALSE(e.c.startRendering());  // detached from its document
}
