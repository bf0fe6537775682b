// The toolkit's debug log: messages filtered by category words, and a debug log file.
//
// Categories come from the command line ("-LogTrack YES" makes "Track" a category) or from
// code.  An empty category list lets every message through; otherwise a
// message passes when any category word occurs inside it.
//
// Threads: the category list is owned by the main thread (ex_log_categories hands out the list
// itself).  ex_log_is_enabled_for and ex_debug_log may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The category list (created empty on first use).  Main thread only.
std::vector<std::string>& ex_log_categories();

// Appends a category word.  Main thread only.
void ex_log_add_category(const std::string& category);

// Every argument that begins with "-Log" adds the text after those four characters (so
// "-LogExport" adds "Export").  `argv` holds `argc` UTF-8 strings; null entries are skipped.
void ex_log_set_categories_from_arguments(int argc, const char* const* argv);

// Whether `message` is to be logged.  The first call also reads the process's own command line
// as key-value pairs ("-Key value") and adds, for every key beginning with "Log" whose value is
// true ("YES", "true", a non-zero number, ...), the text after "Log".  Then: true when the list is
// empty, else true when any category occurs inside the message, else false.
bool ex_log_is_enabled_for(std::string_view message);

// Writes `text` and a newline to the debug log file and flushes.  The first call (with or without
// text) creates the file "log_<yyyy-MM-dd-HH-mm>.txt" in the user's Documents folder, replacing
// one of that name.  When the file cannot be created, nothing is written, silently.
void ex_debug_log(std::optional<std::string_view> text = std::nullopt);

// Prints "assert" on standard output and ends the process with exit status -1 (255).  For
// assertions that must stop the program even in release builds.
[[noreturn]] void ex_assert_fail();
