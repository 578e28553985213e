#include "base/json.h"

#include <algorithm>
#include <istream>
#include <streambuf>

#include "base/ascii.h"

namespace quorvane {

namespace json_detail {

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &exact.value();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

namespace {
std::string typeMessage(std::string_view where, std::string_view want, std::string_view got) {
  std::string msg = "json: cannot decode ";
  msg += got;
  if (!where.empty()) msg += std::string(" into member \"") + std::string(where) + "\"";
  msg += std::string(" (want ") + std::string(want) + ")";
  return msg;
}
}  // namespace

bool Decoder::typeError(std::string_view where, std::string_view want, const Json& got) {
  if (error || wrong == WrongType::skipped) return false;
  error = typeMessage(where, want, got.type_name());
  return false;
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::object:
      return "object";
    case Kind::array:
      return "array";
    case Kind::string:
      return "string";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
      return "number";
  }
  return "discarded";
}

void typeFault(const Target& target, std::string_view want, Kind got) {
  if (target.wrong == WrongType::skipped) {
    if (target.field != nullptr) target.ops->reset(target.field);
    return;
  }
  if (target.fault != nullptr) *target.fault = typeMessage(target.where, want, kindName(got));
}

namespace {

class RecordFrame final : public Frame {
 public:
  RecordFrame(std::vector<StreamMember> members, const Target& target)
      : members_(std::move(members)), target_(target) {}

  void key(std::string& name) override {
    current_ = nullptr;
    StreamMember* folded = nullptr;
    for (StreamMember& m : members_) {
      if (name == m.name) return select(m, 2);
      if (folded == nullptr && equalFold(name, m.name)) folded = &m;
    }
    // A name equal only without regard to case counts when no other name did before it; a later
    // exact name still replaces it.
    if (folded != nullptr && folded->rank == 0) select(*folded, 1);
  }

  [[nodiscard]] Target next() override {
    if (current_ == nullptr) return {};
    return {current_->field, current_->ops, &current_->fault, current_->name, target_.wrong};
  }

  void close() override {
    auto failed = std::find_if(members_.begin(), members_.end(), [](const StreamMember& m) { return m.fault; });
    if (failed == members_.end()) return;
    if (target_.fault != nullptr) *target_.fault = std::move(failed->fault);
    for (auto it = failed + 1; it != members_.end(); ++it) it->ops->reset(it->field);
  }

 private:
  // The value that follows replaces whatever an earlier name put there.
  void select(StreamMember& m, uint8_t rank) {
    m.rank = rank;
    m.fault.reset();
    m.ops->reset(m.field);
    current_ = &m;
  }

  std::vector<StreamMember> members_;
  Target target_;
  StreamMember* current_ = nullptr;
};

}  // namespace

std::unique_ptr<Frame> recordFrame(std::vector<StreamMember> members, const Target& target) {
  return std::make_unique<RecordFrame>(std::move(members), target);
}

void appendString(std::string& out, std::string_view value) {
  bool plain =
      std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
  if (!plain) {
    // Escapes, control characters and UTF-8 (valid or not) exactly as the document writes them.
    out += dumpJson(Json(std::string(value)));
    return;
  }
  out += '"';
  out += value;
  out += '"';
}

}  // namespace json_detail

namespace {
// Appends `s` with every invalid UTF-8 sequence replaced by U+FFFD and returns how many bytes it
// took. Unless `atEnd`, a sequence cut by the end of `s` is left for the next piece: with the
// rest of the text it may be valid.
size_t appendValidUtf8(std::string_view s, bool atEnd, std::string& out) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    size_t ascii = i;
    while (ascii < s.size() && p[ascii] < 0x80) ++ascii;
    out.append(s.substr(i, ascii - i));
    i = ascii;
    if (i == s.size()) break;
    unsigned char c = p[i];
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80)
      len = 1;
    else if ((c & 0xE0) == 0xC0)
      len = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
      len = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0)
      len = 4, min = 0x10000;
    if (len > 0 && i + len > s.size() && !atEnd) break;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? c : (len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return i;
}

// The depth of the deepest array or object in the text, fed in pieces. Brackets inside strings
// do not count; text that is not JSON is left to the parser to refuse.
struct NestingDepth {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;

  // Stops counting once past `limit`.
  void feed(std::string_view text, size_t limit) {
    for (char c : text) {
      if (inString) {
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        deepest = std::max(deepest, ++depth);
        if (deepest > limit) return;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
    }
  }
};

Error tooDeepError() {
  return Error(ErrorKind::other, "json: más de " + std::to_string(kJsonDepthLimit) + " niveles anidados");
}
}  // namespace

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  (void)appendValidUtf8(s, true, out);
  return out;
}

Result<Json> parseJson(std::string_view text) {
  // Refused before parsing: a value nested a hundred thousand deep parses, but copying, comparing
  // or writing it recurses once per level and overflows the stack of the thread that does it.
  NestingDepth nesting;
  nesting.feed(text, kJsonDepthLimit);
  if (nesting.deepest > kJsonDepthLimit) return fail(tooDeepError());
  try {
    return Json::parse(validUtf8(text));
  } catch (const Json::exception& e) {
    return fail(Error(ErrorKind::other, e.what()));
  }
}

namespace json_detail {
namespace {

// The text of a reader as the parser takes it: invalid UTF-8 replaced as validUtf8 does, and its
// nesting measured on the way, so that a text refused for its syntax is still refused for its
// depth first, as parseJson refuses it.
class ReaderBuffer final : public std::streambuf {
 public:
  explicit ReaderBuffer(const std::function<size_t(char*, size_t)>& read) : read_(read) {}

