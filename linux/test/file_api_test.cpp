// The layer against a real file system: what each operation must give
// the reader, in particular on links, directories, FIFOs, devices and names
// that do not convert.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>

#include "read_open.h"

#include <set>
#include <string>
#include <vector>

namespace {

struct scratch {
  std::string dir;
};

void make_scratch(scratch* s) {
  char name[] = "/tmp/voskel-layer-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  s->dir = name;
}

void remove_scratch(scratch* s) {
  std::string command = "rm -rf '" + s->dir + "'";
  ASSERT_EQ(system(command.c_str()), 0);
}

void write_file(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// UTF-8 to UTF-16 for the test's own paths (no validation needed here).
std::u16string wide(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = utf8[i];
    uint32_t point;
    int extra;
    if (c < 0x80) { point = c; extra = 0; }
    else if (c < 0xE0) { point = c & 0x1F; extra = 1; }
    else if (c < 0xF0) { point = c & 0x0F; extra = 2; }
    else { point = c & 0x07; extra = 3; }
    for (int k = 1; k <= extra; k++) point = (point << 6) | (utf8[i + k] & 0x3F);
    i += 1 + extra;
    if (point >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
  }
  return out;
}

HANDLE open_as_reader(const std::u16string& path) { return read_open(path.c_str()); }

// The descriptors open in this process.
std::set<int> open_descriptors() {
  std::set<int> open;
  for (int fd = 0; fd < 1024; fd++) {
    if (fcntl(fd, F_GETFD) != -1) open.insert(fd);
  }
  return open;
}

// Opens `path` as the reader does and finds the descriptor that the handle
// holds: a handle keeps exactly one open, whatever its value looks like.
HANDLE open_noting_descriptor(const std::u16string& path, int* fd) {
  std::set<int> before = open_descriptors();
  HANDLE h = open_as_reader(path);
  std::set<int> after = open_descriptors();
  std::vector<int> opened;
  for (int d : after) {
    if (before.count(d) == 0) opened.push_back(d);
  }
  EXPECT_EQ(opened.size(), 1u) << "descriptors left open by one handle";
  *fd = opened.empty() ? -1 : opened[0];
  return h;
}

DWORD attributes_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info = {};
  EXPECT_TRUE(GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info));
  return info.FileAttributes;
}

std::string read_all(HANDLE h) {
  std::string out;
  char buf[7];  // small, so that several reads are needed
  for (;;) {
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, NULL));
    if (got == 0) return out;
    out.append(buf, got);
  }
}

class FileApi : public ::testing::Test {
 protected:
  void SetUp() override { make_scratch(&s); }
  void TearDown() override { remove_scratch(&s); }
  std::string at(const char* name) { return s.dir + "/" + name; }
  scratch s;
};

TEST_F(FileApi, RegularFileIsADiskFileReadToItsEndAndNotInherited) {
  write_file(at("plain"), "hello, layer");
  int fd;
  HANDLE h = open_noting_descriptor(wide(at("plain")), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(h), FILE_TYPE_DISK);
  EXPECT_EQ(attributes_of(h), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(read_all(h), "hello, layer");
  EXPECT_TRUE(CloseHandle(h));
}

// The open must not wait for a lease holder, but reads must wait for data:
// a read that failed with EAGAIN would lose what it had consumed from a file
// that cannot be read twice.
TEST_F(FileApi, OpenFailsAtOnceOnALeaseAndTheDescriptorBlocks) {
  write_file(at("leased"), "under lease");
  int fd;
  HANDLE h = open_noting_descriptor(wide(at("leased")), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  CloseHandle(h);

  // A write lease of our own conflicts with any other open. Breaking it
  // signals the holder, this process, with SIGIO.
  int holder = open(at("leased").c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  if (fcntl(holder, F_SETLEASE, F_WRLCK) != 0) {
    int error = errno;
    close(holder);
    GTEST_SKIP() << "no write lease here: " << strerror(error);
  }
  struct sigaction ignore = {}, saved = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGIO, &ignore, &saved);
  alarm(20);  // a waiting open would wait for the lease-break time, 45 s by default
  EXPECT_EQ(open_as_reader(wide(at("leased"))), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  alarm(0);
  fcntl(holder, F_SETLEASE, F_UNLCK);
  close(holder);
  sigaction(SIGIO, &saved, NULL);
}

// Written with trailing separators a final link would lead the kernel to its
// target: it is the link itself all the same.
TEST_F(FileApi, FinalSymlinkIsOpenedItselfAndNeverYieldsTheTarget) {
  write_file(at("target"), "secret");
  ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(symlink("link", at("chain").c_str()), 0);
  ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
  ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(at("dir").c_str(), at("dirlink").c_str()), 0);
  for (const char* name : {"link", "chain", "dangling", "dirlink", "link/", "link//", "chain/",
                           "dangling/", "dirlink/", "dirlink///"}) {
    HANDLE h = open_as_reader(wide(at(name)));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetFileType(h), FILE_TYPE_DISK) << name;
    EXPECT_EQ(attributes_of(h), FILE_ATTRIBUTE_REPARSE_POINT) << name;
    char buf[16];
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &got, NULL)) << name;
    EXPECT_EQ(got, 0u);
    CloseHandle(h);
  }
}

TEST_F(FileApi, LinksInEarlierComponentsAreFollowed) {
  ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
  write_file(at("real/file"), "through");
  ASSERT_EQ(symlink(at("real").c_str(), at("via").c_str()), 0);
  HANDLE h = open_as_reader(wide(at("via/file")));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_all(h), "through");
  CloseHandle(h);
}

