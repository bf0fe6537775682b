// What reading a property list costs per megabyte of file, and what a document whose archive
// refers to its objects over and over costs to open.
//
//   plist_bench               generated lists of about 4 MB (1000 KB for the settings reading),
//                             XML and binary, wide and deep, and
//                             documents whose effect parameter holds an array (or dictionary)
//                             that holds the next one twice, D levels deep, an array that
//                             names one long string over and over, or many expression
//                             interpreters that name one long formula, or effects that each
//                             name one long string (each opened, and one that opens opened
//                             and saved again, and saved alone)
//   plist_bench --documents   the documents only
//   plist_bench FILE          the property list FILE
//
// Every case runs in a process of its own (its peak memory is its own), stopped after 120 s of
// processor time and past 3 GB.  Per list: parse_ms_per_mb and parse_peak_mb_per_mb (the tree),
// and config_ms_per_mb and config_peak_mb_per_mb (the tree turned into Qt values, as an effect's
// ".config" is read).  Per document: open_ms, open_peak_mb and whether it was refused; for one that
// opens, open_and_save_peak_mb, the size of the archive saved, and save_ms and save_peak_mb (the
// save alone, its peak above what the opened document holds).
#include "Sources/MCCompositionLibrary.h"
#include "Sources/MCDocument.h"
#include "platform/PropertyList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Memory of this process

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    return 0;
}

// Starts a new peak: the high-water mark becomes what is resident now.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Figures {
    double ms = 0;
    double peakMb = 0;  // above what was resident at the start
    int outcome = 0;    // 1 read, 2 refused, 3 killed (time or memory)
    char message[400] = {};
};

// Runs `body` in a child process and returns its time, its peak above the start and its outcome.
// `prepare` (when given) runs first in the child, outside the figures; false there is a refusal.
Figures measured(const std::function<bool(std::string&)>& body, const std::function<bool(std::string&)>& prepare = {}) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        rlimit cpu{120, 121};
        ::setrlimit(RLIMIT_CPU, &cpu);
        rlimit memory{rlim_t(3) << 30, rlim_t(3) << 30};
        ::setrlimit(RLIMIT_AS, &memory);
        Figures f;
        std::string message;
        const bool prepared = !prepare || prepare(message);
        resetPeak();
        const long startKb = statusKb("VmRSS:");
        const auto t0 = std::chrono::steady_clock::now();
        const bool read = prepared && body(message);
        f.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        f.peakMb = double(statusKb("VmHWM:") - startKb) / 1024.0;
        f.outcome = read ? 1 : 2;
        std::snprintf(f.message, sizeof f.message, "%s", message.c_str());
        [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &f, sizeof f);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    Figures f;
    const bool got = ::read(pipeFds[0], &f, sizeof f) == ssize_t(sizeof f);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got) f.outcome = 3;
    return f;
}

// ---------------------------------------------------------------------------------------------
// Lists of about `target` bytes

std::string xmlHead() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
}

// One array of numbers and short strings.
std::string xmlWide(size_t target) {
    std::string s = xmlHead() + "<array>\n";
    for (size_t i = 0; s.size() < target; ++i)
        s += i % 2 ? "\t<integer>" + std::to_string(i) + "</integer>\n" : "\t<string>item " + std::to_string(i) + "</string>\n";
    return s + "</array>\n</plist>\n";
}

// One dictionary of numbers under distinct keys.
std::string xmlWideDictionary(size_t target) {
    std::string s = xmlHead() + "<dict>\n";
    for (size_t i = 0; s.size() < target; ++i)
        s += "\t<key>key " + std::to_string(i) + "</key>\n\t<real>" + std::to_string(i) + ".5</real>\n";
    return s + "</dict>\n</plist>\n";
}

// Arrays 500 deep, one after another.
std::string xmlDeep(size_t target) {
    std::string s = xmlHead() + "<array>\n";
    while (s.size() < target) {
        for (int i = 0; i < 500; ++i) s += "<array>";
        s += "<true/>";
        for (int i = 0; i < 500; ++i) s += "</array>";
        s += "\n";
    }
    return s + "</array>\n</plist>\n";
}

