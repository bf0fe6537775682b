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

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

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

// Regular files are read whole, through links too, up to their bound.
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
                          Case{dir + "/plain.txt/inside", 10, "a folder on its path is a file"}}) {
        SCOPED_TRACE(c.path + " bound " + std::to_string(c.bound));
        QByteArray bytes;
        std::string why;
        EXPECT_EQ(plat::readLocalFile(c.path, c.bound, &bytes, &why), c.says.empty());
        EXPECT_EQ(why, c.says);
        if (c.says.empty()) {
            EXPECT_EQ(bytes.toStdString(), text);
        }
    }
    EXPECT_EQ(plat::localFileHead(dir + "/link.txt", 3).toStdString(), "xxx");
}

// The size the file system gives only sizes the first buffer: a file whose size reads 0 (files
// of the kernel) or less than it holds (a file that grew since) is read to its end, and refused
// whole once it holds one byte past the bound, wherever the buffer's growth meets the bound.
TEST(LocalFile, ReadsToTheEndWhateverSizeTheFileSystemGives) {
    const std::string dir = tarvix_test::scratchDir();
    // Over the first buffer of a file without a size (64 KB), so that the buffer grows to it.
    const size_t bound = 200'000;
    const std::string tooLarge = "it is too large (over " + plat::sizeInWords(bound) + ")";
    struct Content {
        const char* name;
        size_t bytes;
    };
    struct Hint {
        const char* name;
        std::function<size_t(size_t bytes)> size;
    };
    const Content contents[] = {{"below the bound", bound - 1}, {"at the bound", bound},
                                {"one past the bound", bound + 1}, {"far past the bound", 3 * bound}};
    const Hint hints[] = {{"size reads right", [](size_t bytes) { return bytes; }},
                          {"size reads 0", [](size_t) { return size_t(0); }},
                          {"size reads less (it grew)", [](size_t) { return size_t(1000); }}};
    for (const Content& content : contents) {
        std::string text(content.bytes, '\0');
        for (size_t k = 0; k < text.size(); ++k) text[k] = char('a' + k % 23);
        const std::string path = dir + "/" + std::to_string(content.bytes) + ".bin";
        writeText(path, text);
        for (const Hint& hint : hints) {
            SCOPED_TRACE(std::string(content.name) + ", " + hint.name);
            std::string why;
            const int fd = plat::openLocalFile(path, &why);
            ASSERT_GE(fd, 0) << why;
            QByteArray bytes("left as it was");
            const bool read = plat::readFileToEnd(fd, hint.size(content.bytes), bound, &bytes, &why);
            ::close(fd);
            if (content.bytes <= bound) {
                EXPECT_TRUE(read) << why;
                EXPECT_EQ(size_t(bytes.size()), content.bytes);
                EXPECT_TRUE(bytes.toStdString() == text) << "the content read differs";
            } else {
                EXPECT_FALSE(read) << "accepted " << bytes.size() << " bytes";
                EXPECT_EQ(why, tooLarge);
                EXPECT_EQ(bytes.toStdString(), "left as it was");
            }
        }
    }
}

// A large read's buffer is the size asked, zeroed and writable to its last byte, and one of 2 MB
// or more starts on a large page's boundary; mapping memory in leaves what it holds as it was.
TEST(LocalFile, LargeReadBuffersHoldWhatIsAskedAndMappingInKeepsMemory) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE)), huge = size_t(2) << 20;
    EXPECT_EQ(plat::largeReadBuffer(0), nullptr);
    for (size_t bytes : {size_t(1), page - 1, page, huge - 1, huge, huge + 1, 3 * huge + 123}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        auto buffer = plat::largeReadBuffer(bytes);
        ASSERT_NE(buffer, nullptr);
        uint8_t* p = buffer.get();
        EXPECT_TRUE(std::all_of(p, p + bytes, [](uint8_t b) { return b == 0; }));
        for (size_t k = 0; k < bytes; ++k) p[k] = uint8_t(k % 251);
        size_t wrong = 0;
        for (size_t k = 0; k < bytes; ++k) wrong += p[k] != uint8_t(k % 251);
        EXPECT_EQ(wrong, 0u);
        if (bytes >= huge) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % huge, 0u);
        }
    }
    // Memory of the heap, partly written: mapped in whole and at its ragged ends.
    std::vector<uint32_t> records(3 * page + 7);
    for (size_t k = 0; k < records.size(); k += 3) records[k] = uint32_t(k * 2654435761u);
    const std::vector<uint32_t> before = records;
    plat::mapInForWriting(records.data(), records.size() * sizeof(uint32_t));
    plat::mapInForWriting(reinterpret_cast<uint8_t*>(records.data()) + 5, page + 3);
    EXPECT_TRUE(records == before);
}

