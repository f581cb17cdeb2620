#include "proxy/records_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "proxy/lone_surrogates.h"

namespace quorvane::proxy {
namespace {

// ---------------------------------------------------------------------------------------------
// Record descriptions: which value each field takes and which fields may be left out.

enum class Kind : std::uint8_t { HitList, Status, Reason, U64, Text, Score, Any };
enum class Rec : std::uint8_t { Hit, Response, Wrapper };

struct Field {
  std::string_view name;
  Kind kind;
  bool nullable;  // null reads as absent
  bool required;  // in the object form
};

constexpr std::array<Field, 5> kHitFields{{
    {"id", Kind::Text, false, false},
    {"score", Kind::Score, false, true},
    {"content", Kind::Text, false, true},
    {"metadata", Kind::Any, true, false},
    {"upstream_id", Kind::Text, true, false},
}};
constexpr std::array<Field, 5> kResponseFields{{
    {"results", Kind::HitList, false, true},
    {"cache_status", Kind::Status, false, true},
    {"took_ms", Kind::U64, false, true},
    {"generated_at", Kind::U64, true, false},
    {"miss_reason", Kind::Reason, true, false},
}};
constexpr std::array<Field, 1> kWrapperFields{{{"results", Kind::HitList, false, true}}};

struct RecordInfo {
  std::string_view name;
  const Field* fields;
  std::size_t count;
  std::size_t min_array;  // elements the array form needs
};

constexpr RecordInfo info(Rec r) {
  switch (r) {
    case Rec::Hit: return {"struct SearchResult", kHitFields.data(), kHitFields.size(), 3};
    case Rec::Response: return {"struct QueryResponse", kResponseFields.data(), kResponseFields.size(), 3};
    case Rec::Wrapper: break;
  }
  return {"struct Wrapper", kWrapperFields.data(), kWrapperFields.size(), 1};
}

constexpr int kMaxDepth = 128;  // containers at this nesting level or deeper are refused

std::string_view expected_text(Kind k) {
  switch (k) {
    case Kind::HitList: return "a sequence";
    case Kind::Status: return "enum CacheStatus";
    case Kind::Reason: return "enum MissReason";
    case Kind::U64: return "u64";
    case Kind::Text: return "a string";
    case Kind::Score: return "f32";
    case Kind::Any: break;
  }
  return "any valid JSON value";
}

// Texts from this size on are taken from the parser rather than copied.
constexpr std::size_t kTakenFrom = std::size_t{64} << 10;

// ---------------------------------------------------------------------------------------------
// The SAX handler: a stack of frames, one per open container, each knowing what it accepts.

class RecordReader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  enum class Root : std::uint8_t { Response, HitList, Wrapper };
  // `or_wrapper`: a Response root given as an object that has its results and lacks only fields
  // a response requires reads as the wrapper instead of failing.
  explicit RecordReader(Root root, bool or_wrapper = false) : root_(root), or_wrapper_(or_wrapper) {}

  QueryResponse& response() { return resp_; }
  // The text read as the wrapper (see the constructor).
  bool read_as_wrapper() const { return read_as_wrapper_; }
  const std::string& error() const { return error_; }
  bool finished() const { return done_ && error_.empty(); }
  // The text itself was refused (not a record's shape).
  bool syntax_failed() const { return syntax_failed_; }

  // --- SAX interface ---
  bool null() { return scalar(Scalar::Null); }
  bool boolean(bool v) {
    bool_ = v;
    return scalar(Scalar::Bool);
  }
  bool number_integer(number_integer_t v) {
    int_ = v;
    return scalar(Scalar::Int);
  }
  bool number_unsigned(number_unsigned_t v) {
    uint_ = v;
    return scalar(Scalar::UInt);
  }
  bool number_float(number_float_t v, const string_t& text) {
    float_ = v;
    float_text_ = &text;
    return scalar(Scalar::Float);
  }
  bool string(string_t& v) {
    str_ = &v;
    return scalar(Scalar::Str);
  }
  bool binary(binary_t&) { return fail("invalid type: byte array"); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_failed_ = true;
    if (error_.empty()) {
      // The only grammar error that is ours to name: something after the top-level value.
      error_ = done_ ? "trailing characters" : e.what();
    }
    return false;
  }

 private:
  enum class Scalar : std::uint8_t { Null, Bool, Int, UInt, Float, Str };
  enum class FrameKind : std::uint8_t { Record, HitList, Word, Skip, Any };

