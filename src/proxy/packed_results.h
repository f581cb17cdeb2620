#pragma once
// The results of a stored answer packed into one block: a row of lengths per result, then every
// text of every result (id, content, compact metadata text, upstream id) one after another, then
// a label the holder keeps beside them. A result held as a SearchResult costs its strings'
// headers, one allocation per text longer than the small-string buffer and a JSON tree for its
// metadata; packed, it costs one row of 24 bytes, and the whole answer one allocation, or none
// where the holder gives the block a place in memory of its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // The compact metadata texts of a result list, written once, and the bytes its block takes
  // with a given label: what a holder that places the block itself sizes its memory by.
  class Plan {
   public:
    Plan(const std::vector<SearchResult>& results, std::string_view label);
    std::size_t block_bytes() const { return block_bytes_; }

   private:
    friend class PackedResults;
    std::vector<std::string> metadata_;
    std::size_t block_bytes_ = 0;
  };

  explicit PackedResults() = default;
  // The block is allocated for the results. Throws std::length_error when the texts reach 4 GiB,
  // which no answer can carry.
  explicit PackedResults(const std::vector<SearchResult>& results, std::string_view label = {});
  // The block is written at `at`, which holds plan.block_bytes() bytes aligned for a row and
  // outlives the results; the holder owns that memory.
  PackedResults(const Plan& plan, const std::vector<SearchResult>& results, std::string_view label, std::byte* at);
  // A copy of `from`'s block written at `at`, which holds from.block_bytes() bytes aligned for a
  // row and outlives the results: the block holds offsets only, so it moves as it is.
  PackedResults(const PackedResults& from, std::byte* at);
  PackedResults(PackedResults&& o) noexcept
      : block_(std::exchange(o.block_, nullptr)), block_bytes_(std::exchange(o.block_bytes_, 0u)) {
    count_ = o.count_;
    owned_ = o.owned_;
    o.count_ = 0;
    o.owned_ = 0;
  }
  PackedResults& operator=(PackedResults&& o) noexcept {
    if (this != &o) {
      release();
      block_ = std::exchange(o.block_, nullptr);
      block_bytes_ = std::exchange(o.block_bytes_, 0u);
      count_ = o.count_;
      owned_ = o.owned_;
      o.count_ = 0;
      o.owned_ = 0;
    }
    return *this;
  }
  ~PackedResults() { release(); }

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
  // Offsets and lengths in 32 bits: a block stays under 4 GiB.
  struct Row {
    std::uint32_t begin;  // of the id; the other texts follow it
    std::uint32_t id, content, metadata, upstream;  // lengths; kAbsent for no metadata or upstream
    float score;
  };
  const Row* rows() const { return reinterpret_cast<const Row*>(block_); }
  const char* texts() const { return reinterpret_cast<const char*>(block_) + count_ * sizeof(Row); }
  void write(const Plan& plan, const std::vector<SearchResult>& results, std::string_view label);
  void release() {
    if (owned_) delete[] block_;
  }

  std::byte* block_ = nullptr;
  std::uint32_t block_bytes_ = 0;  // under 4 GiB, as the plan checked
  std::uint32_t count_ : 31 = 0;
  std::uint32_t owned_ : 1 = 0;
};

}  // namespace quorvane::proxy
