/*
 * Turns a failed movie open into a two-line message for the user. mc_openMovie hands the error
 * text of plat::Movie::open to mc_movieOpeningFailure, which has causeOf pick a cause and an
 * advice and puts both into one sentence pattern. causeOf returns at the first match, so the order
 * of its tests matters: the state of the file on disk comes first, then exact error texts, then
 * looser matches on how the text begins.
 */
#include "Sources/MCMovieOpening.h"

#include "platform/FFmpegUtil.h"
#include "platform/LocalFile.h"
#include "platform/Movie.h"

#include <QFileInfo>
#include <QObject>

#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Cause {
    QString what;  // after "could not be opened as a movie: "
    QString todo;  // a sentence
};

// The part of plat::Movie::open's error after its "Could not open movie "<path>": ".
std::string causeIn(const std::string& reason, const std::string& path) {
    // With the path /a/b.mov, the reason `Could not open movie "/a/b.mov": it has no video track`
    // becomes `it has no video track`, the form that causeOf compares.
    const std::string prefix = "Could not open movie \"" + path + "\": ";
    if (reason.rfind(prefix, 0) == 0) return reason.substr(prefix.size());
    // When the path is written differently in the reason, the text after the first quote, colon
    // and space is taken; the 3 skips just those characters. Without them the whole reason is
    // used.
    const size_t quoted = reason.find("\": ");
    return quoted == std::string::npos ? reason : reason.substr(quoted + 3);
}

// Whether FFmpeg tells a movie's container from the first bytes of the file, whatever its
// name: a file that is one but does not open is damaged, any other is no movie at all.
bool looksLikeAMovie(const std::string& path) {
    QByteArray head = plat::localFileHead(path, 64 * 1024);
    if (head.isEmpty()) return false;
    // The size is taken before the padding is added: FFmpeg may read past the data and needs
    // zeroed bytes there, but they must not count as content.
    const int size = int(head.size());
    head.append(QByteArray(AVPROBE_PADDING_SIZE, '\0'));
    AVProbeData probe{};
    probe.filename = "";
    probe.buf = reinterpret_cast<unsigned char*>(head.data());
    probe.buf_size = size;
    int score = 0;
    // A score at or below AVPROBE_SCORE_RETRY is only a weak guess, so it counts as no movie.
    return av_probe_input_format2(&probe, 1, &score) && score > AVPROBE_SCORE_RETRY;
}

Cause causeOf(const std::string& path, const std::string& reason) {
    const QString chooseAnother = QObject::tr("Choose another movie file.");
    const std::string cause = causeIn(reason, path);
    // An address ("http:", "pipe:0"): no file is looked for.
    if (cause == "it is not a file on this computer")
        return {QString::fromStdString(cause), QObject::tr("Copy it to this computer, then open the copy.")};
    // What stands at the path, then what FFmpeg found in the file.
    if (const std::string notAFile = plat::whyNotAFile(path); !notAFile.empty())
        return {QString::fromStdString(notAFile), QObject::tr("Choose a movie file.")};
    // Zeroed because stat can fail for a reason other than ENOENT: st_mode then stays 0, S_ISREG
    // is false and the file is not reported as empty.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return {QObject::tr("there is no file at its path"),
                QObject::tr("It may have been moved, renamed or deleted: choose it where it is now.")};
    // This also catches a stat refused by a closed directory, since access fails there with EACCES
    // too.
    if (::access(path.c_str(), R_OK) != 0 && errno == EACCES)
        return {QObject::tr("you are not allowed to read it"),
                QObject::tr("Change its permissions in the file manager, or ask its owner for a copy.")};
    if (S_ISREG(st.st_mode) && st.st_size == 0)
        return {QObject::tr("the file is empty"),
                QObject::tr("Nothing was written into it: copy the movie again from where it came from.")};

    // Only text arrives here, no error code, so a code is recognised by producing its text again
    // and comparing the whole string.
    auto is = [&cause](int code) { return cause == plat::ff::errorString(code); };
    const Cause damaged{QObject::tr("its data is damaged or cut short"),
                        QObject::tr("A copy or a recording that stopped early leaves such a file: copy the movie again "
                                    "from where it came from, or choose another one.")};
    if (cause == "it has no video track")
        return {QObject::tr("it holds no video track, only sound or other data"),
                QObject::tr("Choose a movie that has pictures.")};
    if (cause == "no decoder for its video" || is(AVERROR_DECODER_NOT_FOUND) || is(AVERROR_DEMUXER_NOT_FOUND) ||
        is(AVERROR_PATCHWELCOME) || is(AVERROR(ENOSYS)))
        return {QObject::tr("its video is stored in a form this editor cannot read"),
                QObject::tr("Convert it with another program to a common form, such as H.264 in a .mov or .mp4 "
                            "file, and open the copy.")};
    if (cause == "out of memory" || is(AVERROR(ENOMEM)))
        return {QObject::tr("there is not enough memory"), QObject::tr("Close other documents or programs, then try again.")};
    if (is(AVERROR(EIO)))
        return {QObject::tr("the disk could not read it"),
                QObject::tr("Check the disk, or copy the movie to another one and open the copy.")};
    // These two codes alone do not tell a broken movie from some other kind of file; the first
    // bytes decide.
    if (is(AVERROR_INVALIDDATA) || is(AVERROR_EOF)) {
        if (looksLikeAMovie(path)) return damaged;
        return {QObject::tr("it is not a movie file"),
                QObject::tr("Choose a movie file, such as a .mov or .mp4 file.")};
    }
    if (cause == "its frames cannot be decoded" || cause == "its video track has no frames" ||
        cause == "its video has no picture size" || cause == "its picture size is invalid" ||
        cause == "its video track is gone" || cause == "it cannot be read again from its start" ||
        cause.rfind("could not open its decoder", 0) == 0 || cause == "could not set up its decoder")
        return damaged;
    // Our own words ("it has more than 1000 streams ...", "its display matrix ..."), said as they
    // are; any other of FFmpeg's is not repeated.
    static const std::vector<std::string> ours = {"it ", "its ", "no "};
    // This must stay after the exact comparisons, because texts such as "it has no video track"
    // begin the same way and would be shown without their own advice.
    for (const std::string& start : ours)
        if (cause.rfind(start, 0) == 0) return {QString::fromStdString(cause), chooseAnother};
    return {QObject::tr("it is not a movie this editor can read"), chooseAnother};
}

}  // namespace

QString mc_movieOpeningFailure(const QString& path, const std::string& reason) {
    const Cause cause = causeOf(path.toStdString(), reason);
    // The three-argument arg() replaces all places in one pass, so a file name containing "%2" is
    // left as it is.
    return QObject::tr("\u201c%1\u201d could not be opened as a movie: %2.\n%3")
        .arg(QFileInfo(path).fileName(), cause.what, cause.todo);
}

std::shared_ptr<plat::Movie> mc_openMovie(const QString& path, QString* error) {
    std::string reason;
    auto movie = plat::Movie::open(path.toStdString(), &reason);
    if (!movie && error) *error = mc_movieOpeningFailure(path, reason);
    return movie;
}
