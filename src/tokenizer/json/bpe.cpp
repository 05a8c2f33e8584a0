// The BPE model: a piece starts as its characters (with the continuing-word
// prefix and end-of-word suffix where the file asks for them), and the pair of
// neighbours with the lowest merge rank is merged until none is left.
#include <queue>

#include "src/tokenizer/json/fields.h"
#include "src/tokenizer/json/models.h"
#include "common/utf8.h"

namespace tavi_voice::tokenizer::tokfile {

namespace {

// Packs a merge pair into one map key, with the left id in the high 32 bits and the right id in
// the low 32; for example, ids 1 and 2 give 0x100000002.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

// Whether a character of `text` starts at byte `pos` (or `pos` is its end):
// the character that ends one byte later then starts at `pos`.
bool starts_a_character(std::string_view text, std::size_t pos) {
  // The end of the text counts as a boundary, so a right token exactly as long as the prefix
  // passes.
  if (pos >= text.size()) return true;
  // utf8::prev moves `start` back to the first byte of the character that holds byte `pos`, so a
  // continuation byte at `pos` leaves `start` before it.
  std::size_t start = pos + 1;
  utf8::prev(text, start);
  return start == pos;
}

// One merge of the file: `rank` is its index in the "merges" list, and lower ranks merge first;
// `new_id` is the id of the joined token.
struct MergeRule {
  std::uint32_t rank;
  std::uint32_t new_id;
};

// One symbol of a word being merged, linked to its live neighbours.
struct Symbol {
  std::uint32_t id;
  // `prev` and `next` are indices into the same vector, with -1 at either end; merged-away symbols
  // stay in place and are only unlinked.
  std::ptrdiff_t prev;
  std::ptrdiff_t next;
  std::size_t len;  // 0 once merged into its left neighbour
};

// A queued merge of the symbol at `pos` with its right neighbour; it carries the rule's rank and
// result so that a stale entry can be spotted when it is popped.
struct Candidate {
  std::uint32_t rank;
  std::size_t pos;
  std::uint32_t new_id;
  // Lowest rank first, then leftmost.
  bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

class Bpe final : public Model {
 public:
  struct Options {
    std::optional<std::string> unk_token, prefix, suffix;
    bool fuse_unk = false, byte_fallback = false, ignore_merges = false;
  };

  Bpe(Vocab vocab, std::unordered_map<std::uint64_t, MergeRule> merges, Options options)
      : vocab_(std::move(vocab)), merges_(std::move(merges)), o_(std::move(options)) {}

  // Appends the piece's ids to `ids` without clearing it; an empty piece adds nothing.
  Result<void> tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    if (piece.empty()) return {};
    // With ignore_merges, a piece that is itself a vocabulary token is emitted whole and the
    // merges are skipped; any other piece is split as usual.
    if (o_.ignore_merges) {
      if (auto id = vocab_.id(piece)) {
        ids.push_back(*id);
        return {};
      }
    }
    std::vector<Symbol> word = TRY(initial_symbols(piece));
    merge_all(word);
    // Only live symbols are emitted; symbols that were merged away have len 0.
    for (const Symbol& s : word)
      if (s.len != 0) ids.push_back(s.id);
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return vocab_.id(token); }
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.ids.size(); }

 private:
  // `n` is the index the new symbol will take, so the old last symbol (n - 1) becomes its left
  // neighbour and points to it.
  static void add(std::vector<Symbol>& word, std::uint32_t id, std::size_t len) {
    const auto n = static_cast<std::ptrdiff_t>(word.size());
    if (!word.empty()) word.back().next = n;
    word.push_back({id, word.empty() ? -1 : n - 1, -1, len});
  }

