// A share held in memory for tests of the share source: folders with their
// entries in a fixed order, file contents, failures injected per path, and
// a count of the reads of each file.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "connector_nas/smb_client.h"

namespace kestro::connector_nas {

// Clients made by factory() keep a reference to this object, so it must outlive them and the
// factory. They look up its maps on each call, so failures injected after a client was made still
// take effect.
class FakeSmbServer {
 public:
  // `path` is a client path ("docs/finance"); entries keep this order.
  void folder(const std::string& path, std::uint64_t id = 0) { folders_[path].folder_id = id; }
  // Creates the folder if it is new, with id 0 from folder(), so a folder that received an entry
  // can be listed without a folder() call.
  void entry(const std::string& folder, SmbEntry e) { folders_[folder].entries.push_back(std::move(e)); }
  // A file entry in its folder with its content; size from the content
  // unless given.
  void file(const std::string& folder, const std::string& name, std::string content, std::int64_t last_write = 0,
            std::optional<std::uint64_t> size = std::nullopt) {
    // Takes the size before the content is moved away on the next line. A given size changes only
    // what the listing reports, which lets a test show a huge file without holding one.
    entry(folder, SmbEntry{name, false, size.value_or(content.size()), last_write, 0});
    contents_[folder + "/" + name] = std::move(content);
  }
  void fail_listing(const std::string& path, int number) { listing_failures_[path] = number; }
  void fail_read(const std::string& path, int number) { read_failures_[path] = number; }
  void fail_shares(int number) { shares_failure_ = number; }

  // Failed attempts count too, since read_file counts before it looks for failures.
  int reads(const std::string& path) const {
    auto it = read_counts_.find(path);
    return it == read_counts_.end() ? 0 : it->second;
  }
  std::vector<std::string> listed() const { return listed_; }
  std::vector<SmbLogon> logons() const { return logons_; }

  SmbClientFactory factory() {
    return [this](const SmbLogon& logon) -> Result<std::unique_ptr<SmbClient>> {
      logons_.push_back(logon);
      return std::unique_ptr<SmbClient>(std::make_unique<Client>(*this));
    };
  }

 private:
  // Carries the errno value in kind, which check_logon compares with EACCES and EPERM, and the
  // system's text for it as the message.
  static Error error(int number) {
    Error e(std::error_code(number, std::generic_category()).message());
    e.kind = number;
    return e;
  }

  class Client final : public SmbClient {
   public:
    explicit Client(FakeSmbServer& server) : server_(server) {}
    Status list_shares() override {
      // Zero stands for no injected failure.
      if (server_.shares_failure_) return fail(error(server_.shares_failure_));
      return ok();
    }
    Result<SmbListing> list_folder(std::string_view path) override {
      const std::string key(path);
      // Recorded before any failure is returned, so listed() also shows folders that were refused
      // or do not exist.
      server_.listed_.push_back(key);
      if (auto it = server_.listing_failures_.find(key); it != server_.listing_failures_.end()) {
        return fail(error(it->second));
      }
      auto it = server_.folders_.find(key);
      // A folder that is only named as an entry of its parent ends here.
      if (it == server_.folders_.end()) return fail(error(ENOENT));
      return it->second;
    }
    // The size argument is ignored; the limit is held against the real content.
    Result<std::string> read_file(std::string_view path, std::uint64_t, std::uint64_t limit) override {
      const std::string key(path);
      ++server_.read_counts_[key];
      if (auto it = server_.read_failures_.find(key); it != server_.read_failures_.end()) {
        return fail(error(it->second));
      }
      auto it = server_.contents_.find(key);
      if (it == server_.contents_.end()) return fail(error(ENOENT));
      if (it->second.size() > limit) return fail(std::string(kFileTooLargeText));
      return it->second;
    }

   private:
    FakeSmbServer& server_;
  };

  std::map<std::string, SmbListing> folders_;
  std::map<std::string, std::string> contents_;
  std::map<std::string, int> listing_failures_;
  std::map<std::string, int> read_failures_;
  std::map<std::string, int> read_counts_;
  int shares_failure_ = 0;
  // In call order, with repeats kept, so a folder walked twice is visible.
  std::vector<std::string> listed_;
  std::vector<SmbLogon> logons_;
};

}  // namespace kestro::connector_nas
