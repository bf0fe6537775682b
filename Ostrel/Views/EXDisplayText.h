// The text a window shows for a value of a document: a name, a label, a path or a formula as a
// list row, a menu entry, a title, a tool tip or an alert shows it.  A document may name a text
// of megabytes, shared by hundreds of objects; the windows show at most a few hundred
// characters of it, the start and the end with "…" between, and never convert more of it than
// they show: only the bytes of the start and of the end are read, each cut at a character's
// boundary.  The model keeps its value whole; only what is shown is shortened.
//
// Any thread (pure functions).
#pragma once

#include <QString>

#include <string>
#include <string_view>

// The most characters a shown text has, "…" included: a list row, a menu entry, a title.
inline constexpr qsizetype kEXDisplayTextChars = 160;
// The most characters an editor field shows of a text it edits (a formula, an effect's text).
inline constexpr qsizetype kEXEditorTextChars = 1000;

// `utf8` (UTF-8; invalid bytes show as U+FFFD) as a window shows it: whole when it has at most
// `maxChars` characters, else its start, "…" and its end, `maxChars` characters in all.
QString ex_displayText(std::string_view utf8, qsizetype maxChars = kEXDisplayTextChars);
QString ex_displayText(const QString& text, qsizetype maxChars = kEXDisplayTextChars);
inline QString ex_displayText(const std::string& utf8, qsizetype maxChars = kEXDisplayTextChars) {
    return ex_displayText(std::string_view(utf8), maxChars);
}
inline QString ex_displayText(const char* utf8, qsizetype maxChars = kEXDisplayTextChars) {
    return ex_displayText(std::string_view(utf8 ? utf8 : ""), maxChars);
}

// True when ex_displayText shows `text` shortened (its editor then holds less than the value).
bool ex_isShortenedForDisplay(std::string_view utf8, qsizetype maxChars = kEXDisplayTextChars);
bool ex_isShortenedForDisplay(const QString& text, qsizetype maxChars = kEXDisplayTextChars);
