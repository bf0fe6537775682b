// The settings file: every type the editor stores comes back, what another process wrote is
// kept, and whatever stands at the file's path or its folder's is read only when it is a
// regular file within the bound, and written only where it is nothing or a regular file --
// without waiting, and without losing the session's values when it cannot be.
#include "platform/UserDefaults.h"

#include "NotFiles.h"
#include "TestSupport.h"

#include <QByteArray>
#include <QColor>
#include <QDataStream>
#include <QFile>
#include <QIODevice>
#include <QSettings>
#include <QStringList>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// While it lives, this thread is held to permission bits even when it runs as root (whose
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH pass over them): capabilities belong to a thread,
// and the permitted set keeps them for the restoring.  Elsewhere there is nothing to drop.
class HeldToPermissions {
public:
    HeldToPermissions() {
        if (::geteuid() != 0) return;
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = ::syscall(SYS_capset, &header_, dropped) == 0;
    }
    ~HeldToPermissions() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    HeldToPermissions(const HeldToPermissions&) = delete;
    HeldToPermissions& operator=(const HeldToPermissions&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// Something that stands at the settings file or its folder, what a message about it says
// ("" when the settings can be used there), and whether reading it needs this thread held to
// permission bits.
struct Standing {
    std::string name;
    std::function<bool(tarvix_test::NotFileMaker&, const std::string& path)> make;  // false: row skipped
    std::string says;
    bool unreadable = false;
};

bool makeFile(const std::string& path, const std::string& text) {
    writeText(path, text);
    return true;
}

bool makeLink(const std::string& target, const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    return ::symlink(target.c_str(), path.c_str()) == 0;
}

// Rows common to the file and its folder: each thing that is no file, and links to nothing.
std::vector<Standing> commonRows(bool atFolder) {
    std::vector<Standing> rows;
    for (const tarvix_test::NotAFile& what : tarvix_test::notFiles()) {
        const bool folder = std::string(what.says) == "folder";
        rows.push_back({what.name,
                        [what](tarvix_test::NotFileMaker& maker, const std::string& path) {
                            return tarvix_test::makeNotAFile(maker, what, path);
                        },
                        atFolder && folder ? std::string() : std::string(what.says) + ","});
    }
    rows.push_back({"nothing", [](tarvix_test::NotFileMaker&, const std::string&) { return true; }, ""});
    rows.push_back({"a link to nothing",
                    [](tarvix_test::NotFileMaker&, const std::string& path) { return makeLink(path + ".gone", path); },
                    "link to nothing"});
    rows.push_back({"a loop of links",
                    [](tarvix_test::NotFileMaker&, const std::string& path) {
                        return makeLink(path + ".loop", path) && makeLink(path, path + ".loop");
                    },
                    "loop of links"});
    return rows;
}

std::vector<Standing> rowsAtFile() {
    std::vector<Standing> rows = commonRows(false);
    rows.push_back({"a file", [](tarvix_test::NotFileMaker&, const std::string& path) {
                        return makeFile(path, "[General]\nearlier=from before\n");
                    }, ""});
    rows.push_back({"a link to a file",
                    [](tarvix_test::NotFileMaker&, const std::string& path) {
                        return makeFile(path + ".target", "[General]\nearlier=from before\n") && makeLink(path + ".target", path);
                    },
                    ""});
    rows.push_back({"a file over the bound",
                    [](tarvix_test::NotFileMaker&, const std::string& path) {
                        makeFile(path, "[General]\nearlier=from before\n");
                        fs::resize_file(path, plat::UserDefaults::kMaxFileBytes + 1);  // sparse: costs no disk
                        return true;
                    },
                    "too large"});
    rows.push_back({"a file that holds no settings",
                    [](tarvix_test::NotFileMaker&, const std::string& path) {
                        return makeFile(path, "\x01\x02\xff garbage [[[ ]]]\n=\n");
                    },
                    "not in the settings\u2019 INI form"});
    rows.push_back({"an unreadable file",
                    [](tarvix_test::NotFileMaker&, const std::string& path) {
                        return makeFile(path, "[General]\nearlier=from before\n") && ::chmod(path.c_str(), 0) == 0;
                    },
                    "Permission denied", true});
    return rows;
}

std::vector<Standing> rowsAtFolder() {
    std::vector<Standing> rows = commonRows(true);
    rows.push_back({"a file", [](tarvix_test::NotFileMaker&, const std::string& path) { return makeFile(path, "x"); },
                    "a file, not a folder"});
    rows.push_back({"a link to a file",
                    [](tarvix_test::NotFileMaker&, const std::string& path) {
                        return makeFile(path + ".target", "x") && makeLink(path + ".target", path);
                    },
                    "a file, not a folder"});
    rows.push_back({"an unreadable folder",
                    [](tarvix_test::NotFileMaker&, const std::string& path) {
                        return makeFile(path + "/Tarvix.ini", "[General]\nearlier=from before\n") && ::chmod(path.c_str(), 0) == 0;
                    },
                    "Permission denied", true});
    return rows;
}

// Whether this thread, held to permission bits, is refused the file at `path`: false where it
// reads it all the same (a file system that ignores the bits), and the row is skipped.
bool refusedToThisThread(const std::string& path) {
    HeldToPermissions held;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EACCES;
}

}  // namespace

// Every type the editor stores comes back from the file as the editor reads it: texts of any
// characters, numbers, switches, archived colours and other bytes, lists of paths; and keys in
// groups, maps and lists of values as QSettings keeps them.  A file QSettings wrote (the
// settings of an earlier version) reads the same.
TEST(UserDefaults, EveryStoredTypeComesBackFromTheFile) {
    QByteArray colour;
    {
        QDataStream out(&colour, QIODevice::WriteOnly);
        out << QColor::fromRgbF(0.25, 0.5, 0.75, 1);
    }
    QByteArray binary;
    for (int i = 0; i < 256; ++i) binary.append(char(i));
    struct Row {
        const char* key;
        QVariant stored;
        std::function<bool(const QVariant&)> same;  // as the editor reads it back
    };
    auto text = [](QString s) { return [s](const QVariant& v) { return v.toString() == s; }; };
    auto list = [](QStringList l) { return [l](const QVariant& v) { return v.toStringList() == l; }; };
    const QString odd = QStringLiteral(" lead, comma; semicolon = equals \"quoted\" \\back @at #hash\nline \u00e9\u4e2d\U0001F600 ");
    const QVariantMap map{{"a", 1}, {"b", QStringLiteral("two")}};
    const QVariantList values{1, QStringLiteral("x"), true};
    const std::vector<Row> rows = {
        {"plain", QStringLiteral("/home/someone/Movies/Tarvix"), text(QStringLiteral("/home/someone/Movies/Tarvix"))},
        {"odd text", odd, text(odd)},
        {"empty text", QString(), text(QString())},
        {"outputFolderChoice", 2, [](const QVariant& v) { return v.toLongLong() == 2; }},
        {"movieCacheMegabytes", qint64(1) << 40, [](const QVariant& v) { return v.toLongLong() == qint64(1) << 40; }},
        {"negative", -7, [](const QVariant& v) { return v.toLongLong() == -7; }},
        {"ratio", 0.125, [](const QVariant& v) { return v.toDouble() == 0.125; }},
        {"automaticUpdateChecks", false, [](const QVariant& v) { return !v.toBool() && v.isValid(); }},
        {"showDebugMenu", true, [](const QVariant& v) { return v.toBool(); }},
        {"selectionColor", colour, [colour](const QVariant& v) { return v.toByteArray() == colour; }},
        {"bytes", binary, [binary](const QVariant& v) { return v.toByteArray() == binary; }},
        {"recentDocuments", QStringList{"/a/one.magnet", "/b, with comma/two.magnet"},
         list({"/a/one.magnet", "/b, with comma/two.magnet"})},
        {"one recent", QStringList{"/a/one.magnet"}, list({"/a/one.magnet"})},
        {"no recent", QStringList{}, list({})},
        {"group/key", QStringLiteral("in a group"), text(QStringLiteral("in a group"))},
        {"map", map, [map](const QVariant& v) { return v.toMap() == map; }},
        {"values", values, [](const QVariant& v) {
             const QVariantList l = v.toList();
             return l.size() == 3 && l[0].toInt() == 1 && l[1].toString() == "x" && l[2].toBool();
         }},
    };
    const std::string dir = tarvix_test::scratchDir();
    const QString path = QString::fromStdString(dir + "/Tarvix/Tarvix.ini");
    {
        plat::UserDefaults d(path);
        for (const Row& r : rows) d.setValue(r.key, r.stored);
        EXPECT_TRUE(d.synchronize()) << d.problem().toStdString();
    }
    const QString byQt = QString::fromStdString(dir + "/earlier/Tarvix.ini");
    {
        QSettings earlier(byQt, QSettings::IniFormat);
        for (const Row& r : rows) earlier.setValue(r.key, r.stored);
    }
    for (const QString& file : {path, byQt}) {
        plat::UserDefaults reread(file);
        EXPECT_EQ(reread.problem(), "");
        for (const Row& r : rows) {
            SCOPED_TRACE(file.toStdString() + ": " + r.key);
            EXPECT_TRUE(reread.hasStoredValue(r.key));
            EXPECT_TRUE(r.same(reread.value(r.key))) << reread.value(r.key).toString().toStdString();
        }
    }
    // The text is QSettings' own, to the byte.
    EXPECT_EQ(tarvix_test::readFile(path.toStdString()), tarvix_test::readFile(byQt.toStdString()));
}

// Two sessions on one file: each write keeps what the other wrote meanwhile, and the keys it
// changed itself win (a removal too).  Nothing is written while nothing changed.
TEST(UserDefaults, AWriteKeepsWhatAnotherSessionWrote) {
    const std::string file = tarvix_test::scratchDir() + "/Tarvix/Tarvix.ini";
    const QString path = QString::fromStdString(file);
    writeText(file, "[General]\nshared=from the file\ngone=soon\n");
    plat::UserDefaults first(path), second(path);
    first.setValue("first", 1);
    first.setValue("shared", "from the first");
    second.setValue("second", 2);
    second.removeValue("gone");
    ASSERT_TRUE(first.synchronize());
    ASSERT_TRUE(second.synchronize());
    const std::string written = tarvix_test::fingerprint(file);
    EXPECT_TRUE(second.synchronize());  // nothing changed since
    EXPECT_EQ(tarvix_test::fingerprint(file), written);
    plat::UserDefaults reread(path);
    EXPECT_EQ(reread.integer("first"), 1);
    EXPECT_EQ(reread.integer("second"), 2);
    EXPECT_EQ(reread.string("shared"), "from the first");
    EXPECT_FALSE(reread.hasStoredValue("gone"));
    EXPECT_EQ(second.string("shared"), "from the first");  // the merge is what the session reads now
}

// Whatever stands at the settings file or at its folder: at the start, anything but nothing, a
// folder (at the folder) or a regular file within the bound (links followed) is refused with a
// message that says what it is, left alone, and the session runs on its values in memory.  Put
// there while the session runs, a write refuses it the same way, says so, keeps the session's
// values, and tries again at the next synchronize.  No step waits for a pipe's other end.
TEST(UserDefaults, WhatStandsAtTheFileOrItsFolderIsReadAndWrittenOnlyAsAFile) {
    tarvix_test::NotFileMaker maker;
    const std::string base = tarvix_test::scratchDir();
    struct Place {
        const char* name;
        std::vector<Standing> rows;
        bool atFolder;
    };
    int n = 0;
    for (const Place& place : {Place{"at the file", rowsAtFile(), false}, Place{"at its folder", rowsAtFolder(), true}}) {
        for (const Standing& row : place.rows) {
            for (const bool whileRunning : {false, true}) {
                SCOPED_TRACE(std::string(row.name) + " " + place.name + (whileRunning ? ", put there while running" : ", at the start"));
                const std::string dir = base + "/" + std::to_string(++n) + "/config/Tarvix", file = dir + "/Tarvix.ini";
                const std::string thing = place.atFolder ? dir : file;
                fs::create_directories(fs::path(thing).parent_path());
                const QString path = QString::fromStdString(file);
                std::unique_ptr<plat::UserDefaults> d;
                auto openIt = [&] {
                    std::optional<HeldToPermissions> held;
                    if (row.unreadable) held.emplace();
                    d = std::make_unique<plat::UserDefaults>(path);
                };
                if (whileRunning) {
                    openIt();
                    EXPECT_EQ(d->problem(), "");
                    d->setValue("kept", "from this session");
                }
                if (!row.make(maker, thing)) continue;
                if (row.unreadable && !refusedToThisThread(file)) {
                    std::printf("(%s: permission bits are not enforced here)\n", row.name.c_str());
                    continue;
                }
                if (!whileRunning) {
                    tarvix_test::blockingWait("the settings to be read", openIt);
                    if (row.says.empty()) {
                        EXPECT_EQ(d->problem(), "");
                    } else {
                        EXPECT_TRUE(d->problem().contains(QString::fromStdString(row.says))) << d->problem().toStdString();
                        EXPECT_TRUE(d->problem().contains("cannot be read")) << d->problem().toStdString();
                    }
                    d->setValue("kept", "from this session");
                }
                const std::string before = tarvix_test::fingerprint(thing);
                QStringList found;
                QObject::connect(d.get(), &plat::UserDefaults::problemFound, [&](const QString& p) { found << p; });
                bool written = false;
                tarvix_test::blockingWait("the settings to be written", [&] {
                    std::optional<HeldToPermissions> held;
                    if (row.unreadable) held.emplace();
                    written = d->synchronize();
                });
                EXPECT_EQ(d->string("kept"), "from this session");  // never lost for the session
                EXPECT_EQ(maker.pipeOpenings(), 0) << "a pipe was opened";
                if (row.says.empty()) {
                    EXPECT_TRUE(written) << d->problem().toStdString();
                    plat::UserDefaults reread(path);
                    EXPECT_EQ(reread.string("kept"), "from this session");
                    if (row.name == "a file" || row.name == "a link to a file") {
                        EXPECT_EQ(reread.string("earlier"), "from before");  // the file's other values stay
                        EXPECT_EQ(fs::is_symlink(file), row.name == "a link to a file");  // written through the link
                    }
                    continue;
                }
                EXPECT_FALSE(written);
                EXPECT_EQ(tarvix_test::fingerprint(thing), before) << "what stands there was touched";
                if (whileRunning) {
                    ASSERT_EQ(found.size(), 1);
                    EXPECT_TRUE(found[0].contains(QString::fromStdString(row.says))) << found[0].toStdString();
                    EXPECT_EQ(d->problem(), found[0]);
                    EXPECT_TRUE(found[0].contains("cannot be written")) << found[0].toStdString();
                    // Once the file's place is clear again, the next write keeps the session's values.
                    ::chmod(thing.c_str(), 0700);
                    fs::remove_all(thing);
                    fs::create_directories(dir);
                    EXPECT_TRUE(d->synchronize()) << d->problem().toStdString();
                    EXPECT_EQ(plat::UserDefaults(path).string("kept"), "from this session");
                } else {
                    EXPECT_TRUE(found.isEmpty());  // a file refused at the start is never written
                }
                ::chmod(thing.c_str(), 0700);
            }
        }
    }
    EXPECT_EQ(maker.pipeOpenings(), 0);
}
