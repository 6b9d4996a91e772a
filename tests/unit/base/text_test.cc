/*
 * Checks that markupEscape turns &, <, > and both quotes into references, numeric ones for the
 * quotes, and leaves plain text and UTF-8 bytes as they are.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace ferrobin {
namespace {

TEST(MarkupEscape, WritesEachMarkupCharacterAsAReference) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"photos/a b+c.jpg", "photos/a b+c.jpg"}, Case{"a&b", "a&amp;b"},
        Case{"<x>", "&lt;x&gt;"}, Case{"say \"hi\" 'now'", "say &#34;hi&#34; &#39;now&#39;"},
        Case{"&&", "&amp;&amp;"}, Case{"caf\xc3\xa9<", "caf\xc3\xa9&lt;"}}) {
    EXPECT_EQ(markupEscape(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace ferrobin
