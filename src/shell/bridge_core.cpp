/*
 * Checks each call from the page, runs it on one of two lanes and hands the outcome to the
 * backend's deliver function. Work on either lane first waits on a future that is fulfilled when
 * the start hook returns, or by finish if start was never called.
 */
#include "shell/bridge_core.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "shell/json_text.h"

namespace zemlor::shell {
namespace {

const char* const kBadCall = "Некорректный вызов";
const char* const kNoThread = "Не удалось выполнить действие. Попробуйте ещё раз";

// The arguments as the method takes them: exactly `arity` strings in a JSON
// array; none when the text is anything else.
std::optional<std::vector<std::string>> argumentTexts(std::string_view arguments, int arity) {
  boost::system::error_code failed;
  const boost::json::value parsed = boost::json::parse(arguments, failed);
  if (failed || !parsed.is_array()) return std::nullopt;
  const boost::json::array& items = parsed.get_array();
  // A method of arity 0 still needs the text [], since empty text does not parse.
  if (items.size() != static_cast<std::size_t>(arity)) return std::nullopt;
  std::vector<std::string> texts;
  for (const boost::json::value& item : items) {
    if (!item.is_string()) return std::nullopt;
    texts.emplace_back(item.get_string());
  }
  return texts;
}

}  // namespace

BridgeCore::BridgeCore(const Settings& settings, std::function<void(Reply)> deliver)
    : methods_(settings.bound), startup_(settings.startup), deliver_(std::move(deliver)) {}

void BridgeCore::start() {
  // Shared with finish: whoever flips the flag first sets the promise, which throws if set twice.
  if (startBegun_.exchange(true)) return;
  auto runStartup = [this] {
    if (startup_) startup_();
    startupDone_.set_value();
  };
  // No thread to spare: the window waits for the hook instead.
  if (!shortCalls_.run(runStartup)) runStartup();
}

void BridgeCore::call(std::string id, const std::string& name, std::string_view arguments) {
  const auto found = methods_.find(name);
  std::optional<std::vector<std::string>> args;
  if (found != methods_.end()) args = argumentTexts(arguments, found->second.arity);
  if (!args) {
    deliver_({std::move(id), false, kBadCall});
    return;
  }
  const Method& method = found->second;
  // The reference into methods_ stays good because the map is not changed after construction and
  // finish joins the lanes before it goes. The id is copied, as the refusal below still needs it.
  auto work = [this, id, &method, args = std::move(*args)] {
    started_.wait();
    Result<std::string> result = method.run(args);
    const bool ok = !result.error;
    deliver_({id, ok, ok ? std::move(result.value) : result.error.text()});
  };
  if (!runOnLane(method, std::move(work))) deliver_({std::move(id), false, method.refusal.empty() ? kNoThread : method.refusal});
}

bool BridgeCore::runOnLane(const Method& method, std::function<void()> work) {
  return (method.waitsForUser ? waitingCalls_ : shortCalls_).run(std::move(work));
}

void BridgeCore::finish() {
  // Never started: nothing may wait for the hook that will not run.
  if (!startBegun_.exchange(true)) startupDone_.set_value();
  // The waiting lane closes first, while the short lane can still run a queued start hook. The
  // other way round the hook could be dropped, and a waiting call blocked on it would never let
  // the join end.
  waitingCalls_.close();
  shortCalls_.close();
}

std::string boundMethodNames(const Settings& settings) {
  std::string names = "[";
  for (const auto& [name, method] : settings.bound) {
    // Past the opening bracket a name is already there: two names give ["Connect","Send"], none
    // gives [].
    if (names.size() > 1) names += ',';
    names += jsonString(name);
  }
  return names + "]";
}

}  // namespace zemlor::shell
