#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velmora {

// The codes that travel as text in an error envelope's "err"."code".
enum class ErrorCode {
  appUnavailable,
  notAllowed,
  badEnvelope,
  unknownKind,
  tooLarge,
  timeout,
  captureDisabled,
  internal,
};

// Every code, in declaration order.
inline constexpr std::array<ErrorCode, 8> allErrorCodes = {
    ErrorCode::appUnavailable, ErrorCode::notAllowed, ErrorCode::badEnvelope,     ErrorCode::unknownKind,
    ErrorCode::tooLarge,       ErrorCode::timeout,    ErrorCode::captureDisabled, ErrorCode::internal,
};

// The wire text of a code, for example "too_large".
constexpr std::string_view rawValue(ErrorCode code) {
  switch (code) {
    case ErrorCode::appUnavailable: return "app_unavailable";
    case ErrorCode::notAllowed: return "not_allowed";
    case ErrorCode::badEnvelope: return "bad_envelope";
    case ErrorCode::unknownKind: return "unknown_kind";
    case ErrorCode::tooLarge: return "too_large";
    case ErrorCode::timeout: return "timeout";
    case ErrorCode::captureDisabled: return "capture_disabled";
    case ErrorCode::internal: return "internal";
  }
  return {};
}

// The code whose wire text is exactly `text`, or nothing.
constexpr std::optional<ErrorCode> errorCode(std::string_view text) {
  for (ErrorCode code : allErrorCodes) {
    if (rawValue(code) == text) return code;
  }
  return std::nullopt;
}

}  // namespace velmora