  [[nodiscard]] bool tooDeep() const { return nesting_.deepest > kJsonDepthLimit; }
  // Reads the rest of the text, for its nesting.
  void drain() {
    while (!tooDeep() && refill()) {
    }
  }

 protected:
  int_type underflow() override {
    while (gptr() == egptr()) {
      if (!refill()) return traits_type::eof();
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;

  // False at the end of the text.
  bool refill() {
    if (ended_ && raw_.empty()) return false;
    if (!ended_) {
      size_t kept = raw_.size();
      raw_.resize(kept + kPiece);
      size_t n = read_(raw_.data() + kept, kPiece);
      raw_.resize(kept + n);
      ended_ = n == 0;
    }
    text_.clear();
    raw_.erase(0, appendValidUtf8(raw_, ended_, text_));
    nesting_.feed(text_, kJsonDepthLimit);
    setg(text_.data(), text_.data(), text_.data() + text_.size());
    return true;
  }

  const std::function<size_t(char*, size_t)>& read_;
  std::string raw_;   // read, not yet passed on: the start of a UTF-8 sequence cut by a piece's end
  std::string text_;  // passed on to the parser
  bool ended_ = false;
  NestingDepth nesting_;
};

// The parser's events, delivered to the open frames.
class Events {
 public:
  Events(const Target& top, size_t listEntries) : top_(top), entriesLeft_(listEntries) {}

  [[nodiscard]] bool tooDeep() const { return tooDeep_; }
  [[nodiscard]] bool tooManyEntries() const { return tooManyEntries_; }
  [[nodiscard]] const std::optional<std::string>& syntaxFault() const { return syntax_; }

  bool null() { return scalar(Scalar{}); }
  bool boolean(bool b) {
    Scalar v{Kind::boolean};
    v.boolean = b;
    return scalar(v);
  }
  bool number_integer(int64_t i) {
    Scalar v{Kind::number};
    v.integer = true;
    v.negative = i < 0;
    v.i = i;
    v.u = static_cast<uint64_t>(i);
    return scalar(v);
  }
  bool number_unsigned(uint64_t u) {
    Scalar v{Kind::number};
    v.integer = true;
    v.u = u;
    return scalar(v);
  }
  bool number_float(double, const std::string&) { return scalar(Scalar{Kind::number}); }
  bool string(std::string& s) {
    Scalar v{Kind::string};
    v.text = &s;
    return scalar(v);
  }
  bool binary(Json::binary_t&) { return false; }  // never produced by JSON text
  bool start_object(size_t) { return open(Kind::object); }
  bool key(std::string& name) {
    frames_.back()->key(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_ = e.what();
    return false;
  }

 private:
  Target next() { return frames_.empty() ? top_ : frames_.back()->next(); }

  // Counted before the value reaches its list, skipped lists too: the count stops the text, not
  // one list. False when the value is one too many.
  bool takeEntry() {
    if (kinds_.empty() || kinds_.back() != Kind::array) return true;
    if (entriesLeft_ == 0) {
      tooManyEntries_ = true;
      return false;
    }
    --entriesLeft_;
    return true;
  }

  // A null leaves its target as it is: at zero, since every target is reset before its value.
  bool scalar(Scalar v) {
    if (!takeEntry()) return false;
    Target t = next();
    if (t.field != nullptr && v.kind != Kind::null) t.ops->scalar(t.field, v, t);
    return true;
  }
  bool open(Kind container) {
    if (frames_.size() >= kJsonDepthLimit) {
      tooDeep_ = true;
      return false;
    }
    if (!takeEntry()) return false;
    Target t = next();
    frames_.push_back(t.field != nullptr ? t.ops->open(t.field, container, t) : std::make_unique<SkipFrame>());
    kinds_.push_back(container);
    return true;
  }
  bool close() {
    frames_.back()->close();
    frames_.pop_back();
    kinds_.pop_back();
    return true;
  }

  Target top_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::vector<Kind> kinds_;  // what each open frame is: an array's values are list entries
  size_t entriesLeft_;
  bool tooDeep_ = false;
  bool tooManyEntries_ = false;
  std::optional<std::string> syntax_;
};

}  // namespace

Status decodeStream(const std::function<size_t(char*, size_t)>& read, const Target& top, size_t listEntries) {
  ReaderBuffer buffer(read);
  std::istream in(&buffer);
  Events events(top, listEntries);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(in, &events, Json::input_format_t::json, true, false);
  } catch (const Json::exception& e) {
    return fail(Error(ErrorKind::other, e.what()));
  }
  // Refused where it stands: the rest of such a text is not worth reading for its faults.
  if (events.tooManyEntries()) {
    if (top.fault != nullptr) top.fault->reset();
    return fail(Error(ErrorKind::other, "json: más de " + std::to_string(listEntries) + " entradas en listas"));
  }
  if (!parsed && !events.tooDeep()) buffer.drain();
  // A fault of the text outranks the type errors met before it, which are dropped.
  if (!parsed && top.fault != nullptr) top.fault->reset();
  if (events.tooDeep() || buffer.tooDeep()) return fail(tooDeepError());
  if (!parsed) return fail(Error(ErrorKind::other, events.syntaxFault().value_or("json: texto no válido")));
  if (top.fault != nullptr && *top.fault) return fail(Error(ErrorKind::other, **top.fault));
  return {};
}

}  // namespace json_detail

std::string dumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quorvane
