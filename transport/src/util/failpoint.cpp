#include "util/failpoint.h"

#include <string>
#include <vector>

#include "util/log.h"
#include "util/settings.h"

namespace corvane {
namespace transport {
namespace {

struct Entry {
  FailSide side;
  std::string call;
  FailAction action;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

std::vector<Entry> parse(std::string_view text) {
  std::vector<Entry> entries;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t equals = item.find('=');
    std::string_view target = item.substr(0, equals);
    std::string_view action = equals == std::string_view::npos ? "fail" : item.substr(equals + 1);
    Entry entry{FailSide::kAny, {}, FailAction::kNone};
    if (target.substr(0, 7) == "server.") {
      entry.side = FailSide::kServer;
      target.remove_prefix(7);
    } else if (target.substr(0, 7) == "client.") {
      entry.side = FailSide::kClient;
      target.remove_prefix(7);
    }
    if (action == "fail") {
      entry.action = FailAction::kFail;
    } else if (action == "corrupt") {
      entry.action = FailAction::kCorrupt;
    } else {
      CVT_WARN("CVT_FAILPOINTS: unknown action '%.*s' ignored", static_cast<int>(action.size()), action.data());
      continue;
    }
    entry.call = std::string(target);
    entries.push_back(std::move(entry));
  }
  return entries;
}

const std::vector<Entry>& entries() {
  static const std::vector<Entry> parsed = parse(failpoints_setting());
  return parsed;
}

}  // namespace

FailAction failpoint(std::string_view call, FailSide side) {
  for (const Entry& entry : entries()) {
    if (entry.call == call && (entry.side == FailSide::kAny || entry.side == side)) return entry.action;
  }
  return FailAction::kNone;
}

bool inject_failure(std::string_view call, FailSide side) {
  if (failpoint(call, side) != FailAction::kFail) return false;
  CVT_ERROR("%.*s: failed by CVT_FAILPOINTS", static_cast<int>(call.size()), call.data());
  return true;
}

}  // namespace transport
}  // namespace corvane
