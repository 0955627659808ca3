#pragma once

#include <string>
#include <string_view>

namespace velmora {

// `directory` / `relative`: joined with exactly one "/", without a trailing "/".
std::string appendPath(std::string_view directory, std::string_view relative);

}  // namespace velmora
