// The JavaScript-thread half against a fake host: registration, the intake
// and the completion under failing Node-API calls and a failing, counting
// heap, and whole calls through the real file layer. After every call, no
// block of the call may stay allocated and the host must have seen only
// values it made itself.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "counting_heap.h"
#include "fake_napi.h"
#include "read_request.h"

extern "C" int32_t node_api_module_get_api_version_v1(void);
extern "C" napi_value napi_register_module_v1(napi_env env, napi_value exports);

namespace {

const std::u16string PATH = u"/no/such/dir/file.bin";

// One read() call as JavaScript makes it, with the heap counting and failing
// its nth allocation.
napi_value call_read(fake_host* host, int fail_allocation) {
  heap_arm(fail_allocation);
  napi_value promise = read_entry(fake_env(host), nullptr);
  heap_disarm();
  return promise;
}

// What the host does with a queued work: the worker callback on a pool
// thread (here, this one), then the completion with the given status.
void run_work(fake_host* host, fake_work* work, bool execute, napi_status status) {
  if (execute) work->execute(fake_env(host), work->data);
  work->complete(fake_env(host), status, work->data);
}

fake_work* only_queued(const fake_host& host) {
  fake_work* found = nullptr;
  int queued = 0;
  for (const auto& w : host.works) {
    if (w->queued) {
      found = w.get();
      queued++;
    }
  }
  return queued == 1 ? found : nullptr;
}

std::string misuses(const fake_host& host) {
  std::string all;
  for (const auto& m : host.misuses) all += m + "; ";
  return all;
}

// A refused call: nothing returned, one error thrown (when the throw itself
// worked), nothing queued, every work made deleted, every promise made
// settled once (unless the host fails every call from the failure on, the
// settling too), nothing left allocated.
void expect_refused(const fake_host& host, napi_value returned, const char* message,
                    const std::string& where) {
  EXPECT_EQ(returned, nullptr) << where;
  if (message != nullptr) {
    ASSERT_EQ(host.thrown.size(), 1u) << where;
    EXPECT_EQ(host.thrown[0], message) << where;
  }
  EXPECT_EQ(fake_queued(host), 0) << where;
  // A work that was made but not queued is deleted, whatever that returns.
  EXPECT_EQ(std::count(host.call_names.begin(), host.call_names.end(), "delete_async_work"),
            static_cast<long>(host.works.size())) << where;
  for (const auto& d : host.deferreds) {
    EXPECT_EQ(d->settlements, host.fail_later_too ? 0 : 1) << where;
  }
  EXPECT_EQ(heap_live_blocks(), 0u) << where;
  EXPECT_TRUE(host.misuses.empty()) << where << ": " << misuses(host);
}

TEST(Registration, PutsReadOnTheExportsAndAsksForVersion8) {
  EXPECT_EQ(node_api_module_get_api_version_v1(), 8);
  fake_host host;
  fake_value* exports = fake_make(&host, FAKE_OBJECT);
  napi_value result = napi_register_module_v1(fake_env(&host),
                                              reinterpret_cast<napi_value>(exports));
  EXPECT_EQ(result, reinterpret_cast<napi_value>(exports));
  EXPECT_EQ(exports->property, "read");
  ASSERT_NE(exports->property_value, nullptr);
  EXPECT_EQ(exports->property_value->kind, FAKE_FUNCTION);
  EXPECT_EQ(exports->property_value->text, "read");
  EXPECT_EQ(exports->property_value->callback, &read_entry);

  for (int failing : {1, 2}) {
    fake_host failed;
    failed.fail_call = failing;
    fake_value* object = fake_make(&failed, FAKE_OBJECT);
    EXPECT_EQ(napi_register_module_v1(fake_env(&failed), reinterpret_cast<napi_value>(object)),
              nullptr) << failing;
    EXPECT_TRUE(failed.misuses.empty()) << misuses(failed);
  }
}

TEST(Intake, RefusesAnythingButOneNonEmptyStringWithoutNul) {
  struct argument { fake_kind kind; std::u16string text; };
  struct { const char* name; std::vector<argument> args; } cases[] = {
      {"no argument", {}},
      {"two strings", {{FAKE_STRING, u"/a"}, {FAKE_STRING, u"/b"}}},
      {"a number", {{FAKE_NUMBER, u""}}},
      {"undefined", {{FAKE_UNDEFINED, u""}}},
      {"null", {{FAKE_NULL, u""}}},
      {"an object", {{FAKE_OBJECT, u""}}},
      {"empty", {{FAKE_STRING, u""}}},
      {"leading NUL", {{FAKE_STRING, std::u16string(u"\0/a", 3)}}},
      {"inner NUL", {{FAKE_STRING, std::u16string(u"/a\0b", 4)}}},
      {"trailing NUL", {{FAKE_STRING, std::u16string(u"/a\0", 3)}}},
      {"only NUL", {{FAKE_STRING, std::u16string(1, u'\0')}}},
  };
  for (const auto& c : cases) {
    fake_host host;
    for (const auto& a : c.args) {
      fake_value* v = fake_make(&host, a.kind);
      v->text16 = a.text;
      host.args.push_back(v);
    }
    expect_refused(host, call_read(&host, 0), VOSKEL_FILE_INVALID_REQUEST, c.name);
  }
}

TEST(Intake, AcceptedCallQueuesOneNamedWorkCarryingThePath) {
  fake_host host;
  host.args.push_back(fake_string(&host, u"C:\\d\\\xD800x"));  // passed on as it stands
  napi_value promise = call_read(&host, 0);
  fake_work* work = only_queued(host);
  ASSERT_NE(work, nullptr);
  ASSERT_NE(promise, nullptr);
  EXPECT_EQ(reinterpret_cast<fake_value*>(promise)->kind, FAKE_PROMISE);
  EXPECT_EQ(work->name->text, "voskel-read");
  EXPECT_TRUE(host.thrown.empty());
  read_request* req = static_cast<read_request*>(work->data);
  EXPECT_EQ(std::u16string(req->job.path), u"C:\\d\\\xD800x");
  EXPECT_EQ(reinterpret_cast<fake_work*>(req->work), work);
  EXPECT_EQ(fake_deferred_of(req->deferred)->settlements, 0);
  run_work(&host, work, false, napi_cancelled);
  EXPECT_EQ(heap_live_blocks(), 0u);
  EXPECT_TRUE(host.misuses.empty()) << misuses(host);
}

TEST(Intake, EachFailingAllocationThrowsItsCodeAndFreesWhatWasAllocated) {
  int n = 1;
  for (;; n++) {
    fake_host host;
    host.args.push_back(fake_string(&host, PATH));
    napi_value promise = call_read(&host, n);
    if (heap_allocations() < n) {  // nothing failed: the call went through
      ASSERT_NE(promise, nullptr);
      fake_work* work = only_queued(host);
      ASSERT_NE(work, nullptr);
      run_work(&host, work, false, napi_cancelled);
      EXPECT_EQ(heap_live_blocks(), 0u);
      break;
    }
    // Only the record's own allocation is out of memory; the path's is an
    // invalid request.
    expect_refused(host, promise,
                   n == 1 ? VOSKEL_FILE_OUT_OF_MEMORY : VOSKEL_FILE_INVALID_REQUEST,
                   "allocation " + std::to_string(n));
  }
  EXPECT_EQ(n, 3);  // the record and the path
}

TEST(Intake, EachFailingNodeApiCallThrowsInvalidRequestAndFreesEverything) {
  const std::vector<std::string> accepted = {
      "get_cb_info",    "get_value_string_utf16", "get_value_string_utf16", "create_promise",
      "create_string_utf8", "create_async_work",  "queue_async_work"};
  for (bool later_too : {false, true}) {
    int n = 1;
    for (;; n++) {
      fake_host host;
      host.args.push_back(fake_string(&host, PATH));
      host.fail_call = n;
      host.fail_later_too = later_too;
      napi_value promise = call_read(&host, 0);
      std::string where = "call " + std::to_string(n) + (later_too ? " and later" : "");
      if (!host.failed_any) {
        EXPECT_EQ(host.call_names, accepted);
        ASSERT_NE(promise, nullptr);
        fake_work* work = only_queued(host);
        ASSERT_NE(work, nullptr);
        run_work(&host, work, false, napi_cancelled);
        break;
      }
      // When the host is going away the throw fails too; that status is not
      // looked at, and nothing else changes.
      expect_refused(host, promise, later_too ? nullptr : VOSKEL_FILE_INVALID_REQUEST, where);
      if (later_too) EXPECT_TRUE(host.thrown.empty()) << where;
    }
    EXPECT_EQ(n, 8) << later_too;
  }
}

struct record_case {
  const char* name;
  const char* message;
  const char* code;
  const char* content;  // NULL: no buffer was allocated
  size_t length;
};

const record_case RECORDS[] = {
    {"content", nullptr, nullptr, "abc\0def", 7},
    {"empty file", nullptr, nullptr, "", 0},
    {"missing", VOSKEL_FILE_OPEN_FAILED, READ_CODE_ENOENT, nullptr, 0},
    {"denied", VOSKEL_FILE_OPEN_FAILED, nullptr, nullptr, 0},
    {"unsafe", VOSKEL_FILE_UNSAFE, nullptr, nullptr, 0},
    {"first buffer", VOSKEL_FILE_OUT_OF_MEMORY, nullptr, nullptr, 0},
    {"growth", VOSKEL_FILE_OUT_OF_MEMORY, nullptr, "partial", 7},
    {"read error", VOSKEL_FILE_READ_FAILED, nullptr, "part", 4},
    {"too large", VOSKEL_FILE_TOO_LARGE, nullptr, "xxxxxxxx", 8},
};

// A record as the worker leaves it, in a fake host that made its promise and
// work. The content buffer is larger than its content, as the reader's is.
// The heap must be armed, so that the record's blocks are counted.
read_request* make_record(fake_host* host, const record_case& c) {
  read_request* req = static_cast<read_request*>(calloc(1, sizeof(read_request)));
  req->job.path = static_cast<char16_t*>(calloc(PATH.size() + 1, sizeof(char16_t)));
  memcpy(req->job.path, PATH.data(), PATH.size() * sizeof(char16_t));
  if (c.content != nullptr) {
    req->job.data = static_cast<unsigned char*>(malloc(c.length + 16));
    memcpy(req->job.data, c.content, c.length);
    memset(req->job.data + c.length, 'Z', 16);
    req->job.length = c.length;
  }
  req->job.message = c.message;
  req->job.code = c.code;
  napi_value promise;
  napi_value name;
  napi_create_promise(fake_env(host), &req->deferred, &promise);
  napi_create_string_utf8(fake_env(host), "voskel-read", NAPI_AUTO_LENGTH, &name);
  napi_create_async_work(fake_env(host), nullptr, name, [](napi_env, void*) {}, read_complete, req,
                         &req->work);
  host->calls = 0;
  host->call_names.clear();
  return req;
}

TEST(Completion, SettlesOnceAndFreesEverythingForEveryStatusAndRecord) {
  for (napi_status status : {napi_ok, napi_cancelled, napi_generic_failure}) {
    for (const auto& c : RECORDS) {
      std::string where = std::string(c.name) + " status " + std::to_string(status);
      fake_host host;
      heap_arm(0);
      read_request* req = make_record(&host, c);
      fake_deferred* deferred = fake_deferred_of(req->deferred);
      fake_work* work = reinterpret_cast<fake_work*>(req->work);
      read_complete(fake_env(&host), status, req);
      heap_disarm();

      EXPECT_EQ(heap_live_blocks(), 0u) << where;
      EXPECT_EQ(work->deletions, 1) << where;
      EXPECT_TRUE(host.misuses.empty()) << where << ": " << misuses(host);
      ASSERT_EQ(deferred->settlements, 1) << where;
      ASSERT_NE(deferred->value, nullptr) << where;
      const char* expected = c.message;
      if (status != napi_ok && expected == nullptr) expected = VOSKEL_FILE_READ_FAILED;
      if (expected == nullptr) {
        EXPECT_TRUE(deferred->resolved) << where;
        ASSERT_EQ(deferred->value->kind, FAKE_BUFFER) << where;
        EXPECT_EQ(deferred->value->text, std::string(c.content, c.length)) << where;
      } else {
        EXPECT_FALSE(deferred->resolved) << where;
        ASSERT_EQ(deferred->value->kind, FAKE_ERROR) << where;
        EXPECT_EQ(deferred->value->message->text, expected) << where;
        if (c.code == nullptr) {
          EXPECT_EQ(deferred->value->code, nullptr) << where;
        } else {
          ASSERT_NE(deferred->value->code, nullptr) << where;
          EXPECT_EQ(deferred->value->code->text, c.code) << where;
        }
      }
    }
  }
}

TEST(Completion, EachFailingNodeApiCallStillFreesAndPassesOnOnlyWhatWasMade) {
  for (const auto& c : RECORDS) {
    for (int variant = 0; variant < 4; variant++) {
      bool later_too = variant & 1;
      bool copy_throws = variant & 2;
      for (int n = 1;; n++) {
        std::string where = std::string(c.name) + " call " + std::to_string(n) +
                            (later_too ? " and later" : "") +
                            (copy_throws ? ", a failed copy throws" : "");
        fake_host host;
        heap_arm(0);
        read_request* req = make_record(&host, c);
        fake_deferred* deferred = fake_deferred_of(req->deferred);
        host.fail_call = n;
        host.fail_later_too = later_too;
        host.failed_copy_throws = copy_throws;
        read_complete(fake_env(&host), napi_ok, req);
        heap_disarm();

        EXPECT_EQ(heap_live_blocks(), 0u) << where;
        EXPECT_EQ(std::count(host.call_names.begin(), host.call_names.end(), "delete_async_work"),
                  1) << where;
        EXPECT_EQ(host.call_names.back(), "delete_async_work") << where;
        EXPECT_TRUE(host.misuses.empty()) << where << ": " << misuses(host);
        EXPECT_LE(deferred->settlements, 1) << where;
        // Nothing is left for the host to raise as uncaught, unless the
        // host itself failed the calls that clear it.
        if (!later_too) EXPECT_FALSE(host.exception_pending) << where;
        if (!host.failed_any) break;
        if (host.call_names[n - 1] == "create_buffer_copy" && !later_too) {
          // The content could not become a Buffer: that is the rejection.
          ASSERT_EQ(deferred->settlements, 1) << where;
          EXPECT_FALSE(deferred->resolved) << where;
          ASSERT_EQ(deferred->value->kind, FAKE_ERROR) << where;
          EXPECT_EQ(deferred->value->message->text, VOSKEL_FILE_OUT_OF_MEMORY) << where;
        }
      }
    }
  }
}

// Whole calls through the real file layer: intake, the worker, completion,
// with each allocation of the call failing in turn.
class WholeCall : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/voskel-addon-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string write_file(const char* name, size_t size) {
    std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    for (size_t i = 0; i < size; i++) fputc(static_cast<int>((i * 131) >> 3 & 0xFF), f);
    fclose(f);
    return path;
  }
  std::string dir_;
};

