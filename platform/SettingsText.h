// The text of settings files, internal to platform/: the video and sound compression settings'
// "key = value" lines, and the INI text of the user's preferences (UserDefaults).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <string>

namespace plat {

// Compression settings: "key = value" lines, a '#' starts a comment, blank lines are skipped.
// Hands every key and value (both trimmed) to `take`, in order.  `take` returns "" to accept
// or a message to refuse; a std::exception it throws refuses with "bad value for <key>".
// Returns false and puts "<what> line <n>: <message>" into *error at the first refusal or at
// a line without '='.
bool readSettingsLines(const std::string& text, const std::string& what,
                       const std::function<std::string(const std::string& key, const std::string& value)>& take,
                       std::string* error);

// ---------------------------------------------------------------------------------------------
// The text of the user's preferences: the INI form of Qt's settings files ("[group]" lines,
// "key=value" lines, ';' comments; texts, numbers and switches as plain text, byte arrays as
// @ByteArray(...), lists of texts separated by commas), read and written here byte for byte as
// Qt's own settings do, but only for the value types the editor stores: texts, numbers,
// switches, byte arrays (an archived colour) and lists of texts (the recent documents).  A value
// of any other of Qt's types (@Variant(...) holding a picture or anything else, @DateTime,
// @Rect, @Size, @Point) is skipped without being decoded.

// What readIniText found.
struct IniReading {
    QVariantMap values;                // key ("group/key" for a key in a group) -> value
    QMap<QString, qsizetype> written;  // key -> the bytes of its line as writeIniText writes it back
    QStringList skipped;               // "“key” <why>" for each value left unread
};

// Reads INI text.  A value whose text is over `maxValueBytes` (in the file, or written back) is
// skipped unread, as is a value of another type than the editor's; both are named in
// reading->skipped.  False, with why, when the text is not in the INI form.
bool readIniText(QByteArrayView text, qsizetype maxValueBytes, IniReading* reading, QString* why);

// The INI text of `values` (groups and keys in order of their names, as Qt's settings write a
// new file).  False, with why, when a value is of another type than the editor's or its text
// would be over `maxValueBytes`: the next reading would skip it.
bool writeIniText(const QVariantMap& values, qsizetype maxValueBytes, QByteArray* text, QString* why);

}  // namespace plat
