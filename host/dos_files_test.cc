#include "host/dos_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "testkit/scratch_dir.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// A scratch directory with a few names that a pattern matcher would mistake for patterns.
class DosFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = make_dos_files(root_);
    fs::create_directories(root_ + "/Voice/333");
    put("Voice/333/Next.Idx", "7");
    put("Voice/333/*x", "star-x");
    put("Voice/333/5#", "five-hash");
    put("Voice/333/ab", "ab");
    put("Hello.VOI", "hello");
  }

  void put(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  std::string get(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Opens and reads a whole file by its DOS name; the DOS error, or the text in *text.
  int slurp(std::string_view dos_name, std::string* text) {
    std::unique_ptr<File> f;
    int rc = files_->open(dos_name, OpenMode::kRead, &f);
    if (rc != kOk) return rc;
    text->clear();
    uint8_t buf[64];
    size_t got;
    do {
      EXPECT_EQ(f->read(buf, sizeof buf, &got), kOk);
      text->append(reinterpret_cast<char*>(buf), got);
    } while (got > 0);
    return f->close();
  }
  int create(std::string_view dos_name, std::string_view text) {
    std::unique_ptr<File> f;
    int rc = files_->open(dos_name, OpenMode::kCreate, &f);
    if (rc != kOk) return rc;
    size_t put;
    EXPECT_EQ(f->write(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &put), kOk);
    EXPECT_EQ(put, text.size());
    return f->close();
  }

  testkit::ScratchDir scratch_{"dosfiles"};
  std::string root_ = scratch_.str();
  std::unique_ptr<FileSystem> files_;
};

TEST_F(DosFilesTest, FindsNamesLetterByLetterWithoutRegardToCase) {
  struct Case {
    const char* dos_name;
    int error;
    const char* text;  // the contents read when found
  } cases[] = {
      {"HELLO.VOI", kOk, "hello"},
      {"hello.voi", kOk, "hello"},
      {"Hello.VOI", kOk, "hello"},
      {"VOICE\\333\\NEXT.IDX", kOk, "7"},
      {"voice/333/next.idx", kOk, "7"},
      {"Voice\\333\\*X", kOk, "star-x"},  // "*" is a letter of the name
      {"VOICE\\333\\5#", kOk, "five-hash"},
      {"voice\\333\\AB", kOk, "ab"},
      {"voice\\.\\333\\..\\333\\ab", kOk, "ab"},  // "." and ".." as on DOS
      // Names that only a pattern would match.
      {"VOICE\\333\\*", kFileNotFound, nullptr},
      {"VOICE\\333\\5*", kFileNotFound, nullptr},
      {"VOICE\\333\\#", kFileNotFound, nullptr},
      {"VOICE\\333\\?B", kFileNotFound, nullptr},
      {"VOICE\\333\\[a]b", kFileNotFound, nullptr},
      {"VOICE\\333\\A", kFileNotFound, nullptr},
      {"HELLO.VO", kFileNotFound, nullptr},
      // A directory on the way that is absent or is a file.
      {"VOICE\\444\\NEXT.IDX", kPathNotFound, nullptr},
      {"*\\333\\NEXT.IDX", kPathNotFound, nullptr},
      {"HELLO.VOI\\X", kPathNotFound, nullptr},
      // A directory is no file.
      {"VOICE\\333", kAccessDenied, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos_name);
    std::string text;
    EXPECT_EQ(slurp(c.dos_name, &text), c.error);
    if (c.text) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST_F(DosFilesTest, NewFileTakesGivenSpellingUnlessAnotherCaseExists) {
  ASSERT_EQ(create("VOICE\\333\\NEWS.VOI", "rec"), kOk);
  EXPECT_EQ(get("Voice/333/NEWS.VOI"), "rec");  // new: spelled as given, in the found dirs

  ASSERT_EQ(create("voice\\333\\news.voi", "again"), kOk);  // exists in another case: reused
  EXPECT_EQ(get("Voice/333/NEWS.VOI"), "again");
  EXPECT_FALSE(fs::exists(root_ + "/Voice/333/news.voi"));

  ASSERT_EQ(create("VOICE\\333\\NEXT.IDX", "8"), kOk);  // truncates
  EXPECT_EQ(get("Voice/333/Next.Idx"), "8");
  EXPECT_FALSE(fs::exists(root_ + "/Voice/333/NEXT.IDX"));

  ASSERT_EQ(create("VOICE\\333\\*", "star"), kOk);  // a literal "*" next to "*x"
  EXPECT_EQ(get("Voice/333/*"), "star");
  EXPECT_EQ(get("Voice/333/*x"), "star-x");

  EXPECT_EQ(create("VOICE\\444\\NEWS.VOI", "x"), kPathNotFound);
  EXPECT_EQ(create("VOICE\\333", "x"), kAccessDenied);
  EXPECT_EQ(files_->host_path("voice\\333\\Absent.Voi"), root_ + "/Voice/333/Absent.Voi");
  EXPECT_EQ(files_->host_path("HELLO.voi"), root_ + "/Hello.VOI");
}

TEST_F(DosFilesTest, ExactSpellingWinsOverOtherCaseTwins) {
  put("Voice/333/AB", "AB");
  std::string text;
  ASSERT_EQ(slurp("VOICE\\333\\AB", &text), kOk);
  EXPECT_EQ(text, "AB");
  ASSERT_EQ(slurp("VOICE\\333\\ab", &text), kOk);
  EXPECT_EQ(text, "ab");
  ASSERT_EQ(slurp("VOICE\\333\\Ab", &text), kOk);  // no exact one: the same pick every time
  EXPECT_EQ(text, "AB");
}

// In a large directory a short name is asked for by its case spellings instead of reading the
// directory; it must find what the listing finds: the exact spelling first (also a link that
// points nowhere), else the smallest other spelling, whether that opens or not.
TEST_F(DosFilesTest, AskingBySpellingsFindsWhatTheListingFinds) {
  for (const char* dir : {"Voice/small", "Voice/large"}) {
    SCOPED_TRACE(dir);
    const std::string d = std::string(dir) + "/";
    fs::create_directories(root_ + "/" + d);
    if (d == "Voice/large/") {
      for (int i = 0; i < 3000; ++i) put(d + "filler" + std::to_string(i), "");
    }
    put(d + "0.voi", "0");
    put(d + "1.Voi", "1 read-only");
    fs::permissions(root_ + "/" + d + "1.Voi", fs::perms::owner_write, fs::perm_options::remove);
    put(d + "1.VOI", "1 smallest");
    put(d + "2.voi", "2 exact read-only");
    fs::permissions(root_ + "/" + d + "2.voi", fs::perms::owner_write, fs::perm_options::remove);
    put(d + "2.VOI", "2 other");
    fs::create_symlink(root_ + "/nowhere", root_ + "/" + d + "3.voi");
    put(d + "3.VOI", "3 behind a dangling link");
    put(d + "4.VOI", "4");
    const std::string dos =
        std::string(dir == std::string("Voice/small") ? "VOICE\\SMALL" : "VOICE\\LARGE");
    std::string text;
    ASSERT_EQ(slurp(dos + "\\1.voi", &text), kOk);
    EXPECT_EQ(text, "1 smallest");
    ASSERT_EQ(slurp(dos + "\\4.voi", &text), kOk);
    EXPECT_EQ(text, "4");
    auto named = [](size_t n) { return std::to_string(n) + ".voi"; };
    EXPECT_EQ(files_->count_existing(dos, named, 100), 2u);  // 2.voi exact, read-only
    fs::remove(root_ + "/" + d + "2.voi");
    EXPECT_EQ(files_->count_existing(dos, named, 100), 3u);  // 3.voi: the dangling link
    fs::remove(root_ + "/" + d + "3.voi");
    EXPECT_EQ(files_->count_existing(dos, named, 100), 5u);
    EXPECT_TRUE(files_->is_link(dos + "\\0.voi") == false);
  }
}

// Read-only is the owner write bit, so it holds for root, who could write the file anyway.
TEST_F(DosFilesTest, ReadOnlyFileAndDirectoryRefuseWriting) {
  ::chmod((root_ + "/Hello.VOI").c_str(), 0444);
  std::unique_ptr<File> f;
  EXPECT_EQ(files_->open("HELLO.VOI", OpenMode::kReadWrite, &f), kAccessDenied);
  EXPECT_EQ(files_->open("HELLO.VOI", OpenMode::kCreate, &f), kAccessDenied);
  EXPECT_EQ(files_->remove("HELLO.VOI"), kAccessDenied);
  EXPECT_EQ(get("Hello.VOI"), "hello");
  EXPECT_EQ(files_->open("HELLO.VOI", OpenMode::kRead, &f), kOk);
  EXPECT_EQ(files_->open("VOICE", OpenMode::kReadWrite, &f), kAccessDenied);
  EXPECT_EQ(files_->open("voice\\333", OpenMode::kCreate, &f), kAccessDenied);
  EXPECT_EQ(files_->remove("VOICE"), kAccessDenied);
  EXPECT_TRUE(fs::is_directory(root_ + "/Voice/333"));

  EXPECT_EQ(files_->open("VOICE\\333\\AB", OpenMode::kReadWrite, &f), kOk);
  EXPECT_EQ(files_->open("VOICE\\333\\CD", OpenMode::kReadWrite, &f), kFileNotFound);
  EXPECT_EQ(files_->open("VOICE\\3\\AB", OpenMode::kReadWrite, &f), kPathNotFound);
}

TEST_F(DosFilesTest, ReadWriteKeepsContentsAndWritesInPlace) {
  std::unique_ptr<File> f;
  ASSERT_EQ(files_->open("hello.voi", OpenMode::kReadWrite, &f), kOk);
  uint8_t buf[3];
  size_t got, put;
  ASSERT_EQ(f->read(buf, 3, &got), kOk);
  EXPECT_EQ(got, 3u);
  ASSERT_EQ(f->write(reinterpret_cast<const uint8_t*>("LO"), 2, &put), kOk);
  EXPECT_EQ(f->sync(), kOk);
  EXPECT_EQ(f->close(), kOk);
  EXPECT_EQ(get("Hello.VOI"), "helLO");
}

TEST_F(DosFilesTest, RenameNeverReplacesAnExistingTarget) {
  ASSERT_EQ(create("VOICE\\333\\NEWS.VOI", "msg"), kOk);
  EXPECT_EQ(files_->rename("VOICE\\333\\NEWS.VOI", "voice\\333\\AB"), kAccessDenied);
  EXPECT_EQ(files_->rename("VOICE\\333\\NEWS.VOI", "voice\\333\\ab"), kAccessDenied);
  EXPECT_EQ(get("Voice/333/ab"), "ab");
  EXPECT_EQ(get("Voice/333/NEWS.VOI"), "msg");

  EXPECT_EQ(files_->rename("VOICE\\333\\news.voi", "VOICE\\333\\MSG1.VOI"), kOk);
  EXPECT_EQ(get("Voice/333/MSG1.VOI"), "msg");
  EXPECT_FALSE(fs::exists(root_ + "/Voice/333/NEWS.VOI"));
  EXPECT_EQ(files_->sync_dir("VOICE\\333\\MSG1.VOI"), kOk);

  EXPECT_EQ(files_->rename("VOICE\\333\\NEWS.VOI", "VOICE\\333\\MSG2.VOI"), kFileNotFound);
  EXPECT_EQ(files_->rename("VOICE\\3\\NEWS.VOI", "VOICE\\333\\MSG2.VOI"), kPathNotFound);
  EXPECT_EQ(files_->rename("VOICE\\333\\MSG1.VOI", "VOICE\\3\\MSG2.VOI"), kPathNotFound);
  EXPECT_EQ(get("Voice/333/MSG1.VOI"), "msg");
}

TEST_F(DosFilesTest, RemoveDeletesTheFileFoundInAnyCase) {
  EXPECT_EQ(files_->remove("VOICE\\333\\NEXT.IDX"), kOk);
  EXPECT_FALSE(fs::exists(root_ + "/Voice/333/Next.Idx"));
  EXPECT_EQ(files_->remove("VOICE\\333\\NEXT.IDX"), kFileNotFound);
  EXPECT_EQ(files_->remove("VOICE\\9\\NEXT.IDX"), kPathNotFound);
  EXPECT_EQ(files_->remove("VOICE\\333\\*"), kFileNotFound);  // never a pattern: "*x" stays
  EXPECT_EQ(get("Voice/333/*x"), "star-x");
}

TEST_F(DosFilesTest, RelativeToRootAbsoluteStaysAbsolute) {
  std::string text;
  std::string abs = root_;
  for (char& c : abs) c = c == '/' ? '\\' : c;
  ASSERT_EQ(slurp(abs + "\\HELLO.VOI", &text), kOk);
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(files_->host_path(abs + "\\HELLO.VOI"), root_ + "/Hello.VOI");
}

TEST_F(DosFilesTest, RunningOutOfDescriptorsIsError4) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<std::unique_ptr<File>> open;
  struct rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int rc = kOk;
  while (rc == kOk && open.size() < 100) {
    open.emplace_back();
    rc = files_->open("HELLO.VOI", OpenMode::kRead, &open.back());
  }
  // The limit goes back up before the files are closed: the sanitizers' checks of those
  // calls need descriptors of their own.
  ::setrlimit(RLIMIT_NOFILE, &old);
  open.clear();
  EXPECT_EQ(rc, kTooManyOpenFiles);
}

// count_existing must answer exactly as fileexists would name by name: every rule of the
// existence test, from one reading of the directory. In a directory of thousands of entries the
// names are asked for by their spellings and, once one is found only in another case, judged
// from a listing read while its entries are judged: the same rules either way.
TEST_F(DosFilesTest, CountOfARunAnswersAsFileexistsWould) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    size_t count;
  };
  auto files = [this](const std::string& dir, const char* ext, int n) {
    for (int i = 0; i < n; ++i) put(dir + "/" + std::to_string(i) + ext, "m");
  };
  const Case kCases[] = {
      {"lower case", [&](const std::string& d) { files(d, ".voi", 5); }, 5},
      {"upper case", [&](const std::string& d) { files(d, ".VOI", 5); }, 5},
      {"mixed case",
       [&](const std::string& d) {
         files(d, ".Voi", 2);
         put(d + "/2.vOI", "m");
       },
       3},
      {"a gap ends the run",
       [&](const std::string& d) {
         files(d, ".VOI", 5);
         fs::remove(root_ + "/" + d + "/3.VOI");
       },
       3},
      {"a read-only file ends the run",
       [&](const std::string& d) {
         files(d, ".VOI", 5);
         ::chmod((root_ + "/" + d + "/2.VOI").c_str(), 0444);
       },
       2},
      {"a directory named like a message ends the run",
       [&](const std::string& d) {
         files(d, ".voi", 5);
         fs::remove(root_ + "/" + d + "/1.voi");
         fs::create_directory(root_ + "/" + d + "/1.VOI");
       },
       1},
      {"a link to nowhere ends the run",
       [&](const std::string& d) {
         files(d, ".voi", 2);
         fs::create_symlink(root_ + "/absent", root_ + "/" + d + "/2.voi");
         put(d + "/3.voi", "m");
       },
       2},
      {"a link to a file counts, as the open follows it",
       [&](const std::string& d) {
         files(d, ".voi", 1);
         fs::create_symlink(root_ + "/Hello.VOI", root_ + "/" + d + "/1.voi");
       },
       2},
      {"the exact spelling wins over a twin in another case",
       [&](const std::string& d) {
         files(d, ".VOI", 3);
         fs::create_directory(root_ + "/" + d + "/1.voi");
       },
       1},
      {"exact spellings, then capitals with a read-only exact twin among them",
       [&](const std::string& d) {
         files(d, ".voi", 2);
         files(d, ".VOI", 6);
         fs::remove(root_ + "/" + d + "/2.voi");
         put(d + "/2.VOI", "m");
         put(d + "/4.voi", "read-only twin");
         ::chmod((root_ + "/" + d + "/4.voi").c_str(), 0444);
       },
       4},
      {"capitals, then a dangling link in the exact spelling",
       [&](const std::string& d) {
         files(d, ".VOI", 5);
         fs::create_symlink(root_ + "/absent", root_ + "/" + d + "/3.voi");
       },
       3},
      {"capitals that end where mervo filed in its own spelling",
       [&](const std::string& d) {
         files(d, ".VOI", 3);
         put(d + "/3.voi", "m");
         put(d + "/5.VOI", "m");
       },
       4},
      {"an empty directory", [](const std::string&) {}, 0},
  };
  int k = 0;
  for (int fillers : {0, 3000}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (fillers ? ", among thousands of entries" : ""));
      std::string dir = "box" + std::to_string(k++);
      fs::create_directories(root_ + "/" + dir);
      for (int i = 0; i < fillers; ++i) put(dir + "/filler" + std::to_string(i), "");
      c.make(dir);
      auto name = [](size_t i) { return std::to_string(i) + ".voi"; };
      // The name-by-name answer of the existence test, for comparison.
      size_t one_by_one = 0;
      std::unique_ptr<File> f;
      while (files_->open(dir + "\\" + name(one_by_one), OpenMode::kReadWrite, &f) == kOk) {
        ++one_by_one;
      }
      EXPECT_EQ(one_by_one, c.count);
      EXPECT_EQ(files_->count_existing(dir, name, 1000), c.count);
      EXPECT_EQ(files_->count_existing(dir, name, 1), std::min<size_t>(1, c.count));
      EXPECT_EQ(files_->count_existing(dir, name, 1000), c.count);  // from the kept listing
    }
  }
  EXPECT_EQ(files_->count_existing(
                "absent", [](size_t) { return "0.voi"; }, 10),
            0u);
  EXPECT_EQ(files_->count_existing(
                "HELLO.VOI", [](size_t) { return "0.voi"; }, 10),
            0u);
}

