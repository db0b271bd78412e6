// What decoding one large answer costs in memory: the most heap that is
// in use at once, from the text's arrival to the decoded answer, as a
// multiple of the text's size. This program counts every allocation (it
// replaces the global operator new), so the bound covers the parser, its
// bookkeeping and the values alike.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "core/json/reader.hpp"
#include "core/protocol/message.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELORIN_SANITIZED 1  // the sanitizers' allocator keeps its own books
#endif

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(void* p) {
  if (p == nullptr) return nullptr;
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void* allocate(std::size_t size, std::size_t align = alignof(std::max_align_t)) {
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size == 0 ? 1 : size);
  if (counted(p) == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

#ifndef PELORIN_SANITIZED
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate(size, std::size_t(align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate(size, std::size_t(align)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(std::malloc(size ? size : 1)); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(std::malloc(size ? size : 1)); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
#endif

namespace pelorin::protocol {
namespace {

#ifdef PELORIN_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr std::size_t kAnswerBytes = std::size_t{8} << 20;

// An answer whose data holds, beside what a call reads, a member that
// takes it to about kAnswerBytes: `element` repeated in an array, or, with
// `one_string`, a single string of it repeated.
std::string padded_answer(std::string_view element, bool one_string = false) {
  std::string text = R"({"type":"graphql_response","request_id":1,"data":{"data":{"system":{"serial":"s"},"padding":)";
  text.reserve(kAnswerBytes + 256);
  text += one_string ? '"' : '[';
  while (text.size() + element.size() + 8 < kAnswerBytes) {
    if (!one_string && text.back() != '[') text += ',';
    text += element;
  }
  text += one_string ? '"' : ']';
  text += "}}}";
  return text;
}

struct Shape {
  const char* name;
  std::string text;
  double most;  // the bound, in multiples of the text's size
};

// The most heap in use at once while `text` arrives as a message and is
// decoded, with the decoded answer still held, over the text's size.
double decode_cost(const std::string& text) {
  const std::size_t before = live_bytes.load();
  std::string arrived = text;  // the read's buffer, as the connection hands it on
  peak_bytes = live_bytes.load();
  auto decoded = decode_message(WebSocketMessage{WebSocketMessage::Text{std::move(arrived)}});
  EXPECT_TRUE(decoded.ok() && decoded.value().has_value());
  return static_cast<double>(peak_bytes.load() - before) / static_cast<double>(text.size());
}

TEST(AnswerMemory, AHostileAnswerCostsABoundedMultipleOfItsSize) {
  if (kSanitized) GTEST_SKIP() << "counted only without the sanitizers";
  // A JSON value takes 24 bytes and its text as little as 2 ("1,"), a
  // member 40 more, an array's or an object's table 8 or 16 more: that much
  // each shape needs for its values, plus its text while it is parsed,
  // and a little slack. Strings cost their size once more.
  const Shape shapes[] = {
      {"numbers", padded_answer("1"), 13.2},
      {"tiny arrays", padded_answer("[]"), 10.6},
      {"arrays of one", padded_answer("[1]"), 15.4},
      {"small objects", padded_answer(R"({"a":1})"), 12.4},
      {"objects with a repeated key", padded_answer(R"({"a":1,"a":2})"), 11.1},
      {"short strings", padded_answer(R"("a")"), 7.2},
      {"escaped strings", padded_answer(R"("\n")"), 6.0},
      {"long string", padded_answer("x", true), 2.05},
      {"long escaped string", padded_answer(R"(\n)", true), 1.55},
  };
  for (const auto& shape : shapes) {
    const double cost = decode_cost(shape.text);
    EXPECT_LE(cost, shape.most) << shape.name;
  }
}

}  // namespace
}  // namespace pelorin::protocol
