// Where a backup goes (and where a restore comes from): the local backups
// folder only, also Google Drive, or also a folder such as a mounted share.
// Read only: it arrives as a command argument.
//
// JSON form, externally tagged: "Local", "GDrive", {"Network": "<folder>"};
// {"Local": null} and {"GDrive": null} are read too. The strict reader
// refuses every other form with its own texts ("unknown variant `Ftp`,
// expected one of `Local`, `GDrive`, `Network`").
#pragma once

#include <string>

#include "base/json/record.h"

namespace kestro::backup {

struct BackupTarget {
  enum class Kind { kLocal, kGDrive, kNetwork };
  Kind kind = Kind::kLocal;
  std::string folder;  // kNetwork only
  friend bool operator==(const BackupTarget&, const BackupTarget&) = default;
};

}  // namespace kestro::backup

namespace kestro::json {

template <>
struct Codec<backup::BackupTarget> {
  static Status read(Reader& r, backup::BackupTarget& out);
};

}  // namespace kestro::json
