/*
 * Trains SentencePiece models in memory for tests and keeps their files in a temporary folder
 * shared by the whole process. A corpus made in code is fed to the trainer through an iterator,
 * and the serialized model is written to disk. The path goes into a mutex-guarded store, so each
 * model or size is trained at most once. The char corpus is built so that piece ids follow a fixed
 * character order, which char_spm_piece reproduces without reading the model.
 */
#include "tests/support/spm_fixture.h"

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <sentencepiece_trainer.h>

#include "common/utf8.h"
#include "tests/support/temp_dir.h"

namespace tavi_voice::test {

namespace {

namespace fs = std::filesystem;

// Printable ASCII from 0x21 up to but not including 0x7F: 94 characters.
constexpr std::size_t kAsciiCount = 0x7F - 0x21;  // "!" to "~"
constexpr char32_t kFirstIdeograph = 0x4E00;
constexpr char32_t kLastIdeograph = 0x9FFF;

// Serves sentences made in memory to the trainer.
class Corpus final : public sentencepiece::SentenceIterator {
 public:
  explicit Corpus(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  // value() is read only while done() is false. next_ never goes back, so one Corpus serves a
  // single pass.
  bool done() const override { return next_ >= lines_.size(); }
  void Next() override { ++next_; }
  const std::string& value() const override { return lines_[next_]; }
  sentencepiece::util::Status status() const override { return {}; }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

// Character k of the char models after the blank: ASCII first, then ideographs.
char32_t model_char(std::size_t k) {
  // k = 0 gives '!', k = 93 gives '~' and k = 94 gives U+4E00.
  if (k < kAsciiCount) return static_cast<char32_t>(0x21 + k);
  return kFirstIdeograph + static_cast<char32_t>(k - kAsciiCount);
}

// Trainer flags the fixtures share: blanks as written, all characters kept,
// quiet; and, but for the NFKC model, no normalization.
constexpr std::string_view kCommonFlags =
    "--remove_extra_whitespaces=false --character_coverage=1.0 --minloglevel=2 --num_threads=2";
constexpr std::string_view kIdentity = "--normalization_rule_name=identity";

fs::path train(const fs::path& file, std::vector<std::string> lines, const std::string& flags) {
  Corpus corpus(std::move(lines));
  std::string model;
  auto status = sentencepiece::SentencePieceTrainer::Train(flags, &corpus, &model);
  // Training failures throw, since the callers hand back only paths.
  if (!status.ok()) throw std::runtime_error("training a test tokenizer failed: " + status.ToString());
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + file.string());
  const bool ok = std::fwrite(model.data(), 1, model.size(), f) == model.size();
  // Buffered bytes may reach the file only on close, so fclose is checked as well; a short write
  // or a failed close both throw.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + file.string());
  return file;
}

// Each character after the blank appears the same number of times and the
// blank more often, so the trainer's frequency order is the order above.
fs::path train_char_model(const fs::path& file, std::size_t pieces) {
  // Ids 0 to 2 are <unk>, <s> and </s>, and id 3 is the blank, so 4000 pieces leave 3996
  // characters.
  const std::size_t chars = pieces - 4;  // the blank is the fourth piece
  std::vector<std::string> lines;
  std::string line;
  // Two passes over the same characters make each one appear exactly twice, in order.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t k = 0; k < chars; ++k) {
      utf8::append(line, model_char(k));
      // A space after every eighth character puts blanks into the corpus.
      if (k % 8 == 7) line += ' ';
      // Lines are cut at about 120 bytes. std::exchange hands the line over and leaves it empty
      // for the next one.
      if (line.size() >= 120) lines.push_back(std::exchange(line, {}));
    }
  }
  // The final line, shorter than 120 bytes, is kept too.
  if (!line.empty()) lines.push_back(line);
  return train(file, std::move(lines),
               fmt::format("--model_type=char --vocab_size={} {} {}", pieces, kIdentity, kCommonFlags));
}

// Seeded English-like sentences: words of one to three syllables, some
// capitalised, some followed by punctuation, and a few with digits.
std::vector<std::string> unigram_corpus() {
  static constexpr const char* kSyllables[] = {
      "the", "an", "ing", "er", "on", "qu", "ick", "br", "own", "fox", "jum", "ps",
      "ov",  "la", "zy",  "do", "g",  "he", "llo", "wor", "ld", "sp", "eak", "ti",
      "me",  "to", "ge",  "th", "ca", "ts", "sta", "tion", "re", "ad", "wr", "ite"};
  static constexpr const char* kPunctuation[] = {".", ",", "!", "?", ";", ":", "'", "\"", "(", ")", "-"};
  // A fixed seed makes the corpus, and so the trained model, the same on every run.
  std::mt19937 rng(301);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<std::string> lines;
  for (int s = 0; s < 300; ++s) {
    std::string line;
    const std::size_t words = 3 + pick(8);
    for (std::size_t w = 0; w < words; ++w) {
      if (w) line += ' ';
      std::string word;
      for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k) word += kSyllables[pick(std::size(kSyllables))];
      // Capitalises the first letter. Every syllable begins with a lowercase letter, so the shift
      // stays within A to Z.
      if (pick(7) == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      line += word;
      if (pick(6) == 0) line += kPunctuation[pick(std::size(kPunctuation))];
    }
    lines.push_back(std::move(line));
  }
  // Ten extra lines bring in digits and uppercase words: d = 2 gives "274 HELLO World 44.".
  for (int d = 0; d < 10; ++d) lines.push_back(fmt::format("{} HELLO World {}.", d * 137, 42 + d));
  return lines;
}

struct Store {
  std::mutex mutex;
  TempDir dir;
  std::map<std::size_t, fs::path> char_models;
  std::unique_ptr<fs::path> unigram;
  std::unique_ptr<fs::path> nfkc_unigram;
};

Store& store() {
  // A function-local static, created on first use and destroyed at exit together with the folder
  // it holds.
  static Store s;
  return s;
}

}  // namespace