// A long run is looked at by several threads at once; the first failure still decides.
TEST_F(DosFilesTest, CountOfALongRunFindsItsFirstFailure) {
  fs::create_directories(root_ + "/big");
  for (int i = 0; i < 20000; ++i) put("big/" + std::to_string(i) + ".VOI", "");
  auto name = [](size_t i) { return std::to_string(i) + ".voi"; };
  EXPECT_EQ(files_->count_existing("BIG", name, 65535), 20000u);
  for (int failing : {19999, 12345, 5000, 1}) {
    ::chmod((root_ + "/big/" + std::to_string(failing) + ".VOI").c_str(), 0444);
    EXPECT_EQ(files_->count_existing("BIG", name, 65535), static_cast<size_t>(failing));
  }
  // A missing number in a later stretch than a read-only file, and before one: the earlier
  // failure decides either way, whichever thread sees it.
  fs::remove(root_ + "/big/15000.VOI");
  EXPECT_EQ(files_->count_existing("BIG", name, 65535), 1u);
  for (int writable : {1, 5000, 12345}) {
    ::chmod((root_ + "/big/" + std::to_string(writable) + ".VOI").c_str(), 0644);
  }
  EXPECT_EQ(files_->count_existing("BIG", name, 65535), 15000u);
  fs::remove(root_ + "/big/3000.VOI");
  EXPECT_EQ(files_->count_existing("BIG", name, 65535), 3000u);
}