  struct Frame {
    FrameKind kind;
    Rec rec = Rec::Hit;       // Record
    bool array_form = false;  // Record given as an array of field values
    std::size_t index = 0;    // next field (array form) or element count
    int pending = -1;         // object form: field of the next value; -1 skips it
    std::uint32_t seen = 0;   // object form: fields already given
    Kind word = Kind::Status; // Word: which code set
    bool word_key = false;    // Word: its one key was read
    bool word_value = false;  // Word: its value was read
    std::uint8_t code = 0;    // Word: the code the key named
  };

  // What the next value is for.
  struct Slot {
    enum class What : std::uint8_t { RecordValue, ListItem, Field, WordValue, Skip, Any, Invalid } what;
    Rec rec = Rec::Hit;  // RecordValue / ListItem / Field: the record
    int field = -1;      // Field: index
  };

  bool fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }

  Slot slot();
  bool scalar(Scalar s);
  bool open(bool object);
  bool close();
  bool field_scalar(Rec rec, int field, Scalar s);
  bool any_scalar(Scalar s);
  bool commit();  // a value of the top frame's slot is complete
  SearchResult& hit() { return resp_.results.back(); }
  std::string found_text(Scalar s) const;

  Root root_;
  bool or_wrapper_ = false;
  bool read_as_wrapper_ = false;
  QueryResponse resp_;
  std::vector<Frame> frames_;
  int depth_ = 0;
  bool done_ = false;
  std::string error_;
  bool syntax_failed_ = false;

  // Scalar of the event being handled.
  bool bool_ = false;
  number_integer_t int_ = 0;
  number_unsigned_t uint_ = 0;
  number_float_t float_ = 0;
  const string_t* float_text_ = nullptr;  // the number as written, for a score
  string_t* str_ = nullptr;

  // Metadata under construction: the value and the containers open inside it.
  json any_;
  std::vector<json*> any_stack_;
  std::string any_key_;
};

std::string RecordReader::found_text(Scalar s) const {
  switch (s) {
    case Scalar::Null: return "null";
    case Scalar::Bool: return bool_ ? "boolean `true`" : "boolean `false`";
    case Scalar::Int: return "integer `" + std::to_string(int_) + "`";
    case Scalar::UInt: return "integer `" + std::to_string(uint_) + "`";
    case Scalar::Float: return "floating point `" + std::to_string(float_) + "`";
    case Scalar::Str: break;
  }
  return "string \"" + *str_ + "\"";
}

RecordReader::Slot RecordReader::slot() {
  using W = Slot::What;
  if (frames_.empty()) {
    if (done_) return {W::Invalid};
    switch (root_) {
      case Root::Response: return {W::RecordValue, Rec::Response};
      case Root::Wrapper: return {W::RecordValue, Rec::Wrapper};
      case Root::HitList: return {W::Field, Rec::Wrapper, 0};  // a bare list of hits
    }
  }
  Frame& f = frames_.back();
  switch (f.kind) {
    case FrameKind::Skip: return {W::Skip};
    case FrameKind::Any: return {W::Any};
    case FrameKind::HitList: return {W::ListItem, Rec::Hit};
    case FrameKind::Word: return {W::WordValue};
    case FrameKind::Record: break;
  }
  if (!f.array_form) return f.pending < 0 ? Slot{W::Skip} : Slot{W::Field, f.rec, f.pending};
  const RecordInfo ri = info(f.rec);
  if (f.index >= ri.count) return {W::Invalid, f.rec};
  return {W::Field, f.rec, static_cast<int>(f.index)};
}

bool RecordReader::scalar(Scalar s) {
  const Slot sl = slot();
  switch (sl.what) {
    case Slot::What::Skip: return commit();
    case Slot::What::Any: return any_scalar(s) && commit();
    case Slot::What::RecordValue:
      return fail("invalid type: " + found_text(s) + ", expected " + std::string(info(sl.rec).name));
    case Slot::What::ListItem: return fail("invalid type: " + found_text(s) + ", expected struct SearchResult");
    case Slot::What::WordValue:
      if (s != Scalar::Null) return fail("invalid type: " + found_text(s) + ", expected unit");
      frames_.back().word_value = true;
      return true;
    case Slot::What::Invalid: {
      const RecordInfo ri = info(sl.rec);
      return fail("invalid length " + std::to_string(ri.count + 1) + ", expected fewer elements in array");
    }
    case Slot::What::Field: break;
  }
  return field_scalar(sl.rec, sl.field, s) && commit();
}

