/*
 * Tests the shared error, logging and quoting helpers: Error chains of context and how they print,
 * Result propagation with TRY and TRY_CTX, and ensure throwing Panic. It also covers the service
 * logger's level and target filter, record capture, the escaping of values written into log
 * records, and quote and quote_list. A CaptureLogger collects records only while it exists.
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "common/quoted.h"
#include "tests/support/capture_logger.h"

namespace tavi_voice {
namespace {

TEST(Error, ChainPrintsOutermostFirstJoinedByColon) {
  Error e("connection refused", ErrorKind::Io);
  // Each context call wraps the chain in a new outer message; message() returns only the outermost
  // one, while kind() keeps the kind of the innermost error.
  e.context("cannot download x").context("loading model");
  EXPECT_EQ(e.to_string(), "loading model: cannot download x: connection refused");
  EXPECT_EQ(e.message(), "loading model");
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(fmt::format("{}", e), e.to_string());
}

// Fails with a formatted message for odd n, otherwise returns n halved.
Result<int> half(int n) {
  if (n % 2) return failf("{} is odd", n);
  return n / 2;
}

Result<int> quarter(int n) {
  // TRY_CTX adds context only if this first halving fails; the second uses TRY, which passes the
  // error through unchanged, so quarter(3) reads "halving 3: 3 is odd" but quarter(6) only "3 is
  // odd".
  int h = TRY_CTX(half(n), fmt::format("halving {}", n));
  return TRY(half(h));
}

TEST(Error, TryPropagatesAndAddsContext) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(3).error().to_string(), "halving 3: 3 is odd");
  EXPECT_EQ(quarter(6).error().to_string(), "3 is odd");
}

// ensure reports a broken invariant by throwing Panic rather than by returning a Result.
TEST(Error, PanicIsNotAnError) {
  EXPECT_THROW(ensure(false, "index out of range"), Panic);
  EXPECT_NO_THROW(ensure(true, "fine"));
}

// Error, Warn and Info pass for tavi_voice and its submodules; "tavi" is dropped even though it is
// a prefix of "tavi_voice", so matching is not a plain string-prefix test.
TEST(Logger, ServiceLoggerFilter) {
  log::ServiceLogger logger;
  struct Case {
    log::Level level;
    const char* target;
    bool kept;
  } cases[] = {
      {log::Level::Error, "tavi_voice", true},
      {log::Level::Warn, "tavi_voice::model", true},
      {log::Level::Info, "tavi_voice::server", true},
      {log::Level::Debug, "tavi_voice::model", false},
      {log::Level::Trace, "tavi_voice", false},
      {log::Level::Error, "hyper", false},
      {log::Level::Info, "tavi", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logger.enabled(c.level, c.target), c.kept) << c.target;
  }
}

TEST(Logger, CaptureSeesRecordsAndNothingWithoutLogger) {
  {
    test::CaptureLogger capture;
    log::info("tavi_voice::config", "Loading model from config at {}.yaml...", "english");
    log::debug("tavi_voice::model", "hidden");
    // The capture keeps the debug record as well, unlike the service filter, so two records
    // arrive; once it is destroyed no logger remains and even Error is disabled.
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0].message, "Loading model from config at english.yaml...");
    EXPECT_EQ(capture.records()[0].target, "tavi_voice::config");
    EXPECT_EQ(capture.messages(log::Level::Info).size(), 1u);
  }
  EXPECT_FALSE(log::enabled(log::Level::Error, "tavi_voice"));
}

// A record is one line, whatever its values hold and whichever module writes
// it; ordinary text, backslashes and bytes that are not UTF-8 included, is
// written as it is, but for lone bytes 0x80..0x9F: 8-bit C1 controls.
TEST(Logger, ControlCharactersInARecordAreWrittenEscaped) {
  struct Case {
    std::string value, written;
  } cases[] = {
      {"english", "english"},
      {"a\nb", R"(a\nb)"},
      {"a\r\nb", R"(a\r\nb)"},
      {"a\tb", R"(a\tb)"},
      {std::string("nul\0x", 5), R"(nul\0x)"},
      {"\x1b[2Jclear", R"(\u{1b}[2Jclear)"},
      {"bell\x07 del\x7f", R"(bell\u{7} del\u{7f})"},
      {"next line\xC2\x85", R"(next line\u{85})"},               // C1 NEL
      {"csi\xC2\x9B" "31m", R"(csi\u{9b}31m)"},                  // C1 CSI
      {"csi\x9B" "31m", R"(csi\x9b31m)"},                        // 8-bit CSI, lone
      {"lone\x80 \x9F", R"(lone\x80 \x9f)"},
      {"\xC3\x9B\xDA\x9B", "\xC3\x9B\xDA\x9B"},                  // U+00DB, U+069B stay
      {"cut\xE0\x9B" "31m", "cut\xE0" R"(\x9b31m)"},             // E0 cannot take 9B
      {"cut\xF0\x9B" "x", "cut\xF0" R"(\x9bx)"},                 // 9B inside a cut sequence
      {"overlong\xC0\x9B", "overlong\xC0" R"(\x9b)"},            // ESC in two bytes
      {"lone\xA0\xBF\xFE", "lone\xA0\xBF\xFE"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", R"(ls\u{2028}ps\u{2029})"},
      {"caf\xC3\xA9 nb\xC2\xA0sp", "caf\xC3\xA9 nb\xC2\xA0sp"},  // é, U+00A0 stay
      {R"(C:\dir "q" \n)", R"(C:\dir "q" \n)"},
      {"bad\xFF\xC2", "bad\xFF\xC2"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so records()[0] is this case's record alone.
    test::CaptureLogger capture;
    log::warn("tavi_voice::server", "voice {} failed", c.value);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "voice " + c.written + " failed") << c.written;
  }
}

TEST(Quoted, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\tb", "\"a\\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\r\n", "\"\\r\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},            // é stays
      {"e\xCC\x81", "\"e\\u{301}\""},                // combining acute
      {"nb\xC2\xA0sp", "\"nb\\u{a0}sp\""},           // no-break space
      {"zw\xE2\x80\x8B", "\"zw\\u{200b}\""},         // zero-width space (format)
      {"it's", "\"it's\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// Quotes each element and joins them with ", " inside brackets; an empty list gives "[]".
TEST(Quoted, List) {
  std::vector<std::string> v{"english", "english_18m_2026-10"};
  EXPECT_EQ(quote_list(v), "[\"english\", \"english_18m_2026-10\"]");
  EXPECT_EQ(quote_list(std::vector<std::string>{}), "[]");
}

}  // namespace
}  // namespace tavi_voice
