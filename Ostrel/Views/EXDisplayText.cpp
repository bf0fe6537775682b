#include "Ostrel/Views/EXDisplayText.h"

#include <algorithm>

namespace {

constexpr QChar kEllipsis(0x2026);
// A character is at most 4 bytes of UTF-8 (3 of them continuation bytes) and 2 UTF-16 units.
constexpr size_t kMaxUtf8Bytes = 4;
constexpr size_t kMaxContinuation = 3;

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `n` UTF-16 units of `q`, a surrogate pair never split.
QString leftUnits(const QString& q, qsizetype n) {
    if (q.size() <= n) return q;
    if (n > 0 && q[n - 1].isHighSurrogate()) --n;
    return q.left(n);
}

// The last `n` UTF-16 units of `q`, a surrogate pair never split.
QString rightUnits(const QString& q, qsizetype n) {
    if (q.size() <= n) return q;
    qsizetype from = q.size() - n;
    if (q[from].isLowSurrogate()) ++from;
    return q.mid(from);
}

// The start of `s` as `n` units: only the bytes that can hold them are converted, cut back to
// the start of a character.
QString head(std::string_view s, qsizetype n) {
    size_t bytes = std::min(s.size(), size_t(n) * kMaxUtf8Bytes);
    for (size_t k = 0; k < kMaxContinuation && bytes > 0 && bytes < s.size() && isContinuation(s[bytes]); ++k) --bytes;
    return leftUnits(QString::fromUtf8(s.data(), qsizetype(bytes)), n);
}

// The end of `s` as `n` units, converted from the bytes that can hold them, cut forward to the
// start of a character.
QString tail(std::string_view s, qsizetype n) {
    size_t from = s.size() - std::min(s.size(), size_t(n) * kMaxUtf8Bytes);
    for (size_t k = 0; k < kMaxContinuation && from < s.size() && isContinuation(s[from]); ++k) ++from;
    return rightUnits(QString::fromUtf8(s.data() + from, qsizetype(s.size() - from)), n);
}

qsizetype boundedMax(qsizetype maxChars) { return std::max<qsizetype>(maxChars, 3); }

}  // namespace

QString ex_displayText(const QString& text, qsizetype maxChars) {
    maxChars = boundedMax(maxChars);
    if (text.size() <= maxChars) return text;
    const qsizetype front = maxChars / 2, back = maxChars - 1 - front;
    return leftUnits(text, front) + kEllipsis + rightUnits(text, back);
}

QString ex_displayText(std::string_view utf8, qsizetype maxChars) {
    maxChars = boundedMax(maxChars);
    // Every character takes at least one byte and gives at most as many UTF-16 units as it has
    // bytes: a text of at most maxChars bytes fits, and one of at most 4 × maxChars bytes costs
    // little to convert whole.
    if (utf8.size() <= size_t(maxChars) * kMaxUtf8Bytes) {
        const QString whole = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
        return ex_displayText(whole, maxChars);
    }
    const qsizetype front = maxChars / 2, back = maxChars - 1 - front;
    return head(utf8, front) + kEllipsis + tail(utf8, back);
}

bool ex_isShortenedForDisplay(std::string_view utf8, qsizetype maxChars) {
    maxChars = boundedMax(maxChars);
    if (utf8.size() <= size_t(maxChars)) return false;
    if (utf8.size() > size_t(maxChars) * kMaxUtf8Bytes) return true;
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).size() > maxChars;
}

bool ex_isShortenedForDisplay(const QString& text, qsizetype maxChars) { return text.size() > boundedMax(maxChars); }