void putBE(Bytes& out, uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) out.push_back(uint8_t(v >> (8 * i)));
}

void lengthMarker(Bytes& out, uint8_t kind, uint64_t n) {
    if (n < 15) {
        out.push_back(uint8_t(kind << 4 | n));
        return;
    }
    out.push_back(uint8_t(kind << 4 | 0xF));
    out.push_back(0x13);
    putBE(out, n, 8);
}

// A binary list of the objects (each already encoded), references `refSize` bytes wide.
Bytes bplist(const std::vector<Bytes>& objects, unsigned refSize) {
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (const Bytes& o : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), o.begin(), o.end());
    }
    const uint64_t table = out.size();
    for (uint64_t o : offsets) putBE(out, o, 8);
    out.insert(out.end(), 6, 0);
    out.push_back(8);
    out.push_back(uint8_t(refSize));
    putBE(out, objects.size(), 8);
    putBE(out, 0, 8);
    putBE(out, table, 8);
    return out;
}

// One array of distinct numbers and strings (each object named once).
Bytes binaryWide(size_t target) {
    const uint64_t n = target / 18;  // 8 (offset) + 4 (reference) + about 6 (object) bytes an element
    std::vector<Bytes> objects(1);
    lengthMarker(objects[0], 0xA, n);
    for (uint64_t i = 0; i < n; ++i) {
        putBE(objects[0], i + 1, 4);
        Bytes o;
        if (i % 2) {
            o.push_back(0x12);
            putBE(o, i, 4);
        } else {
            const std::string text = "i" + std::to_string(i % 100000);
            lengthMarker(o, 0x5, text.size());
            o.insert(o.end(), text.begin(), text.end());
        }
        objects.push_back(std::move(o));
    }
    return bplist(objects, 4);
}

// One array whose every element names one of 200 small objects (references one byte wide): as
// much sharing as a list can have, and a list other writers do produce (flags, small numbers).
Bytes binaryWideShared(size_t target) {
    std::vector<Bytes> objects(1);
    lengthMarker(objects[0], 0xA, target);
    for (uint64_t i = 0; i < target; ++i) objects[0].push_back(uint8_t(1 + i % 200));
    for (int k = 0; k < 200; ++k) objects.push_back(Bytes{0x10, uint8_t(k)});
    return bplist(objects, 1);
}

// One dictionary of distinct keys and one-byte values.
Bytes binaryWideDictionary(size_t target) {
    const uint64_t n = target / 30;
    std::vector<Bytes> objects(1);
    lengthMarker(objects[0], 0xD, n);
    for (uint64_t i = 0; i < n; ++i) putBE(objects[0], 2 + i, 4);
    for (uint64_t i = 0; i < n; ++i) putBE(objects[0], 1, 4);
    objects.push_back(Bytes{0x09});
    for (uint64_t i = 0; i < n; ++i) {
        const std::string key = "key " + std::to_string(i);
        Bytes o;
        lengthMarker(o, 0x5, key.size());
        o.insert(o.end(), key.begin(), key.end());
        objects.push_back(std::move(o));
    }
    return bplist(objects, 4);
}

// Arrays 500 deep, one chain after another, each array its own object.
Bytes binaryDeep(size_t target) {
    const uint64_t chains = target / (500 * 14);
    std::vector<Bytes> objects(1);
    lengthMarker(objects[0], 0xA, chains);
    uint64_t next = 1;
    for (uint64_t c = 0; c < chains; ++c) putBE(objects[0], next + c * 501, 4);
    for (uint64_t c = 0; c < chains; ++c) {
        for (int level = 0; level < 500; ++level) {
            Bytes o{0xA1};
            putBE(o, objects.size() + 1, 4);
            objects.push_back(std::move(o));
        }
        objects.push_back(Bytes{0x09});
    }
    return bplist(objects, 4);
}

bool writeFile(const QString& path, const void* data, size_t size) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(static_cast<const char*>(data), qint64(size)) == qint64(size);
}

