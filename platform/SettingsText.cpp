#include "platform/SettingsText.h"

#include <sstream>
#include <stdexcept>

namespace plat {

namespace {
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}
}  // namespace

bool readSettingsLines(const std::string& text, const std::string& what,
                       const std::function<std::string(const std::string& key, const std::string& value)>& take,
                       std::string* error) {
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        size_t eq = line.find('=');
        std::string message;
        if (eq == std::string::npos) {
            message = "expected key = value";
        } else {
            std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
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

}  // namespace plat
