/*
 * Times three JSON readers on the same two texts: isValidJson, simdjson's DOM parser and
 * Boost.JSON. Each benchmark gets its text from input by argument, 0 for the short event and 1 for
 * the 2 MiB message, before the timed loop starts. Afterwards label turns the iterations and text
 * size into a throughput.
 */
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <boost/json/parse.hpp>
#include <string>

#include "link/json_check.h"

namespace {

// A typical chat event of about 300 bytes.
const std::string kEvent =
    R"({"type":"message","room":"general","message":{"id":"7f3c2a9e-1d4b-4c8e-9a51-2b6f0e8d4c11",)"
    R"("author":{"id":"u-1842","name":"Анна Петрова"},"text":"Привет! Созвонимся вечером? \"Ок\" \u2014 напиши.",)"
    R"("time":1765800000123,"edited":false,"mentions":[]}})";

// A server message at the 2 MiB read limit: a long "history" of events.
std::string bigMessage() {
  std::string message = R"({"type":"history","room":"general","messages":[)";
  // Cuts out the inner object: the 10 skipped are the key with its quotes and colon, and 11 also
  // drops the event's outer closing brace.
  const std::string item = kEvent.substr(kEvent.find("\"message\":") + 10, kEvent.size() - kEvent.find("\"message\":") - 11);
  // The 3 reserves room for a comma and the closing "]}", so the resize below can only pad, never
  // cut the JSON.
  while (message.size() + item.size() + 3 < 2097152) {
    if (message.back() != '[') message += ',';
    message += item;
  }
  message += "]}";
  message.resize(2097152, ' ');  // trailing white space is allowed
  return message;
}

const std::string& input(int which) {
  static const std::string big = bigMessage();
  return which == 0 ? kEvent : big;
}

void label(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetLabel(text.size() > 1000 ? "2 MiB message" : "300-byte event");
}

void ZemlorCheck(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zemlor::isValidJson(text));
  label(state, text);
}

void SimdjsonParse(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  simdjson::padded_string padded(text);
  // Kept outside the loop so that its buffers are reused and later iterations need not allocate
  // them again.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto document = parser.parse(padded);
    benchmark::DoNotOptimize(document.error());
  }
  label(state, text);
}

void BoostJsonParse(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    benchmark::DoNotOptimize(value);
  }
  label(state, text);
}

BENCHMARK(ZemlorCheck)->Arg(0)->Arg(1);
BENCHMARK(SimdjsonParse)->Arg(0)->Arg(1);
BENCHMARK(BoostJsonParse)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
