/*
 * Checks the free merge and render functions by comparing whole results; they need no Importer,
 * database or files.
 */
#include "orgtemplates/importer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvanix::orgtemplates {
namespace {

using Names = std::vector<std::string>;

TEST(MergeTest, PluginsAddRemoveAndReAdd) {
  struct Case {
    Names defaults, node, want;
  };
  // Comparing vectors also compares order, so these cases fix where a re-added name lands and that
  // entries apply from left to right.
  for (const Case& c : std::vector<Case>{
           {{"a", "b"}, {"-a", "c"}, {"b", "c"}},
           {{}, {"c", "!c"}, {}},
           {{}, {"!c", "c"}, {"c"}},
           {{"a", "", "a", "b"}, {"b", "!!-a", "a", "-", ""}, {"b", "a"}},  // a re-added goes last
           {{"-a"}, {}, {"-a"}},  // defaults are never removals
       }) {
    EXPECT_EQ(mergePlugins(c.defaults, c.node), c.want);
  }
}

TEST(MergeTest, CategoryRoutingAndItsBlock) {
  // The node removes x with an empty list and adds z; the default entries with an empty key or no
  // roles drop out on their own.
  CategoryRouting merged = mergeCategoryRouting(
      {{"x", {"a"}}, {"y", {"b"}}, {"", {"c"}}, {"empty", {}}}, {{"x", {}}, {"z", {"d", "e f"}}});
  EXPECT_EQ(merged, (CategoryRouting{{"y", {"b"}}, {"z", {"d", "e f"}}}));
  EXPECT_EQ(renderCategoryRoutingYAML(merged).value_or("?"),
            "category_routing:\n    y: [b]\n    z: [d, e f]\n");
  // A role YAML would read as something else is quoted.
  EXPECT_EQ(renderCategoryRoutingYAML({{"k", {"yes: no", "[x]"}}}).value_or("?"),
            "category_routing:\n    k: [\"yes: no\", \"[x]\"]\n");
  // Removing the last key leaves an empty map, which must render as "" and not as a heading
  // without entries.
  EXPECT_EQ(mergeCategoryRouting({{"x", {"a"}}}, {{"x", {}}}), CategoryRouting{});
  EXPECT_EQ(renderCategoryRoutingYAML({}).value_or("?"), "");
  EXPECT_EQ(appendYAMLBlock("a: 1", "b: 2\n"), "a: 1\nb: 2\n");
  EXPECT_EQ(appendYAMLBlock("a: 1\n", "b: 2\n"), "a: 1\nb: 2\n");
  EXPECT_EQ(appendYAMLBlock("", "b: 2\n"), "b: 2\n");
}

}  // namespace
}  // namespace tolvanix::orgtemplates
