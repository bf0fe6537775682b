// Things that stand where the editor expects a file and are none: a named pipe that nobody
// writes to, a socket, a device that never ends, a folder, and a symbolic link to each.  Every
// reader of the editor must refuse them with a message, without waiting and without reading
// past its bound.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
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

// Makes them.  A named pipe is kept from holding a reader for good: while the maker lives, a
// thread opens every pipe it made to write, now and then, and closes it again, so that a reader
// that does open one (the fault these tests look for) reads its end and fails the test, rather
// than waiting until the test is killed; the thread counts the readers it finds.  The device is a zero device, which a reader without a
// bound reads for ever: made with mknod where the process may (the row is skipped elsewhere),
// and /dev/zero itself behind a link.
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

    // Puts `what` at `path` (whatever was there goes); false with the reason in *why when this
    // process cannot make it (a device without the right to make one).
    bool make(const NotAFile& what, const std::string& path, std::string* why = nullptr) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::remove_all(path, ec);
        fs::create_directories(fs::path(path).parent_path(), ec);
        std::string target = path;
        if (what.link) {
            // The thing itself lies in a folder of its own, beside nothing the editor lists.
            const std::string kind = what.says;
            if (kind == "device") {
                target = "/dev/zero";
            } else {
                target = fs::path(path).parent_path().string() + "/.targets-" + std::to_string(++count_) + "/" + kind;
                fs::create_directories(fs::path(target).parent_path(), ec);
            }
        }
        auto fail = [&](const std::string& text) {
            if (why) *why = text + ": " + std::strerror(errno);
            return false;
        };
        const std::string kind = what.says;
        if (target != "/dev/zero") {
            if (kind == "named pipe") {
                if (::mkfifo(target.c_str(), 0600) != 0) return fail("mkfifo " + target);
                std::lock_guard lock(mutex_);
                pipes_.push_back(target);
            } else if (kind == "socket") {
                if (::mknod(target.c_str(), S_IFSOCK | 0600, 0) != 0) return fail("mknod " + target);
            } else if (kind == "device") {
                if (::mknod(target.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) return fail("mknod " + target);
            } else {
                fs::create_directories(target, ec);
                if (ec) return fail("mkdir " + target);
            }
        }
        if (what.link && ::symlink(target.c_str(), path.c_str()) != 0) return fail("symlink " + path);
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
// make it; a failure to make anything else fails the test.
inline bool makeNotAFile(NotFileMaker& maker, const NotAFile& what, const std::string& path) {
    std::string why;
    if (maker.make(what, path, &why)) return true;
    if (std::string(what.says) == "device" && !what.link && errno == EPERM) {
        std::printf("(%s not made: %s)\n", what.name, why.c_str());
        return false;
    }
    ADD_FAILURE() << "cannot make a " << what.name << " at " << path << ": " << why;
    return false;
}

// A server on this computer that nobody may reach, for addresses given where a file is
// expected: anything that connects to it went on the network.
class UnreachedServer {
public:
    UnreachedServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no server: " << std::strerror(errno);
        port_ = ntohs(address.sin_port);
    }
    ~UnreachedServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    UnreachedServer(const UnreachedServer&) = delete;
    UnreachedServer& operator=(const UnreachedServer&) = delete;

    // "<scheme>://127.0.0.1:<port><path>"
    std::string address(const std::string& scheme, const std::string& path = {}) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Whether anything has connected so far.
    bool reached() const { return ::accept(fd_, nullptr, nullptr) >= 0; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace tarvix_test
