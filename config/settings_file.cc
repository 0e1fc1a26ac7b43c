/*
 * Loads one named table of a TOML file for typed getters to read, and offers one-shot lookups of a
 * single key. load parses the file, keeps the tree in Impl and refuses unlisted keys before it
 * returns the object. The getters ask has() first, return the fallback for an absent key, and hand
 * a wrong type or range to fail(), which finds the node again for its line. The peek functions
 * share none of this state and parse the file anew on a call.
 */
#include "config/settings_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace config {

struct SettingsTable::Impl {
  toml::table root;                    // keeps the parsed file alive
  // Points into root, so root must stay unchanged once load has set this. Impl lives on the heap,
  // so moving a SettingsTable leaves both the tree and this pointer valid.
  const toml::table* table = nullptr;  // the program's table within it, or null when absent
};

namespace {

std::string where(const std::string& path, const toml::source_region& src) {
  return path + ":" + std::to_string(src.begin.line);
}

}  // namespace

SettingsTable::SettingsTable(std::string path, std::string name, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), name_(std::move(name)), impl_(std::move(impl)) {}
// Defaulted here because Impl is incomplete in the header and unique_ptr needs the full type to
// delete it. A moved-from table holds a null impl_ and must not be read.
SettingsTable::SettingsTable(SettingsTable&&) noexcept = default;
SettingsTable& SettingsTable::operator=(SettingsTable&&) noexcept = default;
SettingsTable::~SettingsTable() = default;

SettingsTable SettingsTable::load(const std::string& path, std::string_view name,
                                  const std::vector<std::string_view>& known) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // Tested before ec, because status may set ec for a missing file too; the other order would make
  // the optional file an error.
  if (st.type() == std::filesystem::file_type::not_found)
    return SettingsTable(path, std::string(name), std::move(impl));
  if (ec) throw SettingsError(path + ": cannot be read: " + ec.message());
  try {
    impl->root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    throw SettingsError(where(path, e.source()) + ": " + std::string(e.description()));
  }
  if (const toml::node* node = impl->root.get(name)) {
    impl->table = node->as_table();
    if (!impl->table)
      throw SettingsError(where(path, node->source()) + ": [" + std::string(name) +
                          "] must be a table");
    for (const auto& [key, value] : *impl->table) {
      if (std::find(known.begin(), known.end(), key.str()) == known.end())
        throw SettingsError(where(path, key.source()) + ": setting " + std::string(name) + "." +
                            std::string(key.str()) + " is not known");
    }
  }
  return SettingsTable(path, std::string(name), std::move(impl));
}

// The table and the key must both exist, since they are dereferenced without a check. The getters
// ensure this by calling has() first.
void SettingsTable::fail(std::string_view key, std::string_view what) const {
  const toml::node* node = impl_->table->get(key);
  throw SettingsError(where(path_, node->source()) + ": setting " + name_ + "." + std::string(key) +
                      " " + std::string(what));
}

bool SettingsTable::has(std::string_view key) const {
  return impl_->table && impl_->table->get(key);
}

int64_t SettingsTable::integer(std::string_view key, int64_t fallback, int64_t min,
                               int64_t max) const {
  if (!has(key)) return fallback;
  // value_exact does not convert, so 4.0 is refused although it is whole.
  auto v = impl_->table->get(key)->value_exact<int64_t>();
  if (!v) fail(key, "must be a whole number");
  if (*v < min || *v > max)
    fail(key, "must lie between " + std::to_string(min) + " and " + std::to_string(max));
  return *v;
}

double SettingsTable::number(std::string_view key, double fallback, double min, double max) const {
  if (!has(key)) return fallback;
  const toml::node* node = impl_->table->get(key);
  std::optional<double> v;
  // Integers are tried first because value_exact for double gives nothing on an integer node; this
  // way 1 is read as 1.0.
  if (auto i = node->value_exact<int64_t>())
    v = static_cast<double>(*i);
  else
    v = node->value_exact<double>();
  if (!v) fail(key, "must be a number");
  // Written as a negation so that TOML's nan, which fails both comparisons, is refused too.
  if (!(*v >= min && *v <= max))
    fail(key, "must lie between " + std::to_string(min) + " and " + std::to_string(max));
  return *v;
}

std::string SettingsTable::text(std::string_view key, std::string_view fallback) const {
  if (!has(key)) return std::string(fallback);
  auto v = impl_->table->get(key)->value_exact<std::string>();
  if (!v) fail(key, "must be a text in quotes");
  return *v;
}

bool SettingsTable::flag(std::string_view key, bool fallback) const {
  if (!has(key)) return fallback;
  auto v = impl_->table->get(key)->value_exact<bool>();
  if (!v) fail(key, "must be true or false");
  return *v;
}

std::vector<std::string> SettingsTable::texts(std::string_view key,
                                              const std::vector<std::string>& fallback) const {
  if (!has(key)) return fallback;
  const toml::node* node = impl_->table->get(key);
  if (auto s = node->value_exact<std::string>()) return {*s};
  const toml::array* arr = node->as_array();
  if (!arr) fail(key, "must be a text or a list of texts");
  std::vector<std::string> out;
  // An empty array skips this loop and gives an empty list, not the fallback.
  for (const auto& item : *arr) {
    auto s = item.value_exact<std::string>();
    if (!s) fail(key, "must be a list of texts");
    out.push_back(*s);
  }
  return out;
}

std::string peek_text(const std::string& path, std::string_view table, std::string_view key,
                      std::string_view fallback) {
  std::error_code ec;
  // exists returns false when the status cannot be determined, so that case takes the fallback as
  // well, whereas load throws.
  if (!std::filesystem::exists(path, ec)) return std::string(fallback);
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    throw SettingsError(where(path, e.source()) + ": " + std::string(e.description()));
  }
  // A name that holds something other than a table gives null and so the fallback; load throws for
  // it.
  const toml::table* t = root.get(table) ? root.get(table)->as_table() : nullptr;
  const toml::node* node = t ? t->get(key) : nullptr;
  if (!node) return std::string(fallback);
  auto v = node->value_exact<std::string>();
  if (!v)
    throw SettingsError(where(path, node->source()) + ": setting " + std::string(table) + "." +
                        std::string(key) + " must be a text in quotes");
  return *v;
}

double peek_number(const std::string& path, std::string_view table, std::string_view key,
                   double fallback, double min, double max) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return fallback;
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    throw SettingsError(where(path, e.source()) + ": " + std::string(e.description()));
  }
  const toml::table* t = root.get(table) ? root.get(table)->as_table() : nullptr;
  const toml::node* node = t ? t->get(key) : nullptr;
  if (!node) return fallback;
  std::optional<double> v;
  if (auto i = node->value_exact<int64_t>()) {
    v = static_cast<double>(*i);
  } else {
    v = node->value_exact<double>();
  }
  const std::string name = std::string(table) + "." + std::string(key);
  if (!v)
    throw SettingsError(where(path, node->source()) + ": setting " + name + " must be a number");
  if (!(*v >= min && *v <= max)) {
    throw SettingsError(where(path, node->source()) + ": setting " + name + " must lie between " +
                        std::to_string(min) + " and " + std::to_string(max));
  }
  return *v;
}

}  // namespace config
