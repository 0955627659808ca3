#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "VelmoraWire/framing/Bytes.h"

namespace velmora {

// The length of `value` written as compact JSON with invalid UTF-8 replaced,
// as dump(-1, ' ', false, replace) writes it, counted without holding the
// text: a reply may be tens of megabytes, and only its size is wanted
// before deciding what goes into it.
std::size_t writtenLength(const nlohmann::json& value);

// Appends `value` to `text` written the same way: a reply is written piece
// by piece into one buffer, never held as one value.
void appendWritten(const nlohmann::json& value, std::string& text);

// True when `json` is already exactly what appendWritten writes for the
// value readJson reads from it: members in order and none twice, no blank
// between tokens, strings escaped as the writer escapes them, and integers
// only (the writer's way with fractions is its own). Such a text can be
// passed on as it is rather than read and written again, which costs twenty
// times as much. False for anything else, JSON or not.
bool isWrittenForm(PaddedView json);

// `text` as a JSON string, with bytes that are not UTF-8 replaced: a value
// from outside, quoted in a one-line message that neither control
// characters nor such bytes can break.
std::string jsonQuoted(std::string_view text);

}  // namespace velmora
