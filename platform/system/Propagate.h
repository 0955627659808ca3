#pragma once

#include <expected>
#include <utility>

// Error propagation for functions that return std::expected. The error of the
// inner call is passed on as it is, or converted where the caller's error type
// can be built from it.
//
//   VELMORA_RETURN_IF_ERROR(writeAll(fd, bytes));
//   VELMORA_ASSIGN_OR_RETURN(auto socket, UnixSocket::connect(path));

#define VELMORA_PROPAGATE_CONCAT_INNER(a, b) a##b
#define VELMORA_PROPAGATE_CONCAT(a, b) VELMORA_PROPAGATE_CONCAT_INNER(a, b)

#define VELMORA_RETURN_IF_ERROR(expression)                                 \
  do {                                                                      \
    if (auto velmora_result_ = (expression); !velmora_result_) [[unlikely]] \
      return std::unexpected(std::move(velmora_result_).error());           \
  } while (false)

#define VELMORA_ASSIGN_OR_RETURN(declaration, expression) \
  VELMORA_ASSIGN_OR_RETURN_IMPL(VELMORA_PROPAGATE_CONCAT(velmora_result_, __LINE__), declaration, expression)

#define VELMORA_ASSIGN_OR_RETURN_IMPL(result, declaration, expression) \
  auto result = (expression);                                          \
  if (!result) [[unlikely]]                                            \
    return std::unexpected(std::move(result).error());                 \
  declaration = std::move(*result)
