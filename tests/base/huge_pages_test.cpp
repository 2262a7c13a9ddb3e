// The environment dcraw's decode is started with: glibc's malloc huge-page tunable added
// to whatever the user set, never replacing a choice of theirs.
#include "base/huge_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaweld {
namespace {

TEST(MallocHugePages, TunableJoinsTheUsersEnvironment) {
  struct Case {
    std::vector<std::string> env;
    bool known;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"PATH=/bin", "HOME=/root"},
       true,
       {"PATH=/bin", "HOME=/root", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}},
      {{"GLIBC_TUNABLES=glibc.malloc.arena_max=2", "A=1"},
       true,
       {"GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1", "A=1"}},
      {{"GLIBC_TUNABLES="}, true, {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}},
      // The user's own choice stands, off included.
      {{"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"}, true, {"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"}},
      // A variable that merely starts like it is another variable.
      {{"GLIBC_TUNABLES_X=1"}, true, {"GLIBC_TUNABLES_X=1", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}},
      {{}, true, {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}},
      // A C library without the tunable gets the environment unchanged.
      {{"PATH=/bin", "GLIBC_TUNABLES=glibc.malloc.arena_max=2"},
       false,
       {"PATH=/bin", "GLIBC_TUNABLES=glibc.malloc.arena_max=2"}},
  };
  for (const Case& c : cases) {
    std::vector<char*> env;
    for (const std::string& e : c.env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    EXPECT_EQ(environment_with_malloc_huge_pages(env.data(), c.known), c.expected)
        << (c.env.empty() ? std::string("(empty)") : c.env[0]);
  }
  EXPECT_TRUE(environment_with_malloc_huge_pages(nullptr, true) ==
              std::vector<std::string>{"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"});
}

// Work blocks start on a huge-page boundary, so every one of their 2 MiB pages can be one.
TEST(MallocHugePages, BuffersStartOnAHugePageBoundary) {
  for (std::size_t bytes : {std::size_t{1}, std::size_t{30016960}}) {
    const HugePageBuffer b(bytes);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % HUGE_PAGE_BYTES, 0u);
    EXPECT_EQ(b.size(), bytes);
    static_cast<unsigned char*>(b.data())[bytes - 1] = 1;  // writable to its last byte
  }
}

}  // namespace
}  // namespace lumaweld
