#include "core/markup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::markup {
namespace {

// The events as one line each: "<name", "</name", "raw:text", "text:decoded".
template <class S>
class Recorder final : public HtmlEvents<S> {
 public:
  std::vector<std::string> seen;
  void start_tag(std::string_view name) override { seen.push_back("<" + std::string(name)); }
  void end_tag(std::string_view name) override { seen.push_back("</" + std::string(name)); }
  void text(S run, bool raw) override {
    std::basic_string<typename S::value_type> out;
    if (raw)
      out.assign(run);
    else
      unescape_into(run, out);
    if constexpr (std::is_same_v<S, std::string_view>)
      seen.push_back((raw ? "raw:" : "text:") + out);
    else
      seen.push_back((raw ? "raw:" : "text:") + vesk::text::to_utf8(out));
  }
};

// Events of the UTF-8 and the UTF-32 form, which must agree; nullopt when declined.
std::optional<std::vector<std::string>> events(const std::string& html) {
  Recorder<std::string_view> narrow;
  Recorder<std::u32string_view> wide;
  const std::u32string html32 = vesk::text::from_utf8(html);
  const bool a = html_events(std::string_view(html), narrow);
  const bool b = html_events(std::u32string_view(html32), wide);
  EXPECT_EQ(a, b) << html;
  if (!a) return std::nullopt;
  EXPECT_EQ(narrow.seen, wide.seen) << html;
  return narrow.seen;
}

using Events = std::vector<std::string>;

TEST(MarkupEvents, WhatHtmlParserReports) {
  struct Case {
    std::string html;
    Events want;
  } cases[] = {
      {"<P Class=x>a &amp; b</P>", {"<p", "text:a & b", "</p"}},
      {"<br/><br /><img src=\"a>b\" alt='c'/>x",
       {"<br", "</br", "<br", "</br", "<img", "</img", "text:x"}},
      {"<a href=x/y>l</a >", {"<a", "text:l", "</a"}},
      {"<script>if (a<b) s='</div>'</script>t",
       {"<script", "raw:if (a<b) s='</div>'", "</script", "text:t"}},
      {"<STYLE></STYLE>", {"<style", "</style"}},
      {"<!DOCTYPE html><?xml x?><!-- c -- c --->a<!---->b", {"text:a", "text:b"}},
      {"a < b <3 &copy caf\xc3\xa9<", {"text:a ", "text:<", "text: b ", "text:<", "text:3 \xc2\xa9 caf\xc3\xa9", "text:<"}},
      {"<title>R&amp;D</title>", {"<title", "text:R&D", "</title"}},
      {"<p\n  data-x = 'y'\tchecked>", {"<p"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(events(c.html), c.want) << c.html;
}

TEST(MarkupEvents, DeclinesWhatVersionsReadDifferentlyOrMalformed) {
  const char* declined[] = {
      "<p",                        // unfinished tag
      "<a href=\"x>",              // unfinished value
      "<a x=1=2>",                 // a second "="
      "<a x='1'y>",                // no space between attributes
      "<a href=x/>",               // a plain value before "/>"
      "<a / b>",                   // a lone slash
      "<p\xc2\xa0>",               // a non-ASCII space in a tag
      "<p\v>",                     // \v
      "</ p>",                     // a blank after "</"
      "</p x>",                    // attributes on an end tag
      "</>",                       //
      "<![CDATA[x]]>",             // a marked section
      "<!bogus>",                  // a bogus comment
      "<!-->",                     // comment endings newer versions read as empty comments
      "<!--->",                    //
      "<!-- a --!> b -->",         //
      "<!-- a -- > b -->",         // closes early where blanks are allowed
      "<!-- unfinished",           //
      "<script>x",                 // unfinished raw text
      "<script>a</script x>",      // an end tag read differently
      "<script>a</ script>",       //
      "<script><!--<script></script>",  // a script tag inside a commented script
      "<script/>",                 // self-closing raw element
      "<title>a<b>c</b></title>",  // tags inside text newer versions take as raw
      "<textarea>x</textarea",     //
      "<plaintext>x",              //
  };
  for (const char* html : declined) EXPECT_EQ(events(html), std::nullopt) << html;
  EXPECT_EQ(events(std::string("a\0b", 3)), std::nullopt);  // NUL
}

TEST(MarkupReferences, DecodedAsHtmlUnescape) {
  struct Case {
    std::u32string in, want;
  } cases[] = {
      {U"&amp;&lt;&gt", U"&<>"},
      {U"&notit;", U"\u00acit;"},  // the longest name without ";" that is a prefix
      {U"&#0;&#x110000;&#xD800;&#128;", U"\uFFFD\uFFFD\uFFFD\u20AC"},
      {U"&#1;x", U"x"},            // dropped
      {U"&#00000000000000000000000000000000000065;", U"A"},
      {U"& &# &#x &unknown;", U"& &# &#x &unknown;"},
  };
  for (const Case& c : cases) {
    std::u32string out;
    unescape_into(std::u32string_view(c.in), out);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace vesk::markup
