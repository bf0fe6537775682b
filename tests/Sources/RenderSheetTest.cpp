#include "Sources/MCRenderSheetController.h"

#include "Ostrel/EXKeyFramedChannel.h"
#include "Ostrel/EXMovieBuilder2.h"
#include "Ostrel/EXTime.h"
#include "Sources/MCCompositionLibrary.h"
#include "Sources/MCDocument.h"
#include "Sources/MCRenderer.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieRetimer.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieStabilizer.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageContext.h"
#include "platform/Movie.h"
#include "platform/PixelBuffer.h"

#include "EffectTestSupport.h"
#include "SoundTestSupport.h"
#include "EventWait.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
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
        tarvix_test::waitFor(
            "the export to end", [&] { return !c.isRendering(); },
            [&] { return "exporting at " + std::to_string(c.renderProgress()) + " %, last message \"" + c.lastMessage().toStdString() + "\""; },
            tarvix_test::kStateWait, [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
                if (onEvent) onEvent();
            });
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

namespace {

// A clip of `frames` pictures lasting `period` s each (at `rate`) with a tone at `sampleRate`
// as long as the pictures to the millisecond (its decoder gives the last AAC packet's padding
// too), or lasting `soundSeconds` when that is given.
std::string clipWithSound(const char* name, const char* rate, double period, int frames, int sampleRate,
                          double soundSeconds = 0) {
    const double sound = soundSeconds > 0 ? soundSeconds : frames * period;
    return tarvix_test::ffmpegFixture(
        std::string("export-clip-") + name + ".mov",
        std::string("-f lavfi -i testsrc2=size=64x48:rate=") + rate +
            ":duration=" + std::to_string((frames - 0.5) * period) + " -f lavfi -i sine=frequency=440:sample_rate=" +
            std::to_string(sampleRate) + ":duration=" + std::to_string(sound) +
            " -ac 2 -c:v libx264 -pix_fmt yuv420p -g 10 -c:a aac -b:a 128k");
}

}  // namespace

