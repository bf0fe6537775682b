// The application as a user starts it: its settings, its effects and the files named on its
// command line may be things that are no files.
#include "Sources/MCDocument.h"
#include "platform/KeyedArchive.h"
#include "platform/UserDefaults.h"

#include "NotFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#ifdef TARVIX_BINARY

namespace {

namespace fs = std::filesystem;

// In a child about to start the application: an offscreen display, and every folder it looks
// at for the user (home, settings, data, temporary files) inside `home`.
void childEnvironmentIn(const std::string& home) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home + "/nothing").c_str(), 1);
    ::setenv("TMPDIR", (home + "/tmp").c_str(), 1);
}

std::string movie() {
    return tarvix_test::ffmpegFixture("app_320x240_25.mov",
                                      "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 25 -c:v libx264 -pix_fmt yuv420p");
}

void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A run of the application with its own folders under `home` (settings in home/config), the
// files of `arguments` to open: started, `whileUp` run once its windows are up, ended with
// `ending` (SIGTERM: it quits; SIGKILL: as a crash), waited for without blocking (killed past
// the limit, which fails the test).
struct AppRun {
    bool ended = false;
    int status = 0;
    std::string log;
};

AppRun runApplication(const std::string& home, const std::vector<std::string>& arguments,
                      const std::function<void()>& whileUp, int ending = SIGTERM) {
    AppRun run;
    const std::string log = home + "/tarvix.log";
    fs::create_directories(home + "/tmp");
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        childEnvironmentIn(home);
        if (!std::freopen(log.c_str(), "w", stderr)) _exit(126);
        std::vector<char*> argv = {const_cast<char*>(TARVIX_BINARY)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(TARVIX_BINARY, argv.data());
        _exit(127);
    }
    auto said = [&] {
        const auto bytes = tarvix_test::readFile(log);
        run.log.assign(bytes.begin(), bytes.end());
        return run.log;
    };
    const bool started = tarvix_test::waitFor(
        "the application to come up", [&] { return said().find("documents open:") != std::string::npos; },
        [&] { return "it said:\n" + run.log; }, tarvix_test::kStateWait,
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    try {
        if (started) whileUp();
    } catch (...) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.status, 0);
        throw;
    }
    ::kill(pid, ending);
    run.ended = tarvix_test::waitFor(
        "the application to end on its signal", [&] { return ::waitpid(pid, &run.status, WNOHANG) == pid; },
        [&] { return "it still runs; it said:\n" + said(); }, tarvix_test::kStateWait,
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    if (!run.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.status, 0);
    }
    said();
    run.ended = run.ended && started;
    return run;
}

}  // namespace

