#include "platform/KZAlias.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

// The record finds its file by path, by the path relative to its document, and by the file's
// identity after a rename; it survives the archive and reads older records that held a path.
TEST(KZAlias, ResolvesInOrderAndRoundTrips) {
    const std::string dir = tarvix_test::scratchDir();
    fs::create_directories(dir + "/a/doc.magnet/Contents");
    std::ofstream(dir + "/a/clip.mov") << "movie";
    auto alias = plat::KZAlias::aliasWithPath(dir + "/a/clip.mov", dir + "/a/doc.magnet/Contents");
    EXPECT_EQ(alias->relativePath(), "../../clip.mov");
    EXPECT_NE(alias->inode(), 0u);

    auto data = plat::KeyedArchiver::archivedData(alias, "root");
    alias = plat::KeyedUnarchiver::unarchivedValue(data, "root").objectAs<plat::KZAlias>();
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->resolvedPath(), dir + "/a/clip.mov");

    // Renamed in its folder: found by its identity.
    fs::rename(dir + "/a/clip.mov", dir + "/a/renamed.mov");
    EXPECT_EQ(alias->resolvedPath(), dir + "/a/renamed.mov");
    // Moved with the document: found by the relative path from the document's new place.
    fs::rename(dir + "/a", dir + "/b");
    fs::rename(dir + "/b/renamed.mov", dir + "/b/clip.mov");
    EXPECT_EQ(fs::path(alias->resolvedPath(dir + "/b/doc.magnet/Contents")), fs::path(dir + "/b/clip.mov"));
    EXPECT_EQ(alias->resolvedPath(), "");  // gone from every place it knows without the document
    // Another file at the remembered path is taken last.
    fs::create_directories(dir + "/a");
    std::ofstream(dir + "/a/clip.mov") << "other";
    EXPECT_EQ(fs::path(alias->resolvedPath(dir + "/b/doc.magnet/Contents")), fs::path(dir + "/b/clip.mov"));
    EXPECT_EQ(alias->resolvedPath(), dir + "/a/clip.mov");

    // Older records: a bare path.  Damaged ones: none.
    std::string path = dir + "/b/clip.mov";
    auto old = plat::KZAlias::aliasWithData(std::vector<uint8_t>(path.begin(), path.end()));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->resolvedPath(), path);
    EXPECT_FALSE(plat::KZAlias::aliasWithData({}));
    EXPECT_FALSE(plat::KZAlias::aliasWithData({'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2}));
    EXPECT_FALSE(plat::KZAlias::aliasWithData({'a', 0, 'b'}));
}
