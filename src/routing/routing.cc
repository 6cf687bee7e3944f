/*
 * Turns a JSON rule set into a routing Engine: decodeDoc and decodeRule read the document into
 * ruleItem records, and build checks each action, normalizes host names, parses CIDRs and orders
 * suffix and prefix rules most specific first. Parse chains the two steps, and prefixesFor later
 * lists the prefixes bound to one action.
 */
#include "routing/routing.h"

#include <algorithm>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace qmr::routing {

namespace bj = boost::json;
using base::Fail;

namespace {

base::Result<ruleItem> decodeRule(const bj::value& v) {
  auto obj = base::json::AsObject(v, "rule");
  if (!obj) return Fail(obj.error());
  ruleItem item;
  const bj::object& o = **obj;
  if (auto s = base::json::ReadStringList(o, "domains", &item.domains); !s) return Fail(s.error());
  if (auto s = base::json::ReadStringList(o, "suffixes", &item.suffixes); !s) return Fail(s.error());
  if (auto s = base::json::ReadStringList(o, "cidrs", &item.cidrs); !s) return Fail(s.error());
  if (auto s = base::json::ReadString(o, "action", &item.action); !s) return Fail(s.error());
  // A missing or null "geoip" means no geoip lists; otherwise it must be an object mapping labels
  // to arrays of strings.
  if (const bj::value* geo = base::json::Find(o, "geoip"); geo && !geo->is_null()) {
    auto labels = base::json::AsObject(*geo, "geoip");
    if (!labels) return Fail(labels.error());
    for (const auto& [label, list] : **labels) {
      // A null list is skipped without creating an entry for its label.
      if (list.is_null()) continue;
      if (!list.is_array()) return Fail(base::json::TypeError("geoip", "array", list));
      // Indexing creates the label's list, so an empty array still leaves an empty entry.
      std::vector<std::string>& out = item.geoip[std::string(label)];
      for (const bj::value& e : list.as_array()) {
        if (!e.is_string()) return Fail(base::json::TypeError("geoip", "string", e));
        out.emplace_back(e.as_string());
      }
    }
  }
  return item;
}

base::Status decodeDoc(std::string_view bytes, std::string* def, std::vector<ruleItem>* rules) {
  auto doc = base::json::Parse(bytes);
  if (!doc) return Fail(doc.error());
  auto obj = base::json::AsObject(*doc, "rule set");
  if (!obj) return Fail(obj.error());
  if (auto s = base::json::ReadString(**obj, "default", def); !s) return Fail(s.error());
  const bj::value* list = base::json::Find(**obj, "rules");
  // A document without "rules", or with null rules, is valid and yields only the default.
  if (list == nullptr || list->is_null()) return base::Ok();
  if (!list->is_array()) return Fail(base::json::TypeError("rules", "array", *list));
  for (const bj::value& v : list->as_array()) {
    auto item = decodeRule(v);
    if (!item) return Fail(item.error());
    // Rules are appended in file order, which build later uses as their position in error text.
    rules->push_back(std::move(*item));
  }
  return base::Ok();
}

}  // namespace

bool validAction(std::string_view action) { return action == kDirect || action == kTunnel || action == kBlock; }

std::string normalizeHost(std::string_view text) {
  std::string host = base::ToLower(base::TrimSpace(text));
  // Only one trailing dot goes, so " Example.COM. " becomes "example.com" while "a.." keeps one
  // dot.
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

base::Result<Engine> build(std::string_view def, const std::vector<ruleItem>& rules) {
  Engine e;
  // An empty or absent default falls back to the tunnel action.
  e.def_ = def.empty() ? std::string(kTunnel) : std::string(def);
  for (size_t i = 0; i < rules.size(); ++i) {
    const ruleItem& r = rules[i];
    const std::string pos = std::to_string(i);
    if (!validAction(r.action)) return Fail("routing: rule " + pos + ": invalid action " + base::Quote(r.action));
    // Assignment replaces, so a later rule naming the same normalized domain overrides an earlier
    // one.
    for (const auto& d : r.domains) e.exact_[normalizeHost(d)] = r.action;
    for (const auto& s : r.suffixes) e.suffixes_.push_back({normalizeHost(s), r.action});
    for (const auto& c : r.cidrs) {
      auto p = netaddr::ParsePrefix(c);
      if (!p) return base::Wrapf("routing: rule " + pos + ": bad cidr " + base::Quote(c), p.error());
      // Prefixes keep their host bits as parsed; nothing here masks them.
      e.cidrs_.push_back({*p, r.action});
    }
    for (const auto& [label, list] : r.geoip) {
      for (const auto& c : list) {
        auto p = netaddr::ParsePrefix(c);
        if (!p) return base::Wrapf("routing: rule " + pos + ": bad geoip cidr " + base::Quote(c), p.error());
        // geoip prefixes join the same list as plain CIDRs under the rule's action, and the label
        // is dropped.
        e.cidrs_.push_back({*p, r.action});
      }
    }
  }
  // Stable sorts keep the file's order among equals, so the routes come out the same
  // on every start.
  std::stable_sort(e.suffixes_.begin(), e.suffixes_.end(),
                   [](const suffixRule& a, const suffixRule& b) { return a.suffix.size() > b.suffix.size(); });
  // Orders by bit count alone, e.g. /32 before /24 before /8, so an IPv6 /64 also lands ahead of
  // an IPv4 /24.
  std::stable_sort(e.cidrs_.begin(), e.cidrs_.end(),
                   [](const cidrRule& a, const cidrRule& b) { return a.prefix.Bits() > b.prefix.Bits(); });
  return e;
}

base::Result<Engine> Parse(std::string_view bytes) {
  std::string def;
  std::vector<ruleItem> rules;
  // Decoding errors get the "routing: parse" wrap; errors from build keep their own "routing: rule
  // N" text unwrapped.
  if (auto s = decodeDoc(bytes, &def, &rules); !s) return base::Wrapf("routing: parse", s.error());
  return build(def, rules);
}

std::vector<netaddr::Prefix> Engine::prefixesFor(std::string_view action) const {
  std::vector<netaddr::Prefix> out;
  for (const auto& c : cidrs_) {
    // Output follows the sorted order, longest prefixes first; an action with no prefixes gives an
    // empty vector.
    if (c.action == action) out.push_back(c.prefix);
  }
  return out;
}

}  // namespace qmr::routing
