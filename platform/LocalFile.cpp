/*
 * Opens, reads and describes files by path, accepting regular files alone, and prepares memory for
 * large reads. openLocalFile does the checking, and both readLocalFile and localFileHead start
 * from it; readLocalFile then hands the descriptor to readFileToEnd, which enforces the size
 * bound. Failures travel as a false, -1 or empty result, with a phrase beginning "it is" or the
 * like that callers can put into a message. The code relies on errno surviving cleanup, hence
 * closeQuietly.
 */
#include "platform/LocalFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

// "a named pipe" for the kind of a node that is no regular file.
const char* kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return "a file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

std::string notAFile(mode_t mode) {
    const std::string kind = kindOfMode(mode);
    // Tests whether the kind starts with "a ": a folder gives "it is a folder, not a file", while
    // the fallback gives just "it is not a regular file".
    return kind.rfind("a ", 0) == 0 ? "it is " + kind + ", not a file" : "it is " + kind;
}

std::string systemReason(int error) {
    if (error == ENOENT) return "it does not exist";
    if (error == ENOTDIR) return "a folder on its path is a file";
    return "it cannot be opened (" + std::string(std::strerror(error)) + ")";
}

void closeQuietly(int fd) {
    // close may change errno, and openLocalFile still reads it for its message after closing.
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

std::string whyNotAFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    return notAFile(st.st_mode);
}

std::string kindOfThingAt(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    return kindOfMode(st.st_mode);
}

