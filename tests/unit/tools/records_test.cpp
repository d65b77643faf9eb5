/*
 * Pins down how the registry, marketplace and catalogue records are read from JSON and how the
 * registry is written back. Texts go through the parse functions, and the tests compare the
 * resulting records or the exact error wording. Records may be written as objects or as arrays of
 * values in field order. Repeating a known key is refused, while unknown keys are ignored.
 */
#include <gtest/gtest.h>

#include "src/tools/records.hpp"

using namespace kestrun::tools;

namespace {

// There are three kinds of expectation: a null error means the text is valid, an empty one means
// it must be refused with any wording, and other text must match exactly.
struct RegistryCase {
  const char* text;
  const char* error;  // nullptr: valid
};

}  // namespace

TEST(ToolRecords, RegistryReadingRules) {
  // The array [1] is valid because the tool list may be left out, but [] is not, as the version is
  // required. The version must fit 32 unsigned bits: 4294967296 is 2^32, one above the largest
  // value allowed.
  const RegistryCase cases[] = {
      {R"({"version":1})", nullptr},
      {" \n{\"version\":1,\"other\":[1,2]}\t\n", nullptr},
      {R"({"tools":[]})", "missing field `version`"},
      {R"({"version":1,"version":1})", "duplicate field `version`"},
      // A repeated listed key deep inside is refused; an unlisted one is not.
      {R"({"version":1,"tools":[{"id":"rtk","files":[{"path":"a","sha256":"x","path":"b"}]}]})",
       "duplicate field `path`"},
      {R"({"version":1,"tools":[{"id":"rtk","note":1,"note":2}]})", nullptr},
      {R"({"version":1,"tools":[{"id":"rtk","id":"graft"}]})", "duplicate field `id`"},
      {R"({"version":1} x)", ""},
      {R"({"version":1}{})", ""},
      {R"([1,[["rtk","1.1.0","t",[["bin/rtk","ab"]]]]])", nullptr},
      {R"([1])", nullptr},
      {R"([])", "invalid length 0, expected struct Registry with 2 elements"},
      {R"([1,[],3])", "invalid length 3, expected struct Registry with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Registry"},
      {R"({"version":1,"tools":[3]})", "invalid type: integer `3`, expected struct Entry"},
      {R"({"version":1,"tools":[{"id":"r","files":[true]}]})",
       "invalid type: boolean `true`, expected struct TrackedFile"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"tools":[{"id":"r","files":[{"path":"a"}]}]})", "missing field `sha256`"},
      {R"({"version":1,"tools":[{"id":"r","plugins":[1]}]})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = parse_registry(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error());
    } else {
      // This ends the whole test at the first bad text that is accepted, since there is no error
      // to read from a success.
      ASSERT_FALSE(r) << c.text;
      if (*c.error) {
        EXPECT_EQ(r.error(), c.error) << c.text;
      }
    }
  }
}

TEST(ToolRecords, ArrayFormReadsLikeTheObjectForm) {
  // The positions stand for id, version, installedAt, files, plugins and marketplaces, and each
  // file is a pair of path and digest.
  auto array = parse_registry(R"([1,[["rtk","1.1.0","t",[["bin/rtk","ab"]],["p@m"],["m"]]]])");
  auto object = parse_registry(R"({"version":1,"tools":[{"id":"rtk","version":"1.1.0",
      "installedAt":"t","files":[{"path":"bin/rtk","sha256":"ab"}],"plugins":["p@m"],
      "marketplaces":["m"]}]})");
  ASSERT_TRUE(array);
  ASSERT_TRUE(object);
  EXPECT_EQ(*array, *object);
  ASSERT_EQ(array->tools.size(), 1u);
  EXPECT_EQ(array->tools[0].files[0].path, "bin/rtk");
}

TEST(ToolRecords, RegistryIsWrittenPrettyAndReadsBack) {
  Registry r;
  r.tools.push_back(Entry{"rtk",
                          "1.1.0",
                          "2026-01-02T03:04:05Z",
                          {{"bin/rtk", "ab"}, {"agent/extensions/rtk.ts", "cd"}},
                          {},
                          {}});
  r.tools.push_back(Entry{"ponytail", "5.3.3", "t", {}, {"ponytail@ponytail"}, {"ponytail"}});
  // Empty lists inside an entry are left out, so the first tool has no plugins key and the second
  // no files key. The top-level tool list is written even when empty, as the last check shows.
  const std::string expected = R"({
  "version": 1,
  "tools": [
    {
      "id": "rtk",
      "version": "1.1.0",
      "installedAt": "2026-01-02T03:04:05Z",
      "files": [
        {
          "path": "bin/rtk",
          "sha256": "ab"
        },
        {
          "path": "agent/extensions/rtk.ts",
          "sha256": "cd"
        }
      ]
    },
    {
      "id": "ponytail",
      "version": "5.3.3",
      "installedAt": "t",
      "plugins": [
        "ponytail@ponytail"
      ],
      "marketplaces": [
        "ponytail"
      ]
    }
  ]
})";
  EXPECT_EQ(serialize_registry(r), expected);
  auto back = parse_registry(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_EQ(serialize_registry(Registry{}), "{\n  \"version\": 1,\n  \"tools\": []\n}");
}

TEST(ToolRecords, MarketplacesAndCatalogue) {
  // Object and array records may be mixed in one list. A missing sourceUri reads as an empty
  // string, and the unknown key x is ignored.
  auto m = parse_marketplaces(
      R"({"marketplaces":[{"name":"a"},["b","o/b"],{"name":"c","sourceUri":"o/c","x":1}]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->marketplaces.size(), 3u);
  EXPECT_EQ(m->marketplaces[0].source_uri, "");
  EXPECT_EQ(m->marketplaces[1].source_uri, "o/b");
  EXPECT_FALSE(parse_marketplaces(R"({"marketplaces":[{"name":"a","name":"b"}]})"));
  auto bad = parse_marketplaces(R"({"marketplaces":[{}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing field `name`");
  // An empty array is fine here, unlike for the registry, because the only field may be left out.
  // Two elements are one too many.
  EXPECT_TRUE(parse_marketplaces("[]"));
  EXPECT_EQ(parse_marketplaces(R"([[{"name":"a"}],2])").error(),
            "invalid length 2, expected struct MarketplacesFile with 1 element");
  EXPECT_TRUE(parse_marketplaces("{}"));

  // The source is kept as raw JSON, so the key repeated inside it is not refused. A null
  // pluginRoot reads as not given.
  auto c = parse_catalog(
      R"({"plugins":[{"name":"p","source":{"repo":"x","repo":"y"}}],"metadata":{"pluginRoot":null}})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->plugins[0].source.is_object());
  ASSERT_TRUE(c->metadata);
  EXPECT_FALSE(c->metadata->plugin_root);
  EXPECT_TRUE(parse_catalog(R"({"metadata":null})"));
  // A plugin must have a source, while the plugin list and the metadata may be missing.
  EXPECT_FALSE(parse_catalog(R"({"plugins":[{"name":"p"}]})"));
  EXPECT_FALSE(parse_catalog(R"({"plugins":[],"plugins":[]})"));
  EXPECT_FALSE(parse_catalog(R"({"metadata":{"pluginRoot":"a","pluginRoot":"b"}})"));
}
