// Tests of safeFile and auth: directories checked and created for a user,
// existing files moved aside, files created and handed over without
// following links, and the access rules from ids, modes and the group
// table.  Ownership cases need root (CI runs as root) and create their test
// users; as an ordinary user they are skipped with the reason.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "auth.h"
#include "libimage.h"
#include "safeFile.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Test users made by the tests themselves when run as root: one with a
// primary group of its own (in no row of the group table) and one whose
// primary group is the all-read group 26 (a member of 27, 28 and 15).
constexpr const char* kOwnUser = "zelimg_own";
constexpr const char* kGroup26User = "zelimg_g26";

// Uses the effective uid, the one the kernel checks when files are created for or given to other
// users.
bool is_root() { return ::geteuid() == 0; }

// Skips the calling test (a macro: GTEST_SKIP only leaves the function it is in).
#define NEED_ROOT()                                                                      \
    if (!is_root()) GTEST_SKIP() << "needs root: files are created for and given to other " \
                                    "users, which an ordinary user may not do"

// Creates the user when missing; tolerant of another test process doing
// the same at the same moment.
bool ensure_user(const char* name, const char* group_option) {
    // Up to 20 tries 100 ms apart, about two seconds. When another process adds the same user
    // first, useradd fails here, and the next getpwnam then finds the user.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (::getpwnam(name) != nullptr) return true;
        // -M makes no home directory and the shell is nologin. group_option is "-U" for a group of
        // the user's own, or "-N -g 26" for primary group 26. Output is discarded and only the
        // exit status is used.
        std::string command = std::string("useradd -M -s /usr/sbin/nologin ") + group_option + " " + name +
                              " >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) return true;
        ::usleep(100000);
    }
    // Checked once more after the last try, whose useradd may have failed because another process
    // finished first.
    return ::getpwnam(name) != nullptr;
}

struct User {
    std::string name;
    uid_t uid;
    gid_t gid;
};

// Called only for users SetUp has just ensured. The entry is copied into the struct at once
// because getpwnam may reuse its storage on the next call.
User lookup(const char* name) {
    struct passwd* entry = ::getpwnam(name);
    return {name, entry->pw_uid, entry->pw_gid};
}

User current_user() {
    struct passwd* entry = ::getpwuid(::geteuid());
    return {entry->pw_name, entry->pw_uid, entry->pw_gid};
}

// lstat reports a symbolic link itself rather than its target. A failed call is recorded as a test
// failure and a zeroed stat is returned.
struct stat status_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    // Reads the whole file; a missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch tree whose top folder belongs to the user under test, so that
// the user may create inside it.
class SafeFile : public ::testing::Test {
protected:
    // As root, the tests act for kOwnUser, so files can be given away and their owners checked. As
    // anyone else, they act for the current user and the root-only tests skip.
    void SetUp() override {
        if (is_root()) {
            ASSERT_TRUE(ensure_user(kOwnUser, "-U")) << "cannot create test user " << kOwnUser;
            ASSERT_TRUE(ensure_user(kGroup26User, "-N -g 26")) << "cannot create test user " << kGroup26User;
            user_ = lookup(kOwnUser);
        } else {
            user_ = current_user();
        }
        top_ = temp_.path() / "top";
        fs::create_directory(top_);
        // The folder is 0755 and owned by the user under test, so that user may create inside top_
        // while others may only read and search it.
        give(top_, user_.uid, user_.gid, 0755);
    }

