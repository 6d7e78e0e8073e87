// Libraries loaded at first use, and the start-up stamps.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/late_library.hpp"
#include "base/stamps.hpp"
#include "update_support.hpp"

namespace tarvix::base {
namespace {

TEST(LateLibrary, BindsFunctionsWithTheirOwnSignature) {
  auto libc = LateLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().message();
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(libc->bind(length, "strlen"));
  EXPECT_EQ(length("Tarvix"), 6u);
}

TEST(LateLibrary, WhatIsMissingIsAnErrorThatNamesIt) {
  auto none = LateLibrary::open("libtarvix-none.so.0");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("could not load libtarvix-none.so.0: "))
      << none.error().message();

  auto libc = LateLibrary::open("libc.so.6");
  ASSERT_TRUE(libc);
  void (*missing)() = nullptr;
  auto bound = libc->bind(missing, "tarvix_no_such_function");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "libc.so.6 has no function tarvix_no_such_function");
  EXPECT_EQ(missing, nullptr);
}

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The benchmark subtracts the time it read before starting the program, so a
// stamp must be a name and a time on the same clock, one per line.
TEST(Stamps, AppendANameAndTheMonotonicTimePerLine) {
  test::TempDir dir;
  const auto file = dir.path() / "stamps";
  ASSERT_EQ(::setenv(k_stamps_variable, file.c_str(), 1), 0);
  const long long before = monotonic_ns();
  stamp("main");
  stamp("load_started");
  const long long after = monotonic_ns();
  ::unsetenv(k_stamps_variable);
  ASSERT_TRUE(stamps_on());

  std::ifstream in(file);
  std::string name;
  long long first = 0, second = 0;
  ASSERT_TRUE(in >> name >> first);
  EXPECT_EQ(name, "main");
  ASSERT_TRUE(in >> name >> second);
  EXPECT_EQ(name, "load_started");
  EXPECT_LE(before, first);
  EXPECT_LE(first, second);
  EXPECT_LE(second, after);
  EXPECT_FALSE(in >> name);
}

}  // namespace
}  // namespace tarvix::base
