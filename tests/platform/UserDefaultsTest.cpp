// The settings file: every type the editor stores comes back and no other is decoded, a change
// is written shortly after it is made, what another process wrote is kept, a write is held to
// what the next start reads and leaves nothing else in the folder, and whatever stands at the
// file's path or its folder's is read only when it is a regular file within the bound, and
// written only where it is nothing or a regular file that may be written -- without waiting,
// and without losing the session's values when it cannot be.
#include "platform/UserDefaults.h"

#include "NotFiles.h"
#include "TestSupport.h"

#include "EventWait.h"

#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QIODevice>
#include <QRect>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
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
// groups and lists of values as QSettings keeps them.  A file QSettings wrote (the settings of
// an earlier version) reads the same, and what is written is QSettings' own text, to the byte.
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
        {"odd list", QStringList{" spaced ", "@at", "quote\" back\\", "\x01\x02", ""},
         list({" spaced ", "@at", "quote\" back\\", "\x01\x02", ""})},
        {"at sign", QStringLiteral("@home @Variant(x)"), text(QStringLiteral("@home @Variant(x)"))},
        {"a byte array's look", QStringLiteral("@ByteArray(x)"), text(QStringLiteral("@ByteArray(x)"))},
        {"nul", QString::fromLatin1("a\0" "1b", 4), text(QString::fromLatin1("a\0" "1b", 4))},
        {"no recent", QStringList{}, list({})},
        {"group/key", QStringLiteral("in a group"), text(QStringLiteral("in a group"))},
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

// A file written by hand reads as Qt's own settings read it: comments, quotes, escapes, lines
// continued, lists, groups with escaped names, the [%General] group, CRLF line ends, a UTF-8
// mark, keys given twice, and the marks of texts, byte arrays and nothing.
TEST(UserDefaults, AFileWrittenByHandReadsAsQtReadsIt) {
    const std::vector<std::string> texts = {
        "; a comment\n[General]\na = 1 ; after it\nb=\"quoted, with a comma\"\n  spaced key  =  v  \n",
        "a=first \\\n second\nb=\\x41\\102\\t\\\"q\\\" \\xe9\\x20ac\n",
        "a=x, \"y, z\",  w  \nb=one,\nc=\"\"\n",
        "[%General]\nk=v\n[General]\nk=w\n[my%20group]\nk%2Fx=v\nk\\y=w\n",
        "a=1\r\nb=2\r\n\r\n[g]\r\nc=3\r\n",
        "\xef\xbb\xbf" "a=1\na=2\n",
        "a=@@at\nb=@String(a\\0b)\nc=@Invalid()\nd=@ByteArray(\\xff\\0\\x1)\ne=@ByteArray(x), @@y, @Invalid()\nf=@home\n",
    };
    const std::string dir = tarvix_test::scratchDir();
    int n = 0;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string file = dir + "/" + std::to_string(++n) + ".ini";
        writeText(file, text);
        const QSettings qt(QString::fromStdString(file), QSettings::IniFormat);
        const plat::UserDefaults d(QString::fromStdString(file));
        EXPECT_EQ(d.problem(), "");
        const QStringList keys = qt.allKeys();
        ASSERT_FALSE(keys.isEmpty());
        for (const QString& key : keys) {
            SCOPED_TRACE(key.toStdString());
            EXPECT_TRUE(d.hasStoredValue(key));
            EXPECT_EQ(d.value(key), qt.value(key)) << d.value(key).toString().toStdString() << " | "
                                                   << qt.value(key).toString().toStdString();
        }
        plat::UserDefaults copy(QString::fromStdString(file + ".copy"));  // and no more keys than Qt's
        for (const QString& key : keys) copy.setValue(key, d.value(key));
        ASSERT_TRUE(copy.synchronize());
        EXPECT_EQ(QSettings(QString::fromStdString(file + ".copy"), QSettings::IniFormat).allKeys().size(), keys.size());
    }
}