const fs::path& char_spm_model(std::size_t pieces) {
  // There are 94 ASCII characters plus 0x9FFF-0x4E00+1 = 20992 ideographs. pieces - 4 may not
  // exceed 21086, and at least one character is required.
  if (pieces < 5 || pieces - 4 > kAsciiCount + (kLastIdeograph - kFirstIdeograph + 1))
    throw std::invalid_argument(fmt::format("no char model of {} pieces", pieces));
  Store& s = store();
  // The lock is held through training, so concurrent first calls for one size train once and the
  // other callers wait.
  std::lock_guard lock(s.mutex);
  auto it = s.char_models.find(pieces);
  if (it == s.char_models.end()) {
    fs::path file = train_char_model(s.dir.path() / fmt::format("char_{}.model", pieces), pieces);
    it = s.char_models.emplace(pieces, std::move(file)).first;
  }
  // A std::map node never moves, so the returned reference stays valid while other sizes are
  // added.
  return it->second;
}

std::string char_spm_piece(std::size_t id) {
  // Id 3 is the blank '▁' in every char model, and each higher id maps through model_char(id - 4).
  if (id < 3) throw std::invalid_argument("ids 0 to 2 are control pieces");
  if (id == 3) return "\u2581";
  std::string out;
  utf8::append(out, model_char(id - 4));
  return out;
}

const fs::path& unigram_spm_model() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  // The unique_ptr records whether the model has been trained yet. The path it owns never moves,
  // so the returned reference stays valid.
  if (!s.unigram) {
    s.unigram = std::make_unique<fs::path>(train(
        s.dir.path() / "unigram.model", unigram_corpus(),
        fmt::format("--model_type=unigram --vocab_size={} {} {}", kUnigramPieces, kIdentity, kCommonFlags)));
  }
  return *s.unigram;
}

const fs::path& nfkc_unigram_spm_model() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  if (!s.nfkc_unigram) {
    // No identity rule is given here, so the trainer's default normalization applies and the model
    // carries a character map.
    s.nfkc_unigram = std::make_unique<fs::path>(
        train(s.dir.path() / "nfkc_unigram.model", unigram_corpus(),
              fmt::format("--model_type=unigram --vocab_size={} {}", kUnigramPieces, kCommonFlags)));
  }
  return *s.nfkc_unigram;
}

}  // namespace tavi_voice::test
