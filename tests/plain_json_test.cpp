// The quick way through the large texts: whatever the text, the result, the message and what stays
// decoded are the general decoder's, and the texts the service and the launcher write take it.
#include "records/plain_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace quorvane {
namespace {

// The members cover signed 64-bit, unsigned 32-bit, flag and optional text values, each with its
// own range or type errors. The defaulted equality lets a test compare a whole record, including
// one left half filled by an error.
struct Item {
  std::string Name;
  int64_t Size = 0;
  // Narrower than Size and unsigned: 4294967296 fits Size but is out of range here, and so is -1,
  // while -0 is accepted.
  uint32_t Mode = 0;
  bool Flag = false;
  // An absent value and an empty string compare as different, so the two decoders must agree on
  // which one null and "" give.
  std::optional<std::string> Tag;
  bool operator==(const Item&) const = default;
};
template <class V>
void describe(V& v, Item& r) {
  v("name", r.Name);
  v("size", r.Size);
  v("mode", r.Mode);
  v("flag", r.Flag);
  v("tag", r.Tag, Omit::empty);
}

// The shapes of both large texts: a list of records (the manifest) and a map of them (the record).
struct Book {
  std::string Title;
  std::vector<Item> Items;
  std::map<std::string, Item> Table;
  Item One;
  // Stands after the list in the type error case, so it shows whether decoding went on past the
  // wrong value.
  std::string Last;
  bool operator==(const Book&) const = default;
};
template <class V>
void describe(V& v, Book& r) {
  v("title", r.Title);
  v("items", r.Items);
  v("table", r.Table);
  v("one", r.One);
  v("last", r.Last);
}

constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

TEST(PlainJson, EveryTextDecodesAsTheGeneralDecoderDecodesIt) {
  // Valid JSON under a key Book does not have, nested 20 arrays deep. The quick way must leave it
  // to the general decoder, though it takes the shallow unknown values in "more".
  const std::string deepUnknown = R"({"x":)" + std::string(20, '[') + std::string(20, ']') + R"(,"title":"t"})";
  struct Case {
    std::string text;
    bool quick;  // whether the quick way takes it
    // The list limit handed to both decoders: with 2, two items take the quick way and three do
    // not.
    size_t entries = kNoLimit;
  };
  // Many cases stand in pairs around a bound: size 9223372036854775807 is quick and
  // 9223372036854775808 is not; table keys "a", "b" are quick and "b", "a" are not.
  const Case cases[] = {
      // the plain form
      {R"({"title":"t","items":[{"name":"a","size":-3,"mode":493,"flag":true},null,{}],)"
       R"("table":{"a":{"size":2},"b":null},"one":{"name":"n"},"last":"l"})",
       true},
      {" \n{ \"title\" : \"spaced\" ,\t\"items\" : [ ] }\r\n", true},
      {"{\"title\":\"é € \xf0\x9f\x98\x80 /\"}", true},
      {R"({"one":{"size":9223372036854775807,"mode":4294967295}})", true},
      {R"({"one":{"size":-9223372036854775808,"mode":-0}})", true},
      {R"({"title":null,"items":null,"table":null,"one":null,"last":null})", true},
      {R"({"items":[{"name":"a","tag":"t"},{"name":"b","tag":null},{"tag":""}]})", true},
      {R"({"unknown":"x","more":[1,true,null,{"k":"v"}],"title":"t","n":-5,"f":false})", true},
      {R"({"items":[{"name":"a"},{"name":"b"}]})", true, 2},
      {"null", true},
      {"{}", true},
      // left to the general decoder, which accepts them
      {R"({"title":"line\nbreak \"quoted\" \u00e9"})", false},
      {R"({"TITLE":"folded"})", false},
      {R"({"title":"first","title":"second"})", false},
      {R"({"Title":"fold","title":"exact"})", false},
      {R"({"table":{"b":{"size":1},"a":{"size":2}}})", false},
      {R"({"table":{"k":{"size":1},"k":{"mode":2}}})", false},
      {R"({"one":{"size":1.0}})", false},
      {R"({"more":1.5e3,"title":"t"})", false},
      {"{\"title\":\"a\xc3\",\"last\":\"\xed\xa0\x80\"}", false},
      {deepUnknown, false},
      // type errors, and what stays decoded before them
      {R"({"title":"t","items":[{"name":"a"},{"name":"b","size":"x"},{"name":"c"}],"last":"l"})", false},
      {R"({"one":{"mode":-1}})", false},
      {R"({"one":{"mode":4294967296}})", false},
      {R"({"one":{"size":9223372036854775808}})", false},
      {R"({"one":{"size":-9223372036854775809}})", false},
      {R"({"one":{"size":1e400}})", false},
      {R"({"one":{"flag":"yes"}})", false},
      {R"({"one":{"tag":5,"name":"n"}})", false},
      {R"({"items":[{"tag":["x"]}]})", false},
      {R"({"items":{}})", false},
      {R"({"table":[]})", false},
      {R"({"title":5})", false},
      {"[1]", false},
      // faults of the text
      {"", false},
      {R"({"title":"t")", false},
      {R"({"title":"t",})", false},
      {R"({"title":"t"} x)", false},
      {R"({"one":{"size":01}})", false},
      {"{\"title\":\"\x01\"}", false},
      {"\xef\xbb\xbf{}", false},
      {R"({"items":[{"name":"a"},{"name":"b"},{"name":"c"}]})", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    Book quick;
    // Only the answer is checked here; the decoded values are compared below, through decodeLarge.
    EXPECT_EQ(plain_json::decode(c.text, quick, c.entries), c.quick);
    for (WrongType wrong : {WrongType::fails, WrongType::skipped}) {
      SCOPED_TRACE(wrong == WrongType::fails ? "wrong types fail" : "wrong types skipped");
      Book general;
      const Status want = decodeJsonStream(readerOf(c.text), general, {.listEntries = c.entries}, wrong);
      Book got;
      // The general result starts empty, so leftovers in the target would show: for {} the title
      // must end up empty, not "stale".
      got.Title = "stale";
      const Status have = decodeLarge(c.text, got, {.listEntries = c.entries}, wrong);
      // The message is built only when the two disagree, so the side whose error it reads is the
      // one that failed.
      ASSERT_EQ(have.has_value(), want.has_value()) << (have ? want.error().message() : have.error().message());
      if (!have) {
        EXPECT_EQ(have.error().message(), want.error().message());
      }
      // Compared after a failure too: a title read before the wrong type must be the same in both.
      EXPECT_EQ(got, general);
    }
  }
}

// A manifest as the service writes it takes the quick way, or every update check would pay for
// the general decoder again.
TEST(PlainJson, TheServicesManifestTakesTheQuickWay) {
  // The accents in Notes and the & in the URLs matter: the table above has a text with escapes
  // declined, so how encodeJson writes such characters can decide the way taken.
  Manifest m{.GameID = "bruma",
             .Platform = kPlatform,
             .Version = "1.2.0",
             .Launch = "bin/bruma.exe",
             .Notes = "Notas: más niebla",
             .Size = 7};
  // The entries leave out different members, so defaults must survive the round trip as well.
  m.Files = {
      File{.Path = "bin/bruma.exe",
           .Size = 7,
           .SHA256 = std::string(64, 'a'),
           .Mode = 0755,
           .URL = "https://cdn.example/f/aaaa?exp=1&sig=x"},
      File{.Path = "datos/mapa.dat", .Size = 0, .SHA256 = std::string(64, 'b')},
      File{.Path = "datos/grande.pak",
           .Size = 5,
           .SHA256 = std::string(64, 'c'),
           .URL = "https://cdn.example/g",
           .Chunks = "https://cdn.example/g.chunks"},
      File{.Path = "latest", .Link = "bin"},
  };
  m.Signature = std::string(86, 'Q') + "==";
  const std::string text = encodeJson(m);
  Manifest quick;
  // Calls the quick way directly, since decodeLarge would give the same result after falling back.
  ASSERT_TRUE(plain_json::decode(text, quick, kNoLimit));
  EXPECT_EQ(quick, m);
}

TEST(PlainJson, ReadsAllOfAReaderInWhateverPiecesItGives) {
  const std::string text(200'000, 'x');
  size_t at = 0;
  const std::string read = readAllText([&](char* buf, size_t size) -> size_t {
    // At most 777 bytes a call, so a short piece is not the end: 257 full pieces make 199,689
    // bytes, the next gives the last 311, and after that it returns 0.
    const size_t n = std::min({size, text.size() - at, size_t{777}});
    text.copy(buf, n, at);
    at += n;
    return n;
  });
  EXPECT_EQ(read, text);
  EXPECT_EQ(readAllText(readerOf(text), text.size()), text);
  EXPECT_EQ(readAllText(readerOf("")), "");
}

}  // namespace
}  // namespace quorvane