int openLocalFile(const std::string& path, std::string* why) {
    auto refuse = [&](std::string text) {
        if (why) *why = std::move(text);
        return -1;
    };
    if (path.empty()) return refuse("no file is named");
    // A look before the opening keeps devices from being opened at all (opening some has
    // effects); the opening itself does not wait for a pipe's writer, and what it opened is
    // looked at again, in case the file was swapped in between.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return refuse(systemReason(errno));
    if (!S_ISREG(st.st_mode)) return refuse(notAFile(st.st_mode));
    int fd;
    do {
        // O_NONBLOCK keeps a pipe from holding up the opening, O_NOCTTY keeps a terminal from
        // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
        // later.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return refuse(systemReason(errno));
    // Asks about the open descriptor, not the path, so the answer cannot change through another
    // swap.
    if (::fstat(fd, &st) != 0) {
        closeQuietly(fd);
        return refuse(systemReason(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        closeQuietly(fd);
        return refuse(notAFile(st.st_mode));
    }
    // Non-blocking mode was wanted for the opening alone; the caller gets a descriptor in ordinary
    // mode. If the flags cannot be read or set, the file is still returned.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool readFileToEnd(int fd, size_t sizeHint, size_t maxBytes, QByteArray* bytes, std::string* why) {
    auto refuse = [&](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    // Leaves room for maxBytes + 1 to fit in a QByteArray's size.
    maxBytes = std::min<size_t>(maxBytes, size_t(std::numeric_limits<qsizetype>::max()) - 1);
    const std::string tooLarge = "it is too large (over " + sizeInWords(maxBytes) + ")";
    if (sizeHint > maxBytes) return refuse(tooLarge);
    // The size given is where reading starts, not where it stops: files of the kernel say 0,
    // and a file may grow while it is read.  The buffer always grows to one byte past the
    // bound, which tells a file too large.
    QByteArray data;
    // The extra byte lets a file of the hinted size finish without growing the buffer: 100 bytes
    // go into 101, and the next read returns 0.
    const size_t first = sizeHint > 0 ? sizeHint + 1 : size_t(64) << 10;
    data.resize(qsizetype(std::min(first, maxBytes + 1)));
    size_t used = 0;
    for (;;) {
        // Growing a full buffer also keeps the read below from asking for 0 bytes, whose result of
        // 0 would pass for the end of the file. With a bound of 100 and no hint, the buffer is 101
        // bytes; once full, the file is refused.
        if (used == size_t(data.size())) {
            if (used > maxBytes) return refuse(tooLarge);
            data.resize(qsizetype(std::min(used * 2, maxBytes + 1)));
        }
        const ssize_t n = ::read(fd, data.data() + used, size_t(data.size()) - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse("it cannot be read (" + std::string(std::strerror(errno)) + ")");
        if (n == 0) break;
        used += size_t(n);
    }
    if (used > maxBytes) return refuse(tooLarge);
    data.resize(qsizetype(used));
    // Assigned on success only, so a refused read leaves the caller's array as it was.
    if (bytes) *bytes = std::move(data);
    return true;
}

bool readLocalFile(const std::string& path, size_t maxBytes, QByteArray* bytes, std::string* why) {
    const int fd = openLocalFile(path, why);
    if (fd < 0) return false;
    // Closes the descriptor on every way out, after the result has been worked out.
    struct Closer {
        int fd;
        ~Closer() { closeQuietly(fd); }
    } closer{fd};
    struct stat st {};
    const size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 0;
    return readFileToEnd(fd, size, maxBytes, bytes, why);
}

bool readLocalFile(const QString& path, size_t maxBytes, QByteArray* bytes, QString* why) {
    std::string reason;
    // encodeName turns the path into the bytes the file system uses, which a plain UTF-8
    // conversion might not match.
    const bool ok = readLocalFile(QFile::encodeName(path).toStdString(), maxBytes, bytes, &reason);
    if (!ok && why) *why = QString::fromStdString(reason);
    return ok;
}

QByteArray localFileHead(const std::string& path, size_t count) {
    const int fd = openLocalFile(path, nullptr);
    if (fd < 0) return {};
    QByteArray head(qsizetype(count), '\0');
    size_t used = 0;
    // One read may return fewer bytes than asked for, so it repeats until `count` is reached; an
    // error ends it like the end of the file, keeping what was read.
    while (used < count) {
        const ssize_t n = ::read(fd, head.data() + used, count - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += size_t(n);
    }
    closeQuietly(fd);
    head.resize(qsizetype(used));
    return head;
}

void mapInForWriting(void* begin, size_t bytes) {
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end down, leaving out pages shared with other data: with
    // 4096-byte pages, 10000 bytes from 5000 give 8192 to 12288, one page. A range without a whole
    // page can put `end` below `first`, hence the test before subtracting.
    const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + bytes) & ~(page - 1);
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

std::shared_ptr<uint8_t> largeReadBuffer(size_t bytes) {
    constexpr size_t kHugePage = size_t(2) << 20;
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    // The upper limit keeps the rounding and the added slack below from overflowing.
    if (bytes == 0 || bytes > std::numeric_limits<size_t>::max() / 2) {
        errno = bytes == 0 ? EINVAL : ENOMEM;
        return nullptr;
    }
    const size_t length = (bytes + page - 1) / page * page;
    // Mapped with room to begin on a 2 MB boundary; the room left on either side is given back.
    const size_t slack = length >= kHugePage ? kHugePage : 0;
    void* memory = ::mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    auto* base = static_cast<uint8_t*>(memory);
    uint8_t* start = base;
    if (slack > 0) {
        // For a 4 MB length mapped at 3 MB, the mapping runs to 9 MB and `start` is 4 MB; the
        // pieces from 3 to 4 and from 8 to 9 MB are unmapped.
        start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~uintptr_t(kHugePage - 1));
        if (start > base) ::munmap(base, size_t(start - base));
        if (base + slack > start) ::munmap(start + length, size_t(base + slack - start));
        ::madvise(start, length, MADV_HUGEPAGE);
    }
    // Must follow the huge page advice, which has to be in place when the pages are first mapped
    // in.
    mapInForWriting(start, length);
    // The memory came from mmap, so the deleter unmaps it, using the rounded length rather than
    // the `bytes` asked for.
    return std::shared_ptr<uint8_t>(start, [length](uint8_t* p) { ::munmap(p, length); });
}

std::string sizeInWords(size_t bytes) {
    struct Unit {
        size_t size;
        const char* name;
    };
    // Largest unit first, so the first match wins; adding half a unit rounds to the nearest: 1536
    // bytes become "2 KB", and 1023 stay "1023 bytes".
    for (const Unit& u : {Unit{size_t(1) << 30, "GB"}, Unit{size_t(1) << 20, "MB"}, Unit{size_t(1) << 10, "KB"}})
        if (bytes >= u.size) return std::to_string((bytes + u.size / 2) / u.size) + " " + u.name;
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace plat
