#include "Ostrel/EXLog.h"

#include "Ostrel/EXFoundationCategories.h"
#include "platform/LocalFile.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

// Process-wide logging state, created on first use and never released (messages may be logged
// while the process ends).
struct LogState {
    std::mutex mutex;  // guards the list against the readers on other threads, and the file
    std::vector<std::string> categories;
    bool categoriesRead = false;
    bool filtering = true;
    bool fileTried = false;
    std::FILE* file = nullptr;
};

LogState& state() {
    static LogState* s = new LogState;
    return *s;
}

// A command-line value read as a boolean: leading blanks, a sign and zeros are skipped, then
// "Y", "y", "T", "t" or a digit 1 to 9 mean true.
bool boolValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    while (i < text.size() && text[i] == '0')
        ++i;
    if (i == text.size())
        return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// The process's command line without the program name.
std::vector<std::string> processArguments() {
    QByteArray bytes;
    plat::readLocalFile(std::string("/proc/self/cmdline"), size_t(4) << 20, &bytes);
    const std::string all = bytes.toStdString();
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    return arguments;
}

// "-Key value" pairs: a dash word followed by a word that is not itself a dash word.
void readArgumentDomain(std::vector<std::string>& categories) {
    const std::vector<std::string> arguments = processArguments();
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string& key = arguments[i];
        const std::string& value = arguments[i + 1];
        if (key.size() < 2 || key[0] != '-' || (!value.empty() && value[0] == '-'))
            continue;
        ++i;
        if (key.compare(1, 3, "Log") == 0 && boolValue(value))
            categories.push_back(key.substr(4));
    }
}

}  // namespace

std::vector<std::string>& ex_log_categories() { return state().categories; }

void ex_log_add_category(const std::string& category) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.categories.push_back(category);
}

void ex_log_set_categories_from_arguments(int argc, const char* const* argv) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int i = 0; argv != nullptr && i < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]).starts_with("-Log"))
            s.categories.emplace_back(argv[i] + 4);
    }
}

bool ex_log_is_enabled_for(std::string_view message) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.categoriesRead) {
        s.categoriesRead = true;
        readArgumentDomain(s.categories);
    }
    if (s.categories.empty() || !s.filtering)
        return true;
    for (const std::string& category : s.categories) {
        if (message.find(category) != std::string_view::npos)
            return true;
    }
    return false;
}

void ex_debug_log(std::optional<std::string_view> text) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.fileTried) {
        s.fileTried = true;
        std::string folder = ex_documentsFolderPath();
        if (!folder.empty()) {
            std::string name = "log_" +
                ex_standardYearMonthDayHourMinuteRepresentation(QDateTime::currentDateTime()) + ".txt";
            s.file = std::fopen((std::filesystem::path(folder) / name).c_str(), "w");
        }
    }
    if (s.file == nullptr || !text)
        return;
    std::fwrite(text->data(), 1, text->size(), s.file);
    std::fputc('\n', s.file);
    std::fflush(s.file);
}

void ex_assert_fail() {
    std::fputs("assert\n", stdout);
    std::fflush(nullptr);
    // _Exit, not exit: running static destructors (GL drivers, worker threads) from an
    // arbitrary point can crash instead of ending with the promised status.
    std::_Exit(255);
}
