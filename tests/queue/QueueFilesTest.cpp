/*
 * Tests the queue's on-disk store: the fixed 1041-byte index record and its counted strings,
 * queueing a message as a body file plus an index file, reading, writing, delaying, deleting and
 * searching entries, reuse of spare files, name checks and the new-entry signal. The fixture gives
 * each test its own program directory holding a Queue subdirectory, and every queue call in these
 * tests reads and writes there. Its Queue helper queues from memory and finds the new index file
 * by comparing directory listings before and after. TearDown restores settings, the event and the
 * program directory, so no test sees another's state.
 */
#include "queue/QueueFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "core/Log.h"
#include "core/Config.h"
#include "core/Paths.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Files.h"

namespace fs = std::filesystem;
using queue::QueueRecord;

namespace {

// Dates are doubles counted in days, so one second is 1/86400; kClockSlack allows five seconds
// between the code's clock reads and the test's own.
constexpr double kSecond = 1.0 / 86400;
constexpr double kClockSlack = 5 * kSecond;

// Reads in binary so CR LF and NUL bytes come back unchanged; a missing file gives an empty
// string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates or truncates the file; used to plant files that the queue code did not write, such as
// spares or partial records.
void WriteAll(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string Upper(std::string text) {
  // The cast through unsigned char keeps toupper defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::span<const uint8_t> Bytes(std::string_view text) {
  // Only a view: the span is valid while the string it points into lives, which for the
  // temporaries passed here is the whole call.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class QueueFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unique per run: other builds may run the same tests at the same time.
    root_ = fs::temp_directory_path() /
            ("kest-queue-" + std::to_string(std::random_device{}()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left under the same name before the directory is made, so no earlier files
    // mix into the test.
    fs::remove_all(root_);
    fs::create_directories(root_ / "Queue");
    // From here on the queue functions work under root_, so QueuePath() is the directory they use.
    core::SetProgramDir(root_.string());
  }
  void TearDown() override {
    // Tests change settings such as delayWarningTimeSeconds; defaults are put back for the next
    // test.
    core::Settings = core::ServerSettings();
    // Events registered by tests are locals that die with the test; left registered, a later queue
    // call would signal a destroyed object.
    queue::SetNewQueueEntryEvent(nullptr);
    core::SetProgramDir("");
    fs::remove_all(root_);
  }

  fs::path QueuePath() const { return root_ / "Queue"; }

  // Names of the files in the queue directory, sorted: the entries' files,
  // or the spare index files kept from entries that are gone.
  std::vector<std::string> QueueFiles(bool spares = false) const {
    // With spares false the result holds entry files; with true only names starting with "Spare".
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(QueuePath())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("Spare") == spares) names.push_back(name);
    }
    // Sorted so tests compare lists without depending on directory order; an entry's ".tmi" sorts
    // just before its ".tmp".
    std::sort(names.begin(), names.end());
    return names;
  }

  // Queues a message from memory and returns the index file's name.
  std::string Queue(const std::string& recipient, const std::string& body = "Subject: x\r\n\r\nhi\r\n.\r\n") {
    // The listing before queueing lets the one new index file be told apart from entries already
    // present.
    auto before = QueueFiles();
    EXPECT_TRUE(queue::QueueMessageFromBuffer(recipient, "sender@here.example", "", Bytes(body)));
    for (const std::string& name : QueueFiles())
      if (name.ends_with(".tmi") && std::find(before.begin(), before.end(), name) == before.end())
        return name;
    ADD_FAILURE() << "no new index file";
    return "";
  }

  static std::string BodyName(const std::string& indexName) {
    // Swaps the final letter: "Que1A.tmi" gives "Que1A.tmp". Only meaningful for index names.
    return indexName.substr(0, indexName.size() - 1) + "p";
  }

  fs::path root_;
};

// Offsets and hex bytes expected in an encoded record; every other byte is 0.
struct GoldenRun {
  size_t offset;
  const char* hex;
};

queue::QueueRecordBytes Golden(std::initializer_list<GoldenRun> runs) {
  // Value-initialised, so every byte not named by a run stays 0.
  queue::QueueRecordBytes bytes{};
  for (const GoldenRun& run : runs) {
    std::string hex;
    for (const char* p = run.hex; *p; ++p)
      if (*p != ' ') hex += *p;
    // Spaces are stripped first; each pair of hex digits becomes one byte, written from the run's
    // offset onward.
    for (size_t i = 0; i < hex.size() / 2; ++i)
      bytes[run.offset + i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return bytes;
}

// The layout is two 8-byte doubles at 0 and 8, four counted strings of 256 bytes each (a count and
// 255 text bytes) at 16, 272, 528 and 784, and the retry count at 1040: 16 + 4 × 256 + 1 = 1041
// bytes.
TEST(QueueRecordLayout, EncodesFieldByFieldLittleEndian) {
  QueueRecord record;
  record.DateSent = 45000.5;
  record.NextRetry = 45001.75;
  record.Destination.Set("a@b.c");
  record.Source.Set("x@y");
  record.ResolveTo.Set("10.0.0.1");
  record.LastError.Set("longer text");
  // Only the count and the first two text bytes change, so the golden run at 784 holds the new
  // count and text followed by the rest of the old text.
  record.LastError.Set("ab");  // the tail of the longer text stays behind
  record.RetryCount = 0xFE;

  queue::QueueRecordBytes bytes{};
  queue::EncodeQueueRecord(record, bytes);
  auto expected = Golden({
      {0, "00 00 00 00 10 f9 e5 40"},
      {8, "00 00 00 00 38 f9 e5 40"},
      {16, "05 61 40 62 2e 63"},
      {272, "03 78 40 79"},
      {528, "08 31 30 2e 30 2e 30 2e 31"},
      {784, "02 61 62 6e 67 65 72 20 74 65 78 74"},
      {1040, "fe"},
  });
  // Checked first so the loop below indexes both arrays in range.
  ASSERT_EQ(bytes.size(), 1041u);
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], expected[i]) << "byte " << i;

  QueueRecord decoded = queue::DecodeQueueRecord(expected);
  EXPECT_EQ(decoded.DateSent, 45000.5);
  EXPECT_EQ(decoded.NextRetry, 45001.75);
  EXPECT_EQ(decoded.Destination.Text(), "a@b.c");
  EXPECT_EQ(decoded.Source.Text(), "x@y");
  EXPECT_EQ(decoded.ResolveTo.Text(), "10.0.0.1");
  EXPECT_EQ(decoded.LastError.Text(), "ab");
  EXPECT_EQ(decoded.RetryCount, 0xFE);
  queue::QueueRecordBytes again{};
  queue::EncodeQueueRecord(decoded, again);
  // Decoding has to keep the bytes past each count; if it dropped them, this second encoding would
  // write zeros there and differ.
  EXPECT_EQ(again, expected) << "stale bytes must survive a decode and encode";
}

TEST(QueueRecordLayout, CountedStringsAreCutAt255) {
  queue::CountedString text;
  // 255 is the longest text a counted string holds whole.
  text.Set(std::string(255, 'a'));
  EXPECT_EQ(text.Text(), std::string(255, 'a'));
  // 300 bytes are cut to 255: the 250 'b' and the first five 'c', with the count byte at 255.
  text.Set(std::string(250, 'b') + std::string(50, 'c'));
  EXPECT_EQ(text.Bytes()[0], 255);
  EXPECT_EQ(text.Text(), std::string(250, 'b') + "ccccc");
  // Setting a shorter text rewrites only the count, so byte 1 still holds the 'b' from before.
  text.Set("");
  EXPECT_EQ(text.Text(), "");
  EXPECT_EQ(text.Bytes()[1], 'b');
}

TEST_F(QueueFilesTest, QueueMessageCopiesHeaderAndWholeFileAndIsDueNow) {
  std::string message;
  for (int i = 0; i < 5000; ++i) message += "line " + std::to_string(i) + "\r\n";
  message += ".\r\n";
  WriteAll(root_ / "message", message);
  auto file = platform::File::Open((root_ / "message").string(), platform::File::kReadWrite);
  ASSERT_TRUE(file);
  // After queueing, the next byte read must be message[1000], so the copy reads the whole file and
  // leaves the descriptor's position as it found it.
  ASSERT_TRUE(file->Seek(1000));  // the copy must not depend on the position
  std::string header = "Return-Path: <s@here.example>\r\nReceived: from x\r\n";

  double before = platform::NowDateTime();
  ASSERT_TRUE(queue::QueueMessage(file->Fd(), "rcpt@remote.example", "s@here.example", header));
  double after = platform::NowDateTime();

  auto files = QueueFiles();
  ASSERT_EQ(files.size(), 2u) << "one body, one index, nothing else";
  std::smatch match;
  // Sorted, files[0] is the index and files[1] the body; both share the name "Que" plus uppercase
  // hex digits.
  ASSERT_TRUE(std::regex_match(files[1], match, std::regex("(Que[0-9A-F]+)\\.tmp")));
  EXPECT_EQ(files[0], match[1].str() + ".tmi");
  // The body is the given header followed by the whole message file.
  EXPECT_EQ(ReadAll(QueuePath() / files[1]), header + message);
  EXPECT_EQ(fs::file_size(QueuePath() / files[0]), 1041u);

  QueueRecord record;
  ASSERT_TRUE(queue::ReadQueueEntry(files[0], record));
  EXPECT_EQ(record.Destination.Text(), "rcpt@remote.example");
  EXPECT_EQ(record.Source.Text(), "s@here.example");
  EXPECT_EQ(record.ResolveTo.Text(), "");
  EXPECT_EQ(record.LastError.Text(), "");
  EXPECT_EQ(record.RetryCount, 0);
  EXPECT_GE(record.DateSent, before - kClockSlack);
  EXPECT_LE(record.DateSent, after + kClockSlack);
  // NextRetry lies between DateSent and the time QueueMessage returned, so the new entry is due at
  // once.
  EXPECT_GE(record.NextRetry, record.DateSent);
  EXPECT_LE(record.NextRetry, after + kClockSlack);

  char next;
  EXPECT_EQ(file->Read(&next, 1), 1);
  EXPECT_EQ(next, message[1000]);
}

// The body holds the bytes as they will be sent: in wire form, ending with
// its "." line (bare line ends made CR LF, see core/WireForm.h).
TEST_F(QueueFilesTest, QueueMessageFromBufferWritesHeaderThenBytes) {
  // The length is given so the embedded NUL stays in; the message already ends with its "." line
  // and must be stored unchanged.
  std::string data("binary\0data\r\n.\r\n", 16);
  ASSERT_TRUE(queue::QueueMessageFromBuffer("r@x.example", "", "H: v\r\n", Bytes(data)));
  ASSERT_TRUE(queue::QueueMessageFromBuffer("r2@x.example", "", "", Bytes(data)));
  // A bare-LF message is stored as "x\r\n..\r\ny\r\n.\r\n": line ends become CR LF, the line
  // holding "." gets a second dot, and the closing "." line is added.
  ASSERT_TRUE(queue::QueueMessageFromBuffer("r3@x.example", "", "", Bytes(std::string("x\n.\ny"))));
  // A set, because the order of the body files in the directory is not fixed.
  std::set<std::string> bodies;
  for (const std::string& name : QueueFiles())
    if (name.ends_with(".tmp")) bodies.insert(ReadAll(QueuePath() / name));
  EXPECT_EQ(bodies, (std::set<std::string>{"H: v\r\n" + data, data, "x\r\n..\r\ny\r\n.\r\n"}));
}

TEST_F(QueueFilesTest, FailedQueueingLeavesNothingBehind) {
  // Descriptor -1 cannot be read; the call must fail and leave neither file.
  EXPECT_FALSE(queue::QueueMessage(-1, "r@x.example", "s@y.example", "H: v\r\n"))
      << "an unreadable message file must not be reported as queued";
  EXPECT_TRUE(QueueFiles().empty());

  // With no queue directory queueing fails, and the directory is not created as a side effect.
  fs::remove_all(QueuePath());
  EXPECT_FALSE(queue::QueueMessageFromBuffer("r@x.example", "s@y.example", "", Bytes("x")));
  EXPECT_FALSE(fs::exists(QueuePath()));
}

TEST_F(QueueFilesTest, ReadWriteRoundTripAndWriteNeverCreates) {
  std::string name = Queue("r@x.example");
  QueueRecord record;
  ASSERT_TRUE(queue::ReadQueueEntry(name, record));
  record.DateSent = 40000.25;
  record.NextRetry = 50000.5;
  record.Destination.Set("new@dest.example");
  record.Source.Set("new@source.example");
  record.ResolveTo.Set("192.0.2.7");
  record.LastError.Set("550 no");
  record.RetryCount = 9;
  ASSERT_TRUE(queue::WriteQueueEntry(name, record));

  QueueRecord back;
  ASSERT_TRUE(queue::ReadQueueEntry(name, back));
  EXPECT_EQ(back.DateSent, 40000.25);
  EXPECT_EQ(back.NextRetry, 50000.5);
  EXPECT_EQ(back.Destination.Text(), "new@dest.example");
  EXPECT_EQ(back.Source.Text(), "new@source.example");
  EXPECT_EQ(back.ResolveTo.Text(), "192.0.2.7");
  EXPECT_EQ(back.LastError.Text(), "550 no");
  EXPECT_EQ(back.RetryCount, 9);
  EXPECT_EQ(fs::file_size(QueuePath() / name), 1041u);

  queue::DeleteQueueEntry(name);
  // Writing a deleted entry fails rather than creating a new index file, by bare name or by full
  // path.
  EXPECT_FALSE(queue::WriteQueueEntry(name, record));
  EXPECT_FALSE(queue::WriteQueueEntry((QueuePath() / name).string(), record));
  EXPECT_FALSE(queue::SetQueueEntryResolveTo(name, "10.0.0.1"));
  EXPECT_TRUE(QueueFiles().empty()) << "a deleted entry must not come back";
}

TEST_F(QueueFilesTest, ReadFailureLeavesTheRecordUntouched) {
  QueueRecord record;
  record.RetryCount = 42;
  record.Destination.Set("kept");
  // A name with no file and an empty name both fail without touching any field of the record.
  EXPECT_FALSE(queue::ReadQueueEntry("Que00000000.tmi", record));
  EXPECT_FALSE(queue::ReadQueueEntry("", record));
  EXPECT_EQ(record.RetryCount, 42);
  EXPECT_EQ(record.Destination.Text(), "kept");
}

TEST_F(QueueFilesTest, ShortIndexFileReadsZeroPadded) {
  // 20 bytes: the two dates, the destination's count of 5 and only three of its text bytes.
  std::string partial("\x00\x00\x00\x00\x10\xf9\xe5\x40"  // DateSent 45000.5
                      "\x00\x00\x00\x00\x38\xf9\xe5\x40"  // NextRetry 45001.75
                      "\x05"
                      "a@b",
                      20);
  WriteAll(QueuePath() / "Que0000ABCD.tmi", partial);
  QueueRecord record;
  record.Source.Set("stale");
  record.RetryCount = 7;
  ASSERT_TRUE(queue::ReadQueueEntry("Que0000ABCD.tmi", record));
  EXPECT_EQ(record.DateSent, 45000.5);
  EXPECT_EQ(record.NextRetry, 45001.75);
  // Bytes missing from a short file read as zero, so the count of 5 yields "a@b" plus two NULs.
  EXPECT_EQ(record.Destination.Text(), std::string("a@b\0\0", 5));
  // Source and RetryCount were set before the read and come back zero: a successful read replaces
  // the whole record, not just the bytes present.
  EXPECT_EQ(record.Source.Text(), "");
  EXPECT_EQ(record.RetryCount, 0);

  // An empty index file still reads, as an all-zero record.
  WriteAll(QueuePath() / "Que0000ABCE.tmi", "");
  ASSERT_TRUE(queue::ReadQueueEntry("Que0000ABCE.tmi", record));
  EXPECT_EQ(record.DateSent, 0);
  EXPECT_EQ(record.Destination.Text(), "");
}

TEST_F(QueueFilesTest, DeleteRemovesBothFilesWhicheverNameIsGiven) {
  struct Case {
    const char* how;
    std::string (*nameFor)(const std::string& index, const fs::path& queueDir);
  } cases[] = {
      {"index name", [](const std::string& i, const fs::path&) { return i; }},
      {"body name", [](const std::string& i, const fs::path&) { return BodyName(i); }},
      {"full index path", [](const std::string& i, const fs::path& d) { return (d / i).string(); }},
      {"full body path",
       [](const std::string& i, const fs::path& d) { return (d / BodyName(i)).string(); }},
      {"upper-cased name", [](const std::string& i, const fs::path&) { return Upper(i); }},
      {"lower-cased body name",
       [](const std::string& i, const fs::path&) {
         std::string name = BodyName(i);
         for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return name;
       }},
  };
  // The bystander entry must survive every deletion below, whichever form of name is used.
  std::string bystander = Queue("other@x.example");
  for (const Case& c : cases) {
    std::string index = Queue("r@x.example");
    // Each case queues a fresh entry and deletes it by one form of its name; both of its files
    // must go.
    queue::DeleteQueueEntry(c.nameFor(index, QueuePath()));
    EXPECT_EQ(QueueFiles(), (std::vector<std::string>{bystander, BodyName(bystander)}))
        << "deleting by " << c.how;
  }
  // An empty name deletes nothing.
  queue::DeleteQueueEntry("");
  EXPECT_EQ(QueueFiles().size(), 2u);
}

// A deleted entry's files are kept as spares and written again for the next
// entry: the same files (no inode to find), holding the new record and body
// whole, renamed into place. Spares are no entries, are bounded in number
// and size, and those a previous run left are used.
TEST_F(QueueFilesTest, DeletedEntriesLeaveSparesForNewOnes) {
  auto inode = [this](const std::string& name) {
    // The inode tells whether a later entry got the very same file rather than a new one under the
    // old name.
    struct stat st {};
    EXPECT_EQ(::stat((QueuePath() / name).c_str(), &st), 0) << name;
    return st.st_ino;
  };
  std::string first = Queue("first@x.example", "Subject: long\r\n\r\n" + std::string(5000, 'a') + "\r\n");
  ino_t firstIndex = inode(first), firstBody = inode(BodyName(first));
  queue::DeleteQueueEntry(first);
  EXPECT_TRUE(QueueFiles().empty());
  // The two files of the deleted entry stay behind as spares and are no longer listed as entry
  // files.
  ASSERT_EQ(QueueFiles(true).size(), 2u);

  std::string second = Queue("second@y.example", "Subject: short\r\n\r\nhi\r\n");
  // Same inode under the new name: the spare was written and renamed into place, not recreated.
  EXPECT_EQ(inode(second), firstIndex) << "the spare index file was not reused";
  EXPECT_EQ(inode(BodyName(second)), firstBody) << "the spare body was not reused";
  EXPECT_TRUE(QueueFiles(true).empty());
  QueueRecord record;
  ASSERT_TRUE(queue::ReadQueueEntry(second, record));
  EXPECT_EQ(record.Destination.Text(), "second@y.example");
  EXPECT_EQ(fs::file_size(QueuePath() / second), 1041u);
  // The spare body held over 5000 bytes; the new body must be cut to its own length.
  EXPECT_EQ(ReadAll(QueuePath() / BodyName(second)), "Subject: short\r\n\r\nhi\r\n.\r\n")
      << "bytes of the longer message before were left in the body";
  queue::QueueSearch search;
  // A search yields the one entry and does not count spares as entries.
  auto only = search.Next();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->Name, second);
  EXPECT_FALSE(search.Next());

  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) names.push_back(Queue("r" + std::to_string(i) + "@x.example"));
  std::string large = Queue("large@x.example", std::string(300 * 1024, 'x') + "\r\n");
  for (const std::string& name : names) queue::DeleteQueueEntry(name);
  // Deleting 70 entries leaves 140 files to keep; spares stop at 128.
  EXPECT_EQ(QueueFiles(true).size(), 128u);
  queue::DeleteQueueEntry(large);
  // With the limit already reached, the large entry's deletion adds no spare files.
  EXPECT_EQ(QueueFiles(true).size(), 128u);
  EXPECT_EQ(QueueFiles(), (std::vector<std::string>{second, BodyName(second)}));
}

