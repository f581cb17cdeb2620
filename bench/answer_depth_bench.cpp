// What the 127/128 nesting rule costs the backends' answer decoding: decoding with the rule (the
// adapters' own decode) against the same parse and conversion with no check beyond the parser's
// built-in bound of 1024 levels, as a ratio of times measured in the same run (goal: at most
// 1.02). Per backend kind, on ordinary answers and on answers dense with escapes, each over many
// distinct texts so that no single text's branches are learnt; the parse alone (no conversion)
// is shown beside it. "decode" or "parse" as the argument runs only that half.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "bench/answer_text.h"
#include "proxy/elasticsearch.h"
#include "proxy/meilisearch.h"
#include "proxy/milvus.h"
#include "proxy/pinecone.h"
#include "proxy/qdrant.h"

namespace {

using namespace quorvane;
using bench::join;
using Clock = std::chrono::steady_clock;

constexpr int kTexts = 96;   // distinct answers per kind and style
constexpr int kRounds = 41;  // ratios measured, the median is shown

// A small deterministic generator, so that every run sees the same texts.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

const char* const kWords[] = {"borrow", "checker", "lifetime", "vector", "search", "index", "shard", "replica",
                              "tokenizer", "embedding", "cosine", "ranking", "filter", "payload", "segment"};

// Content as a backend sends it: plain words with an escape now and then, or, `dense`, an escape
// every few characters (quoted code, paths with backslashes, accented text written as \u escapes).
std::string content(Rng& r, bool dense) {
  static const char* const kEscapes[] = {R"(\")", R"(\\)", R"(\n)", R"(\u00e9)", R"(\/)", R"(\t)", R"(C:\\dir\\)"};
  std::string c;
  const int target = 120 + r.below(480);
  while (static_cast<int>(c.size()) < target) {
    c += kWords[r.below(15)];
    if (dense || r.below(12) == 0) c += kEscapes[r.below(7)];
    c += r.below(9) == 0 ? ", " : " ";
  }
  if (!c.empty() && c.back() == '\\') c += ' ';
  return c;
}

std::string fields(Rng& r, int i) {
  return R"("title":"Title of document )" + std::to_string(i) + R"(","url":"https://docs.example/)" +
         std::to_string(r.next() % 100000) + R"(","lang":")" + (r.below(3) ? "en" : "de") + R"(","page":)" +
         std::to_string(r.below(400)) + R"(,"tags":[")" + kWords[r.below(15)] + R"(",")" + kWords[r.below(15)] +
         R"("],"rating":)" + std::to_string(r.below(50)) + "." + std::to_string(r.below(100));
}

std::string score(Rng& r) { return "0." + std::to_string(100000 + r.below(899999)); }

std::string es_answer(Rng& r, bool dense) {
  const int n = 5 + r.below(16);
  return R"({"took":)" + std::to_string(r.below(40)) +
         R"(,"timed_out":false,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0},"hits":{"total":{"value":)" +
         std::to_string(n) + R"(,"relation":"eq"},"max_score":12.5,"hits":[)" + join(n, [&](int i) {
           return R"({"_index":"docs","_id":"doc-)" + std::to_string(r.next() % 1000000) + R"(","_score":1)" + score(r) +
                  R"(,"_source":{"content":")" + content(r, dense) + R"(",)" + fields(r, i) + "}}";
         }) +
         "]}}";
}

std::string meili_answer(Rng& r, bool dense) {
  const int n = 5 + r.below(16);
  return R"({"hits":[)" + join(n, [&](int i) {
           return R"({"id":)" + std::to_string(r.next() % 1000000) + R"(,"content":")" + content(r, dense) + R"(",)" +
                  fields(r, i) + R"(,"_rankingScore":)" + score(r) + "}";
         }) +
         R"(],"query":"borrow checker","processingTimeMs":)" + std::to_string(r.below(9)) +
         R"(,"limit":20,"offset":0,"estimatedTotalHits":)" + std::to_string(n) + "}";
}

std::string qdrant_answer(Rng& r, bool dense) {
  const int n = 5 + r.below(16);
  return R"({"result":[)" + join(n, [&](int i) {
           return R"({"id":)" + std::to_string(r.next() % 1000000) + R"(,"version":3,"score":)" + score(r) +
                  R"(,"payload":{"content":")" + content(r, dense) + R"(",)" + fields(r, i) + "}}";
         }) +
         R"(],"status":"ok","time":0.0012})";
}

std::string milvus_answer(Rng& r, bool dense) {
  const int n = 5 + r.below(16);
  return R"({"code":0,"cost":0,"data":[)" + join(n, [&](int i) {
           return R"({"id":)" + std::to_string(r.next() % 1000000) + R"(,"distance":)" + score(r) + R"(,"content":")" +
                  content(r, dense) + R"(","entity":{)" + fields(r, i) + "}}";
         }) +
         "]}";
}