bool RecordReader::field_scalar(Rec rec, int field, Scalar s) {
  const Field& fd = info(rec).fields[field];
  const auto bad = [&] { return fail("invalid type: " + found_text(s) + ", expected " + std::string(expected_text(fd.kind))); };
  if (s == Scalar::Null) {
    // null is "absent" for optional fields, which the fresh record already holds
    return fd.nullable ? true : bad();
  }
  switch (fd.kind) {
    case Kind::HitList: return bad();
    case Kind::Status:
    case Kind::Reason: {
      if (s != Scalar::Str) return bad();
      if (fd.kind == Kind::Status) {
        auto c = cache_status_from_word(*str_);
        if (!c) return fail("unknown variant `" + *str_ + "`, expected one of `hit`, `miss`, `stale`, `frozen`");
        resp_.cache_status = *c;
      } else {
        auto r = miss_reason_from_word(*str_);
        if (!r)
          return fail("unknown variant `" + *str_ +
                      "`, expected one of `not_in_cache`, `expired`, `upstream_error`, `circuit_open`");
        resp_.miss_reason = *r;
      }
      return true;
    }
    case Kind::U64: {
      std::uint64_t v = 0;
      if (s == Scalar::UInt) {
        v = uint_;
      } else if (s == Scalar::Int && int_ >= 0) {
        v = static_cast<std::uint64_t>(int_);
      } else if (s == Scalar::Int) {
        return fail("invalid value: integer `" + std::to_string(int_) + "`, expected u64");
      } else {
        return bad();
      }
      if (fd.name == "took_ms") {
        resp_.took_ms = v;
      } else {
        resp_.generated_at = v;
      }
      return true;
    }
    case Kind::Text: {
      if (s != Scalar::Str) return bad();
      // Copied, not moved: the copy is allocated at the text's size, and the parser keeps its
      // buffer for the next string instead of growing a new one by doubling for every value. A
      // large text is taken instead: a second buffer of its size would only be freed again.
      SearchResult& h = hit();
      std::string& into = field == 0 ? h.id : field == 2 ? h.content : h.upstream_id.emplace();
      if (str_->size() >= kTakenFrom) {
        into = std::move(*str_);
      } else {
        into.assign(*str_);
      }
      return true;
    }
    case Kind::Score: {
      float v = 0;
      if (s == Scalar::Int) {
        v = static_cast<float>(int_);
      } else if (s == Scalar::UInt) {
        v = static_cast<float>(uint_);
      } else if (s == Scalar::Float) {
        // Straight from the text: a detour through the double would round twice and can miss
        // the nearest float. Out of range (an infinity or a zero) falls back to the double.
        const std::string& t = *float_text_;
        float direct = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), direct);
        // Beyond the float range the nearest value is an infinity; the cast alone would be undefined.
        constexpr double kOverflow = 3.4028235677973366e38;
        if (ec == std::errc() && end == t.data() + t.size()) {
          v = direct;
        } else if (std::isnan(float_)) {
          v = std::numeric_limits<float>::quiet_NaN();
        } else if (std::fabs(float_) >= kOverflow) {
          v = float_ < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        } else {
          v = static_cast<float>(float_);
        }
      } else {
        return bad();
      }
      hit().score = v;
      return true;
    }
    case Kind::Any: break;
  }
  // A scalar metadata value; the container case goes through the Any frame.
  any_stack_.clear();
  return any_scalar(s);
}

bool RecordReader::any_scalar(Scalar s) {
  json v;
  switch (s) {
    case Scalar::Null: break;
    case Scalar::Bool: v = bool_; break;
    case Scalar::Int: v = int_; break;
    case Scalar::UInt: v = uint_; break;
    case Scalar::Float: v = float_; break;
    case Scalar::Str: v = *str_; break;  // copied, as a text field is
  }
  if (any_stack_.empty()) {
    // A null metadata reads as none at all.
    if (v.is_null()) {
      hit().metadata.reset();
    } else {
      hit().metadata = std::move(v);
    }
    return true;
  }
  json* top = any_stack_.back();
  if (top->is_array()) {
    top->push_back(std::move(v));
  } else {
    (*top)[any_key_] = std::move(v);  // a repeated key inside metadata: the last one wins
  }
  return true;
}

