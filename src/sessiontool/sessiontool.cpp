// The session tools.
#include "sessiontool/sessiontool.h"
