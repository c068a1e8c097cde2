// INPUT and OUTPUT on real files, in this process: what a run reads, what it
// writes, what it refuses to write, and that nothing else in the directory
// changes, on both platforms. What only the binary meets (standard input
// and output, FIFOs, modes, umask, a full disk, a reader that goes away) is in
// cli/files_cli_test.cpp.
#include "host/semhost/files.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/binding/module_loader.h"
#include "host/semhost/failure.h"
#include "tests/host/support/scratch_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "host/text/windows_text.h"
#endif

namespace fs = std::filesystem;
using scratch::bytesOf;
using scratch::readBytes;
using scratch::writeBytes;
using semhost::OutputFile;

namespace {

// The message of the Failure that action throws; "" when it throws none.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const semhost::Failure& failure) {
        return failure.what();
    }
    return "";
}

void write(const std::string& path, const std::string& text, const std::string& module = "") {
    OutputFile::open(path, module).commit(bytesOf(text));
}

// The names a file has; the C library's stat() says 1 on Windows whatever the truth.
std::uintmax_t linkCount(const std::string& path) {
#ifdef _WIN32
    HANDLE file =
        CreateFileW(semhost::widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &information);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return known ? information.nNumberOfLinks : 0;
#else
    return fs::hard_link_count(scratch::utf8(path));
#endif
}

bool makeSymlink(const std::string& target, const std::string& link) {
    std::error_code error;
    fs::create_symlink(scratch::utf8(target), scratch::utf8(link), error);
    return !error;
}

}  // namespace

TEST(OutputFile, WritesNewAndExistingFilesWhole) {
    const scratch::Dir dir("output");
    const std::string fresh = dir / "new.mid", old = dir / "old.mid";
    writeBytes(old, bytesOf("old content, longer than the new"));

    const OutputFile opened = OutputFile::open(fresh, "");
    EXPECT_EQ(dir.names(), std::set<std::string>{"old.mid"}) << "open() creates nothing";
    opened.commit(bytesOf("new"));
    write(old, "short");
    EXPECT_EQ(readBytes(fresh), bytesOf("new"));
    EXPECT_EQ(readBytes(old), bytesOf("short"));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"new.mid", "old.mid"}));

    // INPUT may be OUTPUT: it is read whole first.
    const std::vector<uint8_t> input = semhost::readInput(old);
    OutputFile::open(old, "").commit(std::vector<uint8_t>(input.rbegin(), input.rend()));
    EXPECT_EQ(readBytes(old), bytesOf("trohs"));
}

TEST(OutputFile, RefusesTheModuleByAnyName) {
    const scratch::Dir dir("output-module");
    const std::string module = dir / "module.sem";
    fs::copy_file(scratch::utf8(std::string(TAVREL_MODULE_PATH)), scratch::utf8(module));
    const std::vector<uint8_t> original = readBytes(module);
    // Loaded, as it is while a run writes.
    std::string error;
    const std::unique_ptr<semhost::Library> loaded = semhost::Library::load(module, error);
    ASSERT_TRUE(loaded) << error;

    fs::create_directory(scratch::utf8(dir / "sub"));
    std::vector<std::pair<std::string, std::string>> names = {
        {"the same name", module},
        {"another spelling", dir / "./module.sem"},
        {"a doubled separator", scratch::utf8(dir.path()) + "//module.sem"},
        {"through a subdirectory", dir / "sub/../module.sem"},
    };
    const std::string hardLink = dir / "hard link.sem";
    fs::create_hard_link(scratch::utf8(module), scratch::utf8(hardLink));
    names.emplace_back("a hard link", hardLink);
    if (makeSymlink(module, dir / "symlink.sem")) names.emplace_back("a symbolic link", dir / "symlink.sem");

    for (const auto& name : names) {
        const std::string &how = name.first, &output = name.second;
        const std::string expected = output + ": is the module library \"" + module + "\"; not overwritten";
        EXPECT_EQ(failureOf([&] { OutputFile::open(output, module); }), expected) << how;
        EXPECT_EQ(failureOf([&] { write(output, "MThd", module); }), expected) << how;
        // The module named another way is refused the same.
        EXPECT_EQ(failureOf([&] { OutputFile::open(module, output); }).find(module + ": is the module library"), 0u)
            << how;
    }
    EXPECT_EQ(readBytes(module), original);
    // Any other file is fine.
    EXPECT_EQ(failureOf([&] { write(dir / "out.mid", "MThd", module); }), "");
}

