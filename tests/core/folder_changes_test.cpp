/*
 * Checks is_mount_point and the errno-style results of folder_change_refused and sync_file_system
 * against real paths. A fixture builds a scratch folder for each test under the system temp
 * directory.
 */
#include "core/folder_changes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace morvane::core;

namespace {

class FolderChangesTest : public ::testing::Test {
  protected:
    // Naming the root after the process id and the test name keeps concurrent runs apart. The
    // remove_all first clears anything left by an earlier crashed run.
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("folder_changes_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "folder");
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

TEST_F(FolderChangesTest, MountRootsAreToldFromFoldersAndLinksToThem) {
    // Relies on a Linux host where /proc is mounted.
    EXPECT_TRUE(is_mount_point("/proc"));
    EXPECT_TRUE(is_mount_point("/"));
    EXPECT_FALSE(is_mount_point((root / "folder").string()));
    EXPECT_FALSE(is_mount_point((root / "missing").string()));
    EXPECT_FALSE(is_mount_point((root / "folder" / "x" / "y").string()));
    fs::create_directory_symlink("/proc", root / "link");
    // A symlink to a mount point is not counted as one itself.
    EXPECT_FALSE(is_mount_point((root / "link").string()));
}

TEST_F(FolderChangesTest, AWritableFolderMayBeChangedAndItsFileSystemSynced) {
    // Results are 0 on success and an errno value such as ENOENT otherwise.
    EXPECT_EQ(folder_change_refused((root / "folder").string()), 0);
    EXPECT_EQ(folder_change_refused((root / "missing").string()), ENOENT);
    EXPECT_EQ(sync_file_system((root / "folder").string()), 0);
    EXPECT_EQ(sync_file_system((root / "missing").string()), ENOENT);
}

}  // namespace
