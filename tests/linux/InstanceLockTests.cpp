// The lock that keeps one extension per user: held while its owner lives, shown with the owner's
// id to whoever comes second, and never taken through a symbolic link.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/services/InstanceLock.h"

namespace {

using host::services::InstanceLock;

class InstanceLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it has to be writable and cannot be a
        // string literal.
        char pattern[] = "/tmp/travenly-lock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Only the lock is returned; the rest of the attempt stays in the members until the next call.
    // A caller that does not keep the result releases the lock at the end of its statement.
    std::unique_ptr<InstanceLock> take(const std::string& path) {
        InstanceLock::Attempt attempt = InstanceLock::take(path);
        outcome_ = attempt.outcome;
        owner_ = attempt.owner;
        error_ = attempt.error;
        return std::move(attempt.lock);
    }

    std::filesystem::path dir_;
    InstanceLock::Outcome outcome_ = InstanceLock::Outcome::failed;
    pid_t owner_ = -1;
    std::string error_;
};

TEST_F(InstanceLockTest, TheSecondTakerIsToldTheOwnerUntilTheOwnerLetsGo) {
    const std::string path = dir_ / "camera.lock";
    auto first = take(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(outcome_, InstanceLock::Outcome::owned);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The lock in first is still held, and a second attempt from the same process is refused too,
    // with this process named as the owner.
    EXPECT_FALSE(take(path));
    EXPECT_EQ(outcome_, InstanceLock::Outcome::taken);
    EXPECT_EQ(owner_, getpid());

    first.reset();
    EXPECT_TRUE(take(path));
    EXPECT_EQ(outcome_, InstanceLock::Outcome::owned);
}

TEST_F(InstanceLockTest, AnOwnerThatDiesWithoutLettingGoKeepsNobodyOut) {
    const std::string path = dir_ / "camera.lock";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const InstanceLock::Attempt attempt = InstanceLock::take(path);
        _exit(attempt.lock ? 0 : 1);  // ends with the lock held: no destructor runs
    }
    int status = 0;
    // Reaping the child makes certain that it is gone before the lock is tried again, and exit
    // status 0 says that it did hold the lock.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(take(path));
    EXPECT_EQ(outcome_, InstanceLock::Outcome::owned);
}

TEST_F(InstanceLockTest, ASymbolicLinkOrAMissingDirectoryFailsNamingThePath) {
    const std::string target = dir_ / "elsewhere";
    const std::string link = dir_ / "camera.lock";
    std::filesystem::create_symlink(target, link);
    const std::string missing = dir_ / "no-such-dir" / "camera.lock";
    for (const std::string& path : {link, missing}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(take(path));
        EXPECT_EQ(outcome_, InstanceLock::Outcome::failed);
        EXPECT_NE(error_.find(path), std::string::npos) << error_;
    }
    // The link points at nothing, so an open that followed it with creation enabled would have
    // made this file. Its absence shows that the link was not followed.
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
