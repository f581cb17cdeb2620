/*
 * Parses a TOML document into a tree of Value nodes, and renders parse and reading errors with a
 * quoted source line whose credentials are masked. parse() wraps a recursive-descent Parser. The
 * whole input is first checked as UTF-8, then statements are read one line at a time into a
 * mutable Node tree that records how each table came to exist, so TOML's redefinition rules can be
 * enforced. Finally the tree is moved into Values whose tables are sorted by key. A syntax error
 * is thrown as SyntaxError with a byte span and caught only in parse(); render_error turns a span
 * into a line number, a column and a caret line aligned by code points.
 */
#include "config/toml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <new>

#include "common/unicode.h"

namespace quorvane::config::toml {

// Binary search by key, so the table entries must be sorted by name; to_value provides this by
// emitting children in std::map order. Returns null when the key is absent.
const Value* Value::find(std::string_view key) const {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const auto& entry, std::string_view k) { return std::string_view(entry.first) < k; });
  if (it == table.end() || it->first != key) return nullptr;
  return &it->second;
}

// Digits are produced least significant first and reversed at the end, with the sign pushed before
// the reversal; the do-while makes zero print as "0". E.g. magnitude 42, negative: "24-" is
// reversed to "-42". An overflowed value prints a word instead of digits.
std::string to_decimal(const Integer& value) {
  if (value.overflowed) return value.negative ? "-overflow" : "overflow";
  std::string digits;
  Uint128 m = value.magnitude;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  if (value.negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

namespace {

// Deep nesting (arrays in arrays, long dotted keys) would otherwise let a hostile file exhaust the stack
// while parsing, converting or destroying the tree.
constexpr std::size_t kMaxDepth = 128;

// The parser is recursive; a syntax error unwinds straight to parse(), which turns it into a value.
struct SyntaxError {
  std::string message;
  // Byte offsets into the document, end exclusive; fail_at clamps the end to the document size.
  Span span;
};

struct KeyPart {
  // The decoded name: a bare key, or a quoted key with its quotes removed and its escapes
  // resolved, so a and "a" name the same part.
  std::string name;
  // The span of this part as written, used to point an error at the offending part of a dotted
  // key.
  Span span;
};
using Key = std::vector<KeyPart>;

// The document tree while it is being built: tables remember how they came to exist, because TOML's
// redefinition rules depend on it.
struct Node {
  // Leaf holds a finished Value, including inline tables and arrays, which can never be extended.
  // Table has children. TableArray holds one element Node per [[...]] header.
  enum class Type { Leaf, Table, TableArray };
  // Implicit: created only as an intermediate part of a header, so a header of its own may still
  // define it later. Header: defined by [...], or the root. Dotted: created by a dotted key.
  enum class Origin { Implicit, Header, Dotted };
  Type type = Type::Table;
  Origin origin = Origin::Implicit;
  std::size_t section = 0;  // dotted tables: the header section that created them
  Span span;
  Value leaf;
  // Ordered by name; to_value relies on this order to produce the sorted tables that Value::find
  // searches.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  // Used only by TableArray; the last element is the one that later headers and keys extend.
  std::vector<std::unique_ptr<Node>> elements;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The characters of a bare key; also used to tell where a boolean, number or date token ends.
bool is_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}
// Control characters not allowed in strings and comments: all below 0x20 except tab, plus DEL.
// Line feed and carriage return are in this range, so callers deal with them before calling.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Renders the first `count` parts of a key for messages, quoting any part that is empty or holds a
// non-bare character and escaping quotes and backslashes inside it. E.g. parts a and "b c" with
// count 2 give a."b c".
std::string show_key(const Key& key, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < key.size(); ++i) {
    if (i) out += '.';
    const std::string& n = key[i].name;
    bool bare = !n.empty() && std::all_of(n.begin(), n.end(), is_bare);
    if (bare) {
      out += n;
    } else {
      out += '"';
      for (char c : n) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns the offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t find_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 fall through to the invalid branch because they could only start
    // overlong two-byte forms; lead bytes from 0xF5 up would exceed the Unicode range.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the input is reported at its lead byte.
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, code points above 0x10FFFF, and surrogates.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// Divisible by 4, except for centuries, which must also be divisible by 400.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Recursive-descent parser over one document. p_ is the single cursor shared by every method: each
// method starts at its construct and leaves p_ just past it. Failures throw SyntaxError through
// fail or fail_at and are never caught inside the class, so a partly built tree is simply
// discarded.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Value run() {
    // Checking the whole input once, up front, lets every later step treat the bytes as
    // well-formed UTF-8 and report only syntax.
    if (auto bad = find_invalid_utf8(s_); bad != std::string_view::npos) {
      fail_at("invalid UTF-8", bad, bad + 1);
    }
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;  // a byte-order mark is tolerated at the very start
    Node root;
    root.origin = Node::Origin::Header;
    root.span = {0, s_.size()};
    Node* current = &root;
    // The depth of the table that the next key/value lines go into, so keyval can bound their
    // total nesting.
    std::size_t current_depth = 0;
    while (true) {
      skip_blank_lines();
      if (eof()) break;
      if (peek() == '[') {
        // Each header starts a new section. A table made by dotted keys remembers the section that
        // made it, and only keys of that same section may extend it.
        ++section_;
        Key key;
        // `[[` opens an array-of-tables element and `[` opens a table; either way `key` is filled
        // in, and its length becomes the depth of the following lines.
        current = peek(1) == '[' ? open_table_array(root, key) : open_table(root, key);
        current_depth = key.size();
      } else {
        keyval(*current, current_depth);
      }
      // Every statement must be followed by optional blanks and a comment, then a newline or the
      // end of the input; e.g. `a = 1 b = 2` fails here.
      end_of_line();
    }
    // Reached only when the whole document has parsed, so the conversion never sees a half-built
    // tree.
    return to_value(std::move(root));
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
  std::size_t section_ = 0;

  // Throws instead of returning, so callers deep in the recursion need no error paths.
  [[noreturn]] void fail_at(std::string message, std::size_t begin, std::size_t end) {
    throw SyntaxError{std::move(message), Span{begin, std::min(end, s_.size())}};
  }
  [[noreturn]] void fail(std::string message) { fail_at(std::move(message), p_, p_ + 1); }

  bool eof() const { return p_ >= s_.size(); }
  // Past the end it yields '\0', which matches none of the characters the parser looks for, so
  // lookahead near the end needs no separate bounds check.
  char peek(std::size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
  bool at(std::string_view text) const { return s_.substr(p_, text.size()) == text; }

  void skip_ws() {
    while (!eof() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }

  // Stops before the newline and leaves it for newline() or end_of_line. A CR is allowed only as
  // part of a CRLF.
  void skip_comment() {
    if (eof() || s_[p_] != '#') return;
    ++p_;
    while (!eof() && s_[p_] != '\n') {
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '\r') {
        if (peek(1) == '\n') break;
        fail("carriage return without a newline");
      }
      if (is_control(c)) fail("control character in comment");
      ++p_;
    }
  }

  // Consumes a newline (LF or CRLF); false when there is none here.
  bool newline() {
    if (peek() == '\n') {
      ++p_;
      return true;
    }
    if (peek() == '\r') {
      if (peek(1) == '\n') {
        p_ += 2;
        return true;
      }
      // A lone CR is an error, not "no newline", so it is never taken as content.
      fail("carriage return without a newline");
    }
    return false;
  }

  // Whitespace, comments and newlines, as between statements and inside arrays and inline tables.
  void skip_blank_lines() {
    // Loops until a line holds something other than blanks and a comment. It also stops at the end
    // of the input, because newline() then returns false.
    while (true) {
      skip_ws();
      skip_comment();
      if (!newline()) return;
    }
  }

  void end_of_line() {
    skip_ws();
    skip_comment();
    // The end of the input counts as a line end, so a last line without a newline is accepted.
    if (eof()) return;
    if (!newline()) fail("expected a newline or end of document");
  }

  void check_depth(std::size_t depth, std::size_t begin) {
    // Depth counts key parts plus nested arrays and inline tables; e.g. a header with 129 parts
    // fails here before any node is made for it.
    if (depth > kMaxDepth) fail_at("nesting too deep", begin, p_);
  }

  // ---- keys ----

  KeyPart simple_key() {
    // A quoted key's span includes its quotes. A bare key is the longest run of bare characters,
    // and an empty run means no key starts here.
    std::size_t begin = p_;
    char c = peek();
    if (c == '"') {
      if (at("\"\"\"")) fail("a key cannot be a multi-line string");
      std::string name = basic_string();
      return {std::move(name), {begin, p_}};
    }
    if (c == '\'') {
      if (at("'''")) fail("a key cannot be a multi-line string");
      std::string name = literal_string();
      return {std::move(name), {begin, p_}};
    }
    while (!eof() && is_bare(s_[p_])) ++p_;
    if (p_ == begin) fail("expected a key");
    return {std::string(s_.substr(begin, p_ - begin)), {begin, p_}};
  }

  Key parse_key() {
    // Reads dot-separated parts, with blanks allowed around each dot, and leaves p_ after the
    // trailing blanks, where the caller expects `]`, `]]` or `=`.
    Key key;
    while (true) {
      skip_ws();
      key.push_back(simple_key());
      skip_ws();
      if (peek() != '.') return key;
      ++p_;
    }
  }

  // ---- tables ----

  // A key part on the way to a header's table: intermediate tables may be created or reopened.
  Node* header_step(Node* table, const Key& key, std::size_t i) {
    // A missing part becomes an Implicit table, which a later header may still define.
    auto it = table->children.find(key[i].name);
    if (it == table->children.end()) {
      auto node = std::make_unique<Node>();
      node->span = key[i].span;
      Node* raw = node.get();
      table->children.emplace(key[i].name, std::move(node));
      return raw;
    }
    Node* node = it->second.get();
    switch (node->type) {
      case Node::Type::Table:
        return node;
      case Node::Type::TableArray:
        // A path through an array of tables enters its latest element, so [[a]] followed by [a.b]
        // extends the last a.
        return node->elements.back().get();
      case Node::Type::Leaf:
        break;
    }
    // A value, an array or an inline table cannot gain keys from a header. The message names the
    // key up to the failing part.
    fail_at("cannot extend " + describe_leaf(*node) + " `" + show_key(key, i + 1) + "` with a table", key[i].span.begin,
            key[i].span.end);
  }

  static std::string describe_leaf(const Node& node) {
    switch (node.leaf.kind) {
      case Kind::Table:
        return "inline table";
      case Kind::Array:
        return "array";
      default:
        return "value";
    }
  }

  Node* open_table(Node& root, Key& key) {
    // Walks all but the last part with header_step, then defines the last part. An Implicit table
    // left by an earlier, deeper header is promoted to Header and takes this header's span. Any
    // other existing node is an error, and the message depends on how that node was made.
    std::size_t begin = p_;
    ++p_;
    key = parse_key();
    // parse_key has already skipped the blanks, so `[ a.b ]` reaches this point with p_ on the
    // bracket.
    if (peek() != ']') fail("expected `]`");
    ++p_;
    Span header{begin, p_};
    // Checked after the whole header is read, so the error spans all of it.
    check_depth(key.size(), begin);
    Node* table = &root;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) table = header_step(table, key, i);
    const KeyPart& last = key.back();
    auto it = table->children.find(last.name);
    if (it == table->children.end()) {
      auto node = std::make_unique<Node>();
      node->origin = Node::Origin::Header;
      node->span = header;
      Node* raw = node.get();
      table->children.emplace(last.name, std::move(node));
      return raw;
    }
    Node* node = it->second.get();
    std::string shown = show_key(key, key.size());
    if (node->type == Node::Type::Table) {
      // [a.b] followed by [a] is allowed, because the earlier header only implied a.
      if (node->origin == Node::Origin::Implicit) {
        node->origin = Node::Origin::Header;
        node->span = header;
        return node;
      }
      if (node->origin == Node::Origin::Header) fail_at("duplicate table `" + shown + "`", begin, p_);
      fail_at("table `" + shown + "` was already defined by dotted keys", begin, p_);
    }
    if (node->type == Node::Type::TableArray) fail_at("`" + shown + "` is already an array of tables", begin, p_);
    fail_at("duplicate key `" + shown + "`", begin, p_);
  }

  Node* open_table_array(Node& root, Key& key) {
    // Each [[...]] header adds one fresh element Node. The array itself is created on first use
    // and takes the first header's span. An existing table or value of the same name cannot become
    // an array.
    std::size_t begin = p_;
    p_ += 2;
    key = parse_key();
    if (!at("]]")) fail("expected `]]`");
    p_ += 2;
    Span header{begin, p_};
    check_depth(key.size(), begin);
    Node* table = &root;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) table = header_step(table, key, i);
    const KeyPart& last = key.back();
    // The element is made before the lookup, so both branches return the same pointer.
    auto element = std::make_unique<Node>();
    element->origin = Node::Origin::Header;
    element->span = header;
    Node* raw = element.get();
    auto it = table->children.find(last.name);
    if (it == table->children.end()) {
      auto array = std::make_unique<Node>();
      array->type = Node::Type::TableArray;
      array->span = header;
      array->elements.push_back(std::move(element));
      table->children.emplace(last.name, std::move(array));
      return raw;
    }
    Node* node = it->second.get();
    if (node->type != Node::Type::TableArray) {
      std::string what = node->type == Node::Type::Table ? "table" : describe_leaf(*node);
      fail_at("cannot append to " + what + " `" + show_key(key, key.size()) + "`", begin, p_);
    }
    node->elements.push_back(std::move(element));
    return raw;
  }

  // A key part before the last one of a dotted key: creates or extends a table of the same section.
  Node* dotted_step(Node* table, const Key& key, std::size_t i) {
    // Unlike header_step, this claims an Implicit table for the current section. A table already
    // made by dotted keys is reusable only in the section that made it, and header tables and
    // arrays of tables are closed to dotted keys. E.g. `a.b = 1` followed by `a.c = 2` in one
    // section succeeds, while a later `[a]` header fails in open_table.
    auto it = table->children.find(key[i].name);
    if (it == table->children.end()) {
      auto node = std::make_unique<Node>();
      node->origin = Node::Origin::Dotted;
      node->section = section_;
      node->span = key[i].span;
      Node* raw = node.get();
      table->children.emplace(key[i].name, std::move(node));
      return raw;
    }
    Node* node = it->second.get();
    std::string shown = show_key(key, i + 1);
    if (node->type == Node::Type::Table) {
      if (node->origin == Node::Origin::Implicit) {
        node->origin = Node::Origin::Dotted;
        node->section = section_;
        return node;
      }
      if (node->origin == Node::Origin::Dotted && node->section == section_) return node;
      fail_at("cannot add keys to table `" + shown + "` from here", key[i].span.begin, key[i].span.end);
    }
    if (node->type == Node::Type::TableArray) {
      fail_at("cannot add keys to array of tables `" + shown + "` with a dotted key", key[i].span.begin,
              key[i].span.end);
    }
    fail_at("cannot extend " + describe_leaf(*node) + " `" + shown + "`", key[i].span.begin, key[i].span.end);
  }

  void keyval(Node& table, std::size_t depth) {
    // Reads `key = value` into `table`. `depth` is the nesting of `table` itself, and the key's
    // parts add to it. A duplicate last part is rejected before the value is parsed, so the error
    // points at the key and not the value.
    std::size_t begin = p_;
    Key key = parse_key();
    if (peek() != '=') fail("expected `=`");
    ++p_;
    skip_ws();
    // Checked before walking, so no table is created for a key that is rejected for its depth.
    check_depth(depth + key.size(), begin);
    Node* target = &table;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) target = dotted_step(target, key, i);
    const KeyPart& last = key.back();
    if (target->children.count(last.name) != 0) {
      fail_at("duplicate key `" + show_key(key, key.size()) + "`", last.span.begin, last.span.end);
    }
    auto node = std::make_unique<Node>();
    node->type = Node::Type::Leaf;
    // The value starts at the depth of its key, so an array or inline table opened here adds one
    // more level.
    node->leaf = value(depth + key.size());
    node->span = node->leaf.span;
    target->children.emplace(last.name, std::move(node));
  }

  static Value to_value(Node&& node) {
    // Moves the Node tree into Values from the leaves up. A table's entries come out in std::map
    // order, sorted by name, which Value::find's binary search depends on. An array of tables
    // becomes an array of table Values spanning the first header.
    switch (node.type) {
      case Node::Type::Leaf:
        return std::move(node.leaf);
      case Node::Type::TableArray: {
        Value v;
        v.kind = Kind::Array;
        v.span = node.span;
        v.array.reserve(node.elements.size());
        for (auto& element : node.elements) v.array.push_back(to_value(std::move(*element)));
        return v;
      }
      case Node::Type::Table:
        break;
    }
    Value v;
    v.kind = Kind::Table;
    v.span = node.span;
    v.table.reserve(node.children.size());
    for (auto& [name, child] : node.children) v.table.emplace_back(name, to_value(std::move(*child)));
    return v;
  }

  // ---- values ----

  Value value(std::size_t depth) {
    if (eof()) fail("expected a value");
    char c = peek();
    switch (c) {
      case '"':
      case '\'':
        return string_value();
      case '[':
        return array(depth + 1);
      case '{':
        return inline_table(depth + 1);
      case 't':
      case 'f':
        return boolean();
      default:
        break;
    }
    // Numbers, dates and times can all start with a digit. A date is four digits then '-', and a
    // time is two digits then ':'. Anything else starting with these characters goes to number(),
    // including inf, nan and signed forms.
    if (c == '+' || c == '-' || c == 'i' || c == 'n' || is_digit(c)) {
      if (looks_like_date() || looks_like_time()) return datetime();
      return number();
    }
    fail("expected a value");
  }

  Value boolean() {
    Value v;
    v.kind = Kind::Boolean;
    std::size_t begin = p_;
    if (at("true")) {
      v.boolean = true;
      p_ += 4;
    } else if (at("false")) {
      p_ += 5;
    } else {
      fail("expected a value");
    }
    // A following bare character means a longer word, such as `trueish`, which is not a value.
    if (!eof() && is_bare(s_[p_])) fail_at("expected a value", begin, p_ + 1);
    v.span = {begin, p_};
    return v;
  }

  Value array(std::size_t depth) {
    std::size_t begin = p_;
    check_depth(depth, begin);
    ++p_;
    Value v;
    v.kind = Kind::Array;
    while (true) {
      // Blanks, comments and newlines may sit between elements, and a comma may follow the last
      // one: [1, 2,] has two elements.
      skip_blank_lines();
      if (peek() == ']') {
        ++p_;
        break;
      }
      if (eof()) fail_at("unterminated array", begin, begin + 1);
      // Elements are not required to share a type.
      v.array.push_back(value(depth));
      skip_blank_lines();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') {
        ++p_;
        break;
      }
      if (eof()) fail_at("unterminated array", begin, begin + 1);
      fail("expected `,` or `]`");
    }
    v.span = {begin, p_};
    return v;
  }

  Value inline_table(std::size_t depth) {
    std::size_t begin = p_;
    check_depth(depth, begin);
    ++p_;
    // Entries are collected in a local Node, so keyval's duplicate and dotted-key rules apply
    // inside the inline table just as they do at top level. The result becomes a Leaf in the
    // enclosing tree, which is why nothing can extend it later.
    Node local;
    local.origin = Node::Origin::Header;
    while (true) {
      // Newlines and comments are accepted between entries here as well.
      skip_blank_lines();
      if (peek() == '}') {
        ++p_;
        break;
      }
      if (eof()) fail_at("unterminated inline table", begin, begin + 1);
      keyval(local, depth);
      skip_blank_lines();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == '}') {
        ++p_;
        break;
      }
      if (eof()) fail_at("unterminated inline table", begin, begin + 1);
      fail("expected `,` or `}`");
    }
    local.span = {begin, p_};
    return to_value(std::move(local));
  }

  // ---- strings ----

  Value string_value() {
    std::size_t begin = p_;
    Value v;
    v.kind = Kind::String;
    // Triple quotes are tested first, since `"""` also begins with a single quote character.
    if (at("\"\"\"")) {
      v.text = multiline_basic_string();
    } else if (at("'''")) {
      v.text = multiline_literal_string();
    } else if (peek() == '"') {
      v.text = basic_string();
    } else {
      v.text = literal_string();
    }
    // The span covers the literal as written, quotes included, so error masking can find it in the
    // source.
    v.span = {begin, p_};
    return v;
  }

  void check_string_char(std::size_t begin, bool multiline) {
    // Checks the byte at p_. A line break inside a single-line string is reported as unterminated,
    // with the span starting at the opening quote. A CR must be part of a CRLF, and any other
    // control character except tab is rejected.
    unsigned char c = static_cast<unsigned char>(s_[p_]);
    if (c == '\n' || c == '\r') {
      if (!multiline) fail_at("unterminated string", begin, p_);
      if (c == '\r' && peek(1) != '\n') fail("carriage return without a newline");
      return;
    }
    if (is_control(c)) fail("control character in string");
  }

  std::uint32_t hex_digits(std::size_t count, std::size_t escape_begin) {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char h = peek();
      if (eof() || !is_hex(h)) fail_at("invalid escape sequence", escape_begin, p_ + 1);
      // (h | 0x20) lower-cases a hex letter; e.g. `4F` gives 4*16+15 = 79.
      cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      ++p_;
    }
    return cp;
  }

  // p_ is on the backslash.
  void escape(std::string& out, bool multiline) {
    std::size_t begin = p_;
    ++p_;
    if (eof()) fail_at("unterminated string", begin, p_);
    char c = s_[p_];
    if (multiline && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      // A line-ending backslash swallows the newline and all blanks after it.
      skip_ws();
      // A backslash followed by blanks that do not reach the end of the line is an error.
      if (!newline()) fail_at("invalid escape sequence: `\\` before blanks must end the line", begin, p_);
      // Blank lines after it are swallowed too, up to the first content that is not blank.
      while (true) {
        skip_ws();
        if (!newline()) break;
      }
      return;
    }
    ++p_;
    switch (c) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case 'e': out += '\x1b'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'x':
        // \x takes exactly two hex digits and appends that code point, at most 0xFF, in UTF-8
        // form.
        append_utf8(out, hex_digits(2, begin));
        return;
      case 'u':
      case 'U': {
        std::uint32_t cp = hex_digits(c == 'u' ? 4 : 8, begin);
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
          fail_at("escape is not a Unicode scalar value", begin, p_);
        }
        append_utf8(out, cp);
        return;
      }
      default:
        break;
    }
    // For an unknown escape the message quotes the escaped character together with its
    // continuation bytes, so a multi-byte character is shown whole.
    std::size_t end = p_;
    while (end < s_.size() && (static_cast<unsigned char>(s_[end]) & 0xC0) == 0x80) ++end;
    fail_at("invalid escape sequence `\\" + std::string(s_.substr(begin + 1, end - begin - 1)) + "`", begin, end);
  }

  std::string basic_string() {
    std::size_t begin = p_;
    ++p_;
    std::string out;
    while (true) {
      if (eof()) fail_at("unterminated string", begin, p_);
      char c = s_[p_];
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c == '\\') {
        escape(out, false);
        continue;
      }
      check_string_char(begin, false);
      out += c;
      ++p_;
    }
  }

  std::string literal_string() {
    // No escapes: every byte up to the next single quote is content, so a literal string cannot
    // contain a single quote.
    std::size_t begin = p_;
    ++p_;
    std::string out;
    while (true) {
      if (eof()) fail_at("unterminated string", begin, p_);
      char c = s_[p_];
      if (c == '\'') {
        ++p_;
        return out;
      }
      check_string_char(begin, false);
      out += c;
      ++p_;
    }
  }

  // p_ is on a run of quote characters; true when it closes the string (extra quotes, at most two, are content).
  bool close_multiline(std::string& out, char quote) {
    // Up to two extra quotes before the closing three count as content. A run of 4 adds one quote
    // and closes the string, a run of 2 adds two quotes and continues, and a run of 6 or more is
    // an error.
    std::size_t run = 0;
    while (p_ + run < s_.size() && s_[p_ + run] == quote) ++run;
    if (run < 3) {
      out.append(run, quote);
      p_ += run;
      return false;
    }
    if (run > 5) fail_at("too many quotes at the end of a multi-line string", p_, p_ + run);
    out.append(run - 3, quote);
    p_ += run;
    return true;
  }

  std::string multiline_basic_string() {
    std::size_t begin = p_;
    p_ += 3;
    // A newline right after the opening quotes is not part of the text.
    newline();
    std::string out;
    while (true) {
      if (eof()) fail_at("unterminated multi-line string", begin, begin + 3);
      char c = s_[p_];
      if (c == '"') {
        if (close_multiline(out, '"')) return out;
        continue;
      }
      if (c == '\\') {
        escape(out, true);
        continue;
      }
      check_string_char(begin, true);
      if (c == '\r') ++p_;  // a CRLF inside the text reads as "\n", whatever the file's line ends
      out += s_[p_];
      ++p_;
    }
  }

  std::string multiline_literal_string() {
    std::size_t begin = p_;
    p_ += 3;
    newline();
    std::string out;
    while (true) {
      if (eof()) fail_at("unterminated multi-line string", begin, begin + 3);
      char c = s_[p_];
      if (c == '\'') {
        if (close_multiline(out, '\'')) return out;
        continue;
      }
      check_string_char(begin, true);
      if (c == '\r') ++p_;  // a CRLF inside the text reads as "\n", whatever the file's line ends
      out += s_[p_];
      ++p_;
    }
  }

  // ---- numbers ----

  // A run of digits and single underscores between digits.
  static bool digit_run(std::string_view text, bool (*digit)(char)) {
    // Both ends must be digits, so every underscore has neighbours inside the text, and the i-1
    // and i+1 reads stay in range. E.g. 1_000 passes, while 1__0, _1 and 1_ fail.
    if (text.empty() || !digit(text.front()) || !digit(text.back())) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        if (!digit(text[i + 1]) || !digit(text[i - 1])) return false;
      } else if (!digit(text[i])) {
        return false;
      }
    }
    return true;
  }

  static bool dec_digit(char c) { return is_digit(c); }
  static bool hex_digit(char c) { return is_hex(c); }
  static bool oct_digit(char c) { return c >= '0' && c <= '7'; }
  static bool bin_digit(char c) { return c == '0' || c == '1'; }

  Value number() {
    std::size_t begin = p_;
    while (!eof() && (is_bare(s_[p_]) || s_[p_] == '.' || s_[p_] == '+')) ++p_;
    std::string_view token = s_.substr(begin, p_ - begin);
    Span span{begin, p_};
    auto bad = [&](const char* what) { fail_at(what, span.begin, span.end); };
    bool negative = false;
    bool signed_ = false;
    std::string_view body = token;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      signed_ = true;
      body.remove_prefix(1);
    }
    Value v;
    v.span = span;
    // inf and nan accept an optional sign, which is applied by negation.
    if (body == "inf" || body == "nan") {
      v.kind = Kind::Float;
      double x = body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      v.number = negative ? -x : x;
      return v;
    }
    // Prefixed integers are 0x, 0o or 0b followed by at least one digit. They take no sign and are
    // never negative.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (signed_) bad("a sign is not allowed on a hexadecimal, octal or binary integer");
      unsigned base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      bool (*digit)(char) = base == 16 ? hex_digit : base == 8 ? oct_digit : bin_digit;
      std::string_view digits = body.substr(2);
      if (!digit_run(digits, digit)) bad("invalid integer");
      v.kind = Kind::Integer;
      v.integer = accumulate(digits, base, false);
      return v;
    }
    std::size_t dot = body.find('.');
    std::size_t exp = body.find_first_of("eE");
    if (dot == std::string_view::npos && exp == std::string_view::npos) {
      if (!digit_run(body, dec_digit)) bad("invalid number");
      // `0` alone is allowed; `01` is not.
      if (body.size() > 1 && body[0] == '0') bad("leading zeros are not allowed");
      v.kind = Kind::Integer;
      v.integer = accumulate(body, 10, negative);
      return v;
    }
    // Float: integer part, then a fraction and/or an exponent.
    std::size_t int_end = std::min(dot, exp);
    std::string_view int_part = body.substr(0, int_end);
    if (!digit_run(int_part, dec_digit)) bad("invalid float");
    if (int_part.size() > 1 && int_part[0] == '0') bad("leading zeros are not allowed");
    if (dot != std::string_view::npos) {
      if (exp != std::string_view::npos && exp < dot) bad("invalid float");
      std::string_view frac = body.substr(dot + 1, (exp == std::string_view::npos ? body.size() : exp) - dot - 1);
      if (!digit_run(frac, dec_digit)) bad("invalid float");
    }
    if (exp != std::string_view::npos) {
      std::string_view e = body.substr(exp + 1);
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
      if (!digit_run(e, dec_digit)) bad("invalid float");
    }
    // from_chars accepts neither underscores nor a leading '+', so both are dropped. A '+' later
    // in the token can only follow an exponent letter, and it is kept: +1_0.5e+3 becomes 10.5e+3.
    std::string clean;
    for (char c : token) {
      if (c != '_' && c != '+') clean += c;
      if (c == '+' && !clean.empty()) clean += c;  // keep an exponent's sign
    }
    v.kind = Kind::Float;
    double x = 0;
    auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), x);
    // from_chars reports values that are too large and values that are too small alike as out of
    // range. The decimal exponent decides between infinity, flagged as overflow, and zero, and the
    // sign is applied either way.
    if (ec == std::errc::result_out_of_range) {
      if (decimal_magnitude_positive(body)) {
        x = std::numeric_limits<double>::infinity();
        v.float_overflowed = true;
      } else {
        x = 0.0;
      }
      if (negative) x = -x;
    } else if (ec != std::errc() || ptr != clean.data() + clean.size()) {
      bad("invalid float");
    } else if (std::isinf(x)) {
      v.float_overflowed = true;
    }
    v.number = x;
    return v;
  }

  // Out-of-range floats are either too large or too small; tells which from the decimal exponent.
  static bool decimal_magnitude_positive(std::string_view body) {
    // Exponent digits are accumulated with a cap of 10^9, so the value cannot overflow a long
    // long.
    std::size_t exp = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, exp);
    long long e = 0;
    if (exp != std::string_view::npos) {
      std::string_view t = body.substr(exp + 1);
      for (char c : t) {
        if (is_digit(c)) e = std::min<long long>(e * 10 + (c - '0'), 1'000'000'000);
      }
      if (!t.empty() && t[0] == '-') e = -e;
    }
    // The first significant digit stands at 10^(integer digits - 1 - its index).
    long long integer_digits = 0;
    long long index = 0;
    long long first = -1;
    bool after_dot = false;
    for (char c : mantissa) {
      if (c == '.') {
        after_dot = true;
        continue;
      }
      if (!is_digit(c)) continue;
      if (!after_dot) ++integer_digits;
      if (c != '0' && first < 0) first = index;
      ++index;
    }
    // A mantissa made only of zeros is never too large. E.g. 12e400: two integer digits, first
    // significant digit at index 0, so 2-1-0+400 = 401 > 0, too large. 0.0012e-400: one integer
    // digit, first significant digit at index 3, so 1-1-3-400 = -403, too small.
    if (first < 0) return false;
    return integer_digits - 1 - first + e > 0;
  }

  static Integer accumulate(std::string_view digits, unsigned base, bool negative) {
    // Builds the magnitude in 128 bits and skips underscores. Once a step would overflow, updates
    // stop and the magnitude saturates at the maximum. A negative value may reach 2^127, the most
    // negative signed 128-bit value, and no further. A negative zero is stored as non-negative.
    Integer out;
    constexpr Uint128 kMax = ~static_cast<Uint128>(0);
    Uint128 m = 0;
    for (char c : digits) {
      if (c == '_') continue;
      unsigned d = is_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
      // Tests m*base+d against the maximum without computing the product. E.g. with an 8-bit
      // maximum, base 10, m = 25 and d = 6 give (255-6)/10 = 24 < 25, so 256 would not fit.
      if (!out.overflowed && (m > (kMax - d) / base)) out.overflowed = true;
      if (!out.overflowed) m = m * base + d;
    }
    out.magnitude = out.overflowed ? kMax : m;
    out.negative = negative && m != 0;
    constexpr Uint128 kSignedLimit = static_cast<Uint128>(1) << 127;
    if (out.negative && m > kSignedLimit) out.overflowed = true;
    return out;
  }

  // ---- dates and times ----

  bool digits_at(std::size_t offset, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(peek(offset + i))) return false;
    }
    return true;
  }
  // Lookahead only; p_ does not move. A token that starts with a sign never matches, so it always
  // goes to number().
  bool looks_like_date() const { return digits_at(0, 4) && peek(4) == '-'; }
  bool looks_like_time() const { return digits_at(0, 2) && peek(2) == ':'; }

  int two_digits(std::size_t begin, const char* what) {
    // On failure the span runs from the start of the whole date or time to just past the bad
    // character.
    if (!digits_at(0, 2)) fail_at(what, begin, p_ + 1);
    int n = (s_[p_] - '0') * 10 + (s_[p_ + 1] - '0');
    p_ += 2;
    return n;
  }

  void expect_char(char c, std::size_t begin, const char* what) {
    if (peek() != c) fail_at(what, begin, p_ + 1);
    ++p_;
  }

  void time_of_day(std::size_t begin) {
    // Hour and minute are required. Seconds are optional, and so is a fraction after them, which
    // must have at least one digit and may have any number. Second 60 is accepted. The range check
    // runs after all parts are read, so its span covers the whole time.
    const char* what = "invalid time";
    int hour = two_digits(begin, what);
    expect_char(':', begin, what);
    int minute = two_digits(begin, what);
    int second = 0;
    if (peek() == ':') {
      ++p_;
      second = two_digits(begin, what);
      if (peek() == '.') {
        ++p_;
        if (!is_digit(peek())) fail_at(what, begin, p_ + 1);
        while (is_digit(peek())) ++p_;
      }
    }
    if (hour > 23 || minute > 59 || second > 60) fail_at(what, begin, p_);
  }

  Value datetime() {
    std::size_t begin = p_;
    Value v;
    v.kind = Kind::DateTime;
    if (looks_like_date()) {
      const char* what = "invalid date";
      // looks_like_date has already checked the four digits, so stoi gets only digits. The year
      // matters only for February.
      int year = std::stoi(std::string(s_.substr(p_, 4)));
      p_ += 5;
      int month = two_digits(begin, what);
      expect_char('-', begin, what);
      int day = two_digits(begin, what);
      static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // Days are checked against a fixed month table, with one extra day for February in leap
      // years, so day 29 of month 2 passes only when leap_year(year) holds.
      if (month < 1 || month > 12 || day < 1 ||
          day > kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0)) {
        fail_at(what, begin, p_);
      }
      bool has_time = false;
      if (peek() == 'T' || peek() == 't') {
        ++p_;
        has_time = true;
      } else if (peek() == ' ' && digits_at(1, 2) && peek(3) == ':') {
        ++p_;
        has_time = true;
      }
      if (has_time) {
        time_of_day(begin);
        // An offset is either Z or a sign with hh:mm; a local date-time has neither.
        if (peek() == 'Z' || peek() == 'z') {
          ++p_;
        } else if (peek() == '+' || peek() == '-') {
          ++p_;
          const char* bad_offset = "invalid time offset";
          int oh = two_digits(begin, bad_offset);
          expect_char(':', begin, bad_offset);
          int om = two_digits(begin, bad_offset);
          if (oh > 23 || om > 59) fail_at(bad_offset, begin, p_);
        }
      }
    } else {
      time_of_day(begin);
    }
    // Rejects trailing characters that would continue the token, such as letters, a second
    // fraction or another offset.
    if (!eof() && (is_bare(s_[p_]) || s_[p_] == '.' || s_[p_] == ':' || s_[p_] == '+')) {
      fail_at("invalid date or time", begin, p_ + 1);
    }
    v.span = {begin, p_};
    // The text is kept exactly as written; no normalised form is produced here.
    v.text = std::string(s_.substr(begin, p_ - begin));
    return v;
  }
};