TEST(OutputFile, RefusesWhatCannotBeWritten) {
    const scratch::Dir dir("output-refused");
    const std::string readOnly = dir / "read-only.mid";
    writeBytes(readOnly, bytesOf("keep"));
    fs::permissions(scratch::utf8(readOnly), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const std::string nowhere = dir / "no such directory/out.mid";

    struct Case {
        const char* name;
        std::string path;
        std::string message;  // its start
    };
    std::vector<Case> cases = {
        {"read-only", readOnly, readOnly + ": is read-only; not overwritten"},
        {"a directory", scratch::utf8(dir.path()), scratch::utf8(dir.path()) + ": Is a directory"},
        {"in no directory", nowhere, nowhere + ": its folder does not exist"},
    };
    // Root may write any file, but one that nobody may write is not for
    // replacing, whichever name leads to it.
    const std::string link = dir / "link.mid";
    if (makeSymlink(readOnly, link))
        cases.push_back({"read-only through a link", link, link + ": is read-only; not overwritten"});
    for (const Case& c : cases) {
        const std::string message = failureOf([&] { write(c.path, "new"); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name;
        EXPECT_GT(message.size(), c.message.size() - 1) << c.name;
    }
    EXPECT_EQ(readBytes(readOnly), bytesOf("keep"));
    EXPECT_EQ(fs::status(scratch::utf8(readOnly)).permissions() & fs::perms::owner_write, fs::perms::none);
    std::set<std::string> names = {"read-only.mid"};
    if (cases.size() > 3) names.insert("link.mid");
    EXPECT_EQ(dir.names(), names);
}

// A new file takes the name written; another name of the old file keeps
// the old content.
TEST(OutputFile, ReplacesOneNameOfAHardLinkedFile) {
    const scratch::Dir dir("output-hard-link");
    const std::string first = dir / "first.mid", second = dir / "second.mid";
    writeBytes(first, bytesOf("old content"));
    fs::create_hard_link(scratch::utf8(first), scratch::utf8(second));
    write(first, "new");
    EXPECT_EQ(readBytes(first), bytesOf("new"));
    EXPECT_EQ(readBytes(second), bytesOf("old content"));
    EXPECT_FALSE(fs::equivalent(scratch::utf8(first), scratch::utf8(second)));
    EXPECT_EQ(linkCount(first), 1u);
    EXPECT_EQ(linkCount(second), 1u);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"first.mid", "second.mid"}));
}

TEST(OutputFile, ReadsWholeFilesAndNamesWhatIsWrong) {
    const scratch::Dir dir("input");
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<uint8_t>(i * 7));  // past any one read
    bytes[100] = '\n';
    bytes[101] = 0x1A;  // text mode would stop at this, and turn the newline into two bytes
    const std::string file = dir / "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.mid";  // 日本語.mid
    writeBytes(file, bytes);
    EXPECT_EQ(semhost::readInput(file), bytes);

    const std::string missing = dir / "missing.mid";
    const std::string message = failureOf([&] { semhost::readInput(missing); });
    ASSERT_EQ(message.find(missing + ": "), 0u) << message;
    const std::string reason = message.substr(missing.size() + 2);
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find("error "), std::string::npos) << "a number, not words: " << reason;
    EXPECT_EQ(failureOf([&] { semhost::readInput(scratch::utf8(dir.path())); }),
              scratch::utf8(dir.path()) + ": Is a directory");
}

#ifdef _WIN32
TEST(OutputFile, WindowsDevicesAndAttributes) {
    const scratch::Dir dir("output-windows");
    // A device is written, not replaced (it used to be "cannot replace (error 87)").
    EXPECT_EQ(failureOf([] { write("NUL", "MThd"); }), "");
    EXPECT_EQ(failureOf([] { write("nul", "MThd"); }), "");

    // The read-only attribute, as Explorer sets it.
    const std::string file = dir / "\xE5\x87\xBA\xE5\x8A\x9B.mid";  // 出力.mid
    writeBytes(file, bytesOf("keep"));
    ASSERT_TRUE(SetFileAttributesW(semhost::widePath(file).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(failureOf([&] { write(file, "new"); }), file + ": is read-only; not overwritten");
    ASSERT_TRUE(SetFileAttributesW(semhost::widePath(file).c_str(), FILE_ATTRIBUTE_HIDDEN));
    write(file, "new");  // ReplaceFileW, which keeps the attributes
    EXPECT_EQ(readBytes(file), bytesOf("new"));
    EXPECT_TRUE(GetFileAttributesW(semhost::widePath(file).c_str()) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(dir.names(), std::set<std::string>{"\xE5\x87\xBA\xE5\x8A\x9B.mid"});

    // Held open elsewhere without sharing: the system's words, not a number.
    HANDLE held = CreateFileW(semhost::widePath(file).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string message = failureOf([&] { write(file, "other"); });
    CloseHandle(held);
    EXPECT_EQ(message.find(file + ": "), 0u) << message;
    EXPECT_EQ(message.find("(error "), std::string::npos) << message;
    EXPECT_EQ(readBytes(file), bytesOf("new"));
}
#endif
