// Things that stand where the editor expects a file and are none: a named pipe that nobody
// writes to, a socket, a device, a folder, and a symbolic link to each, all made in the tests'
// scratch folders.  Every reader of the editor must refuse them with a message, without waiting
// and without reading past its bound.
#pragma once

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarvix_test {

struct NotAFile {
    const char* name;  // the row's name
    const char* says;  // what a message calls the thing: "named pipe", "socket", "device", "folder"
    bool link;         // a symbolic link to the thing rather than the thing
};

// The table: each kind, then a link to each.
inline const std::vector<NotAFile>& notFiles() {
    static const std::vector<NotAFile> table = {
        {"named pipe", "named pipe", false},        {"socket", "socket", false},
        {"device", "device", false},                {"folder", "folder", false},
        {"link to a named pipe", "named pipe", true}, {"link to a socket", "socket", true},
        {"link to a device", "device", true},       {"link to a folder", "folder", true},
    };
    return table;
}

// Makes them, inside the tests' scratch area only (TestSupport.h's fixturesDir()/scratch, where
// every scratch folder and the home of the process lie): a path elsewhere is refused, and a link
// points at a thing made beside it, never at anything of the system.  Whatever a reader or
// writer under test does to what it finds there (a settings writer that follows a link and
// renames a new file over its target) stays in the scratch folder.
//
// A named pipe is kept from holding a reader for good: while the maker lives, a thread opens
// every pipe it made to write, now and then, and closes it again, so that a reader that does
// open one (the fault these tests look for) reads its end and fails the test, rather than
// waiting until the test is killed; the thread counts the readers it finds.  The device is a
// node of our own with the null device's numbers (reading it ends at once, writing it keeps
// nothing), made with mknod where the process may and the scratch file system lets devices be
// opened; elsewhere both device rows are unavailable and skipped.
class NotFileMaker {
public:
    NotFileMaker()
        : writer_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  {
                      std::lock_guard lock(mutex_);
                      for (const std::string& pipe : pipes_) {
                          // Opening a pipe to write without waiting succeeds when a reader has
                          // it open (the path may hold something else by now).
                          struct stat st {};
                          if (::lstat(pipe.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
                          const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
                          if (fd < 0) continue;
                          if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) ++openings_;
                          ::close(fd);
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}

    // How often a pipe made here was found open by a reader.
    int pipeOpenings() const { return openings_; }

    // The folder every thing made here lies in: the scratch area of the tests.
    static std::filesystem::path scratchArea() {
        std::error_code ec;
        const std::filesystem::path area = std::filesystem::path(fixturesDir()) / "scratch";
        const std::filesystem::path real = std::filesystem::weakly_canonical(area, ec);
        return ec ? area : real;
    }

    // Whether `path` (its links followed) lies inside the scratch area.
    static bool insideScratchArea(const std::string& path) {
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
        if (ec) return false;
        const std::filesystem::path area = scratchArea();
        auto r = real.begin();
        for (auto a = area.begin(); a != area.end(); ++a, ++r)
            if (r == real.end() || *r != *a) return false;
        return r != real.end();  // inside, not the area itself
    }

    // Puts `what` at `path` (whatever was there goes); false with the reason in *why when it
    // cannot, and then *unavailable (when given) says whether only this process's rights or the
    // file system are missing (a device where none may be made or opened).
    bool make(const NotAFile& what, const std::string& path, std::string* why = nullptr, bool* unavailable = nullptr) {
        namespace fs = std::filesystem;
        if (unavailable) *unavailable = false;
        auto fail = [&](const std::string& text, int error) {
            if (why) *why = error ? text + ": " + std::strerror(error) : text;
            return false;
        };
        // Checked before anything at the path is removed.
        if (fs::path(path).is_relative() || !insideScratchArea(path))
            return fail(path + " is outside the scratch area " + scratchArea().string(), 0);
        std::error_code ec;
        fs::remove_all(path, ec);
        fs::create_directories(fs::path(path).parent_path(), ec);
        std::string target = path;
        const std::string kind = what.says;
        if (what.link) {
            // The thing itself lies in a folder of its own beside the link, where the editor
            // lists nothing.
            target = fs::path(path).parent_path().string() + "/.targets-" + std::to_string(++count_) + "/" + kind;
            fs::create_directories(fs::path(target).parent_path(), ec);
        }
        if (kind == "named pipe") {
            if (::mkfifo(target.c_str(), 0600) != 0) return fail("mkfifo " + target, errno);
            std::lock_guard lock(mutex_);
            pipes_.push_back(target);
        } else if (kind == "socket") {
            if (::mknod(target.c_str(), S_IFSOCK | 0600, 0) != 0) return fail("mknod " + target, errno);
        } else if (kind == "device") {
            if (::mknod(target.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
                const int error = errno;
                if (unavailable) *unavailable = error == EPERM || error == EACCES;
                return fail("mknod " + target, error);
            }
            // A file system mounted without devices has the node but refuses to open it.
            const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                ::unlink(target.c_str());
                if (unavailable) *unavailable = true;
                return fail("a device made at " + target + " cannot be opened", error);
            }
            ::close(fd);
        } else {
            fs::create_directories(target, ec);
            if (ec) return fail("mkdir " + target + ": " + ec.message(), 0);
        }
        if (what.link && ::symlink(target.c_str(), path.c_str()) != 0) return fail("symlink " + path, errno);
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> pipes_;
    int count_ = 0;
    std::atomic<int> openings_{0};
    std::jthread writer_;  // last: stops before the list it reads goes
};

// Makes `what` at `path` for a test, or skips the row (returns false) where this process may not
// make it (a device without the right to make one, or on a file system without devices); a
// failure to make anything else fails the test.
inline bool makeNotAFile(NotFileMaker& maker, const NotAFile& what, const std::string& path) {
    std::string why;
    bool unavailable = false;
    if (maker.make(what, path, &why, &unavailable)) return true;
    if (unavailable) {
        std::printf("(%s not made: %s)\n", what.name, why.c_str());
        return false;
    }
    ADD_FAILURE() << "cannot make a " << what.name << " at " << path << ": " << why;
    return false;
}

// A server on this computer that nobody may reach, for addresses given where a file is
// expected: anything that connects to it went on the network.  It answers every connection at
// once by closing it, so that a reader that does connect (the fault the tests look for) gets
// an error within moments and the test fails on reached(), rather than waiting for an answer
// until the test is killed.
class UnreachedServer {
public:
    UnreachedServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no server: " << std::strerror(errno);
            return;
        }
        port_ = ntohs(address.sin_port);
        answerer_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd waiting{fd_, POLLIN, 0};
                if (::poll(&waiting, 1, 10) <= 0) continue;  // looks at the stop request every 10 ms
                const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) continue;
                ++connections_;
                ::close(connection);
            }
        });
    }
    ~UnreachedServer() {
        answerer_.request_stop();
        if (answerer_.joinable()) answerer_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    UnreachedServer(const UnreachedServer&) = delete;
    UnreachedServer& operator=(const UnreachedServer&) = delete;

    // "<scheme>://127.0.0.1:<port><path>"
    std::string address(const std::string& scheme, const std::string& path = {}) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    // How many connections came so far.
    int connections() const { return connections_; }
    // Whether anything has connected so far (a connection not yet taken counts too).
    bool reached() const {
        pollfd waiting{fd_, POLLIN, 0};
        return connections_ > 0 || (fd_ >= 0 && ::poll(&waiting, 1, 0) > 0);
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::jthread answerer_;
};

}  // namespace tarvix_test
