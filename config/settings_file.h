// The installation's settings file of our own, mervo.toml: the settings that the programs'
// positional files (dovuz.ini, PELK3.INI) do not have, one TOML table per program or tool
// ([call] for mervo, [line] for mervo-line, [box] and [web] for mervo-box).
//
// The file is optional, and so is every table and every key: what is absent takes its default.
// What is present must be right: a key the table does not know, a value of the wrong type or out
// of range, or a file that is not TOML is a SettingsError whose message names the file, the line
// and the setting, so that a program can refuse to start with one clear line.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The file's name in an installation directory.
inline constexpr std::string_view kSettingsFileName = "mervo.toml";

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One table of the settings file, read once.
class SettingsTable {
 public:
  // Reads table `name` of the file at `path`. `known` lists every key the table may hold; any
  // other key is an error. An absent file or table gives an empty table (every default).
  static SettingsTable load(const std::string& path, std::string_view name,
                            const std::vector<std::string_view>& known);
  SettingsTable(SettingsTable&&) noexcept;
  SettingsTable& operator=(SettingsTable&&) noexcept;
  ~SettingsTable();

  bool has(std::string_view key) const;
  // A whole number within [min, max], or `fallback` when the key is absent.
  int64_t integer(std::string_view key, int64_t fallback, int64_t min, int64_t max) const;
  // A number (integer or float) within [min, max].
  double number(std::string_view key, double fallback, double min, double max) const;
  std::string text(std::string_view key, std::string_view fallback) const;
  bool flag(std::string_view key, bool fallback) const;
  // An array of strings (a single string is taken as an array of one).
  std::vector<std::string> texts(std::string_view key,
                                 const std::vector<std::string>& fallback) const;

  const std::string& path() const { return path_; }

 private:
  struct Impl;
  SettingsTable(std::string path, std::string name, std::unique_ptr<Impl> impl);
  [[noreturn]] void fail(std::string_view key, std::string_view what) const;

  std::string path_, name_;
  std::unique_ptr<Impl> impl_;
};

// One text setting from a table that another program owns (mervo-box reading where mervo-line
// writes its call log): the table's other keys are left to its owner to judge. `fallback` when
// the file, the table or the key is absent; a file that is not TOML or a value that is not a
// text is a SettingsError.
std::string peek_text(const std::string& path, std::string_view table, std::string_view key,
                      std::string_view fallback);
// The same for a number within [min, max] (a SettingsError when it is none or out of range).
double peek_number(const std::string& path, std::string_view table, std::string_view key,
                   double fallback, double min, double max);

}  // namespace config