// Replaces the characters of [begin, end) with '*', one per character, so columns stay aligned.
void mask(std::string& line, std::size_t begin, std::size_t end) {
  std::string out = line.substr(0, begin);
  for (std::size_t i = begin; i < end; ++i) {
    // Continuation bytes add no star, so a multi-byte character becomes exactly one '*'.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) out += '*';
  }
  out += line.substr(end);
  line = std::move(out);
}

// The excerpt of an error shows a line of the file, and that line may hold a credential: the value
// of a key named like one, or the user-info of a URL. Both are masked before the line is shown.
std::string without_secrets(std::string line) {
  static constexpr std::string_view kSecretKeys[] = {"api_key", "shared_secret"};
  for (std::string_view name : kSecretKeys) {
    // A match counts only as a whole key: no bare character just before it, and none just after it
    // once any closing quote of a quoted key is passed. So my_api_key and api_keys are left alone.
    for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
      if (at > 0 && is_bare(line[at - 1])) continue;
      std::size_t p = at + name.size();
      if (p < line.size() && (line[p] == '"' || line[p] == '\'')) ++p;
      if (p < line.size() && is_bare(line[p])) continue;
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      if (p >= line.size() || line[p] != '=') continue;
      ++p;
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      std::size_t end = p;
      // A quoted value is masked from after its run of opening quotes up to the next unescaped
      // matching quote or the end of the line, so the quotes themselves stay visible.
      if (p < line.size() && (line[p] == '"' || line[p] == '\'')) {
        const char quote = line[p];
        while (p < line.size() && line[p] == quote) ++p;
        end = p;
        while (end < line.size() && !(line[end] == quote && line[end - 1] != '\\')) ++end;
      } else {
        // An unquoted value ends at a separator of an inline table or array, or at a comment, with
        // trailing blanks trimmed; e.g. `api_key = abc , x` masks only abc.
        end = line.find_first_of(",}]#", p);
        if (end == std::string::npos) end = line.size();
        while (end > p && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
      }
      mask(line, p, end);
    }
  }
  for (std::size_t scheme = line.find("://"); scheme != std::string::npos; scheme = line.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    std::size_t stop = line.find_first_of("/?#\"' \t", start);
    if (stop == std::string::npos) stop = line.size();
    const std::size_t at = line.rfind('@', stop);
    if (at != std::string::npos && at >= start && at < stop) mask(line, start, at);
  }
  return line;
}

