/*
 * Converts bytes, dates and texts to fixed text forms and back, and hands functions to other
 * threads. Digest texts are made in two steps, ex_MD5 and then an encoder, and the std::string
 * overloads copy their characters into a byte vector and call the vector versions, so a text and
 * its bytes give the same result. The date writers convert to local time first and share one
 * formatter, while the image time stamp is read as UTC.
 */
#include "Ostrel/EXFoundationCategories.h"

#include "platform/Decipher.h"

#include <QMetaObject>
#include <QStandardPaths>
#include <QString>
#include <QThread>
#include <QTimeZone>
#include <QUuid>

#include <cstdio>

// --- data

std::string ex_hexString(const std::vector<uint8_t>& data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 2);
    for (uint8_t b : data) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::string ex_base32String(const std::vector<uint8_t>& data) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string text;
    // Rounds up to whole 5-bit groups: 16 bytes are 128 bits and take (128 + 4) / 5 = 26
    // characters.
    text.reserve((data.size() * 8 + 4) / 5);
    uint32_t buffer = 0;  // pending bits, the oldest highest
    int bits = 0;
    for (uint8_t b : data) {
        // Bits already written are not cleared; they drift out at the top, and the mask with 31
        // hides them. At most 4 pending bits meet 8 new ones, so the 32-bit buffer loses none that
        // still matter.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text += kAlphabet[(buffer >> bits) & 31];
        }
    }
    // One to four leftover bits are filled up with zeros on the right. The single byte 0xFF gives
    // 11111 ("7"), then its last 111 becomes 11100, which is 28 ("4"), so the text is "74".
    if (bits > 0)
        text += kAlphabet[(buffer << (5 - bits)) & 31];
    return text;
}

std::vector<uint8_t> ex_MD5(const std::vector<uint8_t>& data) {
    auto digest = plat::md5Digest(data.data(), data.size());
    return std::vector<uint8_t>(digest.begin(), digest.end());
}

std::string ex_hexMD5(const std::vector<uint8_t>& data) { return ex_hexString(ex_MD5(data)); }
std::string ex_base32MD5(const std::vector<uint8_t>& data) { return ex_base32String(ex_MD5(data)); }

// The direction depends on whether the index is even, so a piece cut out at an odd offset cannot
// be unscrambled by itself. The cast wraps: 0xFF, 0x00 becomes 0x00, 0xFF.
std::vector<uint8_t> ex_scrambledData(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(data);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(i % 2 == 0 ? out[i] + 1 : out[i] - 1);
    return out;
}

std::vector<uint8_t> ex_unscrambledData(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(data);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(i % 2 == 0 ? out[i] - 1 : out[i] + 1);
    return out;
}

// --- dates

namespace {

// All seven numbers are passed whatever the pattern uses, since printf ignores surplus arguments.
// A pattern may hold up to seven conversions, all of them for int.
std::string format(const char* pattern, int a, int b, int c, int d = 0, int e = 0, int f = 0,
                   int g = 0) {
    char text[96];
    std::snprintf(text, sizeof text, pattern, a, b, c, d, e, f, g);
    return text;
}

}  // namespace

std::string ex_standardYearMonthDayRepresentation(const QDateTime& date) {
    QDate d = date.toLocalTime().date();
    return format("%4.4d-%2.2d-%2.2d", d.year(), d.month(), d.day());
}

QDateTime ex_dateWithStandardYearMonthDayRepresentation(const std::string& text) {
    int year = 0, month = 0, day = 0;
    // Text after the third number is ignored, so "2011-5-3 10:20" still names that day.
    if (std::sscanf(text.c_str(), "%d-%d-%d", &year, &month, &day) != 3)
        return {};
    QDate d(year, month, day);
    // The day's start is asked for instead of 00:00, because in some zones a daylight-saving
    // change skips midnight.
    return d.isValid() ? d.startOfDay(Qt::LocalTime) : QDateTime();
}