// Two sessions on one file (two editors open at once): each write keeps what the other wrote
// meanwhile, and the keys it changed itself win over the file's older values (a removal too).
// The recent documents are one list: each session's additions and removals are made on the
// list the file holds, so that both sessions' documents are kept, the latest write's first.
// Nothing is written while nothing changed.
TEST(UserDefaults, AWriteKeepsWhatAnotherSessionWrote) {
    const std::string file = tarvix_test::scratchDir() + "/Tarvix/Tarvix.ini";
    const QString path = QString::fromStdString(file);
    writeText(file, "[General]\nshared=from the file\ngone=soon\nboth=from the file\nrecentDocuments=/old.magnet\n");
    plat::UserDefaults first(path), second(path);
    first.setValue("first", 1);
    first.setValue("shared", "from the first");
    first.setValue("both", "from the first");
    first.setValue("recentDocuments", QStringList{"/first.magnet", "/old.magnet"});
    second.setValue("second", 2);
    second.removeValue("gone");
    second.setValue("both", "from the second");
    second.setValue("recentDocuments", QStringList{"/second.magnet", "/old.magnet"});
    ASSERT_TRUE(first.synchronize());
    ASSERT_TRUE(second.synchronize());
    const std::string written = tarvix_test::fingerprint(file);
    EXPECT_TRUE(second.synchronize());  // nothing changed since
    EXPECT_EQ(tarvix_test::fingerprint(file), written);
    {
        plat::UserDefaults reread(path);
        EXPECT_EQ(reread.integer("first"), 1);
        EXPECT_EQ(reread.integer("second"), 2);
        EXPECT_EQ(reread.string("shared"), "from the first");
        EXPECT_EQ(reread.string("both"), "from the second");
        EXPECT_FALSE(reread.hasStoredValue("gone"));
        EXPECT_EQ(reread.value("recentDocuments").toStringList(),
                  (QStringList{"/second.magnet", "/first.magnet", "/old.magnet"}));
    }
    EXPECT_EQ(second.string("shared"), "from the first");  // the merge is what the session reads now
    EXPECT_EQ(second.value("recentDocuments").toStringList(),
              (QStringList{"/second.magnet", "/first.magnet", "/old.magnet"}));
    // The first removes a document from the list it last wrote: the second's stays.
    first.setValue("recentDocuments", QStringList{"/first.magnet"});
    ASSERT_TRUE(first.synchronize());
    EXPECT_EQ(plat::UserDefaults(path).value("recentDocuments").toStringList(),
              (QStringList{"/second.magnet", "/first.magnet"}));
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

namespace {

// A value of a type of the test's own, which counts the times it is decoded from a stream: a
// settings file holding it as @Variant(...) tells whether the reading decoded it.
struct Counted {
    int n = 0;
};
int countedDecodings = 0;
QDataStream& operator<<(QDataStream& out, const Counted& c) { return out << qint32(c.n); }
QDataStream& operator>>(QDataStream& in, Counted& c) {
    ++countedDecodings;
    qint32 n = 0;
    in >> n;
    c.n = n;
    return in;
}

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

Q_DECLARE_METATYPE(Counted)

// A change is written shortly after it is made, once the event loop turns (the changes made at
// once in one write), without waiting for synchronize() or the end: a crash loses at most the
// last moment.  A write that fails (a folder put at the file, a file made read-only) leaves what
// stands there as it is and is said once for its cause however many changes keep failing; once
// it succeeds again the problem is gone, and a new failure is said again.
TEST(UserDefaults, AChangeIsWrittenShortlyAfterAndAFailureSaidOnce) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const std::string file = tarvix_test::scratchDir() + "/Tarvix/Tarvix.ini";
    const QString path = QString::fromStdString(file);
    plat::UserDefaults d(path);
    QStringList said;
    QObject::connect(&d, &plat::UserDefaults::problemFound, [&](const QString& p) { said << p; });
    // A change, then the event loop turned until a timer started after it with the store's delay
    // has run: the store's write, due no later, has run by then.
    auto change = [&](const QString& key, const QVariant& value) {
        d.setValue(key, value);
        bool past = false;
        QTimer::singleShot(plat::UserDefaults::kWriteDelayMs, Qt::PreciseTimer, [&] { past = true; });
        return tarvix_test::waitForEvents("the write's time to come", [&] { return past; });
    };
    d.setValue("one", 1);
    ASSERT_TRUE(change("recentDocuments", QStringList{"/a.magnet"}));
    {
        const plat::UserDefaults reread(path);  // as a new process would
        ASSERT_EQ(reread.integer("one"), 1);
        EXPECT_EQ(reread.value("recentDocuments").toStringList(), QStringList{"/a.magnet"});
    }
    struct Failure {
        const char* name;
        std::function<void()> make, clear;
        const char* says;
    };
    const std::vector<Failure> failures = {
        {"a folder at the file",
         [&] {
             fs::remove(file);
             fs::create_directory(file);
         },
         [&] { fs::remove(file); }, "folder"},
        {"a read-only file", [&] { ::chmod(file.c_str(), 0444); }, [&] { ::chmod(file.c_str(), 0600); }, "read-only"},
    };
    int value = 1;
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        said.clear();
        failure.make();
        const std::string before = tarvix_test::fingerprint(file);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(change("one", ++value));
        EXPECT_EQ(tarvix_test::fingerprint(file), before) << "what stands there was replaced";
        ASSERT_EQ(said.size(), 1) << said.join('\n').toStdString();
        EXPECT_TRUE(said[0].contains(failure.says)) << said[0].toStdString();
        EXPECT_EQ(d.problem(), said[0]);
        failure.clear();
        ASSERT_TRUE(change("one", ++value));
        EXPECT_EQ(d.problem(), "") << d.problem().toStdString();
        EXPECT_EQ(plat::UserDefaults(path).integer("one"), value);
        EXPECT_EQ(said.size(), 1);
    }
}

