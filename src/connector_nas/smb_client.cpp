/*
 * Reads shares, folders and files from an SMB server through libsmbclient, whose functions are
 * looked up at run time in one table shared by the whole process. make_smb_client checks the host,
 * builds a client and starts it; start must succeed before a listing or read, because it creates
 * the context those calls work on. Each operation turns its path into an address with url, calls
 * the library through the context and turns errno into an Error. When the library needs a logon it
 * calls back into authenticate, which finds the client through the context's user data.
 */
#include "connector_nas/smb_client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <libsmbclient.h>

namespace kestro::connector_nas {
namespace {

// Every operation of the library gives up after this long.
constexpr int kSmbTimeoutMilliseconds = 20000;
// The bit of an entry's attributes that marks a folder. It is tested with a mask because other
// bits may be set too: 0x11 still counts as a folder.
constexpr std::uint16_t kDirectoryAttribute = 0x10;
// 1 MiB, the most the buffer of read_file grows by in one step.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// Message and kind come from the same number, so text and code cannot disagree. Callers pass errno
// directly, which reads it before a later library call can overwrite it.
Error errno_error(int number) {
  Error error(std::error_code(number, std::generic_category()).message());
  error.kind = number;
  return error;
}

bool host_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// The dot admits forms with an embedded IPv4 part, such as ::ffff:10.0.0.1. A percent sign is not
// in the set, so an address with a zone id is refused.
bool ipv6_character(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// The host part of an address: a host name or IPv4 literal as it is, an
// IPv6 literal in brackets; anything else (user info, ports, paths,
// escapes) is refused so the stored host cannot change what is reached.
std::optional<std::string> address_host(std::string_view host) {
  // 253 characters is the longest a DNS name can be in text form. Refusing the empty string here
  // also makes the front() calls below valid.
  if (host.empty() || host.size() > 253) return std::nullopt;
  // A colon decides which alphabet applies. "fe80::1" becomes "[fe80::1]", while "nas:445" is
  // refused because n is not a hexadecimal digit.
  if (host.find(':') != std::string_view::npos) {
    if (!std::all_of(host.begin(), host.end(), ipv6_character)) return std::nullopt;
    return "[" + std::string(host) + "]";
  }
  if (!std::all_of(host.begin(), host.end(), host_name_character) || host.front() == '.' || host.front() == '-') {
    return std::nullopt;
  }
  return std::string(host);
}

// The characters RFC 3986 lets stand unescaped in a URL. A slash is not among them, so one inside
// a component would be written as %2F and could not split it.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_encoded(std::string& out, std::string_view component) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : component) {
    // Where char is signed, a byte from 0x80 up would be negative and c >> 4 would index before
    // the table. As unsigned, 0xC3 gives 12 and 3, hence "%C3"; a space (0x20) gives "%20".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

void copy_field(const std::string& value, char* out, int capacity) {
  // With no room even for the terminator nothing is written; capacity - 1 would otherwise turn
  // into a huge size_t for a capacity of 0.
  if (capacity <= 0) return;
  // One byte is kept for the terminator and a longer value is cut: "abcdef" with a capacity of 4
  // leaves "abc".
  const auto n = std::min<std::size_t>(value.size(), static_cast<std::size_t>(capacity - 1));
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

// libsmbclient is opened at run time with its symbols kept out of the
// global scope. Linked into the program, Samba's util library puts names
// such as bitmap_set there, and sqlite-vec's own functions of those names
// then bind to Samba's: every vector search came back empty.
struct SmbApi {
  // decltype only takes the type from the library's header and never evaluates the operand, so
  // these members create no link-time reference to libsmbclient. A member added here also needs
  // its own bind_symbol line below, or it stays null.
  decltype(&smbc_free_context) free_context = nullptr;
  decltype(&smbc_getFunctionClose) getFunctionClose = nullptr;
  decltype(&smbc_getFunctionClosedir) getFunctionClosedir = nullptr;
  decltype(&smbc_getFunctionOpen) getFunctionOpen = nullptr;
  decltype(&smbc_getFunctionOpendir) getFunctionOpendir = nullptr;
  decltype(&smbc_getFunctionRead) getFunctionRead = nullptr;
  decltype(&smbc_getFunctionReaddirPlus2) getFunctionReaddirPlus2 = nullptr;
  decltype(&smbc_getOptionUserData) getOptionUserData = nullptr;
  decltype(&smbc_init_context) init_context = nullptr;
  decltype(&smbc_new_context) new_context = nullptr;
  decltype(&smbc_setDebug) setDebug = nullptr;
  decltype(&smbc_setFunctionAuthDataWithContext) setFunctionAuthDataWithContext = nullptr;
  decltype(&smbc_setOptionFallbackAfterKerberos) setOptionFallbackAfterKerberos = nullptr;
  decltype(&smbc_setOptionNoAutoAnonymousLogin) setOptionNoAutoAnonymousLogin = nullptr;
  decltype(&smbc_setOptionProtocols) setOptionProtocols = nullptr;
  decltype(&smbc_setOptionUseCCache) setOptionUseCCache = nullptr;
  decltype(&smbc_setOptionUseKerberos) setOptionUseKerberos = nullptr;
  decltype(&smbc_setOptionUserData) setOptionUserData = nullptr;
  decltype(&smbc_setTimeout) setTimeout = nullptr;
};

// F is deduced from the table member, so the looked-up address is cast to exactly the signature
// the header declares. The error names the symbol, which tells a library lacking one function from
// a library that is absent.
template <typename F>
Status bind_symbol(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (out == nullptr) return fail(std::string("libsmbclient has no ") + name);
  return ok();
}

Result<const SmbApi*> load_smb_api() {
  // A function-local static is initialised once, even when several threads arrive together. A
  // failure is kept as well: later calls return the same error and do not try to load the library
  // again.
  static const Result<const SmbApi*> loaded = []() -> Result<const SmbApi*> {
    // RTLD_NOW resolves the library's undefined functions during the load, so a broken
    // installation fails here and not in the middle of a run. RTLD_LOCAL is what keeps its names
    // out of the global scope.
    void* handle = ::dlopen("libsmbclient.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return fail(std::string("libsmbclient could not be loaded: ") + (why ? why : "unknown error"));
    }
    // Kept loaded for the life of the process.
    static SmbApi table;
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_free_context", table.free_context));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_getFunctionClose", table.getFunctionClose));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_getFunctionClosedir", table.getFunctionClosedir));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_getFunctionOpen", table.getFunctionOpen));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_getFunctionOpendir", table.getFunctionOpendir));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_getFunctionRead", table.getFunctionRead));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_getFunctionReaddirPlus2", table.getFunctionReaddirPlus2));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_getOptionUserData", table.getOptionUserData));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_init_context", table.init_context));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_new_context", table.new_context));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_setDebug", table.setDebug));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_setFunctionAuthDataWithContext", table.setFunctionAuthDataWithContext));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_setOptionFallbackAfterKerberos", table.setOptionFallbackAfterKerberos));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_setOptionNoAutoAnonymousLogin", table.setOptionNoAutoAnonymousLogin));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_setOptionProtocols", table.setOptionProtocols));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_setOptionUseCCache", table.setOptionUseCCache));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_setOptionUseKerberos", table.setOptionUseKerberos));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_setOptionUserData", table.setOptionUserData));
    KESTRO_TRY_STATUS(bind_symbol(handle, "smbc_setTimeout", table.setTimeout));
    return &table;
  }();
  return loaded;
}

