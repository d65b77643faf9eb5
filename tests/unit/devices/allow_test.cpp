/*
 * Checks the JSON form of the paired-device list and the in-memory list of admitted keys. The JSON
 * tests pin the exact output bytes, the reading rules and the mode of the saved file. Most
 * allow-list tests attach a Recorder to an Allow, change keys or pairings through the devices
 * functions, and then compare the recorded notifications and the state read back. Adding a key is
 * expected to be silent; cutting a key, or ending a pairing whose phone is bound but not paired,
 * is expected to notify.
 */
#include "peer/devices/allow.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "unit/support/test_env.hpp"

using namespace kestrun::devices;
using kestrun::formats::key_hex;
namespace devices = kestrun::devices;
using kestrun_test::read_file;
namespace fs = std::filesystem;

namespace {

// Every byte is the same, so two keys are equal exactly when their arguments are.
Key key_of(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// Records every change notification, and checks that the read-write lock is
// free while the callback runs (contains() takes it).
struct Recorder {
  // Keeps order and repeats, so comparing it with a vector checks how often and in which order the
  // callback ran.
  std::vector<Key> seen;
  void attach(Allow& a) {
    // The callback holds this recorder and the list by reference, so both must stay in place as
    // long as a change can still notify.
    devices::set_on_change(a, [this, &a](const Key& k) {
      (void)a.contains(k);
      seen.push_back(k);
    });
  }
};

}  // namespace

TEST(DevicesJson, ExactPrettyBytes) {
  EXPECT_EQ(serialize_devices({}), "[]");
  const std::vector<Device> list{
      {key_hex(key_of(0xab)), "Pixel \"7\"\\\x01", 1700000000, std::nullopt},
      {key_hex(key_of(0x01)), "Moto é", 1, 1700000100},
  };
  const std::string want = "[\n  {\n    \"id\": \"" + key_hex(key_of(0xab)) +
                           "\",\n    \"name\": \"Pixel \\\"7\\\"\\\\\\u0001\",\n"
                           "    \"pairedAt\": 1700000000,\n    \"lastSeen\": null\n  },\n"
                           "  {\n    \"id\": \"" +
                           key_hex(key_of(0x01)) +
                           "\",\n    \"name\": \"Moto é\",\n    \"pairedAt\": 1,\n"
                           "    \"lastSeen\": 1700000100\n  }\n]";
  EXPECT_EQ(serialize_devices(list), want);
  auto back = parse_devices(want);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);
}

// Fields may come in any order, and unknown ones are skipped even when repeated; a known field
// given twice is an error.
TEST(DevicesJson, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"[]", ""},
      {"  [ ]\n", ""},
      {R"([{"pairedAt":3,"name":"n","id":"i","other":{"x":1},"other":2}])", ""},
      {R"([{"id":"i","name":"n","pairedAt":3,"lastSeen":null}])", ""},
      {R"([{"name":"n","pairedAt":3}])", "missing field `id`"},
      {R"([{"id":"i","pairedAt":3}])", "missing field `name`"},
      {R"([{"id":"i","name":"n"}])", "missing field `pairedAt`"},
      {R"([{"id":"i","name":"n","name":"m","pairedAt":3}])", "duplicate field `name`"},
      {R"([{"id":"i","name":"n","pairedAt":3,"lastSeen":1,"lastSeen":2}])",
       "duplicate field `lastSeen`"},
      {R"([{"id":"i","name":"n","pairedAt":-1}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"id":"i","name":"n","pairedAt":1.5}])", "expected u64"},
      {R"([{"id":"i","name":"n","pairedAt":3,"lastSeen":"1"}])", "expected u64"},
      {R"([{"id":5,"name":"n","pairedAt":3}])", "expected a string"},
      {R"([{"id":"i","name":null,"pairedAt":3}])", "expected a string"},
      {R"([{"id":"i","name":"n","pairedAt":3},1])", "invalid type: integer `1`"},
      {R"({"id":"i","name":"n","pairedAt":3})", "invalid type: map, expected a sequence"},
      {"", "parse error"},
  };
  for (const Case& c : cases) {
    auto r = parse_devices(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not asked
      // of a successful result.
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      // A substring match: the message may carry more text around the expected part.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    }
  }
  // Leaving lastSeen out reads the same as writing null.
  auto seen = parse_devices(R"([{"id":"i","name":"n","pairedAt":3}])");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)[0].last_seen, std::nullopt);
}