  // Makes one symbol per UTF-8 character, trying the vocabulary first, then byte tokens, then the
  // unknown token. For example, with prefix "##" and suffix "</w>", the piece "ab" looks up "a"
  // and then "##b</w>".
  Result<std::vector<Symbol>> initial_symbols(std::string_view piece) const {
    std::vector<Symbol> word;
    // A pending unknown token: its id and length.
    bool unk = false;
    std::uint32_t unk_id = 0;
    std::size_t unk_len = 0;
    std::string s;
    for (std::size_t pos = 0; pos < piece.size();) {
      const std::size_t begin = pos;
      utf8::next(piece, pos);
      const std::size_t byte_len = pos - begin;
      s.clear();
      if (begin > 0 && o_.prefix) s += *o_.prefix;
      s += piece.substr(begin, byte_len);
      if (pos == piece.size() && o_.suffix) s += *o_.suffix;

      if (auto id = vocab_.id(s)) {
        if (unk) add(word, unk_id, unk_len), unk = false;
        add(word, *id, byte_len);
        continue;
      }
      if (o_.byte_fallback) {
        std::vector<std::uint32_t> bytes;
        // Every byte of `s`, prefix and suffix included, needs a "<0xHH>" token with two
        // upper-case hex digits; one missing byte abandons byte fallback for this character.
        for (unsigned char b : s) {
          auto id = vocab_.id(fmt::format("<0x{:02X}>", b));
          if (!id) break;
          bytes.push_back(*id);
        }
        if (bytes.size() == s.size()) {
          // As the format does it: a pending unknown is not flushed first.
          for (std::uint32_t id : bytes) add(word, id, 1);
          continue;
        }
      }
      if (o_.unk_token) {
        auto id = vocab_.id(*o_.unk_token);
        // An unknown token that is named but missing from the vocabulary fails the whole call
        // instead of dropping the character.
        if (!id) return failf("BPE: the unknown token {:?} is not in the vocabulary", *o_.unk_token);
        // With fuse_unk, neighbouring unknown characters share one symbol whose length is their
        // byte total; for example, two unknown 2-byte characters give one unknown of len 4.
        if (unk && o_.fuse_unk) {
          unk_len += byte_len;
        } else {
          if (unk) add(word, unk_id, unk_len);
          unk = true, unk_id = *id, unk_len = byte_len;
        }
      }
      // Without an unknown token the character is dropped.
    }
    // A trailing run of unknowns is flushed here, since no later character can flush it.
    if (unk) add(word, unk_id, unk_len);
    return word;
  }

  // Returns null when the pair has no merge rule.
  const MergeRule* rule(std::uint32_t a, std::uint32_t b) const {
    auto it = merges_.find(pair_key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
  }

  // Merges in order of rank, with ties going to the leftmost pair, through a priority queue over
  // the linked symbols; an entry is not removed when a merge changes its pair, so each popped
  // entry is checked again.
  void merge_all(std::vector<Symbol>& w) const {
    std::priority_queue<Candidate> queue;
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
      if (const MergeRule* m = rule(w[i].id, w[i + 1].id)) queue.push({m->rank, i, m->new_id});
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& cur = w[top.pos];
      // Skips entries whose left symbol was absorbed or has no right neighbour. For example, with
      // rules (a,b) rank 0 and (b,c) rank 1 over "a b c", (a,b) pops first, and the entry for
      // (b,c) at pos 1 then finds len 0.
      if (cur.len == 0 || cur.next == -1) continue;
      const auto next_pos = static_cast<std::size_t>(cur.next);
      const Symbol right = w[next_pos];
      // A stale entry: the pair changed since it was queued.
      const MergeRule* m = rule(cur.id, right.id);
      if (!m || m->new_id != top.new_id) continue;
      // The left symbol keeps its slot and takes over the right symbol's bytes; the right symbol
      // stays in the vector with len 0 and is unlinked.
      cur.id = top.new_id;
      cur.len += right.len;
      cur.next = right.next;
      w[next_pos].len = 0;
      if (right.next >= 0) w[static_cast<std::size_t>(right.next)].prev = static_cast<std::ptrdiff_t>(top.pos);
      // The merged symbol forms new pairs with both of its neighbours; these are queued with their
      // own ranks and compete with the older entries.
      if (cur.prev >= 0) {
        const auto prev = static_cast<std::size_t>(cur.prev);
        if (const MergeRule* pm = rule(w[prev].id, cur.id)) queue.push({pm->rank, prev, pm->new_id});
      }
      if (cur.next >= 0) {
        if (const MergeRule* nm = rule(cur.id, w[static_cast<std::size_t>(cur.next)].id))
          queue.push({nm->rank, top.pos, nm->new_id});
      }
    }
  }