std::string pinecone_answer(Rng& r, bool dense) {
  const int n = 5 + r.below(16);
  return R"({"results":[],"matches":[)" + join(n, [&](int i) {
           return R"({"id":"doc-)" + std::to_string(r.next() % 1000000) + R"(","score":)" + score(r) +
                  R"(,"values":[],"metadata":{"text":")" + content(r, dense) + R"(",)" + fields(r, i) + "}}";
         }) +
         R"(],"namespace":"","usage":{"readUnits":5}})";
}

struct Kind {
  const char* word;
  std::string (*answer)(Rng&, bool);
  proxy::HitsOutcome (*decode)(std::string_view);
  proxy::HitsOutcome (*convert)(simdjson::dom::element);
};

const Kind kKinds[] = {
    {"elasticsearch", &es_answer, &proxy::ElasticsearchAdapter::decode, &proxy::ElasticsearchAdapter::convert},
    {"meilisearch", &meili_answer, &proxy::MeilisearchAdapter::decode, &proxy::MeilisearchAdapter::convert},
    {"qdrant", &qdrant_answer, &proxy::QdrantAdapter::decode, &proxy::QdrantAdapter::convert},
    {"milvus", &milvus_answer, &proxy::MilvusAdapter::decode, &proxy::MilvusAdapter::convert},
    {"pinecone", &pinecone_answer, &proxy::PineconeAdapter::decode, &proxy::PineconeAdapter::convert},
};

// The parser the unchecked side uses: warm, as the adapters' own is, with simdjson's default bound.
simdjson::dom::parser& bare_parser() {
  static simdjson::dom::parser p = [] {
    simdjson::dom::parser q;
    if (q.allocate(64 << 10) != simdjson::SUCCESS) std::abort();
    return q;
  }();
  return p;
}

// Seconds for `passes` passes of `one` over every text.
double timed(const std::vector<std::string>& texts, int passes, const std::function<bool(const std::string&)>& one,
             std::size_t& good) {
  const auto t0 = Clock::now();
  for (int p = 0; p < passes; ++p) {
    for (const auto& t : texts) good += one(t) ? 1 : 0;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The median over rounds of (time with the rule / time without), the two sides alternating
// which goes first; and the time per answer with the rule.
struct Figure {
  double ratio;
  double us_with;
};

Figure measure(const std::vector<std::string>& texts, const std::function<bool(const std::string&)>& with,
               const std::function<bool(const std::string&)>& without) {
  std::size_t good = 0;
  // Enough passes for a side of a round to last some 8 ms.
  timed(texts, 1, with, good);
  const double one = timed(texts, 1, with, good);
  const int passes = std::max(1, static_cast<int>(0.008 / std::max(one, 1e-6)));
  std::vector<double> ratios;
  double best_with = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = timed(texts, passes, with, good);
      b = timed(texts, passes, without, good);
    } else {
      b = timed(texts, passes, without, good);
      a = timed(texts, passes, with, good);
    }
    ratios.push_back(a / b);
    best_with = std::min(best_with, a);
  }
  const std::size_t expected = texts.size() * (2 + static_cast<std::size_t>(passes) * kRounds * 2);
  if (good != expected) std::printf("  (some answers did not decode: %zu of %zu)\n", good, expected);
  std::sort(ratios.begin(), ratios.end());
  return {ratios[ratios.size() / 2], best_with / (static_cast<double>(passes) * static_cast<double>(texts.size())) * 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  Rng rng{0x9E3779B97F4A7C15ull};
  for (const auto& k : kKinds) {
    for (const bool dense : {false, true}) {
      std::vector<std::string> texts;
      std::size_t bytes = 0;
      for (int i = 0; i < kTexts; ++i) {
        texts.push_back(k.answer(rng, dense));
        bytes += texts.back().size();
      }
      const char* style = dense ? "escape-dense" : "ordinary";
      if (only != "parse") {
        const auto with = [&k](const std::string& t) { return k.decode(t).ok(); };
        const auto without = [&k](const std::string& t) {
          simdjson::dom::element root;
          if (bare_parser().parse(t.data(), t.size()).get(root) != simdjson::SUCCESS) return false;
          return k.convert(root).ok();
        };
        const Figure f = measure(texts, with, without);
        std::printf("decode %-13s %-12s %3d texts, %6zu bytes on average: with the rule / without %.3f "
                    "(goal <= 1.02), %.1f us per answer\n",
                    k.word, style, kTexts, bytes / texts.size(), f.ratio, f.us_with);
      }
      if (only != "decode") {
        const auto with = [](const std::string& t) {
          return proxy::upstream::with_json<bool>(t, [](proxy::upstream::Element) { return true; }).ok();
        };
        const auto without = [](const std::string& t) {
          simdjson::dom::element root;
          return bare_parser().parse(t.data(), t.size()).get(root) == simdjson::SUCCESS;
        };
        const Figure f = measure(texts, with, without);
        std::printf("parse  %-13s %-12s %3d texts: with the rule / without %.3f, %.1f us per answer\n", k.word, style,
                    kTexts, f.ratio, f.us_with);
      }
    }
  }
  return 0;
}