    // lchown runs only as root and changes a link itself, not its target; chmod runs for every
    // user. A failed ASSERT here returns from give only, and the test goes on.
    void give(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
        if (is_root()) {
            ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
        }
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    zeltest::TempDir temp_;
    fs::path top_;
    User user_;
};

TEST_F(SafeFile, ExistingDirectoryAnswersWithoutTrace) {
    testing::internal::CaptureStdout();
    // An existing writable directory returns 0 without tracing its walk on stdout.
    EXPECT_EQ(createWritableDirectory(user_.name.c_str(), top_.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SafeFile, CreatesMissingLevelsForTheUser) {
    const fs::path target = top_ / "a" / "b";
    // The doubled slash stays in the path as given, so the trace shows each prefix spelt with it,
    // such as top//-- and top//a/--.
    const std::string requested = top_.string() + "//a/b";
    testing::internal::CaptureStdout();
    ASSERT_EQ(createWritableDirectory(user_.name.c_str(), requested.c_str()), 0);
    std::string trace = testing::internal::GetCapturedStdout();
    // Each level of the walk prints its prefix, then either "-- exists-- writable" or "-- doesn't
    // exist" followed by "creating directory".
    EXPECT_NE(trace.find(top_.string() + "//-- exists-- writable\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(top_.string() + "//a/-- doesn't exist\ncreating directory\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(requested + "-- doesn't exist\ncreating directory\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.rfind("/-- exists", 0), 0u) << "the walk starts at the root: " << trace;
    for (const fs::path& level : {top_ / "a", target}) {
        struct stat status = status_of(level);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // New levels are 0700 and owned by the user and the user's primary group, so only that
        // user can reach inside.
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(status.st_uid, user_.uid);
        EXPECT_EQ(status.st_gid, user_.gid);
    }
}

TEST_F(SafeFile, RefusesWhatTheUserMayNotDo) {
    NEED_ROOT();
    // top_ is now owned by root with mode 0755, so kOwnUser may read but not create. The call
    // returns 1, reports on stderr and makes nothing.
    give(top_, 0, 0, 0755);  // root's, not writable by the user
    testing::internal::CaptureStderr();
    EXPECT_EQ(createWritableDirectory(kOwnUser, (top_ / "a").c_str()), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("insufficient privilege to create directory"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(top_ / "a"));
    EXPECT_EQ(createWritableDirectory(kOwnUser, top_.c_str()), 1);  // exists, not writable
    // The root directory is not writable for kOwnUser either, so asking for it fails like any
    // other existing directory the user may not write.
    EXPECT_EQ(createWritableDirectory(kOwnUser, "/"), 1);

    testing::internal::CaptureStderr();
    // A relative path is refused outright, and an unknown user is refused when the user is looked
    // up; both messages are checked below.
    EXPECT_EQ(createWritableDirectory(kOwnUser, "relative/dir"), 1);
    EXPECT_EQ(createWritableDirectory("zelimg_nobody_of_that_name", top_.c_str()), 1);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("createWritableDirectory: must use absolute path name"), std::string::npos);
    EXPECT_NE(errors.find("auth_get_key -- no user zelimg_nobody_of_that_name"), std::string::npos);

    // A file on the way is not a directory: nothing below it is made.
    write_text(temp_.path() / "plain", "x");
    give(temp_.path() / "plain", user_.uid, user_.gid, 0644);
    testing::internal::CaptureStderr();
    // The walk reaches the regular file where a directory is needed and stops with 1 and "is not a
    // directory".
    EXPECT_EQ(createWritableDirectory(kOwnUser, (temp_.path() / "plain" / "sub").c_str()), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is not a directory"), std::string::npos);
}

TEST_F(SafeFile, GroupTableAndAllReadGroup) {
    NEED_ROOT();
    const User g26 = lookup(kGroup26User);
    // Owned by someone else, group 28 may write: the all-read group's users
    // are members of 28 by the table.
    give(top_, 0, 28, 0770);
    // The new directory takes the user's uid and the primary group 26, not the parent's group 28.
    EXPECT_EQ(createWritableDirectory(kGroup26User, (top_ / "run").c_str()), 0);
    EXPECT_EQ(status_of(top_ / "run").st_uid, g26.uid);
    EXPECT_EQ(status_of(top_ / "run").st_gid, 26u);
    // Group 29 is not among them.
    give(top_, 0, 29, 0770);
    // With group 29, the 0770 bits give this user nothing and others have no bits, so creation
    // returns 1.
    EXPECT_EQ(createWritableDirectory(kGroup26User, (top_ / "other").c_str()), 1);
    // Reading needs no bits for the all-read group; writing does.
    give(top_, 0, 0, 0700);
    // The fields are name, uid and primary gid, as in the group-table tests below.
    auth_user_t record{kGroup26User, g26.uid, 26};
    EXPECT_TRUE(auth_directory_readable(top_.c_str(), record));
    EXPECT_FALSE(auth_directory_writable(top_.c_str(), record));
}

TEST_F(SafeFile, NothingThereLeavesTheBackupPathEmpty) {
    // The buffer starts as "stale" to show that the call clears the backup path when there is
    // nothing to move.
    char backup[kSafeFilePathBytes] = "stale";
    EXPECT_EQ(prepareSafeFileWrite(user_.name.c_str(), top_.c_str(), "x.img", backup), 0);
    EXPECT_STREQ(backup, "");
    // With no file to move, no backup folder is made.
    EXPECT_FALSE(fs::exists(top_ / kSafeFileBackupFolder));
}

TEST_F(SafeFile, ExistingFileMovesIntoBackupFolderReplacingAnOlderBackup) {
    char backup[kSafeFilePathBytes];
    write_text(top_ / "x.img", "first");
    ASSERT_EQ(prepareSafeFileWrite(user_.name.c_str(), top_.c_str(), "x.img", backup), 0);
    // The existing file is moved, not copied: it now sits under OVERWRITTEN_FILES with the same
    // name, and the target name is free.
    const fs::path expected = top_ / "OVERWRITTEN_FILES" / "x.img";
    EXPECT_EQ(std::string(backup), expected.string());
    EXPECT_EQ(read_text(expected), "first");
    EXPECT_FALSE(fs::exists(top_ / "x.img"));
    struct stat folder = status_of(top_ / "OVERWRITTEN_FILES");
    // The backup folder is made 0700 and owned by the user, like the levels made by
    // createWritableDirectory.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, user_.uid);

    write_text(top_ / "x.img", "second");
    ASSERT_EQ(prepareSafeFileWrite(user_.name.c_str(), top_.c_str(), "x.img", backup), 0);
    // The second backup replaces the first under the same name, so one older copy is kept.
    EXPECT_EQ(read_text(expected), "second");
}

TEST_F(SafeFile, DirectoryNamedLikeTheFileIsRefusedWithEmptyBackupPath) {
    fs::create_directory(top_ / "x.img");
    char backup[kSafeFilePathBytes];
    testing::internal::CaptureStderr();
    // Anything but a regular file at the name, here a directory, is refused, and the backup path
    // is still cleared.
    EXPECT_EQ(prepareSafeFileWrite(user_.name.c_str(), top_.c_str(), "x.img", backup), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "prepareSafeFileWrite: something exists in directory and its not a regular file."),
              std::string::npos);
    EXPECT_STREQ(backup, "");
}

TEST_F(SafeFile, PathLengthLimits) {
    char backup[kSafeFilePathBytes];
    // room is the longest file name accepted in top_: a name of room characters passes and one of
    // room + 1 is refused.
    const std::size_t room = kSafeFilePathParts - top_.string().size();
    // room must stay under 255 so the names built from it are still legal single file names on the
    // usual Linux file systems.
    ASSERT_LT(room, 255u) << "scratch folder path too short for this test";
    const std::string fits(room, 'f');
    EXPECT_EQ(prepareSafeFileWrite(user_.name.c_str(), top_.c_str(), fits.c_str(), backup), 0);
    const std::string too_long(room + 1, 'f');
    testing::internal::CaptureStderr();
    EXPECT_EQ(prepareSafeFileWrite(user_.name.c_str(), top_.c_str(), too_long.c_str(), backup), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("prepareSafeFileWrite: file and pathname too long."),
              std::string::npos);

    // The file name fits but the backup path would not.
    const std::string near(room - 1, 'n');
    // room - 1 characters fit as a name, but the backup path adds "OVERWRITTEN_FILES/" (18
    // characters) and exceeds the limit, so the file stays where it was.
    write_text(top_ / near, "data");
    testing::internal::CaptureStderr();
    EXPECT_EQ(prepareSafeFileWrite(user_.name.c_str(), top_.c_str(), near.c_str(), backup), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("prepareSafeFileWrite: backup pathname too long."),
              std::string::npos);
    EXPECT_TRUE(fs::exists(top_ / near));
}

TEST_F(SafeFile, FileNamesFromRequestsStayInTheDirectory) {
    const fs::path outside = temp_.path() / "outside.img";
    write_text(outside, "not yours");
    char backup[kSafeFilePathBytes];
    testing::internal::CaptureStderr();
    // A name with ".." would reach temp_/outside.img. Preparing and writing both refuse it, and
    // writing also refuses ".." alone.
    EXPECT_EQ(prepareSafeFileWrite(user_.name.c_str(), top_.c_str(), "../outside.img", backup), 1);
    // The callback gets an int, and its result decides the call's outcome: 0 here, and 1 for the
    // failure case in the image test.
    EXPECT_EQ(safeFileWriteForUser(user_.name.c_str(), top_.c_str(), "../outside.img", [](int) { return 0; }), 1);
    EXPECT_EQ(safeFileWriteForUser(user_.name.c_str(), top_.c_str(), "..", [](int) { return 0; }), 1);
    // The captured messages are discarded; only the outcomes are checked.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(outside), "not yours");
    // The request is refused before any file is moved, so no backup folder appears.
    EXPECT_FALSE(fs::exists(top_ / kSafeFileBackupFolder));
}

// A request's directory may climb with ".." out of the user's tree: it is
// judged where it leads, so a folder of root's gets nothing.
TEST_F(SafeFile, DotDotInTheDirectoryIsJudgedWhereItLeads) {
    NEED_ROOT();
    const fs::path locked = temp_.path() / "locked";
    fs::create_directory(locked);
    give(locked, 0, 0, 0755);
    // top_/../locked names a root-owned 0755 folder; judged there, kOwnUser may not create in it.
    const fs::path climbing = top_ / ".." / "locked";
    testing::internal::CaptureStderr();
    EXPECT_EQ(createWritableDirectory(kOwnUser, (climbing / "new").c_str()), 1);
    EXPECT_EQ(safeFileWriteForUser(kOwnUser, climbing.c_str(), "x.img", [](int) { return 0; }), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(locked / "new"));
    EXPECT_FALSE(fs::exists(locked / "x.img"));
}

TEST_F(SafeFile, WrittenImageBelongsToTheUserWithMode0600) {
    img_object_ptr img(img_open());
    ASSERT_EQ(img_set_dimensions(img.get(), 8, 8), 0);
    for (auto& p : img_pixels(img.get())) p = 42;
    write_text(top_ / "x.img", "old");  // a file left after a failed backup is replaced
    ASSERT_EQ(safeFileWriteImage(user_.name.c_str(), top_.c_str(), "x.img", img.get(), 16), 0);
    struct stat status = status_of(top_ / "x.img");
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // With mode 0600 and the user's ids, the written file is readable by its owner alone.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, user_.uid);
    EXPECT_EQ(status.st_gid, user_.gid);
    img_object_ptr back(img_open());
    ASSERT_EQ(img_read(back.get(), (top_ / "x.img").c_str()), 0);
    // Reading the file back checks that the image itself was written, not only its owner and mode.
    EXPECT_EQ(img_get_pixel(back.get(), 7, 7), 42);

    // A failed write leaves no partial file.
    EXPECT_EQ(safeFileWriteForUser(user_.name.c_str(), top_.c_str(), "y.img", [](int) { return 1; }), 1);
    EXPECT_FALSE(fs::exists(top_ / "y.img"));
}

// A victim file the user must not be able to touch through the server.
class SafeFileLinks : public SafeFile {
protected:
    // As root, the victim folder and file belong to root, so the user under test has no right to
    // change either.
    void SetUp() override {
        SafeFile::SetUp();
        victim_dir_ = temp_.path() / "victim";
        fs::create_directory(victim_dir_);
        victim_ = victim_dir_ / "secret.img";
        write_text(victim_, "secret");
        if (is_root()) {
            give(victim_dir_, 0, 0, 0755);
            give(victim_, 0, 0, 0644);
        }
    }
    // The content, the mode 0644 and, as root, the owner 0 must all be as SetUp left them.
    void expect_victim_untouched() {
        EXPECT_EQ(read_text(victim_), "secret");
        struct stat status = status_of(victim_);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
        if (is_root()) {
            EXPECT_EQ(status.st_uid, 0u);
        }
    }
    fs::path victim_dir_;
    fs::path victim_;
};

TEST_F(SafeFileLinks, LinkAtTheTargetNameIsReplacedNotWrittenThrough) {
    fs::create_symlink(victim_, top_ / "x.img");
    char backup[kSafeFilePathBytes];
    ASSERT_EQ(prepareSafeFileWrite(user_.name.c_str(), top_.c_str(), "x.img", backup), 0);
    EXPECT_TRUE(fs::is_symlink(top_ / "OVERWRITTEN_FILES" / "x.img"));  // the link moved, not the file
    // And once more with a dangling link straight at the name.
    fs::create_symlink(victim_dir_ / "new.img", top_ / "x.img");
    img_object_ptr img(img_open());
    ASSERT_EQ(img_set_dimensions(img.get(), 2, 2), 0);
    // Writing at the name of a dangling link makes a regular file there; the link's target stays
    // absent.
    ASSERT_EQ(safeFileWriteImage(user_.name.c_str(), top_.c_str(), "x.img", img.get(), 16), 0);
    EXPECT_FALSE(fs::is_symlink(top_ / "x.img"));
    EXPECT_FALSE(fs::exists(victim_dir_ / "new.img"));
    expect_victim_untouched();
}

TEST_F(SafeFileLinks, BackupFolderLinkedElsewhereIsNotUsed) {
    NEED_ROOT();
    // The backup folder name is a link to the root-owned victim folder. Moving the user's file
    // through it is refused with 1, and the file stays in place.
    fs::create_symlink(victim_dir_, top_ / "OVERWRITTEN_FILES");
    write_text(top_ / "secret.img", "user data");
    char backup[kSafeFilePathBytes];
    testing::internal::CaptureStderr();
    EXPECT_EQ(prepareSafeFileWrite(kOwnUser, top_.c_str(), "secret.img", backup), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("prepareSafeFileWrite: could not create a backup directory"),
              std::string::npos);
    EXPECT_EQ(read_text(top_ / "secret.img"), "user data");
    expect_victim_untouched();
}

TEST_F(SafeFileLinks, LinkedLevelLeadsNowhereTheUserMayNotWrite) {
    NEED_ROOT();
    // top_/run is a link into the root-owned victim folder, so both creating below it and writing
    // in it are refused.
    fs::create_symlink(victim_dir_, top_ / "run");
    EXPECT_EQ(createWritableDirectory(kOwnUser, (top_ / "run" / "new").c_str()), 1);
    EXPECT_FALSE(fs::exists(victim_dir_ / "new"));
    EXPECT_EQ(safeFileWriteForUser(kOwnUser, (top_ / "run").c_str(), "x.img", [](int) { return 0; }), 1);
    EXPECT_FALSE(fs::exists(victim_dir_ / "x.img"));
}

TEST_F(SafeFileLinks, HandOverRefusesLinksAndSecondHardLinks) {
    write_text(top_ / "scan.mar3450", "plate");
    // As root, the file first belongs to root; handing it over gives it to the user with mode
    // 0600.
    if (is_root()) give(top_ / "scan.mar3450", 0, 0, 0644);
    ASSERT_EQ(safeFileGiveToUser(user_.name.c_str(), (top_ / "scan.mar3450").c_str()), 0);
    struct stat status = status_of(top_ / "scan.mar3450");
    EXPECT_EQ(status.st_uid, user_.uid);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    testing::internal::CaptureStderr();
    // A symbolic link to the victim is refused, not followed.
    fs::create_symlink(victim_, top_ / "link.mar3450");
    EXPECT_EQ(safeFileGiveToUser(user_.name.c_str(), (top_ / "link.mar3450").c_str()), 1);
    // A second hard link to the victim is refused. This case runs only when the system lets the
    // link be made.
    if (::link(victim_.c_str(), (top_ / "hard.mar3450").c_str()) == 0) {
        EXPECT_EQ(safeFileGiveToUser(user_.name.c_str(), (top_ / "hard.mar3450").c_str()), 1);
    }
    if (is_root()) {
        // victim_ lies in a root-owned folder, not one of kOwnUser's, so handing it over is
        // refused.
        EXPECT_EQ(safeFileGiveToUser(kOwnUser, victim_.c_str()), 1);  // not the user's directory
    }
    testing::internal::GetCapturedStderr();
    // Checked only as root, where SetUp set the victim's owner and mode.
    if (is_root()) expect_victim_untouched();
}

// ------------------------------------------------------------ access rules

TEST(Auth, GroupTableRows) {
    struct Case {
        gid_t primary, group;
        lum_boolean_t member;
    };
    // Each row gives a primary group, a group, and whether the user counts as a member. 27 is in
    // 27 and 28; 26 is in 27, 28 and 15; 29 is in 28; 28 is not in 27 and 15 is not in 28.
    const Case cases[] = {
        {27, 27, 1}, {27, 28, 1}, {27, 26, 0}, {28, 27, 0}, {26, 27, 1}, {26, 28, 1},
        {26, 15, 1}, {26, 29, 0}, {29, 28, 1}, {15, 28, 0},
    };
    for (const Case& c : cases) {
        auth_user_t user{"u", 5000, c.primary};
        EXPECT_EQ(auth_user_in_group(c.group, user), c.member) << c.primary << " in " << c.group;
    }
    testing::internal::CaptureStderr();
    auth_user_t stranger{"s", 5001, 4321};
    // A primary group missing from the table still counts for itself but for no other group, and a
    // warning is printed.
    EXPECT_EQ(auth_user_in_group(4321, stranger), 1);
    EXPECT_EQ(auth_user_in_group(28, stranger), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Primary group 4321 not found in secondary group table"),
              std::string::npos);
}

TEST(Auth, ParsesTheGroupTableSetting) {
    testing::internal::CaptureStderr();
    // Semicolons separate rows, a colon separates a primary from its members, and commas separate
    // members. "bad:1" and "29:x" do not parse and are dropped, leaving three rows.
    auto rows = auth_parse_secondary_groups("27:28; 28; 26:27,28,15; bad:1; 29:x");
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].primary, 27);
    EXPECT_EQ(rows[0].members, std::vector<long>{28});
    // "28" without a colon gives a row with no members.
    EXPECT_TRUE(rows[1].members.empty());
    EXPECT_EQ(rows[2].members, (std::vector<long>{27, 28, 15}));
    EXPECT_EQ(auth_all_read_group(), 26);
}

TEST(Auth, PermissionBitsByOwnerGroupAndOthers) {
    // Every case chowns the scratch paths to other ids, so an ordinary user skips at once.
    if (!is_root()) GTEST_SKIP() << "needs root to give scratch files to other ids";
    zeltest::TempDir temp;
    const fs::path dir = temp / "d";
    const fs::path file = temp / "f";
    fs::create_directory(dir);
    write_text(file, "x");
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        auth_user_t user;
        bool dir_write, dir_read, file_write, file_read;
    };
    // The owner is judged by the owner bits alone, even when the others' bits allow more, and
    // group bits count only for members by the table. A directory needs its search bit to be
    // readable: 0600 leaves it writable but not readable. Group 26 reads anything but writes
    // nothing.
    const Case cases[] = {
        {"owner bits", 5000, 5000, 0700, {"u", 5000, 27}, true, true, true, true},
        {"owner without write", 5000, 5000, 0577, {"u", 5000, 27}, false, true, false, true},
        {"owner read without search", 5000, 5000, 0600, {"u", 5000, 27}, true, false, true, true},
        {"group of the table", 6000, 28, 0070, {"u", 5000, 27}, true, true, true, true},
        {"group bits only count for members", 6000, 28, 0070, {"u", 5000, 15}, false, false, false, false},
        {"others", 6000, 6000, 0007, {"u", 5000, 29}, true, true, true, true},
        {"owner rule wins over others", 5000, 6000, 0007, {"u", 5000, 29}, false, false, false, false},
        {"all-read group reads anything", 6000, 6000, 0000, {"u", 5000, 26}, false, true, false, true},
    };
    testing::internal::CaptureStderr();
    // The directory and the file get the same owner, group and mode for each case before the four
    // checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& p : {dir, file}) {
            ASSERT_EQ(::chown(p.c_str(), c.owner, c.group), 0);
            ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        }
        EXPECT_EQ(auth_directory_writable(dir.c_str(), c.user) != 0, c.dir_write);
        EXPECT_EQ(auth_directory_readable(dir.c_str(), c.user) != 0, c.dir_read);
        EXPECT_EQ(auth_file_writable(file.c_str(), c.user) != 0, c.file_write);
        EXPECT_EQ(auth_file_readable(file.c_str(), c.user) != 0, c.file_read);
        // The wrong kind of path is always refused.
        EXPECT_FALSE(auth_file_readable(dir.c_str(), c.user));
        EXPECT_FALSE(auth_directory_readable(file.c_str(), c.user));
    }
    // A path that cannot be stat'ed is refused even for the all-read group, with "Unable to stat"
    // on stderr.
    EXPECT_FALSE(auth_file_readable((temp / "missing").c_str(), auth_user_t{"u", 5000, 26}));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("is not a regular file"), std::string::npos);
    EXPECT_NE(errors.find("is not a directory"), std::string::npos);
    EXPECT_NE(errors.find("Unable to stat " + (temp / "missing").string()), std::string::npos);
}

}  // namespace