TEST_F(WholeCall, FailingEachAllocationInTurnRejectsOrThrowsAndFreesEverything) {
  struct { const char* name; size_t size; int reader_allocations; const char* message;
           const char* code; } cases[] = {
      {"empty", 0, 1, nullptr, nullptr},
      {"small", 100, 1, nullptr, nullptr},
      {"grows twice", 131073, 3, nullptr, nullptr},
      {"missing", 0, 0, VOSKEL_FILE_OPEN_FAILED, READ_CODE_ENOENT},
      {"directory", 0, 0, VOSKEL_FILE_OPEN_FAILED, nullptr},
      {"link", 0, 0, VOSKEL_FILE_UNSAFE, nullptr},
  };
  std::string target = write_file("target", 10);
  mkdir((dir_ + "/directory").c_str(), 0700);
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
  for (const auto& c : cases) {
    std::string path = dir_ + "/" + c.name;
    std::string content;
    if (c.message == nullptr) {
      write_file(c.name, c.size);
      for (size_t i = 0; i < c.size; i++) content += static_cast<char>((i * 131) >> 3 & 0xFF);
    }
    int n = 1;
    for (;; n++) {
      std::string where = std::string(c.name) + " allocation " + std::to_string(n);
      fake_host host;
      host.args.push_back(fake_string(&host, std::u16string(path.begin(), path.end())));
      heap_arm(n);
      napi_value promise = read_entry(fake_env(&host), nullptr);
      fake_work* work = only_queued(host);
      if (work != nullptr) run_work(&host, work, true, napi_ok);
      heap_disarm();
      EXPECT_EQ(heap_live_blocks(), 0u) << where;
      EXPECT_TRUE(host.misuses.empty()) << where << ": " << misuses(host);
      bool failed = heap_allocations() >= n;
      if (n <= 2) {
        expect_refused(host, promise,
                       n == 1 ? VOSKEL_FILE_OUT_OF_MEMORY : VOSKEL_FILE_INVALID_REQUEST, where);
        continue;
      }
      ASSERT_NE(work, nullptr) << where;
      EXPECT_EQ(work->deletions, 1) << where;
      fake_deferred* deferred = host.deferreds.empty() ? nullptr : host.deferreds[0].get();
      ASSERT_NE(deferred, nullptr) << where;
      ASSERT_EQ(deferred->settlements, 1) << where;
      if (failed) {
        // The first buffer or a growth.
        EXPECT_FALSE(deferred->resolved) << where;
        EXPECT_EQ(deferred->value->message->text, VOSKEL_FILE_OUT_OF_MEMORY) << where;
        continue;
      }
      if (c.message == nullptr) {
        ASSERT_TRUE(deferred->resolved) << where;
        EXPECT_TRUE(deferred->value->text == content) << where;
      } else {
        ASSERT_FALSE(deferred->resolved) << where;
        EXPECT_EQ(deferred->value->message->text, c.message) << where;
        EXPECT_EQ(deferred->value->code != nullptr, c.code != nullptr) << where;
      }
      break;
    }
    EXPECT_EQ(n, 3 + c.reader_allocations) << c.name;
  }
}

}  // namespace