// Only called once load_smb_api has succeeded.
const SmbApi& api() { return **load_smb_api(); }

class LibSmbClient final : public SmbClient {
 public:
  LibSmbClient(SmbLogon logon, std::string host) : logon_(std::move(logon)), url_host_(std::move(host)) {}
  ~LibSmbClient() override {
    // context_ is still null when the library could not be loaded, so api() is not reached in that
    // case. The 1 asks the library to shut the context down even if files or connections are still
    // open.
    if (context_) api().free_context(context_, 1);
  }
  // The context holds a raw pointer to this object, so it must stay at one address. Deleting the
  // copy operations also keeps the compiler from supplying moves.
  LibSmbClient(const LibSmbClient&) = delete;
  LibSmbClient& operator=(const LibSmbClient&) = delete;

  Status start() {
    if (auto loaded = load_smb_api(); !loaded) return fail(loaded.error());
    SMBCCTX* context = api().new_context();
    // Should the library leave errno at 0, a substitute number keeps the error from describing
    // success.
    if (!context) return fail(errno_error(errno ? errno : ENOMEM));
    // Stored before the set-up goes on, so the destructor frees the context even when init_context
    // fails below.
    context_ = context;
    api().setDebug(context, 0);
    // authenticate gets this pointer back from the context. It is set before init_context, as are
    // all the options, so that the context is fully configured when first used.
    api().setOptionUserData(context, this);
    api().setFunctionAuthDataWithContext(context, &LibSmbClient::authenticate);
    api().setTimeout(context, kSmbTimeoutMilliseconds);
    api().setOptionNoAutoAnonymousLogin(context, 1);
    // With Kerberos and its credential cache both off, the logon rests on the user name and
    // password that authenticate supplies.
    api().setOptionUseKerberos(context, 0);
    api().setOptionFallbackAfterKerberos(context, 0);
    api().setOptionUseCCache(context, 0);
    // The lowest and the highest protocol to negotiate; the lower bound is what rules out SMB1.
    api().setOptionProtocols(context, "SMB2_02", "SMB3");
    if (!api().init_context(context)) return fail(errno_error(errno ? errno : EINVAL));
    return ok();
  }

  Status list_shares() override {
    SMBCFILE* dir = api().getFunctionOpendir(context_)(context_, url("").c_str());
    if (!dir) return fail(errno_error(errno));
    api().getFunctionClosedir(context_)(context_, dir);
    return ok();
  }

