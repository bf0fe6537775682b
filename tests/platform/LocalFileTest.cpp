// Reading what a path names: only regular files are read, never in a way that waits, and never
// past a bound; movies are files of this computer only.
#include "platform/Bundle.h"
#include "platform/CompositionRenderer.h"
#include "platform/Image.h"
#include "platform/LocalFile.h"
#include "platform/Movie.h"
#include "platform/Sound.h"
#include "platform/UserDefaults.h"
#include "platform/WritableMovie.h"

#include "NotFiles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using tarvix_test::NotAFile;

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string movie() {
    return tarvix_test::ffmpegFixture("localfile_320x240.mov",
                                      "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                                      "-frames:v 10 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
}

// Each reader of the platform given a path: the message it gives, "" when it read the file.
struct Reader {
    const char* name;
    std::function<std::string(const std::string& path)> read;
};

const std::vector<Reader>& readers() {
    static const std::vector<Reader> list = {
        {"a whole file", [](const std::string& path) {
             std::string why;
             QByteArray bytes;
             return plat::readLocalFile(path, 1 << 20, &bytes, &why) ? std::string() : why;
         }},
        {"a picture", [](const std::string& path) {
             std::string why;
             return plat::imageFromLocalFile(path, &why).isNull() ? why : std::string();
         }},
        {"a composition", [](const std::string& path) {
             std::string why;
             return plat::CompositionDescription::read(path, &why) ? std::string() : why;
         }},
        {"a movie", [](const std::string& path) {
             std::string why;
             return plat::Movie::open(path, &why) ? std::string() : why;
         }},
        {"a movie named as a file: address", [](const std::string& path) {
             std::string why;
             return plat::Movie::open("file:" + path, &why) ? std::string() : why;
         }},
        {"the sound of a movie", [](const std::string& path) {
             std::string why;
             return plat::SoundExtraction::open(path, &why) ? std::string() : why;
         }},
        {"a movie written in its place", [](const std::string& path) {
             std::string why;
             return plat::WritableMovie::create(path, &why) ? std::string() : why;
         }},
        {"settings", [](const std::string& path) {
             return plat::UserDefaults(QString::fromStdString(path)).problem().toStdString();
         }},
    };
    return list;
}

}  // namespace

// Every reader refuses at once what is no regular file, and says what it is: a named pipe that
// nobody writes to (opening it would wait for good), a socket, a zero device (reading it never
// ends), a folder, and a link to each.
TEST(LocalFile, EveryReaderRefusesWhatIsNoFileAndSaysWhatItIs) {
    tarvix_test::NotFileMaker maker;
    const std::string dir = tarvix_test::scratchDir() + "/not-files";
    int row = 0;
    for (const NotAFile& what : tarvix_test::notFiles()) {
        ++row;
        for (const Reader& reader : readers()) {
            SCOPED_TRACE(std::string(what.name) + " read as " + reader.name);
            const std::string path = dir + "/" + std::to_string(row) + "/thing.mov";
            if (!tarvix_test::makeNotAFile(maker, what, path)) continue;
            const std::string said = reader.read(path);
            EXPECT_NE(said.find(std::string(what.says) + ","), std::string::npos) << said;
            EXPECT_EQ(maker.pipeOpenings(), 0) << "a reader opened the pipe";
        }
        const std::string path = dir + "/" + std::to_string(row) + "/thing.mov";
        if (!tarvix_test::makeNotAFile(maker, what, path)) continue;
        EXPECT_EQ(plat::kindOfThingAt(path), std::string("a ") + what.says);
        EXPECT_TRUE(plat::localFileHead(path, 16).isEmpty());
        // A bundle's resources are read as any file.
        EXPECT_FALSE(plat::Bundle::bundleWithPath(dir + "/" + std::to_string(row))->contentsOfResource("thing", "mov"));
    }
}

// Regular files are read whole, through links too, up to their bound; files of the kernel,
// whose size reads 0, are read to their end.
TEST(LocalFile, ReadsRegularFilesWholeUpToTheirBound) {
    const std::string dir = tarvix_test::scratchDir();
    const std::string text(5000, 'x');
    writeText(dir + "/plain.txt", text);
    fs::remove(dir + "/link.txt");
    fs::create_symlink(dir + "/plain.txt", dir + "/link.txt");
    struct Case {
        std::string path;
        size_t bound;
        std::string says;  // "" when it is read
    };
    for (const Case& c : {Case{dir + "/plain.txt", 5000, ""}, Case{dir + "/link.txt", 1 << 20, ""},
                          Case{dir + "/plain.txt", 4999, "it is too large (over 5 KB)"},
                          Case{dir + "/none.txt", 10, "it does not exist"},
                          Case{dir + "/plain.txt/inside", 10, "a folder on its path is a file"},
                          Case{"/proc/self/cmdline", 1 << 20, ""}}) {
        SCOPED_TRACE(c.path + " bound " + std::to_string(c.bound));
        QByteArray bytes;
        std::string why;
        EXPECT_EQ(plat::readLocalFile(c.path, c.bound, &bytes, &why), c.says.empty());
        EXPECT_EQ(why, c.says);
        if (!c.says.empty()) continue;
        if (c.path == "/proc/self/cmdline") {
            EXPECT_NE(bytes.indexOf("platform_tests"), -1);
        } else {
            EXPECT_EQ(bytes.toStdString(), text);
        }
    }
    EXPECT_EQ(plat::localFileHead(dir + "/link.txt", 3).toStdString(), "xxx");
}

// A movie is a file of this computer: "file:" before its path is taken off, and no other
// address reaches FFmpeg, neither on its own nor named by a file that FFmpeg reads (a list of
// files to join).
TEST(LocalFile, MoviesAreFilesOfThisComputerOnly) {
    const tarvix_test::UnreachedServer server;
    const std::string dir = tarvix_test::scratchDir();
    tarvix_test::NotFileMaker maker;
    ASSERT_TRUE(maker.make(tarvix_test::notFiles()[0], dir + "/pipe.mov"));
    writeText(dir + "/joined.mov", "ffconcat version 1.0\nfile pipe.mov\n");
    writeText(dir + "/remote.m3u8",
              "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + server.address("http", "/x.ts") + "\n#EXT-X-ENDLIST\n");

    struct Case {
        std::string name, says;
    };
    for (const Case& c : {Case{server.address("http", "/x.mov"), "not a file on this computer"},
                          Case{server.address("tcp"), "not a file on this computer"},
                          Case{"pipe:0", "not a file on this computer"},
                          Case{"file:" + dir + "/pipe.mov", "named pipe, not a file"},
                          Case{dir + "/joined.mov", "Could not open movie"},
                          Case{dir + "/remote.m3u8", "Could not open movie"}}) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(plat::Movie::open(c.name, &why));
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_NE(why.find(c.name), std::string::npos) << why;
        EXPECT_FALSE(plat::SoundExtraction::open(c.name, &why));
    }
    EXPECT_EQ(maker.pipeOpenings(), 0) << "a movie reader opened the pipe a list names";
    EXPECT_FALSE(server.reached()) << "a movie reader went on the network";

    // A file given as an address opens as the file it names.
    std::string why;
    auto opened = plat::Movie::open("file:" + movie(), &why);
    ASSERT_TRUE(opened) << why;
    EXPECT_EQ(opened->path(), movie());
    EXPECT_TRUE(plat::SoundExtraction::open("file:" + movie(), &why)) << why;
}