// The listing of a directory is kept between looks; every change of the directory, by this
// process or any other, is seen at the next look.
TEST_F(DosFilesTest, KeptListingFollowsEveryChangeOfTheDirectory) {
  fs::create_directories(root_ + "/box");
  for (int i = 0; i < 3; ++i) put("box/" + std::to_string(i) + ".VOI", "m");
  // Old enough that a later change is sure to show in the directory's stamps.
  ::usleep(300'000);
  auto name = [](size_t i) { return std::to_string(i) + ".voi"; };
  std::string text;
  EXPECT_EQ(files_->count_existing("box", name, 100), 3u);
  EXPECT_EQ(slurp("box\\3.voi", &text), kFileNotFound);
  put("box/3.VOI", "new");  // another process
  EXPECT_EQ(slurp("box\\3.voi", &text), kOk);
  EXPECT_EQ(text, "new");
  EXPECT_EQ(files_->count_existing("box", name, 100), 4u);
  fs::remove(root_ + "/box/1.VOI");
  EXPECT_EQ(files_->count_existing("box", name, 100), 1u);
  ASSERT_EQ(files_->rename("box\\3.VOI", "box\\1.voi"), kOk);  // this process
  EXPECT_EQ(files_->count_existing("box", name, 100), 3u);
  EXPECT_EQ(slurp("box\\3.voi", &text), kFileNotFound);
  ASSERT_EQ(files_->remove("BOX\\0.voi"), kOk);
  EXPECT_EQ(files_->count_existing("box", name, 100), 0u);
  EXPECT_EQ(create("box\\0.voi", "again"), kOk);
  EXPECT_EQ(files_->count_existing("box", name, 100), 3u);
}

// A link planted under a name that is created or replaced is never written through.
TEST_F(DosFilesTest, CreateAndReplaceNeverFollowALinkAtTheName) {
  put("victim", "precious");
  fs::create_symlink(root_ + "/victim", root_ + "/Voice/333/NEWS.VOI");
  fs::create_symlink(root_ + "/victim", root_ + "/Voice/333/next.idx.link");
  EXPECT_EQ(create("VOICE\\333\\NEWS.VOI", "overwrite"), kAccessDenied);
  EXPECT_EQ(get("victim"), "precious");

  ASSERT_EQ(create("VOICE\\333\\tmp", "7\r\n"), kOk);
  ASSERT_EQ(files_->replace("VOICE\\333\\tmp", "VOICE\\333\\next.idx.link"), kOk);
  EXPECT_EQ(get("victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(root_ + "/Voice/333/next.idx.link"));
  EXPECT_EQ(get("Voice/333/next.idx.link"), "7\r\n");

  // An existing file is replaced in one step, in whatever case it is spelled.
  ASSERT_EQ(create("VOICE\\333\\tmp", "8\r\n"), kOk);
  ASSERT_EQ(files_->replace("VOICE\\333\\tmp", "VOICE\\333\\NEXT.IDX"), kOk);
  EXPECT_EQ(get("Voice/333/Next.Idx"), "8\r\n");
  EXPECT_FALSE(fs::exists(root_ + "/Voice/333/NEXT.IDX"));

  // Neither a directory nor a read-only file is replaced.
  ASSERT_EQ(create("VOICE\\333\\tmp", "9\r\n"), kOk);
  EXPECT_EQ(files_->replace("VOICE\\333\\tmp", "VOICE"), kAccessDenied);
  ::chmod((root_ + "/Voice/333/ab").c_str(), 0444);
  EXPECT_EQ(files_->replace("VOICE\\333\\tmp", "VOICE\\333\\AB"), kAccessDenied);
  EXPECT_EQ(get("Voice/333/ab"), "ab");
  EXPECT_EQ(files_->replace("VOICE\\333\\absent", "VOICE\\333\\X"), kFileNotFound);
}

TEST_F(DosFilesTest, OccupiedCountsTheLinkItself) {
  fs::create_symlink(root_ + "/absent", root_ + "/Voice/333/7.voi");
  EXPECT_TRUE(files_->occupied("VOICE\\333\\7.VOI"));
  EXPECT_TRUE(files_->occupied("VOICE\\333"));
  EXPECT_TRUE(files_->occupied("voice\\333\\AB"));
  EXPECT_FALSE(files_->occupied("VOICE\\333\\8.VOI"));
  EXPECT_FALSE(files_->occupied("VOICE\\9\\8.VOI"));
  std::unique_ptr<File> f;
  EXPECT_EQ(files_->open("VOICE\\333\\7.VOI", OpenMode::kRead, &f), kFileNotFound);
}

// A private file: a name of its own, created exclusively, owner only, locked while it is open.
TEST_F(DosFilesTest, PrivateFileIsNewOwnerOnlyAndLockedWhileOpen) {
  std::unique_ptr<File> a, b;
  std::string name_a, name_b;
  mode_t old = ::umask(0);  // owner only whatever the umask lets through
  ASSERT_EQ(files_->create_private("VOICE\\333\\NEWS~", ".VOI", &a, &name_a), kOk);
  ::umask(old);
  ASSERT_EQ(files_->create_private("VOICE\\333\\NEWS~", ".VOI", &b, &name_b), kOk);
  EXPECT_NE(name_a, name_b);
  ASSERT_EQ(name_a.rfind("VOICE\\333\\NEWS~", 0), 0u) << name_a;
  EXPECT_EQ(name_a.substr(name_a.size() - 4), ".VOI");
  struct stat st;
  ASSERT_EQ(::stat(files_->host_path(name_a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files_->host_path(name_a), root_ + "/Voice/333/" + name_a.substr(10));

  std::unique_ptr<File> holder;
  EXPECT_EQ(files_->lock(name_a, &holder), kAccessDenied);  // its creator still has it open
  size_t put;
  ASSERT_EQ(a->write(reinterpret_cast<const uint8_t*>("rec"), 3, &put), kOk);
  ASSERT_EQ(a->close(), kOk);
  EXPECT_EQ(get("Voice/333/" + name_a.substr(10)), "rec");
  ASSERT_EQ(files_->lock(name_a, &holder), kOk);  // its creator is done with it
  std::unique_ptr<File> second;
  EXPECT_EQ(files_->lock(name_a, &second), kAccessDenied);
  holder.reset();
  EXPECT_EQ(files_->lock(name_a, &second), kOk);
  EXPECT_EQ(files_->lock("VOICE\\333\\NONE~.VOI", &second), kFileNotFound);
  EXPECT_EQ(files_->create_private("VOICE\\9\\NEWS~", ".VOI", &a, &name_a), kPathNotFound);
}

TEST_F(DosFilesTest, FindListsMatchingFilesOldestFirst) {
  put("Voice/333/news~b.voi", "b");
  put("Voice/333/NEWS~A.VOI", "a");
  put("Voice/333/NEWS~.VO", "not this");
  put("Voice/333/NEWS.VOI", "nor this");
  fs::create_directory(root_ + "/Voice/333/NEWS~DIR.VOI");
  fs::create_symlink(root_ + "/Hello.VOI", root_ + "/Voice/333/NEWS~LINK.VOI");
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(root_ + "/Voice/333/news~b.voi", now - std::chrono::hours(2));
  fs::last_write_time(root_ + "/Voice/333/NEWS~A.VOI", now - std::chrono::hours(1));
  std::vector<std::string> names;
  ASSERT_EQ(files_->find("voice\\333", "NEWS~", ".VOI", &names), kOk);
  EXPECT_EQ(names, (std::vector<std::string>{"news~b.voi", "NEWS~A.VOI"}));
  EXPECT_EQ(files_->find("voice\\9", "NEWS~", ".VOI", &names), kPathNotFound);
}

TEST(DosFilesNoRoot, EmptyRootIsTheCurrentDirectory) {
  testkit::ScratchDir dir("dosfiles_cwd");
  std::string old = fs::current_path();
  fs::current_path(dir.path());
  std::ofstream("Dovuz.Ini") << "x";
  auto files = make_dos_files();
  std::unique_ptr<File> f;
  EXPECT_EQ(files->open("DOVUZ.INI", OpenMode::kRead, &f), kOk);
  EXPECT_EQ(files->host_path("dovuz.ini"), "Dovuz.Ini");
  EXPECT_EQ(files->sync_dir("dovuz.ini"), kOk);
  f.reset();
  fs::current_path(old);
}

}  // namespace
}  // namespace host
