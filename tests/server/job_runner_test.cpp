// The job runner on its own: one thread, a FIFO of waiting jobs that hold no
// thread, withdrawal, refusal when full or shutting down, failures as texts,
// and an end that is safe from any thread.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "src/server/blocking_jobs.h"
#include "tests/server/synthesis_fixture.h"
#include "tests/support/capture_logger.h"
#include "tests/support/hang_guard.h"

namespace tavi_voice::server {
namespace {

using testing::Gate;
using Kind = JobFailure::Kind;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// What happened to the jobs of one test, in order.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A job that notes its run or failure in the journal; it runs `body` first,
// and is withdrawn once `*withdraw` reads true.
class NotingJob final : public LockedJob {
 public:
  NotingJob(Journal& journal, std::string name, std::function<void()> body = {},
            const std::atomic<bool>* withdraw = nullptr)
      : journal_(journal), name_(std::move(name)), body_(std::move(body)), withdraw_(withdraw) {}

  void run() override {
    if (body_) body_();
    journal_.add(name_ + " ran");
  }
  void failed(JobFailure failure) override {
    const char* kinds[] = {"panicked", "withdrawn", "refused"};
    journal_.add(name_ + " " + kinds[static_cast<int>(failure.kind)] + ": " + failure.text);
  }
  bool withdrawn() const override { return withdraw_ != nullptr && withdraw_->load(); }

 private:
  Journal& journal_;
  std::string name_;
  std::function<void()> body_;
  const std::atomic<bool>* withdraw_;
};

class JobRunnerTest : public ::testing::Test {
 protected:
  ~JobRunnerTest() override {
    release_.open();
    runner_->shutdown();
  }

  // Submits a job that holds the runner's thread until the test releases it
  // (or ends), and waits until it runs.
  bool hold_the_lock() {
    auto running = std::make_shared<Gate>();  // shared: the job may outlive a failed wait
    runner_->submit(std::make_unique<NotingJob>(journal_, "holder", [this, running] {
      running->open();
      release_.wait();
    }));
    return running->wait();
  }

  bool wait_idle() { return runner_->wait_idle(test::kHangGuard); }

  void submit(std::string name, const std::atomic<bool>* withdraw = nullptr, std::function<void()> body = {}) {
    runner_->submit(std::make_unique<NotingJob>(journal_, std::move(name), std::move(body), withdraw));
  }

  test::CaptureLogger logs_;
  Journal journal_;
  Gate release_;
  std::unique_ptr<JobRunner> runner_ = std::make_unique<JobRunner>(4);
};

TEST_F(JobRunnerTest, RunsWaitingJobsOneAtATimeInArrivalOrderOnOneThread) {
  const std::size_t before = thread_count();
  JobRunner other;
  EXPECT_EQ(thread_count(), before + JobRunner::threads());

  ASSERT_TRUE(hold_the_lock());
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  const auto body = [&] {
    most_inside = std::max(most_inside.load(), ++inside);
    std::this_thread::yield();
    --inside;
  };
  for (const char* name : {"a", "b", "c", "d"}) submit(name, nullptr, body);
  EXPECT_EQ(runner_->waiting(), 4u);  // waiting without threads of their own
  EXPECT_EQ(thread_count(), before + JobRunner::threads());
  release_.open();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"holder ran", "a ran", "b ran", "c ran", "d ran"}));
  EXPECT_EQ(most_inside.load(), 1);
}

TEST_F(JobRunnerTest, AWithdrawnJobIsDroppedAtOnceAndNeverRuns) {
  ASSERT_TRUE(hold_the_lock());
  std::atomic<bool> gone_a{false}, gone_b{true};
  submit("a", &gone_a);
  submit("b", &gone_b);  // withdrawn before it was queued: ends in submit
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"b withdrawn: task 3 was cancelled"}));
  submit("c");
  gone_a = true;
  runner_->reviewer()();
  // Dropped on this thread, while the holder still runs.
  EXPECT_EQ(journal_.lines().back(), "a withdrawn: task 2 was cancelled");
  EXPECT_EQ(runner_->waiting(), 1u);
  release_.open();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(journal_.lines().back(), "c ran");
  EXPECT_TRUE(logs_.messages(log::Level::Error).empty());  // nobody reads a withdrawn job's reply
}

