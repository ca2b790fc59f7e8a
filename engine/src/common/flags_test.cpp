/*
 * Pins down the command-line syntax FlagSet accepts, the wording of its errors and its help text.
 * Tests register flags through a fresh Fixture, run Parse on an argument list, then read results
 * through the pointers handed out at registration. Tables hold argument lists beside the expected
 * outcome, so a new form usually needs just one more row.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velarion {
namespace {

// The engine's own flag table in miniature: one of each kind, with and without defaults.
struct Fixture {
  // Must stay the first member: the initialisers below run in declaration order and register on
  // it, and the pointers they return live only as long as it does.
  FlagSet fs{"velarion-go"};
  std::string* host = fs.String("host", "127.0.0.1", "WebSocket listen host");
  int64_t* port = fs.Int("port", 9876, "WebSocket listen port");
  bool* mcp = fs.Bool("mcp", false, "Start as MCP server on stdio (for Claude Desktop)");
  std::string* daw = fs.String("daw", "", "DAW name");
  int64_t* daw_port = fs.Int("daw-port", 0, "DAW adapter port (0 = default per DAW)");
};

TEST(Flags, DefaultsWithoutArguments) {
  Fixture f;
  ASSERT_EQ(f.fs.Parse({}), FlagSet::Outcome::kOk);
  EXPECT_EQ(*f.host, "127.0.0.1");
  EXPECT_EQ(*f.port, 9876);
  EXPECT_FALSE(*f.mcp);
  EXPECT_EQ(*f.daw, "");
  EXPECT_EQ(*f.daw_port, 0);
}

TEST(Flags, AcceptedForms) {
  const struct {
    std::vector<std::string> args;
    int64_t port;
    bool mcp;
    std::string daw;
  } cases[] = {
      {{"-port", "1234"}, 1234, false, ""},
      {{"-port=1234"}, 1234, false, ""},
      {{"--port", "1234"}, 1234, false, ""},
      {{"--port=1234"}, 1234, false, ""},
      {{"-port", "-5"}, -5, false, ""},
      {{"-port", "0x10"}, 16, false, ""},
      {{"-mcp"}, 9876, true, ""},
      {{"--mcp"}, 9876, true, ""},
      {{"-mcp=true"}, 9876, true, ""},
      {{"-mcp=false"}, 9876, false, ""},
      {{"-mcp=1"}, 9876, true, ""},
      {{"-daw", "Reaper", "-mcp", "-port", "1"}, 1, true, "Reaper"},
      {{"-daw="}, 9876, false, ""},
      {{"-daw", "-mcp"}, 9876, false, "-mcp"},  // a string flag takes the next argument whatever it is
      {{"-daw=a=b"}, 9876, false, "a=b"},
      {{"-port", "1", "-port", "2"}, 2, false, ""},  // the last one wins
  };
  for (const auto& c : cases) {
    // A new FlagSet per row, because parsed values stay in it: port 1234 from one row would
    // otherwise show up in a row that expects the default 9876.
    Fixture f;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_EQ(f.fs.Parse(c.args), FlagSet::Outcome::kOk) << joined << f.fs.error();
    EXPECT_EQ(*f.port, c.port) << joined;
    EXPECT_EQ(*f.mcp, c.mcp) << joined;
    EXPECT_EQ(*f.daw, c.daw) << joined;
  }
}

// What follows the stopping point lands in rest() unparsed. A lone "-" counts as a non-flag and is
// kept there, while "--" is swallowed.
TEST(Flags, ParsingStopsAtFirstNonFlag) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool mcp;
  } cases[] = {
      {{"x", "-mcp"}, {"x", "-mcp"}, false},
      {{"-mcp", "--", "-port"}, {"-port"}, true},
      {{"-", "-mcp"}, {"-", "-mcp"}, false},
      {{"-mcp", "false"}, {"false"}, true},  // a switch never takes the next argument
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_EQ(f.fs.Parse(c.args), FlagSet::Outcome::kOk) << f.fs.error();
    EXPECT_EQ(f.fs.rest(), c.rest);
    EXPECT_EQ(*f.mcp, c.mcp);
  }
}

TEST(Flags, HelpRequests) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    // Arguments are read left to right, so the unknown -bogus after the help request never gets to
    // turn the outcome into an error.
    EXPECT_EQ(f.fs.Parse({"-port", "1", arg, "-bogus"}), FlagSet::Outcome::kHelp) << arg;
  }
}

// Error texts are compared whole, so rewording one breaks this test. Flag names are
// case-sensitive, and an unknown one is reported with a single dash even when typed with two:
// --bogus=1 is reported as -bogus.
TEST(Flags, ErrorsSayWhy) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-PORT", "1"}, "flag provided but not defined: -PORT"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-mcp", "-daw"}, "flag needs an argument: -daw"},
      {{"-port", "abc"}, R"(invalid value "abc" for flag -port: parse error)"},
      {{"-port="}, R"(invalid value "" for flag -port: parse error)"},
      {{"-port", "12x"}, R"(invalid value "12x" for flag -port: parse error)"},
      {{"-port", "1.5"}, R"(invalid value "1.5" for flag -port: parse error)"},
      {{"-port", "99999999999999999999"}, R"(invalid value "99999999999999999999" for flag -port: value out of range)"},
      {{"-mcp=maybe"}, R"(invalid boolean value "maybe" for -mcp: parse error)"},
      {{"---port", "1"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.fs.Parse(c.args), FlagSet::Outcome::kError) << c.error;
    EXPECT_EQ(f.fs.error(), c.error);
  }
}

// A default is shown only when it is not the zero value of its kind: host and port get one, while
// the empty daw, 0 for daw-port and false for mcp do not. String defaults are quoted, and a switch
// has no type word.
TEST(Flags, UsageListsFlagsSortedWithHelpAndDefaults) {
  Fixture f;
  EXPECT_EQ(f.fs.Usage(),
            "Usage of velarion-go:\n"
            "  -daw string\n"
            "    \tDAW name\n"
            "  -daw-port int\n"
            "    \tDAW adapter port (0 = default per DAW)\n"
            "  -host string\n"
            "    \tWebSocket listen host (default \"127.0.0.1\")\n"
            "  -mcp\n"
            "    \tStart as MCP server on stdio (for Claude Desktop)\n"
            "  -port int\n"
            "    \tWebSocket listen port (default 9876)\n");
}

}  // namespace
}  // namespace velarion