// A new settings file is the user's alone (0600), an existing one keeps its mode, and a write
// leaves nothing else in the folder (the old settings it replaced go at once).  The leftovers of
// writes killed midway -- regular files of this user named as a write's new files, that no
// write holds -- are removed at the next opening and at the next write; everything else that
// stands beside the settings is left as it is.
TEST(UserDefaults, AWriteLeavesOnlyThePrivateSettingsFileInItsFolder) {
    const std::string base = tarvix_test::scratchDir();
    struct Mode {
        const char* name;
        std::optional<mode_t> existing;
        mode_t expected;
    };
    int n = 0;
    for (const Mode& row : {Mode{"a new file", std::nullopt, 0600}, Mode{"a file of 0640", 0640, 0640},
                            Mode{"a file of 0604", 0604, 0604}}) {
        SCOPED_TRACE(row.name);
        const std::string dir = base + "/" + std::to_string(++n), file = dir + "/Tarvix.ini";
        fs::create_directories(dir);
        if (row.existing) {
            writeText(file, "[General]\nearlier=from before\n");
            ::chmod(file.c_str(), *row.existing);
        }
        {
            plat::UserDefaults d(QString::fromStdString(file));
            for (int i = 0; i < 3; ++i) {
                d.setValue("n", i);
                ASSERT_TRUE(d.synchronize()) << d.problem().toStdString();
                EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"Tarvix.ini"});
            }
        }
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.expected);
    }

    const std::string dir = base + "/leftovers", file = dir + "/Tarvix.ini";
    const QString path = QString::fromStdString(file);
    writeText(file, "[General]\nearlier=from before\n");
    const std::vector<std::string> ours = {".Tarvix.ini.Ab12Cd", ".Tarvix.ini.0ld5et"};
    std::vector<std::string> others = {".Tarvix.ini.Ab12C", ".Tarvix.ini.Ab12Cde", ".Other.ini.Ab12Cd", "Tarvix.ini.Ab12Cd",
                                       ".Tarvix.ini.Ab-2Cd", ".Tarvix.ini.Locked", "Tarvix.ini.old"};
    for (const std::string& name : ours) writeText(dir + "/" + name, "[General]\nhalf=writ");
    for (const std::string& name : others) writeText(dir + "/" + name, "someone else's");
    fs::create_directory(dir + "/.Tarvix.ini.F0lder");
    ASSERT_TRUE(makeLink(dir + "/Tarvix.ini.old", dir + "/.Tarvix.ini.L1nk00"));
    others.insert(others.end(), {".Tarvix.ini.F0lder", ".Tarvix.ini.L1nk00"});
    if (::geteuid() == 0) {  // a file of another user
        writeText(dir + "/.Tarvix.ini.N0tm1n", "another user's");
        ASSERT_EQ(::chown((dir + "/.Tarvix.ini.N0tm1n").c_str(), 65534, 65534), 0);
        others.push_back(".Tarvix.ini.N0tm1n");
    }
    // A file a write in progress holds (in another process, as in this one: the lock is the file's).
    const int held = ::open((dir + "/.Tarvix.ini.Locked").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::vector<std::string> left = others;
    left.push_back("Tarvix.ini");
    std::sort(left.begin(), left.end());
    plat::UserDefaults d(path);
    EXPECT_EQ(d.string("earlier"), "from before");
    EXPECT_EQ(entriesOf(dir), left) << "at the opening";
    writeText(dir + "/" + ours[0], "[General]\nhalf=writ");  // a write killed in another process meanwhile
    d.setValue("n", 1);
    ASSERT_TRUE(d.synchronize()) << d.problem().toStdString();
    EXPECT_EQ(entriesOf(dir), left) << "at the write";
    ::close(held);
    for (const std::string& name : others) {  // and untouched
        if (!fs::is_directory(dir + "/" + name) && !fs::is_symlink(dir + "/" + name)) {
            EXPECT_EQ(tarvix_test::readFile(dir + "/" + name).size(), 14u) << name;
        }
    }
}

