// A library without SetUp: loading it fails with the event (4, 0).
#include "ruk_plugin.h"

RUK_EXPORT RukWord Answer(RukWord*) { return 42; }
