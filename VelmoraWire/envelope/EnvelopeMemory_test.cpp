// Envelope validation when the memory to check a payload cannot be had,
// with the programs' policy for a failed allocation in force: the payload
// is refused as too large to check, the next one is checked as ever, and a
// failure outside checking still ends the process.
//
// This binary replaces the allocator, to make allocations of a chosen size
// fail; the sanitizers replace it themselves, so there it only skips.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/envelope/ThreadParser.h"
#include "platform/system/OutOfMemory.h"

namespace {

// Allocations of this many bytes or more fail, as malloc fails under an
// address-space limit.
std::atomic<std::size_t> failingFrom = SIZE_MAX;

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZED_BUILD 1
#endif
#endif

#ifndef VELMORA_SANITIZED_BUILD
// The standard's loop: a failed allocation calls the new handler until it
// succeeds, and throws when there is none.
void* operator new(std::size_t size) {
  for (;;) {
    if (size < failingFrom.load()) {
      if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    }
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}
// The compiler cannot tell that these free what the operator new above
// allocated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
#pragma GCC diagnostic pop
#define VELMORA_ALLOCATOR_REPLACED 1
#endif

namespace velmora {
namespace {

#ifdef VELMORA_ALLOCATOR_REPLACED
constexpr bool allocatorReplaced = true;
#else
constexpr bool allocatorReplaced = false;
#endif

class EnvelopeMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!allocatorReplaced) GTEST_SKIP() << "the sanitizers replace the allocator themselves";
    platform::endProcessOnOutOfMemory();
  }
  void TearDown() override {
    failingFrom = SIZE_MAX;
    std::set_new_handler(nullptr);
  }
};

// About `size` bytes of envelope: small numbers in the body, or one long id.
Bytes numbers(std::size_t size) {
  Bytes payload = R"({"v":1,"id":"n-1","kind":"grab.batch","body":{"n":[0)";
  while (payload.size() + 4 < size) payload += ",0";
  return payload + "]}}";
}
Bytes longID(std::size_t size) {
  const Bytes head = R"({"v":1,"kind":"grab.batch","body":{},"id":")";
  return head + Bytes(size - head.size() - 2, 'i') + R"("})";
}

TEST_F(EnvelopeMemoryTest, APayloadThatCannotBeCheckedIsRefusedAsTooLargeAndTheNextIsChecked) {
  constexpr std::size_t mebibyte = 1 << 20;
  const struct {
    std::string_view name;
    Bytes payload;
    std::size_t failingFrom;  // the parser's tree takes 13 bytes a byte; a scan, the id
  } kCases[] = {
      {"parsed", numbers(Envelope::largestParsedPayload), 4 * mebibyte},
      {"scanned", longID(3 * mebibyte), 2 * mebibyte},
  };
  const EnvelopeError tooLarge{ErrorCode::tooLarge, std::string(Envelope::tooLargeToCheckMessage), std::nullopt,
                               std::nullopt};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto checked = Envelope::validate(c.payload);
    // As on a thread that has parsed nothing large yet.
    detail::releaseThreadParser();
    failingFrom = c.failingFrom;
    EXPECT_EQ(Envelope::validate(c.payload), std::unexpected(tooLarge));
    failingFrom = SIZE_MAX;
    EXPECT_EQ(Envelope::validate(c.payload), checked);
    EXPECT_EQ(Envelope::validate(R"({"v":1,"id":"a","kind":"a.b","body":{}})")->id, "a");
  }
}

// The refusal leaves no allocation recoverable behind it.
TEST_F(EnvelopeMemoryTest, AFailedAllocationAfterARefusalStillEndsTheProcess) {
  EXPECT_DEATH(
      {
        failingFrom = 1 << 20;
        if (Envelope::validate(longID(3 << 20)).error().code != ErrorCode::tooLarge) std::_Exit(3);
        const std::string text(2 << 20, 'x');
      },
      "out of memory");
}

}  // namespace
}  // namespace velmora
