#include "host/dos_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