bool RecordReader::open(bool object) {
  if (++depth_ >= kMaxDepth) return fail("recursion limit exceeded");
  const Slot sl = slot();
  Frame f{};
  switch (sl.what) {
    case Slot::What::Skip:
      f.kind = FrameKind::Skip;
      break;
    case Slot::What::Any: {
      json* top = any_stack_.back();
      json* child = nullptr;
      json fresh = object ? json::object() : json::array();
      if (top->is_array()) {
        top->push_back(std::move(fresh));
        child = &top->back();
      } else {
        child = &((*top)[any_key_] = std::move(fresh));
      }
      any_stack_.push_back(child);
      f.kind = FrameKind::Any;
      break;
    }
    case Slot::What::RecordValue:
    case Slot::What::ListItem:
      if (sl.what == Slot::What::ListItem) resp_.results.emplace_back();
      f.kind = FrameKind::Record;
      f.rec = sl.rec;
      f.array_form = !object;
      break;
    case Slot::What::WordValue:
      return fail(std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected unit");
    case Slot::What::Invalid: {
      const RecordInfo ri = info(sl.rec);
      return fail("invalid length " + std::to_string(ri.count + 1) + ", expected fewer elements in array");
    }
    case Slot::What::Field: {
      const Field& fd = info(sl.rec).fields[sl.field];
      switch (fd.kind) {
        case Kind::HitList:
          if (object) return fail("invalid type: map, expected a sequence");
          f.kind = FrameKind::HitList;
          break;
        case Kind::Status:
        case Kind::Reason:
          if (!object) return fail("invalid type: sequence, expected " + std::string(expected_text(fd.kind)));
          f.kind = FrameKind::Word;
          f.word = fd.kind;
          break;
        case Kind::Any:
          any_ = object ? json::object() : json::array();
          any_stack_.assign(1, &any_);
          f.kind = FrameKind::Any;
          break;
        default:
          return fail(std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected " +
                      std::string(expected_text(fd.kind)));
      }
      break;
    }
  }
  frames_.push_back(f);
  return true;
}

bool RecordReader::key(string_t& k) {
  Frame& f = frames_.back();
  switch (f.kind) {
    case FrameKind::Skip: return true;
    case FrameKind::Any: any_key_.assign(k); return true;
    case FrameKind::Word: {
      if (f.word_key) return fail("invalid type: map, expected enum with one key");
      if (f.word == Kind::Status) {
        auto c = cache_status_from_word(k);
        if (!c) return fail("unknown variant `" + k + "`, expected one of `hit`, `miss`, `stale`, `frozen`");
        f.code = static_cast<std::uint8_t>(*c);
      } else {
        auto r = miss_reason_from_word(k);
        if (!r)
          return fail("unknown variant `" + k +
                      "`, expected one of `not_in_cache`, `expired`, `upstream_error`, `circuit_open`");
        f.code = static_cast<std::uint8_t>(*r);
      }
      f.word_key = true;
      return true;
    }
    case FrameKind::HitList: return fail("unexpected key in a sequence");
    case FrameKind::Record: break;
  }
  const RecordInfo ri = info(f.rec);
  f.pending = -1;
  for (std::size_t i = 0; i < ri.count; ++i) {
    if (ri.fields[i].name != k) continue;
    if (f.seen & (1u << i)) return fail("duplicate field `" + k + "`");
    f.seen |= 1u << i;
    f.pending = static_cast<int>(i);
    break;
  }
  return true;
}

bool RecordReader::close() {
  --depth_;
  Frame f = frames_.back();
  frames_.pop_back();
  switch (f.kind) {
    case FrameKind::Skip:
    case FrameKind::HitList: break;
    case FrameKind::Any:
      any_stack_.pop_back();
      if (any_stack_.empty()) {
        hit().metadata = std::move(any_);
        any_ = json();
      }
      // A nested container inside metadata is one element of its parent, not a finished field.
      if (!any_stack_.empty()) return true;
      break;
    case FrameKind::Word:
      if (!f.word_key || !f.word_value) return fail("invalid type: map, expected enum with one key");
      if (f.word == Kind::Status) {
        resp_.cache_status = static_cast<CacheStatus>(f.code);
      } else {
        resp_.miss_reason = static_cast<MissReason>(f.code);
      }
      break;
    case FrameKind::Record: {
      const RecordInfo ri = info(f.rec);
      if (f.array_form) {
        if (f.index < ri.min_array)
          return fail("invalid length " + std::to_string(f.index) + ", expected " + std::string(ri.name) + " with " +
                      std::to_string(ri.min_array) + " elements");
      } else {
        // The wrapper's one field is the response's first; every other key the response read
        // was read strictly, so the wrapper, which skips them, reads the same results.
        static_assert(kResponseFields[0].name == kWrapperFields[0].name);
        const bool as_wrapper = or_wrapper_ && f.rec == Rec::Response && frames_.empty() && (f.seen & 1u) != 0;
        for (std::size_t i = 0; i < ri.count; ++i) {
          if (ri.fields[i].required && !(f.seen & (1u << i))) {
            if (!as_wrapper) return fail("missing field `" + std::string(ri.fields[i].name) + "`");
            read_as_wrapper_ = true;
          }
        }
      }
      break;
    }
  }
  return commit();
}

bool RecordReader::commit() {
  if (frames_.empty()) {
    done_ = true;
    return true;
  }
  Frame& f = frames_.back();
  if (f.kind == FrameKind::Record) {
    if (f.array_form) {
      ++f.index;
    } else {
      f.pending = -1;
    }
  }
  return true;
}

template <class T>
Result<T, JsonError> run(std::string_view text, RecordReader::Root root, T (*take)(RecordReader&),
                         bool or_wrapper = false) {
  // A byte-order mark is not whitespace; the parser underneath would skip it silently.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return err(JsonError{"expected value at line 1 column 1"});
  RecordReader reader(root, or_wrapper);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return err(JsonError{e.what()});
  }
  if (!ok || !reader.finished()) {
    // A lone surrogate escape reads as U+FFFD rather than refusing the whole text; only a text
    // the parser refused is looked at, so others pay nothing.
    if (reader.syntax_failed()) {
      if (auto mended = mend_lone_surrogates(text)) return run(std::string_view(*mended), root, take, or_wrapper);
    }
    return err(JsonError{reader.error().empty() ? std::string("invalid JSON") : reader.error()});
  }
  return take(reader);
}