// The table of things that are no file never leads outside the scratch folder it is made in:
// every row's path, its links followed, stays there (the device is a node of our own, not one
// of the system's), and the maker refuses a place outside the tests' scratch area before
// touching anything there.
TEST(NotFiles, EveryRowStaysInsideItsScratchFolder) {
    tarvix_test::NotFileMaker maker;
    const fs::path dir = fs::canonical(tarvix_test::scratchDir());
    auto inside = [&](const fs::path& path) {
        const fs::path real = fs::weakly_canonical(path);
        const auto [end, at] = std::mismatch(dir.begin(), dir.end(), real.begin(), real.end());
        return end == dir.end() && at != real.end();
    };
    int row = 0;
    for (const NotAFile& what : tarvix_test::notFiles()) {
        SCOPED_TRACE(what.name);
        const fs::path path = dir / std::to_string(++row) / "thing.mov";
        if (!tarvix_test::makeNotAFile(maker, what, path.string())) continue;
        // Each step of each link, then where they end.
        fs::path step = path;
        for (int links = 0; fs::is_symlink(step); ++links) {
            ASSERT_LT(links, 8) << "a loop of links at " << path;
            fs::path target = fs::read_symlink(step);
            step = target.is_absolute() ? target : step.parent_path() / target;
            EXPECT_TRUE(inside(step)) << path << " links to " << step;
        }
        EXPECT_EQ(fs::is_symlink(path), what.link);
        EXPECT_TRUE(inside(path)) << path << " is " << fs::weakly_canonical(path);
        EXPECT_EQ(plat::kindOfThingAt(path.string()), std::string("a ") + what.says);
        if (std::string(what.says) == "device") {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_rdev, makedev(1, 3)) << "the null device's numbers, nothing that keeps or gives data";
        }
    }

    // Places outside the scratch area: beside it, and behind a link inside it that leads out.
    const fs::path outside = fs::path(tarvix_test::fixturesDir()) / ("outside-scratch." + std::to_string(::getpid()));
    fs::remove_all(outside);
    fs::create_directories(outside);
    writeText((outside / "kept").string(), "kept");
    fs::create_directory_symlink(outside, dir / "escape");
    for (const fs::path& place : {outside / "kept", dir / "escape" / "kept", fs::path("relative/kept")}) {
        SCOPED_TRACE(place.string());
        for (const NotAFile& what : tarvix_test::notFiles()) {
            std::string why;
            EXPECT_FALSE(maker.make(what, place.string(), &why)) << what.name;
            EXPECT_NE(why.find("outside the scratch area"), std::string::npos) << why;
        }
    }
    EXPECT_EQ(tarvix_test::readFile((outside / "kept").string()).size(), 4u) << "the maker touched a place outside";
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    fs::remove_all(outside);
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
        // The server ends every connection at once, so a reader that went there is refused
        // within moments; the waits only give a reader that hangs a message of its own.
        std::string why;
        bool opened = true;
        tarvix_test::blockingWait("a movie reader to refuse " + c.name, [&] { opened = bool(plat::Movie::open(c.name, &why)); });
        EXPECT_FALSE(opened);
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_NE(why.find(c.name), std::string::npos) << why;
        EXPECT_FALSE(server.reached()) << "the movie reader went on the network";
        tarvix_test::blockingWait("a sound reader to refuse " + c.name, [&] { opened = bool(plat::SoundExtraction::open(c.name, &why)); });
        EXPECT_FALSE(opened);
        EXPECT_FALSE(server.reached()) << "the sound reader went on the network";
    }
    EXPECT_EQ(maker.pipeOpenings(), 0) << "a movie reader opened the pipe a list names";

    // A file given as an address opens as the file it names.
    std::string why;
    auto opened = plat::Movie::open("file:" + movie(), &why);
    ASSERT_TRUE(opened) << why;
    EXPECT_EQ(opened->path(), movie());
    EXPECT_TRUE(plat::SoundExtraction::open("file:" + movie(), &why)) << why;
}
