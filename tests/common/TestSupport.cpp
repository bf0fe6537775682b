#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Under ThreadSanitizer OpenCV's loops run on the thread that calls them.  Its pool hands a loop
// body to its workers through atomics inside a library that is not built with the sanitizer, so
// every hand-over would be reported as a race between the caller's code and the body's, with no
// library to tell the two apart by.  Our own threads (job pools, workers, the movie reader's and
// the retimer's helpers) run as always and stay checked.
#if defined(__SANITIZE_THREAD__)
#define TARVIX_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVIX_TEST_TSAN 1
#endif
#endif
#ifdef TARVIX_TEST_TSAN
namespace {
[[maybe_unused]] const bool openCvOnTheCallingThread = [] {
    cv::setNumThreads(0);
    return true;
}();
}  // namespace
#endif

namespace tarvix_test {

namespace {
std::string waitFailure(const std::string& awaited, std::chrono::milliseconds limit, const Seen& seen) {
    std::ostringstream text;
    text << "waited " << std::chrono::duration<double>(limit).count() << " s for " << awaited;
    if (seen) text << "; saw: " << seen();
    return text.str();
}
}  // namespace

void failWait(const std::string& awaited, std::chrono::milliseconds limit, const Seen& seen,
              const std::source_location& where) {
    ADD_FAILURE_AT(where.file_name(), int(where.line())) << waitFailure(awaited, limit, seen);
}

bool waitFor(const std::string& awaited, const std::function<bool()>& reached, const Seen& seen,
             std::chrono::milliseconds limit, const std::function<void()>& turn, const std::source_location& where) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reached()) {
        if (std::chrono::steady_clock::now() > deadline) {
            failWait(awaited, limit, seen, where);
            return false;
        }
        if (turn) turn();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void blockingWait(const std::string& awaited, const std::function<void()>& call, const Seen& seen,
                  std::chrono::milliseconds limit, const std::source_location& where) {
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, limit, [&] { return returned; })) return;
        const std::string failure = waitFailure(awaited, limit, seen);
        ADD_FAILURE_AT(where.file_name(), int(where.line())) << failure;
        std::fprintf(stderr, "%s:%u: %s; the process ends, as the wait would never return\n", where.file_name(),
                     unsigned(where.line()), failure.c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    });
    auto end = [&] {
        {
            std::lock_guard lock(mutex);
            returned = true;
        }
        changed.notify_one();
        watchdog.join();
    };
    try {
        call();
    } catch (...) {
        end();
        throw;
    }
    end();
}

std::string fixturesDir() {
    const char* env = std::getenv("TARVIX_FIXTURES");
    fs::path dir = env && *env ? fs::path(env) : fs::path(TARVIX_FIXTURES_DEFAULT);
    fs::create_directories(dir);
    return dir.string();
}

void homeOfThisProcess() {
    static const bool done = [] {
        const char* home = std::getenv("HOME");
        if (home && *home && !std::getenv("XDG_CACHE_HOME"))
            ::setenv("XDG_CACHE_HOME", (fs::path(home) / ".cache").c_str(), 1);
        const fs::path dir = fs::path(fixturesDir()) / "scratch" / ("home." + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);  // as Qt requires
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
        // The editor's own temporary folder (the system's /var/tmp otherwise), and a camera
        // that is not there (the system's first video device otherwise).
        ::setenv("TARVIX_TEMPORARY_DIR", (dir / "tmp").c_str(), 1);
        ::setenv("TARVIX_CAPTURE_DEVICE", (dir / "no-camera").c_str(), 1);
        return true;
    }();
    (void)done;
}

namespace {
// Every test process has its home, temporary and runtime folders in the scratch area before
// anything asks for one (this file is linked into every suite whole): no test reads or writes
// the user's real home or the system's temporary folder.
[[maybe_unused]] const bool foldersOfThisProcess = [] {
    homeOfThisProcess();
    return true;
}();
}  // namespace

std::string thisProgram() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
}

long threadsOfThisProcess() {
    std::error_code ec;
    fs::directory_iterator tasks("/proc/self/task", ec);
    if (ec) return -1;
    long count = 0;
    for (auto it = fs::begin(tasks); it != fs::end(tasks); it.increment(ec)) {
        if (ec) return -1;
        ++count;
    }
    return count;
}

long openingsOfThisProcess(const std::string& path) {
    std::error_code ec;
    const fs::path file = fs::canonical(path, ec);
    if (ec) return 0;
    long count = 0;
    fs::directory_iterator descriptors("/proc/self/fd", ec);
    for (auto it = fs::begin(descriptors); !ec && it != fs::end(descriptors); it.increment(ec)) {
        std::error_code gone;  // a descriptor closed meanwhile (the listing's own among them)
        if (fs::read_symlink(it->path(), gone) == file) ++count;
    }
    return count;
}