// The sound ends where the pictures end, as the file states both (the sound's samples after the
// encoder's priming): in a plain export, whatever the source's sound runs past its pictures (an
// AAC packet's padding, or more sound than picture), to the sample; and through a ramp of the
// speed curve (half speed up to 0.5 s, double speed from 1.5 s on), where the last picture lasts
// from the map's end on as slowed as the end is and the sound's last part follows the same speed,
// not the mean of the whole curve: the 2 s movie and its 2 s tone then end at
// 1 + 1.25 + 0.23 + 0.02 = 2.5 s, to within a millisecond (an AAC packet of 1024 samples lasts
// 23 ms, as much as the sound ran over; the stretcher places the movie's end a fraction of a
// millisecond from where the map puts it).
TEST(Export, SoundEndsWithThePicture) {
    struct Case {
        const char* name;
        std::string movie;
        bool ramp;
        int timeScale;      // of the exported pictures
        double pictureEnd;  // seconds
        double tolerance;   // seconds; 0: one sample
    } cases[] = {
        {"23.976 fps, 44.1 kHz", clipWithSound("23976", "24000/1001", 1001 / 24000.0, 29, 44100), false, 24000,
         29 * 1001 / 24000.0, 0},
        {"29.97 fps, 48 kHz", clipWithSound("2997", "30000/1001", 1001 / 30000.0, 37, 48000), false, 30000,
         37 * 1001 / 30000.0, 0},
        {"59.94 fps, 48 kHz", clipWithSound("5994", "60000/1001", 1001 / 60000.0, 61, 48000), false, 60000,
         61 * 1001 / 60000.0, 0},
        {"25 fps, a second more sound", clipWithSound("25-long-sound", "25", 0.04, 25, 44100, 2.0), false, 12800, 1.0, 0},
        {"ramp", sourceMovie(), true, 600, 2.5, 0.001},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Export e(k.movie, QStringLiteral("sound-end-%1.mov").arg(int(&k - cases)));
        if (k.ramp) {
            e.doc.setUsesRetiming(true);
            e.doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(-1, sec(0.5));
            e.doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(1, sec(1.5));
        }
        ASSERT_EQ(e.run(), MCRenderSheetController::Finished) << e.c.lastMessage().toStdString();
        const std::string out = e.output.toStdString();
        std::vector<Packet> packets = videoPackets(out);
        ASSERT_FALSE(packets.empty());
        int num = 0, den = 0;
        const std::string timeBase = probe(out, "-select_streams v:0 -show_entries stream=time_base");
        ASSERT_EQ(std::sscanf(timeBase.c_str(), "time_base=%d/%d", &num, &den), 2) << timeBase;
        EXPECT_EQ(num, 1);
        EXPECT_EQ(den, k.timeScale);
        const double pictureEnd = double(packets.back().pts + packets.back().duration) * num / den;
        EXPECT_NEAR(pictureEnd, k.pictureEnd, 1e-9);
        double start = -1;
        long long durationTicks = -1;
        int rate = 0;
        const std::string sound =
            probe(out, "-select_streams a:0 -show_entries stream=sample_rate,start_time,duration_ts");
        ASSERT_EQ(std::sscanf(sound.c_str(), "sample_rate=%d\nstart_time=%lf\nduration_ts=%lld", &rate, &start,
                              &durationTicks),
                  3)
            << sound;
        const double soundEnd = start + double(durationTicks) / rate;
        EXPECT_NEAR(soundEnd, pictureEnd, k.tolerance > 0 ? k.tolerance : 1.0 / rate) << sound;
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

// The files an export failure says it keeps: the names quoted after "kept in".
QStringList namedTemporaryFiles(const QString& message) {
    static const QRegularExpression quoted(QStringLiteral("\u201c([^\u201d]*)\u201d"));
    const qsizetype kept = message.indexOf(QStringLiteral("kept in"));
    QStringList names;
    if (kept < 0) return names;
    for (auto it = quoted.globalMatch(message, kept); it.hasNext();) names << it.next().captured(1);
    return names;
}

// The temporary files that exist beside the output.
QStringList keptTemporaryFiles(const QString& output) {
    QStringList kept;
    for (const QString& path : {output + "-temp", output + "-temp-sound"})
        if (QFileInfo(path).isFile()) kept << path;
    return kept;
}

// A failed export's alert names the destination at most once (quoted as the other files are),
// and of the temporary files it keeps, says what they hold and that they may go.
void expectSaysWhatIsKept(const QString& alert, const QString& output) {
    EXPECT_LE(alert.count("\u201c" + output + "\u201d"), 1) << alert.toStdString();
    EXPECT_EQ(alert.count(output + "\""), 0) << "a file named again in the writer's words: " << alert.toStdString();
    if (keptTemporaryFiles(output).isEmpty()) return;
    EXPECT_TRUE(alert.contains("already made are kept in") || alert.contains("already made is kept in")) << alert.toStdString();
    EXPECT_TRUE(alert.contains("remove them yourself once") || alert.contains("remove it yourself once")) << alert.toStdString();
    if (keptTemporaryFiles(output).size() == 2) {
        EXPECT_TRUE(alert.contains("The pictures already made are kept in \u201c" + output + "-temp\u201d and the sound in \u201c" +
                                   output + "-temp-sound\u201d"))
            << alert.toStdString();
    }
}

// A flatten that cannot write the output keeps the finished temporary files, the pictures and
// the sound written beside them, and names every one that is kept, and only those.
TEST(Export, FailedFlattenKeepsTheTemporaryMovie) {
    struct Case {
        const char* name;
        std::string movie;
        bool sound;  // the sound goes into a file of its own beside the pictures
    };
    const Case cases[] = {{"silent", silentMovie(), false}, {"with sound", sourceMovie(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Export e(c.movie);
        e.c.setPartialRendering(1);
        e.c.setStopTime(0.2f);
        // The flatten writes ".tmp-<pid>-<name>" beside the output: a folder there stops it.
        const QString blocker = QDir(QFileInfo(e.output).absolutePath())
                                    .filePath(QStringLiteral(".tmp-%1-out.mov").arg(::getpid()));
        ASSERT_TRUE(QDir().mkpath(blocker));
        EXPECT_EQ(e.run(), MCRenderSheetController::Failed);
        QDir(blocker).removeRecursively();
        ASSERT_EQ(e.alerts.size(), 1);
        EXPECT_FALSE(QFile::exists(e.output));
        EXPECT_EQ(videoPackets((e.output + "-temp").toStdString()).size(), 6u);
        EXPECT_EQ(QFileInfo(e.output + "-temp-sound").isFile(), c.sound);
        EXPECT_EQ(namedTemporaryFiles(e.alerts[0]), keptTemporaryFiles(e.output)) << e.alerts[0].toStdString();
        expectSaysWhatIsKept(e.alerts[0], e.output);
        QFile::remove(e.output + "-temp");
        QFile::remove(e.output + "-temp-sound");
    }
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
    ASSERT_TRUE(tarvix_test::waitForEvents("the analysis to finish", [&] { return analysed; },
                                           [&] { return "the analysis at " + std::to_string(e.doc.progress()); }));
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
    const auto same = [](int x, int r) { return std::make_pair(x, r); };
    // Frame i's picture stabilised with the correction of time t.
    const auto stabilised = [&](const std::shared_ptr<plat::PixelBuffer>& picture, EXTimeValue t) {
        plat::FilterImage image = e.doc.stabilizer()->stabilizedImageFromImage(plat::FilterImage::fromPixelBuffer(picture), t);
        auto made = plat::PixelBuffer::create(160, 120);
        EXPECT_TRUE(context.render(image, plat::Rect{0, 0, 160, 120}, made->baseAddress(), made->bytesPerRow(),
                                   plat::FilterPixelFormat::ARGB8));
        return made;
    };
    // What the picture must show: its own frame's stabilised picture, to within the encoder's
    // loss at quality 10 on this sharp moving pattern with the stabiliser's black borders
    // (measured 38.2 to 47.8 dB: the pass mark leaves 3 dB for another encoder build), and
    // closer to it than to the picture stabilised with the next frame's correction, the
    // nearest wrong answer (measured 1.2 to 3.7 dB further off: it must be further off at all).
    constexpr double kPassMark = 35.0, kCloserThanTheNeighbour = 0.0;
    int moved = 0;
    for (size_t i : {size_t(3), size_t(12), size_t(20)}) {
        auto s = source->frameAtIndex(i), o = exported->frameAtIndex(i);
        ASSERT_TRUE(s && o);
        const auto at = [&](size_t k) { return ex_time_value_make(source->timeScale(), source->frameTimes()[k]); };
        const double right = psnr(*o, *stabilised(s, at(i)), same);
        const double neighbours = psnr(*o, *stabilised(s, at(i + 1)), same);
        EXPECT_GE(right, kPassMark) << i;
        EXPECT_GT(right - neighbours, kCloserThanTheNeighbour) << i;
        if (psnr(*o, *s, same) < 30) ++moved;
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
        // Temporary files are removed, or kept (when the disk filled while the finished
        // export was joined into the output) and each named: every file kept and only those.
        EXPECT_EQ(namedTemporaryFiles(e.alerts[0]), keptTemporaryFiles(e.output)) << e.alerts[0].toStdString();
        expectSaysWhatIsKept(e.alerts[0], e.output);
        if (const char* kept = std::getenv("TARVIX_EXPECT_KEPT")) {
            EXPECT_EQ(keptTemporaryFiles(e.output).size(), size_t(std::atoi(kept))) << e.alerts[0].toStdString();
        }
        return;
    }
    std::string found;
    if (::geteuid() != 0 || tarvix_test::run("command -v unshare", &found) != 0)
        GTEST_SKIP() << "needs root and unshare to mount a small tmpfs";
    sourceMovie();  // generated outside the small file system
    const std::string dir = tarvix_test::scratchDir() + "/tmpfs";
    fs::create_directories(dir);
    const std::string self = tarvix_test::thisProgram();
    ASSERT_FALSE(self.empty());
    // The sizes of a finished export's temporary files, kept by a flatten that cannot write.
    uintmax_t finished = 0;
    {
        Export e(sourceMovie(), QStringLiteral("measure.mov"));
        const QString blocker = QDir(QFileInfo(e.output).absolutePath()).filePath(QStringLiteral(".tmp-%1-measure.mov").arg(::getpid()));
        ASSERT_TRUE(QDir().mkpath(blocker));
        EXPECT_EQ(e.run(), MCRenderSheetController::Failed);
        QDir(blocker).removeRecursively();
        for (const QString& path : keptTemporaryFiles(e.output)) {
            finished += fs::file_size(path.toStdString());
            QFile::remove(path);
        }
        ASSERT_GT(finished, 0u);
    }
    // 16 KB fill up while the pictures are written, 64 KB while the sound is; with room for the
    // finished pictures and sound and half their copy, while they are joined into the output
    // (the previous movie and the three files each take whole pages: three more).
    struct Size {
        std::string size;
        int kept;  // temporary files kept
    };
    const uintmax_t joining = (finished + finished / 2 + 3 * 4096 + 4095) / 4096 * 4;
    for (const Size& s : {Size{"16k", 0}, Size{"64k", 0}, Size{std::to_string(joining) + "k", 2}}) {
        std::string output;
        int status = tarvix_test::run("unshare -m sh -c \"mount -t tmpfs -o size=" + s.size + " none '" + dir +
                                          "' && TARVIX_TMPFS_DIR='" + dir + "' TARVIX_EXPECT_KEPT=" + std::to_string(s.kept) +
                                          " '" + self + "' --gtest_filter=Export.FullFileSystem\"",
                                      &output, true);
        EXPECT_EQ(status, 0) << s.size << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << s.size << output;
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

namespace {

bool sameTime(EXTimeValue a, EXTimeValue b) { return ex_time_value_compare(a, b) == 0; }

std::string evenRate(const char* name, const char* rate) {
    return tarvix_test::ffmpegFixture(std::string("export-rate-") + name + ".mov",
                                      std::string("-f lavfi -i testsrc2=size=64x48:rate=") + rate +
                                          " -t 1 -c:v libx264 -pix_fmt yuv420p -g 10");
}

// 41 frames at 26.78 frames per second on average, lasting 80 and 120 units of 1/2678 s in turn.
std::string variableRate() {
    return tarvix_test::ffmpegFixture(
        "export-rate-2678-variable.mov",
        "-f lavfi -i testsrc2=size=64x48:rate=2678/100 -frames:v 41 -vf 'settb=1/2678,setpts=N*100-mod(N\\,2)*20' "
        "-fps_mode passthrough -enc_time_base 1/2678 -bf 0 -c:v libx264 -pix_fmt yuv420p -video_track_timescale 2678");
}

}  // namespace

// A retimed export at the movie's own rate has exactly that rate (the mean one of a variable
// rate), a chosen rate gives exactly the chosen one, and the export counts in a time base that
// holds the frame duration: every frame lasts one frame duration, the last up to the end of the
// slowed movie, and the frames cover the whole output (the whole movie at half speed here).
// The output ends on the tick nearest to twice the movie's end, so an output of whole frames
// ends with a whole last frame and the file's mean rate is the frame rate.
TEST(Export, RetimedAtTheMoviesOwnRate) {
    struct Case {
        const char* name;
        std::string movie;
        float chosen;  // 0: the movie's own
        int32_t scale;
        int64_t duration;  // of each frame, in 1/scale s
        const char* rate;  // what that is
    } cases[] = {
        {"23.976", evenRate("23976", "24000/1001"), 0, 24000, 1001, "24000/1001"},
        {"25", evenRate("25", "25"), 0, 600, 24, "25/1"},
        {"26.78 mean of a variable rate", variableRate(), 0, 803400, 30000, "1339/50"},
        {"29.97", evenRate("2997", "30000/1001"), 0, 30000, 1001, "30000/1001"},
        {"59.94", evenRate("5994", "60000/1001"), 0, 60000, 1001, "60000/1001"},
        {"29.97 movie, 23.976 chosen", evenRate("2997", "30000/1001"), 23.976f, 24000, 1001, "24000/1001"},
        {"25 movie, 26.78 chosen", evenRate("25", "25"), 26.78f, 803400, 30000, "1339/50"},
        // Twice 20 frames of 1001/30000 s are 800.8 ticks of 1/600 s: the output ends on tick 801.
        {"20 frames of 29.97, 25 chosen", tarvix_test::ffmpegFixture("export-rate-2997-20.mov",
                                                                    "-f lavfi -i testsrc2=size=64x48:rate=30000/1001 -frames:v 20 -c:v libx264 -pix_fmt yuv420p -g 10"),
         25, 600, 24, "25/1"},
        {"2997/125 in an AVI", tarvix_test::ffmpegFixture("export-rate-2997-125.avi",
                                                         "-f lavfi -i testsrc2=size=64x48:rate=2997/125 -t 1 -c:v mpeg4 -f avi"),
         0, 599400, 25000, "2997/125"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Export e(k.movie, QStringLiteral("rate-%1.mov").arg(int(&k - cases)));
        e.doc.setUsesRetiming(true);
        e.doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(-1, sec(0));
        if (k.chosen > 0) e.doc.retimer()->setFrameRate(k.chosen);
        ASSERT_EQ(e.run(), MCRenderSheetController::Finished) << e.c.lastMessage().toStdString();
        const std::string out = e.output.toStdString();
        EXPECT_EQ(probe(out, "-select_streams v:0 -show_entries stream=time_base"),
                  "time_base=1/" + std::to_string(k.scale) + "\n");
        auto source = plat::Movie::open(k.movie);
        ASSERT_TRUE(source);
        // The output lasts twice the movie: its end to the nearest tick of the output.
        const __int128 twice = __int128(2) * source->duration() * k.scale;
        const int64_t endTicks = int64_t((2 * twice + source->timeScale()) / (2 * __int128(source->timeScale())));
        const double end = double(endTicks) / k.scale;
        const int64_t frames = (endTicks + k.duration - 1) / k.duration;
        // The mean rate ffprobe finds: the frames over the output (a short last frame lifts it
        // above the frame rate of the others, e.g. 54 frames of 26.78 fps over 2 s).
        const std::string average = probe(out, "-select_streams v:0 -show_entries stream=avg_frame_rate");
        long num = 0, den = 0;
        ASSERT_EQ(std::sscanf(average.c_str(), "avg_frame_rate=%ld/%ld", &num, &den), 2) << average;
        EXPECT_NEAR(double(num) / double(den), double(frames) / end, 0.002 * frames / end) << average << " for " << k.rate;
        std::vector<Packet> packets = videoPackets(out);
        ASSERT_EQ(int64_t(packets.size()), frames);
        for (size_t i = 0; i + 1 < packets.size(); ++i) {
            EXPECT_EQ(packets[i].pts, int64_t(i) * k.duration) << i;
            EXPECT_EQ(packets[i].duration, k.duration) << i;
        }
        const Packet& last = packets.back();
        EXPECT_EQ(last.pts, (frames - 1) * k.duration);
        EXPECT_EQ(last.duration, endTicks - (frames - 1) * k.duration);
        if (endTicks % k.duration == 0) {
            EXPECT_EQ(last.duration, k.duration);
            EXPECT_EQ(average, std::string("avg_frame_rate=") + k.rate + "\n");
        }
        EXPECT_EQ(probe(out, "-select_streams v:0 -show_entries stream=duration_ts"),
                  "duration_ts=" + std::to_string(endTicks) + "\n");
    }
}

namespace {

// A picture that shows its own source time: frame n of this 8 s, 25 fps movie lights the n-th
// slot of 6 columns, so that a dissolve of frames n and n + 1 lights both in its proportions.
constexpr int kSlot = 6, kSlots = 200;
std::string barMovie() {
    return tarvix_test::ffmpegFixture(
        "export-bar.mov", "-f lavfi -i color=black:size=1200x16:rate=25 -frames:v 200 "
                          "-vf \"format=yuv444p,geq=lum='if(eq(floor(X/6)\\,N)\\,235\\,16)':cb=128:cr=128\" "
                          "-c:v libx264 -qp 0 -pix_fmt yuv444p");
}

// The source position the picture shows, in frames (the slots' centre of light), and whether it
// is one whole frame: the brightest slot nearly full and no other lit.
struct Shown {
    double position = -1;
    int whole = -1;  // the frame, when whole
};
Shown shownSource(const plat::PixelBuffer& picture) {
    std::vector<double> light(kSlots, 0);
    double sum = 0, moment = 0;
    int brightest = 0;
    for (int j = 0; j < kSlots; ++j) {
        double s = 0;
        for (int r = 4; r < 12; ++r)
            for (int x = j * kSlot + 1; x < j * kSlot + kSlot - 1; ++x) s += luma(picture.row(r) + 4 * x);
        light[size_t(j)] = s / (8.0 * (kSlot - 2) * 255.0);
        if (light[size_t(j)] > light[size_t(brightest)]) brightest = j;
        if (light[size_t(j)] < 0.03) continue;
        sum += light[size_t(j)];
        moment += j * light[size_t(j)];
    }
    Shown shown;
    if (sum > 0) shown.position = moment / sum;
    if (light[size_t(brightest)] > 0.9 && sum - light[size_t(brightest)] < 0.05) shown.whole = brightest;
    return shown;
}

}  // namespace

// Through a ramp from half to double speed (log2 speed -1 at 1 s to +1 at 7 s, linear between),
// wherever the time map's speed is below 1 every exported picture is the in-between of its own
// source time, and no source frame shows twice: the pictures follow the map that places them,
// not the curve's value (still at 1 or above from 4 s on, while the map's speed is 0.8).
TEST(Export, RampShowsTheMapsInBetweens) {
    Export e(barMovie());
    e.doc.setUsesRetiming(true);
    e.doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(-1, sec(1));
    e.doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(1, sec(7));
    EXMovieBuilder2::setCompressionDialog([](const std::string&) {
        return std::optional<std::string>("codec = h264\nquality = 10\n");
    });
    e.c.requestImageCodec();
    EXMovieBuilder2::setCompressionDialog({});
    ASSERT_EQ(e.run(), MCRenderSheetController::Finished) << e.c.lastMessage().toStdString();

    auto exported = plat::Movie::open(e.output.toStdString());
    ASSERT_TRUE(exported);
    const double period = 0.04;  // the movie's own rate
    auto inputAt = [&](double output) {
        return ex_time_value_to_seconds(e.doc.inputTimeForOutputTime(ex_time_value_from_seconds(10000, output)));
    };
    std::set<int> wholeFrames;
    int slowed = 0, onRamp = 0;
    for (size_t k = 0; k < exported->frameCount(); ++k) {
        const double t = double(k) * period;
        // The map's speed, from the map itself: input time per output time around t (to within
        // half a percent, the map's times being counted in 1/10000 s).
        const double speed = (inputAt(t + 0.02) - inputAt(t - 0.02)) / 0.04;
        if (!(speed < 0.98) || t < 0.02) continue;
        ++slowed;
        const double input = inputAt(t);
        if (input > 4.0) ++onRamp;  // where the curve's value is at or above 0
        auto picture = exported->frameAtIndex(k);
        ASSERT_TRUE(picture);
        const Shown shown = shownSource(*picture);
        EXPECT_NEAR(shown.position, input * 25, 0.15) << "output " << t << " s, speed " << speed;
        if (shown.whole >= 0) {
            EXPECT_TRUE(wholeFrames.insert(shown.whole).second) << "frame " << shown.whole << " twice";
        }
    }
    EXPECT_GT(slowed, 100);
    EXPECT_GT(onRamp, 20);
}

// The export composes each frame of its own output time without moving the document: the
// user's time, the frame source's frame, the effect selection and the scene stay as they were
// whether the export finishes, is stopped or fails, and nothing the windows follow is announced
// while it runs.
TEST(Export, LeavesTheDocumentAsTheUserLeftIt) {
    effect_test::setUp();
    effect_test::writeUserComposition("ExportKeepsTime", R"(/*{ "INPUTS": [{"NAME": "inputFrame", "TYPE": "image"}], "BLEND": "replace" }*/
void main() { gl_FragColor = IMG_THIS_PIXEL(inputFrame) * 0.5; }
)");
    MCCompositionLibrary::sharedCompositionLibrary().reloadCompositions();
    for (const char* ending : {"finished", "stopped", "failed"}) {
        SCOPED_TRACE(ending);
        const std::string how = ending;
        Export e(sourceMovie(), QString::fromLatin1(ending) + "-keeps.mov");
        e.doc.setUsesRetiming(true);
        e.doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(-1, sec(1));
        ASSERT_TRUE(e.doc.createCompositionWithTypeName("ExportKeepsTime"));
        e.doc.setOutputTime(ex_time_value_make(600, 701));  // between two source frames
        const EXTimeValue user = e.doc.outputTime(), input = e.doc.inputTime();
        const EXTimeValue frame = e.doc.movieParser()->currentTime();
        const std::vector<int> selection = e.doc.selectedCompositionIndexes();
        ASSERT_EQ(selection.size(), 1u);
        const auto scene = e.doc.currentSceneSegment();
        int announced = 0;
        for (auto signal : {&MCDocument::outputTimeChanged, &MCDocument::timeStringsChanged,
                            &MCDocument::currentSceneSegmentChanged, &MCDocument::selectedCompositionIndexesChanged})
            QObject::connect(&e.doc, signal, [&] { ++announced; });
        bool stopped = false;
        if (how == "stopped")
            e.onEvent = [&] {
                if (!stopped && e.c.renderProgress() > 30) {
                    stopped = true;
                    e.c.stopRendering();
                }
            };
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (how == "failed") {
            struct rlimit small = saved;
            small.rlim_cur = 8000;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        const MCRenderSheetController::Outcome outcome = e.run();
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(outcome, how == "finished"  ? MCRenderSheetController::Finished
                           : how == "stopped" ? MCRenderSheetController::Stopped
                                              : MCRenderSheetController::Failed);
        EXPECT_EQ(announced, 0);
        EXPECT_TRUE(sameTime(e.doc.outputTime(), user));
        EXPECT_TRUE(sameTime(e.doc.inputTime(), input));
        EXPECT_TRUE(sameTime(e.doc.movieParser()->currentTime(), frame))
            << ex_time_value_to_seconds(e.doc.movieParser()->currentTime()) << " s instead of "
            << ex_time_value_to_seconds(frame);
        EXPECT_EQ(e.doc.selectedCompositionIndexes(), selection);
        EXPECT_EQ(e.doc.currentSceneSegment(), scene);
    }
    effect_test::clearUserCompositions();
}

// A frame that cannot be decoded at all (nothing before it either) stops the export with its
// time named: the picture the document shows stands in for no frame of the output.
TEST(Export, AFrameThatCannotBeDecodedIsNamedNotReplacedByTheShownPicture) {
    const std::string damaged = tarvix_test::damagedCopy(
        tarvix_test::ffmpegFixture("export-png-ramp.mov",
                                   "-f lavfi -i \"nullsrc=s=48x32:r=25,format=gray,geq=lum='20+20*N'\" -frames:v 10 "
                                   "-c:v png -pix_fmt rgb24"),
        {0});
    Export e(damaged, "undecodable.mov");
    e.doc.setOutputTime(ex_time_value_make(600, 144));  // frame 6, shown
    ASSERT_TRUE(e.doc.fastRetimedImage());
    EXPECT_EQ(e.run(), MCRenderSheetController::Failed);
    ASSERT_EQ(e.alerts.size(), 1);
    EXPECT_TRUE(e.alerts.last().contains("0.000 s")) << e.alerts.last().toStdString();
    EXPECT_FALSE(QFile::exists(e.output));
    EXPECT_TRUE(noTemporaryFiles(e.output));
}
