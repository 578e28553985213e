// Counts the threads each test case starts, so that a file on its program's list of files whose
// cases start none (<layer>_tests_one_thread in tests/CMakeLists.txt) fails the run once a case of
// it starts one: the ThreadSanitizer build leaves those files out, and a case that came to run code
// on two threads would then be missing from the one build that looks for its data races. Linked
// into the test programs of the builds without a sanitizer, whose runtimes bring their own
// pthread_create. Threads of the programs a test starts are not counted here.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {
// The program's list, "name_test.cpp;other_test.cpp", written by the build.
extern const char* const kOneThreadFiles;
}  // namespace quorvane::testing

namespace {

std::atomic<long> threadsStarted{0};

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

bool onOneThreadList(const char* file) {
  const std::string name = std::filesystem::path(file).filename().string();
  const std::string_view list = quorvane::testing::kOneThreadFiles;
  for (size_t at = 0; at <= list.size();) {
    const size_t end = std::min(list.find(';', at), list.size());
    if (list.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

class OneThreadCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { before_ = threadsStarted.load(); }

  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (threadsStarted.load() == before_ || !onOneThreadList(test.file())) return;
    offenders_.push_back(std::string(test.test_suite_name()) + "." + test.name() + " (" + test.file() + ")");
  }

  // A listener cannot fail a case that has ended: the program's exit status carries it.
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    for (const std::string& test : offenders_) {
      std::fprintf(stderr,
                   "%s starts a thread, but its file is on its program's list of files that start none "
                   "(tests/CMakeLists.txt): the ThreadSanitizer build would leave it out\n",
                   test.c_str());
    }
    if (!offenders_.empty()) std::exit(1);
  }

  long before_ = 0;
  std::vector<std::string> offenders_;
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new OneThreadCheck);
  return true;
}();

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  static const auto next = reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
  threadsStarted.fetch_add(1);
  return next(thread, attr, start, arg);
}
