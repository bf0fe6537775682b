/*
 * Turns settings text into values and back, in two separate forms. The simple form splits "key =
 * value" lines and hands each pair to the caller's function. The INI form follows Qt's settings:
 * reading cuts the bytes into logical lines, undoes the escapes and then interprets the '@' marks,
 * while writing adds the marks first and the escapes second. Reading also runs the values it
 * decodes through the writing code, so that both directions hold them to the same size bound. No
 * state is kept between calls.
 */
#include "platform/SettingsText.h"

#include "platform/LocalFile.h"

#include <QMetaType>

#include <sstream>
#include <stdexcept>

namespace plat {

namespace {
// '\r' is stripped too, so a line that ended in "\r\n" leaves nothing behind once getline has
// taken the '\n'. Text of blanks alone gives an empty string.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}
}  // namespace

// Stops at the first line that fails. The pairs before it have already gone to `take`, so a caller
// that needs all or nothing must collect them before applying them. `take` accepts a pair by
// returning an empty string, and refuses it by returning the message.
bool readSettingsLines(const std::string& text, const std::string& what,
                       const std::function<std::string(const std::string& key, const std::string& value)>& take,
                       std::string* error) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Counted before blank lines and comments are passed over, so that a message gives the
        // line's place in the text, from 1.
        ++number;
        // A '#' starts a comment anywhere, even within a value. Without one, find gives npos and
        // substr keeps the whole line.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        size_t eq = line.find('=');
        std::string message;
        if (eq == std::string::npos) {
            message = "expected key = value";
        } else {
            // Only the first '=' splits, so "a = b=c" gives the key "a" and the value "b=c".
            // Either part may be empty; that is left to `take` to judge.
            std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
            // Lets `take` use conversions such as std::stoi, which throw on text that is no number
            // or is out of range, without catching anything itself.
            try {
                message = take(key, value);
            } catch (const std::exception&) {
                message = "bad value for " + key;
            }
        }
        if (!message.empty()) {
            if (error) *error = what + " line " + std::to_string(number) + ": " + message;
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// INI text

namespace {

bool isHex(uint ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// The -1 for any other character is what ends the digit loop in unescapeValue.
int hexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Only the low 4 bits count, so callers shift without masking: for U+00E9, `ch >> 4` gives 'E' and
// `ch` itself gives '9', hence "%E9".
char upperHex(uint digit) { return "0123456789ABCDEF"[digit & 15]; }

// A key, or a group's name, in the file: letters, digits, '_', '-' and '.' as they are, '/' as
// '\', any other character as %XX (up to U+00FF) or %UXXXX.
void escapeKey(const QString& key, QByteArray* out) {
    for (QChar qch : key) {
        const uint ch = qch.unicode();
        if (ch == '/') {
            *out += '\\';
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                   ch == '-' || ch == '.') {
            *out += char(ch);
        } else if (ch <= 0xFF) {
            *out += '%';
            *out += upperHex(ch >> 4);
            *out += upperHex(ch);
        } else {
            *out += "%U";
            // Four digits, highest first: U+20AC becomes "%U20AC". A character beyond U+FFFF is
            // two UTF-16 units and goes out as two such escapes.
            for (int shift = 12; shift >= 0; shift -= 4) *out += upperHex(ch >> shift);
        }
    }
}

// The reverse of escapeKey, but lenient: a '%' without valid digits after it stays in the key as
// it is, so no key is refused here.
QString unescapeKey(QByteArrayView key) {
    const QString decoded = QString::fromUtf8(key);
    QString out;
    out.reserve(decoded.size());
    for (qsizetype i = 0; i < decoded.size();) {
        const QChar ch = decoded.at(i);
        if (ch == u'\\') {
            out += u'/';
            ++i;
            continue;
        }
        // A '%' in last place has nothing after it to look at, so it is kept before `first` is
        // used as an index.
        if (ch != u'%' || i == decoded.size() - 1) {
            out += ch;
            ++i;
            continue;
        }
        qsizetype first = i + 1;
        int digits = 2;
        if (decoded.at(first) == u'U') {
            ++first;
            digits = 4;
        }
        // The length is checked before slicing, because sliced() must stay within the string;
        // toUShort then clears `ok` if the characters are not hex digits.
        bool ok = first + digits <= decoded.size();
        const ushort code = ok ? QStringView(decoded).sliced(first, digits).toUShort(&ok, 16) : 0;
        if (!ok) {
            // Only the '%' is consumed; what follows is read again as ordinary characters.
            out += u'%';
            ++i;
            continue;
        }
        out += QChar(code);
        i = first + digits;
    }
    return out;
}

// One text of a value in the file: control characters escaped, '"' and '\' escaped, quoted when
// it holds ';', ',' or '=' or starts or ends with a space.  `bytes` (the text of a byte array):
// every character from U+007F up as \xNN; else UTF-8.
void escapeText(const QString& text, QByteArray* out) {
    // Only a real byte array starts this way here: scalarText doubles the '@' of a string that
    // looks the same, or wraps it in "@String(".
    const bool bytes = text.startsWith(QLatin1String("@ByteArray("));
    const qsizetype start = out->size();
    // `escapeHexDigit` is set after a numeric escape. The reader takes every digit that follows as
    // part of that escape, so a hex digit coming next must be escaped as well: U+0001 then "AG"
    // becomes \x1\x41G, where \x1AG would read back as U+001A and "G".
    bool quote = false, escapeHexDigit = false;
    QString plain;  // characters waiting to go out as UTF-8
    // Characters are gathered and converted together, because the two halves of a surrogate pair
    // make valid UTF-8 only as a pair. It must run before anything is appended directly, or the
    // text would go out in the wrong order.
    auto flush = [&] {
        if (!plain.isEmpty()) *out += plain.toUtf8();
        plain.clear();
    };
    for (QChar qch : text) {
        const uint ch = qch.unicode();
        if (ch == ';' || ch == ',' || ch == '=') quote = true;
        if (escapeHexDigit && isHex(ch)) {
            flush();
            *out += "\\x" + QByteArray::number(ch, 16);
            continue;
        }
        escapeHexDigit = false;
        const char* named = nullptr;
        switch (ch) {
        case '\0': named = "\\0"; escapeHexDigit = true; break;
        case '\a': named = "\\a"; break;
        case '\b': named = "\\b"; break;
        case '\f': named = "\\f"; break;
        case '\n': named = "\\n"; break;
        case '\r': named = "\\r"; break;
        case '\t': named = "\\t"; break;
        case '\v': named = "\\v"; break;
        case '"': named = "\\\""; break;
        case '\\': named = "\\\\"; break;
        default: break;
        }
        if (named) {
            flush();
            *out += named;
        } else if (ch <= 0x1F || (ch >= 0x7F && bytes)) {
            flush();
            *out += "\\x" + QByteArray::number(ch, 16);
            escapeHexDigit = true;
        } else if (bytes) {
            *out += char(ch);
        } else {
            plain += qch;
        }
    }
    flush();
    // The reader drops unquoted spaces at either end, and would take a bare ',' as a list
    // separator and a bare ';' as the start of a comment. The size check keeps an empty text from
    // being indexed.
    if (quote || (start < out->size() && (out->at(start) == ' ' || out->back() == ' '))) {
        // Inserted at `start`, not at 0, since `out` already holds the key and any earlier items
        // of the list.
        out->insert(start, '"');
        *out += '"';
    }
}

// The text of one value of a type the editor stores, before escaping; false for any other type.
bool scalarText(const QVariant& value, QString* text) {
    switch (value.metaType().id()) {
    // An invalid QVariant is stored as a mark of its own, so that it reads back as invalid and not
    // as an empty text.
    case QMetaType::UnknownType:
        *text = QStringLiteral("@Invalid()");
        return true;
    case QMetaType::QByteArray:
        *text = QStringLiteral("@ByteArray(") + QLatin1StringView(value.toByteArray()) + u')';
        return true;
    // Numbers and booleans are stored as bare text without a mark, so they read back as strings
    // and the caller converts them.
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
        *text = value.toString();
        // Text with a NUL is wrapped in a mark. Otherwise a leading '@' is doubled, so that
        // "@home" goes out as "@@home" and is not mistaken for a mark; scalarValue takes the extra
        // '@' off again.
        if (text->contains(QChar(0)))
            *text = QStringLiteral("@String(") + *text + u')';
        else if (text->startsWith(u'@'))
            text->prepend(u'@');
        return true;
    default:
        return false;
    }
}

// The escaped text of a value: a scalar, or a list of them (an empty list as "@Invalid()").
bool valueText(const QVariant& value, QByteArray* out) {
    // When a later item of a list is refused, the items before it are already in `out`, so the
    // caller must discard the text on false. A list of one item is written just as that item alone
    // would be, and reads back as a single value.
    const int type = value.metaType().id();
    if (type != QMetaType::QStringList && type != QMetaType::QVariantList) {
        QString text;
        if (!scalarText(value, &text)) return false;
        escapeText(text, out);
        return true;
    }
    const QVariantList items = value.toList();
    if (items.isEmpty()) *out += "@Invalid()";
    for (qsizetype i = 0; i < items.size(); ++i) {
        // Items are separated by commas with no nesting, so a list within a list has no form in
        // the file and is refused.
        const int itemType = items[i].metaType().id();
        QString text;
        if (itemType == QMetaType::QStringList || itemType == QMetaType::QVariantList || !scalarText(items[i], &text))
            return false;
        if (i > 0) *out += ", ";
        escapeText(text, out);
    }
    return true;
}

// A value's text in the file, as Qt's settings take it: one text or a list of them (true), with
// its escapes, quotes and line continuations undone.
bool unescapeValue(QByteArrayView s, QString* text, QStringList* list) {
    static constexpr char kEscapes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'},
                                           {'v', '\v'}, {'"', '"'},  {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
    // `quoted` says that the current item had quotes anywhere, `inQuotes` that the position is
    // inside them now. An item that had quotes keeps its trailing spaces.
    bool isList = false, inQuotes = false, quoted = false, cut = false;  // cut: ends inside an escape
    // `chopLimit` is the length of `text` that chopSpaces must not cut into. It moves up after
    // each escape, so a space written as \x20 survives while a bare trailing one is dropped.
    qsizetype i = 0, chopLimit = 0;
    auto skipSpaces = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        chopLimit = text->size();
    };
    auto chopSpaces = [&] {
        qsizetype n = text->size();
        while (n > chopLimit && (text->at(n - 1) == u' ' || text->at(n - 1) == u'\t')) --n;
        text->truncate(n);
    };
    // A numeric escape: digits of `base` from i on, as one UTF-16 unit.
    auto number = [&](char16_t value, int base) {
        // Takes as many digits as there are, and the char16_t cast keeps the low 16 bits: \x41
        // gives 4 * 16 + 1 = 65, 'A', while \x12345 gives U+2345. With base 8 a digit 8 or 9 ends
        // the number.
        for (int d; i < s.size() && (d = hexValue(s[i])) >= 0 && d < base; ++i) value = char16_t(value * base + d);
        *text += QChar(value);
        chopLimit = text->size();
    };
    skipSpaces();
    while (i < s.size()) {
        const char ch = s[i];
        if (ch == '\\') {
            if (++i >= s.size()) {
                cut = true;
                break;
            }
            const char e = s[i++];
            bool named = false;
            for (const auto& pair : kEscapes)
                if (e == pair[0]) {
                    *text += QLatin1Char(pair[1]);
                    named = true;
                }
            if (named) {
                chopLimit = text->size();
            } else if (e == 'x') {
                if (i >= s.size()) {
                    cut = true;
                    break;
                }
                if (isHex(uchar(s[i])))
                    number(0, 16);
                else
                    chopLimit = text->size();
            } else if (e >= '0' && e <= '7') {
                // The first octal digit has been consumed as `e`, so it seeds the value and the
                // loop goes on from the next one.
                number(char16_t(e - '0'), 8);
            } else {
                // A line continuation (any other character is dropped).
                if ((e == '\n' || e == '\r') && i < s.size() && (s[i] == '\n' || s[i] == '\r') && s[i] != e) ++i;
                chopLimit = text->size();
            }
        } else if (ch == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            // Blanks between a closing quote and the next ',' belong to no text.
            if (!inQuotes) skipSpaces();
        } else if (ch == ',' && !inQuotes) {
            if (!quoted) chopSpaces();
            isList = true;
            *list << *text;
            text->clear();
            quoted = false;
            ++i;
            skipSpaces();
        } else {
            // Starts one past `i`, so that a ',' inside quotes is taken as text and the loop moves
            // on. The run is decoded as a whole; the stopping characters are ASCII and so cannot
            // split a UTF-8 sequence.
            qsizetype j = i + 1;
            while (j < s.size() && s[j] != '\\' && s[j] != '"' && s[j] != ',') ++j;
            *text += QString::fromUtf8(s.sliced(i, j - i));
            i = j;
        }
    }
    if (!quoted && !cut) chopSpaces();
    // The last item has no ',' after it to add it. "a," therefore gives two items, the second
    // empty.
    if (isList) *list << *text;
    return isList;
}

// One text read as Qt's settings take it, when it is of a type the editor stores; false for the
// marks of Qt's other types, which are left undecoded.
bool scalarValue(const QString& s, QVariant* value) {
    // Without a leading '@' the text is the value. The marks also need a closing ')', and a text
    // that only resembles one is kept as plain text.
    if (s.startsWith(u'@')) {
        if (s.endsWith(u')')) {
            if (s.startsWith(QLatin1String("@ByteArray("))) {
                *value = QStringView(s).sliced(11).chopped(1).toLatin1();
                return true;
            }
            if (s.startsWith(QLatin1String("@String("))) {
                *value = QStringView(s).sliced(8).chopped(1).toString();
                return true;
            }
            for (const char* other : {"@Variant(", "@DateTime(", "@Rect(", "@Size(", "@Point("})
                if (s.startsWith(QLatin1String(other))) return false;
            if (s == QLatin1String("@Invalid()")) {
                *value = QVariant();
                return true;
            }
        }
        // Undoes the doubling from scalarText: "@@home" becomes "@home".
        if (s.startsWith(QLatin1String("@@"))) {
            *value = s.sliced(1);
            return true;
        }
    }
    *value = s;
    return true;
}

// Which of Qt's types a text marks, for the message that says it was skipped: "@Variant", ...
QString markOf(const QString& s) { return s.left(s.indexOf(u'(')); }

// The next line of INI text from `at`: [start, start + length) with the first '=' outside quotes
// at `equals` (-1 without one).  Blank lines and comments (';' to the line's end) are passed
// over; a line goes on past its end inside quotes or after a '\'.
bool nextLine(QByteArrayView data, qsizetype& at, qsizetype& start, qsizetype& length, qsizetype& equals) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    bool inQuotes = false;
    equals = -1;
    start = at;
    while (start < data.size() && space(data[start])) ++start;
    qsizetype i = start;
    while (i < data.size()) {
        const char ch = data[i++];
        if (ch == '=') {
            // Later '=' characters are part of the value.
            if (!inQuotes && equals == -1) equals = i - 1;
        } else if (ch == '\n' || ch == '\r') {
            if (i == start + 1) {
                ++start;
            } else if (!inQuotes) {
                // The line end is left unread; the next call skips it with the other leading
                // blanks.
                --i;
                break;
            }
        } else if (ch == '\\') {
            // The character after a '\' is passed over with it, so \" does not open or close
            // quotes and an escaped line end does not end the line. A two-character line end
            // counts as one.
            if (i < data.size()) {
                const char next = data[i++];
                if (i < data.size() && ((next == '\n' && data[i] == '\r') || (next == '\r' && data[i] == '\n'))) ++i;
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else if (ch == ';') {
            // A ';' in first place makes a comment: the scan passes its line and the blanks after
            // it, then begins a new line at `start`.
            if (i == start + 1) {
                while (i < data.size() && data[i] != '\n' && data[i] != '\r') ++i;
                while (i < data.size() && space(data[i])) ++i;
                start = i;
            } else if (!inQuotes) {
                // A ';' after other text ends the line here and is left unread, so the next call
                // finds it in first place and skips it as a comment.
                --i;
                break;
            }
        }
    }
    at = i;
    length = i - start;
    // Zero length occurs only at the end of the data, which ends the caller's loop.
    return length > 0;
}

// The line of one key and value in a group's text ("name=value\n"), and the bytes of its value;
// false for a value of another type than the editor's.
bool entryLine(const QString& name, const QVariant& value, QByteArray* out, qsizetype* valueBytes) {
    escapeKey(name, out);
    *out += '=';
    // Taken after the '=', so `valueBytes` counts the escaped value alone, without the name or the
    // line end. It is not set when the value is refused.
    const qsizetype start = out->size();
    if (!valueText(value, out)) return false;
    *valueBytes = out->size() - start;
    *out += '\n';
    return true;
}

// A key's name within its group: what follows the first '/'.
QString nameInGroup(const QString& key) { return key.mid(key.indexOf(u'/') + 1); }

QString overBound(qsizetype maxValueBytes) {
    return QStringLiteral("is over %1").arg(QString::fromStdString(sizeInWords(size_t(maxValueBytes))));
}

QString typeName(const QVariant& value) {
    return value.isValid() ? QString::fromLatin1(value.metaType().name()) : QStringLiteral("nothing");
}

}  // namespace

// Malformed lines do not stop the reading: the rest is still gathered, and false with `why` comes
// at the end. Entries that are too long or of a foreign type are listed in `skipped` and do not
// make the result false.
bool readIniText(QByteArrayView data, qsizetype maxValueBytes, IniReading* reading, QString* why) {
    *reading = {};
    // A UTF-8 byte order mark would otherwise become part of the first line and hide its '['.
    if (data.startsWith("\xef\xbb\xbf")) data = data.sliced(3);
    QString group;  // "" or "name/"
    bool wellFormed = true;
    qsizetype at = 0, start = 0, length = 0, equals = -1;
    while (nextLine(data, at, start, length, equals)) {
        const QByteArrayView line = data.sliced(start, length);
        if (line.startsWith('[')) {
            qsizetype end = line.indexOf(']');
            if (end < 0) {
                wellFormed = false;
                end = line.size();
            }
            const QByteArrayView name = line.first(end).sliced(1).trimmed();
            // [General] holds the keys without a group, so a group really called "General" is
            // written as [%General]; only the '%' is taken off and the letter case stays.
            if (name.compare("general", Qt::CaseInsensitive) == 0)
                group.clear();
            else if (name.compare("%general", Qt::CaseInsensitive) == 0)
                group = QString::fromLatin1(name.sliced(1)) + u'/';
            else
                group = unescapeKey(name) + u'/';
            continue;
        }
        if (equals < 0) {
            if (!line.startsWith(';')) wellFormed = false;
            continue;
        }
        // `equals` counts from the start of the data, so `start` is subtracted to index within the
        // line.
        const QString key = group + unescapeKey(line.first(equals - start).trimmed());
        const QByteArrayView raw = line.sliced(equals - start + 1);
        auto skip = [&](const QString& reason) {
            // An earlier entry of the same key may have been accepted; it is removed so that a
            // skipped entry does not leave that older value standing.
            reading->values.remove(key);
            reading->written.remove(key);
            reading->skipped << QStringLiteral("\u201c%1\u201d %2").arg(key, reason);
        };
        // Checked on the raw bytes first, so that an oversized value is never decoded.
        if (raw.size() > maxValueBytes) {
            skip(overBound(maxValueBytes));
            continue;
        }
        QString text;
        QStringList texts;
        QVariant value;
        QString foreign;
        if (unescapeValue(raw, &text, &texts)) {
            // A list of texts only, as Qt gives it; a list of other values where one is marked.
            QVariantList items;
            bool textsOnly = true;
            for (const QString& item : texts) {
                QVariant v;
                if (!scalarValue(item, &v)) {
                    foreign = markOf(item);
                    break;
                }
                // A doubled '@' still means plain text, so "a, @@b" stays a list of strings, while
                // "a, @Invalid()" becomes a list of variants.
                textsOnly = textsOnly && (!item.startsWith(u'@') || item.startsWith(QLatin1String("@@")));
                items << v;
            }
            if (textsOnly) {
                QStringList list;
                for (const QVariant& item : items) list << item.toString();
                value = list;
            } else {
                value = items;
            }
        } else if (!scalarValue(text, &value)) {
            foreign = markOf(text);
        }
        if (!foreign.isEmpty()) {
            skip(QStringLiteral("holds a value of a type the editor does not store (%1)").arg(foreign));
            continue;
        }
        // Written back, its text may differ (escaped otherwise): held to the bound as well.
        QByteArray back;
        // The text can grow: "@ByteArray(é)" takes 14 bytes as UTF-8, but is written back with
        // \xe9 and takes 16. Without this check a value could be read that writeIniText then
        // refuses.
        qsizetype valueBytes = 0;
        entryLine(nameInGroup(key), value, &back, &valueBytes);
        if (valueBytes > maxValueBytes) {
            skip(overBound(maxValueBytes));
            continue;
        }
        reading->values.insert(key, value);
        // The size of the whole line as it would be written, with its name and line end, not the
        // size it had in the data.
        reading->written.insert(key, back.size());
    }
    if (!wellFormed) {
        *why = QStringLiteral("its text is not in the settings\u2019 INI form");
        return false;
    }
    return true;
}

// Lines are appended to `text` as they are made, so on false it holds an incomplete text and only
// `why` is of use. An empty map gives an empty text.
bool writeIniText(const QVariantMap& values, qsizetype maxValueBytes, QByteArray* text, QString* why) {
    // Groups in order of their names ("" first, written as [General]), keys in order within.
    QMap<QString, QMap<QString, QVariant>> groups;
    for (auto it = values.begin(); it != values.end(); ++it) {
        // Only the first '/' separates the group: "view/grid/step" goes under [view] as
        // "grid/step", which escapeKey writes as "grid\step".
        const qsizetype slash = it.key().indexOf(u'/');
        groups[slash < 0 ? QString() : it.key().left(slash)].insert(slash < 0 ? it.key() : it.key().mid(slash + 1),
                                                                   it.value());
    }
    text->clear();
    for (auto group = groups.begin(); group != groups.end(); ++group) {
        QByteArray name;
        escapeKey(group.key(), &name);
        // Mirrors the reader's two special names, so that keys without a group and those of a
        // group called "general" in any letter case stay apart.
        if (name.isEmpty())
            name = "General";
        else if (name.compare("general", Qt::CaseInsensitive) == 0)
            name.prepend('%');
        if (group != groups.begin()) *text += '\n';
        *text += '[' + name + "]\n";
        for (auto it = group->begin(); it != group->end(); ++it) {
            // The full key is put together again so that a message names it as the caller does.
            const QString key = group.key().isEmpty() ? it.key() : group.key() + u'/' + it.key();
            qsizetype valueBytes = 0;
            if (!entryLine(it.key(), it.value(), text, &valueBytes)) {
                *why = QStringLiteral("the value of \u201c%1\u201d is of a type the settings do not keep (%2)")
                           .arg(key, typeName(it.value()));
                return false;
            }
            if (valueBytes > maxValueBytes) {
                *why = QStringLiteral("the value of \u201c%1\u201d %2").arg(key, overBound(maxValueBytes));
                return false;
            }
        }
    }
    return true;
}

}  // namespace plat
