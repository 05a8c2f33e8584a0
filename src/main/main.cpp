// tavi-voice: the text-to-speech service. Reads its settings from the
// environment (no command line), announces its port on standard output and
// runs until its standard input ends.
#include "src/main/startup.h"

int main() { return tavi_voice::main::run_service(); }