TEST_F(JobRunnerTest, AFullQueueRefusesWithATextAndAThrottledLog) {
  ASSERT_TRUE(hold_the_lock());
  for (int i = 0; i < 4; ++i) submit(fmt::format("w{}", i));
  const int refused = 50;
  for (int i = 0; i < refused; ++i) submit(fmt::format("r{}", i));
  const auto lines = journal_.lines();
  EXPECT_EQ(lines.front(), "r0 refused: task 6 was cancelled");
  EXPECT_EQ(lines.back(), "r49 refused: task 55 was cancelled");
  release_.open();
  ASSERT_TRUE(wait_idle());
  runner_->shutdown();  // reports what the throttle left out

  // Every refusal is in the log, as a line of its own or counted in a summary.
  const std::regex summary(R"((\d+) more job failures were left out of the log)");
  int accounted = 0, own_lines = 0;
  for (const auto& line : logs_.messages(log::Level::Error)) {
    std::smatch m;
    if (std::regex_match(line, m, summary)) {
      accounted += std::stoi(m[1]);
    } else {
      EXPECT_TRUE(std::regex_match(line, std::regex(R"(request failed: task \d+ was cancelled)"))) << line;
      ++own_lines;
      ++accounted;
    }
  }
  EXPECT_EQ(accounted, refused);
  EXPECT_GE(own_lines, static_cast<int>(std::min<std::size_t>(refused, JobRunner::kLogBurst)));
}

TEST_F(JobRunnerTest, AJobThatThrowsEndsAloneWithItsText) {
  submit("a", nullptr, [] { throw std::runtime_error("index 3 of 2"); });
  submit("b", nullptr, [] { throw 7; });
  submit("c");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{R"(a panicked: task 1 panicked with message "index 3 of 2")",
                                                        "b panicked: task 2 panicked", "c ran"}));
}

TEST_F(JobRunnerTest, ShutdownRefusesTheWaitingJobsLetsTheRunningOneEndAndRefusesLaterOnes) {
  ASSERT_TRUE(hold_the_lock());
  submit("a");
  auto stopped = std::async(std::launch::async, [&] { runner_->shutdown(); });
  // The waiting job is refused before the holder ends; shutdown waits for it.
  const bool refused = test::wait_until([&] { return !journal_.lines().empty(); }, "the waiting job's refusal");
  release_.open();
  ASSERT_TRUE(refused && test::ready(stopped, "the shutdown"));
  stopped.get();
  submit("late");
  EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"a refused: task 2 was cancelled", "holder ran",
                                                        "late refused: task 3 was cancelled"}));
}

// A job whose end releases the last owner of its runner: the runner cannot
// join its own thread, which ends by itself.
class OwnerJob final : public LockedJob {
 public:
  OwnerJob(std::shared_ptr<JobRunner> runner, std::promise<void>& ended) : runner_(std::move(runner)), ended_(ended) {}
  ~OwnerJob() override {
    runner_.reset();
    ended_.set_value();
  }
  void run() override {}
  void failed(JobFailure) override {}

 private:
  std::shared_ptr<JobRunner> runner_;
  std::promise<void>& ended_;
};

TEST(JobRunnerEnd, TheLastOwnerMayLetGoOnTheRunnersThread) {
  std::promise<void> ended;
  auto runner = std::make_shared<JobRunner>();
  JobRunner* raw = runner.get();
  raw->submit(std::make_unique<OwnerJob>(std::move(runner), ended));
  // The runner was destroyed inside the job's end.
  ASSERT_TRUE(test::ready(ended.get_future(), "the job's end"));
}

}  // namespace
}  // namespace tavi_voice::server
