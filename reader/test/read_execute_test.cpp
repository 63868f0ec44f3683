// The worker half on a scripted file: classification, the read loop around
// each buffer boundary, the size limit, read and allocation failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "fake_file_api.h"
#include "read_execute.h"
#include "read_limits.h"

namespace {

const char16_t PATH[] = u"C:\\data\\file.bin";

// Keeps the job next to the file it was read from, so a test can check both after the run: what
// the worker reported, and how it used the handle.
struct outcome {
  read_job job;
  fake_file file;
};

// Runs the worker on a fresh job over `file`, as the host would.
void run(outcome* out) {
  // A fresh job drops whatever an earlier run left, so a null message, code or data afterwards is
  // the worker's own result. The fake gets the address of out->file, which must stay alive until
  // fake_use(nullptr) detaches it.
  out->job = read_job{};
  out->job.path = const_cast<char16_t*>(PATH);
  fake_use(&out->file);
  read_execute(&out->job);
  fake_use(nullptr);
}

// The block belongs to the caller once the worker returns, on failure too. free accepts null, so
// this also suits runs that left no buffer.
void release(outcome* out) { free(out->job.data); }

// The length is compared first, so the loop never indexes past what the job reports. For size 0
// the data pointer is not touched and may be null.
bool content_matches(const read_job& job, uint64_t size) {
  if (job.length != size) return false;
  for (uint64_t i = 0; i < size; i++) {
    if (job.data[i] != fake_byte(i)) return false;
  }
  return true;
}

TEST(ReadExecute, OpensForReadingWithFullSharingWithoutFollowingTheFinalLink) {
  // Sequential scan, open reparse point, and anonymous impersonation for a
  // pipe's server.
  outcome out;
  run(&out);
  EXPECT_EQ(out.file.opened_path, PATH);
  EXPECT_EQ(out.file.access, GENERIC_READ);
  EXPECT_EQ(out.file.share, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  EXPECT_EQ(out.file.disposition, OPEN_EXISTING);
  // Windows ignores the impersonation level unless SECURITY_SQOS_PRESENT is set, so the two belong
  // together. Equality on the whole mask also rejects any extra flag.
  EXPECT_EQ(out.file.flags, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT |
                                SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS);
  release(&out);
}

TEST(ReadExecute, OpenFailuresCarryEnoentOnlyForWhatIsNotThere) {
  struct { DWORD error; const char* code; } cases[] = {
      {ERROR_FILE_NOT_FOUND, "ENOENT"},
      {ERROR_PATH_NOT_FOUND, "ENOENT"},
      {ERROR_ACCESS_DENIED, nullptr},
      {ERROR_SHARING_VIOLATION, nullptr},
      {ERROR_INVALID_NAME, nullptr},
  };
  for (const auto& c : cases) {
    outcome out;
    out.file.open_error = c.error;
    run(&out);
    EXPECT_STREQ(out.job.message, "VOSKEL_FILE_OPEN_FAILED") << c.error;
    // EXPECT_STREQ takes null and matches it only with null, so the last three rows demand that no
    // code is set.
    EXPECT_STREQ(out.job.code, c.code) << c.error;
    // A failed open yields no handle, so there is nothing to close.
    EXPECT_EQ(out.file.closes, 0);
    EXPECT_EQ(out.job.data, nullptr);
  }
}

TEST(ReadExecute, RefusesAnythingButAPlainDiskFileWithoutReadingIt) {
  // The first three rows have harmless attributes, so the type alone must refuse them. The fourth
  // is a disk file whose attribute query fails. The rest refuse by attribute bit, also when other
  // bits are set beside it.
  struct { DWORD type; bool attributes_fail; DWORD attributes; } cases[] = {
      {FILE_TYPE_CHAR, false, FILE_ATTRIBUTE_NORMAL},
      {FILE_TYPE_PIPE, false, FILE_ATTRIBUTE_NORMAL},
      {FILE_TYPE_UNKNOWN, false, FILE_ATTRIBUTE_NORMAL},
      {FILE_TYPE_DISK, true, FILE_ATTRIBUTE_NORMAL},
      {FILE_TYPE_DISK, false, FILE_ATTRIBUTE_DIRECTORY},
      {FILE_TYPE_DISK, false, FILE_ATTRIBUTE_REPARSE_POINT},
      {FILE_TYPE_DISK, false, FILE_ATTRIBUTE_REPARSE_POINT | 0x1},
      {FILE_TYPE_DISK, false, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
  };
  for (const auto& c : cases) {
    outcome out;
    out.file.type = c.type;
    out.file.attributes_fail = c.attributes_fail;
    out.file.attributes = c.attributes;
    out.file.size = 10;
    run(&out);
    EXPECT_STREQ(out.job.message, "VOSKEL_FILE_UNSAFE") << c.type << " " << c.attributes;
    EXPECT_EQ(out.job.code, nullptr);
    EXPECT_EQ(out.file.reads, 0);
    // Classification works on an open handle, so a refusal still has to close it, exactly once.
    EXPECT_EQ(out.file.closes, 1);
    EXPECT_EQ(out.job.data, nullptr);
  }
}

TEST(ReadExecute, OtherAttributesDoNotRefuseAFile) {
  // Read-only, hidden, system, archive, sparse, compressed, offline,
  // encrypted and the rest: each attribute bit but the two that refuse, one
  // at a time and all together.
  const DWORD refusing = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  std::vector<DWORD> harmless;
  for (int bit = 0; bit < 32; bit++) {
    if (((DWORD{1} << bit) & refusing) == 0) harmless.push_back(DWORD{1} << bit);
  }
  harmless.push_back(~refusing);
  for (DWORD attributes : harmless) {
    outcome out;
    out.file.attributes = attributes;
    out.file.size = 3;
    run(&out);
    EXPECT_EQ(out.job.message, nullptr) << attributes;
    EXPECT_TRUE(content_matches(out.job, 3));
    release(&out);
  }
}

TEST(ReadExecute, ReadsWholeContentAroundEachBufferBoundary) {
  // The buffer starts at 65536 bytes and doubles, so 65536, 131072 and 262144 fill it exactly, and
  // the end shows only on a further read. Their neighbours end one byte before or after a
  // boundary.
  const uint64_t sizes[] = {0,      1,      65535,  65536,  65537,  131071, 131072,
                            131073, 262144, 1048577, 3 * 1048576 + 5};
  for (uint64_t size : sizes) {
    outcome out;
    out.file.size = size;
    run(&out);
    EXPECT_EQ(out.job.message, nullptr) << size;
    EXPECT_TRUE(content_matches(out.job, size)) << size;
    EXPECT_EQ(out.file.closes, 1) << size;
    release(&out);
  }
}

TEST(ReadExecute, ShortReadsAreNotTheEnd) {
  // Caps what one read delivers. With 65535 the first read leaves a single byte free in the first
  // buffer, and 300001 bytes take at least five reads.
  for (uint32_t chunk : {1u, 100u, 65535u}) {
    outcome out;
    out.file.size = 300001;
    out.file.chunk = chunk;
    run(&out);
    EXPECT_EQ(out.job.message, nullptr) << chunk;
    EXPECT_TRUE(content_matches(out.job, 300001)) << chunk;
    release(&out);
  }
}

TEST(ReadExecute, BufferDoublesFrom64KiBTo512MiBAtMost) {
  outcome out;
  out.file.size = MAX_FILE_BYTES;
  out.file.fill = false;
  fake_fail_allocation(0);
  run(&out);
  EXPECT_EQ(out.job.message, nullptr);
  EXPECT_EQ(out.job.length, MAX_FILE_BYTES);
  // 64 KiB doubled 13 times is 512 MiB: the requests run from 0x20000 (128 KiB) to 0x20000 << 12.
  // Looking for a byte past the limit must not cause a fourteenth. ASSERT stops the test before
  // the loop asks for sizes that were not recorded.
  ASSERT_EQ(fake_realloc_count(), 13u);
  for (size_t i = 0; i < 13; i++) EXPECT_EQ(fake_realloc_size(i), size_t{0x20000} << i);
  release(&out);
}

TEST(ReadExecute, SizeLimitTellsAnExactFitFromOneByteMore) {
  // The low 32 bits of 1 << 40 are all zero, so a size cut to 32 bits would pass for an empty
  // file.
  struct { uint64_t size; const char* message; } cases[] = {
      {MAX_FILE_BYTES - 1, nullptr},
      {MAX_FILE_BYTES, nullptr},
      {MAX_FILE_BYTES + 1, "VOSKEL_FILE_TOO_LARGE"},
      {uint64_t{1} << 40, "VOSKEL_FILE_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    outcome out;
    out.file.size = c.size;
    out.file.fill = false;
    run(&out);
    EXPECT_STREQ(out.job.message, c.message) << c.size;
    // Never more than the limit and the probe byte is read.
    EXPECT_LE(out.file.position, MAX_FILE_BYTES + 1) << c.size;
    EXPECT_EQ(out.file.closes, 1);
    release(&out);
  }
}

TEST(ReadExecute, ReadFailureAnywhereRejectsWithTheHandleClosed) {
  // Fails before any byte, inside the first buffer, just as it is full, after growth, and at the
  // limit.
  const uint64_t offsets[] = {0, 100, 65536, 200000, MAX_FILE_BYTES};
  for (uint64_t at : offsets) {
    outcome out;
    out.file.size = MAX_FILE_BYTES + 1;
    out.file.fail_at = at;
    out.file.fill = false;
    run(&out);
    // At the limit it is the probe that fails, having received nothing.
    EXPECT_STREQ(out.job.message, "VOSKEL_FILE_READ_FAILED") << at;
    // Bytes received before the failure stay counted, so a nonzero length does not mean success;
    // only a null message does.
    EXPECT_EQ(out.job.length, at);
    EXPECT_EQ(out.file.closes, 1);
    release(&out);
  }
}

TEST(ReadExecute, FirstBufferAllocationFailing) {
  outcome out;
  out.file.size = 10;
  fake_fail_allocation(1);
  run(&out);
  // Disarms the failure so that it cannot reach a later test.
  fake_fail_allocation(0);
  EXPECT_STREQ(out.job.message, "VOSKEL_FILE_OUT_OF_MEMORY");
  EXPECT_EQ(out.job.data, nullptr);
  // The buffer is allocated before the first read.
  EXPECT_EQ(out.file.reads, 0);
  EXPECT_EQ(out.file.closes, 1);
}

TEST(ReadExecute, GrowthFailingKeepsTheOldBlockForTheCompletion) {
  // Allocation 1 is the first buffer, so growth number n is allocation n + 1.
  for (int nth : {2, 3, 6}) {  // the first, second and fifth growth
    outcome out;
    out.file.size = 5 * 1048576;
    fake_fail_allocation(nth);
    run(&out);
    fake_fail_allocation(0);
    EXPECT_STREQ(out.job.message, "VOSKEL_FILE_OUT_OF_MEMORY") << nth;
    ASSERT_NE(out.job.data, nullptr);
    // Growth is tried only when the block is full, so the old block holds exactly its capacity: 64
    // KiB for 2, 128 KiB for 3, 1 MiB for 6. A failed realloc leaves that block valid, and the job
    // must still point to it.
    EXPECT_TRUE(content_matches(out.job, INITIAL_CAPACITY << (nth - 2))) << nth;
    EXPECT_EQ(out.file.closes, 1);
    release(&out);  // under a sanitizer, a lost or twice-freed block shows here
  }
}

}  // namespace