// `list` parsed, and `config` (a list of the same kind under the settings files' megabyte) read
// as an effect's settings are.
void reportList(const char* name, const Bytes& list, const Bytes& config, const QString& scratch) {
    const double mb = double(list.size()) / double(1 << 20);
    std::printf("%s_bytes: %zu bytes\n", name, list.size());
    Figures parse = measured([&](std::string& message) {
        auto root = plat::plistParse(list.data(), list.size(), &message);
        return bool(root);
    });
    const QString path = QDir(scratch).filePath(QString::fromLatin1(name) + ".config");
    writeFile(path, config.data(), config.size());
    const double configMb = double(config.size()) / double(1 << 20);
    Figures read = measured([&](std::string& message) {
        QString error;
        QVariant v = mc_readPropertyList(path, &error);
        message = error.toStdString();
        return v.isValid();
    });
    const char* outcomes[] = {"?", "read", "refused", "killed"};
    std::printf("%s_parse: %s%s%s\n", name, outcomes[parse.outcome], parse.message[0] ? ": " : "", parse.message);
    std::printf("%s_parse_ms_per_mb: %.1f ms\n", name, parse.ms / mb);
    std::printf("%s_parse_peak_mb_per_mb: %.1f MB\n", name, parse.peakMb / mb);
    std::printf("%s_config: %s%s%s\n", name, outcomes[read.outcome], read.message[0] ? ": " : "", read.message);
    std::printf("%s_config_ms_per_mb: %.1f ms\n", name, read.ms / configMb);
    std::printf("%s_config_peak_mb_per_mb: %.1f MB\n", name, read.peakMb / configMb);
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Documents

// The keyed archive of a document with one effect whose parameter "param" is the object that
// `param` adds to the archive's objects (given a function that adds one and returns its
// reference, and the references of the array and dictionary classes).
using AddObject = std::function<size_t(std::string)>;
std::string uidText(size_t n) { return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>"; }
// With `effectCount` effects, each has a parameter dictionary of its own naming that object.
std::string documentArchive(const std::function<size_t(const AddObject& add, size_t arrayClass, size_t dictClass)>& param,
                            size_t effectCount = 1) {
    std::vector<std::string> objects{"<string>$null</string>"};
    const AddObject add = [&](std::string o) {
        objects.push_back(std::move(o));
        return objects.size() - 1;
    };
    auto cls = [&](const char* name) {
        return add(std::string("<dict><key>$classname</key><string>") + name + "</string><key>$classes</key><array><string>" +
                   name + "</string><string>NSObject</string></array></dict>");
    };
    const size_t arrayClass = cls("NSArray"), dictClass = cls("NSDictionary"), effectClass = cls("MCComposition");
    const size_t current = param(add, arrayClass, dictClass);
    const size_t key = add("<string>param</string>");
    const size_t name = add("<string>Blur</string>");
    std::string effectRefs;
    for (size_t i = 0; i < effectCount; ++i) {
        const size_t params = add("<dict><key>$class</key>" + uidText(dictClass) + "<key>NS.keys</key><array>" + uidText(key) +
                                  "</array><key>NS.objects</key><array>" + uidText(current) + "</array></dict>");
        effectRefs += uidText(add("<dict><key>$class</key>" + uidText(effectClass) + "<key>EX_name</key>" + uidText(name) +
                                  "<key>MCComposition_rendererParams</key>" + uidText(params) + "</dict>"));
    }
    const size_t effects = add("<dict><key>$class</key>" + uidText(arrayClass) + "<key>NS.objects</key><array>" +
                               effectRefs + "</array></dict>");
    const size_t rootKey = add("<string>EX_compositions</string>");
    const size_t root = add("<dict><key>$class</key>" + uidText(dictClass) + "<key>NS.keys</key><array>" + uidText(rootKey) +
                            "</array><key>NS.objects</key><array>" + uidText(effects) + "</array></dict>");
    std::string s = xmlHead() + "<dict><key>$archiver</key><string>NSKeyedArchiver</string><key>$version</key>"
                                "<integer>100000</integer><key>$top</key><dict><key>rootObject</key>" +
                    uidText(root) + "</dict><key>$objects</key><array>\n";
    for (const std::string& o : objects) s += o + "\n";
    return s + "</array></dict></plist>\n";
}

// The parameter holds a container that holds the next container twice, `levels` deep, a
// string at the bottom.
std::string nestedArchive(int levels, bool dictionaries) {
    return documentArchive([&](const AddObject& add, size_t arrayClass, size_t dictClass) {
        size_t current = add("<string>bottom</string>");
        const size_t a = add("<string>a</string>"), b = add("<string>b</string>");
        for (int level = 0; level < levels; ++level)
            current = dictionaries
                          ? add("<dict><key>$class</key>" + uidText(dictClass) + "<key>NS.keys</key><array>" + uidText(a) +
                                uidText(b) + "</array><key>NS.objects</key><array>" + uidText(current) + uidText(current) +
                                "</array></dict>")
                          : add("<dict><key>$class</key>" + uidText(arrayClass) + "<key>NS.objects</key><array>" +
                                uidText(current) + uidText(current) + "</array></dict>");
        return current;
    });
}

// The parameter is an array that names one string of `length` bytes `times` times.
std::string sharedStringArchive(size_t length, size_t times) {
    return documentArchive([&](const AddObject& add, size_t arrayClass, size_t) {
        const size_t text = add("<string>" + std::string(length, 'x') + "</string>");
        std::string refs;
        for (size_t i = 0; i < times; ++i) refs += uidText(text);
        return add("<dict><key>$class</key>" + uidText(arrayClass) + "<key>NS.objects</key><array>" + refs + "</array></dict>");
    });
}

// `effects` effects whose parameter is one string of `length` bytes.
std::string sharedStringEffectsArchive(size_t length, size_t effects) {
    return documentArchive([&](const AddObject& add, size_t, size_t) { return add("<string>" + std::string(length, 'x') + "</string>"); },
                           effects);
}

// The parameter is an array of `times` expression channels' interpreters that all name one
// formula of `length` characters.
std::string sharedFormulaArchive(size_t length, size_t times) {
    return documentArchive([&](const AddObject& add, size_t arrayClass, size_t) {
        std::string formula = "x";
        while (formula.size() + 2 <= length) formula += "+x";
        const size_t text = add("<string>" + formula + "</string>");
        const size_t interpreterClass = add("<dict><key>$classname</key><string>EXAlgebricInterpreter</string>"
                                            "<key>$classes</key><array><string>EXAlgebricInterpreter</string>"
                                            "<string>NSObject</string></array></dict>");
        std::string refs;
        for (size_t i = 0; i < times; ++i)
            refs += uidText(add("<dict><key>$class</key>" + uidText(interpreterClass) + "<key>algebricString</key>" +
                                uidText(text) + "<key>mode</key><integer>0</integer></dict>"));
        return add("<dict><key>$class</key>" + uidText(arrayClass) + "<key>NS.objects</key><array>" + refs + "</array></dict>");
    });
}

// The package of a document whose archive is `archive`.
bool writePackage(const QString& package, const Bytes& archive) {
    static const char kVersion200[] =
        "040b73747265616d747970656481e803840140848484084e534e756d626572008484074e5356616c7565008484084e534f626a656374008584012a848401699781c80086";
    Bytes version;
    for (size_t i = 0; i + 1 < sizeof kVersion200; i += 2) version.push_back(uint8_t(std::stoi(std::string(kVersion200 + i, 2), nullptr, 16)));
    const QString contents = QDir(package).filePath(QStringLiteral("Contents"));
    return QDir().mkpath(contents) && writeFile(contents + "/PkgInfo", "chazMoCh", 8) &&
           writeFile(contents + "/data.version", version.data(), version.size()) &&
           writeFile(contents + "/data.plist", archive.data(), archive.size());
}

// The XML archive in the binary form: a small converter of our own tree (UIDs kept).
void binaryObjects(const plat::PlistNode& n, std::vector<Bytes>& objects, size_t slot);
size_t binaryObject(const plat::PlistNode& n, std::vector<Bytes>& objects) {
    objects.emplace_back();
    const size_t slot = objects.size() - 1;
    binaryObjects(n, objects, slot);
    return slot;
}
void binaryObjects(const plat::PlistNode& n, std::vector<Bytes>& objects, size_t slot) {
    Bytes o;
    switch (n.type) {
    case plat::PlistType::String:
        lengthMarker(o, 0x5, n.text.size());
        o.insert(o.end(), n.text.begin(), n.text.end());
        break;
    case plat::PlistType::Integer:
        o.push_back(0x13);
        putBE(o, uint64_t(n.integer), 8);
        break;
    case plat::PlistType::Uid:
        o.push_back(0x83);
        putBE(o, n.uidValue(), 4);
        break;
    case plat::PlistType::Boolean: o.push_back(n.boolean ? 0x09 : 0x08); break;
    case plat::PlistType::Array: {
        std::vector<size_t> refs;
        for (const auto& item : n.items) refs.push_back(binaryObject(*item, objects));
        lengthMarker(o, 0xA, refs.size());
        for (size_t r : refs) putBE(o, r, 4);
        break;
    }
    case plat::PlistType::Dictionary: {
        std::vector<size_t> keys, values;
        for (const auto& [k, v] : n.entries) {
            keys.push_back(binaryObject(*plat::PlistNode::string(k), objects));
            values.push_back(binaryObject(*v, objects));
        }
        lengthMarker(o, 0xD, keys.size());
        for (size_t r : keys) putBE(o, r, 4);
        for (size_t r : values) putBE(o, r, 4);
        break;
    }
    default: break;
    }
    objects[slot] = std::move(o);
}

Bytes toBinary(const std::string& xml) {
    auto root = plat::plistParse(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), nullptr);
    std::vector<Bytes> objects;
    if (root) binaryObject(*root, objects);
    return bplist(objects, 4);
}

// Opens the document whose archive is `xml` (or its binary form), and saves it again.
void reportDocument(const std::string& name, const std::string& xml, bool binary, const QString& scratch) {
    const Bytes archive = binary ? toBinary(xml) : Bytes(xml.begin(), xml.end());
    const QString package = QDir(scratch).filePath(QString::fromStdString(name) + ".magnet");
    if (!writePackage(package, archive)) {
        std::fprintf(stderr, "plist_bench: cannot write %s\n", qPrintable(package));
        return;
    }
    const char* outcomes[] = {"?", "opened", "refused", "killed (past 120 s of processor time or 3 GB)"};
    std::printf("%s_archive_bytes: %zu bytes\n", name.c_str(), archive.size());
    Figures f = measured([&](std::string& message) {
        MCDocument doc;
        QString error;
        const bool read = doc.readFromPath(package, &error);
        message = error.toStdString();
        return read;
    });
    std::printf("%s: %s%s%s\n", name.c_str(), outcomes[f.outcome], f.message[0] ? ": " : "", f.message);
    if (f.outcome == 3) {
        std::fflush(stdout);
        return;
    }
    std::printf("%s_open_ms: %.1f ms\n", name.c_str(), f.ms);
    std::printf("%s_open_peak_mb: %.1f MB\n", name.c_str(), f.peakMb);
    if (f.outcome == 1) {
        // Opened, then saved to a package of its own: the peak of the whole.
        const QString copy = QDir(scratch).filePath(QString::fromStdString(name) + "-saved.magnet");
        Figures s = measured([&](std::string& message) {
            MCDocument doc;
            QString error;
            const bool saved = doc.readFromPath(package, &error) && doc.saveDocumentAs(copy, false, &error);
            message = error.toStdString();
            return saved;
        });
        std::printf("%s_open_and_save: %s%s%s\n", name.c_str(), s.outcome == 1 ? "saved" : outcomes[s.outcome],
                    s.message[0] ? ": " : "", s.message);
        if (s.outcome != 3) std::printf("%s_open_and_save_peak_mb: %.1f MB\n", name.c_str(), s.peakMb);
        const QFileInfo saved(copy + "/Contents/data.plist");
        if (saved.exists()) std::printf("%s_saved_archive_bytes: %lld bytes\n", name.c_str(), saved.size());
        // The save alone: its time, and its peak above what the opened document holds.
        const QString again = QDir(scratch).filePath(QString::fromStdString(name) + "-saved-again.magnet");
        MCDocument* opened = nullptr;
        Figures save = measured(
            [&](std::string& message) {
                QString error;
                const bool done = opened->saveDocumentAs(again, false, &error);
                message = error.toStdString();
                return done;
            },
            [&](std::string& message) {
                opened = new MCDocument;  // (the child's, gone with it)
                QString error;
                const bool read = opened->readFromPath(package, &error);
                message = error.toStdString();
                return read;
            });
        std::printf("%s_save: %s%s%s\n", name.c_str(), save.outcome == 1 ? "saved" : outcomes[save.outcome],
                    save.message[0] ? ": " : "", save.message);
        if (save.outcome != 3) {
            std::printf("%s_save_ms: %.1f ms\n", name.c_str(), save.ms);
            std::printf("%s_save_peak_mb: %.1f MB\n", name.c_str(), save.peakMb);
        }
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    const bool documentsOnly = argc > 1 && std::strcmp(argv[1], "--documents") == 0;
    if (argc > 1 && !documentsOnly) {
        QFile f(QString::fromLocal8Bit(argv[1]));
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "plist_bench: cannot read %s\n", argv[1]);
            return 1;
        }
        const QByteArray bytes = f.readAll();
        const Bytes list(bytes.begin(), bytes.end());
        reportList("file", list, list, scratch.path());
        return 0;
    }
    std::printf("# each case in a process of its own; peaks above what the process held before it\n");
    const size_t target = 4 << 20, configTarget = 1000 << 10;
    auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    if (!documentsOnly) {
        reportList("xml_wide_array", bytes(xmlWide(target)), bytes(xmlWide(configTarget)), scratch.path());
        reportList("xml_wide_dictionary", bytes(xmlWideDictionary(target)), bytes(xmlWideDictionary(configTarget)), scratch.path());
        reportList("xml_deep", bytes(xmlDeep(target)), bytes(xmlDeep(configTarget)), scratch.path());
        reportList("binary_wide_array", binaryWide(target), binaryWide(configTarget), scratch.path());
        reportList("binary_wide_shared", binaryWideShared(target), binaryWideShared(configTarget), scratch.path());
        reportList("binary_wide_dictionary", binaryWideDictionary(target), binaryWideDictionary(configTarget), scratch.path());
        reportList("binary_deep", binaryDeep(target), binaryDeep(configTarget), scratch.path());
    }
    for (int levels : {22, 40})
        for (bool dictionaries : {false, true})
            for (bool binary : {false, true})
                reportDocument(std::string("document_d") + std::to_string(levels) + (dictionaries ? "_dictionaries" : "_arrays") +
                                   (binary ? "_binary" : "_xml"),
                               nestedArchive(levels, dictionaries), binary, scratch.path());
    // One string named over and over by the parameter's array: 4 MB 240 and 120 times (an
    // archive of 4.2 MB), 1 MB 10 000 times.
    // The same with a string of 16 bytes: what opening any document with an effect takes.
    struct Shared { size_t length, times; const char* name; };
    for (const Shared& c : {Shared{16, 240, "16b_x240"}, Shared{4 << 20, 240, "4mb_x240"}, Shared{4 << 20, 120, "4mb_x120"},
                            Shared{1 << 20, 10000, "1mb_x10000"}})
        for (bool binary : {false, true})
            reportDocument(std::string("document_string_") + c.name + (binary ? "_binary" : "_xml"),
                           sharedStringArchive(c.length, c.times), binary, scratch.path());
    // 240 effects whose parameter is one string of 4 MB (and of 16 bytes).
    for (const Shared& c : {Shared{16, 240, "16b_x240"}, Shared{4 << 20, 240, "4mb_x240"}})
        for (bool binary : {false, true})
            reportDocument(std::string("document_effects_string_") + c.name + (binary ? "_binary" : "_xml"),
                           sharedStringEffectsArchive(c.length, c.times), binary, scratch.path());
    // Expression interpreters that all name one formula of 32 000 characters.
    for (size_t times : {100, 1000})
        reportDocument("document_formula_32k_x" + std::to_string(times), sharedFormulaArchive(32000, times), false, scratch.path());
    return 0;
}
