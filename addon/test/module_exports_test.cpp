// The module file as the host sees it: its two entry points, and the
// Node-API version it asks for.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdint.h>

namespace {

TEST(ModuleFile, ReportsNodeApiVersion8AndRegisters) {
  // Lazy binding: the Node-API functions are the host's and are not called.
  void* module = dlopen(VOSKEL_MODULE_PATH, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using version_fn = int32_t (*)(void);
  version_fn version =
      reinterpret_cast<version_fn>(dlsym(module, "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 8);
  EXPECT_NE(dlsym(module, "napi_register_module_v1"), nullptr);
  // Nothing else of ours is visible.
  for (const char* hidden : {"read_entry", "read_complete", "read_execute", "CreateFileW",
                             "ReadFile", "GetLastError"}) {
    EXPECT_EQ(dlsym(module, hidden), nullptr) << hidden;
  }
  dlclose(module);
}

}  // namespace
