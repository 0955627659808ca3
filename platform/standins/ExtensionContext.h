#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <vector>

#include "platform/standins/ExtensionItem.h"

namespace velmora::platform {

// One request from the extension host to an extension: the items it came
// with, and the way back. The host makes it, hands it to the extension as a
// std::shared_ptr, and learns the reply through `onComplete`.
//
// Any thread may read the input items and complete the request; only the
// first completion reaches the host, as each request is answered once.
class ExtensionContext {
 public:
  using Completion = std::function<void(std::vector<ExtensionItem> items)>;

  // Input items are any objects, as on the platform: usually ExtensionItem
  // values, but an extension must not count on it.
  ExtensionContext(std::vector<std::any> inputItems, Completion onComplete)
      : inputItems_(std::move(inputItems)), onComplete_(std::move(onComplete)) {}

  ExtensionContext(const ExtensionContext&) = delete;
  ExtensionContext& operator=(const ExtensionContext&) = delete;

  const std::vector<std::any>& inputItems() const { return inputItems_; }

  // Delivers `items` to the host, on the calling thread. Later calls do
  // nothing.
  void completeRequestReturningItems(std::vector<ExtensionItem> items) {
    if (completed_.exchange(true)) return;
    onComplete_(std::move(items));
  }

 private:
  const std::vector<std::any> inputItems_;
  const Completion onComplete_;
  std::atomic<bool> completed_ = false;
};

}  // namespace velmora::platform