// The number of decimal digits in n, at least 1; e.g. 123 gives 3. The gutter is this width plus
// one, so its bars line up with the `N | ` prefix.
std::size_t decimal_digits(std::size_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace

// The only place where SyntaxError is caught. Running out of memory while building a large tree is
// returned as an error without a position.
Result<Value, ParseError> parse(std::string_view document) {
  try {
    Parser parser(document);
    return parser.run();
  } catch (SyntaxError& e) {
    return err(ParseError{std::move(e.message), e.span});
  } catch (const std::bad_alloc&) {
    return err(ParseError{"out of memory while reading the document", std::nullopt});
  }
}

std::string render_error(std::string_view document, const std::optional<Span>& span, std::string_view message,
                         const std::vector<std::string>& key_path) {
  std::string out;
  if (!span) {
    out.append(message);
    out += '\n';
    if (!key_path.empty()) {
      out += "in `";
      for (std::size_t i = 0; i < key_path.size(); ++i) {
        if (i) out += '.';
        out += key_path[i];
      }
      out += "`\n";
    }
    return out;
  }
  std::size_t offset = std::min(span->begin, document.size());
  // Searching from offset-1 means a span that starts on a newline character is shown on the line
  // that this newline ends.
  std::size_t line_start = document.rfind('\n', offset == 0 ? std::string_view::npos : offset - 1);
  line_start = (offset == 0 || line_start == std::string_view::npos) ? 0 : line_start + 1;
  std::size_t line_no = 1 + static_cast<std::size_t>(std::count(document.begin(), document.begin() + line_start, '\n'));
  std::size_t line_end = document.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = document.size();
  if (line_end > line_start && document[line_end - 1] == '\r') --line_end;
  std::string_view line = document.substr(line_start, line_end - line_start);
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(document[i]) & 0xC0) != 0x80) ++column;
  }
  std::size_t length = span->end > span->begin ? span->end - span->begin : 0;
  // A span running past the end of the line is cut there, and an empty span still gets one caret.
  length = std::min(length, line_end > offset ? line_end - offset : 0);
  length = std::max<std::size_t>(length, 1);
  std::string gutter(decimal_digits(line_no) + 1, ' ');

  out += "TOML parse error at line " + std::to_string(line_no) + ", column " + std::to_string(column) + "\n";
  out += gutter + "|\n";
  out += std::to_string(line_no) + " | ";
  out += without_secrets(unicode::to_utf8_lossy(line));  // valid UTF-8 even for a broken file
  out += "\n";
  out += gutter + "|" + std::string(column, ' ') + std::string(length, '^') + "\n";
  out.append(message);
  out += '\n';
  return out;
}

}  // namespace quorvane::config::toml