// The bounds hold a write to what the next start reads, and let what was read be written back
// with the session's changes: of a file of 4 MB - 1 the largest values past what the settings
// keep are skipped (and said), and the session's change is written and read by the next start.
// A session whose values would make the file larger than its bound, or a value over its own
// bound, is refused with a message and never written (the next start would refuse the file, and
// every setting with it); a value over its bound in the file is skipped unread and said.
TEST(UserDefaults, AWriteIsHeldToWhatTheNextStartReads) {
    const std::string base = tarvix_test::scratchDir();
    const std::string filler(60000, 'x');
    struct Row {
        const char* name;
        std::function<void(const std::string& file)> make;  // the file at the start
        std::function<void(plat::UserDefaults&)> change;
        const char* readSays;   // in problem() at the start, "" for nothing
        const char* writeSays;  // in problem() after the write, "" when it is written
    };
    const std::vector<Row> rows = {
        {"a file of 4 MB - 1",
         [&](const std::string& file) {
             std::string text = "[General]\n";
             for (int i = 0; text.size() + filler.size() + 20 < plat::UserDefaults::kMaxFileBytes; ++i)
                 text += "filler" + std::to_string(1000 + i) + "=" + filler + "\n";
             text += "last=" + std::string(plat::UserDefaults::kMaxFileBytes - 1 - text.size() - 6, 'y') + "\n";
             ASSERT_EQ(text.size(), plat::UserDefaults::kMaxFileBytes - 1);
             writeText(file, text);
         },
         [](plat::UserDefaults& d) { d.setValue("recentDocuments", QStringList{"/a.magnet"}); }, "past the 3 MB", ""},
        {"values that would make the file too large", [](const std::string&) {},
         [&](plat::UserDefaults& d) {
             for (int i = 0; i < 70; ++i) d.setValue(QStringLiteral("k%1").arg(i), QString::fromStdString(filler));
         },
         "", "too large (over 4 MB)"},
        {"a value over its bound", [](const std::string&) {},
         [](plat::UserDefaults& d) { d.setValue("big", QByteArray(300000, '\x01')); }, "", "\u201cbig\u201d is over 256 KB"},
        {"a value over its bound in the file",
         [](const std::string& file) { writeText(file, "[General]\nbig=" + std::string(300000, 'z') + "\nsmall=1\n"); },
         [](plat::UserDefaults& d) { d.setValue("recentDocuments", QStringList{"/a.magnet"}); },
         "\u201cbig\u201d is over 256 KB", ""},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = base + "/" + std::to_string(++n) + "/Tarvix.ini";
        fs::create_directories(fs::path(file).parent_path());
        row.make(file);
        const QString path = QString::fromStdString(file);
        const std::string before = tarvix_test::fingerprint(file);
        plat::UserDefaults d(path);
        EXPECT_TRUE(d.problem().contains(row.readSays)) << d.problem().toStdString();
        EXPECT_EQ(d.problem().isEmpty(), std::string(row.readSays).empty()) << d.problem().toStdString();
        row.change(d);
        const bool written = d.synchronize();
        EXPECT_EQ(written, std::string(row.writeSays).empty()) << d.problem().toStdString();
        if (!written) {
            EXPECT_TRUE(d.problem().contains(row.writeSays)) << d.problem().toStdString();
            EXPECT_EQ(tarvix_test::fingerprint(file), before) << "the file was written";
            continue;
        }
        EXPECT_LE(fs::file_size(file), plat::UserDefaults::kMaxFileBytes);
        const plat::UserDefaults reread(path);  // the next start
        EXPECT_EQ(reread.value("recentDocuments").toStringList(), QStringList{"/a.magnet"}) << reread.problem().toStdString();
        EXPECT_FALSE(reread.problem().contains("cannot be read")) << reread.problem().toStdString();
        EXPECT_FALSE(reread.hasStoredValue("big"));
    }
}

