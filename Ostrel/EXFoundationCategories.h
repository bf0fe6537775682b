// Small helpers on data, dates, strings, lists and threads: hexadecimal and base32 text, MD5
// digests, a reversible byte scrambling, date texts, UUIDs, the user's folders, and running a
// function on another thread.
//
// Data is std::vector<uint8_t>; texts are UTF-8 std::string; dates are QDateTime (a null
// QDateTime stands for "no date").  No state: every function may be called from any thread.
#pragma once

#include <QDateTime>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

class QThread;

// --- data

// Lower-case hexadecimal text, two digits per byte ("00ab" for the bytes 0x00 0xAB).
std::string ex_hexString(const std::vector<uint8_t>& data);

// The bytes in the base32 alphabet of RFC 4648 ("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), upper case,
// without "=" padding.  Empty for empty data.
std::string ex_base32String(const std::vector<uint8_t>& data);

// The 16-byte MD5 digest (RFC 1321).
std::vector<uint8_t> ex_MD5(const std::vector<uint8_t>& data);
// ex_hexString / ex_base32String of ex_MD5.
std::string ex_hexMD5(const std::vector<uint8_t>& data);
std::string ex_base32MD5(const std::vector<uint8_t>& data);

// A copy with every byte at an even index increased by 1 and every byte at an odd index
// decreased by 1 (modulo 256); ex_unscrambledData is the inverse.
std::vector<uint8_t> ex_scrambledData(const std::vector<uint8_t>& data);
std::vector<uint8_t> ex_unscrambledData(const std::vector<uint8_t>& data);

// --- dates (Gregorian calendar, the local time zone)

// "2011-05-03".
std::string ex_standardYearMonthDayRepresentation(const QDateTime& date);
// The start of the local day read as three numbers "%d-%d-%d" ("2011-5-3"); a null date unless
// three numbers are read or when they name no day.
QDateTime ex_dateWithStandardYearMonthDayRepresentation(const std::string& text);
// An image-metadata time stamp "2011:05:03 10:20:30", taken as UTC.  A null date for the empty
// text, for "0000:00:00 00:00:00" and for text that is no such time stamp.
QDateTime ex_dateFromExifDateString(const std::string& text);
// "2011-05-03 10:20:30.250" and "10:20:30.250".
std::string ex_accurateLoggingRepresentation(const QDateTime& date);
std::string ex_accurateLoggingRepresentationNoDay(const QDateTime& date);
// "2011-05-03-10-20".
std::string ex_standardYearMonthDayHourMinuteRepresentation(const QDateTime& date);

// --- strings

// A new random UUID in canonical upper-case text form ("68753A44-4D6F-1226-9C60-0050E4C00067").
std::string ex_stringWithNewUUID();
// ex_scrambledData of the text's bytes.
std::vector<uint8_t> ex_scrambledData(const std::string& text);
// The unscrambled bytes read as UTF-8 (invalid sequences become U+FFFD); "" for empty data.
std::string ex_stringWithScrambledData(const std::vector<uint8_t>& data);
// Digests of the text's UTF-8 bytes.
std::string ex_hexMD5(const std::string& text);
std::string ex_base32MD5(const std::string& text);
// (The percent-encoding of texts, ex_urlEncodedValue, is in EXStringCategories.h.)

// The user's Documents, cache, library and application-support folders (the XDG folders:
// ~/Documents, ~/.cache, ~/.local/share, ~/.local/share); "" when there is none.
std::string ex_documentsFolderPath();
std::string ex_cachesFolderPath();
std::string ex_libraryFolderPath();
std::string ex_applicationSupportFolderPath();

// --- lists and threads

// A new list of fn(element) for every element, in order.
template <class T, class Fn>
auto ex_arrayByApplyingBlock(const std::vector<T>& list, Fn&& fn)
    -> std::vector<std::decay_t<std::invoke_result_t<Fn&, const T&>>> {
    std::vector<std::decay_t<std::invoke_result_t<Fn&, const T&>>> result;
    result.reserve(list.size());
    for (const T& element : list)
        result.push_back(fn(element));
    return result;
}

// Runs `block` on `thread`'s event loop, optionally waiting until it has run; on the calling
// thread itself with waitUntilDone it runs at once.  The target thread must run (or later start)
// an event loop, or the block never runs and a waiting caller waits for ever.  Returns false,
// running nothing, for a null block or thread and for a thread that is not running.
bool ex_performBlock(std::function<void()> block, QThread* thread, bool waitUntilDone);
