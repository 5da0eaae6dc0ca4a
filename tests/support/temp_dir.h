// A temporary directory for a test, removed with everything in it at the end.
#pragma once

#include <string>
#include <string_view>

namespace pixrelay::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  /// path() + "/" + name
  std::string file(std::string_view name) const;
  /// Writes `contents` to `name` and returns its full path.
  std::string write(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

/// The whole contents of a file.
std::string read_file(const std::string& path);

}  // namespace pixrelay::testing
