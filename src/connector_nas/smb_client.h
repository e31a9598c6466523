// The few calls the share source makes of an SMB server, behind a seam so
// that tests can stand a fake (with failures per path) in its place.
//
// A path names a place on the server as the share and its components joined
// by '/' ("docs/finance/q1.pdf"), never as an address; the client alone
// turns it into one. A client serves one run on one thread. Failures carry
// the client's own text in `message` and the system error number in `kind`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro::connector_nas {

// One entry of a folder listing. `last_write` is whole seconds since
// 1970-01-01 UTC (negative before 1970); `file_id` is the server's id of
// the file or folder, 0 when the server gives none.
struct SmbEntry {
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t last_write = 0;
  std::uint64_t file_id = 0;
  friend bool operator==(const SmbEntry&, const SmbEntry&) = default;
};

// A folder's entries in the server's order ("." and ".." left out) and the
// folder's own id (0 when unknown).
struct SmbListing {
  std::uint64_t folder_id = 0;
  std::vector<SmbEntry> entries;
};

class SmbClient {
 public:
  virtual ~SmbClient() = default;
  // Lists the server's shares; only the failure matters to the caller.
  virtual Status list_shares() = 0;
  virtual Result<SmbListing> list_folder(std::string_view path) = 0;
  // The whole file. `listed_size` sizes the buffer; a file that turns out
  // larger than `limit` fails with kFileTooLargeText.
  virtual Result<std::string> read_file(std::string_view path, std::uint64_t listed_size, std::uint64_t limit) = 0;
};

inline constexpr std::string_view kFileTooLargeText = "the file is larger than 512 MiB";

// The server's address given by a NAS connector's host; the user name,
// password and domain are handed to the library when it asks for them.
struct SmbLogon {
  std::string host;
  std::string username;
  std::string password;
  std::string domain;
};

// A libsmbclient client with its own context: SMB2 or later, a time-out
// on every operation, no anonymous fallback, no user configuration read.
// Fails when the host is neither a host name nor an IP literal, or when the
// library cannot be set up.
Result<std::unique_ptr<SmbClient>> make_smb_client(const SmbLogon& logon);

}  // namespace kestro::connector_nas
