/*
 * WordSet keeps its word/value pairs in construction order; parse() scans them in that order, and
 * joined() and words() list them the same way, so messages print the words as the set was built.
 */
#pragma once
// Closed sets of configuration words: membership and the ", "-joined list that messages print.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::config {

template <class E>
class WordSet {
 public:
  // Only views are stored, so each word's characters must outlive the set, as string literals do.
  WordSet(std::initializer_list<std::pair<std::string_view, E>> words) : words_(words) {}

  // Exact, case-sensitive comparison.
  std::optional<E> parse(std::string_view word) const {
    // With a duplicate word, the first pair wins.
    for (const auto& [w, e] : words_)
      if (w == word) return e;
    return std::nullopt;
  }
  bool contains(std::string_view word) const { return parse(word).has_value(); }
  std::string joined() const {
    std::string out;
    for (const auto& [w, e] : words_) {
      // The separator goes only between words, so an empty set joins to "".
      if (!out.empty()) out += ", ";
      out += w;
    }
    return out;
  }
  std::vector<std::string_view> words() const {
    std::vector<std::string_view> out;
    for (const auto& [w, e] : words_) out.push_back(w);
    return out;
  }

 private:
  std::vector<std::pair<std::string_view, E>> words_;
};

}  // namespace quorvane::config
