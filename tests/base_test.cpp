/*
 * Exercises errors, cancellable contexts, JSON, SHA-256, hex and Base64 through their public
 * functions. The JSON tests work on small records whose describe functions pair each JSON key with
 * a field, and the same pairing drives encodeJson, decodeJson and decodeJsonStream. Inner and
 * Outer check exact texts and lenient reading. Leaf and Tree compare two routes: what the document
 * route yields, success or failure, is the expected value for the streaming route. The tests share
 * no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/json.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Each wrapPrefix puts its word and ": " in front, so the outermost step reads first. The kind is
// looked up through the wrappers, and find returns the inner error itself, whose message has no
// prefix: "not_owned", not "x: not_owned".
TEST(Error, WrappingKeepsTheCauseVisible) {
  Error wrapped = Error::wrapPrefix("instalar", Error::wrapPrefix("escribir", diskError()));
  EXPECT_EQ(wrapped.message(), "instalar: escribir: disk");
  EXPECT_TRUE(is(wrapped, ErrorKind::disk));
  EXPECT_FALSE(is(wrapped, ErrorKind::offline));

  Error answer = Error::wrapPrefix("x", Error::serverAnswer(403, "not_owned"));
  // An ASSERT, because the next two lines dereference what find returns.
  ASSERT_NE(find(answer, ErrorKind::server_answer), nullptr);
  EXPECT_EQ(find(answer, ErrorKind::server_answer)->status(), 403);
  EXPECT_EQ(find(answer, ErrorKind::server_answer)->message(), "not_owned");
}

TEST(Error, SpaceCarriesTheMissingBytes) {
  Error err = Error::space(1234567);
  EXPECT_EQ(err.message(), "space:1234567");
  EXPECT_EQ(err.missingBytes(), 1234567);
  // is takes either an ErrorKind or a PageCode, and both have to be found beneath the prefix.
  EXPECT_TRUE(is(Error::wrapPrefix("instalar", err), ErrorKind::space));
  EXPECT_TRUE(is(Error::wrapPrefix("instalar", err), PageCode::space));
}

// A page code is matched through the error's code or kind, not its wording: coded(PageCode::busy)
// is busy, while an ErrorKind::other error with the message "busy" matches no code.
TEST(Error, ThePageCodeTravelsBesideTheMessage) {
  struct Case {
    const char* what;
    Error err;
    std::optional<PageCode> code;  // found through the wrapping
    ErrorKind kind;
  };
  const Case cases[] = {
      {"a code of the launcher", Error::coded(PageCode::busy), PageCode::busy, ErrorKind::other},
      {"a code with a kind of its own", Error::coded(PageCode::disk), PageCode::disk, ErrorKind::disk},
      {"a kind that is a code", Error(ErrorKind::offline, "sin red"), PageCode::offline, ErrorKind::offline},
      {"wrapped", Error::wrapPrefix("jugar", Error::coded(PageCode::launch)), PageCode::launch, ErrorKind::other},
      // The service's 401 "login" ends the sign-in as the launcher's own "login" does.
      {"the service's login", Error::serverAnswer(401, "login"), PageCode::login, ErrorKind::server_answer},
      {"a code only the service has", Error::serverAnswer(403, "not_owned"), std::nullopt, ErrorKind::server_answer},
      {"a message that reads like a code", Error(ErrorKind::other, "busy"), std::nullopt, ErrorKind::other},
      {"a kind that is no code", linkExpiredError(), std::nullopt, ErrorKind::link_expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(is(c.err, c.kind));
    // Tries the whole code table, so an error that also matched a second code would fail. Where
    // c.code is nullopt the comparison is false for each row, which demands that no code match.
    for (const Word<PageCode>& row : kPageCodes) EXPECT_EQ(is(c.err, row.value), c.code == row.value) << row.text;
  }
  // The codes that have a kind keep the messages they always had.
  EXPECT_EQ(Error::coded(PageCode::bad_path).message(), "bad_path");
  EXPECT_EQ(unsignedError().message(), "unsigned");
}

// Cancels the middle of three levels: the worker below ends with the cancelled kind while the root
// above stays live.
TEST(Context, CancelReachesDescendantsButNotParents) {
  Ctx root = Context::background();
  Ctx task = root->child();
  Ctx worker = task->child();
  task->cancel();
  EXPECT_TRUE(worker->done());
  EXPECT_TRUE(is(*worker->err(), ErrorKind::cancelled));
  EXPECT_FALSE(root->done());
  // A child derived after the cancel is born cancelled.
  EXPECT_TRUE(task->child()->done());
}

// The 5 s sleep returns false once the 10 ms limit passes, and it is also the wait that the
// following checks depend on. By then inner is done despite asking for 1 h, and it reports
// deadline rather than cancelled, though isCancellation accepts that kind too.
TEST(Context, DeadlineEndsWithItsOwnError) {
  Ctx root = Context::background();
  Ctx limited = root->withTimeout(10ms);
  Ctx inner = limited->withTimeout(1h);  // never outlives its parent's deadline
  EXPECT_FALSE(limited->sleepFor(5s));
  EXPECT_TRUE(inner->done());
  EXPECT_TRUE(is(*inner->err(), ErrorKind::deadline));
  EXPECT_TRUE(isCancellation(*inner->err()));
}

TEST(Context, SleepWakesOnCancel) {
  Ctx ctx = Context::background()->child();
  // Declared after ctx, which it captures by reference: the jthread is destroyed first and joins
  // there, so ctx outlives the thread's use of it.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx->sleepFor(30s));
  // An unbroken sleep would take 30 s and the cancel comes after about 20 ms, so 20 s tells the
  // two apart even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // a bound, not a timing assertion
}

struct Inner {
  std::string Name;
  int64_t Size = 0;
};
// The key given here is the JSON name, independent of the field's spelling, and the order of the
// calls is the order in which members are written.
template <class V>
void describe(V& v, Inner& r) {
  v("name", r.Name);
  v("size", r.Size);
}

// Covers the value shapes in one record: text, map, optional, list, unsigned and bool. Zeta stands
// before Alpha so that a writer sorting its members by name would be noticed.
struct Outer {
  std::string Zeta;
  std::string Alpha;
  std::map<std::string, std::string> Table;
  std::optional<Inner> Item;
  std::vector<Inner> Items;
  uint32_t Mode = 0;
  bool Flag = false;
  std::string Skipped;
};
template <class V>
void describe(V& v, Outer& r) {
  v("zeta", r.Zeta);
  v("alpha", r.Alpha);
  v("table", r.Table);
  v("item", r.Item);
  v("items", r.Items);
  v("mode", r.Mode);
  v("flag", r.Flag);
  // With Omit::empty an empty string leaves the member out altogether, whereas alpha, without it,
  // is written as "".
  v("skipped", r.Skipped, Omit::empty);
}

// An unset optional is written as null and an empty list as []; skipped is absent from the
// expected text because it is empty.
TEST(Json, WritesInDeclarationOrderWithSortedMapKeys) {
  Outer r;
  r.Zeta = "z";
  r.Table = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(encodeJson(r),
            R"({"zeta":"z","alpha":"","table":{"a":"1","b":"2"},"item":null,"items":[],"mode":0,"flag":false})");
}

// Neither 0xFF nor 0xFE can occur in UTF-8, and each bad byte gets its own U+FFFD (EF BF BD), so
// two bytes give two replacements.
TEST(Json, InvalidUtf8IsReplacedNotFatal) {
  Outer r;
  r.Zeta = std::string("Juego \xff\xfe fin");
  std::string text = encodeJson(r);
  EXPECT_NE(text.find("Juego \xEF\xBF\xBD\xEF\xBF\xBD fin"), std::string::npos);

  Outer back;
  // C3 opens a two-byte sequence but the closing quote follows. Only the C3 may be replaced:
  // swallowing the quote with it would leave the string unterminated.
  ASSERT_TRUE(decodeJson("{\"zeta\":\"a\xc3\"}", back));
  EXPECT_EQ(back.Zeta, "a\xEF\xBF\xBD");
}

// Keys match whatever their case, unknown members are passed over with their contents, and null is
// accepted for a map.
TEST(Json, ReadsLeniently) {
  Outer r;
  r.Alpha = "kept";
  ASSERT_TRUE(decodeJson(
      R"({"ZETA":"upper","unknown":{"x":1},"Item":{"NAME":"n","size":7},"items":[{"name":"a"}],"mode":493,"table":null})",
      r));
  EXPECT_EQ(r.Zeta, "upper");
  EXPECT_EQ(r.Alpha, "kept");  // absent members keep their value
  ASSERT_TRUE(r.Item.has_value());
  EXPECT_EQ(r.Item->Name, "n");
  EXPECT_EQ(r.Item->Size, 7);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Mode, 493u);
}

// Both keys fit the zeta member once case is ignored; the one spelled as describe spells it
// decides.
TEST(Json, ExactNameWinsOverCaseFold) {
  Outer r;
  ASSERT_TRUE(decodeJson(R"({"Zeta":"fold","zeta":"exact"})", r));
  EXPECT_EQ(r.Zeta, "exact");
}

// Any answer of the service, bridge call or file of ours may be hostile or broken: nesting beyond
// the limit is refused as an error, where copying the parsed value used to overflow the stack.
TEST(Json, NestingBeyondTheLimitIsRefusedNotFatal) {
  // Repeats open, then inner, then close: depth 2 with "[" and "]" gives [[]]. Objects need an
  // inner value, since {"a":} is not JSON; with "0" depth 2 gives {"a":{"a":0}}.
  auto nested = [](size_t depth, const std::string& open, const std::string& close, const std::string& inner = "") {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Spells ["\"[[[..."]: the brackets are string content and add no depth. A scan that took the
  // escaped quote for the string's end would count 70,000 levels.
  const std::string deepInString = "[\"\\\"" + std::string(70'000, '[') + "\"]";
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // Arrays and objects count alike: one array around kJsonDepthLimit - 1 objects lands exactly on
  // the limit. The leading 1000 closers check that they earn no credit; a counter allowed to fall
  // to -1000 would miss the excess depth that follows.
  const Case cases[] = {
      {"arrays at the limit", nested(kJsonDepthLimit, "[", "]"), true},
      {"objects at the limit", "[" + nested(kJsonDepthLimit - 1, "{\"a\":", "}", "0") + "]", true},
      {"arrays one past the limit", nested(kJsonDepthLimit + 1, "[", "]"), false},
      {"objects one past the limit", nested(kJsonDepthLimit + 1, "{\"a\":", "}", "0"), false},
      {"140 kB of brackets", nested(70'000, "[", "]"), false},
      {"brackets never closed", std::string(70'000, '['), false},
      {"a deep value inside a member", "{\"account\":" + nested(70'000, "[", "]") + "}", false},
      {"brackets inside a string after an escaped quote", deepInString, true},
      {"closing brackets first", std::string(1000, ']') + nested(kJsonDepthLimit + 1, "[", "]"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseJson(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses) << (parsed ? "" : parsed.error().message());
    if (parsed) {
      Json copy = *parsed;  // copies and writes recurse once per level
      // Comparing lengths is enough here because the accepted texts hold no optional whitespace,
      // so writing them back gives as many bytes as were read.
      EXPECT_EQ(dumpJson(copy).size(), c.text.size());
    } else {
      // Excess depth is the error reported even where the text is also malformed, as with brackets
      // never closed.
      EXPECT_EQ(parsed.error().message(), "json: más de 256 niveles anidados");
    }
  }
  Outer r;
  EXPECT_FALSE(decodeJson("{\"items\":" + nested(70'000, "[", "]") + "}", r));
}

// Numbers are range-checked, not wrapped: -1 does not fit the unsigned mode, and 4294967296 is one
// past the largest uint32_t. An empty text and a top-level array are refused as well.
TEST(Json, RejectsWrongTypesAndBrokenText) {
  struct Case {
    const char* text;
  };
  for (const Case& c :
       {Case{R"({"zeta":5})"}, Case{R"({"mode":-1})"}, Case{R"({"mode":4294967296})"}, Case{R"({"flag":"yes"})"},
        Case{R"({"items":{}})"}, Case{R"({"zeta":)"}, Case{""}, Case{"[1]"}}) {
    Outer r;
    EXPECT_FALSE(decodeJson(c.text, r)) << c.text;
  }
}

// ---- Streaming decoding and direct writing: the document's results, without the document

struct Leaf {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;
  bool Flag = false;
  std::optional<std::string> Note;
  std::optional<int64_t> Count;
  bool operator==(const Leaf&) const = default;
};
template <class V>
void describe(V& v, Leaf& r) {
  v("name", r.Name);
  v("size", r.Size);
  v("mode", r.Mode);
  v("flag", r.Flag);
  // On an optional, Omit::empty drops only the unset state. A note set to "" or a count set to 0
  // is still written, which the round trip of the "empty note" leaf relies on.
  v("note", r.Note, Omit::empty);
  v("count", r.Count, Omit::empty);
}

// Places Leaf as list element, map value and plain member, so a type error can strike in each
// position. Comparing whole trees then shows which members were decoded around it.
struct Tree {
  std::string Zeta;
  std::vector<Leaf> Items;
  std::map<std::string, Leaf> Table;
  Leaf One;
  std::map<std::string, std::string> Words;
  std::string Last;
  bool operator==(const Tree&) const = default;
};
template <class V>
void describe(V& v, Tree& r) {
  v("zeta", r.Zeta);
  v("items", r.Items);
  v("table", r.Table);
  v("one", r.One);
  v("words", r.Words);
  v("last", r.Last, Omit::empty);
}

// Hands out the text one byte at a time: every UTF-8 sequence and token is cut somewhere.
JsonReader byteByByte(std::string_view text) {
  // The lambda is mutable because it advances its own copy of the view; returning 0 marks the end
  // of the input. The view doesn't own the characters, so the text must outlive the reader.
  return [text](char* buf, size_t size) mutable -> size_t {
    if (text.empty() || size == 0) return 0;
    buf[0] = text[0];
    text.remove_prefix(1);
    return 1;
  };
}

// Each text decoded through the document and as a stream, whole and a byte at a time: the same
// outcome, the same message and the same record, also what a type error leaves decoded.
TEST(JsonStream, DecodesAsTheDocumentDoes) {
  auto deep = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Only inputs are listed, since decodeJson supplies the expected outcome of each. In the items
  // case with kJsonDepthLimit - 2 brackets, the object and the list take the other two levels,
  // which reaches the limit exactly.
  const std::string cases[] = {
      // accepted
      R"({"zeta":"z","items":[{"name":"a","size":-3,"mode":493,"flag":true},null,{}],"table":{"b":{"size":2},"a":null},)"
      R"("one":{"NAME":"n"},"words":{"x":"1","y":null},"last":"l","unknown":{"deep":[1,{"a":null}]}})",
      R"({"Zeta":"fold","zeta":"exact"})",
      R"({"zeta":"exact","Zeta":"fold"})",
      R"({"ZETA":"first","Zeta":"second"})",
      R"({"zeta":"one","zeta":"two"})",
      R"({"zeta":"x","zeta":null})",
      R"({"items":[{"name":"a"}],"ITEMS":[{"name":"b"}]})",
      R"({"items":[{"name":"a"}],"items":[]})",
      R"({"table":{"k":{"size":1},"k":{"mode":2}}})",
      R"({"one":{"size":1},"one":{"mode":2}})",
      R"({"zeta":5,"zeta":"replaced"})",
      R"({"Zeta":5,"zeta":"exact"})",
      R"({"zeta":"exact","Zeta":5})",
      "null",
      "{}",
      " \n{\"zeta\" : \"spaced\" }\t",
      "{\"zeta\":\"a\xc3\",\"last\":\"\xff\xfe\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\x80\"}",
      R"({"zeta":"\u00e9\ud83d\ude00\n\"\\"})",
      R"({"one":{"size":9223372036854775807,"mode":4294967295}})",
      R"({"one":{"size":-9223372036854775808}})",
      R"({"one":{"note":"n","count":0},"items":[{"note":""},{"note":null,"count":-1},{"NOTE":"a","note":"b"}]})",
      deep(kJsonDepthLimit),
      R"({"items":[)" + deep(kJsonDepthLimit - 2) + "]}",
      // type errors: which one counts and what stays decoded
      R"({"zeta":5})",
      R"({"one":{"mode":-1}})",
      R"({"one":{"mode":4294967296}})",
      R"({"one":{"size":9223372036854775808}})",
      R"({"one":{"size":1.0}})",
      R"({"one":{"size":1e400}})",
      R"({"one":{"flag":"yes"}})",
      R"({"one":[]})",
      R"({"one":"x"})",
      R"({"items":{}})",
      R"({"items":"x"})",
      R"({"table":[]})",
      R"({"words":{"a":"1","b":2,"c":"3"}})",
      R"({"zeta":"z","items":[{"name":"a"},{"name":"b","size":"x","mode":1},{"name":"c"}],"one":{"name":"o"},"last":"l"})",
      R"({"last":"l","one":{"name":"o"},"table":{"a":{"size":1},"b":{"size":"x","mode":2},"c":{}},"zeta":"z"})",
      R"({"last":"l","one":{"name":"o","size":[1]},"zeta":7})",
      R"({"items":[5]})",
      R"({"one":{"note":5,"name":"after"}})",
      R"({"one":{"name":"before","count":"x"}})",
      R"({"one":{"count":1.5}})",
      R"({"one":{"note":["n"],"count":2}})",
      R"({"one":{"note":{"a":1}}})",
      R"({"items":[{"name":"a"},[]]})",
      "[1]",
      "5",
      "\"text\"",
      // faults of the text itself
      "",
      "{",
      R"({"zeta":)",
      R"({"zeta":"z"} x)",
      R"({"zeta":"z",})",
      R"({"zeta":5,"items":[)",
      R"({'zeta':1})",
      "{\"zeta\":\"\x01\"}",
      "\xef\xbb\xbf{}",
      "{\xff:1}",
      deep(kJsonDepthLimit + 1),
      R"({"zeta":5,"items":)" + deep(70'000),
      R"({"zeta":} )" + deep(kJsonDepthLimit + 1),
      R"({"zeta":"z"})" + std::string(300, '['),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    Tree viaDocument;
    Status want = decodeJson(text, viaDocument);
    for (bool pieces : {false, true}) {
      SCOPED_TRACE(pieces ? "a byte at a time" : "whole");
      Tree streamed;
      streamed.Zeta = "stale";  // a stream starts from zero values
      Status got = pieces ? decodeJsonStream(byteByByte(text), streamed) : decodeJsonStream(text, streamed);
      // The message is built only on a mismatch, when exactly one of the two holds an error; the
      // conditional picks that one.
      ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message() : got.error().message());
      if (!got) {
        EXPECT_EQ(got.error().message(), want.error().message());
      }
      // Compared after failures too. For the empty text the document's record still has an empty
      // Zeta, so the stream must clear "stale" even when it decodes nothing.
      EXPECT_EQ(streamed, viaDocument);
    }
  }
}

// The launcher's own files read a wrongly typed value as null: the same in both ways, an optional
// member left empty as the document leaves it.
TEST(JsonStream, SkipsWrongTypesAsTheDocumentDoes) {
  // Mistyped optionals sit beside good members: in the first text note and count stay unset while
  // name and zeta are read. A fraction such as 1.5 is a wrong type for the integer count.
  const std::string cases[] = {
      R"({"one":{"note":5,"name":"after","count":"x"},"zeta":"z"})",
      R"({"one":{"note":["n"],"count":{"a":1},"size":3}})",
      R"({"items":[{"note":"kept","count":1.5},{"count":2,"note":false}]})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Tree viaDocument, streamed;
    ASSERT_TRUE(decodeJson(text, viaDocument, WrongType::skipped));
    ASSERT_TRUE(decodeJsonStream(text, streamed, WrongType::skipped));
    EXPECT_EQ(streamed, viaDocument);
  }
}

// A text cut inside a record leaves nothing decoded: a record file cut midway by a crash reads as
// no record, never as one whose later members are missing.
TEST(JsonStream, ACutTextLeavesTheRecordEmpty) {
  // zeta and the first item are complete before the cut, so the decoder has to take back values it
  // has already read.
  Tree t;
  EXPECT_FALSE(decodeJsonStream(R"({"zeta":"z","items":[{"name":"a"},{"name":)", t));
  EXPECT_EQ(t, Tree{});
}

// The text written straight from a record is the document's, byte for byte, whatever the strings
// hold: earlier versions wrote the document's text and read it back.
TEST(JsonStream, WritesTheDocumentsBytes) {
  Tree t;
  // The NUL is appended as a single char because a C string literal would end at it. The tail E2
  // 82 is a three-byte sequence missing its last byte.
  t.Zeta = std::string("quote \" backslash \\ slash / tab \t nl \n cr \r ff \f bs \b nul ") + '\0' +
           " \x01\x1f del \x7f é € 😀 bad \xff\xfe cut \xe2\x82";
  // 0755 is octal for 493. The leaves also carry the smallest int64_t and the largest uint32_t,
  // where number formatting is most easily wrong.
  t.Items = {Leaf{"a", -1, 0755, true}, Leaf{},
             Leaf{"\x7f", std::numeric_limits<int64_t>::min(), UINT32_MAX, false, "note é", -7},
             Leaf{"empty note", 0, 0, false, "", 0}};
  t.Table = {{"z", Leaf{"z", 1, 0, false}}, {"\xff key", Leaf{}}, {"", Leaf{"empty", 0, 0, true}}};
  t.Words = {{"k", "\"v\""}};
  Outer withOptional;
  withOptional.Item = Inner{"i", 3};
  withOptional.Items = {Inner{"\xc3", std::numeric_limits<int64_t>::max()}};
  // toJson builds the document and dumpJson writes it, giving the reference text. Default records
  // are compared as well, since there the omitted members and the nulls matter.
  EXPECT_EQ(encodeJson(t), dumpJson(toJson(t)));
  EXPECT_EQ(encodeJson(Tree{}), dumpJson(toJson(Tree{})));
  EXPECT_EQ(encodeJson(withOptional), dumpJson(toJson(withOptional)));
  EXPECT_EQ(encodeJson(Outer{}), dumpJson(toJson(Outer{})));
  Tree back;
  ASSERT_TRUE(decodeJsonStream(encodeJson(t), back));
  // Only Items and Words are compared: the invalid bytes in Zeta and in a Table key are replaced
  // on writing, so those members don't return as they were.
  EXPECT_EQ(back.Items, t.Items);
  EXPECT_EQ(back.Words, t.Words);
}

TEST(Digest, Sha256OfKnownTexts) {
  // FIPS 180-2's examples and the empty text.
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "ab" and then "c" must equal hashing "abc" at once: where the input is split has no
  // effect on the digest.
  Sha256 running;
  running.update("ab", 2);
  running.update("c", 1);
  EXPECT_EQ(running.hex(), sha256Hex("abc"));
  // hex() starts the digest afresh.
  EXPECT_EQ(running.hex(), sha256Hex(""));
}

TEST(Digest, HexRoundTripsEveryByteAndRefusesWhatIsNotHex) {
  std::string all;
  // The counter is an int because an unsigned char could never reach 256 to end the loop.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The explicit length 4 is needed because the first byte is NUL, which would otherwise end the
  // text at once.
  EXPECT_EQ(toHex(std::string_view("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(decodeHex(toHex(all)), all);
  // Upper-case digits are read although toHex writes lower case. Odd lengths, other letters and
  // surrounding spaces refuse the whole text rather than yield a partial result.
  EXPECT_EQ(decodeHex("ABcd"), std::string("\xab\xcd"));
  for (const char* bad : {"a", "abc", "0g", " 00", "00 "}) EXPECT_EQ(decodeHex(bad), std::nullopt) << bad;
}

TEST(Digest, Base64DecodesThePaddedStandardAlphabetOnly) {
  struct Case {
    const char* text;
    // Optional, so that the empty text, which decodes to zero bytes, stays distinct from a
    // refusal.
    std::optional<std::string> bytes;
  };
  // For "+/+/" the values 62, 63, 62, 63 make the bits 111110 111111 111110 111111, regrouped as
  // FB FF BF. "Z===" is refused because one character carries 6 bits, less than a byte.
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"Zg", std::nullopt},      // padding missing
      {"Zm9v\n", std::nullopt},  // whitespace
      {"-_-_", std::nullopt},    // the URL alphabet
      {"Z===", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace quorvane
