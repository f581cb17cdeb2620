#pragma once
// The results of a stored answer packed into one block: a row of lengths per result, then every
// text of every result (id, content, compact metadata text, upstream id) one after another, then
// a label the holder keeps beside them. A result held as a SearchResult costs its strings'
// headers, one allocation per text longer than the small-string buffer and a JSON tree for its
// metadata; packed, it costs one row, and the whole answer one allocation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "proxy/records.h"

namespace quorvane::proxy {

// One packed result, read where its block holds it.
struct PackedResult {
  std::string_view id;
  float score = 0.0f;
  std::string_view content;
  std::optional<std::string_view> metadata_json;  // the compact text compact_json writes
  std::optional<std::string_view> upstream_id;

  // The result as a record of its own; its metadata is read back from the compact text.
  SearchResult unpacked() const;
};

class PackedResults {
 public:
  explicit PackedResults() = default;
  // Throws std::length_error for a text of 4 GiB or more, which no answer can carry.
  explicit PackedResults(const std::vector<SearchResult>& results, std::string_view label = {});
  PackedResults(PackedResults&&) noexcept = default;
  PackedResults& operator=(PackedResults&&) noexcept = default;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  PackedResult operator[](std::size_t i) const;
  std::string_view label() const;
  // What the block takes: its rows and its texts.
  std::size_t block_bytes() const { return block_bytes_; }
  std::vector<SearchResult> unpacked() const;

  friend bool operator==(const PackedResults& a, const std::vector<SearchResult>& b);

 private:
  static constexpr std::uint32_t kAbsent = 0xffffffffu;
  struct Row {
    std::uint64_t begin;  // of the id; the other texts follow it
    std::uint32_t id, content, metadata, upstream;  // lengths; kAbsent for no metadata or upstream
    float score;
  };
  const Row* rows() const { return reinterpret_cast<const Row*>(block_.get()); }
  const char* texts() const { return reinterpret_cast<const char*>(block_.get()) + count_ * sizeof(Row); }

  std::unique_ptr<std::byte[]> block_;
  std::size_t count_ = 0;
  std::size_t block_bytes_ = 0;
};

}  // namespace quorvane::proxy