  Result<SmbListing> list_folder(std::string_view path) override {
    SMBCFILE* dir = api().getFunctionOpendir(context_)(context_, url(path).c_str());
    if (!dir) return fail(errno_error(errno));
    SmbListing listing;
    struct stat st {};
    while (const libsmb_file_info* info = api().getFunctionReaddirPlus2(context_)(context_, dir, &st)) {
      // A string_view must not be built from a null pointer; a missing name becomes empty and is
      // skipped below.
      const std::string_view name = info->name ? info->name : "";
      // The folder's own id comes from its "." entry, so this has to stand before the line that
      // skips that entry. Without such an entry the id stays 0.
      if (name == ".") listing.folder_id = static_cast<std::uint64_t>(st.st_ino);
      if (name.empty() || name == "." || name == "..") continue;
      // The name is copied because the record belongs to the library. The time keeps whole seconds
      // only, and the id comes from the stat data filled alongside the record.
      listing.entries.push_back(SmbEntry{.name = std::string(name),
                                         .folder = (info->attrs & kDirectoryAttribute) != 0,
                                         .size = info->size,
                                         .last_write = static_cast<std::int64_t>(info->mtime_ts.tv_sec),
                                         .file_id = static_cast<std::uint64_t>(st.st_ino)});
      // Cleared so that an entry for which no stat data is filled in gets id 0 and not the id of
      // the entry before it.
      st = {};
    }
    api().getFunctionClosedir(context_)(context_, dir);
    return listing;
  }

  Result<std::string> read_file(std::string_view path, std::uint64_t listed_size, std::uint64_t limit) override {
    // Refused on the listed size alone, before the file is opened or a buffer is allocated.
    if (listed_size > limit) return fail(std::string(kFileTooLargeText));
    SMBCFILE* file = api().getFunctionOpen(context_)(context_, url(path).c_str(), O_RDONLY, 0);
    if (!file) return fail(errno_error(errno));
    std::string bytes(static_cast<std::size_t>(listed_size), '\0');
    std::size_t done = 0;
    // Too large is the preset answer: leaving the loop through the size check keeps it, while the
    // end of the file and a read error replace it.
    Result<std::string> out = fail(std::string(kFileTooLargeText));
    for (;;) {
      // A file that grew since it was listed takes more room, up to one
      // byte past the bound.
      if (done == bytes.size()) {
        // With a limit of 10 and a listed size of 4, the buffer grows from 4 to 11 bytes. A
        // 10-byte file then ends at done = 10 and is returned; a 12-byte one fills all 11, and 11
        // > 10 stops the loop.
        if (done > limit) break;
        bytes.resize(std::min<std::size_t>(done + kReadChunk, static_cast<std::size_t>(limit) + 1));
      }
      // The growth step above guarantees room for at least one byte, even for a listed size of 0,
      // so a result of 0 means the end of the file and not a zero-length request.
      const ssize_t n = api().getFunctionRead(context_)(context_, file, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        out = fail(errno_error(errno));
        break;
      }
      if (n == 0) {
        // Cuts off the unused tail, which also covers a file that shrank after it was listed.
        bytes.resize(done);
        out = std::move(bytes);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    api().getFunctionClose(context_)(context_, file);
    return out;
  }

 private:
  // Static because the library takes a plain function pointer. Server and share are ignored: the
  // client has one logon and gives it for whatever it is asked about.
  static void authenticate(SMBCCTX* context, const char* /*server*/, const char* /*share*/, char* workgroup,
                           int workgroup_capacity, char* username, int username_capacity, char* password,
                           int password_capacity) {
    const auto* self = static_cast<const LibSmbClient*>(api().getOptionUserData(context));
    if (!self) return;
    // Without a configured domain the buffer is left alone, so the workgroup the library put there
    // stands.
    if (!self->logon_.domain.empty()) copy_field(self->logon_.domain, workgroup, workgroup_capacity);
    copy_field(self->logon_.username, username, username_capacity);
    copy_field(self->logon_.password, password, password_capacity);
  }

  // smb://host/share/part/... with every component percent-encoded.
  std::string url(std::string_view path) const {
    // The host goes in unencoded because address_host has already checked it and added brackets
    // where needed; encoding would destroy those.
    std::string out = "smb://" + url_host_;
    while (!path.empty()) {
      const auto slash = path.find('/');
      out += '/';
      // Splitting comes before encoding, so separators survive: "docs/a b.pdf" gives
      // "/docs/a%20b.pdf". Characters such as '?' or '#' in a file name are escaped and cannot end
      // the path early.
      append_encoded(out, path.substr(0, slash));
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return out;
  }

  SmbLogon logon_;
  std::string url_host_;
  SMBCCTX* context_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<SmbClient>> make_smb_client(const SmbLogon& logon) {
  auto host = address_host(logon.host);
  if (!host) return fail("the host is neither a host name nor an IP address");
  // Built on the heap before start runs, so the address start stores in the context stays the same
  // when the unique_ptr is moved to the caller.
  auto client = std::make_unique<LibSmbClient>(logon, std::move(*host));
  if (auto started = client->start(); !started) return fail(started.error());
  return std::unique_ptr<SmbClient>(std::move(client));
}

}  // namespace kestro::connector_nas
