#include "common/log.h"

int main() {
  tavi_voice::log::install(std::make_shared<tavi_voice::log::ServiceLogger>());
  return 0;
}
