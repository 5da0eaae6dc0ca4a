/*
 * Creates a uniquely named directory that lives as long as its object, and reads and writes files
 * as raw bytes.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pixrelay::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pixrelay-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code a failed removal is reported, not thrown; an exception leaving a destructor
  // would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view contents) const {
  const std::string full = file(name);
  std::ofstream stream(full, std::ios::binary | std::ios::trunc);
  stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!stream) throw std::runtime_error("cannot write " + full);
  return full;
}

std::string read_file(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream contents;
  // A file that cannot be opened gives an empty string here, not an exception.
  contents << stream.rdbuf();
  return contents.str();
}

}  // namespace pixrelay::testing