// ---------------------------------------------------------------------------------------------
// Writing.

// Appends `s` as a JSON string; false when `s` is not valid UTF-8.
bool append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  out.reserve(out.size() + s.size() + 1);
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Plain printable ASCII goes out in one piece.
    std::size_t plain = i;
    while (plain < n) {
      const auto p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: validate (no overlongs, no surrogates, at most U+10FFFF) and copy.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.append(s.data() + i, len);
    i += len;
  }
  out.push_back('"');
  return true;
}

}  // namespace

bool append_json_string(std::string& out, std::string_view s) { return append_string(out, s); }

std::string format_f32(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, ec == std::errc() ? end : buf);
  // Keep the float visibly a float and the exponent in its plain form: "1.0", "1e20", "1e-7".
  const auto epos = s.find('e');
  if (epos == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
  } else {
    std::size_t digits = epos + 1;
    if (digits < s.size() && s[digits] == '+') s.erase(digits, 1);
    if (digits < s.size() && s[digits] == '-') ++digits;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  }
  return s;
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<QueryResponse, JsonError> read_query_response(std::string_view text) {
  return run<QueryResponse>(text, RecordReader::Root::Response,
                            [](RecordReader& r) { return std::move(r.response()); });
}

Result<ResponseOrWrapper, JsonError> read_response_or_wrapper(std::string_view text) {
  return run<ResponseOrWrapper>(
      text, RecordReader::Root::Response,
      [](RecordReader& r) { return ResponseOrWrapper{std::move(r.response()), r.read_as_wrapper()}; }, true);
}

Result<std::vector<SearchResult>, JsonError> read_search_results(std::string_view text) {
  return run<std::vector<SearchResult>>(text, RecordReader::Root::HitList,
                                        [](RecordReader& r) { return std::move(r.response().results); });
}

Result<Wrapper, JsonError> read_wrapper(std::string_view text) {
  return run<Wrapper>(text, RecordReader::Root::Wrapper,
                      [](RecordReader& r) { return Wrapper{std::move(r.response().results)}; });
}

Result<std::string, JsonError> to_json(const QueryResponse& response) {
  const auto invalid = [] { return err(JsonError{"text is not valid UTF-8"}); };
  std::string out;
  out.reserve(64 + response.results.size() * 96);
  out += "{\"results\":[";
  bool first = true;
  for (const SearchResult& r : response.results) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"id\":";
    if (!append_string(out, r.id)) return invalid();
    out += ",\"score\":";
    out += std::isfinite(r.score) ? format_f32(r.score) : std::string("null");
    out += ",\"content\":";
    if (!append_string(out, r.content)) return invalid();
    out += ",\"metadata\":";
    if (r.has_metadata()) {
      try {
        out += r.metadata->dump();
      } catch (const nlohmann::json::exception&) {
        return invalid();
      }
    } else {
      out += "null";
    }
    if (r.upstream_id) {
      out += ",\"upstream_id\":";
      if (!append_string(out, *r.upstream_id)) return invalid();
    }
    out.push_back('}');
  }
  out += "],\"cache_status\":\"";
  out += to_word(response.cache_status);
  out += "\",\"took_ms\":";
  out += std::to_string(response.took_ms);
  if (response.generated_at) {
    out += ",\"generated_at\":";
    out += std::to_string(*response.generated_at);
  }
  if (response.miss_reason) {
    out += ",\"miss_reason\":\"";
    out += to_word(*response.miss_reason);
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace quorvane::proxy
