/*
 * Exercises the platform file layer against a real scratch directory. The fixture gives each test
 * its own empty directory. Tests create files through Touch or the File API and then check the
 * results with std::filesystem and std::ifstream, not through the code under test. They cover open
 * modes, positioned I/O, copying from a descriptor, owner-only permissions, temp files that leave
 * nothing behind, unique file names, case-insensitive listing and path resolution that stays under
 * its base, and the small directory helpers. TempDirOverride swaps TMPDIR for the scope of one
 * test.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using platform::File;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unique per run: other builds may run the same tests at the same time.
    dir_ = fs::temp_directory_path() /
           ("kest-files-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears anything left by an earlier run that drew the same number, so every
    // test starts with an empty directory; the fs::is_empty checks in TempFileLeavesNothingBehind
    // depend on that.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The trailing "/" is the form the platform functions take as a directory prefix;
  // CreateUniqueFile and ResolveUnder are also tested without it.
  std::string Dir() const { return dir_.string() + "/"; }
  // Parent directories are made first, so nested paths such as "base/Domain/MailBoxList.html"
  // work. The temporary ofstream closes at the end of the statement, so the content is on disk
  // before the next line runs.
  void Touch(const std::string& relative, const std::string& content = "") {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative, std::ios::binary) << content;
  }

  fs::path dir_;
};

TEST_F(FilesTest, OpenHonoursModes) {
  std::string path = Dir() + "a.dat";
  // The file does not exist yet, so kRead alone must fail rather than create it.
  EXPECT_FALSE(File::Open(path, File::kRead)) << "no create without kCreate";

  auto created = File::Open(path, File::kReadWrite | File::kCreate);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->WriteAll("hello world", 11));
  EXPECT_EQ(created->Size(), 11);
  // Overwrites one byte at offset 6, turning "hello world" into "hello World"; the size stays 11.
  ASSERT_TRUE(created->WriteAllAt("W", 1, 6));
  char buffer[16] = {};
  // Asks for 16 bytes but gets the 11 the file holds; ReadAt takes an explicit offset, so it does
  // not matter where WriteAll left the position.
  EXPECT_EQ(created->ReadAt(buffer, sizeof buffer, 0), 11);
  EXPECT_EQ(std::string(buffer, 11), "hello World");
  // Seek and Read use the handle's own position, unlike ReadAt: from offset 6 the next 5 bytes are
  // "World".
  ASSERT_TRUE(created->Seek(6));
  EXPECT_EQ(created->Read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "World");
  ASSERT_TRUE(created->Truncate(5));
  EXPECT_EQ(created->Size(), 5);
  EXPECT_TRUE(created->Sync());
  created->Close();
  EXPECT_FALSE(created->Valid());

  EXPECT_FALSE(File::Open(path, File::kWrite | File::kExclusive)) << "exclusive on existing file";

  // The file was truncated to "hello" (5 bytes), so one appended byte makes a second handle see
  // size 6.
  auto appending = File::Open(path, File::kWrite | File::kAppend);
  ASSERT_TRUE(appending);
  ASSERT_TRUE(appending->WriteAll("!", 1));
  auto readOnly = File::Open(path, File::kRead);
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(readOnly->Size(), 6);
  EXPECT_FALSE(readOnly->WriteAll("x", 1)) << "read-only handle must not write";

  // kTruncate empties the existing 6-byte file when it opens.
  auto truncating = File::Open(path, File::kWrite | File::kTruncate);
  ASSERT_TRUE(truncating);
  EXPECT_EQ(truncating->Size(), 0);
}

TEST_F(FilesTest, CopyFromReadsTheWholeSourceWhateverItsPosition) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);
  Touch("source", content);
  auto source = File::Open(Dir() + "source", File::kRead);
  ASSERT_TRUE(source);
  // The source is moved to 12345 to show that CopyFrom copies from offset 0 regardless, and that
  // it leaves the source position where it was (checked by the Read below).
  ASSERT_TRUE(source->Seek(12345));
  auto target = File::Open(Dir() + "target", File::kWrite | File::kCreate);
  ASSERT_TRUE(target);
  // "head:" is written first, so the expected content shows the copy lands after the target's
  // current position.
  ASSERT_TRUE(target->WriteAll("head:", 5));
  ASSERT_TRUE(target->CopyFrom(source->Fd()));
  target->Close();
  std::ifstream in(dir_ / "target", std::ios::binary);
  std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(copied == "head:" + content);
  char next;
  EXPECT_EQ(source->Read(&next, 1), 1);
  EXPECT_EQ(next, content[12345]) << "the source position must not move";
  EXPECT_FALSE(target->Valid());
  auto again = File::Open(Dir() + "target", File::kWrite);
  ASSERT_TRUE(again);
  // An invalid descriptor must fail rather than copy nothing and report success.
  EXPECT_FALSE(again->CopyFrom(-1));
}

TEST_F(FilesTest, PrivateFilesAreOwnerOnly) {
  auto file = File::Open(Dir() + "p", File::kWrite | File::kCreate | File::kPrivate);
  ASSERT_TRUE(file);
  auto perms = fs::status(Dir() + "p").permissions();
  // Masking out every group and other bit must leave none.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

// Sets TMPDIR for one scope; the destructor restores the earlier value, or unsets TMPDIR if there
// was none, so later tests see the original environment.
class TempDirOverride {
 public:
  explicit TempDirOverride(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempDirOverride() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// The message file is never visible by name, so nothing is left behind when
// it is closed, when its owner goes away, or when the process is killed.
TEST_F(FilesTest, TempFileLeavesNothingBehind) {
  TempDirOverride override(dir_.string());
  // TempDirectory returns TMPDIR with a trailing "/" added.
  EXPECT_EQ(platform::TempDirectory(), Dir());
  {
    auto temp = platform::TempFile::Create("Moo");
    ASSERT_TRUE(temp);
    // rfind at position 0 acts as a prefix test: the path starts with the directory plus "Moo",
    // even though no such name is in the directory (see is_empty below).
    EXPECT_EQ(temp->Path().rfind(Dir() + "Moo", 0), 0u) << temp->Path();
    ASSERT_TRUE(temp->Handle().WriteAll("data", 4));
    char back[4] = {};
    EXPECT_EQ(temp->Handle().ReadAt(back, 4, 0), 4);
    EXPECT_EQ(std::string(back, 4), "data");
    platform::TempFile moved = std::move(*temp);
    EXPECT_TRUE(moved.Handle().Valid());
    EXPECT_TRUE(fs::is_empty(dir_));
  }
  // The child creates a temp file and kills itself with SIGKILL, so no destructor or exit handler
  // can remove anything; if Create fails, it still dies the same way.
  pid_t child = ::fork();
  if (child == 0) {
    auto temp = platform::TempFile::Create("Moo");
    if (temp) temp->Handle().WriteAll("data", 4);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Confirms the child died by the signal and did not fall through into the rest of the test.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(FilesTest, TempDirectoryFallsBackToTmp) {
  // An empty TMPDIR is treated as unset.
  TempDirOverride override("");
  EXPECT_EQ(platform::TempDirectory(), "/tmp/");
}

TEST_F(FilesTest, CreateUniqueFileMakesDistinctEmptyFiles) {
  std::regex pattern("Que[0-9A-F]+\\.tmp");
  std::set<std::string> paths;
  // 200 calls whose results collect in a set; a set of size 200 proves the names are distinct, and
  // each file must exist and be empty.
  for (int i = 0; i < 200; ++i) {
    auto path = platform::CreateUniqueFile(Dir(), "Que", ".tmp");
    ASSERT_TRUE(path);
    EXPECT_TRUE(std::regex_match(fs::path(*path).filename().string(), pattern)) << *path;
    EXPECT_EQ(fs::path(*path).parent_path(), dir_);
    EXPECT_EQ(fs::file_size(*path), 0u);
    paths.insert(*path);
  }
  EXPECT_EQ(paths.size(), 200u);
  // Without a trailing "/" the name still lands inside the directory.
  auto path = platform::CreateUniqueFile(dir_.string(), "Que", ".tmp");
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).parent_path(), dir_);
}

TEST_F(FilesTest, CreateUniqueFileFailsWithoutDirectory) {
  // A missing parent directory is not created; the call fails.
  EXPECT_FALSE(platform::CreateUniqueFile(Dir() + "missing/", "Que", ".tmp"));
}

// Only regular files whose extension matches without regard to case are listed: "d.tmp" differs,
// "e.tmi.new" ends in ".new", and "dir.tmi" is a directory. A missing directory gives an empty
// list.
TEST_F(FilesTest, ListFilesByExtensionIgnoresCaseAndSkipsDirectories) {
  Touch("a.tmi");
  Touch("B.TMI");
  Touch("c.Tmi");
  Touch("d.tmp");
  Touch("e.tmi.new");
  fs::create_directories(dir_ / "dir.tmi");
  auto names = platform::ListFilesByExtension(Dir(), ".tmi");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"a.tmi", "B.TMI", "c.Tmi"}));
  EXPECT_TRUE(platform::ListFilesByExtension(Dir() + "missing", ".tmi").empty());
}

TEST_F(FilesTest, ResolveUnderMatchesComponentsWithoutCaseAndNeverEscapes) {
  Touch("base/index.html", "i");
  Touch("base/Domain/MailBoxList.html", "m");
  Touch("base/Queue/Que0001.tmi", "q");
  Touch("secret", "s");
  // A nullptr expectation means the path is refused: parent references, absolute paths, empty
  // components ("//" or a trailing "/"), "." components, a missing name and a file used as a
  // directory.
  struct Case {
    const char* relative;
    const char* expected;  // relative to the base directory; nullptr = refused
  } cases[] = {
      {"index.html", "index.html"},
      {"Index.HTML", "index.html"},
      {"domain/mailboxlist.html", "Domain/MailBoxList.html"},
      {"DOMAIN/MailBoxList.html", "Domain/MailBoxList.html"},
      {"Domain", "Domain"},
      {"queue/que0001.TMI", "Queue/Que0001.tmi"},
      {"missing.html", nullptr},
      {"domain/missing.html", nullptr},
      {"index.html/x", nullptr},
      {"", nullptr},
      {"../secret", nullptr},
      {"Domain/../index.html", nullptr},
      {"Domain/../../etc/passwd", nullptr},
      {"/etc/passwd", nullptr},
      {"Domain//MailBoxList.html", nullptr},
      {"Domain/", nullptr},
      {"./index.html", nullptr},
  };
  std::string base = (dir_ / "base").string();
  for (const Case& c : cases) {
    auto resolved = platform::ResolveUnder(base + "/", c.relative);
    if (!c.expected) {
      // gtest only evaluates the streamed message when the expectation fails, which means resolved
      // holds a value, so the dereference is reached only then.
      EXPECT_FALSE(resolved) << c.relative << " -> " << *resolved;
      continue;
    }
    ASSERT_TRUE(resolved) << c.relative;
    // fs::path equality compares element by element, so the check does not depend on how
    // separators are spelled in the result.
    EXPECT_EQ(fs::path(*resolved), fs::path(base) / c.expected) << c.relative;
  }
  auto withoutSlash = platform::ResolveUnder(base, "INDEX.html");
  ASSERT_TRUE(withoutSlash);
  EXPECT_EQ(fs::path(*withoutSlash), fs::path(base) / "index.html");
}

TEST_F(FilesTest, ResolveUnderPrefersTheExactName) {
  // Both spellings exist, so an exact match must win over a case-insensitive one.
  Touch("Name.txt", "upper");
  Touch("name.txt", "lower");
  EXPECT_EQ(platform::ResolveUnder(Dir(), "name.txt"), Dir() + "name.txt");
  EXPECT_EQ(platform::ResolveUnder(Dir(), "Name.txt"), Dir() + "Name.txt");
}

TEST_F(FilesTest, SmallHelpers) {
  Touch("f", "x");
  EXPECT_TRUE(platform::FileExists(Dir() + "f"));
  EXPECT_FALSE(platform::FileExists(Dir()));
  EXPECT_TRUE(platform::DirectoryExists(Dir()));
  EXPECT_FALSE(platform::DirectoryExists(Dir() + "f"));

  EXPECT_TRUE(platform::MakeDirectory(Dir() + "sub"));
  // MakeDirectory succeeds on an existing directory and does not create missing parents ("no/such"
  // fails).
  EXPECT_TRUE(platform::MakeDirectory(Dir() + "sub")) << "an existing directory is fine";
  EXPECT_FALSE(platform::MakeDirectory(Dir() + "f")) << "a file is in the way";
  EXPECT_FALSE(platform::MakeDirectory(Dir() + "no/such"));

  EXPECT_TRUE(platform::SyncDirectory(Dir()));
  EXPECT_FALSE(platform::SyncDirectory(Dir() + "missing"));

  EXPECT_TRUE(platform::RenameFile(Dir() + "f", Dir() + "g"));
  EXPECT_FALSE(fs::exists(dir_ / "f"));
  EXPECT_TRUE(platform::RemoveFile(Dir() + "g"));
  // The second removal fails because the file is already gone.
  EXPECT_FALSE(platform::RemoveFile(Dir() + "g"));
}

}  // namespace
