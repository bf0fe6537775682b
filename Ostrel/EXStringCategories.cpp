/*
 * Helpers for paths and texts: standard and temporary folders, unique temporary files, relative
 * paths, four-byte codes as text and percent-encoding. They keep no changing state of their own,
 * but the temporary folder depends on the environment and a temporary path is backed by a file
 * created on the spot. Failure to create one is told by an empty string, which callers must check.
 */
#include "Ostrel/EXStringCategories.h"

#include "Ostrel/EXImageProperties.h"

#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <cstdlib>
#include <unistd.h>

namespace {

std::string standardFolder(QStandardPaths::StandardLocation location) {
    // Qt gives an empty path when it cannot determine the location; the home folder then stands
    // in.
    QString path = QStandardPaths::writableLocation(location);
    if (path.isEmpty())
        path = QDir::homePath();
    return path.toStdString();
}

// Mac OS Roman bytes 0x80 to 0xFF as Unicode code points.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Path components without empty ones; an absolute path starts with the component "/".
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    if (!path.empty() && path[0] == '/')
        parts.emplace_back("/");
    size_t start = 0;
    // The bound includes path.size() itself; the last round sets start to one past it and ends the
    // loop. "/a//b/" gives "/", "a" and "b".
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::string ex_pathToMoviesFolder() { return standardFolder(QStandardPaths::MoviesLocation); }
std::string ex_pathToPicturesFolder() { return standardFolder(QStandardPaths::PicturesLocation); }
std::string ex_pathToDesktopFolder() { return standardFolder(QStandardPaths::DesktopLocation); }

std::string ex_temporaryDir() {
    // Read at each call: a process (a test) may point it elsewhere before it asks.
    const char* folder = std::getenv("TARVIX_TEMPORARY_DIR");
    // An unset, empty or relative value is ignored. Past this test the text has at least one
    // character, which back() below needs.
    if (!folder || folder[0] != '/')
        return "/var/tmp/";
    std::string dir = folder;
    // Callers append a file name directly, so the result must end in a slash.
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

std::string ex_temporaryPathWithPrefix(const std::string& prefix, const std::string& extension) {
    // The file name is prefix + 6 + 1 + extension bytes: at most 247 of the 255 allowed.
    if (prefix.size() + extension.size() + 9 >= 250)
        return {};
    // A slash would place the file in another folder than the temporary one.
    if (prefix.find('/') != std::string::npos || extension.find('/') != std::string::npos)
        return {};
    const std::string suffix = "." + extension;
    // mkstemps replaces exactly the six X before the suffix.
    std::string name = ex_temporaryDir() + prefix + "XXXXXX" + suffix;
    // Creates and opens the file while choosing the name, so no other process can take it in
    // between. The name is written in place into the string's buffer; the caller receives the path
    // of an existing empty file and has to remove it.
    int fd = ::mkstemps(name.data(), int(suffix.size()));
    if (fd < 0)
        return {};
    ::close(fd);
    return name;
}

std::string ex_stringWithOSType(uint32_t code) {
    QString text;
    // Goes from the highest byte to the lowest: 0x4A504547 gives "JPEG". Bytes from 0x80 up go
    // through the table: 0xA5 is entry 37, U+2022. The result is UTF-8, so it can be longer than
    // four bytes.
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint8_t b = uint8_t(code >> shift);
        text += QChar(b < 0x80 ? char16_t(b) : kMacRomanHigh[b - 0x80]);
    }
    return text.toStdString();
}

std::string ex_relativePathFrom(const std::string& path, const std::string& base) {
    std::vector<std::string> mine = components(path);
    std::vector<std::string> theirs = components(base);
    // An absolute path has no relative form from a relative folder, nor the other way round;
    // between two absolute ones the root is shared and dropped.
    const bool mineAbsolute = !mine.empty() && mine[0] == "/";
    const bool theirsAbsolute = !theirs.empty() && theirs[0] == "/";
    // With one side absolute and the other not, the path is returned unchanged, so the result may
    // be absolute.
    if (mineAbsolute != theirsAbsolute)
        return path;
    if (mineAbsolute) {
        mine.erase(mine.begin());
        theirs.erase(theirs.begin());
    }
    // The last component of the path is never counted as shared, so the result keeps the file's
    // name: "/a/b" from "/a/b" gives "../b", not ".".
    const size_t limit = std::min(mine.empty() ? 0 : mine.size() - 1, theirs.size());
    size_t common = 0;
    while (common < limit && mine[common] == theirs[common])
        ++common;
    std::string result;
    auto append = [&result](const std::string& component) {
        if (!result.empty())
            result += '/';
        result += component;
    };
    // One step up for each folder of the base that is not shared: "/a/b/x.png" from "/a/c" shares
    // "a" and gives "../b/x.png". Components are compared as text; "." and ".." in the input are
    // not resolved.
    for (size_t i = common; i < theirs.size(); ++i)
        append("..");
    for (size_t i = common; i < mine.size(); ++i)
        append(mine[i]);
    // Nothing is left when both sides have no components, as with "/" from "/".
    return result.empty() ? std::string(".") : result;
}

std::string ex_urlEncodedValue(const std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    static const std::string kKept = "-._~!$'()*,;:@/";
    std::string out;
    out.reserve(text.size());
    // Works on bytes, so a UTF-8 character beyond ASCII becomes several escapes: "é" gives
    // "%C3%A9". The unsigned type keeps `c >> 4` within the 16 digits.
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    (c != 0 && kKept.find(char(c)) != std::string::npos);
        // A space becomes "%20", and "&", "=", "+", "?", "#" and "%" are escaped too, while "/"
        // stays. Encoding a text twice therefore escapes its percent signs again.
        if (keep) {
            out += char(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

std::optional<QVariantMap> ex_propertiesOfImageFile(const std::string& path) {
    return ex_imagePropertiesOfFile(path);
}
