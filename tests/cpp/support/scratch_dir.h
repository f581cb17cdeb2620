#pragma once
// A folder of one test's own under the temporary directory, removed with everything in it when
// the object goes. mkdtemp picks the name and creates the folder in one step, so copies of the
// test binary running side by side never share one, whatever their seeds or start times.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace quorvane::testing {

class ScratchDir {
 public:
  // `prefix` names the folder for whoever finds one left behind by a killed run.
  explicit ScratchDir(const std::string& prefix = "qv_") {
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) {
      error_ = "no temporary directory: " + ec.message();
      return;
    }
    const std::string pattern = (tmp / (prefix + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      error_ = "mkdtemp " + pattern + ": " + std::strerror(errno);
      return;
    }
    path_ = name.data();
  }
  ~ScratchDir() {
    std::error_code ec;  // a destructor reports nothing; a folder left behind is only litter
    if (ok()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // False when no folder could be made; path() is then empty and error() says why.
  bool ok() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

  // Empties the folder but keeps it: removing and remaking it by name would hand the name back
  // to whoever asks mkdtemp next. Returns false with error() set when something stays.
  bool clear() {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (auto it = std::filesystem::directory_iterator(path_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
      if (!ec) std::filesystem::remove_all(entry, ec);
    }
    if (ec) error_ = "clearing " + path_.string() + ": " + ec.message();
    return !ec;
  }

 private:
  std::filesystem::path path_;
  std::string error_;
};

}  // namespace quorvane::testing
