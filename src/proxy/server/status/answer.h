#pragma once
// What a status route answers: a status code, a content type and a body. The HTTP layer turns
// it into a response on either protocol; HEAD drops the body there.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::server::status {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

struct Answer {
  unsigned status = 200;
  std::string_view content_type = kJsonType;  // always a literal; empty: no content-type header
  std::string body;
  std::string_view allow;  // the Allow header of a 405 answer
  // A body built once for several requests, in place of `body`. Its bytes are already counted
  // against the server's budget for unsent answers, until the last holder lets it go.
  std::shared_ptr<const std::string> shared;
  // The answer would have taken more than the server's budget for unsent answers: the HTTP
  // layer refuses the request as it refuses any answer the budget cannot take.
  bool over_budget = false;

  static Answer json(std::string body, unsigned status = 200) { return Answer{status, kJsonType, std::move(body), {}}; }
  static Answer text(std::string body, unsigned status, std::string_view type = kPlainText) {
    return Answer{status, type, std::move(body), {}};
  }
  static Answer empty(unsigned status) { return Answer{status, {}, {}, {}}; }

  std::string_view text() const { return shared ? std::string_view(*shared) : std::string_view(body); }
  // What this answer adds to the server's unsent answer bytes when it is kept: a shared body
  // counts once, from when it was built.
  std::size_t own_bytes() const { return shared ? 0 : body.size(); }
  // Lets go of the body, whichever kind it is.
  void drop_body() {
    std::string().swap(body);
    shared.reset();
  }
};

// The server's budget for unsent answer bytes as a body being built sees it.
class BodyBudget {
 public:
  virtual ~BodyBudget() = default;
  // Takes `bytes` for a holder that already holds `held`; false when the budget cannot, or when
  // it would pass the total, even with nothing else held.
  virtual bool try_grow(std::size_t bytes, std::size_t held) = 0;
  virtual void give_back(std::size_t bytes) = 0;
  // About how many bytes a holder that holds nothing yet could take now.
  virtual std::size_t room() const = 0;
};

}  // namespace quorvane::server::status
