#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// Numbers the identifiers a component makes on its own (error replies,
// diagnostics, job numbers): a prefix, then 1, 2, 3, … in the order they are
// asked for. Any thread may ask; no number is handed out twice.
class IDSequence {
 public:
  // The first number handed out is `last` + 1.
  explicit IDSequence(std::int64_t last = 0) : last_(last) {}

  IDSequence(const IDSequence&) = delete;
  IDSequence& operator=(const IDSequence&) = delete;

  // `prefix` followed by the next number.
  std::string next(std::string_view prefix) {
    const std::string number = std::to_string(last_.fetch_add(1, std::memory_order_relaxed) + 1);
    std::string id;
    id.reserve(prefix.size() + number.size());
    id.append(prefix).append(number);
    return id;
  }

 private:
  std::atomic<std::int64_t> last_;
};

}  // namespace velmora
