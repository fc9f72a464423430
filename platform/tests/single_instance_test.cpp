/*
 * Checks a named mutex built on a lock file in the user's runtime folder. The fixture points
 * XDG_RUNTIME_DIR at a temporary folder, and the tests create the mutex by name, then try again to
 * see whether it is held. They cover the mapping from name to path, release by closing, moving or
 * death of the holder, and folders or links that must be refused.
 */
#include "sv-platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sim_test_support.hpp"

extern char** environ;

namespace sv::platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempFolder;
using Outcome = CreateMutexResult::Outcome;

constexpr std::string_view NAME = "Local\\Sorvala.Host.SingleInstance";

class SingleInstance : public ::testing::Test {
protected:
    TempFolder folder_;
    // Declared after folder_ because it uses its path. Destruction runs the other way, so the
    // variable is restored before the folder is removed.
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", folder_.path().string()};
};

TEST_F(SingleInstance, TheNameBecomesOneFileInTheRuntimeFolder) {
    EXPECT_EQ(runtime_folder(), folder_.path());
    // The "Local\" or "Global\" prefix is dropped and ".lock" added.
    EXPECT_EQ(named_mutex_path(NAME), folder_ / "Sorvala.Host.SingleInstance.lock");
    EXPECT_EQ(named_mutex_path("Global\\x"), folder_ / "x.lock");
    // Nothing in the name can reach outside the folder.
    EXPECT_EQ(named_mutex_path("Local\\../../etc/passwd"), folder_ / ".._.._etc_passwd.lock");
    // A name made of dots alone gets "mutex" in front: "mutex", ".." and ".lock" give
    // "mutex...lock". An empty name ends up as "mutex.lock" in the same way.
    EXPECT_EQ(named_mutex_path("Local\\.."), folder_ / "mutex...lock");
    EXPECT_EQ(named_mutex_path("Local\\"), folder_ / "mutex.lock");
}

TEST_F(SingleInstance, WithoutXdgRuntimeDirTheFolderIsPerUserUnderTmp) {
    ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(runtime_folder(), fs::path("/tmp/sorvala-" + std::to_string(::getuid())));
    // A relative value counts as none, so the result is the same as with the variable unset.
    ScopedEnv relative("XDG_RUNTIME_DIR", "relative/dir");
    EXPECT_EQ(runtime_folder(), fs::path("/tmp/sorvala-" + std::to_string(::getuid())));
}

TEST_F(SingleInstance, TheSecondCreateSeesTheFirstUntilItIsClosed) {
    CreateMutexResult first = create_named_mutex(NAME);
    ASSERT_EQ(first.outcome, Outcome::Created) << first.error;
    EXPECT_TRUE(first.handle.valid());
    EXPECT_EQ(test_support::file_mode(named_mutex_path(NAME)), 0600u);

    // Both attempts come from one process, so the lock must also conflict with itself there. POSIX
    // record locks taken with fcntl would not.
    CreateMutexResult second = create_named_mutex(NAME);
    EXPECT_EQ(second.outcome, Outcome::AlreadyExists);
    EXPECT_FALSE(second.handle.valid());

    // Another name is another mutex.
    EXPECT_EQ(create_named_mutex("Local\\Other").outcome, Outcome::Created);

    first.handle.close();
    CreateMutexResult third = create_named_mutex(NAME);
    EXPECT_EQ(third.outcome, Outcome::Created) << third.error;
    // A moved handle keeps the mutex.
    SingleInstanceMutex moved = std::move(third.handle);
    EXPECT_EQ(create_named_mutex(NAME).outcome, Outcome::AlreadyExists);
    // Assigning an empty handle releases the one held before.
    moved = SingleInstanceMutex();
    EXPECT_EQ(create_named_mutex(NAME).outcome, Outcome::Created);
}

// The holder dies without closing anything: the next start must not be blocked.
TEST_F(SingleInstance, AKilledHolderReleasesTheMutex) {
    // The pipe tells the parent when the child has tried to take the mutex; without it the check
    // below could run too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        CreateMutexResult held = create_named_mutex(NAME);
        const char answer = held.outcome == Outcome::Created ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    // Blocks until the child answers. The parent has closed its own write end, so a child that
    // dies early gives 0 bytes and a failed check, not an endless wait.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, 'y');
    EXPECT_EQ(create_named_mutex(NAME).outcome, Outcome::AlreadyExists);
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped the kernel has closed its descriptors, so the next create does not
    // race with its exit.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(create_named_mutex(NAME).outcome, Outcome::Created);
}

// A program the host starts (the file manager, say) must not inherit the lock and keep it
// after the host has ended.
TEST_F(SingleInstance, StartedProgramsDoNotInheritTheLock) {
    CreateMutexResult held = create_named_mutex(NAME);
    ASSERT_EQ(held.outcome, Outcome::Created);
    pid_t pid = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "5";
    char* argv[] = {sleep_path, seconds, nullptr};
    // No file actions are passed, so any descriptor without close-on-exec would stay open in the
    // new program.
    ASSERT_EQ(::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ), 0);
    held.handle.close();
    // Tried while the sleeping program is still running, then kept in a variable so that the
    // program is killed and reaped before the check.
    const Outcome again = create_named_mutex(NAME).outcome;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(again, Outcome::Created);
}

TEST_F(SingleInstance, AnUnsafeFolderOrPlantedLinkGivesNoHandle) {
    {
        const fs::path open_folder = folder_ / "open";
        // The mode is set by a separate chmod because the umask would take bits from the one given
        // at creation.
        fs::create_directory(open_folder);
        ::chmod(open_folder.c_str(), 0777);
        ScopedEnv runtime("XDG_RUNTIME_DIR", open_folder.string());
        CreateMutexResult r = create_named_mutex(NAME);
        EXPECT_EQ(r.outcome, Outcome::Unusable);
        EXPECT_FALSE(r.handle.valid());
        EXPECT_EQ(r.error, open_folder.string() + ": not a private folder of this user (others may write to it, mode 0777)");
    }
    {
        const fs::path target = folder_ / "target";
        test_support::write_file(target, "keep");
        // The link sits exactly where the lock file belongs. Following it would open the target,
        // whose content must still be "keep" afterwards.
        fs::create_symlink(target, named_mutex_path(NAME));
        CreateMutexResult r = create_named_mutex(NAME);
        EXPECT_EQ(r.outcome, Outcome::Unusable);
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(test_support::read_file(target), "keep");
    }
}

TEST_F(SingleInstance, AMissingRuntimeFolderIsMadePrivate) {
    // Only named, not created: one missing level is made by create_named_mutex, with mode 0700,
    // while a missing parent is an error.
    const fs::path fresh = folder_ / "fresh";
    ScopedEnv runtime("XDG_RUNTIME_DIR", fresh.string());
    CreateMutexResult r = create_named_mutex(NAME);
    ASSERT_EQ(r.outcome, Outcome::Created) << r.error;
    EXPECT_EQ(test_support::file_mode(fresh), 0700u);
    // A folder that cannot be made at all (its parent is missing) gives no handle.
    ScopedEnv deeper("XDG_RUNTIME_DIR", (folder_ / "no" / "such").string());
    EXPECT_EQ(create_named_mutex(NAME).outcome, Outcome::Unusable);
}

}  // namespace
}  // namespace sv::platform
