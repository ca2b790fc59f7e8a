/*
 * Checks the parser, the look-ups and the string decoder on text held in memory, without touching
 * any real prefix. Two tests share one sample file; the others use short strings of their own.
 */
#include "system/wine_registry.h"

#include <gtest/gtest.h>

namespace velarion::desktop::system {
namespace {

// A raw literal, so the doubled backslashes stand exactly as in a file. One section repeats the
// "Live 12 Suite" path in lower case with a subkey, which tests case folding, and a hex value
// spans two lines.
constexpr const char* kSystemReg = R"(WINE REGISTRY Version 2
;; All keys relative to \\Machine

#arch=win64

[Software\\Ableton\\Live 12 Suite] 1700000000
#time=1da0000000000000
@="C:\\ProgramData\\Ableton\\Live 12 Suite"

[Software\\Ableton\\LiveBeta] 1700000001
@="D:\\Beta"
"Version"=dword:0000000c

[software\\ableton\\live 12 suite\\Sub] 1700000002
"Binary"=hex:01,02,03,\
  04,05
"After"="kept"

[Software\\Image-Line\\Shared\\Paths\\FL Studio] 1700000003
@="C:\\Program Files\\Image-Line\\FL Studio 2025"
"Quote"="say \"hi\"\\now"
"Unicode"="caf\x00e9 \xd83c\xdfb5 \xdc00x"
"Expand"=str(2):"%ProgramFiles%\\X"
)";

TEST(WineRegistry, ReadsDefaultAndNamedTextValuesIgnoringCase) {
  RegistryHive hive(ParseRegistryFile(kSystemReg));
  struct Case {
    const char* key;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"SOFTWARE\\Ableton\\Live 12 Suite", "", "C:\\ProgramData\\Ableton\\Live 12 Suite"},
      {"software\\ABLETON\\livebeta", "", "D:\\Beta"},
      {"Software\\Ableton\\LiveBeta", "version", std::nullopt},    // a dword is not text
      {"Software\\Ableton\\Live 12 Suite\\Sub", "After", "kept"},  // after a continued hex value
      {"Software\\Image-Line\\Shared\\Paths\\FL Studio", "Quote", "say \"hi\"\\now"},
      {"Software\\Image-Line\\Shared\\Paths\\FL Studio", "Unicode", "caf\xc3\xa9 \xf0\x9f\x8e\xb5 \xef\xbf\xbdx"},
      {"Software\\Image-Line\\Shared\\Paths\\FL Studio", "Expand", std::nullopt},
      {"Software\\Image-Line\\Shared\\Paths\\FL Studio", "Missing", std::nullopt},
      {"Software\\Image-Line", "", std::nullopt},  // implied key without a section
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hive.Text(c.key, c.name), c.want) << c.key << " / " << c.name;
  }
}

// The lower-case section `software\ableton\live 12 suite\Sub` adds no second entry, because its
// component equals one already listed. "Image-Line" has no section and is known only through the
// longer path below it.
TEST(WineRegistry, SubkeysComeInFileOrderIncludingImpliedKeys) {
  RegistryHive hive(ParseRegistryFile(kSystemReg));
  EXPECT_EQ(hive.Subkeys("Software\\Ableton"), (std::vector<std::string>{"Live 12 Suite", "LiveBeta"}));
  EXPECT_EQ(hive.Subkeys("Software"), (std::vector<std::string>{"Ableton", "Image-Line"}));
  EXPECT_EQ(hive.Subkeys("Software\\Image-Line\\Shared"), (std::vector<std::string>{"Paths"}));
  EXPECT_TRUE(hive.HasKey("software\\image-line"));
  EXPECT_TRUE(hive.HasKey("Software\\Ableton\\"));
  EXPECT_FALSE(hive.HasKey("Software\\Abl"));
  EXPECT_TRUE(hive.Subkeys("Software\\Nothing").empty());
}

TEST(WineRegistry, MalformedLinesAreSkipped) {
  // The first @ line follows an unclosed header and belongs to no key. In `"a="b"` the name ends
  // at the second quote as `a=`, and the next character is not an equals sign, so the line is
  // dropped. The last line also ends in a carriage return, which must not disturb the value.
  RegistryHive hive(ParseRegistryFile("[Unclosed\n@=\"x\"\n[Good] 1\n\"a=\"b\"\n@=\"unterminated\n\"ok\"=\"yes\"\r\n"));
  EXPECT_FALSE(hive.HasKey("Unclosed"));
  EXPECT_EQ(hive.Text("Good", "ok"), "yes");
  EXPECT_EQ(hive.Text("Good", ""), std::nullopt);
}

TEST(WineRegistry, UnescapesOctalAndControlEscapes) {
  // The length 6 is given because the expected text contains a zero byte, where a plain literal
  // would end. `\0` stops at the c, which is not an octal digit.
  EXPECT_EQ(UnescapeRegistryString("a\\tb\\0c\\101"), std::string("a\tb\0cA", 6));
}

}  // namespace
}  // namespace velarion::desktop::system
