#include "bench/BenchPayloads.h"

#include <string>

namespace velmora::bench {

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
    json += R"("meta":{"headers":{"referer":"https:\/\/example.com\/","ua":"Mozilla\/5.0"},"tags":["a","b",)" + n +
            "]}}";
  }
  json += "]}}";
  return paddedBytes(json);
}

}  // namespace velmora::bench
