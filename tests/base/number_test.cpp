// Whole decimal numbers as every module reads them (query values, CSV
// fields, FEN counters, engine output, route segments), the name an error
// text gives a floating-point value, and steps run side by side.
#include "base/number.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

#include "base/side_by_side.h"

namespace base {
namespace {

TEST(Decimal, OnlySignAndDigitsWithinRangeRead) {
  // One text with the value expected from each of four types; an empty optional means that type
  // refuses the text.
  struct Case {
    std::string text;
    std::optional<uint16_t> u16;
    std::optional<int16_t> i16;
    std::optional<uint32_t> u32;
    std::optional<int32_t> i32;
  };
  const std::nullopt_t no = std::nullopt;
  // A minus sign is refused by the unsigned types even for -0, where the value itself would fit,
  // while a plus sign and leading zeros are accepted by all four. The large numbers sit on either
  // side of a type's edge: 65535 still fits uint16_t but not int16_t, and 65536 fits only the
  // 32-bit types.
  const Case cases[] = {
      {"1500", 1500, 1500, 1500, 1500},
      {"+1500", 1500, 1500, 1500, 1500},
      {"01500", 1500, 1500, 1500, 1500},
      {"007", 7, 7, 7, 7},
      {"-3", no, -3, no, -3},
      {"-0", no, 0, no, 0},
      {"-300", no, -300, no, -300},
      {" 1500", no, no, no, no},
      {"1500 ", no, no, no, no},
      {"1500.5", no, no, no, no},
      {"5.0", no, no, no, no},
      {"1e3", no, no, no, no},
      {"0x10", no, no, no, no},
      {"", no, no, no, no},
      {"+", no, no, no, no},
      {"-", no, no, no, no},
      {"+-3", no, no, no, no},
      {"++1", no, no, no, no},
      {"--1", no, no, no, no},
      {"1-", no, no, no, no},
      {"abc", no, no, no, no},
      {"65535", 65535, no, 65535, 65535},
      {"65536", no, no, 65536, 65536},
      {"70000", no, no, 70000, 70000},
      {"32767", 32767, 32767, 32767, 32767},
      {"-32768", no, -32768, no, -32768},
      {"-32769", no, no, no, -32769},
      {"4294967295", no, no, 4294967295u, no},
      {"4294967296", no, no, no, no},
      {"+2147483647", no, no, 2147483647u, INT32_MAX},
      {"2147483648", no, no, 2147483648u, no},
      {"-2147483648", no, no, no, INT32_MIN},
      {"-2147483649", no, no, no, no},
      {"99999999999999999999999", no, no, no, no},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal<uint16_t>(c.text), c.u16) << c.text;
    EXPECT_EQ(decimal<int16_t>(c.text), c.i16) << c.text;
    EXPECT_EQ(decimal<uint32_t>(c.text), c.u32) << c.text;
    EXPECT_EQ(decimal<int32_t>(c.text), c.i32) << c.text;
  }
  // The 8-bit type must read digits as a number, not as a character. The 64-bit cases take the
  // last value that fits and the first that does not, where an overflow check cannot lean on a
  // wider built-in type.
  EXPECT_EQ(decimal<uint8_t>("255"), 255);
  EXPECT_EQ(decimal<uint8_t>("256"), no);
  EXPECT_EQ(decimal<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(decimal<uint64_t>("18446744073709551616"), no);
  EXPECT_EQ(decimal<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(decimal<int64_t>("9223372036854775808"), no);
}

// The first fault read from the left decides the reason (the route segments
// word it for the user).
TEST(Decimal, TheFirstFaultFromTheLeftIsTheReason) {
  struct Case {
    const char* text;
    NumberError error;
  };
  // 12x99999999999 fails at the x, before the digits that would overflow. In 99999999999x the
  // tenth 9 already passes 4294967295, so the range is reported and the x no longer matters.
  const Case cases[] = {
      {"", NumberError::empty},
      {"+", NumberError::invalid_digit},
      {"-1", NumberError::invalid_digit},  // no sign of its own for an unsigned number
      {"7a", NumberError::invalid_digit},
      {"12x99999999999", NumberError::invalid_digit},
      {"4294967296", NumberError::out_of_range},
      {"99999999999x", NumberError::out_of_range},
  };
  for (const Case& c : cases) {
    auto n = parse_decimal<uint32_t>(c.text);
    ASSERT_FALSE(n.has_value()) << c.text;
    EXPECT_EQ(n.error(), c.error) << c.text;
  }
  // A signed type accepts the minus, but a sign without digits is an invalid digit and not an
  // empty text.
  EXPECT_EQ(parse_decimal<int32_t>("-").error(), NumberError::invalid_digit);
  EXPECT_EQ(parse_decimal<int32_t>("-2147483649").error(), NumberError::out_of_range);
}

TEST(DescribeFloat, NamesTheValueAsErrorTextsShowIt) {
  // A whole value keeps its .0, so that it cannot be taken for an integer. Comparing texts also
  // lets NaN into the table, which as a number equals nothing, itself included.
  const std::pair<double, const char*> cases[] = {
      {1.5, "floating point `1.5`"},
      {2.0, "floating point `2.0`"},
      {-0.25, "floating point `-0.25`"},
      {1e300, "floating point `1e+300`"},
      {std::nan(""), "floating point `NaN`"},
      {std::numeric_limits<double>::infinity(), "floating point `inf`"},
      {-std::numeric_limits<double>::infinity(), "floating point `-inf`"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe_float(value), text) << value;
}

TEST(SideBySide, EveryStepRunsAndTheFirstFailureInOrderIsReturned) {
  // Runs the same check with two grains; 50 steps do not divide evenly by 3, so the last steps
  // must not be lost.
  for (size_t grain : {1, 3}) {
    SCOPED_TRACE(grain);
    // Atomic because steps may overlap on several threads. One counter per step shows both a step
    // left out and a step run twice.
    std::vector<std::atomic<int>> runs(50);
    auto outcome = side_by_side(
        runs.size(),
        [&](size_t k) -> Result<void, std::string> {
          runs[k] += 1;
          // Both steps fail, and 17 must be returned even if 31 happens to finish first. The
          // counts below also require every step after 17 to have run, so a failure does not cut
          // the work short.
          if (k == 17 || k == 31) return fail("step " + std::to_string(k));
          return {};
        },
        grain);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "step 17");
    for (size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << k;
  }
  int alone = 0;
  EXPECT_TRUE((side_by_side(1, [&](size_t) -> Result<void, int> {
                 ++alone;
                 return {};
               })));
  EXPECT_EQ(alone, 1);
}

// The jobs meet at a latch that opens only once all of them have reached
// it, so jobs run one after another would each give up; a failure and a
// throw are handed over only after every job has ended.
TEST(SideBySideOnThreads, JobsRunAtOnceAndEndBeforeTheFirstFailureOrThrowIsGiven) {
  using Job = std::function<Result<void, std::string>()>;
  // Must equal the number of jobs in the list below: with fewer jobs the latch never opens and
  // each of them ends as "alone".
  constexpr size_t kJobs = 4;
  std::latch met(kJobs);
  std::atomic<int> ended = 0;
  auto meet = [&](std::string failure) -> Job {
    // The text is copied into the job because the parameter is gone by the time the job runs; the
    // latch and the counter are references and outlive the call.
    return [&, failure]() -> Result<void, std::string> {
      met.count_down();
      const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
      // Polls instead of blocking in wait(), so that jobs run in turn fail at the deadline rather
      // than hang the test.
      while (!met.try_wait()) {
        if (std::chrono::steady_clock::now() > deadline) return fail("alone");
        std::this_thread::yield();
      }
      // Counted before the failure is returned, so failing jobs are included; a job that gave up
      // at the deadline is not.
      ++ended;
      if (!failure.empty()) return fail(failure);
      return {};
    };
  };
  // Two jobs fail, and the one earlier in the list decides the outcome, whichever thread ends
  // first.
  const std::vector<Job> jobs = {meet(""), meet("second"), meet(""), meet("fourth")};
  auto outcome = side_by_side_on_threads<std::string>(jobs);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "second");
  EXPECT_EQ(ended.load(), 4);

  std::atomic<bool> last_ended = false;
  // The first job throws and the second returns a failure. The throw comes first in the list, so
  // it is what the caller gets, but only once the second job has set its flag.
  const std::vector<Job> throwing = {
      []() -> Result<void, std::string> { throw std::runtime_error("out of memory"); },
      [&]() -> Result<void, std::string> {
        last_ended = true;
        return fail("later");
      },
  };
  EXPECT_THROW((void)side_by_side_on_threads<std::string>(throwing), std::runtime_error);
  EXPECT_TRUE(last_ended.load());
}

}  // namespace
}  // namespace base
