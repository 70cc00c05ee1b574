/*
 * Tests a swap of two paths and a directory lock. exchange_paths returns done, or no_target when
 * the second path is missing and nothing moved, or unsupported when the file system cannot
 * exchange. The tests skip in the unsupported case. A missing first path throws system_error
 * carrying errno. A DirectoryLock is exclusive across instances until it is destroyed, and
 * constructing one on a missing directory throws.
 */
#include "core/path_exchange.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using morvane::core::DirectoryLock;
using morvane::core::Exchange;
using morvane::core::exchange_paths;

namespace {

class PathExchange : public ::testing::Test {
  protected:
    // Every test starts with folder "a" holding the file "from_a" under a fresh root named from
    // the random seed and the test name.
    void SetUp() override {
        root =
            fs::temp_directory_path() /
            ("path_exchange_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "a");
        std::ofstream(root / "a" / "from_a") << "a";
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

TEST_F(PathExchange, SwapsTwoDirectories) {
    fs::create_directories(root / "b");
    std::ofstream(root / "b" / "from_b") << "b";
    // On success the two directories trade their contents, so each file shows up under the other
    // name.
    const Exchange result = exchange_paths(root / "a", root / "b");
    if (result == Exchange::unsupported) GTEST_SKIP() << "file system cannot exchange";
    ASSERT_EQ(result, Exchange::done);
    EXPECT_TRUE(fs::exists(root / "a" / "from_b"));
    EXPECT_TRUE(fs::exists(root / "b" / "from_a"));
}

TEST_F(PathExchange, MissingTargetChangesNothing) {
    // no_target leaves "a" in place and does not create "b".
    const Exchange result = exchange_paths(root / "a", root / "b");
    if (result == Exchange::unsupported) GTEST_SKIP() << "file system cannot exchange";
    EXPECT_EQ(result, Exchange::no_target);
    EXPECT_TRUE(fs::exists(root / "a" / "from_a"));
    EXPECT_FALSE(fs::exists(root / "b"));
}

TEST_F(PathExchange, MissingSourceThrowsWithErrno) {
    try {
        exchange_paths(root / "absent", root / "a");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST_F(PathExchange, DirectoryLockIsExclusiveUntilReleased) {
    auto first = std::make_unique<DirectoryLock>(root.string());
    ASSERT_TRUE(first->wait());
    // The second lock is built while the first is held. Only try_take is refused, and after
    // first.reset() the same object takes the lock.
    DirectoryLock second(root.string());
    EXPECT_FALSE(second.try_take());
    first.reset();
    EXPECT_TRUE(second.try_take());
}

TEST_F(PathExchange, DirectoryLockOfMissingDirectoryThrows) {
    EXPECT_THROW(DirectoryLock((root / "absent").string()), std::system_error);
}

}  // namespace
