// The voice cache over a loader that counts its loads: what is kept, what
// falls off, and that nothing is stored after a failure.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/model/voice_cache.h"
#include "tests/support/hang_guard.h"

namespace tavi_voice::model {
namespace {

// Loads an empty voice state for any request, counting loads per voice;
// voices in `failing` fail (once each, unless `keep_failing`).
class CountingLoader {
 public:
  // The returned loader captures this, so the CountingLoader must outlive any cache holding it. In
  // VoiceCacheTest, counter_ is declared before cache_, so it is constructed first and destroyed
  // last.
  VoiceLoader loader() {
    return [this](const VoiceRequest& request) -> Result<VoiceState> {
      std::lock_guard lock(mutex_);
      // Each request variant maps to one counter key: "name:" plus the name, "path:" plus the path
      // exactly as given (not normalised), and "default" for anything else. A cache that turns
      // Default into its default name therefore shows up as a "name:" load.
      const std::string key = std::visit(
          [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, VoiceRequest::Named>) return "name:" + r.name;
            if constexpr (std::is_same_v<R, VoiceRequest::Path>) return "path:" + r.path;
            return "default";
          },
          request.value);
      ++loads_[key];
      // The load is counted even when it fails. erase returns 1 only on the first load after
      // fail_once, so each fail_once causes exactly one failure.
      if (failing_.erase(key) > 0) return failf("cannot load {}", key);
      return VoiceState{};
    };
  }
  // operator[] inserts zero for an unseen key, so a key that was never loaded reads as 0.
  int loads(const std::string& key) {
    std::lock_guard lock(mutex_);
    return loads_[key];
  }
  int total() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [key, count] : loads_) n += count;
    return n;
  }
  void fail_once(const std::string& key) {
    std::lock_guard lock(mutex_);
    failing_.insert(key);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> loads_;
  std::set<std::string> failing_;
};

class VoiceCacheTest : public ::testing::Test {
 protected:
  // A failed load fails the test without stopping it and yields nullptr, so the later comparisons
  // still run.
  SharedVoiceState get(const VoiceRequest& request) {
    auto voice = cache_.get_or_load(request);
    EXPECT_TRUE(voice.has_value()) << voice.error().to_string();
    return voice ? *voice : nullptr;
  }
  SharedVoiceState file(const std::string& path) { return get(VoiceRequest::Path{path}); }

  CountingLoader counter_;
  // The first constructor argument is the name that Default requests resolve to, as
  // DefaultAndNamedShareOneEntry shows.
  VoiceCache cache_{"eleanor", counter_.loader()};
};

// Default and the named default voice share one load under "name:eleanor", while "default" is
// never loaded. A different name loads separately, for a total of 2.
TEST_F(VoiceCacheTest, DefaultAndNamedShareOneEntry) {
  const SharedVoiceState first = get(VoiceRequest::Default{});
  const SharedVoiceState second = get(VoiceRequest::Named{"eleanor"});
  EXPECT_EQ(counter_.loads("name:eleanor"), 1);
  EXPECT_EQ(counter_.loads("default"), 0);
  EXPECT_EQ(first, second);
  EXPECT_NE(get(VoiceRequest::Named{"hugo"}), first);
  EXPECT_EQ(counter_.total(), 2);
}

TEST_F(VoiceCacheTest, AHitLoadsNothing) {
  const SharedVoiceState a = file("/v/a.safetensors");
  EXPECT_EQ(file("/v/a.safetensors"), a);
  // The doubled separator compares equal under same_voice_path, so this is a hit on the entry
  // stored for the single-slash path.
  EXPECT_EQ(file("/v//a.safetensors"), a);
  EXPECT_EQ(counter_.total(), 1);
}

// Four files fit. Five distinct files cost 5 loads, and re-requesting b to e costs none.
// Requesting a again loads it a second time, which confirms it was evicted.
TEST_F(VoiceCacheTest, KeepsTheFourMostRecentlyUsedFiles) {
  const std::vector<std::string> paths = {"a.safetensors", "b.safetensors", "c.safetensors",
                                          "d.safetensors", "e.safetensors"};
  for (const std::string& p : paths) file(p);
  EXPECT_EQ(counter_.total(), 5);
  // b..e are held; a fell off when e was stored.
  for (std::size_t i = 1; i < 5; ++i) file(paths[i]);
  EXPECT_EQ(counter_.total(), 5);
  file(paths[0]);
  EXPECT_EQ(counter_.loads("path:a.safetensors"), 2);
}