TEST(DevicesJson, SaveWritesThePrivateFile) {
  fs::path dir = fs::path(testing::TempDir()) /
                 ("kestrun_devices_save_" + std::to_string(::getpid())) / "remote";
  // Starts with neither the folder nor its parent in place, so the save has to create both.
  fs::remove_all(dir.parent_path());
  const std::vector<Device> list{{key_hex(key_of(3)), "Tab", 5, std::nullopt}};
  ASSERT_TRUE(save_devices(dir, list));
  EXPECT_EQ(read_file(dir / "devices.json"), serialize_devices(list));
  // The mode must be exactly 0600; masking with perms::all keeps the set-id and sticky bits, so
  // these must be clear too.
  EXPECT_EQ(fs::status(dir / "devices.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir.parent_path());
}

// The list starts with keys 1 and 2. The rebuild keeps 1, adds the base32 key and the host, skips
// the unreadable id and folds the duplicate, so key 2 is the only one cut and the only one
// notified.
TEST(AllowList, RebuildKeepsReadableIdsAndCutsTheRest) {
  Allow a;
  Recorder rec;
  rec.attach(a);
  const Key host = key_of(0xee), b = key_of(2);
  devices::add_key(a, key_of(1));
  devices::add_key(a, b);
  EXPECT_TRUE(rec.seen.empty());  // adding never notifies

  Key base32_key{};
  // Bytes 0 to 31, the key that the base32 id of device "b" below must read as.
  for (std::size_t i = 0; i < 32; ++i) base32_key[i] = static_cast<std::uint8_t>(i);
  std::vector<Device> devices{{key_hex(key_of(1)), "a", 1, std::nullopt},
                              {"AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ", "b", 1, 2},
                              {"not a key", "c", 1, std::nullopt},
                              {key_hex(key_of(1)), "dup", 1, std::nullopt}};
  devices::rebuild_keys(a, devices, host);
  EXPECT_EQ(rec.seen, std::vector<Key>{b});
  a.read([&](const Allow::State& s) { EXPECT_EQ(s.keys, (KeySet{key_of(1), base32_key, host})); });

  rec.seen.clear();
  devices::rebuild_keys(a, {}, host);
  // With no devices left, key 1 and the base32 key are cut while the host stays. Only the count is
  // checked, so the order of the two notifications is left open.
  EXPECT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(a.read([](const Allow::State& s) { return s.keys; }), KeySet{host});
  EXPECT_EQ(a.debug_text(), "Allow { keys: 1, pairing: false }");
}

TEST(AllowList, RemoveNotifiesEvenWhenAbsent) {
  Allow a;
  Recorder rec;
  devices::remove_key(a, key_of(9));  // no callback yet: nothing happens
  rec.attach(a);
  devices::add_key(a, key_of(1));
  devices::remove_key(a, key_of(1));
  // Key 9 was never added to the list, yet it is still reported after key 1.
  devices::remove_key(a, key_of(9));
  EXPECT_EQ(rec.seen, (std::vector<Key>{key_of(1), key_of(9)}));
  EXPECT_FALSE(a.contains(key_of(1)));
}

TEST(AllowList, PendingPairingLifecycle) {
  Allow a;
  Recorder rec;
  rec.attach(a);
  const Key older = key_of(0x10), newer = key_of(0x20), phone1 = key_of(0x31),
            phone2 = key_of(0x32);

  // Returns the pairing it displaced, so the first call gives an empty result.
  EXPECT_FALSE(devices::replace_pairing(a, PendingPairing{"t1", older, std::nullopt}));
  // The gate binds the first phone that shows the token.
  a.write([&](Allow::State& s) { s.pairing->phone = phone1; });
  EXPECT_EQ(a.debug_text(), "Allow { keys: 0, pairing: true }");

  // A newer pairing replaces it; finishing the older one cuts its unpaired phone.
  auto prev = devices::replace_pairing(a, PendingPairing{"t2", newer, std::nullopt});
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->key, older);
  // The displaced pairing still carries phone1, bound above. That phone is not among the keys, so
  // finishing the pairing notifies it.
  devices::finish_pairing(a, std::move(prev));
  EXPECT_EQ(rec.seen, std::vector<Key>{phone1});

  // The older pairing ending later leaves the newer admission alone.
  rec.seen.clear();
  // Takes the pairing only if its key matches the current one; here the current key is newer, so
  // nothing changes.
  devices::take_pairing(&a, older);
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_EQ(a.read([](const Allow::State& s) { return s.pairing->key; }), newer);

  // A phone that ended up paired stays connected.
  a.write([&](Allow::State& s) { s.pairing->phone = phone2; });
  // Must come before take_pairing: a phone already among the keys when its pairing ends is not
  // notified.
  devices::add_key(a, phone2);
  devices::take_pairing(&a, newer);
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_FALSE(a.read([](const Allow::State& s) { return s.pairing.has_value(); }));

  // A pairing whose phone never showed the token notifies nobody.
  (void)devices::replace_pairing(a, PendingPairing{"t3", older, std::nullopt});
  devices::take_pairing(&a, older);
  // A null list is accepted and does nothing.
  devices::take_pairing(nullptr, older);
  EXPECT_TRUE(rec.seen.empty());
}

TEST(AllowList, ReplacingTheCallbackDropsTheOld) {
  Allow a;
  int first = 0, second = 0;
  devices::set_on_change(a, [&](const Key&) { ++first; });
  devices::notify_change(a, key_of(1));
  devices::set_on_change(a, [&](const Key&) { ++second; });
  devices::notify_change(a, key_of(1));
  // A null callback turns notification off, so the third notify_change reaches neither counter.
  devices::set_on_change(a, nullptr);
  devices::notify_change(a, key_of(1));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}