QDateTime ex_dateFromExifDateString(const std::string& text) {
    QString s = QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed();
    while (s.endsWith(QChar(0)))
        s.chop(1);
    if (s.isEmpty() || s == QLatin1String("0000:00:00 00:00:00"))
        return {};
    // Only the ten characters of the date are changed; the colons of the time must stay for the
    // "HH:mm:ss" pattern below.
    for (int i = 0; i < 10 && i < s.size(); ++i)
        if (s[i] == QLatin1Char(':'))
            s[i] = QLatin1Char('-');
    // Date and time read apart: read as one local time, a time inside a daylight-saving gap
    // would be shifted before it is taken as UTC.
    if (s.size() != 19 || s[10] != QLatin1Char(' '))
        return {};
    // The length and blank checks fix these offsets: the date is at 0 to 9 and the time at 11 to
    // 18.
    QDate day = QDate::fromString(s.left(10), QStringLiteral("yyyy-MM-dd"));
    QTime time = QTime::fromString(s.mid(11), QStringLiteral("HH:mm:ss"));
    if (!day.isValid() || !time.isValid())
        return {};
    return QDateTime(day, time, QTimeZone::utc());
}

std::string ex_accurateLoggingRepresentation(const QDateTime& date) {
    QDateTime local = date.toLocalTime();
    QDate d = local.date();
    QTime t = local.time();
    return format("%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d.%3.3d", d.year(), d.month(), d.day(),
                  t.hour(), t.minute(), t.second(), t.msec());
}

std::string ex_accurateLoggingRepresentationNoDay(const QDateTime& date) {
    QTime t = date.toLocalTime().time();
    return format("%2.2d:%2.2d:%2.2d.%3.3d", t.hour(), t.minute(), t.second(), t.msec());
}

std::string ex_standardYearMonthDayHourMinuteRepresentation(const QDateTime& date) {
    QDateTime local = date.toLocalTime();
    QDate d = local.date();
    QTime t = local.time();
    return format("%4.4d-%2.2d-%2.2d-%2.2d-%2.2d", d.year(), d.month(), d.day(), t.hour(),
                  t.minute());
}

// --- strings

std::string ex_stringWithNewUUID() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::vector<uint8_t> ex_scrambledData(const std::string& text) {
    return ex_scrambledData(std::vector<uint8_t>(text.begin(), text.end()));
}

std::string ex_stringWithScrambledData(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> clear = ex_unscrambledData(data);
    // Through QString so that invalid UTF-8 becomes replacement characters.
    return QString::fromUtf8(reinterpret_cast<const char*>(clear.data()), qsizetype(clear.size()))
        .toStdString();
}

std::string ex_hexMD5(const std::string& text) {
    return ex_hexMD5(std::vector<uint8_t>(text.begin(), text.end()));
}

std::string ex_base32MD5(const std::string& text) {
    return ex_base32MD5(std::vector<uint8_t>(text.begin(), text.end()));
}

namespace {
// The generic locations used below are shared by the user's applications and may not exist yet, so
// callers add their own subfolder and create it.
std::string folder(QStandardPaths::StandardLocation location) {
    return QStandardPaths::writableLocation(location).toStdString();
}
}  // namespace

std::string ex_documentsFolderPath() { return folder(QStandardPaths::DocumentsLocation); }
std::string ex_cachesFolderPath() { return folder(QStandardPaths::GenericCacheLocation); }
std::string ex_libraryFolderPath() { return folder(QStandardPaths::GenericDataLocation); }
std::string ex_applicationSupportFolderPath() { return folder(QStandardPaths::GenericDataLocation); }

// --- threads

bool ex_performBlock(std::function<void()> block, QThread* thread, bool waitUntilDone) {
    if (!block || thread == nullptr)
        return false;
    // A blocking queued call to the calling thread itself would deadlock, so it runs directly.
    // Without waiting, a call to the own thread is still queued and runs after control returns to
    // the event loop.
    if (waitUntilDone && thread == QThread::currentThread()) {
        block();
        return true;
    }
    if (!thread->isRunning())
        return false;
    // A carrier object living in the target thread: the queued call is delivered by that
    // thread's event loop (also when the loop starts only later), and the carrier goes with it.
    QObject* carrier = new QObject;
    // An object can only be pushed away from the thread it lives in, so this happens here, right
    // after its creation and before the call is queued.
    carrier->moveToThread(thread);
    return QMetaObject::invokeMethod(
        carrier,
        [carrier, block = std::move(block)] {
            block();
            carrier->deleteLater();
        },
        waitUntilDone ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}
