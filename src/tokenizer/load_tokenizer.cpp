/*
 * Loads the configured tokenizer: picks the back-end from the configured kind or the file name,
 * resolves the asset path, loads the file with that back-end and requires its vocabulary size to
 * equal n_bins. The JSON path reads the file itself through open and read and builds the tokenizer
 * from the text; the SentencePiece path hands the path to the library's loader. The result is
 * wrapped in a TextTokenizer and shared as a const pointer.
 */
#include "src/tokenizer/load_tokenizer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/log.h"
#include "src/download/asset_path.h"
#include "src/tokenizer/utf8.h"

namespace tavi_voice::tokenizer {

namespace {

constexpr std::string_view kLogTarget = "tavi_voice::tokenizer";

// The whole file, read through the OS so that its errors keep their texts.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // open() takes a C string: a NUL would silently name another file.
  if (path.native().find('\0') != std::string::npos) return fail("the path holds a NUL character");
  // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string data;
  // A 64 KiB stack buffer; the file is appended chunk by chunk, so its size need not be known
  // first.
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried; for any other error errno is saved before
      // close, which may change it.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    // A zero-byte read is end of file.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

TokenizerKind tokenizer_kind(std::string_view kind, std::string_view tokenizer_path) {
  if (kind == "json" || kind == "tokenizers") return TokenizerKind::Json;
  // Only the text before the first "@" counts: "x/tok.json@main" gives "x/tok.json", hence Json.
  const std::string_view file = tokenizer_path.substr(0, tokenizer_path.find('@'));
  if (file.size() >= 5 && file.ends_with(".json")) return TokenizerKind::Json;
  return TokenizerKind::SentencePiece;
}

Result<TextTokenizer> load_sentencepiece_tokenizer(const std::filesystem::path& path, std::uint64_t n_bins) {
  auto spm = TRY(SentencePieceTokenizer::load(path));
  if (spm.piece_count() != n_bins)
    return failf("sentencepiece tokenizer has vocab size={} but nbins={} was specified", spm.piece_count(),
                 n_bins);
  return TextTokenizer(std::move(spm));
}

Result<TextTokenizer> load_json_tokenizer(const std::filesystem::path& path, std::uint64_t n_bins) {
  // Built once and attached to both read and build failures; the path goes through lossy_utf8 so
  // that any byte path prints.
  const std::string context = fmt::format("cannot load {}", lossy_utf8(path.native()));
  const std::string text = TRY_CTX(read_whole_file(path), context);
  auto json = TRY_CTX(JsonTokenizer::from_json(text), context);
  if (json.vocab_size() != n_bins)
    return failf("tokenizer has vocab size={} but nbins={} was specified", json.vocab_size(), n_bins);
  return TextTokenizer(std::move(json));
}

Result<std::shared_ptr<const TextTokenizer>> load_tokenizer(std::string_view kind,
                                                            std::string_view tokenizer_path,
                                                            std::uint64_t n_bins) {
  const TokenizerKind k = tokenizer_kind(kind, tokenizer_path);
  // Resolution comes before logging and loading, so its errors carry no "cannot load" context.
  const std::filesystem::path path = TRY(download::resolve_asset_path(tokenizer_path));
  if (k == TokenizerKind::Json) {
    log::info(kLogTarget, "Loading tokenizers json from {}", tokenizer_path);
    return std::make_shared<const TextTokenizer>(TRY(load_json_tokenizer(path, n_bins)));
  }
  log::info(kLogTarget, "Loading sentencepiece tokenizer from {}", tokenizer_path);
  return std::make_shared<const TextTokenizer>(TRY(load_sentencepiece_tokenizer(path, n_bins)));
}

}  // namespace tavi_voice::tokenizer