TEST_F(QueueFilesTest, ASpareLeftByAnEarlierRunIsUsed) {
  // Spares filled with 'x' stand in for files a previous run left; reusing them must overwrite
  // every byte.
  WriteAll(QueuePath() / "SpareABCD1234.spr", std::string(1041, 'x'));
  WriteAll(QueuePath() / "SpareABCD1234.spb", std::string(9000, 'x'));
  std::string name = Queue("new@x.example");
  EXPECT_TRUE(QueueFiles(true).empty());
  QueueRecord record;
  ASSERT_TRUE(queue::ReadQueueEntry(name, record));
  EXPECT_EQ(record.Destination.Text(), "new@x.example");
  // An empty LastError shows the reused index file was rewritten whole, not only up to the new
  // text.
  EXPECT_EQ(record.LastError.Text(), "") << "bytes of the old file were left in the record";
  EXPECT_EQ(ReadAll(QueuePath() / BodyName(name)), "Subject: x\r\n\r\nhi\r\n.\r\n");
}

TEST_F(QueueFilesTest, NamesAreCaseInsensitive) {
  std::string name = Queue("r@x.example");
  QueueRecord record;
  // An upper-cased index name reads the same entry.
  ASSERT_TRUE(queue::ReadQueueEntry(Upper(name), record));
  EXPECT_EQ(record.Destination.Text(), "r@x.example");
  // An upper-cased body name reaches the same index file; the read back by the original name sees
  // the change.
  ASSERT_TRUE(queue::SetQueueEntryResolveTo(Upper(BodyName(name)), "10.1.2.3"));
  ASSERT_TRUE(queue::ReadQueueEntry(name, record));
  EXPECT_EQ(record.ResolveTo.Text(), "10.1.2.3");
  EXPECT_EQ(QueueFiles().size(), 2u) << "no second file under another case";
}

