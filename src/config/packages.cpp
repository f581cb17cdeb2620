/*
 * Reads the packages and registries tables. Each package entry is a record with a required git key
 * and a tag key, and registries map names to plain text.
 */
#include "config/packages.h"

namespace quorvane::config {

ReadResult<PackageEntry> PackageEntry::deserialize(const toml::Value& v) {
  static const RecordDecl<PackageEntry> decl = RecordDecl<PackageEntry>("PackageEntry")
                                                   .key("git", &PackageEntry::git, read::text)
                                                   .required()
                                                   .key("tag", &PackageEntry::tag, read::text)
                                                   .needed_in_array();
  return decl.read(v);
}

ReadResult<std::map<std::string, PackageEntry>> deserialize_packages(const toml::Value& v) {
  // Both readers build std::map values keyed by entry name, so entries come back in ascending name
  // order whatever their order in the file.
  return read::map(read::record<PackageEntry>)(v);
}

ReadResult<std::map<std::string, std::string>> deserialize_registries(const toml::Value& v) {
  return read::map(read::text)(v);
}

}  // namespace quorvane::config