TEST_F(VoiceCacheTest, AskingAgainMovesAFileToTheBack) {
  // Oldest to newest after this loop: a, b, c, d. Requesting a makes it b, c, d, a. Storing e then
  // drops b, leaving c, d, a, e, so only b reloads.
  for (const char* p : {"a.safetensors", "b.safetensors", "c.safetensors", "d.safetensors"}) file(p);
  file("a.safetensors");  // a moves behind d: b is now the oldest
  file("e.safetensors");  // drops b
  EXPECT_EQ(counter_.total(), 5);
  for (const char* p : {"a.safetensors", "c.safetensors", "d.safetensors", "e.safetensors"}) file(p);
  EXPECT_EQ(counter_.total(), 5);
  file("b.safetensors");
  EXPECT_EQ(counter_.loads("path:b.safetensors"), 2);
}

TEST_F(VoiceCacheTest, AFailedLoadStoresNothing) {
  counter_.fail_once("name:hugo");
  // The loader's error comes back unchanged and nothing is stored. The next request for the same
  // name loads again and succeeds, for 2 loads.
  auto failed = cache_.get_or_load(VoiceRequest::Named{"hugo"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "cannot load name:hugo");
  get(VoiceRequest::Named{"hugo"});
  EXPECT_EQ(counter_.loads("name:hugo"), 2);

  counter_.fail_once("path:x.safetensors");
  ASSERT_FALSE(cache_.get_or_load(VoiceRequest::Path{"x.safetensors"}).has_value());
  // The first successful load after the failure is stored and the following request is a hit, so
  // the total is 2 loads, not 3.
  file("x.safetensors");
  file("x.safetensors");
  EXPECT_EQ(counter_.loads("path:x.safetensors"), 2);
}

TEST_F(VoiceCacheTest, RemoveImportedDropsEveryEqualPathAndNothingElse) {
  const SharedVoiceState a = file("voices/a.safetensors");
  file("voices/b.safetensors");
  // This text differs from the stored path by a doubled and a trailing separator but compares
  // equal to it. Only a is dropped, so b is still a hit and stays at 1 load.
  cache_.remove_imported("voices//a.safetensors/");
  EXPECT_NE(a, nullptr) << "a state handed out stays valid";
  file("voices/a.safetensors");
  file("voices/b.safetensors");
  EXPECT_EQ(counter_.loads("path:voices/a.safetensors"), 2);
  EXPECT_EQ(counter_.loads("path:voices/b.safetensors"), 1);
}

// The loader is shared by every load in both halves of this test, and the first half also checks
// that Default and Named "iris" are separate keys.
TEST(VoiceCacheConcurrencyTest, ConcurrentFirstRequestsBothLoadWithoutTheLockHeld) {
  // Each load waits until the other has started: were the cache's mutex held
  // during a load, the second could never start.
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  // Each call raises started and waits up to 60 seconds for a second call. If the cache held its
  // lock while loading, the other thread would block in get_or_load and the first load would time
  // out with an error.
  VoiceLoader loader = [&](const VoiceRequest&) -> Result<VoiceState> {
    std::unique_lock lock(mutex);
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return started >= 2; }))
      return fail("the other load never started");
    return VoiceState{};
  };
  VoiceCache cache("eleanor", loader);
  Result<SharedVoiceState> one = fail("not run"), two = fail("not run");
  std::thread t1([&] { one = cache.get_or_load(VoiceRequest::Named{"iris"}); });
  // Default resolves to "eleanor", not "iris", so both threads reach the loader.
  std::thread t2([&] { two = cache.get_or_load(VoiceRequest::Default{}); });
  t1.join();
  t2.join();
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  ASSERT_TRUE(two.has_value()) << two.error().to_string();

  // Two loads of the same name: the one stored last stays.
  started = 0;
  // started is reset without the mutex because both earlier threads are joined. The same two-way
  // wait forces both requests for "hugo" to load in parallel.
  Result<SharedVoiceState> three = fail("not run"), four = fail("not run");
  std::thread t3([&] { three = cache.get_or_load(VoiceRequest::Named{"hugo"}); });
  std::thread t4([&] { four = cache.get_or_load(VoiceRequest::Named{"hugo"}); });
  t3.join();
  t4.join();
  ASSERT_TRUE(three.has_value() && four.has_value());
  // Each load returns its own fresh VoiceState, so the two pointers differ. The cache stores one
  // of them, and the next request for the same name must return that stored pointer.
  EXPECT_NE(*three, *four);
  auto kept = cache.get_or_load(VoiceRequest::Named{"hugo"});
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(*kept == *three || *kept == *four);
}

