// Localised messages for the client: catalogs built into the program, loaded once into
// the bundle, and printers that look a key up along a locale fallback chain and fill in
// named arguments (see format.h for the message syntax).
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded.h"
#include "i18n/format.h"

namespace qmr::i18n {

using Catalog = std::map<std::string, std::string, std::less<>>;

class Bundle {
 public:
  explicit Bundle(std::map<std::string, Catalog, std::less<>> catalogs) : catalogs_(std::move(catalogs)) {}
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Find gives the text of `key` in the catalog of locale `code`, if both exist.
  bool Find(std::string_view code, std::string_view key, std::string* text) const;
  // Codes lists the loaded locale codes in name order.
  std::vector<std::string> Codes() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Catalog, std::less<>> catalogs_;
};

// mustLoad reads every "<code>.json" file of `dir`; damaged files and non-text values
// are skipped, so loading never fails.
Bundle mustLoad(base::EmbeddedDir dir);

// DefaultBundle is the process's bundle, loaded from the built-in catalogs on first use.
const Bundle& DefaultBundle();

class Printer {
 public:
  Printer(std::string locale, std::vector<std::string> chain, const Bundle* bundle)
      : locale_(std::move(locale)), chain_(std::move(chain)), bundle_(bundle) {}

  const std::string& Locale() const { return locale_; }
  const std::vector<std::string>& Chain() const { return chain_; }
  // T gives the formatted message, or `key` itself when no catalog of the chain has it.
  std::string T(std::string_view key, std::initializer_list<Arg> args = {}) const;

 private:
  bool lookup(std::string_view key, std::string* text) const;
  std::string locale_;
  std::vector<std::string> chain_;
  const Bundle* bundle_;
};

// NewPrinter makes a printer of the built-in catalogs for a locale tag; it never fails.
Printer NewPrinter(std::string_view tag);
// NewPrinterFor uses another bundle (which must outlive the printer).
Printer NewPrinterFor(std::string_view tag, const Bundle& bundle);

// normalizeTag gives the canonical form of a locale tag ("zh_CN.UTF-8" → "zh-CN").
std::string normalizeTag(std::string_view tag);
// fallbackChain gives the locale codes searched for a normalised tag.
std::vector<std::string> fallbackChain(const std::string& tag);
// baseLang (and pluralLang) give the tag up to its first "-".
std::string baseLang(std::string_view tag);
inline std::string pluralLang(std::string_view tag) { return baseLang(tag); }

}  // namespace qmr::i18n
