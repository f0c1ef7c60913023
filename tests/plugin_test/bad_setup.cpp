// SetUp hands back something other than the table: loading fails.
#include "ruk_plugin.h"

RUK_EXPORT const RukHostServices* SetUp(const RukHostServices*) { return nullptr; }
RUK_EXPORT RukWord Answer(RukWord*) { return 42; }
