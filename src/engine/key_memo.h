#pragma once
// The keys of the texts a thread asked for lately. A key depends on nothing but the context and
// the text, and agents repeat their hot queries, so normalising and hashing them again is saved:
// 1,024 texts in two-way sets, the more recent way first. The texts are kept whole and compared,
// never trusted to a fingerprint: a key served for the wrong text would answer one query with
// another's results. Only short texts are kept (context and text together at most
// kMaxKeptBytes; a buffer may grow to twice what it holds), so a thread's memo stays within two
// megabytes however long the texts it is asked, where whole texts up to the validation limit
// would take ten; a longer text is keyed afresh each time, which costs little beside reading it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/text_hash.h"
#include "proxy/cache_key.h"
#include "proxy/server/query_core.h"

namespace quorvane::engine {

struct KeyMemoHash {
  std::uint64_t operator()(std::string_view s) const noexcept { return hash_text(s); }
};

// `Hash` picks a text's set; tests give one that sends every text to the same set.
template <class Hash = KeyMemoHash>
class BasicKeyMemo {
 public:
  static constexpr std::size_t kSets = 512;
  static constexpr std::size_t kMaxKeptBytes = 512;

  // The key of a valid text, or nullptr for a text the road refuses. The key stays valid until
  // the next call.
  const proxy::CacheKey* key_of(std::string_view context, std::string_view text) {
    if (context.size() + text.size() > kMaxKeptBytes) {
      if (!server::query_core::query_text_is_valid(text)) return nullptr;
      unkept_ = proxy::CacheKey::of_query(context, text);
      return &unkept_;
    }
    const std::uint64_t h = hash_(text) ^ (hash_(context) * 31);
    Set& set = sets_[(h >> 7) % kSets];
    if (set.recent.holds(context, text)) return &set.recent.key;
    if (set.older.holds(context, text)) {
      std::swap(set.recent, set.older);
      return &set.recent.key;
    }
    if (!server::query_core::query_text_is_valid(text)) return nullptr;
    const proxy::CacheKey key = proxy::CacheKey::of_query(context, text);
    std::swap(set.recent, set.older);  // the older way's buffers are reused for the new text
    // Emptied before its texts change and marked used only once whole: a throw on the way (an
    // allocation failing) leaves it unused instead of pairing one text with another's key.
    Slot& slot = set.recent;
    slot.used = false;
    slot.context.assign(context);
    slot.text.assign(text);
    slot.key = key;
    slot.used = true;
    return &slot.key;
  }

  // What the kept texts' buffers take, for tests of the bound.
  std::size_t kept_bytes() const {
    std::size_t n = 0;
    for (const Set& s : sets_) n += s.recent.context.capacity() + s.recent.text.capacity() +
                                    s.older.context.capacity() + s.older.text.capacity();
    return n;
  }

 private:
  struct Slot {
    std::string context;
    std::string text;
    proxy::CacheKey key;
    bool used = false;
    bool holds(std::string_view c, std::string_view t) const { return used && text == t && context == c; }
  };
  struct Set {
    Slot recent, older;
  };
  [[no_unique_address]] Hash hash_;
  std::array<Set, kSets> sets_;
  proxy::CacheKey unkept_;
};

using KeyMemo = BasicKeyMemo<>;

}  // namespace quorvane::engine
