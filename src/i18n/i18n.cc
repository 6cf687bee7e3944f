/*
 * Loads the built-in JSON catalogs once into a bundle that maps a locale code to its messages. A
 * printer normalises a locale tag, derives an ordered chain of codes to search, and takes the
 * message from the first code of the chain that has the key. That message is then filled through
 * expand, with the plural rules of the tag's base language.
 */
#include "i18n/i18n.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "i18n/catalogs.h"

namespace qmr::i18n {
namespace {

// ASCII only, which is all locale subtags use.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// decodeCatalog keeps the string-valued messages of one catalog file; `_meta` describes
// the file and is not a message.
std::optional<Catalog> decodeCatalog(std::string_view data) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(data, ec);
  // Malformed JSON or a top level that is not an object yields nothing, and mustLoad then skips
  // the whole file.
  if (ec || !v.is_object()) return std::nullopt;
  Catalog messages;
  for (const auto& [key, value] : v.get_object()) {
    if (key == "_meta" || !value.is_string()) continue;
    messages[std::string(key)] = std::string(value.get_string());
  }
  return messages;
}

}  // namespace

bool Bundle::Find(std::string_view code, std::string_view key, std::string* text) const {
  std::shared_lock lock(mu_);
  auto cat = catalogs_.find(code);
  if (cat == catalogs_.end()) return false;
  auto msg = cat->second.find(key);
  if (msg == cat->second.end()) return false;
  *text = msg->second;
  return true;
}

std::vector<std::string> Bundle::Codes() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> codes;
  for (const auto& [code, _] : catalogs_) codes.push_back(code);
  return codes;
}

Bundle mustLoad(base::EmbeddedDir dir) {
  std::vector<base::EmbeddedFile> files(dir.begin(), dir.end());
  // Files are handled in name order, so when two files give the same code the later name wins,
  // e.g. "fr.json" over "fr".
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::map<std::string, Catalog, std::less<>> catalogs;
  for (const auto& f : files) {
    auto messages = decodeCatalog(f.data);
    if (!messages) continue;
    std::string_view code = f.name;
    // Names without ".json" keep their full name as the code.
    if (base::HasSuffix(code, ".json")) code.remove_suffix(5);
    catalogs[std::string(code)] = std::move(*messages);
  }
  return Bundle(std::move(catalogs));
}

const Bundle& DefaultBundle() {
  // A function-local static is initialised exactly once, even with concurrent first calls.
  static const Bundle bundle = mustLoad(builtinLocales());
  return bundle;
}

std::string normalizeTag(std::string_view tag) {
  tag = base::TrimSpace(tag);
  if (tag.empty()) return "en";
  // Encoding and modifier parts are cut off, e.g. "de_DE@euro" becomes "de-DE".
  if (size_t cut = tag.find_first_of(".@"); cut != std::string_view::npos) tag = tag.substr(0, cut);
  std::string dashed(tag);
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  auto subtags = base::Split(dashed, "-");
  // The first subtag stays lower case, two- or three-letter subtags become upper case, and
  // four-letter ones get a leading capital. Example: "sr_latn_rs" gives "sr-Latn-RS", and
  // "zh_cn.UTF-8" gives "zh-CN".
  for (size_t i = 0; i < subtags.size(); ++i) {
    std::string& s = subtags[i];
    s = base::ToLower(s);
    if (i == 0) continue;
    if (s.size() == 2 || s.size() == 3) {
      for (char& c : s) c = upper(c);
    } else if (s.size() == 4) {
      s[0] = upper(s[0]);
    }
  }
  return base::Join(subtags, "-");
}

std::string baseLang(std::string_view tag) { return std::string(tag.substr(0, tag.find('-'))); }

std::vector<std::string> fallbackChain(const std::string& t) {
  std::vector<std::string> chain{t};
  // Example: "zh-CN" gives zh-CN, zh-Hans, zh, en; "zh-Hant-TW" gives zh-Hant-TW, zh, en; "en"
  // gives only en.
  if (t == "zh" || t == "zh-CN" || t == "zh-SG" || base::HasPrefix(t, "zh-Hans-")) chain.emplace_back("zh-Hans");
  if (t.find('-') != std::string::npos) chain.push_back(baseLang(t));
  if (t != "en") chain.emplace_back("en");
  return chain;
}

Printer NewPrinterFor(std::string_view tag, const Bundle& bundle) {
  std::string t = normalizeTag(tag);
  auto chain = fallbackChain(t);
  return Printer(std::move(t), std::move(chain), &bundle);
}

Printer NewPrinter(std::string_view tag) { return NewPrinterFor(tag, DefaultBundle()); }

bool Printer::lookup(std::string_view key, std::string* text) const {
  for (const auto& code : chain_) {
    // The first code in the chain that has the key decides, so a more specific locale shadows its
    // fallbacks.
    if (bundle_->Find(code, key, text)) return true;
  }
  return false;
}

std::string Printer::T(std::string_view key, std::initializer_list<Arg> args) const {
  std::string message;
  if (!lookup(key, &message)) return std::string(key);
  ArgMap byName;
  // With a repeated argument name, the last value given wins.
  for (const auto& a : args) byName.insert_or_assign(a.name, a.value);
  return expand(message, byName, pluralLang(locale_));
}

}  // namespace qmr::i18n
