/*
 * Feeds request lines to handle_request on a real plug-in object with a fake host, and reads the
 * answers from its reply ring. The tests pin down exact reply texts, the treatment of unreadable
 * input, the status report and what happens when nobody collects replies. Most go through a helper
 * that also insists on exactly one reply per line.
 */
#include "request_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_host.h"
#include "velarion_plugin.h"

namespace velarion {
namespace {

constexpr std::uint64_t kConnection = 1;

class RequestProtocol : public ::testing::Test {
 protected:
  // Handles one line and returns the single reply it produced.
  std::string answer(const std::string& line) {
    handle_request(*plugin, RingEntry{line, kConnection});
    auto reply = plugin->replies().pop();
    EXPECT_TRUE(reply.has_value()) << line;
    EXPECT_FALSE(plugin->replies().pop().has_value()) << "more than one reply to " << line;
    // This function returns a value, so a fatal GoogleTest assertion cannot be used here; the
    // early return keeps the missing reply from being dereferenced.
    if (!reply) return {};
    EXPECT_EQ(reply->connection, kConnection);
    return reply->text;
  }

  test_host::FakeHost host;
  // Declared after the host so that it is destroyed first, while the host it points to still
  // exists.
  std::unique_ptr<VelarionPlugin> plugin = std::make_unique<VelarionPlugin>(7, &host, nullptr, 0);
};

TEST_F(RequestProtocol, ExactReplies) {
  struct Row {
    std::string line;
    std::string reply;
  };
  // Replies are compared as text, which also fixes the alphabetical key order and the form 120.0.
  // The rows show when the id is echoed: a bad type keeps it, a bad id gives an empty one. The
  // last row sends two UTF-8 bytes as the id and expects them back unescaped.
  const Row rows[] = {
      {R"({"id":"a1"})", R"({"id":"a1","result":{"error":"Missing 'type' field"},"status":"error"})"},
      {R"({"type":"","id":"a2"})", R"({"id":"a2","result":{"error":"Missing 'type' field"},"status":"error"})"},
      {R"({"type":"get_transport_cache"})", R"({"id":"","result":{"error":"Missing 'id' field"},"status":"error"})"},
      {R"({"type":"get_transport_cache","id":""})",
       R"({"id":"","result":{"error":"Missing 'id' field"},"status":"error"})"},
      {R"([1,2])", R"({"id":"","result":{"error":"Invalid request: expected a JSON object"},"status":"error"})"},
      {R"({"type":5,"id":"n1"})",
       R"({"id":"n1","result":{"error":"Invalid 'type' field: expected a string"},"status":"error"})"},
      {R"({"type":"get_transport_cache","id":7})",
       R"({"id":"","result":{"error":"Invalid 'id' field: expected a string"},"status":"error"})"},
      {R"({"type":"render_project","id":"r1"})",
       R"({"id":"r1","result":{"error":"Unknown command type: render_project"},"status":"error"})"},
      {R"({"type":"get_transport_cache","id":"t1"})",
       R"({"id":"t1","result":{"playing":false,"sample_rate":44100,"tempo":120.0,"time_sig_den":4,"time_sig_num":4},"status":"ok"})"},
      {"{\"params\":[1],\"type\":\"get_transport_cache\",\"id\":\"\xC3\xA9\"}",
       "{\"id\":\"\xC3\xA9\",\"result\":{\"playing\":false,\"sample_rate\":44100,\"tempo\":120.0,"
       "\"time_sig_den\":4,\"time_sig_num\":4},\"status\":\"ok\"}"},
  };
  for (const Row& row : rows) EXPECT_EQ(answer(row.line), row.reply) << row.line;
}

TEST_F(RequestProtocol, UnparsableLinesAnswerUnknownWithReaderText) {
  // In order: no JSON at all, text after a complete object, bytes that are not UTF-8, and brackets
  // that balance but nest 200 deep.
  const std::string lines[] = {
      "nope",
      R"({"type":"a","id":"b"} x)",
      "{\"type\":\"\xFF\xFE\",\"id\":\"u\"}",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const std::string& line : lines) {
    const std::string text = answer(line);
    const json reply = json::parse(text);  // valid UTF-8 even when the input was not
    EXPECT_EQ(reply["id"], "unknown") << line;
    EXPECT_EQ(reply["status"], "error");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reply["result"]["error"].get<std::string>().rfind("JSON parse error: ", 0), 0u) << text;
  }
}

TEST_F(RequestProtocol, StatusReportsEffectAndDefaults) {
  const json reply = json::parse(answer(R"({"type":"get_bridge_status","id":"s"})"));
  EXPECT_EQ(reply["status"], "ok");
  const json& r = reply["result"];
  EXPECT_EQ(r["version"], (json{{"major", 0}, {"minor", 2}, {"patch", 0}}));
  EXPECT_EQ(r["plugin_type"], "effect");
  EXPECT_EQ(r["tcp_port"], plugin->bridge_server()->bound_port());
  EXPECT_EQ(r["tcp_connected"], false);
  EXPECT_EQ(r["transport"]["time_sig"], "4/4");
  EXPECT_EQ(r["transport"]["tempo"], 120.0);
}

TEST_F(RequestProtocol, FullReplyRingKeepsNewest) {
  // Calls the handler directly, without the helper, so that no reply is taken out and the ring
  // overflows.
  for (int i = 0; i < 300; ++i) {
    handle_request(*plugin, {R"({"type":"get_transport_cache","id":")" + std::to_string(i) + "\"}", kConnection});
  }
  EXPECT_EQ(plugin->replies().size(), 255u);
  // With 255 of 300 replies kept, the first 45 (ids 0 to 44) are gone and 45 is the oldest left.
  EXPECT_EQ(json::parse(plugin->replies().pop()->text)["id"], "45");
}

}  // namespace
}  // namespace velarion
