#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/host/RunFolder.h"
#include "platform/host/tests/TempRunDir.h"

using namespace lyr;
using namespace lyr::host;

TEST(RunFolder, IsPrivateAndOwnedByTheUser) {
    test_support::TempRunDir dir;
    const std::string base = dir.Path();

    // Made when missing, with mode 0700.
    const std::string fresh = base + "/fresh";
    ::setenv("LYR_RUN_DIR", fresh.c_str(), 1);
    Result<std::string> made = RunFolder();
    ASSERT_TRUE(made.ok()) << made.error().reason;
    EXPECT_EQ(*made, fresh);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder open to others is closed again.
    ASSERT_EQ(::chmod(fresh.c_str(), 0777), 0);
    ASSERT_TRUE(RunFolder().ok());
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Refused: not absolute, a link, a file.
    const std::string link = base + "/link";
    ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
    const std::string file = base + "/file";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    for (const std::string& bad : {std::string("relative/dir"), link, file}) {
        ::setenv("LYR_RUN_DIR", bad.c_str(), 1);
        Result<std::string> r = RunFolder();
        EXPECT_FALSE(r.ok()) << bad;
    }

    // Someone else's folder (one made first by another user in /tmp) is never used.
    if (::geteuid() == 0) {
        const std::string foreign = base + "/foreign";
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        ::setenv("LYR_RUN_DIR", foreign.c_str(), 1);
        Result<std::string> r = RunFolder();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, ErrorCode::Refused);
    }

    // Without LYR_RUN_DIR: $XDG_RUNTIME_DIR/lyr, else /tmp/lyr-<uid>.
    ::unsetenv("LYR_RUN_DIR");
    ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    EXPECT_EQ(*RunFolder(), base + "/lyr");
    ::setenv("XDG_RUNTIME_DIR", "not/absolute", 1);
    Result<std::string> fallback = RunFolder();
    if (fallback.ok()) {  // it may belong to another user on a shared machine, and is then refused
        EXPECT_EQ(*fallback, "/tmp/lyr-" + std::to_string(::geteuid()));
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}
