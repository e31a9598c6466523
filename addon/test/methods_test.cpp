// The eight methods through the fake host: registration, argument checks
// and their exact messages, the asynchronous job's life, and the mends for
// processors without AES and for overlapping views.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "aes.h"
#include "binding.h"
#include "fake_host.h"
#include "x25519.h"

namespace {

using nomvex_fake::Deferred;
using nomvex_fake::Host;
using nomvex_fake::Value;
using Bytes = std::vector<uint8_t>;

Bytes counting(size_t n, uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

// Googletest builds a new fixture for each test, so each one starts with an empty host. The host_
// member is constructed before SetUp runs, which registration needs.
class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override { exports_ = host_.register_module(); }

  // Exactly one exception of this kind and text, without a code.
  void expect_thrown(const std::string &kind, const std::string &message) {
    // A failed ASSERT leaves only this helper, and the test goes on with the record still there.
    // On success the clear below lets the next call again expect exactly one.
    ASSERT_EQ(host_.thrown.size(), 1u) << message;
    EXPECT_EQ(host_.thrown[0].kind, kind);
    EXPECT_EQ(host_.thrown[0].message, message);
    EXPECT_FALSE(host_.thrown[0].has_code);
    host_.thrown.clear();
  }

  Host host_;
  napi_value exports_ = nullptr;
};

TEST_F(MethodsTest, RegistrationDefinesTheEightMethodsOnTheGivenExports) {
  EXPECT_EQ(node_api_module_get_api_version_v1(), 8);
  napi_value given = host_.object();
  // SetUp has already registered once and definitions are appended, so without clearing both lists
  // the names would appear twice.
  host_.defined.clear();
  host_.defined_names.clear();
  EXPECT_EQ(napi_register_module_v1(host_.env(), given), given);
  const std::vector<std::string> names{"supported",    "encrypt", "decrypt", "encryptAsync",
                                       "decryptAsync", "expand",  "ctr",     "x25519"};
  EXPECT_EQ(host_.defined_names, names);
  for (const auto &d : host_.defined) {
    EXPECT_EQ(d.attributes, napi_enumerable);
    EXPECT_NE(d.method, nullptr);
    EXPECT_EQ(d.name, nullptr);
    EXPECT_EQ(d.getter, nullptr);
    EXPECT_EQ(d.setter, nullptr);
    EXPECT_EQ(d.value, nullptr);
    EXPECT_EQ(d.data, nullptr);
  }
  // A second registration (another environment) finds the same functions.
  const auto before = napi_table.napi_get_cb_info;
  host_.register_module();
  EXPECT_EQ(napi_table.napi_get_cb_info, before);
  // SetUp, the direct call and the second registration make three; each defines all methods in a
  // single call.
  EXPECT_EQ(host_.define_calls, 3);
  EXPECT_EQ(node_api_module_get_api_version_v1(), 8);
  EXPECT_TRUE(host_.thrown.empty());
}

TEST_F(MethodsTest, SupportedReportsTheAesFlagWhateverTheArguments) {
  auto supported = [&](std::vector<napi_value> args) {
    napi_value v = host_.call("supported", std::move(args));
    EXPECT_EQ(Host::at(v).kind, Value::kBoolean);
    return Host::at(v).boolean;
  };
  EXPECT_TRUE(supported({}));
  EXPECT_TRUE(supported({host_.object(), host_.object()}));
  // Changed after registration, and the answer has to follow: the add-on asks the processor on
  // each call and does not keep the result from load time.
  host_.aes_flag = false;
  EXPECT_FALSE(supported({}));
  host_.aes_flag = true;
  // With 0 as the highest leaf, leaf 1 does not exist. The recorded list must be exactly {0}, so
  // the add-on has to stop before asking for it.
  host_.max_leaf = 0;
  host_.cpuid_leaves.clear();
  EXPECT_FALSE(supported({}));
  EXPECT_EQ(host_.cpuid_leaves, std::vector<uint32_t>{0});
  EXPECT_TRUE(host_.thrown.empty());
}

TEST_F(MethodsTest, WithoutAesEveryAesMethodThrowsAndX25519StillWorks) {
  host_.aes_flag = false;
  // Registers again with the flag off, to show that the add-on still loads and defines all eight
  // methods on such a processor.
  host_.register_module();
  EXPECT_EQ(host_.defined.size(), 8u);
  // Every size here is valid, so the missing AES flag is the one reason left to refuse.
  Bytes key(16), iv(32), data(16), out(16), schedule(241), state(33, 0);
  state[32] = 16;
  const Bytes schedule_before = schedule, out_before = out;
  for (const char *method : {"encrypt", "decrypt", "encryptAsync", "decryptAsync"}) {
    EXPECT_EQ(host_.call(method, {host_.u8(key), host_.u8(iv), host_.u8(data), host_.u8(out)}), nullptr);
    expect_thrown("Error", "AES instructions are not available on this processor");
  }
  host_.call("expand", {host_.u8(key), host_.u8(schedule)});
  expect_thrown("Error", "AES instructions are not available on this processor");
  host_.call("ctr", {host_.u8(schedule), host_.u8(state), host_.u8(data), host_.u8(out)});
  expect_thrown("Error", "AES instructions are not available on this processor");
  EXPECT_EQ(schedule, schedule_before);
  EXPECT_EQ(out, out_before);
  // The asynchronous methods have to throw at once, before any work is created, and not through a
  // rejected promise.
  EXPECT_TRUE(host_.works.empty());

  Bytes scalar(32, 7), point(32), shared(32);
  // 9 is the u coordinate of the X25519 base point, so a non-zero scalar yields a non-zero result.
  point[0] = 9;
  host_.call("x25519", {host_.u8(scalar), host_.u8(point), host_.u8(shared)});
  EXPECT_TRUE(host_.thrown.empty());
  EXPECT_NE(shared, Bytes(32));
}

// Argument checks of every method: types before sizes, sizes in order, one
// exception, nothing written.
struct ArgCase {
  const char *what;
  std::vector<int> lengths;  // -1: a plain object; -2: a clamped array; -3: an Int8Array
  const char *kind;
  const char *message;
};

// Builds fresh arguments for each case and expects a null return, one exception and untouched
// buffers. The caller's host must have no exception pending, or the count of one fails.
void run_arg_cases(Host &host, const char *method, const std::vector<ArgCase> &cases) {
  for (const auto &c : cases) {
    std::vector<Bytes> buffers;
    buffers.reserve(c.lengths.size());
    std::vector<napi_value> args;
    for (int len : c.lengths) {
      // Negative codes get 32 bytes of real storage, so a method that wrongly accepts the type
      // writes into memory the check below looks at. The 0xAB filling makes nearly any write
      // visible.
      buffers.emplace_back(len < 0 ? 32 : static_cast<size_t>(len), 0xAB);
      Bytes &b = buffers.back();
      if (len == -1)
        args.push_back(host.object());
      else if (len == -2)
        args.push_back(host.typed(napi_uint8_clamped_array, b.data(), b.size()));
      else if (len == -3)
        args.push_back(host.typed(napi_int8_array, b.data(), b.size()));
      else
        args.push_back(host.u8(b));
    }
    EXPECT_EQ(host.call(method, args), nullptr) << c.what;
    ASSERT_EQ(host.thrown.size(), 1u) << method << ": " << c.what;
    EXPECT_EQ(host.thrown[0].kind, c.kind) << method << ": " << c.what;
    EXPECT_EQ(host.thrown[0].message, c.message) << method << ": " << c.what;
    EXPECT_FALSE(host.thrown[0].has_code);
    host.thrown.clear();
    for (const auto &b : buffers) {
      for (uint8_t byte : b) ASSERT_EQ(byte, 0xAB) << method << ": " << c.what << " wrote";
    }
  }
}

TEST_F(MethodsTest, IgeArgumentChecks) {
  const char *types = "Expected key, iv, input and output as Uint8Array";
  const char *key = "AES key must contain 16, 24 or 32 bytes";
  const char *iv = "AES-IGE IV must contain 32 bytes";
  const char *data = "AES-IGE input must contain complete 16-byte blocks and match the output";
  // Cases with two mistakes fix the order of the checks. A 15-byte key with a clamped iv is a
  // TypeError, so types come first; a 15-byte key with a 31-byte iv reports the key, so the key
  // comes before the iv.
  const std::vector<ArgCase> cases{
      {"three arguments", {16, 32, 16}, "TypeError", types},
      {"no arguments", {}, "TypeError", types},
      {"plain object key", {-1, 32, 16, 16}, "TypeError", types},
      {"clamped iv with a bad key size", {15, -2, 16, 16}, "TypeError", types},
      {"Int8Array input", {16, 32, -3, 16}, "TypeError", types},
      {"plain output with bad sizes", {15, 31, 15, -1}, "TypeError", types},
      {"key of 15 with a bad iv", {15, 31, 16, 16}, "RangeError", key},
      {"key of 0", {0, 32, 16, 16}, "RangeError", key},
      {"key of 33", {33, 32, 16, 16}, "RangeError", key},
      {"iv of 31", {16, 31, 16, 16}, "RangeError", iv},
      {"input of 15", {16, 32, 15, 15}, "RangeError", data},
      {"input of 17", {24, 32, 17, 17}, "RangeError", data},
      {"empty input, one block of output", {32, 32, 0, 16}, "RangeError", data},
      {"one block of input, empty output", {32, 32, 16, 0}, "RangeError", data},
  };
  // All four methods share one table, so the asynchronous pair must report bad arguments by
  // throwing, in the same words, and leave no work or reference behind.
  for (const char *method : {"encrypt", "decrypt", "encryptAsync", "decryptAsync"}) run_arg_cases(host_, method, cases);
  EXPECT_TRUE(host_.works.empty());
  EXPECT_TRUE(host_.references.empty());
}

TEST_F(MethodsTest, FailingNodeApiCallsCountAsWrongTypes) {
  Bytes key(16), iv(32), data(16), out(16);
  for (const char *fn : {"napi_get_cb_info", "napi_is_typedarray", "napi_get_typedarray_info"}) {
    // Assigning replaces the whole map, so one function fails at a time. The arguments are
    // otherwise right, and the failure has to surface as the type message.
    host_.failing = {{fn, napi_generic_failure}};
    host_.call("encrypt", {host_.u8(key), host_.u8(iv), host_.u8(data), host_.u8(out)});
    expect_thrown("TypeError", "Expected key, iv, input and output as Uint8Array");
    // The 32-byte iv serves as scalar, point and output, because its size is right for all three.
    host_.call("x25519", {host_.u8(iv), host_.u8(iv), host_.u8(iv)});
    expect_thrown("TypeError", "Expected scalar, point and output as Uint8Array");
  }
}

TEST_F(MethodsTest, ExpandArgumentChecks) {
  const char *types = "Expected key and schedule as Uint8Array";
  const char *key = "AES key must contain 16, 24 or 32 bytes";
  const char *schedule = "AES schedule must contain 241 bytes";
  // The pair 17 and 240 breaks both sizes and expects the key message, so the key is measured
  // before the schedule.
  run_arg_cases(host_, "expand",
                {
                    {"one argument", {16}, "TypeError", types},
                    {"clamped key", {-2, 241}, "TypeError", types},
                    {"bad key with a plain schedule", {15, -1}, "TypeError", types},
                    {"Int8Array schedule", {16, -3}, "TypeError", types},
                    {"key of 15", {15, 241}, "RangeError", key},
                    {"key of 64", {64, 241}, "RangeError", key},
                    {"both sizes wrong", {17, 240}, "RangeError", key},
                    {"schedule of 240", {16, 240}, "RangeError", schedule},
                    {"schedule of 242", {32, 242}, "RangeError", schedule},
                });
}

TEST_F(MethodsTest, CtrArgumentChecks) {
  const char *types = "Expected schedule, state, input and output as Uint8Array";
  const char *sizes = "AES-CTR expects a 241-byte schedule, a 33-byte state and an output matching the input";
  // One message covers all sizes here. The 4-byte input is deliberate: CTR takes lengths that are
  // no multiple of 16, as long as the output has the same length.
  run_arg_cases(host_, "ctr",
                {
                    {"three arguments", {241, 33, 4}, "TypeError", types},
                    {"clamped schedule", {-2, 33, 4, 4}, "TypeError", types},
                    {"plain state with a bad output", {241, -1, 4, 5}, "TypeError", types},
                    {"Int8Array output", {241, 33, 4, -3}, "TypeError", types},
                    {"output one longer", {241, 33, 4, 5}, "RangeError", sizes},
                    {"output one shorter", {241, 33, 4, 3}, "RangeError", sizes},
                    {"state of 32", {241, 32, 4, 4}, "RangeError", sizes},
                    {"state of 34", {241, 34, 4, 4}, "RangeError", sizes},
                    {"schedule of 240", {240, 33, 4, 4}, "RangeError", sizes},
                    {"schedule of 242", {242, 33, 4, 4}, "RangeError", sizes},
                });
}

TEST_F(MethodsTest, X25519ArgumentChecks) {
  const char *types = "Expected scalar, point and output as Uint8Array";
  const char *sizes = "X25519 expects a 32-byte scalar, point and output";
  // A 16-byte scalar beside a plain object point must give the type message, so all three types
  // are checked before any size.
  run_arg_cases(host_, "x25519",
                {
                    {"two arguments", {32, 32}, "TypeError", types},
                    {"clamped output", {32, 32, -2}, "TypeError", types},
                    {"plain point with a 16-byte scalar", {16, -1, 32}, "TypeError", types},
                    {"output of 31", {32, 32, 31}, "RangeError", sizes},
                    {"output of 33", {32, 32, 33}, "RangeError", sizes},
                    {"scalar of 16", {16, 32, 32}, "RangeError", sizes},
                });
}

TEST_F(MethodsTest, CtrRefusesABadStateOrScheduleAndLeavesEverythingAlone) {
  Bytes key = counting(16), schedule(241), state(33, 0x11), in(40, 1), out(40, 2);
  host_.call("expand", {host_.u8(key), host_.u8(schedule)});
  // The sizes are right, so this passes the argument checks and is refused by the cipher code
  // instead, hence the plain Error. 17 is one above the 16 that other tests use as a valid last
  // byte.
  state[32] = 17;
  const Bytes state_before = state, out_before = out;
  host_.call("ctr", {host_.u8(schedule), host_.u8(state), host_.u8(in), host_.u8(out)});
  expect_thrown("Error", "AES-CTR operation failed");
  EXPECT_EQ(state, state_before);
  EXPECT_EQ(out, out_before);

  // Back to an accepted state, so the round count is the one thing wrong in the loop below.
  state[32] = 16;
  Bytes empty;
  // The last schedule byte is the number of rounds. AES uses 10, 12 or 14; these values lie around
  // and between them. The input is empty, so the count must be checked even when there is nothing
  // to encrypt.
  for (uint8_t rounds : {0, 9, 11, 13, 15, 255}) {
    schedule[240] = rounds;
    host_.call("ctr", {host_.u8(schedule), host_.u8(state), host_.u8(empty), host_.u8(empty)});
    expect_thrown("Error", "AES-CTR operation failed");
  }
}

// An output view that starts inside its input, a block or a byte later, must
// give the bytes of separate arrays.
TEST_F(MethodsTest, OutputRunningIntoItsInputGivesTheSeparateResult) {
  Bytes key = counting(32, 3), iv = counting(32, 100), schedule(241);
  host_.call("expand", {host_.u8(key), host_.u8(schedule)});
  const Bytes plain = counting(160, 7);
  // For 160 bytes the views share 159, 144, 143 and 60 bytes. Shift 16 keeps whole blocks aligned
  // with each other, while 1, 17 and 100 cut across them.
  for (size_t shift : {1, 16, 17, 100}) {
    for (const char *method : {"encrypt", "decrypt"}) {
      Bytes expected(plain.size());
      // The expected bytes come straight from the cipher on separate arrays; the last argument is
      // 1 for decrypt and 0 for encrypt.
      ASSERT_EQ(aes_ige_run(key.data(), 32, iv.data(), plain.data(), expected.data(), plain.size(),
                            std::strcmp(method, "decrypt") == 0),
                0);
      Bytes buffer(plain.size() + shift);
      std::memcpy(buffer.data(), plain.data(), plain.size());
      // Input is bytes 0 to 159 and output starts at shift. With shift 16 the first output block
      // lands on the second input block, so writing it before that block is read would spoil the
      // rest.
      host_.call(method, {host_.u8(key), host_.u8(iv), host_.u8(buffer.data(), plain.size()),
                          host_.u8(buffer.data() + shift, plain.size())});
      EXPECT_TRUE(host_.thrown.empty());
      EXPECT_EQ(Bytes(buffer.begin() + static_cast<long>(shift), buffer.end()), expected)
          << method << " shifted by " << shift;
    }
    Bytes state(33, 0), expected(plain.size());
    state[32] = 16;
    // Copied before the direct run advances state. The method starts from the same counter, and
    // both states must end equal.
    Bytes state2 = state;
    ASSERT_EQ(aes_ctr_run(schedule.data(), state.data(), plain.data(), expected.data(), plain.size()), 0);
    Bytes buffer(plain.size() + shift);
    std::memcpy(buffer.data(), plain.data(), plain.size());
    host_.call("ctr", {host_.u8(schedule), host_.u8(state2), host_.u8(buffer.data(), plain.size()),
                       host_.u8(buffer.data() + shift, plain.size())});
    EXPECT_EQ(Bytes(buffer.begin() + static_cast<long>(shift), buffer.end()), expected) << "ctr shifted by " << shift;
    EXPECT_EQ(state2, state);
  }
}

TEST_F(MethodsTest, AsyncJobFillsTheOutputOnlyAtCompletion) {
  for (int direction = 0; direction < 2; ++direction) {
    const char *method = direction == 0 ? "encryptAsync" : "decryptAsync";
    Bytes key = counting(24, 1), iv = counting(32, 50), in = counting(64, 9), out(64, 0xEE);
    Bytes expected(64);
    // direction doubles as the decrypt argument: 0 for encryptAsync, 1 for decryptAsync.
    ASSERT_EQ(aes_ige_run(key.data(), 24, iv.data(), in.data(), expected.data(), 64, direction), 0);
    napi_value promise = host_.call(method, {host_.u8(key), host_.u8(iv), host_.u8(in), host_.u8(out)});
    ASSERT_NE(promise, nullptr);
    ASSERT_EQ(Host::at(promise).kind, Value::kPromise);
    // The host keeps finished works, so the second round finds two.
    ASSERT_EQ(host_.works.size(), static_cast<size_t>(direction + 1));
    EXPECT_EQ(host_.works.back().resource_name, "nomvex:ige");
    // The job works on copies: later changes to the script's arrays do not count.
    std::fill(key.begin(), key.end(), 0);
    std::fill(in.begin(), in.end(), 0);
    // Nothing has run yet, since queueing only sets a flag; the output must still hold its filling
    // when the method returns.
    EXPECT_EQ(out, Bytes(64, 0xEE));
    host_.run_queued();
    // The promise's index picks the Deferred of this round, not the one the first round left
    // behind.
    const Deferred &d = host_.deferreds[static_cast<size_t>(Host::at(promise).deferred)];
    EXPECT_EQ(d.state, Deferred::kResolved);
    EXPECT_EQ(Host::at(d.value).kind, Value::kUndefined);
    EXPECT_EQ(out, expected);
  }
  // Counted after both rounds: each completion has to delete its references and its work itself.
  EXPECT_EQ(host_.live_references(), 0u);
  EXPECT_EQ(host_.live_works(), 0u);
  EXPECT_TRUE(host_.thrown.empty());
}

TEST_F(MethodsTest, AsyncJobRejectsWhenCancelledOrTheOutputChanged) {
  Bytes key(16, 1), iv(32, 2), in(32, 3), out(32, 0x55);
  // Starts a job with the given output and returns the index of its Deferred, which the test
  // checks after the host has run the queue.
  auto start = [&](napi_value output) {
    napi_value p = host_.call("encryptAsync", {host_.u8(key), host_.u8(iv), host_.u8(in), output});
    return static_cast<size_t>(Host::at(p).deferred);
  };
  // Expects the same error text for each cause, and an output that still holds 0x55 throughout.
  auto expect_rejected = [&](size_t deferred) {
    const Deferred &d = host_.deferreds[deferred];
    ASSERT_EQ(d.state, Deferred::kRejected);
    EXPECT_EQ(Host::at(d.value).kind, Value::kError);
    EXPECT_EQ(Host::at(d.value).text, "AES-IGE operation failed");
    EXPECT_EQ(out, Bytes(32, 0x55));
  };

  const size_t cancelled = start(host_.u8(out));
  // The host skips execute and calls complete with napi_cancelled, so there is no result to copy
  // and the job has to reject.
  host_.run_queued(napi_cancelled);
  expect_rejected(cancelled);

  napi_value output = host_.u8(out);
  const size_t detached = start(output);
  Host::at(output).length = 0;  // its buffer was detached meanwhile
  Host::at(output).data = nullptr;
  host_.run_queued();
  expect_rejected(detached);

  output = host_.u8(out);
  const size_t retyped = start(output);
  // Length and data stay valid here. The rejection shows that completion checks the type again and
  // does not rely on the check made at the start.
  Host::at(output).type = napi_uint8_clamped_array;
  host_.run_queued();
  expect_rejected(retyped);

  const size_t unreachable = start(host_.u8(out));
  // Set after the start, so the failure can only hit the completion, which then cannot reach its
  // output array.
  host_.failing = {{"napi_get_reference_value", napi_generic_failure}};
  host_.run_queued();
  expect_rejected(unreachable);

  // All four rejected jobs must have released what they held, including the one whose reference
  // could not be read.
  EXPECT_EQ(host_.live_references(), 0u);
  EXPECT_EQ(host_.live_works(), 0u);
  EXPECT_TRUE(host_.thrown.empty());
}

TEST_F(MethodsTest, AsyncStartFailuresThrowAndReleaseEverything) {
  Bytes key(32, 1), iv(32, 2), in(48, 3), out(48, 4);
  // The steps of starting a job, failed one at a time. Each leaves a different set of things
  // already created, and all of it has to be given back.
  for (const char *fn : {"napi_create_reference", "napi_create_promise", "napi_create_string_utf8",
                         "napi_create_async_work", "napi_queue_async_work"}) {
    host_.failing = {{fn, napi_generic_failure}};
    EXPECT_EQ(host_.call("decryptAsync", {host_.u8(key), host_.u8(iv), host_.u8(in), host_.u8(out)}), nullptr) << fn;
    expect_thrown("Error", "AES-IGE operation failed");
    EXPECT_EQ(host_.live_references(), 0u) << fn;
    EXPECT_EQ(host_.live_works(), 0u) << fn;
    // The thrown exception is the report. Rejecting as well would signal the same failure twice,
    // through a promise the script never received.
    for (const auto &d : host_.deferreds) EXPECT_NE(d.state, Deferred::kRejected) << fn;
  }
  EXPECT_EQ(out, Bytes(48, 4));
}

TEST_F(MethodsTest, AsyncEmptyInputResolvesWithoutWriting) {
  Bytes key(16, 1), iv(32, 2);
  // Empty arrays with null data are valid arguments here. Completion must not mistake them for a
  // detached output, which differs in that its length changed after the start.
  napi_value p = host_.call("encryptAsync", {host_.u8(key), host_.u8(iv), host_.u8(nullptr, 0), host_.u8(nullptr, 0)});
  ASSERT_NE(p, nullptr);
  host_.run_queued();
  EXPECT_EQ(host_.deferreds.back().state, Deferred::kResolved);
  EXPECT_TRUE(host_.thrown.empty());
}

TEST_F(MethodsTest, X25519WritesStraightIntoTheOutputEvenWhenItIsAnInput) {
  Bytes scalar = counting(32, 40), point(32), expected(32);
  point[0] = 9;
  // The reference result comes from the function behind the method, called on separate arrays.
  x25519_compute(expected.data(), scalar.data(), point.data());
  Bytes out(32);
  host_.call("x25519", {host_.u8(scalar), host_.u8(point), host_.u8(out)});
  EXPECT_EQ(out, expected);
  Bytes same_as_point = point;
  // One handle serves as both point and output, so the point has to be read in full before the
  // result overwrites it.
  napi_value pv = host_.u8(same_as_point);
  host_.call("x25519", {host_.u8(scalar), pv, pv});
  EXPECT_EQ(same_as_point, expected);
  EXPECT_TRUE(host_.thrown.empty());
}

}  // namespace