// The settings the application changes while it runs (here the recent documents, noted when a
// document opens) are written shortly after, while it runs: a new process reads them, with the
// values the file held before, whether the application then quits or is killed.  Whatever is
// put at the settings file while the application runs, it quits all the same and leaves that
// thing as it is; a settings file far over the bound at the start is refused at once, said and
// left as it is.  Nothing of the settings stays in the temporary folder or beside the settings.
TEST(Application, KeepsItsSettingsAsTheyChangeOnlyOverAFile) {
    const std::string base = tarvix_test::scratchDir();
    const std::string document = base + "/recent.magnet";
    {
        MCDocument made;
        ASSERT_TRUE(made.setMovieWithFilename(QString::fromStdString(movie())));
        QString error;
        ASSERT_TRUE(made.saveDocumentAs(QString::fromStdString(document), true, &error)) << error.toStdString();
    }
    const QStringList recent{QString::fromStdString(document)};
    auto holdsTheRecentDocument = [&](const std::string& ini) {
        return plat::UserDefaults(QString::fromStdString(ini)).value("recentDocuments").toStringList() == recent;
    };
    tarvix_test::NotFileMaker maker;
    struct Row {
        std::string name;
        // Put at the settings file once the change is written (false: the row is skipped); none
        // for the file left as it is.
        std::function<bool(const std::string& ini)> put;
        std::string says;  // in the log; "" for none
        bool overBound = false;  // the file is made too large at the start
        int ending = SIGTERM;
    };
    std::vector<Row> rows = {{"a settings file", {}, ""},
                             {"a settings file, the application killed", {}, "", false, SIGKILL},
                             {"a settings file over the bound at the start", {}, "cannot be read: it is too large", true}};
    for (const tarvix_test::NotAFile& what : tarvix_test::notFiles())
        rows.push_back({std::string(what.name) + " put at the settings file while the application runs",
                        [&maker, what](const std::string& ini) { return tarvix_test::makeNotAFile(maker, what, ini); }, ""});
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string home = base + "/home-" + std::to_string(++n), ini = home + "/config/Tarvix/Tarvix.ini";
        writeText(ini, "[General]\nearlier=from before\n");
        if (row.overBound) fs::resize_file(ini, qint64(2) << 30);  // sparse: 2 GB that cost no disk
        std::string before = tarvix_test::fingerprint(ini);
        bool made = true;
        const AppRun run = runApplication(
            home, {document},
            [&] {
                if (row.overBound) return;
                // Written while it runs, as a new process reads it.
                ASSERT_TRUE(tarvix_test::waitFor("the recent document in the settings file",
                                                 [&] { return holdsTheRecentDocument(ini); }));
                if (row.put) made = row.put(ini);
                before = tarvix_test::fingerprint(ini);
            },
            row.ending);
        if (::testing::Test::HasFatalFailure()) return;  // the change never came to the file
        if (!made) continue;
        ASSERT_TRUE(run.ended);
        if (row.ending == SIGKILL)
            EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << "status " << run.status;
        else
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status << "\n" << run.log;
        EXPECT_NE(run.log.find("opened " + document), std::string::npos) << run.log;
        for (const auto& entry : fs::directory_iterator(home + "/tmp"))
            EXPECT_NE(entry.path().filename().string().rfind("Tarvix-", 0), 0u) << entry.path() << " is left";
        for (const auto& entry : fs::directory_iterator(home + "/config/Tarvix"))
            EXPECT_EQ(entry.path().filename().string().rfind(".Tarvix.ini.", 0), std::string::npos) << entry.path() << " is left";
        if (!row.says.empty()) {
            const size_t at = run.log.find("tarvix: The settings file");
            ASSERT_NE(at, std::string::npos) << run.log;
            const std::string line = run.log.substr(at, run.log.find('\n', at) - at);
            EXPECT_NE(line.find(row.says), std::string::npos) << line;
            EXPECT_EQ(tarvix_test::fingerprint(ini), before) << "the settings file was touched";
            continue;
        }
        EXPECT_EQ(run.log.find("The settings file"), std::string::npos) << run.log;
        if (row.put) {
            EXPECT_EQ(tarvix_test::fingerprint(ini), before) << "the thing at the settings file was touched";
            continue;
        }
        const plat::UserDefaults reread(QString::fromStdString(ini));  // in this process
        EXPECT_EQ(reread.problem(), "");
        EXPECT_EQ(reread.value("recentDocuments").toStringList(), recent);
        EXPECT_EQ(reread.string("earlier"), "from before");
    }
    EXPECT_EQ(maker.pipeOpenings(), 0) << "the application opened a pipe";
}