// Names arrive from web forms and command lines: only an entry name of the
// queue directory (bare, or after the directory's own path) reaches a file.
TEST_F(QueueFilesTest, NamesNeverLeaveTheQueueDirectory) {
  std::string index = Queue("r@x.example");
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  const std::string victimRecord(1041, '\x07');
  WriteAll(root_ / "victim.tmp", "keep");
  WriteAll(root_ / "victim.tmi", victimRecord);
  WriteAll(outside / "Que1234.tmp", "keep");
  WriteAll(outside / "Que1234.tmi", victimRecord);
  WriteAll(QueuePath() / "notes.tmi", victimRecord);
  // Every name here must be refused: climbing out with "..", absolute paths outside the queue
  // directory, files in it that are not entries, bad or too many hex digits, a trailing slash, an
  // embedded NUL (given by length) and a subdirectory.
  const std::string names[] = {
      "../victim.tmi", "../Queue/" + index, "x/../../victim.tmp", (root_ / "victim.tmi").string(),
      (outside / "Que1234.tmi").string(), (outside / "Que1234.tmp").string(), "notes.tmi", "Que.tmi",
      "Que12G4.tmi", "Que1234.tmi/", "Que1234.txt", std::string("Que1234.tmi\0", 12), "/Que1234.tmi",
      (QueuePath() / "sub" / "Que1234.tmi").string(), "Que12345678901234567.tmi",
  };
  for (const std::string& name : names) {
    QueueRecord record;
    EXPECT_FALSE(queue::ReadQueueEntry(name, record)) << name;
    EXPECT_FALSE(queue::WriteQueueEntry(name, record)) << name;
    EXPECT_FALSE(queue::SetQueueEntryResolveTo(name, "10.0.0.1")) << name;
    EXPECT_FALSE(queue::DelayQueueEntry(name, "x")) << name;
    EXPECT_FALSE(queue::BodyPathOf(name)) << name;
    // Deletion returns nothing; its refusal is checked below by every planted file still existing.
    queue::DeleteQueueEntry(name);
  }
  for (const fs::path& kept : {root_ / "victim.tmp", root_ / "victim.tmi", outside / "Que1234.tmp",
                               outside / "Que1234.tmi", QueuePath() / "notes.tmi"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  // Contents are checked too, so a refused write cannot have changed a planted record.
  EXPECT_EQ(ReadAll(outside / "Que1234.tmi"), victimRecord);
  EXPECT_EQ(ReadAll(root_ / "victim.tmi"), victimRecord);
  QueueRecord record;
  // The real entry is still reachable, both bare and with the queue directory's own path in front.
  EXPECT_TRUE(queue::ReadQueueEntry(index, record));
  EXPECT_TRUE(queue::ReadQueueEntry((QueuePath() / index).string(), record));
}

TEST(QueueEntryNames, BareNamesOfEitherFile) {
  // Accepted: "Que" in any case, one to sixteen hex digits, and ".tmi" or ".tmp".
  for (const char* name : {"Que1.tmi", "QUE0A1B2C3D.TMP", "que1a2b.tmi", "Que0123456789ABCDEF.tmp"})
    EXPECT_TRUE(queue::IsEntryName(name)) << name;
  // Refused: no digits, other extensions or prefixes, trailing or inner characters, seventeen
  // digits and any path part.
  for (const char* name : {"", "Que", "Que.tmi", "Que1.tmx", "Q1.tmi", "xQue1.tmi", "Que1.tmi ", "Que-1.tmi",
                           "Que1.tmi.tmi", "Que0123456789ABCDEF0.tmp", "/tmp/Que1.tmi", "Que1/.tmi"})
    EXPECT_FALSE(queue::IsEntryName(name)) << name;
  // The two names of an entry map onto each other by their extension alone.
  EXPECT_EQ(queue::BodyNameOf("Que1A.tmi"), "Que1A.tmp");
  EXPECT_EQ(queue::IndexNameOf("Que1A.tmp"), "Que1A.tmi");
}

TEST_F(QueueFilesTest, SearchYieldsEveryEntryInDirectoryOrder) {
  std::set<std::string> recipients;
  for (int i = 0; i < 5; ++i) recipients.insert(Queue("r" + std::to_string(i) + "@x.example"));
  std::vector<std::string> directoryOrder;
  // The order the directory itself returns, not sorted; the search must yield entries in exactly
  // this order.
  for (const auto& entry : fs::directory_iterator(QueuePath()))
    if (entry.path().extension() == ".tmi") directoryOrder.push_back(entry.path().filename());

  std::vector<std::string> seen;
  std::set<std::string> destinations;
  queue::QueueSearch search;
  while (auto entry = search.Next()) {
    seen.push_back(entry->Name);
    destinations.insert(entry->Record.Destination.Text());
  }
  EXPECT_EQ(seen, directoryOrder);
  // Each yielded entry carries its decoded record as well as its name.
  EXPECT_EQ(destinations, (std::set<std::string>{"r0@x.example", "r1@x.example", "r2@x.example",
                                                 "r3@x.example", "r4@x.example"}));
}

TEST_F(QueueFilesTest, SearchPassesOverEntriesDeletedMeanwhile) {
  std::string first = Queue("a@x.example");
  std::string second = Queue("b@x.example");
  queue::QueueSearch search;
  // Deleted after the search started but before its first Next.
  queue::DeleteQueueEntry(first);
  auto entry = search.Next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Name, second);
  EXPECT_EQ(entry->Record.Destination.Text(), "b@x.example");
  EXPECT_FALSE(search.Next());
  // Once at the end, Next keeps returning nothing.
  EXPECT_FALSE(search.Next());
}

TEST_F(QueueFilesTest, SearchOfAMissingDirectoryIsEmpty) {
  fs::remove_all(QueuePath());
  queue::QueueSearch search;
  // A missing directory gives an empty search rather than an error.
  EXPECT_FALSE(search.Next());
}

TEST_F(QueueFilesTest, ReleaseAllMakesEntriesDueAndKeepsTheirHistory) {
  std::vector<std::string> names = {Queue("a@x.example"), Queue("b@x.example")};
  for (const std::string& name : names) {
    QueueRecord record;
    ASSERT_TRUE(queue::ReadQueueEntry(name, record));
    record.DateSent = 40000;
    // Three days ahead, so the entry is clearly not due before the release.
    record.NextRetry = platform::NowDateTime() + 3;
    record.RetryCount = 4;
    record.LastError.Set("421 try later");
    ASSERT_TRUE(queue::WriteQueueEntry(name, record));
  }
  platform::Event event;
  queue::SetNewQueueEntryEvent(&event);
  queue::ReleaseAllQueueEntries();
  double now = platform::NowDateTime();
  // Releasing sets the registered new-entry event, so a waiting queue thread wakes.
  EXPECT_TRUE(event.IsSet());
  for (const std::string& name : names) {
    QueueRecord record;
    ASSERT_TRUE(queue::ReadQueueEntry(name, record));
    // Only NextRetry changes, to now; date, retry count and last error keep the entry's history.
    EXPECT_NEAR(record.NextRetry, now, kClockSlack);
    EXPECT_EQ(record.DateSent, 40000);
    EXPECT_EQ(record.RetryCount, 4);
    EXPECT_EQ(record.LastError.Text(), "421 try later");
  }
}

TEST_F(QueueFilesTest, DelayFollowsTheRetrySchedule) {
  struct Case {
    // The interval depends on the count before the delay: 0 gives 0.05 day (72 minutes), 1 to 2
    // give 0.1, 3 to 4 give 0.2, 5 and above 0.5.
    uint8_t before, after;
    double intervalDays;
  } cases[] = {
      {0, 1, 0.05}, {1, 2, 0.1},   {2, 3, 0.1},   {3, 4, 0.2},   {4, 5, 0.2},
      {5, 6, 0.5},  {6, 7, 0.5},   {100, 101, 0.5}, {254, 255, 0.5}, {255, 0, 0.05},
  };
  // A warning time of 0 leaves the schedule uncapped, so the intervals above show unchanged.
  core::Settings.delayWarningTimeSeconds = 0;  // no warning time to stop at
  std::string name = Queue("r@x.example");
  for (const Case& c : cases) {
    QueueRecord record;
    ASSERT_TRUE(queue::ReadQueueEntry(name, record));
    record.RetryCount = c.before;
    ASSERT_TRUE(queue::WriteQueueEntry(name, record));

    std::string error = "busy " + std::to_string(c.before);
    // Delay increments the count, sets NextRetry to now plus the interval and stores the error as
    // LastError.
    ASSERT_TRUE(queue::DelayQueueEntry(name, error));
    double now = platform::NowDateTime();
    ASSERT_TRUE(queue::ReadQueueEntry(name, record));
    EXPECT_EQ(record.RetryCount, c.after) << "from " << int(c.before);
    EXPECT_NEAR(record.NextRetry, now + c.intervalDays, kClockSlack) << "from " << int(c.before);
    EXPECT_EQ(record.LastError.Text(), error);
  }
}

// While the warning time is ahead, the next attempt is never later: that
// attempt is the one that warns the sender.
TEST_F(QueueFilesTest, DelayNeverPassesTheWarningTime) {
  // Four hours in days is 4.0 / 24; the entry queued just now has its warning time that far ahead.
  core::Settings.delayWarningTimeSeconds = 4 * 3600;
  std::string name = Queue("r@x.example");
  QueueRecord record;
  ASSERT_TRUE(queue::ReadQueueEntry(name, record));
  record.RetryCount = 5;
  ASSERT_TRUE(queue::WriteQueueEntry(name, record));
  ASSERT_TRUE(queue::DelayQueueEntry(name, "busy"));
  ASSERT_TRUE(queue::ReadQueueEntry(name, record));
  // Count 5 would give 0.5 day, which passes DateSent + 4 h; exact equality shows the cap is
  // computed from DateSent, not from now.
  EXPECT_EQ(record.NextRetry, record.DateSent + 4.0 / 24) << "0.5 day would pass the warning time";
  EXPECT_EQ(record.NextRetry, queue::WarningTime(record));
  // Once past it, the schedule as it is.
  record.DateSent -= 0.25;
  ASSERT_TRUE(queue::WriteQueueEntry(name, record));
  ASSERT_TRUE(queue::DelayQueueEntry(name, "busy"));
  ASSERT_TRUE(queue::ReadQueueEntry(name, record));
  EXPECT_NEAR(record.NextRetry, platform::NowDateTime() + 0.5, kClockSlack);
}

TEST_F(QueueFilesTest, DelayOfAMissingEntryIsLogged) {
  fs::create_directories(root_ / "logs");
  ASSERT_TRUE(core::OpenLog((root_ / "logs").string() + "/"));
  // No file for this entry: the delay fails, creates nothing, and logs one line.
  EXPECT_FALSE(queue::DelayQueueEntry("Que0BADF00D.tmi", "x"));
  std::string logPath = core::LogFilePath();
  core::CloseLog();
  EXPECT_TRUE(QueueFiles().empty());
  std::string log = ReadAll(logPath);
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d MAIL Could not open Index File "
                      "\\(Que0BADF00D\\.tmi\\)\r\n$")))
      << log;
}

