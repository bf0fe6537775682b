// The text of settings files: "key = value" lines, a '#' starts a comment, blank lines are
// skipped.  Internal to platform/ (the video and sound compression settings read it).
#pragma once

#include <functional>
#include <string>

namespace plat {

// Hands every key and value (both trimmed) to `take`, in order.  `take` returns "" to accept
// or a message to refuse; a std::exception it throws refuses with "bad value for <key>".
// Returns false and puts "<what> line <n>: <message>" into *error at the first refusal or at
// a line without '='.
bool readSettingsLines(const std::string& text, const std::string& what,
                       const std::function<std::string(const std::string& key, const std::string& value)>& take,
                       std::string* error);

}  // namespace plat