std::string scratchDir() {
    static std::atomic<int> counter{0};
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
    for (char& c : name)
        if (c == '/') c = '_';
    fs::path dir = fs::path(fixturesDir()) / "scratch" /
                   (name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

bool runThisTestAgain(const std::vector<std::pair<std::string, std::string>>& environment, int* status, std::string* output,
                      const std::vector<Mount>& mounts) {
    *status = -1;
    output->clear();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string program = thisProgram();
    if (!info || program.empty()) {
        *output = "no running test to run again";
        return false;
    }
    // Everything the child uses is made before the fork: between the fork and the exec the
    // child of a process with threads may only make system calls.
    std::vector<std::string> arguments = {program, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
    std::vector<std::string> variables;
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const bool replaced = std::any_of(environment.begin(), environment.end(),
                                          [&](const auto& v) { return entry.rfind(v.first + "=", 0) == 0; });
        // (a report asked of this program is this one's to write, not the child's)
        if (!replaced && entry.rfind("GTEST_OUTPUT=", 0) != 0) variables.push_back(entry);
    }
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> list;
        for (std::string& t : texts) list.push_back(t.data());
        list.push_back(nullptr);
        return list;
    };
    std::vector<char*> argv = pointers(arguments), envp = pointers(variables);
    constexpr int kNoNamespace = 125;  // the child's status when it could not mount
    static const char kRefused[] = "refused: ";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        *output = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        *output = std::string("no child: ") + std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        auto refuse = [](const char* step, const char* at) {
            const int error = errno;
            (void)!::write(STDOUT_FILENO, kRefused, sizeof kRefused - 1);
            (void)!::write(STDOUT_FILENO, step, std::strlen(step));
            (void)!::write(STDOUT_FILENO, at, std::strlen(at));
            (void)!::write(STDOUT_FILENO, ": ", 2);
            const char* text = strerrordesc_np(error);  // a table look-up, no allocation
            if (text) (void)!::write(STDOUT_FILENO, text, std::strlen(text));
            ::_exit(kNoNamespace);
        };
        if (!mounts.empty() && ::unshare(CLONE_NEWNS) != 0) refuse("a mount namespace of its own", "");
        if (!mounts.empty() && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("private mounts", "");
        for (const Mount& m : mounts)
            if (::mount(m.source.c_str(), m.target.c_str(), m.type.c_str(), 0, m.options.empty() ? nullptr : m.options.c_str()) != 0)
                refuse("a mount at ", m.target.c_str());
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output->append(buffer, size_t(n));
    }
    ::close(out[0]);
    int wait = 0;
    while (::waitpid(child, &wait, 0) < 0 && errno == EINTR) {}
    *status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return !(*status == kNoNamespace && output->rfind(kRefused, 0) == 0);
}

int run(const std::string& command, std::string* output, bool mergeStderr) {
    std::string cmd = command + (mergeStderr ? " 2>&1" : "");
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = ::pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ffmpegFixture(const std::string& name, const std::string& arguments) {
    // The arguments are part of the cached name, so changing how a fixture is made never
    // serves the movie made the old way.
    fs::path named(name);
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016zx", std::hash<std::string>{}(arguments));
    fs::path target = fs::path(fixturesDir()) /
                      (named.stem().string() + "-" + std::string(tag, 8) + named.extension().string());
    if (fs::exists(target)) return target.string();
    fs::path temp = fs::path(fixturesDir()) /
                    (".tmp." + std::to_string(::getpid()) + "." + name);
    std::string log;
    // Keep the extension at the end so ffmpeg picks the container from it.
    fs::path tempWithExt = temp.string() + target.extension().string();
    int rc = run("ffmpeg -nostdin -y -v error " + arguments + " '" + tempWithExt.string() + "'", &log, true);
    if (rc != 0) {
        ADD_FAILURE() << "ffmpeg failed for fixture " << name << ": " << log;
        return "";
    }
    // Another test process may have made the same fixture meanwhile, and may have it open: the
    // first one made stays (a link never replaces a file), so no open movie loses its file.
    if (::link(tempWithExt.c_str(), target.c_str()) != 0 && errno != EEXIST) {
        std::error_code ignored;
        fs::rename(tempWithExt, target, ignored);
    }
    fs::remove(tempWithExt);
    return target.string();
}

std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<VideoSample> videoSamples(const std::string& path) {
    std::string listing, stream;
    run("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags -of csv=p=0 '" + path + "'",
        &listing);
    run("ffprobe -v error -select_streams v:0 -show_entries stream=duration_ts -of csv=p=0 '" + path + "'", &stream);
    std::vector<VideoSample> samples;
    std::vector<int64_t> dts;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        long long p = 0, d = 0;
        char flags[8] = {};
        if (std::sscanf(line.c_str(), "%lld,%lld,%7s", &p, &d, flags) < 2) continue;
        samples.push_back({p, 0, flags[0] == 'K'});
        dts.push_back(d);
    }
    if (samples.empty()) return samples;
    for (size_t k = 0; k + 1 < samples.size(); ++k) samples[k].duration = dts[k + 1] - dts[k];
    samples.back().duration = std::atoll(stream.c_str()) - (dts.back() - dts.front());
    std::sort(samples.begin(), samples.end(), [](const VideoSample& a, const VideoSample& b) { return a.pts < b.pts; });
    return samples;
}

std::string damagedCopy(const std::string& path, const std::vector<int>& packets) {
    std::string listing;
    run("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 '" + path + "'", &listing);
    std::vector<long long> positions;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) positions.push_back(std::stoll(line));
    const std::string copy = scratchDir() + "/damaged-" + fs::path(path).filename().string();
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
    for (int k : packets) {
        if (k < 0 || size_t(k) >= positions.size()) {
            ADD_FAILURE() << "no packet " << k << " in " << path;
            return "";
        }
        const char zeros[16] = {};
        file.seekp(positions[size_t(k)]);
        file.write(zeros, sizeof zeros);
    }
    return file ? copy : "";
}

std::string fingerprint(const std::string& path) {
    auto one = [](int result, const struct stat& st) {
        if (result != 0) return std::string("nothing");
        return std::to_string(st.st_mode) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    };
    struct stat st {};
    std::string print = one(::lstat(path.c_str(), &st), st);
    if (S_ISLNK(st.st_mode)) print += " -> " + one(::stat(path.c_str(), &st), st);
    return print;
}

}  // namespace tarvix_test
