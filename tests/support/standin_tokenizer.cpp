#include "tests/support/standin_tokenizer.h"

#include <exception>
#include <system_error>

#include "src/tokenizer/load_tokenizer.h"
#include "tests/support/spm_fixture.h"
#include "tests/support/spm_tokenizer_json.h"

namespace tavi_voice::test {

namespace fs = std::filesystem;

Result<void> write_standin_tokenizer(const config::LookupTable& lut, const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return failf("cannot create {}: {}", file.parent_path().string(), ec.message());
  // Exceptions from training, converting or copying become a failure that names the file, so
  // callers only ever see a Result.
  try {
    const fs::path& model = char_spm_model(lut.n_bins);
    const auto kind = tokenizer::tokenizer_kind(lut.tokenizer, lut.tokenizer_path);
    if (kind == tokenizer::TokenizerKind::Json) {
      write_spm_tokenizer_json(model, file);
    } else {
      fs::copy_file(model, file, fs::copy_options::overwrite_existing);
    }
  } catch (const std::exception& e) {
    return failf("cannot write the stand-in tokenizer {}: {}", file.string(), e.what());
  }
  return {};
}

}  // namespace tavi_voice::test
