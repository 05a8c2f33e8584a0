// The text module's name for cutting a text after a number of characters; the
// UTF-8 rules themselves live in common/utf8.h.
#pragma once

#include "common/utf8.h"

namespace tavi_voice::text {

using utf8::first_chars;

}  // namespace tavi_voice::text