TEST_F(QueueFilesTest, TextsAreCutAt255AndShorterTextsLeaveOldBytes) {
  // A recipient the record cannot hold whole is not queued: cut, it would
  // name another mailbox, or another domain.
  EXPECT_FALSE(queue::QueueMessageFromBuffer(std::string(290, 'd') + "@x.example", "s@here.example", "", Bytes("x")));
  EXPECT_EQ(QueueFiles().size(), 0u);
  std::string name = Queue("r@x.example");
  std::string longRoute = std::string(290, 'r');
  // ResolveTo is accepted even when longer and is cut to its first 255 characters.
  ASSERT_TRUE(queue::SetQueueEntryResolveTo(name, longRoute));
  QueueRecord record;
  ASSERT_TRUE(queue::ReadQueueEntry(name, record));
  EXPECT_EQ(record.ResolveTo.Text(), longRoute.substr(0, 255));

  std::string forty = "0123456789012345678901234567890123456789";
  ASSERT_TRUE(queue::DelayQueueEntry(name, forty));
  // The shorter error only rewrites the count and ten bytes, so bytes 11 to 40 of the earlier text
  // stay in the file.
  ASSERT_TRUE(queue::DelayQueueEntry(name, "short text"));
  ASSERT_TRUE(queue::ReadQueueEntry(name, record));
  EXPECT_EQ(record.LastError.Text(), "short text");
  std::string raw = ReadAll(QueuePath() / name);
  ASSERT_EQ(raw.size(), 1041u);
  EXPECT_EQ(raw[queue::kLastErrorOffset], 10);
  EXPECT_EQ(raw.substr(queue::kLastErrorOffset + 1, 40), "short text" + forty.substr(10));
  // The route cut earlier left the ResolveTo count at its maximum of 255.
  EXPECT_EQ(raw[queue::kResolveToOffset], '\xff');
}

TEST_F(QueueFilesTest, NewEntriesSignalOnlyARegisteredEvent) {
  // With no event registered, signalling does nothing.
  queue::SignalNewQueueEntry();  // nothing registered yet: no effect, no crash
  Queue("early@x.example");

  platform::Event event;
  queue::SetNewQueueEntryEvent(&event);
  // Registering alone does not set the event; queueing an entry does.
  EXPECT_FALSE(event.IsSet());
  Queue("r@x.example");
  EXPECT_TRUE(event.Wait(0));

  // After unregistering, queueing no longer touches the event.
  queue::SetNewQueueEntryEvent(nullptr);
  Queue("late@x.example");
  EXPECT_FALSE(event.IsSet());
}

}  // namespace