// Only the value types the editor stores are read: a value of another of Qt's types (a picture
// or any other value as @Variant(...), a date, a rectangle, a size, a point, a map; alone, in a
// list, or written with escapes) is skipped without being decoded, and named in the problem
// and the log; the values beside it are read.
TEST(UserDefaults, ValuesOfOtherTypesAreSkippedUnreadAndSaid) {
    qRegisterMetaType<Counted>();
    const std::string dir = tarvix_test::scratchDir();
    const QString byQt = QString::fromStdString(dir + "/byQt/Tarvix.ini");
    const QVariantMap foreign = {
        {"counted", QVariant::fromValue(Counted{7})},
        {"date", QDateTime::fromSecsSinceEpoch(1000000000)},
        {"rect", QRect(1, 2, 3, 4)},
        {"size", QSize(5, 6)},
        {"point", QPoint(7, 8)},
        {"map", QVariantMap{{"a", 1}}},
        {"listed", QVariantList{QStringLiteral("x"), QVariant::fromValue(Counted{8})}},
        {"group/counted", QVariant::fromValue(Counted{9})},
    };
    {
        QSettings settings(byQt, QSettings::IniFormat);
        for (auto it = foreign.begin(); it != foreign.end(); ++it) settings.setValue(it.key(), it.value());
        settings.setValue("kept", QStringLiteral("a text"));
        settings.setValue("recentDocuments", QStringList{"/a.magnet", "/b.magnet"});
    }
    {
        // A stream that holds one, as @Variant(...) does, counts its decoding.
        QByteArray stream;
        QDataStream out(&stream, QIODevice::WriteOnly);
        out << QVariant::fromValue(Counted{7});
        QVariant decoded;
        QDataStream in(stream);
        in >> decoded;
        ASSERT_EQ(countedDecodings, 1);
        ASSERT_EQ(decoded.value<Counted>().n, 7);
    }
    // The same counted value hidden behind an escape of its '@'.
    const auto bytes = tarvix_test::readFile(byQt.toStdString());
    std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find("\ncounted=");
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    ASSERT_NE(line.find('@'), std::string::npos) << line;
    line.replace(line.find('@'), 1, "\\x40");
    writeText(byQt.toStdString(), text + "\n[escaped]\n" + line + "\n");

    countedDecodings = 0;
    plat::UserDefaults d(byQt);
    EXPECT_EQ(countedDecodings, 0) << "a value of another type was decoded";
    EXPECT_EQ(d.string("kept"), "a text");
    EXPECT_EQ(d.value("recentDocuments").toStringList(), (QStringList{"/a.magnet", "/b.magnet"}));
    QStringList skipped = foreign.keys();
    skipped << "escaped/counted";
    for (const QString& key : skipped) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_FALSE(d.hasStoredValue(key));
        EXPECT_TRUE(d.problem().contains(QStringLiteral("\u201c%1\u201d holds a value of a type the editor does not store").arg(key)))
            << d.problem().toStdString();
    }
    // Written back, only the read values remain, and they read again without a word.
    d.setValue("n", 1);
    ASSERT_TRUE(d.synchronize()) << d.problem().toStdString();
    EXPECT_EQ(d.problem(), "");
    const plat::UserDefaults reread(byQt);
    EXPECT_EQ(reread.problem(), "");
    EXPECT_EQ(reread.string("kept"), "a text");
}

// The settings need no temporary folder: with TMPDIR naming a file, a good settings file is read
// and written all the same.
TEST(UserDefaults, NeedNoTemporaryFolder) {
    const std::string dir = tarvix_test::scratchDir(), file = dir + "/config/Tarvix.ini", notAFolder = dir + "/tmp";
    writeText(file, "[General]\nearlier=from before\n");
    writeText(notAFolder, "a file");
    const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", notAFolder.c_str(), 1);
    {
        plat::UserDefaults d(QString::fromStdString(file));
        EXPECT_EQ(d.problem(), "");
        EXPECT_EQ(d.string("earlier"), "from before");
        d.setValue("kept", 1);
        EXPECT_TRUE(d.synchronize()) << d.problem().toStdString();
    }
    EXPECT_EQ(plat::UserDefaults(QString::fromStdString(file)).integer("kept"), 1);
    ::setenv("TMPDIR", saved.c_str(), 1);
}
