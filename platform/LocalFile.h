// Reading the user's files safely.  Whatever the editor reads from a path (movies, documents,
// compositions and their settings and thumbnails, settings, help pages, its own resources) may
// be anything a path can name: a named pipe that nobody writes to, a socket, a device that
// never ends, a folder, or a symbolic link to one of them.  Opening a named pipe to read waits
// for a writer, and reading a device never ends, so every read goes through here: only regular
// files (links followed) are opened, never in a way that blocks, and no more is read than the
// caller's bound.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

// Why the thing at `path` cannot be read as a file ("it is a named pipe, not a file", "it is a
// folder, not a file", ...), or "" when it is a regular file (possibly through links), and when
// nothing is there or it cannot be examined (opening it says why).
std::string whyNotAFile(const std::string& path);

// What the thing at `path` is, for messages that say why a folder was expected: "a named pipe",
// "a file", "a folder", ...; "" when nothing is there.
std::string kindOfThingAt(const std::string& path);

// Opens the regular file at `path` (links followed) to read: its descriptor, or -1 with why not
// in *why ("it does not exist", "it is a named pipe, not a file", the system's reason).  Never
// waits: anything else than a regular file is refused without being opened, and a file swapped
// for a named pipe between the look and the opening is refused too.
int openLocalFile(const std::string& path, std::string* why);

// The whole regular file at `path`, when it holds at most `maxBytes`; false with why not in *why
// (as openLocalFile, or "it is too large (over 1 MB)").  Reads to its end, not to the size the
// file system gives (kernel files give 0), and never past the bound.
bool readLocalFile(const std::string& path, size_t maxBytes, QByteArray* bytes, std::string* why = nullptr);
bool readLocalFile(const QString& path, size_t maxBytes, QByteArray* bytes, QString* why = nullptr);

// readLocalFile's reading: the open file `fd` from where it stands to its end, when that is at
// most `maxBytes`.  `sizeHint` is the size the file system gave (0 when it gave none): a hint
// over the bound refuses the file at once, any other only sizes the first buffer, as the file
// may hold more or less by now.  False with "it is too large (over 1 MB)" or the read's error
// in *why; the file's position is then anywhere.
bool readFileToEnd(int fd, size_t sizeHint, size_t maxBytes, QByteArray* bytes, std::string* why = nullptr);

// The first `count` bytes of the regular file at `path` (fewer when it is shorter); empty for
// anything else.  For telling a file's kind from its first bytes.
QByteArray localFileHead(const std::string& path, size_t count);

// Memory for a large file read whole (a document's archive): zeroed, held in 2 MB pages where
// the system gives them to those who ask, and mapped in by one call (mapInForWriting), so that
// reading the file into it and scanning it afterwards meet a few hundred pages, not one fault
// and one translation for every 4 KB.  Null, with errno set, when there is no memory for it.
std::shared_ptr<uint8_t> largeReadBuffer(size_t bytes);

// Maps in, by one call, the whole pages of [begin, begin + bytes), memory of this process that
// is about to be written in full (the records decoded from a file), instead of one fault per
// page at its first write.  What the memory holds is unchanged; nothing happens where the
// system cannot do it.
void mapInForWriting(void* begin, size_t bytes);

// "1 MB", "4 KB", "12 bytes": a bound in words.
std::string sizeInWords(size_t bytes);

}  // namespace plat
