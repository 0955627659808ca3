#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace velmora {

// The length of `value` written as compact JSON with invalid UTF-8 replaced,
// as dump(-1, ' ', false, replace) writes it, counted without holding the
// text: a reply may be tens of megabytes, and only its size is wanted
// before deciding what goes into it.
std::size_t writtenLength(const nlohmann::json& value);

}  // namespace velmora
