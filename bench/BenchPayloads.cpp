#include "bench/BenchPayloads.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::bench {
namespace {

// Choices from a fixed seed (splitmix64): the standard library's
// distributions may differ between library versions, this does not.
class Choices {
 public:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& from) {
    return from[below(N)];
  }

 private:
  std::uint64_t state_ = 20261217;
};

// Words of titles as a page shows them, raw UTF-8, one language a row:
// Greek, Cyrillic, Japanese, Polish, Danish.
using Words = std::array<std::string_view, 6>;
constexpr std::array<Words, 5> titleWords = {{
    {"Η", "γρήγορη", "καφέ", "αλεπού", "επεισόδιο", "Ταξίδι"},
    {"Съешь", "ещё", "этих", "мягких", "французских", "булок"},
    {"東京の夜景", "いろはにほへと", "ちりぬるを", "桜の季節", "ライブ配信", "第三話"},
    {"Zażółć", "gęślą", "jaźń", "Łódź", "Kraków", "Gdańsk"},
    {"Høj", "flødeskum", "på", "æblekage", "Ærøskøbing", "Blåbærgrød"},
}};

// Pieces a JSON writer escapes, or that a page puts in a title anyway.
constexpr std::array<std::string_view, 12> titleExtras = {
    R"(\"live\")",
    R"(\n)",
    R"(\t)",
    R"(\u00a0)",
    R"(\\)",
    "🎬",
    "🎵",
    "👍🏽",
    "🇩🇰",
    "👨‍👩‍👧",
    R"(\u00e6\u00f8\u00e5)",
    R"(\ud83c\udfac)",
};

constexpr std::array<std::string_view, 6> hosts = {
    "cdn.example.org", "media.example.net", "video.example.com", "static.example.pl", "img.example.dk", "st.example.jp",
};

constexpr std::array<std::string_view, 5> extensions = {"mp4", "webm", "m3u8", "jpg", "mp3"};

constexpr std::array<std::string_view, 5> languages = {
    "el-GR,el;q=0.9", "ru-RU,ru;q=0.9,en;q=0.5", "ja-JP,ja;q=0.9", "pl-PL,pl;q=0.9", "da-DK,da;q=0.9,en;q=0.6",
};

std::string percentEscaped(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string result;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      result += c;
    } else {
      result += '%';
      result += hex[byte >> 4];
      result += hex[byte & 0xF];
    }
  }
  return result;
}

std::string title(Choices& choices) {
  std::string result;
  const Words& language = choices.pick(titleWords);
  const auto words = 2 + choices.below(4);
  for (std::uint64_t i = 0; i < words; ++i) {
    if (i > 0) result += ' ';
    result += choices.pick(language);
    if (choices.chance(30)) result += choices.pick(titleExtras);
  }
  return result;
}

std::string decimal(Choices& choices, int scale) {
  char text[40];
  std::snprintf(text, sizeof text, "%llu.%0*llu", static_cast<unsigned long long>(choices.below(100000)), scale,
                static_cast<unsigned long long>(choices.below(1000)));
  return text;
}

std::string item(Choices& choices, int n) {
  constexpr std::uint64_t maxSafeInteger = (1ULL << 53) - 1;
  const std::string name = title(choices);
  std::string json = R"({"id":"it-)" + std::to_string(n) + R"(","url":"https://)" + std::string(choices.pick(hosts)) +
                     "/v/" + std::to_string(choices.below(1000000)) + "/" +
                     percentEscaped(choices.pick(choices.pick(titleWords))) + "%20" +
                     percentEscaped(choices.pick(choices.pick(titleWords))) + "." +
                     std::string(choices.pick(extensions)) + "?sig=" + std::to_string(choices.below(1000000000)) +
                     "&lang=" + percentEscaped(choices.pick(languages)) + R"(","title":")" + name + R"(",)";
  json += R"("size":)" + std::to_string(choices.chance(5) ? maxSafeInteger : choices.below(maxSafeInteger)) + ",";
  json += R"("duration":)" + decimal(choices, 3) + ",";
  json += R"("bitrate":)" + std::to_string(1 + choices.below(9)) + "." + std::to_string(choices.below(10)) + "e" +
          std::to_string(5 + choices.below(3)) + ",";
  json += R"("gain":-)" + std::to_string(choices.below(40)) + "." + std::to_string(choices.below(100)) + "E-2,";
  json += R"("quality":{"width":)" + std::to_string(choices.pick(std::array<int, 4>{640, 1280, 1920, 3840})) +
          R"(,"hdr":)" + (choices.chance(20) ? "true" : "false") + R"(,"fps":)" +
          std::string(choices.pick(std::array<std::string_view, 4>{"23.976", "25", "29.97", "60"})) + "},";
  json += R"("selected":)" + std::string(choices.chance(50) ? "true" : "false") + ",";
  json +=
      R"("thumbnail":)" + std::string(choices.chance(70) ? "null" : R"("data:image\/png;base64,iVBORw0KGgo=")") + ",";
  json += R"("added":)" + std::to_string(1700000000000 + choices.below(100000000000)) + "}";
  return json;
}

}  // namespace

Bytes helloEnvelope() {
  return paddedBytes(
      R"({"v":1,"id":"h-1","kind":"session.hello","body":{"ext":{"version":"1.4.2","browser":"chromium",)"
      R"("origin":"chrome-extension:\/\/kfbmhcjpaeodlgniebhafkcmpojdgiln\/"},"caps":["grab","batch","cookies"],)"
      R"("tabId":1234567}})");
}

Bytes batchEnvelope(std::size_t size) {
  std::string json = R"({"v":1,"id":"batch-1","kind":"grab.batch","body":{"batchId":"B-1","items":[)";
  for (int i = 0; json.size() < size; ++i) {
    if (i > 0) json += ',';
    const std::string n = std::to_string(i);
    json += R"({"url":"https:\/\/cdn.example.com\/media\/)" + n + R"(\/Caf\u00e9.mp4?x=1&y=\"2\"",)";
    json += R"("title":"Café — 日本語のタイトル )" + n + R"( 🎬 \"quoted\"\n",)";
    json += R"("size":)" + std::to_string(i * 7919) + R"(,"ratio":0.)" + n + R"(,"seen":true,"ref":null,)";
    json +=
        R"("meta":{"headers":{"referer":"https:\/\/example.com\/","ua":"Mozilla\/5.0"},"tags":["a","b",)" + n + "]}}";
  }
  json += "]}}";
  return paddedBytes(json);
}

Bytes realisticBatchEnvelope(std::size_t maxSize) {
  constexpr std::string_view end = R"(],"page":{"title":"Galeria — Zażółć 🎬","scrollY":-0.0,"items":null}}})";
  std::string json = R"({"v":1,"id":"grab-7f3a","kind":"grab.batch","body":{"batchId":"B-2026-12-17","items":[)";
  Choices choices;
  for (int n = 0;; ++n) {
    const std::string next = item(choices, n);
    if (json.size() + 1 + next.size() + end.size() > maxSize) break;
    if (n > 0) json += ',';
    json += next;
  }
  json += end;
  return paddedBytes(json);
}

}  // namespace velmora::bench