TEST_F(FileApi, DirectoriesAreAccessDenied) {
  ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink(at("dir").c_str(), at("dirlink").c_str()), 0);
  for (const char* name : {"dir", "dir/", "dir//", "dirlink/.", "."}) {
    std::string path = std::string(name) == "." ? s.dir + "/." : at(name);
    EXPECT_EQ(open_as_reader(wide(path)), INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << name;
  }
}

// A name that is no directory and no link, written with a trailing
// separator, fails as the kernel fails it.
TEST_F(FileApi, MissingPathsReportNotFound) {
  write_file(at("file"), "x");
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  struct { std::string path; DWORD error; } cases[] = {
      {at("missing"), ERROR_FILE_NOT_FOUND},
      {at("missing-dir/file"), ERROR_FILE_NOT_FOUND},
      {at("missing/"), ERROR_FILE_NOT_FOUND},
      {at("file/below-a-file"), ERROR_PATH_NOT_FOUND},
      {at("file/"), ERROR_PATH_NOT_FOUND},
      {at("file//"), ERROR_PATH_NOT_FOUND},
      {at("fifo/"), ERROR_PATH_NOT_FOUND},
      {"/dev/null/", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_as_reader(wide(c.path)), INVALID_HANDLE_VALUE) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
}

TEST_F(FileApi, TheRootWithTrailingSeparatorsIsADirectory) {
  for (const char16_t* root : {u"/", u"//", u"///"}) {
    EXPECT_EQ(open_as_reader(root), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
}

TEST_F(FileApi, FifoWithoutWriterOpensAtOnceAsAPipe) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  HANDLE h = open_as_reader(wide(at("fifo")));  // would block with a plain open
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(h), FILE_TYPE_PIPE);
  CloseHandle(h);
}

TEST_F(FileApi, SocketsAndDevicesAreNotDiskFiles) {
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at("sock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct { std::string path; DWORD type; } cases[] = {
      {at("sock"), FILE_TYPE_PIPE},
      {"/dev/null", FILE_TYPE_CHAR},
      {"/dev/zero", FILE_TYPE_CHAR},
      {"/dev/tty", FILE_TYPE_CHAR},
  };
  for (const auto& c : cases) {
    HANDLE h = open_as_reader(wide(c.path));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.path;
    EXPECT_EQ(GetFileType(h), c.type) << c.path;
    // The device was located, never opened: it cannot be read.
    char byte;
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(h, &byte, 1, &got, NULL)) << c.path;
    CloseHandle(h);
  }
  close(sock);
}

TEST_F(FileApi, NamesConvertFromUtf16AndUnpairedSurrogatesNameNoFile) {
  const char* names[] = {"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80-smile"};
  for (const char* name : names) {
    write_file(at(name), name);
    HANDLE h = open_as_reader(wide(at(name)));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(read_all(h), name);
    CloseHandle(h);
  }
  std::u16string base = wide(s.dir + "/");
  const std::u16string bad[] = {base + u"\xD83D", base + u"\xD83Dx", base + u"\xDE00",
                                base + u"x\xDE00\xD83D"};
  for (const auto& path : bad) {
    EXPECT_EQ(open_as_reader(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
}

TEST_F(FileApi, OverlongNamesAndPathsFailCleanly) {
  std::u16string long_name = wide(s.dir + "/") + std::u16string(300, u'a');
  EXPECT_EQ(open_as_reader(long_name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  std::u16string long_path;
  for (int i = 0; i < 2000; i++) long_path += u"/\x00e9";  // 3 UTF-8 bytes each
  EXPECT_EQ(open_as_reader(long_path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(FileApi, UnreadableFileIsAccessDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(at("closed"), "x");
  ASSERT_EQ(chmod(at("closed").c_str(), 0), 0);
  EXPECT_EQ(open_as_reader(wide(at("closed"))), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FileApi, ShortReadIsReportedAsShort) {
  write_file(at("ten"), "0123456789");
  HANDLE h = open_as_reader(wide(at("ten")));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[100];
  DWORD got = 99;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, NULL));
  EXPECT_EQ(got, 10u);
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, NULL));
  EXPECT_EQ(got, 0u);
  CloseHandle(h);
}

// Only a handle that CreateFileW made names a descriptor: any other value is
// an invalid handle to every operation, and a descriptor that merely has its
// number is neither read nor closed.
TEST(FileApiHandles, ValuesTheLayerDidNotMakeAreInvalidHandles) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "unread", 6), 6);
  HANDLE bare = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fds[0]));
  HANDLE values[] = {bare, INVALID_HANDLE_VALUE, NULL,
                     reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0) >> 1)};
  for (HANDLE h : values) {
    EXPECT_EQ(GetFileType(h), FILE_TYPE_UNKNOWN) << h;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
    FILE_ATTRIBUTE_TAG_INFO info = {};
    EXPECT_FALSE(GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) << h;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
    char buf[16];
    DWORD got = 7;
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &got, NULL)) << h;
    EXPECT_EQ(got, 0u) << h;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
    EXPECT_FALSE(CloseHandle(h)) << h;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
  }
  char buf[16];
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 6);  // still open, nothing taken
  close(fds[0]);
  close(fds[1]);
}

TEST_F(FileApi, AClosedHandleIsNeitherReadNorClosedAgain) {
  write_file(at("plain"), "x");
  HANDLE h = open_as_reader(wide(at("plain")));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
  char buf[4];
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &got, NULL));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(FileApiRead, OnlyWhatTheReaderAsksForIsAccepted) {
  FILE_ATTRIBUTE_TAG_INFO info;
  EXPECT_FALSE(GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(intptr_t{0}),
                                            static_cast<FILE_INFO_BY_HANDLE_CLASS>(0), &info,
                                            sizeof info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileW(u"/etc/hostname", 0x40000000u /* GENERIC_WRITE */,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                        OPEN_EXISTING, 0, NULL),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