  Vocab vocab_;
  std::unordered_map<std::uint64_t, MergeRule> merges_;
  Options o_;
};

}  // namespace

// Each merge must name vocabulary tokens on both sides and a joined token that is also in the
// vocabulary; otherwise reading fails.
Result<std::unique_ptr<const Model>> read_bpe(const Fields& f) {
  // Any dropout value other than null is refused.
  if (const json::Value* dropout = f.get("dropout"))
    return fail(f.error("dropout", fmt::format("{} is not supported: only null is", json::write(*dropout))));
  auto vocab = TRY(read_vocab(f));
  Bpe::Options o;
  o.unk_token = TRY(f.optional_string("unk_token"));
  o.prefix = TRY(f.optional_string("continuing_subword_prefix"));
  o.suffix = TRY(f.optional_string("end_of_word_suffix"));
  o.fuse_unk = TRY(f.boolean("fuse_unk", false));
  o.byte_fallback = TRY(f.boolean("byte_fallback", false));
  o.ignore_merges = TRY(f.boolean("ignore_merges", false));

  const json::Value* list = TRY(f.array("merges"));
  // Ranks are stored as u32, so a longer list is refused.
  if (list->size() > UINT32_MAX) return fail(f.error("merges", "is too large"));
  std::unordered_map<std::uint64_t, MergeRule> merges;
  merges.reserve(list->size());
  const std::size_t prefix_len = o.prefix ? o.prefix->size() : 0;
  for (std::size_t rank = 0; rank < list->size(); ++rank) {
    const json::Value& entry = (*list)[rank];
    std::string a, b;
    if (entry.is_string()) {
      const std::string& line = entry.get_ref<const std::string&>();
      // A text entry needs exactly one blank: "a b" splits into "a" and "b", while "ab" and "a b
      // c" fail.
      const std::size_t space = line.find(' ');
      if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos)
        return fail(f.error("merges", fmt::format("entry {:?} is not two tokens split by one blank", line)));
      a = line.substr(0, space);
      b = line.substr(space + 1);
    } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
      a = entry[0].get<std::string>();
      b = entry[1].get<std::string>();
    } else {
      return fail(f.error("merges", "entries must be \"a b\" texts or [\"a\", \"b\"] pairs"));
    }
    const auto a_id = vocab.id(a);
    const auto b_id = vocab.id(b);
    if (!a_id || !b_id)
      return fail(f.error("merges", fmt::format("merge of {:?} and {:?} names a token outside the vocabulary", a, b)));
    // The merged token drops the right part's continuing-word prefix.
    if (b.size() < prefix_len || !starts_a_character(b, prefix_len))
      return fail(f.error("merges", fmt::format("token {:?} is too short for the continuing-word prefix", b)));
    // For example, with prefix "##" the pair "un" and "##do" looks up "undo"; only the prefix's
    // length is cut, and its bytes are not compared.
    const std::string merged = a + b.substr(prefix_len);
    const auto new_id = vocab.id(merged);
    if (!new_id)
      return fail(f.error("merges", fmt::format("the merged token {:?} is not in the vocabulary", merged)));
    // A pair listed twice keeps the later entry's rank and result.
    merges[pair_key(*a_id, *b_id)] = {static_cast<std::uint32_t>(rank), *new_id};
  }
  return std::make_unique<const Bpe>(std::move(vocab), std::move(merges), std::move(o));
}

}  // namespace tavi_voice::tokenizer::tokfile
