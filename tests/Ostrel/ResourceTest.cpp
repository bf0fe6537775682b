/*
 * Checks how a resource finds its file, either as a copy inside a document package or as an
 * external file tracked across moves. The first test sets storage type, source, document path and
 * internal name step by step, because copying raises until they are in place. The second archives
 * an external resource, restores it and then moves or deletes files on disk to walk through the
 * fallbacks in turn. Both work on real files in scratch folders.
 */
#include "Ostrel/EXResource.h"

#include "platform/EXException.h"
#include "platform/KeyedArchive.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and overwrites an existing file, then returns the path so that it
// can be used directly as a source.
std::string touch(const std::string& path, const std::string& text = "data") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
}

// Returns an empty string when nothing is raised, so a missing exception shows up as a mismatch in
// the comparison.
std::string raisedName(const std::function<void()>& f) {
    try {
        f();
    } catch (const EXException& e) {
        return e.name();
    }
    return "";
}

}  // namespace

TEST(Resource, InternalFilesStayInsideThePackage) {
    const std::string dir = tarvix_test::scratchDir();
    const std::string package = dir + "/doc.magnet";
    const std::string source = touch(dir + "/picture.png", "pixels");
    auto r = EXResource::resource();
    // A new resource starts as external, and copying it into the document is refused until the
    // type is changed.
    EXPECT_EQ(r->storageType(), EXResource::External);
    EXPECT_EQ(raisedName([&] { r->writeInternalResourceFileToDocument(); }), "External resource cannot be copied into doc wrapper");

    r->setStorageType(EXResource::Internal);
    r->setSourceFilename(source);
    EXPECT_EQ(raisedName([&] { r->writeInternalResourceFileToDocument(); }), "Unknown document path");
    r->setDocumentPath(package);
    r->setInternalFilename("picture.png");
    // No subpath: directly inside the package folder.
    EXPECT_EQ(fs::path(*r->absoluteInternalFilename()).lexically_normal(), fs::path(package + "/picture.png"));
    // The package folder has not been created by the test, so the copy has to create it.
    EXPECT_TRUE(r->writeInternalResourceFileToDocument());
    EXPECT_TRUE(r->absoluteInternalFileExists());
    // Once the copy exists, the general lookup gives the file in the package rather than the
    // source.
    EXPECT_EQ(fs::path(*r->absoluteFilename()).lexically_normal(), fs::path(package + "/picture.png"));
    r->setSourceFilename(*r->absoluteInternalFilename());
    EXPECT_FALSE(r->writeInternalResourceFileToDocument());  // never onto itself

    // Names and subpaths read from an archive that would leave the package are not followed.
    r->setSourceFilename(source);
    // The absolute names are of files of the scratch folder that are there to be read.
    const std::string outsideFolder = tarvix_test::scratchDir();
    const std::string outside = outsideFolder + "/picture.png";
    std::ofstream(outside) << "outside the package";
    // Covers climbing out and absolute paths, in the name and in the subpath. The last name starts
    // inside the package, but "a/../../b.png" reduces to "../b.png", one level above it.
    for (auto [name, subpath] : {std::pair<const char*, const char*>{"../escape.png", ""}, {outside.c_str(), ""},
                                 {"picture.png", "../.."}, {"picture.png", outsideFolder.c_str()}, {"a/../../b.png", ""}}) {
        r->setInternalFilename(name);
        r->setInternalSubpath(subpath);
        EXPECT_FALSE(r->absoluteInternalFilename()) << name << " in " << subpath;
        // The document path is still set here; the same exception is raised because no internal
        // path could be formed.
        EXPECT_EQ(raisedName([&] { r->writeInternalResourceFileToDocument(); }), "Unknown document path");
    }
    r->setInternalFilename("picture.png");
    r->setInternalSubpath("Resources/Images");
    EXPECT_TRUE(r->writeInternalResourceFileToDocument());
    EXPECT_TRUE(fs::exists(package + "/Resources/Images/picture.png"));
}

TEST(Resource, ExternalFilesAreFoundAgainAndArchived) {
    const std::string dir = tarvix_test::scratchDir();
    const std::string source = touch(dir + "/media/sound.wav");
    auto r = EXResource::resource();
    r->setDocumentPath(dir + "/docs/doc.magnet");
    r->setSourceFilename(source);
    // Called after both paths are set, since the later lookup needs the source's place relative to
    // the document: "../media/sound.wav" as seen from docs.
    r->updateExternalReferences();
    EXPECT_EQ(*r->absoluteExternalFilename(), source);

    auto data = plat::KeyedArchiver::archivedData(r, "root");
    auto back = plat::KeyedUnarchiver::unarchivedValue(data, "root").objectAs<EXResource>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sourceFilename(), source);
    EXPECT_EQ(back->storageType(), EXResource::External);
    // The document path has to be set again after unarchiving, before a relative lookup can work.
    EXPECT_TRUE(back->documentPath().empty());  // not archived

    // The alias no longer resolves (another file at the place), the remembered path exists.
    fs::remove(source);
    touch(source, "another file");
    back->setDocumentPath(dir + "/docs/doc.magnet");
    EXPECT_EQ(*back->absoluteExternalFilename(), source);
    // Moved with its document: found through the relative path.
    fs::rename(dir + "/media", dir + "/elsewhere");
    fs::create_directories(dir + "/moved/docs");
    fs::create_directories(dir + "/moved/media");
    touch(dir + "/moved/media/sound.wav");
    // From the new docs folder, "../media/sound.wav" leads to the file under moved, while the old
    // place is now empty.
    back->setDocumentPath(dir + "/moved/docs/doc.magnet");
    ASSERT_TRUE(back->absoluteExternalFilename());
    EXPECT_EQ(fs::path(*back->absoluteExternalFilename()).lexically_normal(), fs::path(dir + "/moved/media/sound.wav"));
    // Nothing left: the source path, then none.
    fs::remove_all(dir + "/moved");
    EXPECT_FALSE(back->absoluteExternalFilename());
    // The source path is returned although no file is there any more, so a result from this method
    // does not prove that the file exists.
    EXPECT_EQ(*back->absoluteFilename(), source);
    back->setSourceFilename("");
    EXPECT_FALSE(back->absoluteFilename());
}
