#include "Ostrel/EXFoundationCategories.h"
#include "Ostrel/EXLog.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace fs = std::filesystem;

namespace {

// The child process of Log.CommandLineCategoriesAndDebugFile, started with TARVIX_LOG_CHILD set,
// a command line of its own and its own Documents folder.  It reports the categories the log read
// from that command line, writes the debug log and ends before the test runner starts: it is no
// test of its own, which would only ever be reported as skipped in the suite's normal run.
[[maybe_unused]] const bool kRanAsLogChild = [] {
    if (std::getenv("TARVIX_LOG_CHILD") == nullptr)
        return false;
    ex_log_is_enabled_for("");  // reads the command line
    for (const std::string& c : ex_log_categories())
        std::cout << "category=" << c << "\n";
    ex_debug_log();
    ex_debug_log("first line");
    ex_debug_log("second line: ü");
    std::cout << "documents=" << ex_documentsFolderPath() << std::endl;
    std::_Exit(0);
    return true;
}();

}  // namespace

TEST(Log, CategoriesFilterMessages) {
    ex_log_categories().clear();
    EXPECT_TRUE(ex_log_is_enabled_for("anything goes without categories"));
    ex_log_add_category("Track");
    ex_log_add_category("Export");
    EXPECT_TRUE(ex_log_is_enabled_for("Tracking probe 3"));
    EXPECT_TRUE(ex_log_is_enabled_for("MCExport: pass 2"));
    EXPECT_FALSE(ex_log_is_enabled_for("stabilising frame 12"));

    const char* argv[] = {"tarvix", "-LogSeek", "YES", "-NSDocument", nullptr};
    ex_log_set_categories_from_arguments(4, argv);
    EXPECT_EQ(ex_log_categories(), (std::vector<std::string>{"Track", "Export", "Seek"}));
    EXPECT_TRUE(ex_log_is_enabled_for("Seeking to 4.0 s"));
    ex_log_categories().clear();
}

TEST(Log, CommandLineCategoriesAndDebugFile) {
    const fs::path scratch = tarvix_test::scratchDir();
    const fs::path config = scratch / "config", documents = scratch / "Docs";
    fs::create_directories(config);
    fs::create_directories(documents);
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << documents.string() << "\"\n";

    const std::string self = tarvix_test::thisProgram();
    std::string output;
    int rc = tarvix_test::run("TARVIX_LOG_CHILD=1 XDG_CONFIG_HOME='" + config.string() + "' '" + self +
                                  "' -LogTrack YES -LogExport NO -LogSeek 1 -Verbose",
                              &output);
    ASSERT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("category=Track\n"), std::string::npos) << output;
    EXPECT_NE(output.find("category=Seek\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("category=Export"), std::string::npos) << output;
    EXPECT_NE(output.find("documents=" + documents.string()), std::string::npos) << output;

    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(documents))
        logs.push_back(entry.path());
    ASSERT_EQ(logs.size(), 1u);
    const std::string name = logs[0].filename().string();
    EXPECT_EQ(name.substr(0, 4), "log_");
    EXPECT_EQ(name.size(), std::string("log_2026-12-12-08-30.txt").size()) << name;
    auto content = tarvix_test::readFile(logs[0].string());
    EXPECT_EQ(std::string(content.begin(), content.end()), "first line\nsecond line: ü\n");
}

TEST(LogDeathTest, AssertFailEndsTheProcess) {
    EXPECT_EXIT(ex_assert_fail(), testing::ExitedWithCode(255), "");
}