// Wherever the application reads a file at start-up, what is no file there is refused at once
// and said: the settings, a composition, its settings and its thumbnail in the user's folder
// (read as a document with an effect opens), and the files of the command line (a movie, a
// document's archive, a "file:" address).  Nothing waits, nothing goes on the network, the
// windows come up with the documents that did open, and SIGTERM ends the application.
TEST(Application, StartsWithWhatIsNoFileEverywhereAndQuitsOnSigterm) {
    // A document with an effect, whose opening reads the user's compositions.
    const std::string base = tarvix_test::scratchDir();
    const std::string withEffect = base + "/effect.magnet";
    {
        MCDocument document;
        ASSERT_TRUE(document.setMovieWithFilename(QString::fromStdString(movie())));
        ASSERT_TRUE(document.createCompositionWithTypeName("Blur"));
        QString error;
        ASSERT_TRUE(document.saveDocumentAs(QString::fromStdString(withEffect), true, &error)) << error.toStdString();
    }
    const tarvix_test::UnreachedServer server;
    const std::string remote = server.address("http", "/x.mov");

    tarvix_test::NotFileMaker maker;
    const std::string blur = std::string(TARVIX_RESOURCES_DIR) + "/Built-in Compositions/Blur.qtz";
    int row = 0;
    for (const tarvix_test::NotAFile& what : tarvix_test::notFiles()) {
        SCOPED_TRACE(what.name);
        const std::string home = base + "/home-" + std::to_string(++row);
        const std::string compositions = home + "/data/Tarvix/Compositions";
        const std::string thing = home + "/thing.mov", damaged = home + "/damaged.magnet";
        fs::create_directories(compositions);
        fs::copy_file(blur, compositions + "/Config.qtz");
        fs::copy_file(blur, compositions + "/Thumbnail.qtz");
        fs::create_directories(damaged + "/Contents");
        writeText(damaged + "/Contents/data.version", "");
        bool made = true;
        for (const std::string& path : {home + "/config/Tarvix/Tarvix.ini", compositions + "/Effect.qtz",
                                        compositions + "/Config.config", compositions + "/Thumbnail.png", thing,
                                        damaged + "/Contents/data.plist"})
            made = tarvix_test::makeNotAFile(maker, what, path) && made;
        if (!made) continue;

        const std::string log = home + "/tarvix.log";
        fs::create_directories(home + "/tmp");
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);  // standard input that never ends: "pipe:0" must not read it
        const std::vector<std::string> arguments = {TARVIX_BINARY, withEffect, thing,   damaged,
                                                    "file:" + thing, remote,   "pipe:0"};
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            childEnvironmentIn(home);
            ::dup2(input[0], 0);
            if (!std::freopen(log.c_str(), "w", stderr)) _exit(126);
            std::vector<char*> argv;
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(TARVIX_BINARY, argv.data());
            _exit(127);
        }
        ::close(input[0]);
        // The windows are up once the documents that opened are counted.
        std::string text;
        const bool started = tarvix_test::waitFor(
            "the application to come up",
            [&] {
                const auto bytes = tarvix_test::readFile(log);
                text.assign(bytes.begin(), bytes.end());
                return text.find("documents open:") != std::string::npos;
            },
            [&] { return "it said:\n" + text; }, tarvix_test::kStateWait,
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        ::kill(pid, SIGTERM);
        int status = 0;
        const bool ended = tarvix_test::waitFor("the application to quit on SIGTERM",
                                                [&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                                [&] { return "it still runs; it said:\n" + text; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ::close(input[1]);
        ASSERT_TRUE(started && ended);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << text;
        // Each refusal names what it refused and says what it is: the lines of the log that
        // hold `about`, and how many there must be.
        const std::string says = std::string(what.says) + ",";
        struct Said {
            std::string about, says;
            int times;
        };
        for (const Said& s : {Said{"opened " + withEffect, "", 1},
                              // as a path and as a file: address
                              Said{std::string(what.says) == "folder" ? "tarvix: \u201cthing.mov\u201d is a folder"
                                                                      : "tarvix: \u201cthing.mov\u201d could not be opened as a movie", says, 2},
                              Said{"tarvix: The document \u201cdamaged.magnet\u201d", "data.plist\u201d is a " + std::string(what.says), 1},
                              Said{"tarvix: \u201cx.mov\u201d could not be opened as a movie", "not a file on this computer", 1},
                              Said{"tarvix: \u201cpipe:0\u201d could not be opened as a movie", "not a file on this computer", 1},
                              Said{"tarvix: The settings file", says, 1}, Said{"Composition Effect: ", says, 1},
                              Said{"Composition Config: ", says, 1}, Said{"Composition Thumbnail: ", says, 1}}) {
            int found = 0;
            for (size_t at = text.find(s.about); at != std::string::npos; at = text.find(s.about, at + 1)) {
                ++found;
                const std::string line = text.substr(at, text.find('\n', at) - at);
                EXPECT_NE(line.find(s.says), std::string::npos) << line;
            }
            EXPECT_EQ(found, s.times) << s.about << "\n" << text;
        }
        EXPECT_NE(text.find("documents open: 1\n"), std::string::npos) << text;
        // The settings kept meanwhile in a temporary folder went with the application.
        for (const auto& entry : fs::directory_iterator(home + "/tmp"))
            EXPECT_NE(entry.path().filename().string().rfind("Tarvix-", 0), 0u) << entry.path() << " is left";
    }
    EXPECT_EQ(maker.pipeOpenings(), 0) << "the application opened a pipe";
    EXPECT_FALSE(server.reached()) << "the application went on the network";
}

#endif