TEST(VoiceCacheConcurrencyTest, ALoadThatSpansARemovalOfItsPathKeepsNothing) {
  // The load has read the file when the path is removed (its file rewritten,
  // say); it then hands its voice to its own caller and stores nothing.
  std::mutex mutex;
  std::condition_variable cv;
  bool loading = false, removed = false;
  int loads = 0;
  // Only the first load blocks until the removal. The second returns at once.
  VoiceLoader loader = [&](const VoiceRequest&) -> Result<VoiceState> {
    std::unique_lock lock(mutex);
    loading = true;
    ++loads;
    cv.notify_all();
    // While the loader waits here, the cache has no lock held, so remove_imported can run in the
    // middle of this load.
    if (loads == 1 && !test::wait_until(cv, lock, [&] { return removed; }, "the removal")) return fail("no removal");
    return VoiceState{};
  };
  VoiceCache cache("eleanor", loader);
  Result<SharedVoiceState> first = fail("not run");
  std::thread load([&] { first = cache.get_or_load(VoiceRequest::Path{"voices/a.safetensors"}); });
  {
    std::unique_lock lock(mutex);
    // Waiting for loading ensures the removal below happens after the load has started and before
    // it returns.
    EXPECT_TRUE(test::wait_until(cv, lock, [&] { return loading; }, "the load"));
  }
  // "voices/./a.safetensors" names the same path as the loading request, because a "." after the
  // first component is ignored.
  cache.remove_imported("voices/./a.safetensors");
  {
    std::lock_guard lock(mutex);
    removed = true;
    cv.notify_all();
  }
  load.join();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_NE(*first, nullptr);

  // This request reaches the loader again, taking loads to 2, which shows the result obtained
  // across the removal was not stored.
  auto second = cache.get_or_load(VoiceRequest::Path{"voices/a.safetensors"});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(loads, 2) << "the voice loaded across the removal was stored";
  // A load after the removal stores as ever.
  auto third = cache.get_or_load(VoiceRequest::Path{"voices/a.safetensors"});
  // The third request is a hit on the state stored by the second: same pointer, and loads stays at
  // 2.
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(loads, 2);
}

struct PathCase {
  const char* a;
  const char* b;
  bool equal;
};

// Empty components, a trailing separator and "." after the first component are ignored. A leading
// ".", "..", backslashes and letter case all count.
TEST(VoicePathTest, PathsCompareComponentByComponent) {
  const PathCase cases[] = {
      {"/v/a.safetensors", "/v/a.safetensors", true},
      {"/v/a.safetensors", "/v//a.safetensors", true},  // repeated separator
      {"/v/a", "/v/a/", true},                          // trailing separator
      {"/v/./a", "/v/a", true},                         // "." after the first
      {"/./v/a", "/v/a", true},
      {"v/a/.", "v/a", true},
      {"./v/a", "./v/a", true},
      {".//v/a", "./v/a", true},
      {"./v/a", "v/a", false},     // a leading "." is a component
      {"", ".", false},
      {"/v/a", "v/a", false},      // rooted against relative
      {"v/../a", "a", false},      // ".." is not resolved
      {"v/../a", "v//../a", true},
      {"v\\a", "v/a", false},      // a backslash is part of a name
      {"V/a", "v/a", false},       // letter case matters
      {"/v/a.safetensors", "/v/a.Safetensors", false},
  };
  // Each pair is checked in both argument orders, so same_voice_path must be symmetric for every
  // case.
  for (const PathCase& c : cases) {
    EXPECT_EQ(same_voice_path(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(same_voice_path(c.b, c.a), c.equal) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

}  // namespace
}  // namespace tavi_voice::model
