/*
 * Tests a lock held through a named file in a folder. Taking the lock creates the file, releasing
 * it removes the file, and while one holder has it every other holder is refused. The fixture
 * gives each test its own temporary folder, named from the random seed and the test name. Every
 * LockFile it builds uses the same path and the work-file prefix ".work-". The tests also cover
 * waiting on a file that has been replaced, a leftover file with no holder, symbolic links,
 * missing folders, the file's permission bits and a file swapped by hand.
 */
#include "core/lock_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using morvane::core::LockFile;

namespace {

class LockFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The seed and test name keep folders of parallel or repeated runs apart, and remove_all
        // clears anything left by an earlier run.
        root = fs::temp_directory_path() /
               ("lock_file_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        path = (root / "folder.lock").string();
    }
    void TearDown() override { fs::remove_all(root); }

    // A unique_ptr lets a test release the lock at a chosen moment with reset(), because
    // destroying a LockFile releases it.
    std::unique_ptr<LockFile> lock() { return std::make_unique<LockFile>(path, ".work-"); }

    // Lists the folder's entries so a test can check that no work file is left beside the lock
    // file.
    std::vector<std::string> names_in_root() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root))
            names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path root;
    std::string path;
};

// wait() returns once the lock is taken, while try_take() returns false at once if another holder
// has it. Each release removes the file.
TEST_F(LockFileTest, ExclusiveWhileHeldAndGoneOnceReleased) {
    auto first = lock();
    ASSERT_TRUE(first->wait());
    EXPECT_TRUE(fs::exists(path));
    auto second = lock();
    EXPECT_FALSE(second->try_take());
    first.reset();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(second->try_take());
    second.reset();
    EXPECT_FALSE(fs::exists(path));
}

// The waiter must not take the lock just because the file it opened earlier was unlinked and
// unlocked. It succeeds only once the holder of the file now under that name releases it.
TEST_F(LockFileTest, AWaiterOnARemovedFileLocksTheOneNowNamedSo) {
    auto first = lock();
    ASSERT_TRUE(first->wait());
    auto waiter = lock();
    ASSERT_FALSE(waiter->try_take());  // keeps the first file open
    first.reset();                     // removes that file, then releases it
    auto third = lock();
    ASSERT_TRUE(third->try_take());  // a new file under the name
    EXPECT_FALSE(waiter->try_take());
    third.reset();
    EXPECT_TRUE(waiter->try_take());
}

// A lock file that exists with no live holder does not block taking. The new holder then removes
// the file on release.
TEST_F(LockFileTest, AStaleFileOfADeadHolderIsTakenAndRemoved) {
    {
        std::FILE* stale = std::fopen(path.c_str(), "w");
        std::fclose(stale);
    }
    auto taker = lock();
    EXPECT_TRUE(taker->try_take());
    taker.reset();
    EXPECT_FALSE(fs::exists(path));
}

// A symbolic link at the lock path makes try_take throw system_error with ELOOP, and the link's
// target is never created. A lock in a missing folder throws instead of creating the folder.
TEST_F(LockFileTest, NeverFollowsALinkOrCreatesInAMissingFolder) {
    fs::create_symlink(root / "elsewhere", path);
    try {
        lock()->try_take();
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
    }
    EXPECT_FALSE(fs::exists(root / "elsewhere"));
    LockFile missing((root / "absent" / "x.lock").string(), ".work-");
    EXPECT_THROW(missing.wait(), std::system_error);
}

TEST_F(LockFileTest, TheFileAppearsWithTheFoldersWriteBitsAndNoWorkFileStays) {
    // The file takes the folder's mode with the execute bits cleared: 0755 gives 0644, 0775 gives
    // 0664, 0777 gives 0666. Each holder is destroyed at the end of its loop pass, which removes
    // the file before the next pass.
    for (const auto& [folder_mode, file_mode] :
         {std::pair{0755, 0644}, std::pair{0775, 0664}, std::pair{0777, 0666}}) {
        ::chmod(root.c_str(), folder_mode);
        auto holder = lock();
        ASSERT_TRUE(holder->try_take());
        struct stat file {};
        ASSERT_EQ(::stat(path.c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 07777, static_cast<mode_t>(file_mode)) << folder_mode;
        EXPECT_EQ(names_in_root(), std::vector<std::string>{"folder.lock"});
    }
}

// Release removes the path only while it still names the file this holder took, so a file created
// there by someone else stays.
TEST_F(LockFileTest, TheHolderLeavesAFileThatIsNoLongerItsOwn) {
    auto holder = lock();
    ASSERT_TRUE(holder->wait());
    fs::remove(path);  // by hand, then another process makes its own
    std::FILE* other = std::fopen(path.c_str(), "w");
    std::fclose(other);
    holder.reset();
    EXPECT_TRUE(fs::exists(path));
}

}  // namespace
