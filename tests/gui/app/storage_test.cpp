/*
 * Runs the storage layer against a real folder on disk and checks what is left there, not just the
 * return values. Each test writes, breaks or renames files through one DiskIO object, then looks
 * at the folder with independent helpers, so that a fault in reading cannot hide a fault in
 * writing. The central rule is that a write either replaces its target whole or leaves it as it
 * was, even when the kernel stops it half way. The last tests switch to path building, which
 * depends on values held in process-wide stores.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "services/storage.h"
#include "app_test_support.h"

namespace {

// The pointer exists for its initializer: the environment has to be registered before the tests
// run, and googletest then owns and deletes it.
const auto *const kRuntime = ::testing::AddGlobalTestEnvironment(new apptest::Runtime);

class DiskStorage : public apptest::DataFolder {
protected:
    // Lists subfolders as well as files. The iteration order is unspecified, so a test expecting
    // several names must sort them or compare the count alone.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> out;
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            out.push_back(entry.path().filename().string());
        return out;
    }

    DiskIO<PkPath> disk;
};

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17, and 6 at i = 37, where 262 wraps. Neighbouring bytes
// always differ, so a lost or doubled byte shows. Index 219 gives 1536, which wraps to 0, so
// longer patterns also hold zero bytes.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

TEST_F(DiskStorage, ReadsWholeFiles)
{
    EXPECT_EQ(disk.readText(file("missing")), "");
    EXPECT_TRUE(disk.readBytes(file("missing")).empty());
    EXPECT_TRUE(disk.readBytes(folder.string()).empty()) << "a folder reads as nothing";

    // The sizes cover nothing, one byte, both sides of 8192, and several blocks with a remainder
    // (20000 = 2 * 8192 + 3616). From 8191 up the text contains zero bytes, so readText must not
    // stop at the first one.
    for (size_t n : {size_t(0), size_t(1), size_t(8191), size_t(8192), size_t(8193), size_t(20000)}) {
        const std::vector<uint8_t> bytes = pattern(n);
        apptest::write_file(file("f"), std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(disk.readBytes(file("f")), bytes) << n;
        EXPECT_EQ(disk.readText(file("f")), std::string(bytes.begin(), bytes.end())) << n;
        EXPECT_EQ(disk.size(file("f")), static_cast<int64_t>(n));
    }
}

TEST_F(DiskStorage, WritesReplaceTheFileWhole)
{
    EXPECT_EQ(disk.writeBytes(file("f"), pattern(20000)), 0);
    EXPECT_EQ(disk.readBytes(file("f")), pattern(20000));
    // Going from 20000 bytes to 5 proves that no tail of the longer content survives.
    EXPECT_EQ(disk.writeText(file("f"), "short"), 0);
    EXPECT_EQ(apptest::read_file(file("f")), "short");
    EXPECT_EQ(disk.writeBytes(file("f"), {}), 0);
    EXPECT_EQ(disk.size(file("f")), 0) << "empty data truncates";
    EXPECT_EQ(disk.writeBytes(file("new-empty"), {}), 0);
    EXPECT_EQ(disk.size(file("new-empty")), 0) << "empty data creates";
    EXPECT_EQ(entries().size(), 2u) << "no temporary file is left behind";
}

TEST_F(DiskStorage, FailedWriteKeepsThePreviousFile)
{
    EXPECT_EQ(disk.writeText(file("missing-folder/f"), "x"), -1);
    EXPECT_FALSE(std::filesystem::exists(file("missing-folder")));

    ASSERT_EQ(disk.writeText(file("f"), "previous"), 0);
    // A file-size limit makes the write fail half way even for root; the
    // signal it raises is ignored so that write() reports EFBIG instead.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 20000 bytes cannot fit under 4096. The result is held back and checked only after the limit
    // and handler are restored, since both apply to the whole process and a failing check would
    // otherwise report under them.
    const int result = disk.writeBytes(file("f"), pattern(20000));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(disk.lastError(), EFBIG);
    EXPECT_EQ(apptest::read_file(file("f")), "previous");
    EXPECT_EQ(entries(), std::vector<std::string>{"f"}) << "the temporary file is removed";
}

// A failed write, copy or rename says why (the settings tell the user by
// it); a later success clears it.
TEST_F(DiskStorage, FailuresSayWhy)
{
    apptest::write_file(file("plain"), "a file, not a folder");
    ASSERT_EQ(disk.writeText(file("f"), "x"), 0);
    const struct {
        const char *what;
        std::function<int()> step;
        int error;
    } cases[] = {
        {"write into a missing folder", [&] { return disk.writeText(file("missing/f"), "x"); }, ENOENT},
        {"write below a regular file", [&] { return disk.writeBytes(file("plain/f"), {1}); }, ENOTDIR},
        {"write over a folder", [&] { return disk.writeText(folder.string(), "x"); }, EISDIR},
        {"copy of a missing source", [&] { return disk.copy(file("g"), file("missing")); }, ENOENT},
        {"rename of a missing file", [&] { return disk.rename(file("missing"), file("g")); }, ENOENT},
        {"rename below a regular file", [&] { return disk.rename(file("f"), file("plain/f")); }, ENOTDIR},
    };
    // The steps run in table order on shared files. "f" must exist for the last rename, and "g" is
    // never created because both steps naming it fail.
    for (const auto &c : cases) {
        EXPECT_EQ(c.step(), -1) << c.what;
        EXPECT_EQ(disk.lastError(), c.error) << c.what;
        // This success resets the error between cases. Without it the second of two neighbouring
        // ENOENT cases could pass on the value left by the first.
        ASSERT_EQ(disk.writeText(file("f"), "x"), 0);
        EXPECT_EQ(disk.lastError(), 0) << c.what;
    }
}

// A rewrite keeps the permissions the file had; a new file is its owner's.
TEST_F(DiskStorage, WritesKeepTheFilesPermissions)
{
    const auto mode = [this](const std::string &name) {
        struct stat info {};
        EXPECT_EQ(stat(file(name).c_str(), &info), 0);
        // The mask drops the file type and keeps the permission bits: 0100600 for a regular file
        // becomes 0600.
        return info.st_mode & 07777;
    };
    ASSERT_EQ(disk.writeText(file("f"), "first"), 0);
    EXPECT_EQ(mode("f"), 0600u);
    // 0444 denies writing even to the owner, yet the rewrite must succeed and leave the file
    // read-only.
    for (mode_t chosen : {mode_t(0640), mode_t(0444), mode_t(0604)}) {
        ASSERT_EQ(chmod(file("f").c_str(), chosen), 0);
        ASSERT_EQ(disk.writeText(file("f"), "again"), 0);
        EXPECT_EQ(mode("f"), chosen);
    }
}

// A write cut short by a crash (here the file-size limit's signal, which
// ends the process in the middle of it) leaves its temporary file; the
// next start removes exactly such files beside the target.
TEST_F(DiskStorage, LeftoversOfACrashAreRemoved)
{
    ASSERT_EQ(disk.writeText(file("f"), "previous"), 0);
    // The limit and the fatal signal are confined to a child, so the test process survives to
    // inspect the folder.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit small = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &small);
        // A child inherits ignored signals. If SIGXFSZ stayed ignored, the write would return
        // EFBIG and tidy up instead of dying.
        signal(SIGXFSZ, SIG_DFL);
        DiskIO<PkPath> own;
        own.writeBytes(file("f"), pattern(20000));
        // Reached only if the write was not cut short; the parent then sees a normal exit and
        // fails its check. _exit skips exit handlers and the flushing of output buffers copied
        // from the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the write did not end the child";
    ASSERT_EQ(entries().size(), 2u) << "the cut write left its temporary file";

    // Near misses of a leftover's name: no ".tmp." part, three or seven characters after it
    // instead of six, another target's name, and a hyphen among the six.
    for (const char *other : {"f.broken", "f.tmp.abc", "f.tmp.abcdefg", "g.tmp.abcdef", "f.tmp.ab-cde"})
        apptest::write_file(file(other), "not ours");
    // "folder" has six letters, so the name alone fits; it must stay because it is a directory.
    std::filesystem::create_directory(file("f.tmp.folder"));
    disk.removeLeftovers(file("f"));
    std::vector<std::string> left = entries();
    // Sorting is by byte value, which puts "ab-cde" before "abc" because '-' is lower than 'c'.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"f", "f.broken", "f.tmp.ab-cde", "f.tmp.abc", "f.tmp.abcdefg",
                                              "f.tmp.folder", "g.tmp.abcdef"}));
    EXPECT_EQ(apptest::read_file(file("f")), "previous");
}

TEST_F(DiskStorage, RenameReplacesOrLeavesBothNames)
{
    ASSERT_EQ(disk.writeText(file("a"), "one"), 0);
    ASSERT_EQ(disk.writeText(file("b"), "two"), 0);
    EXPECT_EQ(disk.rename(file("a"), file("b")), 0);
    EXPECT_EQ(entries(), std::vector<std::string>{"b"});
    EXPECT_EQ(apptest::read_file(file("b")), "one");
    EXPECT_EQ(disk.rename(file("missing"), file("b")), -1);
    EXPECT_EQ(apptest::read_file(file("b")), "one");
}

TEST_F(DiskStorage, CopyNeedsAReadableSource)
{
    ASSERT_EQ(disk.writeText(file("destination"), "kept"), 0);
    // The destination is the first argument. A missing source must be noticed before the
    // destination is touched.
    EXPECT_EQ(disk.copy(file("destination"), file("missing")), -1);
    EXPECT_EQ(apptest::read_file(file("destination")), "kept");

    ASSERT_EQ(disk.writeBytes(file("source"), pattern(9000)), 0);
    EXPECT_EQ(disk.copy(file("destination"), file("source")), 0);
    EXPECT_EQ(disk.readBytes(file("destination")), pattern(9000));
    // An empty source is a valid one: the copy succeeds and empties the destination, unlike the
    // missing source above.
    ASSERT_EQ(disk.writeBytes(file("empty"), {}), 0);
    EXPECT_EQ(disk.copy(file("destination"), file("empty")), 0);
    EXPECT_EQ(disk.size(file("destination")), 0);
}

TEST_F(DiskStorage, SizeOpenCloseRemove)
{
    // -1 keeps "no such file" and "not a file" apart from 0, the size of an empty file.
    EXPECT_EQ(disk.size(file("missing")), -1);
    EXPECT_EQ(disk.size(folder.string()), -1);

    FILE *stream = disk.open(file("download.bin"), "wb+");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(fwrite("abc", 1, 3, stream), 3u);
    // close takes the pointer by reference and nulls it, which makes a second call harmless. It
    // also flushes the three buffered bytes, so the size is checked only afterwards.
    disk.close(stream);
    EXPECT_EQ(stream, nullptr);
    disk.close(stream);  // already closed: nothing happens
    EXPECT_EQ(disk.size(file("download.bin")), 3);
    EXPECT_EQ(disk.open(file("missing"), "rb"), nullptr);

    disk.remove(file("download.bin"));
    EXPECT_FALSE(std::filesystem::exists(file("download.bin")));
    disk.remove(file("download.bin"));  // missing: not reported
}

// ---- application paths ----

TEST_F(DiskStorage, PathsInThePublishedDataFolder)
{
    VeltranaAppPath<PkPath> paths;
    const std::string f = folder.string();
    EXPECT_EQ(paths.settingsFile(), f + "/veltrana.main.xml");
    EXPECT_EQ(paths.codecsFile(), f + "/veltrana.codecs.xml");
    EXPECT_EQ(paths.avatarFile(), f + "/veltrana.avatar");
    EXPECT_EQ(paths.spareFile(), "");
    EXPECT_EQ(paths.filePath("update", "msi"), f + "/update.msi");
    // The name is UTF-8 and must come through byte for byte. The literal is split before "e"
    // because a hex escape would otherwise take that letter as another digit.
    EXPECT_EQ(paths.filePath("gr\xC3\xBC\xC3\x9F" "e", "bin"), f + "/gr\xC3\xBC\xC3\x9F" "e.bin");
}

TEST_F(DiskStorage, BareNamesWithoutAFolder)
{
    // One object serves the whole test while the published values change beneath it, so each call
    // must look the folder up afresh.
    VeltranaAppPath<PkPath> paths;
    apptest::publish_data_folder("");
    EXPECT_EQ(paths.settingsFile(), "veltrana.main.xml") << "empty folder";

    // A good folder is published first, so that the encoding value alone accounts for the bare
    // names.
    apptest::publish_data_folder(folder.string());
    ASSERT_EQ(pk_store_set_int("fs.path.encoding", 9, 0), 0);
    EXPECT_EQ(paths.settingsFile(), "veltrana.main.xml") << "folder not published as UTF-16";
    EXPECT_EQ(paths.filePath("update", "exe"), "update.exe");
    EXPECT_EQ(paths.spareFile(), "");

    // A folder text that is not UTF-16 (a lone surrogate) gives no folder.
    ASSERT_EQ(pk_store_set_int("fs.path.encoding", 9, 2), 0);
    // The encoding is valid again here, leaving the text as the only cause. 0xD800 must be
    // followed by a low surrogate (0xDC00 to 0xDFFF), and 'x' is not one. The array has no
    // terminator, and its length is passed in bytes: 6 for three units.
    const char16_t broken[] = {u'/', 0xD800, u'x'};
    ASSERT_EQ(core_valuelist_put(core_process_valuelist(CORE_VALUELIST_REPLACE), "fs.path", 9, 1, broken,
                                 sizeof(broken)),
              0);
    EXPECT_EQ(paths.avatarFile(), "veltrana.avatar");
}

}  // namespace
